#include "runner/report.hpp"

#include <algorithm>
#include <cstdio>

namespace trov::test::detail {

std::string fixed_point(double value, int digits) {
  // Not a stream: the first one builds every facet of the classic locale,
  // a cost the end of each run would pay for this number alone. The C
  // locale stays in force, as nothing here calls setlocale.
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*f", digits, value);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof text) return std::string(text, static_cast<std::size_t>(n));
  // Longer than any duration: the same digits, at their length.
  std::string long_text(static_cast<std::size_t>(n) + 1, '\0');
  static_cast<void>(std::snprintf(long_text.data(), long_text.size(), "%.*f", digits, value));
  long_text.pop_back();
  return long_text;
}

Counts count(const std::vector<Result>& results) noexcept {
  Counts c;
  for (const Result& r : results) {
    switch (r.outcome) {
      case Outcome::ok: ++c.passed; break;
      case Outcome::failed: ++c.failed; break;
      case Outcome::ignored: ++c.ignored; break;
      case Outcome::interrupted: ++c.interrupted; break;
      case Outcome::not_run: ++c.not_run; break;
    }
  }
  return c;
}

std::string_view headline(std::string_view message) noexcept {
  constexpr std::size_t kMost = 1024;
  std::size_t end = std::min(message.find('\n'), message.size());
  if (end > kMost) {
    end = kMost;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0U) == 0x80U) --end;
  }
  return message.substr(0, end);
}

std::string location(const Entry& e) {
  return std::string(e.position.file) + ':' + std::to_string(e.position.line) + ':' +
         std::to_string(e.position.column);
}

std::vector<const Result*> sorted_failures(const std::vector<Result>& results) {
  std::vector<const Result*> failed;
  for (const Result& r : results) {
    if (r.outcome == Outcome::failed) failed.push_back(&r);
  }
  std::sort(failed.begin(), failed.end(), [](const Result* a, const Result* b) { return a->entry->name < b->entry->name; });
  return failed;
}

void write_failure_block(Sink& out, const Result& r) {
  // The header names the test and where it is defined, so editors can jump there.
  out.write("---- " + std::string(r.entry->name) + " at " + location(*r.entry) + " ----\n");
  out.write(r.message);
  out.write("\n");
}

std::string_view rerun_heading() {
#ifdef _WIN32
  return "To rerun it by hand, save this as a .cmd file and run it with cmd /c:";
#else
  return "To rerun it by hand, run this with sh:";
#endif
}

std::string rerun_text(const Rerunning& rerun) {
  std::string text;
  if (!rerun.script.empty()) text += "\n" + std::string(rerun_heading()) + "\n" + rerun.script;
  if (!rerun.kept_home.empty()) text += "\nKept home: " + rerun.kept_home + "\n";
  if (!rerun.kit.empty()) {
#ifdef _WIN32
    text += "Kit: " + rerun.kit + " (cmd /c " + rerun.kit + "\\reproduce.cmd reruns it from there)\n";
#else
    text += "Kit: " + rerun.kit + " (sh " + rerun.kit + "/reproduce.sh reruns it from there)\n";
#endif
  }
  if (!rerun.kit_error.empty()) text += "No kit: " + rerun.kit_error + "\n";
  return text;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Escaped text goes out in pieces of this size, so a large message is never
// held twice.
constexpr std::size_t kPiece = std::size_t{64} << 10U;

// Collects escaped text and hands it to the sink piece by piece.
class PieceWriter {
 public:
  explicit PieceWriter(Sink& out) : out_(out) { piece_.reserve(kPiece + 16); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;
  ~PieceWriter() = default;
  void add(std::string_view s) {
    piece_.append(s);
    if (piece_.size() >= kPiece) flush();
  }
  void add(char c) {
    piece_.push_back(c);
    if (piece_.size() >= kPiece) flush();
  }
  void flush() {
    if (!piece_.empty()) out_.write(piece_);
    piece_.clear();
  }

 private:
  Sink& out_;
  std::string piece_;
};

}  // namespace

void write_json_escaped(Sink& out, std::string_view text) {
  PieceWriter w(out);
  std::size_t plain = 0;  // start of the run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20U && c != '"' && c != '\\') continue;
    w.add(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': w.add("\\\""); break;
      case '\\': w.add("\\\\"); break;
      case '\b': w.add("\\b"); break;
      case '\f': w.add("\\f"); break;
      case '\n': w.add("\\n"); break;
      case '\r': w.add("\\r"); break;
      case '\t': w.add("\\t"); break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4U], kHex[c & 0xFU]};
        w.add(std::string_view(u, sizeof u));
      }
    }
  }
  w.add(text.substr(plain));
  w.flush();
}

void write_xml_escaped(Sink& out, std::string_view text, bool attribute) {
  // Characters XML 1.0 cannot carry at all are shown as visible escapes; the
  // rest is kept verbatim, with markup characters as entities.
  PieceWriter w(out);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': w.add("&amp;"); continue;
      case '<': w.add("&lt;"); continue;
      case '>': w.add("&gt;"); continue;
      case '"': w.add(attribute ? "&quot;" : "\""); continue;
      case '\n': w.add(attribute ? "&#10;" : "\n"); continue;
      case '\r': w.add("&#13;"); continue;
      case '\t': w.add(attribute ? "&#9;" : "\t"); continue;
      default: break;
    }
    if (c < 0x20U) {
      w.add("\\u{");
      if (c >= 0x10U) w.add(kHex[c >> 4U]);
      w.add(kHex[c & 0xFU]);
      w.add('}');
      continue;
    }
    // U+FFFE and U+FFFF are not XML characters either.
    if (c == 0xEFU && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBFU &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBEU || static_cast<unsigned char>(text[i + 2]) == 0xBFU)) {
      w.add(static_cast<unsigned char>(text[i + 2]) == 0xBEU ? "\\u{fffe}" : "\\u{ffff}");
      i += 2;
      continue;
    }
    w.add(static_cast<char>(c));
  }
  w.flush();
}

}  // namespace trov::test::detail
