#pragma once
// A mutex that remembers when a holder failed inside it. C++ mutexes do not poison, but the
// desk's process-wide tables (fault table, throttle table, the store) must refuse further use
// once a holder unwound with a fault, so that half-done state is never read as if whole.
// Only faults poison: an AppError is an ordinary failure and passes through untouched.
#include <atomic>
#include <mutex>
#include <type_traits>

#include "core/app_error.hpp"

namespace taveno::core {

class PoisonableMutex {
 public:
  bool poisoned() const {
    std::lock_guard<std::mutex> g(m_);
    return poisoned_;
  }

  // Runs f() under the lock. Throws AppError Other kPoisonedLockText, reason PoisonedLock, when
  // already poisoned.
  // An exception other than AppError leaving f marks the lock poisoned, then is rethrown.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> g(m_);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    if (poisoned_) throw AppError::other(kPoisonedLockText, ErrorReason::PoisonedLock);
    try {
      return std::forward<F>(f)();
    } catch (const AppError&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Threads blocked in with_lock right now, so a long writer can let them go first between its
  // steps.
  int waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // Marks the lock poisoned from inside a with_lock body that chose not to throw
  // (code that must never raise, such as the debug log's fault recording).
  void poison_from_inside() { poisoned_ = true; }

 private:
  mutable std::mutex m_;
  bool poisoned_ = false;
  std::atomic<int> waiting_{0};
};

}  // namespace taveno::core
