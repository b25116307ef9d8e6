#pragma once
// The failure text of an operation, for tests that compare the exact words a user would see.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "core/app_error.hpp"

namespace taveno::testkit {

// The text of the AppError `f` throws, or "(no error)" when it returns normally.
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::AppError& e) {
    return e.text();
  }
  return "(no error)";
}

// A failure awaited on a thread of its own: its text (as error_text) and how long it took from
// its own start, for tests of callers queued behind one another.
struct TimedFailure {
  std::string text;
  std::chrono::steady_clock::duration took{};
};
inline std::future<TimedFailure> start_timed_failure(std::function<void()> f) {
  return std::async(std::launch::async, [f = std::move(f)] {
    const auto start = std::chrono::steady_clock::now();
    std::string text = error_text(f);
    return TimedFailure{std::move(text), std::chrono::steady_clock::now() - start};
  });
}

}  // namespace taveno::testkit
