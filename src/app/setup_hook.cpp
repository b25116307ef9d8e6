#include "app/setup_hook.hpp"

#include <pthread.h>

#include <memory>
#include <thread>

#include "calendar/google_secrets.hpp"
#include "core/app_error.hpp"
#include "core/clean_exit.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/private_file.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "outreach/batch_store.hpp"
#include "platform/gtk_shell.hpp"
#include "services/backup_export.hpp"

namespace taveno::app {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTrayTooltip = "TavenoDesk \u2014 running, sequences active";

std::int64_t count_or_minus_one(db::Connection& c, const char* sql) {
  try {
    db::Statement s = c.prepare(sql);
    return s.step() ? s.column_int(0) : -1;
  } catch (const core::AppError&) {
    return -1;
  }
}

bool has_google_secret(platform::CredentialStore& store, const char* name) {
  try {
    calendar::read_google_secret(store, name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> open_and_upgrade(const fs::path& dir, std::optional<db::Connection>& conn) {
  try {
    conn.emplace(db::open_store(dir));
    db::init_schema(*conn);
    return std::nullopt;
  } catch (const std::exception& e) {
    conn.reset();
    return std::string(e.what());
  }
}

// Moves the restored store (and what SQLite left beside it) to a name of its own and the
// previous store back under the live name. False when the previous store could not go back.
bool put_previous_back(const fs::path& dir, const fs::path& aside, services::SwapFiles& files,
                       const std::function<void(std::string_view)>& log) {
  const fs::path store = dir / db::kStoreFileName;
  const std::string kept =
      (dir / ("tavenomail.unusable-backup-" +
              services::utc_file_stamp(core::clock().now_seconds(), "%Y%m%d-%H%M%S", "previous") + ".db"))
          .string();
  if (auto err = files.rename(store, kept)) {
    log("restore: could not move the backup away (" + *err + ")");
    return false;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = store.string() + suffix;
    if (files.exists(companion)) files.rename(companion, kept + suffix);
  }
  if (auto err = files.rename(aside, store)) {
    log("restore: could not put the previous mail back (" + *err + "). It is kept at " + aside.string() +
        ".");
    // Never leave the live name empty: the next start would open a fresh store there.
    files.rename(kept, store);
    return false;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = aside.string() + suffix;
    if (files.exists(companion)) files.rename(companion, store.string() + suffix);
  }
  log("restore: previous mail back in place; the backup is kept at " + kept);
  return true;
}

}  // namespace

void start_detached_thread(const char* name, std::function<void()> body) {
  std::thread t([name = std::string(name), body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  });
  t.detach();
}

std::optional<std::string> setup_app(SetupDeps& d) {
  const auto log = d.log ? d.log : [](std::string_view l) { core::append_debug_log(l); };
  log("setup: begin");

  fs::path dir;
  try {
    dir = d.shell_data_dir();
  } catch (const std::exception& e) {
    return e.what();
  }
  // The folder holds the user's mail and the debug log: only the user may enter it.
  if (const std::error_code ec = core::ensure_private_dir(dir)) return ec.message();

  services::SwapFiles real_files;
  const services::RestoreResult restored =
      services::apply_staged_restore(dir, d.swap_files ? *d.swap_files : real_files, log);
  if (restored.fatal) return restored.fatal;
  if (restored.moved_aside)
    log("setup: restored from a backup; previous mail kept at " + restored.moved_aside->string());

  log("setup: app_data_dir = " + dir.string());

  const std::int64_t started = core::clock().monotonic_millis();
  std::optional<db::Connection> conn;
  std::optional<std::string> failed = open_and_upgrade(dir, conn);
  if (failed && restored.moved_aside) {
    // A backup that passed its check but cannot be brought up to date would stop every start
    // from here on; the previous mail goes back and the backup is kept beside it.
    log("restore: the backup could not be opened (" + *failed + ") \u2014 putting the previous mail back.");
    conn.reset();
    if (put_previous_back(dir, *restored.moved_aside, d.swap_files ? *d.swap_files : real_files, log)) {
      // The previous mail is back: nothing restored waits to be held.
      (d.swap_files ? *d.swap_files : real_files).remove_quietly(dir / services::kRestoreMarkFileName);
      failed = open_and_upgrade(dir, conn);
    }
  }
  if (failed) return failed;
  // Every start that finds a restore not yet settled settles it before anything can send: a
  // start cut off after the swap, or part-way through, leaves the mark for this one.
  const bool may_send = services::finish_restore(dir, *conn, d.swap_files ? *d.swap_files : real_files, log);
  log("setup: db opened in " + std::to_string(core::clock().monotonic_millis() - started) + "ms");
  try {
    log(db::describe_read_settings(*conn));
  } catch (const core::AppError&) {
    // Unreadable settings leave the line out; the store is open all the same.
  }

  // Batch drafts the last run was handing to a mail server are settled before any task can
  // look at them, so none of them goes out a second time.
  try {
    outreach::resolve_batch_handovers(*conn);
  } catch (const core::AppError& e) {
    log(std::string("batch: could not settle the drafts a stop interrupted \u2014 ") + e.what());
  }

  auto shared = std::make_shared<db::Db>(std::move(*conn));
  conn.reset();
  try {
    const auto [accounts, messages] = db::lock_db(*shared, [](db::Connection& c) {
      return std::pair{count_or_minus_one(c, "SELECT COUNT(*) FROM accounts"),
                       count_or_minus_one(c, "SELECT COUNT(*) FROM messages")};
    });
    log("setup: store has accounts=" + std::to_string(accounts) + " messages=" + std::to_string(messages));
  } catch (const core::AppError&) {
    // A lock that cannot be taken writes no counts line.
  }
  d.state->manage(shared);
  log("setup: db state managed");
  // Registered before any part that is started later, so it is the last step of a clean exit.
  core::at_clean_exit([weak = std::weak_ptr<db::Db>(shared)] {
    if (const std::shared_ptr<db::Db> store = weak.lock()) store->close_file();
  });

  if (d.credentials && (has_google_secret(*d.credentials, "client_id") ||
                        has_google_secret(*d.credentials, "client_secret"))) {
    calendar::forget_google_secrets(*d.credentials);
    log("setup: removed a custom Google client from the keychain \u2014 Calendar needs signing in again");
  }

  std::function<void()> unfinished;
  if (d.left_behind) {
    try {
      unfinished = d.left_behind(shared);
    } catch (const std::exception& e) {
      log(std::string("setup: could not settle what the last run left unfinished: ") + e.what());
    }
  }

  auto spawn = [&](const std::function<void()>& task) {
    if (task) d.spawn_task(task);
  };
  if (may_send)
    spawn(d.starters.run_send_scheduler);
  else
    log("restore: the scheduler is not started until the restored mail is settled at the next start");
  spawn(d.starters.run_maintenance);
  spawn(d.starters.fts_backfill_task);
  spawn(d.starters.snippet_backfill_task);
  spawn(unfinished);

  if (d.app_data_dir) {
    try {
      const fs::path shell_dir = d.shell_data_dir();
      const std::optional<fs::path> app_dir = d.app_data_dir();
      if (app_dir && shell_dir != *app_dir)
        log("mcp: DATA DIR MISMATCH \u2014 gtk says " + shell_dir.string() + " but mcp::data_dir() is " +
            app_dir->string());
    } catch (const std::exception&) {
      // The check only reports; a folder that does not resolve now is left alone.
    }
  }

  if (d.starters.mcp_http_server) {
    try {
      (d.start_thread ? d.start_thread : start_detached_thread)("mcp-server", d.starters.mcp_http_server);
    } catch (const std::exception& e) {
      log(std::string("mcp: could not start server thread: ") + e.what());
    }
  }
  spawn(d.starters.run_mcp_relay);
  spawn(d.starters.run_engine_link_queue);

  try {
    platform::TraySpec def;
    def.items = {{"open", "Open TavenoDesk", true}, {"quit", "Quit \u2014 stops sending", true}};
    def.tooltip = kTrayTooltip;
    def.icon_png_path = (dir / "tavenodesk-tray.png").string();
    if (d.icon) platform::write_icon_png(*d.icon, def.icon_png_path);
    def.on_menu = d.on_tray_menu;
    def.on_icon = d.on_tray_icon;
    d.tray->create(def);
  } catch (const std::exception& e) {
    return e.what();
  }
  log("setup: tray icon ready");

  if (d.autostart) {
    bool on = false;
    bool readable = true;
    try {
      on = d.autostart->is_enabled();
    } catch (const std::exception& e) {
      readable = false;
      log(std::string("setup: autostart state unreadable: ") + e.what());
    }
    if (readable && on) {
      try {
        d.autostart->set_enabled(true);
        log("setup: autostart re-registered at the current exe path");
      } catch (const std::exception& e) {
        log(std::string("setup: autostart re-register FAILED: ") + e.what());
      }
    }
  }

  log("setup: done");
  return std::nullopt;
}

}  // namespace taveno::app
