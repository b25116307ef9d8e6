// A desk on the real GTK shell for the process tests: the shell's own callbacks and setup_app
// wired as the desk wires them, with window operations and page events written to the debug log
// so a test outside the process can see them. Environment switches:
//   TV_PROBE_NOTIFY=1  show one notification after start-up; its click runs the desk's handler
//   TV_PROBE_BLOCK=1   start a pool task that never ends, then pick the tray's "quit" item
//   TV_PROBE_MCP=1     start the loopback MCP server as the desk does; with TV_PROBE_BLOCK the
//                      quit waits until it listens
//   TV_PROBE_RELAUNCH=<backup>  on the first start only, stage that backup and relaunch as the
//                      page's `relaunch` does
//   TV_PROBE_RESTART=1 on the first start only, restart as the page's `taveno_restart` does
//   TV_PROBE_QUIT=1    once the file probe-quit appears in the data folder, quit as the page's
//                      `taveno_quit` does, ending the copies of the probe's own file name
//   TV_PROBE_DIALOGS=1 ask for a backup file, then twice for a folder, from a pool task
//   TV_PROBE_DESKTOP=1 through the dispatcher: `notify` twice (the icon file deleted between
//                      them), then `set_taskbar_badge` with 9 and with 0; each reply is logged
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/command_table.hpp"
#include "app/desktop_hooks.hpp"
#include "app/dispatcher.hpp"
#include "app/gtk_desktop.hpp"
#include "app/setup_hook.hpp"
#include "app/shell_callbacks.hpp"
#include "core/data_dir.hpp"
#include "core/debug_log.hpp"
#include "core/elastic_pool.hpp"
#include "mcp/http_server.hpp"
#include "platform/app_assets.hpp"
#include "platform/data_dirs.hpp"
#include "platform/gtk_shell.hpp"
#include "services/backup_restore.hpp"
#include "services/maintenance.hpp"
#include "services/quit_restart.hpp"

namespace {

using namespace taveno;

void log_line(std::string_view l) {
  core::append_debug_log(l);
}

struct LoggedWindow final : platform::Window {
  platform::Window* inner;
  void show() override { log_line("probe: window show"), inner->show(); }
  void unminimise() override { log_line("probe: window unminimise"), inner->unminimise(); }
  void focus() override { log_line("probe: window focus"), inner->focus(); }
  void hide() override { log_line("probe: window hide"), inner->hide(); }
};

struct LoggedWindows final : platform::WindowRegistry {
  platform::WindowRegistry* inner = nullptr;
  LoggedWindow window;
  platform::Window* find_window(std::string_view label) override {
    platform::Window* w = inner ? inner->find_window(label) : nullptr;
    if (!w) return nullptr;
    window.inner = w;
    return &window;
  }
};

struct LoggedEvents final : core::EventSink {
  std::shared_ptr<core::EventSink> inner;
  void emit(std::string_view name, const nlohmann::json& payload) override {
    log_line("probe: event " + std::string(name) + " " + payload.dump());
    if (inner) inner->emit(name, payload);
  }
};

}  // namespace

int main(int argc, char** argv) {
  log_line("=== run() start ===");
  static LoggedWindows windows;
  static LoggedEvents events;
  static platform::XdgAutostart autostart(platform::xdg_config_home(), platform::running_executable_path());
  auto desk = std::make_shared<app::DeskApp>();
  const platform::AppContext ctx = platform::build_app_context(platform::app_assets());

  platform::ShellHooks hooks;
  hooks.on_command = app::command_hook(desk);
  hooks.on_window_event = [](platform::ShellServices& s, std::string_view label,
                             platform::WindowEventKind kind) {
    windows.inner = &s.windows;
    return app::hide_main_on_close(windows, label, kind, log_line);
  };
  hooks.on_second_instance = [](platform::ShellServices& s) {
    windows.inner = &s.windows;
    app::on_second_instance(windows, log_line);
  };
  hooks.setup = [desk](platform::ShellServices& s) -> std::optional<std::string> {
    desk->attach(s);
    windows.inner = &s.windows;
    events.inner = s.events;
    app::SetupDeps deps;
    deps.shell_data_dir = [] { return platform::shell_data_dir(); };
    deps.app_data_dir = [] { return core::app_data_dir(); };
    deps.state = &desk->state();
    deps.spawn_task = [](std::function<void()> t) { core::command_pool().submit(std::move(t)); };
    if (std::getenv("TV_PROBE_BLOCK"))
      deps.starters.run_send_scheduler = [] {
        log_line("probe: pool task blocking");
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      };
    deps.starters.run_maintenance = [m = app::maintenance_deps(desk)] { services::run_maintenance(m); };
    if (std::getenv("TV_PROBE_MCP")) deps.starters.mcp_http_server = [desk] { mcp::mcp_http_server(desk); };
    deps.tray = &s.tray;
    deps.on_tray_menu = [&s](std::string_view id) { app::handle_tray_menu(windows, id, s.exit); };
    deps.icon = &s.context.default_icon;
    deps.autostart = &autostart;
    deps.log = log_line;
    auto err = app::setup_app(deps);
    if (err) return err;
    if (std::getenv("TV_PROBE_NOTIFY")) {
      s.notifier.show("New mail <b>", "Body & more", [] { app::on_notification_activated(windows, events); });
      log_line("probe: notification shown");
    }
    // The first start leaves a mark in the data folder, so the restarted image goes on as a desk.
    const std::filesystem::path first_mark = platform::shell_data_dir() / "probe-restarted";
    if ((std::getenv("TV_PROBE_RELAUNCH") || std::getenv("TV_PROBE_RESTART")) &&
        !std::filesystem::exists(first_mark)) {
      { std::ofstream(first_mark) << "1"; }
      platform::ProcessControl* process = &s.process;
      const char* backup = std::getenv("TV_PROBE_RELAUNCH");
      const std::string staged = backup ? backup : "";
      core::command_pool().submit([process, staged] {
        std::string failed;
        if (!staged.empty()) {
          services::SwapFiles files;
          services::stage_backup(staged, platform::shell_data_dir(), files);
          failed = services::relaunch_with(*process);
        } else {
          // No copy of the probe is another desk: the name matches nothing.
          failed = services::restart_desk(*process, "tvd-probe-no-other-copies");
        }
        log_line("probe: restart failed: " + failed);
      });
    }
    if (std::getenv("TV_PROBE_DESKTOP")) {
      app::publish_desktop_services(desk->state(), s.notifier, s.tray,
                                    [] { app::on_notification_activated(windows, events); });
      core::command_pool().submit([desk] {
        auto call = [desk](const std::string& name, const nlohmann::json& args) {
          auto done = std::make_shared<std::promise<void>>();
          app::dispatch_command(app::command_table(), core::command_pool(),
                                app::CommandCall{name, args.dump(),
                                                 app::ReplyChannel(name,
                                                                   [name, done](bool ok, std::string text) {
                                                                     log_line("probe: reply " + name + " " +
                                                                              (ok ? "ok " : "error ") + text);
                                                                     done->set_value();
                                                                   }),
                                                 desk});
          done->get_future().wait();
        };
        call("notify", {{"title", "New mail"}, {"body", "<b>x</b>"}});
        std::filesystem::remove(platform::shell_data_dir() / "tavenodesk-notify.png");
        call("notify", {{"title", "Second"}, {"body", "plain"}});
        call("set_taskbar_badge", {{"count", 9}});
        call("set_taskbar_badge", {{"count", 0}});
      });
    }
    if (std::getenv("TV_PROBE_QUIT")) {
      platform::ProcessControl* process = &s.process;
      core::command_pool().submit([process] {
        const std::filesystem::path asked = platform::shell_data_dir() / "probe-quit";
        while (!std::filesystem::exists(asked)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log_line("probe: quitting");
        services::quit_desk(*process,
                            std::filesystem::path(platform::running_executable_path()).filename().string());
      });
    }
    if (std::getenv("TV_PROBE_DIALOGS")) {
      platform::Dialogs* dialogs = &s.dialogs;
      core::command_pool().submit([dialogs] {
        auto say = [](const platform::DialogAnswer& a) {
          switch (a.kind) {
            case platform::DialogAnswer::Kind::Cancelled:
              return log_line("probe: dialog cancelled");
            case platform::DialogAnswer::Kind::Path:
              return log_line("probe: dialog path " + a.text);
            case platform::DialogAnswer::Kind::Error:
              return log_line("probe: dialog error " + a.text);
          }
        };
        say(dialogs->choose_file("Choose the backup to restore", "TavenoDesk backup", {"tavenodesk", "db"}));
        say(dialogs->choose_folder("Where should TavenoDesk save your backups?"));
        say(dialogs->choose_folder("Where should TavenoDesk save your backups?"));
      });
    }
    if (std::getenv("TV_PROBE_BLOCK")) {
      // The tray's own menu handler, as a click on "Quit — stops sending" runs it.
      static auto quit = deps.on_tray_menu;
      g_timeout_add(
          500,
          [](gpointer) -> gboolean {
            if (std::getenv("TV_PROBE_MCP") && mcp::mcp_server_port() == 0) return G_SOURCE_CONTINUE;
            log_line("probe: picking quit");
            quit("quit");
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
    return std::nullopt;
  };
  platform::ShellOptions options;
  options.data_dir = platform::shell_data_dir();
  return platform::run_gtk_shell(ctx, options, std::move(hooks), argc, argv);
}
