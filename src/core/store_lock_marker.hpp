#pragma once
// Whether the calling thread holds the store lock. The store sets it for the span of every
// lock_db call; code that waits (network, sleeps, dialogs) asserts it is clear, because holding
// the one store lock across a wait would stall every command of the desk.
namespace taveno::core {

namespace detail {
inline thread_local bool t_holds_store_lock = false;
}

inline bool holds_store_lock() noexcept {
  return detail::t_holds_store_lock;
}

// Marks the calling thread as holding the store lock while it lives.
class StoreLockMarker {
 public:
  StoreLockMarker() noexcept : previous_(detail::t_holds_store_lock) { detail::t_holds_store_lock = true; }
  ~StoreLockMarker() { detail::t_holds_store_lock = previous_; }
  StoreLockMarker(const StoreLockMarker&) = delete;
  StoreLockMarker& operator=(const StoreLockMarker&) = delete;

 private:
  bool previous_;
};

}  // namespace taveno::core
