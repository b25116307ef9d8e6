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

Clock& clock() {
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
