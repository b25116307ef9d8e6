#include "app/desktop_hooks.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "app/gtk_desktop.hpp"
#include "app/shell_callbacks.hpp"
#include "app/test_clock_flags.hpp"
#include "core/data_dir.hpp"
#include "core/debug_log.hpp"
#include "core/elastic_pool.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "engine/grant.hpp"
#include "engine/link_worker.hpp"
#include "mail/compose/pending_copies.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/mail_account.hpp"
#include "mail/moves/move_commands.hpp"
#include "mail/search/fts_backfill.hpp"
#include "mail/search/snippet_backfill.hpp"
#include "mail/sync/ooo_replies.hpp"
#include "mail/sync/reply_marking.hpp"
#include "mail/sync/sent_sync.hpp"
#include "mcp/http_server.hpp"
#include "mcp/relay/relay.hpp"
#include "outreach/engine_pass.hpp"
#include "outreach/reply_detection.hpp"
#include "outreach/scheduler.hpp"
#include "platform/autostart.hpp"
#include "platform/confirm_dialog.hpp"
#include "platform/data_dirs.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/main_thread.hpp"
#include "services/backup_restore.hpp"
#include "services/desktop_notify.hpp"
#include "services/maintenance.hpp"
#include "services/quit_restart.hpp"

namespace taveno::app {

namespace {
std::atomic<std::int64_t> scheduler_period_ms{outreach::kSchedulerPause.count()};
// 0: the real pacing.
std::atomic<std::int64_t> send_pause_s{0};
}  // namespace

std::chrono::milliseconds scheduler_period() {
  return std::chrono::milliseconds(scheduler_period_ms.load());
}

void set_scheduler_period(std::chrono::milliseconds period) {
  scheduler_period_ms.store(period.count());
}

void set_send_pause(std::chrono::seconds pause) {
  send_pause_s.store(pause.count());
}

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

}  // namespace

// The send command's follow-ups on this desk: the replied thread is marked answered and read,
// and the Sent folder is synchronised once its sync is installed.
void publish_send_hooks(const std::shared_ptr<DeskApp>& desk) {
  auto hooks = std::make_shared<mail::compose::SendHooks>(mail::compose::default_send_hooks());
  std::weak_ptr<DeskApp> store_of = desk;
  auto published_db = [store_of]() -> std::shared_ptr<db::Db> {
    auto app = store_of.lock();
    return app ? app->state().get<db::Db>() : nullptr;
  };
  // Every mail's text is kept until its Sent copy is filed, so a desk closed on the way files it
  // at its next start.
  hooks->services.pending = mail::compose::pending_copies_in_store(published_db);
  hooks->services.file_sent_copy =
      [copy = mail::compose::forgetting_in_store(mail::compose::default_sent_copy_services(), published_db)](
          const mail::compose::SendAccount& account, std::shared_ptr<const std::string> text) {
        mail::compose::spawn_save_to_sent(account, std::move(text), copy);
      };
  hooks->mark_thread_replied = [](core::AppHandle& app, std::int64_t account_id,
                                  const std::string& message_id) {
    if (auto db = app.state().get<db::Db>()) mail::sync::mark_thread_replied(db, account_id, message_id);
  };
  // Sent mail is queued for TavenoEngine only while the desk is connected to it.
  hooks->has_engine_grant = [] { return engine::has_engine_grant(); };
  std::weak_ptr<DeskApp> weak = desk;
  hooks->spawn_sent_sync_after_send = [weak](core::AppHandle&, std::int64_t account_id) {
    if (auto app = weak.lock()) mail::sync::spawn_sent_sync_after_send(app, account_id);
  };
  desk->state().manage(std::move(hooks));
}

namespace {

// What a closed desk left half done: a Send whose person never had the answer is told to them
// (the notice does not depend on the page having loaded), a Send stopped before the end of its
// data is back in Drafts with a notice that it was not sent, and the Sent copies it still owed
// are filed by a task of their own.
std::function<void()> settle_left_behind(const std::shared_ptr<db::Db>& db,
                                         platform::ShellServices& services) {
  // Mail a delete or move held out of the lists when the desk ended goes back before any sync
  // could take it for new.
  try {
    const std::int64_t back = db::lock_db(*db, mail::moves::put_back_held_messages);
    if (back > 0)
      log_line("setup: " + std::to_string(back) +
               " message(s) held by an unfinished delete or move are listed again");
  } catch (const core::AppError& e) {
    log_line("setup: the messages held by an unfinished delete or move could not be put back \u2014 " +
             e.text());
  }
  mail::compose::LeftBehind left = db::lock_db(*db, mail::compose::take_left_behind);
  for (std::string& notice : mail::compose::keep_unsent_as_drafts(*db, left.unsent))
    left.notices.push_back(std::move(notice));
  for (const std::string& notice : left.notices) {
    try {
      services.notifier.show("TavenoDesk", notice,
                             [&services] { on_notification_activated(services.windows, *services.events); });
    } catch (const std::exception& e) {
      log_line(std::string("setup: could not show the notice \u2014 ") + e.what() + ": " + notice);
    }
  }
  if (left.last_copy_id == 0) return nullptr;
  return [db, last = left.last_copy_id] {
    mail::compose::refile_pending_copies(
        *db, last, [](db::Connection& conn, std::int64_t id) { return mail::load_account(conn, id); },
        mail::compose::forgetting_in_store(mail::compose::default_sent_copy_services(), [db] { return db; }));
  };
}

// A shell service as registry state: the shell outlives every command, so nothing is owned.
template <class T>
std::shared_ptr<T> unowned(T& service) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &service);
}

// New INBOX mail of every sync pass goes through the inbox rules, then the out-of-office
// replies, which send with the services the send hooks published.
void install_sync_hooks(const std::shared_ptr<DeskApp>& desk) {
  std::weak_ptr<DeskApp> weak = desk;
  mail::sync::install_new_mail_handler(mail::sync::rules_then_replies([weak] {
    std::shared_ptr<mail::compose::SendHooks> holder;
    if (auto app = weak.lock()) return mail::compose::published_send_hooks(*app, holder).services;
    return mail::compose::default_send_hooks().services;
  }));
  // After every accepted send, the sending account's Sent folder is read 10 s later.
  mail::sync::install_sent_sync_after_send(
      [](const std::shared_ptr<core::AppHandle>& app, std::int64_t account_id) {
        mail::sync::sync_sent_after_send(app, account_id);
      });
}

}  // namespace

void publish_desktop_services(core::StateRegistry& state, platform::Notifier& notifier, platform::Tray& tray,
                              std::function<void()> on_notice_activated) {
  state.manage(unowned(notifier));
  state.manage(unowned(tray));
  state.manage(std::make_shared<services::NoticeActivation>(
      services::NoticeActivation{std::move(on_notice_activated)}));
}

services::MaintenanceDeps maintenance_deps(std::weak_ptr<core::AppHandle> app) {
  services::MaintenanceDeps deps;
  deps.db = [app] {
    auto handle = app.lock();
    return handle ? handle->state().get<db::Db>() : nullptr;
  };
  deps.data_dir = [] { return platform::shell_data_dir(); };
  deps.mark_replied_leads = [](db::Db& db, std::int64_t now) {
    return outreach::mark_replied_leads(db, now);
  };
  deps.recompute_answered_leads = [](db::Db& db) { return outreach::recompute_answered_leads(db); };
  deps.log = log_line;
  deps.on_damage = [app](const std::string& found) {
    if (auto handle = app.lock()) handle->events().emit("store-damaged", nlohmann::json{{"found", found}});
  };
  return deps;
}

outreach::SchedulerSteps desk_scheduler_steps() {
  outreach::BatchPacing pacing = outreach::pacing_pause;
  if (const std::int64_t fixed = send_pause_s.load(); fixed > 0)
    pacing = [fixed](std::int64_t) { return fixed; };
  outreach::SchedulerSteps steps = outreach::desk_scheduler_steps(std::move(pacing));
  steps.engine_tick = [](core::AppHandle& app) { outreach::run_outreach_tick(app); };
  return steps;
}

std::vector<services::SchemaCode> desk_schema_code() {
  std::vector<services::SchemaCode> code;
  db::Connection scratch = db::Connection::open(":memory:", db::kStoreOpenFlags);
  db::init_schema(scratch);
  for (const std::string& batch : mail::search::fts_trigger_batches()) {
    scratch.exec(batch);
    db::Statement s = scratch.prepare(
        "SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger','view') ORDER BY name");
    std::vector<std::string> names;
    while (s.step()) {
      services::SchemaCode c{s.column_text(0), s.column_text(1), s.column_text(2)};
      names.push_back(c.name);
      code.push_back(std::move(c));
    }
    for (const auto& n : names) scratch.exec("DROP " + std::string("TRIGGER IF EXISTS \"") + n + "\"");
  }
  return code;
}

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
    desk->state().manage(unowned(services->dialogs));
    desk->state().manage(unowned(services->process));
    // Quit, restart and update end the other copies of this very program that serve this data
    // folder, found by its own file name: the test build's quit never ends a desk the developer
    // runs on the same folder.
    if (const std::string image =
            std::filesystem::path(platform::running_executable_path()).filename().string();
        !image.empty())
      desk->state().manage(std::make_shared<services::CopyImage>(services::CopyImage{image}));
    publish_desktop_services(desk->state(), services->notifier, services->tray,
                             [services] { on_notification_activated(services->windows, *services->events); });
    // The AI's confirmed send asks the person through this box, with the window brought forward.
    desk->state().manage(std::make_shared<platform::SendConfirmation>(
        platform::SendConfirmation{services->confirm_dialog, [windows = &services->windows] {
                                     // GTK's window calls belong to the main thread; the box is posted there
                                     // after these. Without a running main loop nothing is brought forward.
                                     (void)platform::queue_on_main_loop([windows] {
                                       if (platform::Window* main = windows->find_window("main")) {
                                         main->show();
                                         main->unminimise();
                                         main->focus();
                                       }
                                     });
                                   }}));
    try {
      services::install_desk_schema_code(desk_schema_code());
    } catch (const core::AppError& e) {
      log_line(std::string("restore: could not list the desk's own database code \u2014 ") + e.what());
    }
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
    if (!deps.starters.run_send_scheduler) {
      // The scheduler keeps the desk's handle for the life of the process.
      deps.starters.run_send_scheduler = [desk] {
        static outreach::SchedulerState state;
        outreach::run_send_scheduler(*desk, desk_scheduler_steps(), state, scheduler_period());
      };
    }
    if (!deps.starters.mcp_http_server) {
      // The server thread keeps the desk's handle for the life of the process.
      deps.starters.mcp_http_server = [desk] { mcp::mcp_http_server(desk); };
    }
    if (!deps.starters.run_mcp_relay) {
      // A long task on the pool, started once after the server thread; it runs for the process.
      deps.starters.run_mcp_relay = [desk] { mcp::run_mcp_relay(desk); };
    }
    if (!deps.starters.run_engine_link_queue) {
      // A long task on the pool for the life of the process; each pass reads the published store.
      deps.starters.run_engine_link_queue = [desk] { engine::run_engine_link_queue(*desk); };
    }
    if (!deps.starters.run_maintenance) {
      deps.starters.run_maintenance = [deps = maintenance_deps(desk)] { services::run_maintenance(deps); };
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
    deps.left_behind = [services](const std::shared_ptr<db::Db>& db) {
      return settle_left_behind(db, *services);
    };
    publish_send_hooks(desk);
    install_sync_hooks(desk);
    return setup_app(deps);
  };
  return hooks;
}

}  // namespace taveno::app
