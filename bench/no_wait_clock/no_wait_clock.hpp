#pragma once
// The system clock without its waits, so a benchmark's search-index fill runs through at once
// instead of waiting for the desk to settle between chunks.
#include <chrono>
#include <cstdint>

#include "core/clock.hpp"

namespace taveno::bench {

class NoWaitClock final : public core::Clock {
 public:
  explicit NoWaitClock(core::Clock& system) : system_(system) {}
  std::int64_t now_seconds() override { return system_.now_seconds(); }
  std::int64_t now_millis() override { return system_.now_millis(); }
  std::int64_t monotonic_millis() override { return system_.monotonic_millis(); }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  core::Clock& system_;
};

}  // namespace taveno::bench
