/*
 * Reports queued mails to TavenoEngine in passes and writes each answer back to its queue row. A
 * pass ages out old rows, picks the due ones, gets a token, opens one session and settles each row
 * straight after its outcome is known. The last outcome then decides the settings that the status
 * shows. The store lock is taken for short steps and is not held during network calls. The loop
 * runs passes one after another and outlives a pass that throws.
 */
#include "engine/link_worker.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/json_reader.hpp"
#include "db/rows_engine.hpp"
#include "db/sqlite.hpp"
#include "engine/engine_base.hpp"
#include "engine/grant.hpp"
#include "engine/link_queue.hpp"

namespace taveno::engine {
namespace {

using Kind = EngineOutcome::Kind;

constexpr std::int64_t kGiveUpAfter = 1209600;  // 14 days
// Further due rows stay queued and are picked up by a later pass.
constexpr std::int64_t kRowsPerPass = 10;

// 300 s doubled for every failure before this one (at most 20 times), never above 12 hours.
std::int64_t retry_delay(std::int64_t attempt) {
  // Attempt 1 waits 300 s, attempt 2 waits 600 s and attempt 8 waits 38400 s. Attempt 9 would
  // double to 76800 s and is cut to 43200 s.
  std::int64_t delay = 300;
  for (std::int64_t i = 1; i < attempt && i <= 20 && delay < 43200; ++i) delay *= 2;
  return delay < 43200 ? delay : 43200;
}

// Used for the log line only, so items without a string ref are passed over:
// [{"ref":"A1"},{"x":1},{"ref":"B2"}] gives "A1, B2".
std::string matched_refs_text(const nlohmann::json& content) {
  std::string out;
  auto matched = content.find("matched");
  if (matched == content.end() || !matched->is_array()) return out;
  for (const nlohmann::json& item : *matched) {
    if (!item.is_object()) continue;
    auto ref = item.find("ref");
    if (ref == item.end() || !ref->is_string()) continue;
    if (!out.empty()) out += ", ";
    out += ref->get<std::string>();
  }
  return out;
}

// The aged rows' count and the due rows, or none when the store lock is poisoned.
std::optional<std::vector<db::EngineLinkDueRow>> take_due_rows(db::Db& db) {
  std::int64_t aged = 0;
  std::vector<db::EngineLinkDueRow> due;
  try {
    db::lock_db(db, [&](db::Connection& conn) {
      // Ageing comes before the query, so a row given up here is not also returned as due. Each
      // step catches its own SQL failure, so a failed ageing does not stop the due rows from being
      // read. COALESCE keeps the error of an earlier attempt; only a row without one gets the "not
      // tried" text.
      try {
        const std::int64_t now = core::clock().now_seconds();
        db::Statement age = conn.prepare(
            "UPDATE engine_link_queue SET state = 'gave_up', done_at = ?1, "
            "last_error = COALESCE(last_error, 'not tried within 14 days') "
            "WHERE state = 'queued' AND created_at <= ?1 - ?2");
        age.bind_all(now, kGiveUpAfter);
        age.run();
        aged = conn.changes();
      } catch (const core::AppError&) {
        // The rows age again at the next pass.
      }
      try {
        due = db::query_engine_link_due(conn, core::clock().now_seconds(), kRowsPerPass);
      } catch (const core::AppError&) {
        due.clear();
      }
    });
  } catch (const core::AppError&) {
    return std::nullopt;
  }
  if (aged > 0) {
    core::append_debug_log("engine: stopped asking TavenoEngine about " + std::to_string(aged) +
                           " sent email(s) after 14 days");
  }
  std::vector<db::EngineLinkDueRow> callable;
  // A row whose arguments do not read stays queued and ages out; the engine never gets it.
  for (db::EngineLinkDueRow& row : due)
    if (!row.args.is_null()) callable.push_back(std::move(row));
  return callable;
}

void settle_rows(db::Db& db, const std::vector<std::string>& ids, const EngineOutcome& outcome) {
  try {
    db::lock_db(db, [&](db::Connection& conn) {
      // The catch sits inside the loop, so a row that cannot be written does not keep the others
      // from being settled.
      for (const std::string& id : ids) {
        try {
          settle_engine_link(conn, id, outcome, core::clock().now_seconds());
        } catch (const core::AppError&) {
          // Called again at its old next try.
        }
      }
    });
  } catch (const core::AppError&) {
    // Poisoned: the rows stay as they were and are due again.
  }
}

// Matched, Unmatched and NoTool all show that the engine let the desk in, so they clear an earlier
// problem. Failed changes neither setting: a network error says nothing about access or about the
// tool.
void apply_last_outcome(db::Db& db, const EngineOutcome& last) {
  switch (last.kind) {
    case Kind::Matched:
    case Kind::Unmatched:
      set_or_clear_setting(db, "engine_problem", std::nullopt);
      set_or_clear_setting(db, "engine_tool", "yes");
      break;
    case Kind::NoTool:
      set_or_clear_setting(db, "engine_problem", std::nullopt);
      set_or_clear_setting(db, "engine_tool", "no");
      break;
    case Kind::Refused:
      set_or_clear_setting(db, "engine_problem", std::string(kRefusedProblem));
      break;
    case Kind::SignIn:
      clear_engine_access_token();
      set_or_clear_setting(db, "engine_problem", std::string(kSignInProblem));
      break;
    case Kind::Failed:
    case Kind::Ready:
      break;
  }
}

}  // namespace

std::string engine_failure_text(const EngineOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::Matched:
      return "recorded";
    case Kind::Unmatched:
      return "unmatched";
    case Kind::NoTool:
      return "TavenoEngine has no record_email_sent tool yet";
    case Kind::Refused:
      return "refused: " + outcome.text;
    case Kind::SignIn:
      return "sign-in: " + outcome.text;
    case Kind::Failed:
    case Kind::Ready:
      break;
  }
  // Failed has no prefix; its text is already the whole message for last_error and the log.
  return outcome.text;
}

void settle_engine_link(db::Connection& conn, const std::string& message_id, const EngineOutcome& outcome,
                        std::int64_t now) {
  // Both answers are final: the row leaves "queued" with the engine's content as its result. The
  // answered call counts as an attempt too, and an error from earlier attempts is cleared.
  if (outcome.kind == Kind::Matched || outcome.kind == Kind::Unmatched) {
    db::Statement stmt = conn.prepare(
        "UPDATE engine_link_queue SET state = ?2, result = ?3, done_at = ?4, last_error = NULL, "
        "attempts = attempts + 1 WHERE message_id = ?1");
    stmt.bind_all(message_id, std::string(outcome.kind == Kind::Matched ? "recorded" : "unmatched"),
                  db::dump_json(outcome.content), now);
    stmt.run();
    return;
  }
  std::int64_t attempts = 0;
  std::int64_t created_at = now;
  {
    db::Statement read =
        conn.prepare("SELECT attempts, created_at FROM engine_link_queue WHERE message_id = ?1");
    read.bind(1, message_id);
    if (read.step()) {
      attempts = read.column_int(0);
      created_at = read.column_int(1);
    }
  }
  const std::int64_t n = attempts + 1;
  const std::int64_t next = now + retry_delay(n);
  // The test looks at the next try, not at now. A row queued at 0 that fails at 1180000 with a
  // 43200 s delay would be tried at 1223200, past 1209600, so it is given up at once and gets its
  // done_at.
  const bool give_up = next - created_at > kGiveUpAfter;
  db::Statement stmt = conn.prepare(
      "UPDATE engine_link_queue SET attempts = ?2, next_try_at = ?3, last_error = ?4, "
      "state = CASE WHEN ?5 THEN 'gave_up' ELSE state END, done_at = CASE WHEN ?5 THEN ?6 ELSE done_at END "
      "WHERE message_id = ?1");
  stmt.bind_all(message_id, n, next, std::string(core::cut_chars(engine_failure_text(outcome), 500)),
                static_cast<std::int64_t>(give_up ? 1 : 0), now);
  stmt.run();
}

void set_or_clear_setting(db::Db& db, const std::string& key, const std::optional<std::string>& value) {
  try {
    db::lock_db(db, [&](db::Connection& conn) {
      if (value) {
        db::Statement stmt = conn.prepare(
            "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
            "excluded.value");
        stmt.bind_all(key, *value);
        stmt.run();
      } else {
        db::Statement stmt = conn.prepare("DELETE FROM settings WHERE key = ?1");
        stmt.bind(1, key);
        stmt.run();
      }
    });
  } catch (const core::AppError&) {
    // The setting stays as it was; the status shows the older value.
  }
}

void run_engine_link_pass(db::Db& db) {
  // This runs before the grant check, so rows also reach their 14 day limit while no engine is
  // connected.
  std::optional<std::vector<db::EngineLinkDueRow>> due = take_due_rows(db);
  if (!due || due->empty()) return;
  if (!has_engine_grant()) return;

  // A disconnect or a new sign-in while the pass runs ends it: its rows belong to that connection.
  const std::uint64_t connection = engine_connection_count();
  std::string token;
  try {
    token = engine_access_token();
  } catch (const core::AppError& e) {
    // Only an Auth error asks the user to sign in again. Any other failure to get a token is
    // charged to the rows as Failed and leaves the shown problem alone. Either way each due row
    // uses up one attempt and backs off.
    EngineOutcome outcome = e.kind() == core::ErrorKind::Auth ? EngineOutcome::of(Kind::SignIn, e.detail())
                                                              : EngineOutcome::of(Kind::Failed, e.text());
    if (outcome.kind == Kind::SignIn) set_or_clear_setting(db, "engine_problem", std::string(kSignInProblem));
    std::vector<std::string> ids;
    for (const db::EngineLinkDueRow& row : *due) ids.push_back(row.message_id);
    settle_rows(db, ids, outcome);
    core::append_debug_log("engine: " + std::to_string(due->size()) +
                           " sent email(s) wait, no TavenoEngine token (expected): " +
                           core::escape_for_log(engine_failure_text(outcome)));
    return;
  }

  EngineSession session = new_engine_session(engine_mcp_endpoint(), std::move(token));
  // An outcome that holds for the whole connection, not for one mail. Once set, the remaining rows
  // are settled with it and no further call is made: a 403 while the session opens, with four rows
  // due, charges all four as Refused without one tool call.
  std::optional<EngineOutcome> standing;
  if (EngineOutcome ready = engine_mcp_session(session); ready.kind != Kind::Ready)
    standing = std::move(ready);

  std::vector<std::pair<std::string, EngineOutcome>> results;
  bool connection_ended = false;
  for (const db::EngineLinkDueRow& row : *due) {
    if (engine_connection_count() != connection) {
      connection_ended = true;
      break;
    }
    EngineOutcome outcome = standing ? *standing : call_record_email_sent(session, row.args);
    // Failed is left out because it may concern this mail alone, so the next row still gets its
    // own call.
    if (!standing &&
        (outcome.kind == Kind::NoTool || outcome.kind == Kind::Refused || outcome.kind == Kind::SignIn))
      standing = outcome;
    // Settled before the next call, so an answer already received is stored even if the pass ends
    // early.
    settle_rows(db, {row.message_id}, outcome);
    const bool stalled = outcome.timed_out;
    results.emplace_back(row.message_id, std::move(outcome));
    // An engine that let one call run out its limit would let the next ones too: the rest of the
    // due rows keep their turn for the next pass instead of costing a whole limit each.
    if (stalled) break;
  }

  for (const auto& [id, outcome] : results) {
    if (outcome.kind == Kind::Matched) {
      core::append_debug_log("engine: " + id + " recorded in TavenoEngine: " +
                             core::escape_for_log(matched_refs_text(outcome.content)));
    } else if (outcome.kind == Kind::Unmatched) {
      core::append_debug_log("engine: " + id + " answered, nothing in TavenoEngine matched");
    } else {
      core::append_debug_log("engine: " + id + " waits, will ask TavenoEngine again (expected): " +
                             core::escape_for_log(engine_failure_text(outcome)));
    }
  }
  // With ten rows due and the third call timing out, three have results and seven are reported
  // here. The third was charged an attempt; the seven were not.
  if (results.size() < due->size() && !connection_ended) {
    core::append_debug_log("engine: TavenoEngine did not answer in time; " +
                           std::to_string(due->size() - results.size()) +
                           " more sent email(s) wait for the next pass (expected)");
  }
  // After a disconnect the settings belong to no connection: the disconnect has cleared them.
  if (!results.empty() && !connection_ended) apply_last_outcome(db, results.back().second);
}

EngineLinkLoop& engine_link_loop() {
  // Built on first use and shared by the task and whoever stops or joins it.
  static EngineLinkLoop loop;
  return loop;
}

void run_engine_link_queue(core::AppHandle& app) {
  EngineLinkLoop& loop = engine_link_loop();
  // Start-up has enough to do; the first reports wait, and a wake-up does not shorten this wait.
  core::clock().sleep_for(std::chrono::seconds(20));
  for (;;) {
    if (loop.stop.load()) return;
    // Nothing may leave the loop body, since an exception here would end the task and with it all
    // later reports.
    try {
      if (std::shared_ptr<db::Db> db = app.state().get<db::Db>()) run_engine_link_pass(*db);
    } catch (const std::exception& e) {
      core::append_debug_log(std::string("engine: the link pass failed: ") + core::escape_for_log(e.what()));
    } catch (...) {
      core::append_debug_log("engine: the link pass failed");
    }
    // Also reached after a failed pass or when no store was published, so a test waiting for the
    // end of a pass is not left hanging.
    loop.pass_ended();
    // A mail queued during the pass leaves a pending permit, so this wait ends at once and the
    // mail does not wait out the minute.
    engine_link_wake().wait_on_clock(std::chrono::seconds(60));
  }
}

}  // namespace taveno::engine
