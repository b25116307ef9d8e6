#pragma once
// SQLite's own page and journal writes, seen from a test: the desk's file layer is wrapped so that
// each write to a file whose name holds `marker` counts as a store step for the crash harness,
// and, when asked, every such write after the first `fail_after` fails the way a full disk
// does. Files opened before the call, and files of other names, are left as they are.
#include <cstddef>
#include <optional>
#include <string>

namespace taveno::testkit {

void watch_file_writes(std::string marker, std::optional<std::size_t> fail_after = std::nullopt);

// Writes seen so far to watched files.
std::size_t watched_writes();

}  // namespace taveno::testkit
