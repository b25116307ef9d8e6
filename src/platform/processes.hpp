#pragma once
// Finding and ending the other running copies of the desk that serve one data folder: the desk
// and the stdio bridges of outside AI clients, each holding the folder's copy mark open. Another
// home folder's desk, or another profile's, is never touched. And telling whether a process named
// in a file is the one that listens on a port.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace taveno::platform {

inline constexpr std::string_view kExecutableName = "tavenodesk";

struct StopOutcome {
  std::size_t ended = 0;             // processes that are gone
  std::optional<std::string> error;  // set when the process list could not be read
};

// The file in a data folder that every running copy serving the folder holds open.
inline constexpr std::string_view kCopyMarkName = "tavenodesk.copies";

// Opens the copy mark of `data_dir` (creating the folder, mode 0700, and the file when missing)
// and keeps it open for the rest of the process; an exec closes it, so a restarted image opens
// its own. The kernel's table of open files is the record: nothing goes stale when a copy is
// killed, and a reused pid holds no mark. Answers the error text when the mark cannot be opened.
std::optional<std::string> hold_copy_mark(const std::filesystem::path& data_dir);
// The same for a copy that must create nothing (a stdio bridge started where no desk has ever
// run): holds the mark only when the desk has already made it.
std::optional<std::string> hold_existing_copy_mark(const std::filesystem::path& data_dir);

// Ends every process of the real user id whose /proc/PID/exe file name (" (deleted)" removed)
// equals `name` and that holds the copy mark of `data_dir` open, except `self`: SIGTERM first,
// SIGKILL for those still there after 2 s, then a bounded wait until they are gone. Each process
// is held by a pidfd and both checks are made again through it, so a pid reused meanwhile is
// never signalled. A folder without a mark has no copies. Child processes of the stopped copies
// are left alone. Blocks for at most a few seconds.
StopOutcome stop_copies_serving(const std::filesystem::path& data_dir, std::string_view name, pid_t self);

// Whether process `pid` belongs to this user (the real user id) and holds the socket that listens
// on 127.0.0.1:`port`: the program that wrote the port down, not one that took the port after it
// ended. Reads /proc; anything that cannot be read counts as no.
bool user_process_listens_on_loopback(pid_t pid, std::uint16_t port);

}  // namespace taveno::platform
