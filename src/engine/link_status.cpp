/*
 * Serves the page's status, disconnect and connect commands: each takes the published store, does
 * its work and answers in JSON. The status joins the grant check with settings and queue counts
 * read under one hold of the store lock. Disconnecting removes the grant and its settings first
 * and reads the status last, so the answer already shows the new state.
 */
#include "engine/link_status.hpp"

#include <memory>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "engine/grant.hpp"
#include "engine/link_worker.hpp"
#include "engine/sign_in.hpp"
#include "platform/shell.hpp"

namespace taveno::engine {
namespace {

// A missing row, a NULL value and an SQL failure all give nullopt, so one unreadable setting does
// not cost the page the rest of the status.
std::optional<std::string> setting(db::Connection& conn, const char* key) {
  try {
    db::Statement stmt = conn.prepare("SELECT value FROM settings WHERE key = ?1");
    stmt.bind(1, std::string(key));
    if (!stmt.step()) return std::nullopt;
    return stmt.column_optional_text(0);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

std::int64_t count_in_state(db::Connection& conn, const char* state) {
  try {
    db::Statement stmt = conn.prepare("SELECT COUNT(*) FROM engine_link_queue WHERE state = ?1");
    stmt.bind(1, std::string(state));
    return stmt.step() ? stmt.column_int(0) : 0;
  } catch (const core::AppError&) {
    return 0;
  }
}

// The shared_ptr keeps the store alive while a command uses it, even if the registry drops its
// own.
std::shared_ptr<db::Db> published_store(core::Ctx& ctx) {
  std::shared_ptr<db::Db> db = ctx.app().state().get<db::Db>();
  if (!db) throw core::AppError::db("the store is not open");
  return db;
}

}  // namespace

nlohmann::ordered_json to_json(const EngineStatus& status) {
  // An absent text becomes null instead of a missing key, so the page finds the same keys in each
  // answer.
  auto text_or_null = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connected"] = status.connected;
  out["email"] = text_or_null(status.email);
  out["problem"] = text_or_null(status.problem);
  out["tool"] = text_or_null(status.tool);
  out["waiting"] = status.waiting;
  out["recorded"] = status.recorded;
  out["gave_up"] = status.gave_up;
  return out;
}

EngineStatus engine_status_parts(db::Db& db) {
  EngineStatus status;
  status.connected = has_engine_grant();
  return db::lock_db(db, [&](db::Connection& conn) {
    // A problem left behind by a grant that vanished some other way is not shown.
    if (status.connected) {
      status.email = setting(conn, "engine_account");
      status.problem = setting(conn, "engine_problem");
    }
    status.tool = setting(conn, "engine_tool");
    // Rows the engine answered without a match are in state "unmatched" and appear in none of
    // these three counts.
    status.waiting = count_in_state(conn, "queued");
    status.recorded = count_in_state(conn, "recorded");
    status.gave_up = count_in_state(conn, "gave_up");
    return status;
  });
}

EngineStatus engine_disconnect(db::Db& db) {
  // The grant goes before the settings, so a status read in between finds no grant and leaves out
  // the old account and problem.
  forget_engine_grant();
  set_or_clear_setting(db, "engine_account", std::nullopt);
  set_or_clear_setting(db, "engine_problem", std::nullopt);
  core::append_debug_log("engine: disconnected from TavenoEngine");
  return engine_status_parts(db);
}

nlohmann::ordered_json engine_status_command(const core::Args&, core::Ctx& ctx) {
  // The temporary shared_ptr lives until the end of the full expression, which covers the whole
  // call on the store.
  return to_json(engine_status_parts(*published_store(ctx)));
}

nlohmann::ordered_json engine_disconnect_command(const core::Args&, core::Ctx& ctx) {
  return to_json(engine_disconnect(*published_store(ctx)));
}

nlohmann::ordered_json engine_connect_command(const core::Args&, core::Ctx& ctx) {
  std::shared_ptr<db::Db> db = published_store(ctx);
  // The shell's opener when one is published (tests publish a browser of their own).
  std::shared_ptr<platform::Opener> opener = ctx.app().state().get<platform::Opener>();
  static platform::SystemOpener system_opener;
  return to_json(engine_sign_in(*db, opener ? *opener : system_opener));
}

}  // namespace taveno::engine
