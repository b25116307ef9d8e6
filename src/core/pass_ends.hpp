#pragma once
// The count of a background loop's ended passes, for tests that wait on the loop's work instead
// of sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace taveno::core {

class PassEnds {
 public:
  // For tests: blocks (real time, up to 20 s) until `n` passes have ended; false on time-out.
  bool wait_for_pass_end(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_ >= n; });
  }
  std::uint64_t passes_ended() {
    std::lock_guard<std::mutex> lock(m_);
    return ended_;
  }

  void pass_ended() {
    {
      std::lock_guard<std::mutex> lock(m_);
      ++ended_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t ended_ = 0;
};

}  // namespace taveno::core
