// Linked into every benchmark of `make bench`: as the process ends, one line with the longest
// store-lock hold since it started and the call site that held it, which scripts/bench gathers
// into the last row of its table. A benchmark that never took the store lock prints nothing.
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "db/lock_timing.hpp"

namespace {

struct LongestHoldReport {
  ~LongestHoldReport() {
    const taveno::db::StoreLockTimes times = taveno::db::store_lock_times();
    if (times.longest_hold_site.empty()) return;
    std::fflush(stdout);
    std::printf("longest-hold|%s|%.1f|%s\n", program_invocation_short_name,
                std::chrono::duration<double, std::milli>(times.longest_hold).count(),
                times.longest_hold_site.c_str());
    std::fflush(stdout);
  }
};

const LongestHoldReport report;

}  // namespace
