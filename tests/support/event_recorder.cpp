/*
 * Keeps emitted events in arrival order and lets a test block until one with a given name turns
 * up. One mutex guards two parallel vectors: the events, and whether a wait has consumed each.
 */
#include "event_recorder.hpp"

namespace taveno::testkit {

void EventRecorder::emit(std::string_view name, const nlohmann::json& payload) {
  {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back({std::string(name), payload});
    // Must grow in step with events_, because wait_for indexes both with the same i.
    taken_.push_back(false);
  }
  cv_.notify_all();
}

std::optional<RecordedEvent> EventRecorder::wait_for(std::string_view name,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(m_);
  std::size_t found = 0;
  // The predicate is also checked before sleeping, so an event emitted earlier is found at once.
  const bool ok = cv_.wait_for(lk, timeout, [&] {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && events_[i].name == name) {
        found = i;
        return true;
      }
    }
    return false;
  });
  if (!ok) return std::nullopt;
  // With two "x" events, a second wait returns the later one; events() and count() still include
  // both.
  taken_[found] = true;
  return events_[found];
}

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard<std::mutex> g(m_);
  return events_;
}

std::vector<RecordedEvent> EventRecorder::events_named(std::string_view name) const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::size_t EventRecorder::count(std::string_view name) const {
  return events_named(name).size();
}

void EventRecorder::clear() {
  std::lock_guard<std::mutex> g(m_);
  events_.clear();
  taken_.clear();
}

}  // namespace taveno::testkit
