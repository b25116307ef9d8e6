#pragma once
// The one source of "now" for the whole desk. Production code reads time only through
// clock(); tests install a FakeClock so every time-dependent rule can be driven exactly.
#include <chrono>
#include <cstdint>

namespace taveno::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: whole Unix seconds and milliseconds (negative before 1970).
  virtual std::int64_t now_seconds() = 0;
  virtual std::int64_t now_millis() = 0;
  // Wall time in nanoseconds since 1970 (negative before), for seeds that must differ between
  // two reads in the same millisecond. A clock without a finer reading answers its milliseconds.
  virtual std::int64_t now_nanos() { return now_millis() * 1'000'000; }
  // Monotonic reading in milliseconds from an arbitrary origin; never goes backwards.
  virtual std::int64_t monotonic_millis() = 0;
  // Blocks the calling thread for `d` as measured by this clock.
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The system's wall time moved by a fixed number of milliseconds, for a test build started at a
// chosen instant; monotonic time and sleeps stay real, so timers and timeouts are unchanged.
class OffsetClock final : public Clock {
 public:
  explicit OffsetClock(std::int64_t offset_millis) : offset_millis_(offset_millis) {}
  // The clock whose wall time reads `start_seconds` now.
  static OffsetClock starting_at(std::int64_t start_seconds);
  std::int64_t now_seconds() override;
  std::int64_t now_millis() override;
  std::int64_t now_nanos() override;
  std::int64_t monotonic_millis() override;
  void sleep_for(std::chrono::milliseconds d) override;
  std::int64_t offset_millis() const { return offset_millis_; }

 private:
  std::int64_t offset_millis_;
};

// The installed clock; the system clock unless a test installed another.
Clock& clock();
// True while no test clock is installed, so waits can be left to the operating system's timers
// instead of re-reading the clock.
bool clock_is_system();
// Installs `c` process-wide (nullptr restores the system clock). The caller keeps ownership
// and must keep it alive while installed.
void install_clock(Clock* c);

// The installed clock's whole Unix seconds, 0 before 1970: "now" as the store's times keep it.
std::int64_t unix_seconds_now();

}  // namespace taveno::core
