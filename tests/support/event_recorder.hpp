#pragma once
// Records every event the backend emits towards the page, from any thread, so a test can wait
// for one (a background task's "outbox-updated", say) and then inspect its payload.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"

namespace taveno::testkit {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

class EventRecorder final : public core::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override;

  // Waits (in real time) until an event called `name` has been recorded and returns the first
  // one not yet returned by an earlier wait_for of the same name; nullopt on time-out. So two
  // waits in a row expect two events, not the same one twice.
  std::optional<RecordedEvent> wait_for(std::string_view name,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<RecordedEvent> events() const;
  // Events called `name`, in the order emitted.
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<bool> taken_;  // parallel to events_: already handed out by wait_for
};

}  // namespace taveno::testkit
