#pragma once
// When the desktop application started, for the fault upload (faults older than this start
// belong to an earlier run).
#include <cstdint>

namespace taveno::core {

// Records the start from core::clock(); a clock before 1970 records 0. Called once by the
// desktop start-up before any other thread exists.
void record_process_start();

// Whole Unix seconds of the recorded start; 0 before it was recorded.
std::int64_t process_started_at();

}  // namespace taveno::core
