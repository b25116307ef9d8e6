/*
 * Marks stored inbox messages read or unread for an outside AI and takes such changes back, for
 * the AI or for the person. A mark call passes the switch, the reason and the id list, then sorts
 * the ids into changed and left alone under one hold of the store lock. The changed ones are
 * applied after that hold ends and logged last. The id of the log entry is what both undo paths
 * take and what the list of recent changes shows. The AI's tools look at the switch at each call,
 * while the person's two commands do not.
 */
#include "mcp/tools/read_state_tools.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/sync/read_changes.hpp"
#include "mail/sync/read_state.hpp"
#include "mcp/json_text.hpp"
#include "mcp/tools/routines.hpp"

namespace taveno::mcp::tools {

using mail::sync::MsgRef;
using nlohmann::json;

namespace {

// Counts distinct ids, because repeats are dropped before the check.
constexpr std::size_t kMostIds = 50;
// A longer reason is cut to this many characters, not refused.
constexpr std::size_t kReasonChars = 200;
// The 10 minutes that the answer for new mail spells out in words, so the two must change
// together.
constexpr std::int64_t kNewMailSeconds = 600;

bool marking_on(db::Db& db) {
  // Any stored value other than the text "1" leaves marking off. The setting is read anew at each
  // call, so the person's change applies from the next call on.
  return db::read_setting(db, "mcp_mark_enabled") == "1";
}

// The shared body of both marking tools, with `seen` as the state to reach. Ids are judged one by
// one: those that break a rule get a line saying why, and the others still go through.
ToolOutcome mark(const ToolCall& call, bool seen) {
  const std::string tool = seen ? "mark_read" : "mark_unread";
  const std::string word = seen ? "read" : "unread";
  if (!marking_on(call.db)) {
    return ToolOutcome::refusal(
        "Marking email read or unread is switched off. The person can switch it on in TavenoDesk, Settings, "
        "MCP: \"Let my AI mark email read or unread\".");
  }
  const std::string reason_text = text_argument(call.arguments, "reason");
  if (reason_text.empty())
    return ToolOutcome::refusal(tool + " needs a reason: one short sentence the person will see.");
  const std::string reason(core::cut_chars(reason_text, kReasonChars));

  std::vector<std::int64_t> ids;
  if (const json* list = argument(call.arguments, "ids")) {
    for (const std::int64_t id : integer_items(*list)) {
      // A repeat such as 7, 7, 9 becomes 7, 9. The states are read before anything is applied, so
      // a second 7 would also look unchanged and enter the change list twice.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  // An absent list, a value that is not a list and a list without whole numbers all arrive here as
  // an empty `ids`.
  if (ids.empty() || ids.size() > kMostIds)
    return ToolOutcome::refusal(tool + " takes 1 to " + std::to_string(kMostIds) + " message ids.");

  // Taken once, so that all ids of the call are measured against the same instant.
  const std::int64_t now = core::clock().now_seconds();
  std::vector<std::string> results;
  std::vector<MsgRef> changes;
  // This hold just reads and sorts. The apply step below is handed the store itself, not this
  // connection, and runs after the lock is released.
  db::lock_db(call.db, [&](db::Connection& conn) {
    for (const std::int64_t id : ids) {
      const std::string id_text = std::to_string(id);
      // A missing `seen` counts as unread, and a missing date as 1970, which is old enough to
      // mark.
      db::Statement stmt = conn.prepare(
          "SELECT account_id, folder, uid, COALESCE(seen,0), COALESCE(date_ts,0) FROM messages WHERE id = "
          "?1");
      stmt.bind(1, id);
      if (!stmt.step()) {
        results.push_back(id_text + ": no such message, left alone");
        continue;
      }
      MsgRef ref{stmt.column_int(0), stmt.column_text(1), stmt.column_int(2)};
      const bool is_seen = stmt.column_int(3) != 0;
      const std::int64_t date_ts = stmt.column_int(4);
      // The first rule that matches decides the line: folder, then age, then present state. With a
      // date_ts of 1000, a call at 1599 leaves the message alone (599 < 600) and one at 1600 may
      // mark it. A date in the future gives a negative age and counts as new too.
      if (ref.folder != "INBOX") {
        results.push_back(id_text + ": not in an inbox (" + ref.folder +
                          "), left alone; only inbox email can be marked");
      } else if (now - date_ts < kNewMailSeconds) {
        results.push_back(id_text +
                          ": arrived less than 10 minutes ago, left alone so the person sees it first");
      } else if (is_seen == seen) {
        results.push_back(id_text + ": already " + word);
      } else {
        // Written ahead of the change itself. If the apply step throws, this list is never sent.
        results.push_back(id_text + ": marked " + word);
        changes.push_back(std::move(ref));
      }
    }
  });

  // Leaves before the log step, so a call that changes nothing makes no entry and hands out no
  // change_id.
  if (changes.empty()) {
    std::string text = "Nothing changed.\n";
    for (std::size_t i = 0; i < results.size(); ++i) text += (i ? "\n" : "") + results[i];
    return ToolOutcome::answer(std::move(text));
  }
  // Server failures stay with the retry queue; only a store failure is thrown from here.
  mail::sync::mark_read_bulk_apply(call.db, changes, seen);
  // Comes after the apply step, so that a throw there leaves no entry for a change that did not go
  // through. The entry gets the changed messages, not all the ids asked for.
  const std::int64_t change_id = db::lock_db(call.db, [&](db::Connection& conn) {
    return mail::sync::log_read_change(conn, "ai", reason, seen, changes);
  });
  core::append_debug_log("ai marked " + std::to_string(changes.size()) + " email(s) " + word + ", change " +
                         std::to_string(change_id));
  json out = json::object();
  out["change_id"] = change_id;
  out["changed"] = changes.size();
  out["results"] = results;
  out["undo"] = "undo_read_change with this change_id, within 7 days";
  return ToolOutcome::answer(dump_pretty(out));
}

// An undo refusal is AppError Other without a reason; a poisoned lock is Other too but is a failure.
bool is_undo_refusal(const core::AppError& error) {
  return error.kind() == core::ErrorKind::Other && error.reason() == core::ErrorReason::None;
}

}  // namespace

ToolOutcome mark_read(const ToolCall& call) {
  return mark(call, true);
}

ToolOutcome mark_unread(const ToolCall& call) {
  return mark(call, false);
}

ToolOutcome undo_read_change(const ToolCall& call) {
  // The switch also governs the AI's undo. The person's own way, mcp_undo_read_change, works with
  // it off.
  if (!marking_on(call.db)) {
    return ToolOutcome::refusal(
        "Marking email read or unread is switched off, so nothing can be changed. The person can undo it "
        "themselves in TavenoDesk, Settings, MCP.");
  }
  const std::optional<std::int64_t> change_id = int_argument(call.arguments, "change_id");
  if (!change_id) return ToolOutcome::refusal("undo_read_change needs a change_id");
  try {
    const mail::sync::UndoResult undone = mail::sync::undo_read_change_apply(call.db, *change_id);
    return ToolOutcome::answer("Change " + std::to_string(*change_id) +
                               " undone: " + std::to_string(undone.put_back) + " email(s) put back, " +
                               std::to_string(undone.left_alone) +
                               " left as they are because they changed again since.");
  } catch (const core::AppError& error) {
    // A refusal reaches the AI as a sentence it can act on. Other errors go on to the caller as
    // failures.
    if (is_undo_refusal(error)) return ToolOutcome::refusal(error.detail());
    throw;
  }
}

}  // namespace taveno::mcp::tools

namespace taveno::mcp {

using nlohmann::ordered_json;

namespace {

// 7 days of 86,400 seconds.
constexpr std::int64_t kUndoWindowSeconds = 604'800;
constexpr std::size_t kSubjectsShown = 3;

}  // namespace

ordered_json mcp_read_changes(const core::Args&, core::Ctx& ctx) {
  return db::lock_db(ctx.db(), [](db::Connection& conn) {
    const std::int64_t now = core::clock().now_seconds();
    db::Statement stmt = conn.prepare(
        "SELECT id, at, seen, reason, count, undone_at, refs FROM read_changes WHERE source = 'ai' AND at >= "
        "?1 "
        "ORDER BY at DESC LIMIT 50");
    // The window includes its far edge, as does the age test for can_undo below, which uses the
    // same `now`. A change exactly 604,800 seconds old is listed and passes that test, since
    // 604,800 < 604,801.
    stmt.bind(1, now - kUndoWindowSeconds);
    // Prepared once and used again for each message, which is why it is reset before new values
    // are bound.
    db::Statement subject_of =
        conn.prepare("SELECT subject FROM messages WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
    ordered_json rows = ordered_json::array();
    while (stmt.step()) {
      const std::int64_t at = stmt.column_int(1);
      const bool undone = stmt.column_optional_int(5).has_value();
      ordered_json subjects = ordered_json::array();
      const std::vector<mail::sync::MsgRef> refs = mail::sync::parse_read_change_refs(stmt.column_text(6));
      // The cap counts messages looked up, not subjects found. If one of the first three is no
      // longer stored, the row shows two subjects and no fourth message is tried. A stored message
      // without a subject adds an empty text.
      for (std::size_t i = 0; i < refs.size() && i < kSubjectsShown; ++i) {
        subject_of.reset();
        subject_of.bind_all(refs[i].account_id, refs[i].folder, refs[i].uid);
        if (subject_of.step()) subjects.push_back(subject_of.column_optional_text(0).value_or(""));
      }
      ordered_json row = ordered_json::object();
      row["id"] = stmt.column_int(0);
      row["at"] = at;
      row["seen"] = stmt.column_int(2) != 0;
      row["reason"] = stmt.column_text(3);
      row["count"] = stmt.column_int(4);
      row["undone"] = undone;
      row["can_undo"] = !undone && now - at < kUndoWindowSeconds + 1;
      row["subjects"] = std::move(subjects);
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

ordered_json mcp_undo_read_change(const core::Args& args, core::Ctx& ctx) {
  // The shared pointer keeps the store alive until the undo has finished.
  const std::shared_ptr<db::Db> db = ctx.app().state().get<db::Db>();
  if (!db) throw core::AppError::db("the store is not open yet");
  const mail::sync::UndoResult undone = mail::sync::undo_read_change_apply(*db, args.integer("changeId"));
  std::string text = "Put back " + std::to_string(undone.put_back) + " email(s).";
  if (undone.left_alone != 0)
    text += " " + std::to_string(undone.left_alone) + " changed again since and were left as they are.";
  return text;
}

}  // namespace taveno::mcp
