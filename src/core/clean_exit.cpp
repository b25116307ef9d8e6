/*
 * Keeps a process-wide list of steps, guarded by one mutex, and runs them in reverse order of
 * registration, logging a failure instead of letting it stop the rest.
 */
#include "core/clean_exit.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "core/debug_log.hpp"

namespace taveno::core {
namespace {

std::mutex g_mutex;
std::vector<std::function<void()>>& steps() {
  // Never destroyed: an exit from another thread must not meet a dead list.
  static auto* list = new std::vector<std::function<void()>>();
  return *list;
}

}  // namespace

void at_clean_exit(std::function<void()> step) {
  std::lock_guard<std::mutex> g(g_mutex);
  steps().push_back(std::move(step));
}

void run_clean_exit_steps() noexcept {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    // The list is emptied under the lock but run outside it, so a step may itself call
    // at_clean_exit without deadlocking; what it adds waits for another run.
    taken.swap(steps());
  }
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      append_debug_log(std::string("exit: a step on the way out failed: ") + e.what());
    } catch (...) {
      append_debug_log("exit: a step on the way out failed");
    }
  }
}

}  // namespace taveno::core
