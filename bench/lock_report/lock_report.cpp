// Linked into every benchmark of `make bench`: as the process ends, one line with the longest
// store-lock hold since it started and the call site that held it, which scripts/bench gathers
// into the last row of its table. The benchmark's own set-up (a hold at a site under bench/,
// such as one transaction writing a whole generated store) is left out: no desk path makes it.
// A benchmark whose desk paths never took the store lock prints nothing. A second line gives the
// largest the store's log grew between two checkpoints, for a benchmark whose store is a file.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "db/db.hpp"
#include "db/lock_timing.hpp"

namespace {

struct LongestHoldReport {
  ~LongestHoldReport() {
    const taveno::db::FileHolds desk = taveno::db::holds_outside("bench/");
    const std::int64_t log = taveno::db::Db::largest_log_bytes();
    std::fflush(stdout);
    if (!desk.longest_site.empty())
      std::printf("longest-hold|%s|%.1f|%s\n", program_invocation_short_name,
                  std::chrono::duration<double, std::milli>(desk.longest).count(), desk.longest_site.c_str());
    if (log > 0)
      std::printf("largest-log|%s|%.1f\n", program_invocation_short_name,
                  static_cast<double>(log) / (1 << 20));
    std::fflush(stdout);
  }
};

const LongestHoldReport report;

}  // namespace
