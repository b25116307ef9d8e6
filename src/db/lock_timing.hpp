#pragma once
// How long callers wait for the store lock and how long they hold it. Every command, the
// synchronisation and the background tasks share the one lock, so one long hold stalls the
// window's answers: a hold over kSlowHold is written to the debug log with its call site (at
// most once a minute per site), and the longest wait and hold since start can be read off.
#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace taveno::db {

inline constexpr std::chrono::milliseconds kSlowHold{100};
inline constexpr std::chrono::milliseconds kSlowHoldLogEvery{60'000};

struct StoreLockTimes {
  std::chrono::microseconds longest_hold{0};
  std::string longest_hold_site;  // "src/mail/sync/store_pass.cpp:88", empty before any hold
  std::chrono::microseconds longest_wait{0};
  std::string longest_wait_site;
};

// The longest hold and wait of the store lock since the process started.
StoreLockTimes store_lock_times();

// The longest hold since start by the callers in one source file ("src/mail/sync/store_pass.cpp"),
// zero when none has held the lock.
std::chrono::microseconds longest_hold_in(std::string_view file);

// The holds since start by the callers in one source file, for the benchmarks' reports.
inline constexpr std::chrono::milliseconds kHoldGoal{50};
struct FileHolds {
  std::chrono::microseconds longest{0};
  std::string longest_site;  // "src/mail/search/fts_backfill.cpp:412", empty when none held
  std::int64_t holds = 0;
  std::int64_t over_goal = 0;                 // the holds longer than kHoldGoal
  std::chrono::microseconds longest_wait{0};  // for the lock, before any of the holds
};
FileHolds holds_in(std::string_view file);

// The longest hold outside the callers whose site starts with `prefix` ("bench/"): a
// benchmark's figure for the desk's own paths, without the holds of its own set-up.
FileHolds holds_outside(std::string_view prefix);

// The holds of the store lock that end while a watch lives, by any thread: what one stretch of
// work held, apart from everything before it. Watches may overlap. With `leave_out`, holds by
// callers whose site starts with it ("bench/") are not counted.
class HoldWatch {
 public:
  explicit HoldWatch(std::string leave_out = {});
  ~HoldWatch();
  HoldWatch(const HoldWatch&) = delete;
  HoldWatch& operator=(const HoldWatch&) = delete;
  FileHolds holds() const;

 private:
  std::uint64_t id_;
};

// "longest store-lock hold 312.4 ms at <site>, longest wait 0.8 ms at <site>", for reports.
std::string describe(const StoreLockTimes& times);

// "src/…/file.cpp:LINE" of a call site: the path from its last "src/", "tests/" or "bench/" on.
std::string lock_site(const std::source_location& where);

namespace detail {

// Times one lock_db call: constructed before the lock is asked for, told when the lock was
// taken and when it is given back, and reports on destruction, after the lock is released, so
// the debug log is never written under the store lock.
class LockTimer {
 public:
  explicit LockTimer(const std::source_location& where) noexcept
      : where_(where), asked_(std::chrono::steady_clock::now()) {}
  ~LockTimer();
  LockTimer(const LockTimer&) = delete;
  LockTimer& operator=(const LockTimer&) = delete;

  void taken() noexcept { taken_ = std::chrono::steady_clock::now(); }
  void released() noexcept { released_ = std::chrono::steady_clock::now(); }

 private:
  std::source_location where_;
  std::chrono::steady_clock::time_point asked_;
  std::chrono::steady_clock::time_point taken_{};
  std::chrono::steady_clock::time_point released_{};
};

// Marks the end of the hold when the caller's work leaves, by return or by throw.
class HoldEnd {
 public:
  explicit HoldEnd(LockTimer& timer) noexcept : timer_(timer) { timer_.taken(); }
  ~HoldEnd() { timer_.released(); }
  HoldEnd(const HoldEnd&) = delete;
  HoldEnd& operator=(const HoldEnd&) = delete;

 private:
  LockTimer& timer_;
};

}  // namespace detail
}  // namespace taveno::db
