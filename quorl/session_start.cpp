#include "session_start.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

namespace quorl {
namespace {

using nlohmann::json;

std::string string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string envelope(const std::string& context) {
  const json answer = {{"hookSpecificOutput", {{"hookEventName", "SessionStart"}, {"additionalContext", context}}}};
  return answer.dump() + "\n";
}

// A file name as UTF-8 text (on Windows, whatever the ANSI code page).
std::string name_text(const std::filesystem::path& path) {
  const std::u8string name = path.filename().u8string();
  return {name.begin(), name.end()};
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The id of a live instance registered for `session_id`, if any; a record
// that cannot be read or parsed is skipped, as a half-written one would be.
std::optional<std::string> live_instance_for(const std::filesystem::path& home, const std::string& session_id) {
  std::error_code ec;
  std::vector<std::filesystem::path> dirs;
  for (std::filesystem::directory_iterator it(home / "quorlery", ec), end; !ec && it != end; it.increment(ec)) {
    dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    if (!std::filesystem::is_regular_file(dir / "ready", ec)) continue;
    const std::optional<std::string> text = read_file(dir / "info.json");
    if (!text) continue;
    const json record = json::parse(*text, nullptr, false);
    if (!record.is_object()) continue;
    if (string_member(record, "session_id") == session_id && string_member(record, "state") == "live") {
      const std::string id = string_member(record, "quorl_id");
      return id.empty() ? name_text(dir) : id;
    }
  }
  return std::nullopt;
}

}  // namespace

HookAnswer session_start(std::string_view input, const HookContext& context) {
  const json hook = json::parse(input, nullptr, false);
  if (hook.is_discarded() || !hook.is_object()) {
    return {1, {}, "quorl: plugin-session-start: the hook input is not a JSON object\n"};
  }
  const std::string source = string_member(hook, "source");
  const std::string session_id = string_member(hook, "session_id");

  if (source == "clear") {
    // Clearing a session is the reorientation path; auto-pick never runs here.
    if (!context.trov_home || session_id.empty()) return {0, {}, {}};
    const std::optional<std::string> instance = live_instance_for(*context.trov_home, session_id);
    if (!instance) return {0, {}, {}};
    return {0,
            envelope("<ambrel-reorientation instance=\"" + *instance + "\" session=\"" + session_id +
                     "\">\nThe session was cleared; quorl instance " + *instance +
                     " is still live for it.\n</ambrel-reorientation>"),
            {}};
  }
  if (source != "startup") return {0, {}, {}};
  // A wrapper session and a handoff child belong to someone else's pick: stay silent.
  if (string_member(hook, "agent_type") == "velin" || context.handoff_child) return {0, {}, {}};
  return {0,
          envelope("<trov-live-auto-pick>\nsession " + session_id +
                   ": no live quorl instance is registered; a new one will be picked.\n</trov-live-auto-pick>"),
          {}};
}

}  // namespace quorl
