#include "app/desktop_hooks.hpp"

#include <memory>

#include "accounts/secrets.hpp"
#include "app/gtk_desktop.hpp"
#include "app/shell_callbacks.hpp"
#include "core/data_dir.hpp"
#include "core/debug_log.hpp"
#include "core/elastic_pool.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/search/fts_backfill.hpp"
#include "mail/search/snippet_backfill.hpp"
#include "mail/sync/reply_marking.hpp"
#include "mcp/http_server.hpp"
#include "platform/autostart.hpp"
#include "platform/data_dirs.hpp"
#include "platform/gtk_shell.hpp"

namespace taveno::app {
namespace {

platform::WindowEventKind kind_of(WindowEvent e) {
  switch (e) {
    case WindowEvent::CloseRequested:
      return platform::WindowEventKind::CloseRequested;
    case WindowEvent::Focused:
      return platform::WindowEventKind::Focused;
    default:
      return platform::WindowEventKind::Other;
  }
}

void log_line(std::string_view l) {
  core::append_debug_log(l);
}

// The send command's follow-ups on this desk: the replied thread is marked answered and read,
// and the Sent folder is synchronised once its sync is installed.
void publish_send_hooks(const std::shared_ptr<DeskApp>& desk) {
  auto hooks = std::make_shared<mail::compose::SendHooks>(mail::compose::default_send_hooks());
  hooks->mark_thread_replied = [](core::AppHandle& app, std::int64_t account_id,
                                  const std::string& message_id) {
    if (auto db = app.state().get<db::Db>()) mail::sync::mark_thread_replied(db, account_id, message_id);
  };
  std::weak_ptr<DeskApp> weak = desk;
  hooks->spawn_sent_sync_after_send = [weak](core::AppHandle&, std::int64_t account_id) {
    if (auto app = weak.lock()) mail::sync::spawn_sent_sync_after_send(app, account_id);
  };
  desk->state().manage(std::move(hooks));
}

}  // namespace

DesktopHooks make_desktop_hooks(Shell& shell, StarterTable starters) {
  DesktopHooks hooks;
  hooks.hide_main_on_close = [&shell](std::string_view label, WindowEvent event) {
    auto desk = std::dynamic_pointer_cast<DeskApp>(shell.app_handle());
    platform::ShellServices* services = desk ? desk->services() : nullptr;
    if (!services) return false;
    return hide_main_on_close(services->windows, label, kind_of(event), log_line);
  };
  hooks.setup_app = [&shell, starters = std::move(starters)]() -> std::optional<std::string> {
    auto desk = std::dynamic_pointer_cast<DeskApp>(shell.app_handle());
    platform::ShellServices* services = desk ? desk->services() : nullptr;
    if (!services) return std::string("the shell gave the setup hook no services");
    // Lives for the process: the page's start-at-login commands read and switch this same entry.
    static const auto autostart = std::make_shared<platform::XdgAutostart>(
        platform::xdg_config_home(), platform::running_executable_path());
    desk->state().manage<platform::Autostart>(autostart);
    SetupDeps deps;
    deps.shell_data_dir = [] { return platform::shell_data_dir(); };
    deps.app_data_dir = [] { return core::app_data_dir(); };
    deps.state = &desk->state();
    deps.credentials = &accounts::credential_store();
    deps.starters = starters;
    if (!deps.starters.fts_backfill_task) {
      std::weak_ptr<DeskApp> weak = desk;
      // The search index fill waits by itself, then walks the store published by then.
      deps.starters.fts_backfill_task = [weak] {
        auto app = weak.lock();
        if (auto db = app ? app->state().get<db::Db>() : nullptr) mail::search::fts_backfill_task(*db);
      };
    }
    if (!deps.starters.snippet_backfill_task) {
      std::weak_ptr<DeskApp> weak = desk;
      // The preview repair waits inside the task, on the store published when it starts.
      deps.starters.snippet_backfill_task = [weak] {
        auto app = weak.lock();
        if (auto db = app ? app->state().get<db::Db>() : nullptr) mail::search::snippet_backfill_task(*db);
      };
    }
    if (!deps.starters.mcp_http_server) {
      // The server thread keeps the desk's handle for the life of the process.
      deps.starters.mcp_http_server = [desk] { mcp::mcp_http_server(desk); };
    }
    deps.spawn_task = [](std::function<void()> task) { core::command_pool().submit(std::move(task)); };
    deps.tray = &services->tray;
    deps.on_tray_menu = [services](std::string_view id) {
      handle_tray_menu(services->windows, id, services->exit);
    };
    deps.on_tray_icon = [services](platform::TrayIconEvent e) {
      handle_tray_icon_event(services->windows, e);
    };
    deps.icon = &services->context.default_icon;
    deps.autostart = autostart.get();
    deps.log = log_line;
    publish_send_hooks(desk);
    return setup_app(deps);
  };
  return hooks;
}

}  // namespace taveno::app
