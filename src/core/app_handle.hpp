#pragma once
// The application handle a command or background task receives: its way to the shared state and
// to the page's events. The shell implements it; tests use small doubles.
namespace taveno::core {

class EventSink;
class StateRegistry;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual StateRegistry& state() = 0;
  virtual EventSink& events() = 0;
};

}  // namespace taveno::core
