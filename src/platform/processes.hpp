#pragma once
// Finding and ending the other running copies of the desk's executable: every process of this
// user whose executable file carries the given name, this process excepted.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace taveno::platform {

inline constexpr std::string_view kExecutableName = "tavenodesk";

struct StopOutcome {
  std::size_t ended = 0;             // processes that are gone
  std::optional<std::string> error;  // set when the process list could not be read
};

// Ends every process of the real user id whose /proc/PID/exe file name (" (deleted)" removed)
// equals `name`, except `self`: SIGTERM first, SIGKILL for those still there after 2 s, then a
// bounded wait until they are gone. Each process is held by a pidfd and its identity checked
// again through it, so a pid reused meanwhile is never signalled. Child processes of the
// stopped copies are left alone. Blocks for at most a few seconds.
StopOutcome stop_processes_named(std::string_view name, pid_t self);

}  // namespace taveno::platform
