#pragma once
// The desktop application on the GTK shell: start-up's Shell interface mapped onto the platform's
// GTK application, and the application handle that commands receive there.
#include <memory>
#include <mutex>

#include "app/shell.hpp"
#include "core/app_handle.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"

namespace taveno::platform {
struct ShellServices;
}

namespace taveno::app {

// The handle of the running desk: the shared-state registry, and the page's events once the
// window exists (events sent before that have no page to go to and are dropped).
class DeskApp final : public core::AppHandle, private core::EventSink {
 public:
  core::StateRegistry& state() override { return registry_; }
  core::EventSink& events() override { return *this; }
  // Called by the shell on the main thread before the setup hook runs.
  void attach(platform::ShellServices& services);
  // The running shell's services, or null before the window exists.
  platform::ShellServices* services();

 private:
  void emit(std::string_view name, const nlohmann::json& payload) override;

  core::StateRegistry registry_;
  std::mutex m_;
  platform::ShellServices* services_ = nullptr;
  std::shared_ptr<core::EventSink> sink_;
};

// Builds the shell on the GTK application of the platform layer. `automation` lets WebDriver
// drive the window; only the desk's test build passes true.
std::unique_ptr<Shell> make_gtk_desktop(int argc, char** argv, bool automation = false);

}  // namespace taveno::app
