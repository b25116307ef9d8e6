#pragma once
// Finding and ending the other running copies of the desk's executable: every process of this
// user whose executable file carries the given name, this process excepted. And telling whether a
// process named in a file is the one that listens on a port.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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

// Whether process `pid` belongs to this user (the real user id) and holds the socket that listens
// on 127.0.0.1:`port`: the program that wrote the port down, not one that took the port after it
// ended. Reads /proc; anything that cannot be read counts as no.
bool user_process_listens_on_loopback(pid_t pid, std::uint16_t port);

}  // namespace taveno::platform
