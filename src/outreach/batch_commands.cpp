/*
 * Moves a send batch from state to state at the person's command. Approval settles every pending
 * draft of an awaiting batch, dropping it or storing its fingerprint, and then marks the batch
 * approved; pausing, resuming and cancelling share one function that checks the current state
 * against a list of allowed ones. The state check and the updates that depend on it share one hold
 * of the store lock, so no other holder can change the batch between them. The event goes out
 * after that hold, and an error thrown inside skips it.
 */
#include "outreach/batch_commands.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_working.hpp"
#include "db/sent_record.hpp"
#include "db/sqlite.hpp"
#include "outreach/batch_store.hpp"

namespace taveno::outreach {
namespace {

// Empty when no batch has that id; both callers refuse that case with the same error as a batch in
// the wrong state.
std::optional<std::string> batch_state(db::Connection& conn, std::int64_t batch_id) {
  db::Statement stmt = conn.prepare("SELECT state FROM send_batches WHERE id = ?1");
  stmt.bind_all(batch_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.column_text(0);
}

// The reference does not keep the store alive, because the local shared_ptr ends with this call;
// the registered store has to outlast the command.
db::Db& store_of(core::Ctx& ctx) {
  std::shared_ptr<db::Db> db = ctx.app().state().get<db::Db>();
  if (!db) throw core::AppError::other("The store is not open yet.");
  return *db;
}

}  // namespace

db::Batch batch_approve(db::Db& db, core::AppHandle& app, std::int64_t batch_id,
                        const std::vector<std::int64_t>& keep) {
  db::Batch batch = db::lock_db(db, [&](db::Connection& conn) {
    ensure_batch_tables(conn);
    // A missing batch fails here too, since an empty optional is unequal to any string.
    if (batch_state(conn, batch_id) != "awaiting") throw core::AppError::other(kNotAwaitingText);
    const std::int64_t now = core::unix_seconds_now();

    std::vector<std::int64_t> approved;
    // The loop runs over the batch's own pending drafts, so an id in `keep` that is not among them
    // has no effect. With 4, 5 and 6 pending and `keep` holding 5 and 9, drafts 4 and 6 are
    // dropped and only 5 is approved.
    for (std::int64_t draft_id : db::query_pending_batch_drafts(conn, batch_id)) {
      if (std::find(keep.begin(), keep.end(), draft_id) == keep.end()) {
        db::Statement drop = conn.prepare(
            "UPDATE send_batch_items SET state = 'dropped', reason = 'unticked by you before approving' "
            "WHERE "
            "batch_id = ?1 AND draft_id = ?2");
        drop.bind_all(batch_id, draft_id);
        drop.run();
        continue;
      }
      // The sending step computes the fingerprint again and skips the draft when it differs from
      // this one, so an edit made after this point stops the send.
      db::Statement hash =
          conn.prepare("UPDATE send_batch_items SET draft_hash = ?3 WHERE batch_id = ?1 AND draft_id = ?2");
      hash.bind_all(batch_id, draft_id, draft_fingerprint(conn, draft_id));
      hash.run();
      approved.push_back(draft_id);
    }
    if (approved.empty()) throw core::AppError::other(kNothingKeptText);

    // This text stays when the setting is missing, NULL or only white space. A real name is stored
    // as it was entered, untrimmed.
    std::string approved_by = kNobodyNamedApprover;
    {
      db::Statement stmt = conn.prepare("SELECT value FROM settings WHERE key = 'user_name'");
      if (stmt.step()) {
        std::optional<std::string> name = stmt.column_optional_text(0);
        if (name && !core::trim_white_space(*name).empty()) approved_by = *name;
      }
    }
    // A start time in the past is raised to now and a later one is kept: with now at 1000, a start
    // of 400 gives 1000 and a start of 5000 gives 5000.
    std::int64_t next_send_at = now;
    {
      db::Statement stmt = conn.prepare("SELECT start_at FROM send_batches WHERE id = ?1");
      stmt.bind_all(batch_id);
      if (stmt.step())
        if (auto start_at = stmt.column_optional_int(0)) next_send_at = std::max(*start_at, now);
    }
    // A JSON array such as [4,7]. It keeps the approved set readable after the item states have
    // moved on to sent or skipped.
    const std::string approved_ids = nlohmann::json(approved).dump();
    db::Statement update = conn.prepare(
        "UPDATE send_batches SET state = ?2, approved_at = ?3, approved_by = ?4, approved_ids = ?5, "
        "next_send_at "
        "= ?6, updated_at = ?3 WHERE id = ?1");
    update.bind_all(batch_id, "approved", now, approved_by, approved_ids, next_send_at);
    update.run();
    core::append_debug_log("batch: " + std::to_string(batch_id) + " approved by " + approved_by + ": " +
                           std::to_string(approved.size()) + " of the drafts");
    std::optional<db::Batch> loaded = load_batch(conn, batch_id);
    if (!loaded) throw core::AppError::other("batch vanished");
    return std::move(*loaded);
  });
  app.events().emit("batches-updated", nullptr);
  return batch;
}

void set_batch_state(db::Db& db, core::AppHandle& app, std::int64_t batch_id,
                     std::initializer_list<std::string_view> allowed, std::string_view new_state) {
  db::lock_db(db, [&](db::Connection& conn) {
    ensure_batch_tables(conn);
    const std::optional<std::string> state = batch_state(conn, batch_id);
    if (!state || std::find(allowed.begin(), allowed.end(), *state) == allowed.end())
      throw core::AppError::other(kNotNowText);
    // Resuming: a draft that went out after the backup a restore brought back is marked sent
    // before the next pass may take it.
    if (new_state == "approved" && *state == "paused") db::settle_sent_batch_items(conn, batch_id);
    // Resuming replaces the old pacing time with now, so that time no longer holds the batch back,
    // though a later start_at still does. strftime gives text, which the INTEGER affinity of both
    // columns stores as a number.
    db::Statement update = conn.prepare(
        "UPDATE send_batches SET state = ?2, updated_at = strftime('%s','now'), next_send_at = CASE WHEN ?2 "
        "= "
        "'approved' THEN strftime('%s','now') ELSE next_send_at END WHERE id = ?1");
    update.bind_all(batch_id, new_state);
    update.run();
    // Only pending items are dropped; those already sent or skipped keep their state and reason.
    if (new_state == "cancelled") {
      db::Statement drop = conn.prepare(
          "UPDATE send_batch_items SET state = 'dropped', reason = 'batch cancelled; still in Drafts' WHERE "
          "batch_id = ?1 AND state = 'pending'");
      drop.bind_all(batch_id);
      drop.run();
    }
    core::append_debug_log("batch: " + std::to_string(batch_id) + " -> " + std::string(new_state));
  });
  app.events().emit("batches-updated", nullptr);
}

nlohmann::ordered_json batch_approve_command(const core::Args& args, core::Ctx& ctx) {
  return db::to_json(batch_approve(store_of(ctx), ctx.app(), args.integer("batchId"), args.integers("keep")));
}

nlohmann::ordered_json batch_pause_command(const core::Args& args, core::Ctx& ctx) {
  set_batch_state(store_of(ctx), ctx.app(), args.integer("batchId"), {"approved"}, "paused");
  return nullptr;
}

// Resuming does not go through batch_approve, so the fingerprints stored at approval still apply,
// and a draft edited during the pause is skipped when its turn comes.
nlohmann::ordered_json batch_resume_command(const core::Args& args, core::Ctx& ctx) {
  set_batch_state(store_of(ctx), ctx.app(), args.integer("batchId"), {"paused"}, "approved");
  return nullptr;
}

// A batch that is done or already cancelled is not in the list, so cancelling it throws
// kNotNowText.
nlohmann::ordered_json batch_cancel_command(const core::Args& args, core::Ctx& ctx) {
  set_batch_state(store_of(ctx), ctx.app(), args.integer("batchId"), {"awaiting", "approved", "paused"},
                  "cancelled");
  return nullptr;
}

}  // namespace taveno::outreach
