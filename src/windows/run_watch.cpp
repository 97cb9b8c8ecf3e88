/*
 * Words the reason a run has not ended: the tool is still running, or it has exited while others
 * in its job hold its output open. The run fills in the shared state and nulls the handles when it
 * ends, under the mutex that describe() takes.
 */
#include "windows/run_watch.hpp"

#include <vector>

namespace trov {

RunWatch::RunWatch() : state_(std::make_unique<State>()) {}

RunWatch::~RunWatch() = default;

std::string RunWatch::describe() const {
  // Held until the return, so the run cannot close the handles while they are queried.
  const std::lock_guard lock(state_->mutex);
  if (state_->process == nullptr) return {};
  std::string name = state_->program;
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  const DWORD pid = ::GetProcessId(state_->process);
  DWORD code = 0;
  if (::WaitForSingleObject(state_->process, 0) != WAIT_OBJECT_0 || ::GetExitCodeProcess(state_->process, &code) == 0) {
    return name + " (process " + std::to_string(pid) + ") is still running";
  }
  std::string text = name + " exited (" + ExitStatus::exited(code).to_string() + "), but ";
  // Everything the tool started is in its job: what is left of it holds the output.
  constexpr DWORD kMost = 64;
  std::vector<unsigned char> storage(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + kMost * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
  std::vector<DWORD> left;
  // If the query fails, `left` stays empty and the general sentence below is used.
  if (::QueryInformationJobObject(state_->job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(storage.size()),
                                  nullptr) != 0) {
    for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
      if (list->ProcessIdList[i] != pid) left.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
    }
  }
  if (left.empty()) return text + "something it started still holds its output open";
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Three ids 7, 8 and 9 give "process 7, process 8 and process 9".
    if (i > 0) text += i + 1 == left.size() ? " and " : ", ";
    text += "process " + std::to_string(left[i]);
  }
  return text + (left.size() == 1 ? " still holds" : " still hold") + " its output open";
}

}  // namespace trov
