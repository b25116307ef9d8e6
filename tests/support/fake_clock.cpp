/*
 * Keeps wall time in nanoseconds and a monotonic count in milliseconds under one mutex, and
 * derives the coarser wall readings by division. A sleeper records its deadline, signals the
 * condition variable and blocks on it until advance moves the monotonic count far enough. Tests
 * that wait for sleepers or sleep calls block on the same condition variable, so a change to those
 * counts must be followed by notify_all.
 */
#include "fake_clock.hpp"

#include <iterator>
#include <stdexcept>

namespace taveno::testkit {

namespace {
// Whole seconds round down, so a wall time of -1 ms (just before 1970) is second -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Division truncates towards zero, so an inexact negative quotient comes out one too high: -1 /
  // 1000000 gives 0 and is lowered to -1, while -1000000 / 1000000 is exact and stays -1.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

FakeClock::FakeClock(std::int64_t wall_millis) : wall_ns_(wall_millis * 1'000'000) {}

FakeClock::~FakeClock() {
  // A clock destroyed while still installed would leave a dangling process-wide pointer.
  if (&core::clock() == this) core::install_clock(nullptr);
}

std::int64_t FakeClock::now_seconds() {
  std::lock_guard<std::mutex> g(m_);
  return floor_div(wall_ns_, 1'000'000'000);
}

std::int64_t FakeClock::now_millis() {
  std::lock_guard<std::mutex> g(m_);
  return floor_div(wall_ns_, 1'000'000);
}

std::int64_t FakeClock::now_nanos() {
  std::lock_guard<std::mutex> g(m_);
  return wall_ns_;
}

std::int64_t FakeClock::monotonic_millis() {
  std::lock_guard<std::mutex> g(m_);
  return mono_ms_;
}

void FakeClock::sleep_for(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock<std::mutex> lk(m_);
  const std::int64_t deadline = mono_ms_ + d.count();
  ++sleepers_;
  ++sleep_calls_;
  // The iterator lets the erase below remove this thread's entry alone; erasing by value would
  // drop all sleepers that share the deadline.
  const auto mine = deadlines_.insert(deadline);
  last_sleep_ = d;
  cv_.notify_all();  // wait_for_sleepers watches the count
  cv_.wait(lk, [&] { return mono_ms_ >= deadline; });
  deadlines_.erase(mine);
  --sleepers_;
  cv_.notify_all();
}

void FakeClock::set_wall_millis(std::int64_t wall_millis) {
  std::lock_guard<std::mutex> g(m_);
  wall_ns_ = wall_millis * 1'000'000;
}

void FakeClock::set_wall_nanos(std::int64_t wall_nanos) {
  std::lock_guard<std::mutex> g(m_);
  wall_ns_ = wall_nanos;
}

void FakeClock::advance(std::chrono::milliseconds d) {
  if (d.count() < 0) throw std::invalid_argument("FakeClock::advance: negative duration");
  {
    std::lock_guard<std::mutex> g(m_);
    wall_ns_ += d.count() * 1'000'000;
    mono_ms_ += d.count();
  }
  cv_.notify_all();
}

int FakeClock::sleepers() {
  std::lock_guard<std::mutex> g(m_);
  return sleepers_;
}

int FakeClock::sleepers_short_of_deadline() {
  std::lock_guard<std::mutex> g(m_);
  // A deadline equal to the reading is not counted, as its sleeper may wake: at 100, deadlines 100
  // and 150 give 1.
  return static_cast<int>(std::distance(deadlines_.upper_bound(mono_ms_), deadlines_.end()));
}

bool FakeClock::wait_for_sleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

std::uint64_t FakeClock::sleep_calls() {
  std::lock_guard<std::mutex> g(m_);
  return sleep_calls_;
}

std::chrono::milliseconds FakeClock::last_sleep() {
  std::lock_guard<std::mutex> lk(m_);
  return last_sleep_;
}

bool FakeClock::wait_for_sleep_calls(std::uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return sleep_calls_ >= n; });
}

}  // namespace taveno::testkit
