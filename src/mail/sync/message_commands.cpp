/*
 * Changes one stored message and lets the IMAP server catch up. A flag change is written to the
 * store under its lock together with a pending mark, then pushed from the command pool; only a
 * successful push updates the mark, so a failed one is left for the sync to replay. Read states
 * are pushed in a similar way from flag_pending, while a snooze is a row in the store with no
 * push. The command functions at the end unpack the arguments and pass them on.
 */
#include "mail/sync/message_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "core/elastic_pool.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"
#include "mail/sync/read_state.hpp"
#include "mail/sync/reply_marking.hpp"

namespace taveno::mail::sync {
void push_flag_to_imap(const MailAccount& account, const std::string& folder, std::int64_t uid,
                       bool flagged) {
  // Ends in store_imap_flags, which must not be entered under the store lock and which drops the
  // cached connection and tries a second time before it throws.
  push_flags_to_imap(account, folder, uid, imap::MailFlag::Flagged, flagged);
}

bool push_flag_task(const MailAccount& account, const std::string& folder, std::int64_t uid, bool flagged) {
  try {
    push_flag_to_imap(account, folder, uid, flagged);
    return true;
  } catch (const core::AppError& e) {
    core::append_debug_log("set_flagged: local set, IMAP sync failed acct=" + std::to_string(account.id) +
                           " uid=" + std::to_string(uid) + ": " + e.text());
    return false;
  }
}

void push_read_flag_task(db::Db& db, const MailAccount& account, const std::string& folder, std::int64_t uid,
                         bool seen) {
  try {
    push_seen_flag(account, folder, uid, seen);
  } catch (const core::AppError& e) {
    core::append_debug_log("mark_read: local set, IMAP sync failed acct=" + std::to_string(account.id) +
                           " uid=" + std::to_string(uid) + ": " + e.text());
    return;
  }
  try {
    // The delete also matches on seen, so if the user switched the state again during the push,
    // the row holds the other value by now and stays queued.
    db::lock_db(db, [&](db::Connection& conn) { clear_flag_pending(conn, account.id, folder, uid, seen); });
  } catch (const core::AppError&) {
    // A poisoned lock skips the removal; the sync replays the row harmlessly.
  }
}

void set_flagged(const std::shared_ptr<db::Db>& db, std::int64_t account_id, const std::string& folder,
                 std::int64_t uid, bool flagged) {
  // The account is copied out of the lock, so the push can use it without holding the store.
  const MailAccount account = db::lock_db(*db, [&](db::Connection& conn) {
    db::Statement stmt =
        conn.prepare("UPDATE messages SET flagged = ?1 WHERE account_id = ?2 AND folder = ?3 AND uid = ?4");
    stmt.bind_all(flagged ? 1 : 0, account_id, folder, uid);
    stmt.run();
    MailAccount loaded = load_account(conn, account_id);
    mark_pending_set(conn, account_id, folder, uid, imap::MailFlag::Flagged, flagged);
    return loaded;
  });
  // Everything is captured by value because the task can outlive this call; the shared pointer
  // keeps the store alive until it has run.
  core::command_pool().submit([db, account, folder, uid, flagged] {
    if (!push_flag_task(account, folder, uid, flagged)) return;  // left to the sync's replay
    try {
      db::lock_db(*db, [&](db::Connection& conn) {
        // Matches on the value too: if the flag went on and then off before the first push ended,
        // the row holds 0 and the late report for 1 changes nothing.
        mark_pending_pushed(conn, account.id, folder, uid, imap::MailFlag::Flagged, flagged);
      });
    } catch (const core::AppError&) {
      // A poisoned lock leaves the mark unpushed; the sync stores it once more.
    }
  });
}

void snooze_message(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid,
                    const std::optional<std::string>& message_id, std::int64_t until_ts) {
  db::lock_db(db, [&](db::Connection& conn) {
    // The conflict branch changes until_ts alone, so a repeated snooze keeps the message_id stored
    // the first time.
    db::Statement stmt = conn.prepare(
        "INSERT INTO snoozed (account_id, folder, uid, message_id, until_ts) VALUES (?1,?2,?3,?4,?5) ON "
        "CONFLICT(account_id, folder, uid) DO UPDATE SET until_ts=excluded.until_ts");
    stmt.bind_all(account_id, folder, uid, message_id, until_ts);
    stmt.run();
  });
}

nlohmann::ordered_json set_flagged_command(const core::Args& args, core::Ctx& ctx) {
  set_flagged(published_store(ctx), args.integer("accountId"), args.text("folder"), args.integer("uid"),
              args.boolean("flagged"));
  return nullptr;
}

nlohmann::ordered_json mark_reply_sent_command(const core::Args& args, core::Ctx& ctx) {
  return mark_thread_replied(published_store(ctx), args.integer("accountId"), args.text("messageId"));
}

nlohmann::ordered_json snooze_message_command(const core::Args& args, core::Ctx& ctx) {
  snooze_message(ctx.db(), args.integer("accountId"), args.text("folder"), args.integer("uid"),
                 args.opt_text("messageId"), args.integer("untilTs"));
  return nullptr;
}

}  // namespace taveno::mail::sync
