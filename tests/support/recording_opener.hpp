#pragma once
// A link opener that records what it was handed and can be told to fail like the system's.
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace taveno::testkit {

class RecordingOpener final : public platform::Opener {
 public:
  void open(const std::string& uri) override {
    std::lock_guard<std::mutex> g(m_);
    opened_.push_back(uri);
    if (!failure_.empty()) throw std::runtime_error(failure_);
  }
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> g(m_);
    return opened_;
  }
  void fail_with(std::string text) {
    std::lock_guard<std::mutex> g(m_);
    failure_ = std::move(text);
  }

 private:
  std::mutex m_;
  std::vector<std::string> opened_;
  std::string failure_;
};

}  // namespace taveno::testkit
