#include "mail/sync/mark_commands.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/command_args.hpp"
#include "core/elastic_pool.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"
#include "mail/sync/message_commands.hpp"
#include "mail/sync/read_state.hpp"

namespace taveno::mail::sync {
void mark_read(const std::shared_ptr<db::Db>& db, std::int64_t account_id, const std::string& folder,
               std::int64_t uid, bool seen) {
  // Refused before anything else, as the other marks are: the server could never take it, and a
  // queued retry would only fail again on every pass for a day.
  server_uid(uid);
  const MailAccount account = db::lock_db(*db, [&](db::Connection& conn) {
    db::Statement stmt =
        conn.prepare("UPDATE messages SET seen = ?1 WHERE account_id = ?2 AND folder = ?3 AND uid = ?4");
    stmt.bind_all(seen ? 1 : 0, account_id, folder, uid);
    stmt.run();
    // Queued before the server is asked, so a sync running meanwhile keeps the local state.
    flag_pending_mark(conn, account_id, folder, uid, seen);
    return load_account(conn, account_id);
  });
  core::command_pool().submit(
      [db, account, folder, uid, seen] { push_read_flag_task(*db, account, folder, uid, seen); });
}

void mark_answered(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  // Refused before anything else: a uid cut to 32 bits would mark another message as answered.
  const std::uint32_t wire_uid = server_uid(uid);
  const MailAccount account =
      db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, account_id); });
  push_answered_flag(account, folder, wire_uid);
  db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare(
        "UPDATE messages SET answered = 1, answered_at = strftime('%s','now') WHERE account_id = ?1 AND "
        "folder = ?2 AND uid = ?3");
    stmt.bind_all(account_id, folder, uid);
    stmt.run();
    // Kept until a listing shows it, for a server that shows other sessions the mark only later.
    mark_pending_set(conn, account_id, folder, uid, imap::MailFlag::Answered, true);
    mark_pending_pushed(conn, account_id, folder, uid, imap::MailFlag::Answered, true);
  });
}

nlohmann::ordered_json mark_read_command(const core::Args& args, core::Ctx& ctx) {
  mark_read(published_store(ctx), args.integer("accountId"), args.text("folder"), args.integer("uid"),
            args.boolean("seen"));
  return nullptr;
}

nlohmann::ordered_json mark_read_bulk_command(const core::Args& args, core::Ctx& ctx) {
  std::vector<MsgRef> refs;
  for (const db::MsgRef& ref : args.records<db::MsgRef>("refs")) {
    refs.push_back({ref.account_id, ref.folder, ref.uid});
  }
  return mark_read_bulk_apply(*published_store(ctx), refs, args.boolean("seen"));
}

nlohmann::ordered_json mark_answered_command(const core::Args& args, core::Ctx& ctx) {
  mark_answered(*published_store(ctx), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  return nullptr;
}

}  // namespace taveno::mail::sync
