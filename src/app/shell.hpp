#pragma once
// What start-up asks of the desktop shell: services registered in order, three hooks, and the
// main loop. The GTK shell implements it; tests use a recording double.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"

namespace taveno::app {

// The shell's services, registered in this order.
enum class ShellService {
  SingleInstance,  // hands a later launch over to the running window
  Opener,          // links and files opened with the system
  Notifications,
  Updater,
  Process,  // exit and restart on the page's request
  Dialogs,
  Autostart,  // start at login, the executable with no extra arguments
};

enum class WindowEvent { CloseRequested, Focused, Other };

// Returns true when it cancelled a close request.
using WindowEventHook = std::function<bool(std::string_view window_label, WindowEvent event)>;
// Runs once on the main thread after the window exists; an error text ends start-up.
using SetupHook = std::function<std::optional<std::string>()>;

class Shell {
 public:
  virtual ~Shell() = default;
  virtual void add_service(ShellService service) = 0;
  virtual void set_window_event_hook(WindowEventHook hook) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  virtual void set_command_hook(platform::CommandHandler hook) = 0;
  // The handle that commands of the running application receive; valid from the setup hook on.
  virtual std::shared_ptr<core::AppHandle> app_handle() = 0;
  // Builds the application context (window, page, policy, assets). Runs on a thread of its own
  // with an 8 MiB stack; may throw.
  virtual void build_context() = 0;
  // Builds the application and runs its loop on the calling (main) thread until it exits; returns
  // the exit code. Throws std::exception when it cannot be built or run.
  virtual int run() = 0;
};

}  // namespace taveno::app
