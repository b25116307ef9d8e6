// Linked into every benchmark of `make bench`: as the process ends, one line with the longest
// store-lock hold since it started (but for stretches it was told to leave out, see
// lock_report.hpp) and the call site that held it, which scripts/bench gathers
// into the last row of its table. The benchmark's own set-up (a hold at a site under bench/,
// such as one transaction writing a whole generated store) is left out: no desk path makes it.
// A benchmark whose desk paths never took the store lock prints nothing. A second line gives the
// largest the store's log grew between two checkpoints, for a benchmark whose store is a file.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "lock_report.hpp"

#include "db/db.hpp"
#include "db/lock_timing.hpp"

namespace {

// The holds counted so far: those of stretches already closed, and the open one's watch. The
// benchmark's own set-up (sites under bench/) is never counted.
struct Counted {
  std::mutex m;
  taveno::db::FileHolds closed;
  std::unique_ptr<taveno::db::HoldWatch> open = std::make_unique<taveno::db::HoldWatch>("bench/");
  int left_out = 0;

  void close_stretch() {
    if (!open) return;
    const taveno::db::FileHolds now = open->holds();
    if (now.longest > closed.longest || closed.longest_site.empty()) {
      closed.longest = now.longest;
      closed.longest_site = now.longest_site;
    }
    open.reset();
  }
};

Counted& counted() {
  static Counted* c = new Counted();  // never destroyed: read as the process ends
  return *c;
}

struct LongestHoldReport {
  LongestHoldReport() { (void)counted(); }
  ~LongestHoldReport() {
    Counted& c = counted();
    taveno::db::FileHolds desk;
    {
      std::lock_guard<std::mutex> g(c.m);
      c.close_stretch();
      desk = c.closed;
    }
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

namespace taveno::bench {

LeftOutOfLockReport::LeftOutOfLockReport() {
  Counted& c = counted();
  std::lock_guard<std::mutex> g(c.m);
  if (c.left_out++ == 0) c.close_stretch();
}

LeftOutOfLockReport::~LeftOutOfLockReport() {
  Counted& c = counted();
  std::lock_guard<std::mutex> g(c.m);
  if (--c.left_out == 0) c.open = std::make_unique<taveno::db::HoldWatch>("bench/");
}

}  // namespace taveno::bench
