#pragma once
// The seam through which the backend sends events ("new-mail", "outbox-updated", ...) to the page.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace taveno::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event; may be called from any thread.
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

}  // namespace taveno::core
