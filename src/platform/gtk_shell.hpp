#pragma once
// The GTK application that hosts the desk: single instance, the window `main`, tray and
// notifications. run_gtk_shell owns the main thread for the life of the process.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "platform/app_context.hpp"
#include "platform/confirm_dialog.hpp"
#include "platform/shell.hpp"

namespace taveno::platform {

// What the setup hook and the callbacks reach of the running shell.
struct ShellServices {
  const AppContext& context;
  WindowRegistry& windows;
  std::shared_ptr<core::EventSink> events;
  Tray& tray;
  Notifier& notifier;
  Opener& opener;
  Dialogs& dialogs;
  ProcessControl& process;
  std::function<void(int code)> exit;             // ends the process at once with that code
  std::shared_ptr<ConfirmDialog> confirm_dialog;  // yes-or-no boxes, transient for `main`
};

struct ShellHooks {
  CommandHandler on_command;
  // Every window event; returns true when it cancelled a close request.
  std::function<bool(ShellServices&, std::string_view label, WindowEventKind kind)> on_window_event;
  // A later launch of the desk handed over to this one.
  std::function<void(ShellServices&)> on_second_instance;
  // Runs once on the main thread after the window exists; an error text ends start-up.
  std::function<std::optional<std::string>(ShellServices&)> setup;
};

struct ShellOptions {
  std::filesystem::path data_dir;  // website data, tray icon, and the lock of the fallback hand-off
  bool automation = false;         // WebDriver may drive the window; only the test build sets it
  bool dev_server = false;         // honoured only in builds made with TAVENO_DEV_SERVER
};

// Runs the desk's GTK application and returns its exit status (0 for a launch that handed over
// to the running copy). Start-up failures log "Failed to setup app: " and end with 101.
int run_gtk_shell(const AppContext& ctx, const ShellOptions& options, ShellHooks hooks, int argc,
                  char** argv);

// The libnotify notifier and the app-indicator tray used by run_gtk_shell.
std::unique_ptr<Notifier> make_libnotify_notifier(const std::string& app_name,
                                                  const std::string& desktop_entry,
                                                  const std::string& icon_path);
std::unique_ptr<Tray> make_indicator_tray(const std::string& id);

// Writes the 16 × 16 default icon as a PNG file. Throws std::runtime_error on failure.
void write_icon_png(const DefaultIcon& icon, const std::filesystem::path& file);

// The desktop's preferred colour scheme from the settings portal: true for dark, false for light,
// nullopt when there is no answer within a short wait.
std::optional<bool> portal_prefers_dark();

}  // namespace taveno::platform
