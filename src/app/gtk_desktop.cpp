/*
 * Adapts the start-up's Shell interface to the platform's GTK application. The setters only store
 * their hooks and build_context() fills context_; run() then wraps the hooks in lambdas and hands
 * everything to run_gtk_shell(), so both must come first. One DeskApp is shared by the shell and
 * the command calls, and the setup, window-event and second-launch callbacks attach the services
 * to it before they do anything else. Its mutex guards the services pointer and the event sink.
 */
#include "app/gtk_desktop.hpp"

#include <optional>

#include "app/shell_callbacks.hpp"
#include "core/debug_log.hpp"
#include "platform/app_assets.hpp"
#include "platform/app_context.hpp"
#include "platform/data_dirs.hpp"
#include "platform/gtk_shell.hpp"

namespace taveno::app {

void DeskApp::attach(platform::ShellServices& services) {
  std::lock_guard<std::mutex> g(m_);
  services_ = &services;
  sink_ = services.events;
}

platform::ShellServices* DeskApp::services() {
  std::lock_guard<std::mutex> g(m_);
  return services_;
}

void DeskApp::emit(std::string_view name, const nlohmann::json& payload) {
  std::shared_ptr<core::EventSink> sink;
  {
    // The lock covers only the copy: a sink that calls back into services() would deadlock on m_,
    // and the copy keeps the sink alive if attach() replaces it meanwhile.
    std::lock_guard<std::mutex> g(m_);
    sink = sink_;
  }
  if (sink) sink->emit(name, payload);
}

namespace {

WindowEvent event_of(platform::WindowEventKind kind) {
  switch (kind) {
    case platform::WindowEventKind::CloseRequested:
      return WindowEvent::CloseRequested;
    case platform::WindowEventKind::Focused:
      return WindowEvent::Focused;
    default:
      return WindowEvent::Other;
  }
}

class GtkDesktop final : public Shell {
 public:
  GtkDesktop(int argc, char** argv, bool automation) : argc_(argc), argv_(argv), automation_(automation) {}

  // The GTK application starts its services (single instance, opener, notifications, updater,
  // process, dialogs, start at login) itself, in this same order.
  void add_service(ShellService) override {}
  void set_window_event_hook(WindowEventHook hook) override { window_hook_ = std::move(hook); }
  void set_setup_hook(SetupHook hook) override { setup_hook_ = std::move(hook); }
  void set_command_hook(platform::CommandHandler hook) override { command_hook_ = std::move(hook); }
  std::shared_ptr<core::AppHandle> app_handle() override { return app_; }

  // run() in entry.cpp calls this on a separate thread and joins it before run() here dereferences
  // context_, so the member needs no lock.
  void build_context() override { context_.emplace(platform::build_app_context(platform::app_assets())); }

  int run() override {
    platform::ShellHooks hooks;
    hooks.on_command = [this](std::string cmd, std::string args_json, platform::ReplyFn reply) {
      // Unlike the other two hooks, this one is called without a check for empty, so
      // set_command_hook() must precede run().
      return command_hook_(std::move(cmd), std::move(args_json), std::move(reply));
    };
    hooks.on_window_event = [this](platform::ShellServices& services, std::string_view label,
                                   platform::WindowEventKind kind) {
      app_->attach(services);
      // False leaves the event uncancelled, which is also the answer when no hook is set.
      return window_hook_ ? window_hook_(label, event_of(kind)) : false;
    };
    // A second launch hands over to this window: log the hand-off and bring the window back.
    hooks.on_second_instance = [this](platform::ShellServices& services) {
      app_->attach(services);
      on_second_instance(services.windows, [](std::string_view line) { core::append_debug_log(line); });
    };
    hooks.setup = [this](platform::ShellServices& services) -> std::optional<std::string> {
      // Attached first, so the setup hook already finds services() non-null.
      app_->attach(services);
      return setup_hook_ ? setup_hook_() : std::nullopt;
    };
    platform::ShellOptions options;
    options.data_dir = platform::shell_data_dir();
    options.automation = automation_;
    return platform::run_gtk_shell(*context_, options, std::move(hooks), argc_, argv_);
  }

 private:
  int argc_;
  char** argv_;
  bool automation_;
  std::optional<platform::AppContext> context_;
  std::shared_ptr<DeskApp> app_ = std::make_shared<DeskApp>();
  WindowEventHook window_hook_;
  SetupHook setup_hook_;
  platform::CommandHandler command_hook_;
};

}  // namespace

std::unique_ptr<Shell> make_gtk_desktop(int argc, char** argv, bool automation) {
  return std::make_unique<GtkDesktop>(argc, argv, automation);
}

}  // namespace taveno::app
