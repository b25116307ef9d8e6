/*
 * Handles a sent reply in two phases. One store callback collects the affected rows, updates them
 * and queues their marks; a pool task then pushes the marks with no store lock held across the
 * network. A failed push leaves its queued mark for the sync to retry. Separately, a mutex-guarded
 * task slot lets a send start the Sent folder sync.
 */
#include "mail/sync/reply_marking.hpp"

#include <mutex>
#include <utility>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/elastic_pool.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/sync/read_changes.hpp"

namespace taveno::mail::sync {
namespace {

constexpr const char* kReplyReason = "You sent a reply in this conversation";

std::mutex g_sent_sync_mutex;
SentSyncAfterSend g_sent_sync;

std::vector<MsgRef> refs_of(db::Statement& stmt, std::int64_t account_id) {
  std::vector<MsgRef> out;
  while (stmt.step()) out.push_back({account_id, stmt.column_text(0), stmt.column_int(1)});
  return out;
}

// Takes its own short store lock once the push has returned. Passing true leaves a row that was
// changed to unread during the push queued.
void clear_one(db::Db& db, const MsgRef& ref) {
  try {
    db::lock_db(db, [&](db::Connection& conn) {
      clear_flag_pending(conn, ref.account_id, ref.folder, ref.uid, true);
    });
  } catch (const core::AppError&) {
    // A row left behind is replayed by the sync; the server already has it.
  }
}

}  // namespace

std::int64_t mark_thread_replied(const std::shared_ptr<db::Db>& db, std::int64_t account_id,
                                 const std::string& message_id) {
  const std::string id(core::trim_white_space(message_id));
  // An empty id would otherwise match the account's rows stored with an empty message_id.
  if (id.empty()) return 0;
  std::vector<MsgRef> replied, earlier, unread_copies;
  const MailAccount account = db::lock_db(*db, [&](db::Connection& conn) {
    {
      db::Statement stmt =
          conn.prepare("SELECT folder, uid FROM messages WHERE account_id = ?1 AND message_id = ?2");
      stmt.bind_all(account_id, id);
      replied = refs_of(stmt, account_id);
    }
    std::optional<std::string> thread;
    std::int64_t date = 0;
    {
      // Copies may carry different thread keys or none. Sorting on IS NULL puts a real key (0)
      // ahead of a missing one (1); the date is the newest among copies sharing that key.
      db::Statement stmt = conn.prepare(
          "SELECT thread_key, COALESCE(MAX(date_ts),0) FROM messages WHERE account_id = ?1 AND message_id = "
          "?2 "
          "GROUP BY thread_key ORDER BY thread_key IS NULL LIMIT 1");
      stmt.bind_all(account_id, id);
      if (stmt.step()) {
        thread = stmt.column_optional_text(0);
        date = stmt.column_int(1);
      }
    }
    if (thread && !core::trim_white_space(*thread).empty()) {
      // For a replied message dated 1000, unread mail at 900 is taken and mail at 1100 stays
      // unread; an undated row counts as 0 and is taken too. Copies of the message itself are
      // already in `replied`.
      db::Statement stmt = conn.prepare(
          "SELECT folder, uid FROM messages WHERE account_id = ?1 AND thread_key = ?2 AND seen = 0 AND "
          "COALESCE(date_ts,0) <= ?3 AND folder <> 'SENT' AND COALESCE(message_id,'') <> ?4");
      stmt.bind_all(account_id, *thread, date, id);
      earlier = refs_of(stmt, account_id);
    }
    {
      // Has to run before the UPDATE below, after which no copy has seen = 0.
      db::Statement stmt = conn.prepare(
          "SELECT folder, uid FROM messages WHERE account_id = ?1 AND message_id = ?2 AND seen = 0");
      stmt.bind_all(account_id, id);
      unread_copies = refs_of(stmt, account_id);
    }
    {
      db::Statement stmt = conn.prepare(
          "UPDATE messages SET seen = 1, answered = 1, answered_at = strftime('%s','now') WHERE account_id = "
          "?1 AND "
          "message_id = ?2");
      stmt.bind_all(account_id, id);
      stmt.run();
    }
    for (const MsgRef& ref : earlier) {
      db::Statement stmt =
          conn.prepare("UPDATE messages SET seen = 1 WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
      stmt.bind_all(account_id, ref.folder, ref.uid);
      stmt.run();
    }
    for (const MsgRef& ref : replied) {
      flag_pending_mark(conn, account_id, ref.folder, ref.uid, true);
      mark_pending_set(conn, account_id, ref.folder, ref.uid, imap::MailFlag::Answered, true);
    }
    for (const MsgRef& ref : earlier) flag_pending_mark(conn, account_id, ref.folder, ref.uid, true);
    // Only real changes are logged: with two copies, one already read, and three earlier messages,
    // the log gets four references while the function returns 2.
    std::vector<MsgRef> logged = unread_copies;
    logged.insert(logged.end(), earlier.begin(), earlier.end());
    try {
      log_read_change(conn, "reply", kReplyReason, true, logged);
    } catch (const core::AppError&) {
      // The log is for the user's review; the reply marking stands without it.
    }
    return load_account(conn, account_id);
  });
  // The task holds its own copies and a share of the store, so it can outlive this call. It is
  // submitted after the store lock is released.
  core::command_pool().submit(
      [db, account, replied, earlier] { mark_reply_sent_apply(*db, account, replied, earlier); });
  return static_cast<std::int64_t>(replied.size());
}

// Seen and answered have separate try blocks, so a refused read mark does not hold back the
// answered mark or the next message. Confirming locally only after the push keeps the queued value
// when the push fails.
void mark_reply_sent_apply(db::Db& db, const MailAccount& account, const std::vector<MsgRef>& replied,
                           const std::vector<MsgRef>& earlier) {
  const std::string acct = std::to_string(account.id);
  for (const MsgRef& ref : replied) {
    const std::int64_t uid = ref.uid;
    try {
      push_seen_flag(account, ref.folder, uid, true);
      clear_one(db, ref);
    } catch (const core::AppError& e) {
      core::append_debug_log("mark_reply_sent: local set, IMAP seen failed acct=" + acct +
                             " uid=" + std::to_string(ref.uid) + ": " + e.text());
    }
    try {
      push_answered_flag(account, ref.folder, uid);
      db::lock_db(db, [&](db::Connection& conn) {
        mark_pending_pushed(conn, account.id, ref.folder, uid, imap::MailFlag::Answered, true);
      });
    } catch (const core::AppError& e) {
      core::append_debug_log("mark_reply_sent: IMAP answered failed acct=" + acct +
                             " uid=" + std::to_string(ref.uid) + ": " + e.text());
    }
  }
  for (const MsgRef& ref : earlier) {
    try {
      push_seen_flag(account, ref.folder, ref.uid, true);
      clear_one(db, ref);
    } catch (const core::AppError& e) {
      core::append_debug_log("mark_reply_sent: local set, IMAP seen failed for an earlier message acct=" +
                             acct + " uid=" + std::to_string(ref.uid) + ": " + e.text());
    }
  }
}

void install_sent_sync_after_send(SentSyncAfterSend task) {
  std::lock_guard<std::mutex> g(g_sent_sync_mutex);
  g_sent_sync = std::move(task);
}

void spawn_sent_sync_after_send(const std::shared_ptr<core::AppHandle>& app, std::int64_t account_id) {
  SentSyncAfterSend task;
  {
    std::lock_guard<std::mutex> g(g_sent_sync_mutex);
    // Copied out so that the pool submission and the task itself run without the mutex.
    task = g_sent_sync;
  }
  if (!task) return;
  core::command_pool().submit([task, app, account_id] { task(app, account_id); });
}

}  // namespace taveno::mail::sync
