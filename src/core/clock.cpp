/*
 * Supplies the system clock, a shifted variant of it, and the process-wide choice of which clock
 * callers get. clock() reads one atomic pointer, where null stands for the system clock.
 * OffsetClock reads the system clock instance directly, not clock(), so installing it does not
 * make it call itself.
 */
#include "core/clock.hpp"

#include <atomic>
#include <thread>

namespace taveno::core {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_seconds() override {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  }
  std::int64_t now_millis() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::int64_t now_nanos() override {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::int64_t monotonic_millis() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

SystemClock system_clock_instance;
std::atomic<Clock*> installed{nullptr};

}  // namespace

OffsetClock OffsetClock::starting_at(std::int64_t start_seconds) {
  // If the system reads 5,000 ms and the start is 2 s, the offset is -3,000 ms, and later readings
  // move on from there.
  return OffsetClock(start_seconds * 1000 - system_clock_instance.now_millis());
}

std::int64_t OffsetClock::now_millis() {
  return system_clock_instance.now_millis() + offset_millis_;
}

std::int64_t OffsetClock::now_seconds() {
  // Floor division, so an instant before 1970 reads as the second it falls in.
  const std::int64_t ms = now_millis();
  // -1500 ms gives -(2499 / 1000) = -2, where plain division would give -1; -1000 ms still gives
  // -1.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::int64_t OffsetClock::now_nanos() {
  return system_clock_instance.now_nanos() + offset_millis_ * 1'000'000;
}

std::int64_t OffsetClock::monotonic_millis() {
  return system_clock_instance.monotonic_millis();
}

void OffsetClock::sleep_for(std::chrono::milliseconds d) {
  system_clock_instance.sleep_for(d);
}

Clock& clock() {
  // The acquire load pairs with the release store in install_clock, so a thread that sees the
  // pointer also sees the clock it points to fully built.
  Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : system_clock_instance;
}

bool clock_is_system() {
  return installed.load(std::memory_order_acquire) == nullptr;
}

void install_clock(Clock* c) {
  installed.store(c, std::memory_order_release);
}

std::int64_t unix_seconds_now() {
  const std::int64_t now = clock().now_seconds();
  return now < 0 ? 0 : now;
}

}  // namespace taveno::core
