/*
 * Holds one process-wide sweep callback behind a mutex, so it can be installed on one thread and
 * run from another.
 */
#include "leads/reply_sweep.hpp"

#include <mutex>
#include <utility>

namespace taveno::leads {

namespace {

std::mutex& sweep_mutex() {
  static std::mutex m;
  return m;
}

ReplySweep& installed() {
  static ReplySweep sweep;
  return sweep;
}

}  // namespace

void install_reply_sweep(ReplySweep sweep) {
  const std::lock_guard<std::mutex> hold(sweep_mutex());
  installed() = std::move(sweep);
}

void run_reply_sweep(db::Db& db, std::int64_t now) {
  ReplySweep sweep;
  {
    const std::lock_guard<std::mutex> hold(sweep_mutex());
    // Taken as a copy so the sweep runs without this mutex and may itself call
    // install_reply_sweep.
    sweep = installed();
  }
  if (sweep) sweep(db, now);
}

}  // namespace taveno::leads
