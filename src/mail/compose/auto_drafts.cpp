/*
 * Keeps prepared reply texts in the `auto_drafts` table, one row per account, folder and uid. The
 * three store functions each run a single statement inside db::lock_db; the `_command` functions
 * unpack the page's arguments, call them and turn the result into JSON. Saving and deleting
 * address a row by the same three values, so a caller needs no row id.
 */
#include "mail/compose/auto_drafts.hpp"

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/json_list.hpp"
#include "db/sqlite.hpp"

namespace taveno::mail::compose {

void save_auto_draft(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid,
                     const std::optional<std::string>& message_id, const std::string& draft_text) {
  db::lock_db(db, [&](db::Connection& conn) {
    // The upsert needs a unique key over exactly account_id, folder and uid, or SQLite rejects the
    // ON CONFLICT clause. `excluded` is the row that could not be inserted: saving "A" and then
    // "B" for uid 7 leaves one row with "B".
    db::Statement stmt = conn.prepare(
        "INSERT INTO auto_drafts (account_id, folder, uid, message_id, draft_text) VALUES (?1,?2,?3,?4,?5) "
        "ON CONFLICT(account_id, folder, uid) DO UPDATE SET draft_text=excluded.draft_text, "
        "created_at=strftime('%s','now')");
    stmt.bind_all(account_id, folder, uid, message_id, draft_text);
    stmt.run();
  });
}

std::vector<db::AutoDraftDto> list_auto_drafts(db::Db& db) {
  return db::lock_db(db, [](db::Connection& conn) { return db::query_auto_drafts(conn); });
}

void delete_auto_draft(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare("DELETE FROM auto_drafts WHERE account_id=?1 AND folder=?2 AND uid=?3");
    stmt.bind_all(account_id, folder, uid);
    stmt.run();
  });
}

nlohmann::ordered_json save_auto_draft_command(const core::Args& args, core::Ctx& ctx) {
  save_auto_draft(ctx.db(), args.integer("accountId"), args.text("folder"), args.integer("uid"),
                  args.opt_text("messageId"), args.text("draftText"));
  return nullptr;
}

nlohmann::ordered_json list_auto_drafts_command(const core::Args&, core::Ctx& ctx) {
  return db::json_list(list_auto_drafts(ctx.db()));
}

nlohmann::ordered_json delete_auto_draft_command(const core::Args& args, core::Ctx& ctx) {
  delete_auto_draft(ctx.db(), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  return nullptr;
}

}  // namespace taveno::mail::compose
