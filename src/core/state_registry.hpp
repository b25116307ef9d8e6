#pragma once
// The registry of shared state that the shell keeps for commands and background work: each type
// is published once (the store's Db by the setup hook) and read by any thread afterwards.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace taveno::core {

class StateRegistry {
 public:
  // Publishes `value` as the one T. Returns false, keeping the first, when a T is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& slot : slots_) {
      if (slot.first == key<T>()) return false;
    }
    slots_.emplace_back(key<T>(), std::shared_ptr<void>(std::move(value)));
    return true;
  }

  // The published T, or null while none is. T may be an incomplete type here.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& slot : slots_) {
      if (slot.first == key<T>()) return std::static_pointer_cast<T>(slot.second);
    }
    return nullptr;
  }

 private:
  // One address per type, usable for types that are only declared.
  template <class T>
  static const void* key() {
    static const char tag = 0;
    return &tag;
  }

  mutable std::mutex m_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> slots_;
};

}  // namespace taveno::core
