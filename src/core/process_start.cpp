/*
 * Holds the application's start time in one atomic, so that threads can read it without a lock.
 */
#include "core/process_start.hpp"

#include <algorithm>
#include <atomic>

#include "core/clock.hpp"

namespace taveno::core {
namespace {
std::atomic<std::int64_t> g_started_at{0};
}

void record_process_start() {
  g_started_at.store(std::max<std::int64_t>(0, clock().now_seconds()));
}

std::int64_t process_started_at() {
  return g_started_at.load();
}

}  // namespace taveno::core
