#pragma once
// A clock that tests drive by hand. Wall time and the monotonic reading move only when the test
// sets or advances them; sleep_for blocks until the monotonic reading passes the sleeper's
// deadline, so time-dependent code runs in exact, repeatable steps.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "core/clock.hpp"

namespace taveno::testkit {

class FakeClock final : public core::Clock {
 public:
  // Starts at the given wall time (Unix milliseconds) with the monotonic reading at 0.
  explicit FakeClock(std::int64_t wall_millis = 1'700'000'000'000);
  ~FakeClock() override;

  std::int64_t now_seconds() override;
  std::int64_t now_millis() override;
  std::int64_t now_nanos() override;
  std::int64_t monotonic_millis() override;
  // Blocks until advance() has moved the monotonic reading to at least now + d.
  // A zero or negative duration returns at once.
  void sleep_for(std::chrono::milliseconds d) override;

  // Sets wall time only; the monotonic reading never goes backwards, so it is left alone.
  void set_wall_millis(std::int64_t wall_millis);
  void set_wall_seconds(std::int64_t wall_seconds) { set_wall_millis(wall_seconds * 1000); }
  void set_wall_nanos(std::int64_t wall_nanos);
  // Moves both wall and monotonic time forward by d (d < 0 is refused with std::invalid_argument)
  // and wakes every sleeper whose deadline has now passed.
  void advance(std::chrono::milliseconds d);

  // The number of threads currently blocked in sleep_for.
  int sleepers();
  // Of those, the ones whose deadline the monotonic reading has not reached: they cannot have
  // woken, whether or not their thread has run since the last advance(). A test that moved the
  // clock short of a deadline reads here that the sleeper still sleeps, without waiting to see.
  int sleepers_short_of_deadline();
  // Waits (in real time) until at least n threads are blocked in sleep_for; false on time-out.
  bool wait_for_sleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Calls of sleep_for that have started blocking since construction. A loop that sleeps again
  // after each wake is caught at its k-th sleep with wait_for_sleep_calls(k), where a count of
  // current sleepers could still see the previous, already woken sleep.
  std::uint64_t sleep_calls();
  // The length asked for by the latest call of sleep_for.
  std::chrono::milliseconds last_sleep();
  bool wait_for_sleep_calls(std::uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::int64_t wall_ns_;
  std::int64_t mono_ms_ = 0;
  int sleepers_ = 0;
  std::multiset<std::int64_t> deadlines_;  // of the threads blocked in sleep_for
  std::uint64_t sleep_calls_ = 0;
  std::chrono::milliseconds last_sleep_{0};
};

// Installs a clock process-wide for the lifetime of the guard, then restores the system clock.
class ScopedClock {
 public:
  explicit ScopedClock(core::Clock& c) { core::install_clock(&c); }
  ~ScopedClock() { core::install_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// The common case: a FakeClock that is installed while the object lives.
class InstalledFakeClock {
 public:
  explicit InstalledFakeClock(std::int64_t wall_millis = 1'700'000'000'000)
      : clock_(wall_millis), guard_(clock_) {}
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
  ScopedClock guard_;
};

}  // namespace taveno::testkit
