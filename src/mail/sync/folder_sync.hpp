#pragma once
// Folder synchronisation: one pass brings the newest messages of one server folder of one account
// into the store (then replays queued read changes), gives each a thread key, and for INBOX
// announces the new ones and hands them to the new-mail handler before it returns.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.hpp"
#include "mail/imap/envelope.hpp"
#include "mail/mail_account.hpp"

namespace taveno::core {
class Args;
class Ctx;
class EventSink;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}  // namespace taveno::db

namespace taveno::mail::sync {

// One listed message as every synchronisation stores it.
struct SyncedEnvelope {
  std::int64_t uid = 0;
  std::string message_id;   // as received, "" for none
  std::string in_reply_to;  // as received, "" for none
  std::string subject;
  std::optional<std::string> from_name;  // absent when the first sender has no name
  std::string from_addr;                 // first From address, "" when none
  std::string to_addrs;                  // first To address only, "" when none
  std::int64_t date_ts = 0;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool has_attach = false;
  std::string unreadable;  // what of the message's FETCH could not be read; "" when all was
  // Only the uid could be read: the row stands in for the message (kSetAsideText as its snippet
  // and body) until a later listing reads it, which then fills the row as a new one would be.
  bool set_aside = false;
};

// What the reader and the list show of a message the server's answer did not let the desk read.
inline constexpr const char* kSetAsideText = "this message could not be read from the server";
SyncedEnvelope synced_envelope(const imap::Envelope& envelope);

// A message of INBOX that the store did not hold before the pass, in listing order.
struct NewMailItem {
  std::string message_id;
  std::string from_addr;
  std::string subject;
  std::string to_addrs;
  std::int64_t uid = 0;
  std::int64_t date_ts = 0;  // the listed date, Unix seconds
};

// What runs over the new INBOX messages of a pass (the inbox rules, then the out-of-office
// replies) before the pass returns, with the pass's store. The desk installs it at start-up; an
// empty one removes it.
using NewMailHandler =
    std::function<void(db::Db& db, const MailAccount& account, const std::vector<NewMailItem>& items)>;
void install_new_mail_handler(NewMailHandler handler);

// The key under which the store keeps a server folder's messages: "SENT" for "SENT" itself and
// for the server name held in the setting "sent_folder:" + id, else the name unchanged. Under
// the caller's store lock.
std::string local_folder_name(db::Connection& conn, std::int64_t account_id, const std::string& folder);

// The conversation key of a message from its Message-ID and In-Reply-To: its parent's stored key,
// else the parent's Message-ID, else its own; "" when it has neither. Messages keyed by its own
// Message-ID move along to its parent's conversation. Under the caller's store lock.
std::string merge_thread_keys(db::Connection& conn, std::int64_t account_id, const std::string& message_id,
                              const std::string& in_reply_to);

// merge_thread_keys's two statements, prepared once for a run over many messages under one hold
// of the store lock (a pass), instead of once per message.
struct ThreadKeyStatements {
  explicit ThreadKeyStatements(db::Connection& conn);
  db::ReusedStatement parent_key;
  db::ReusedStatement rekey;
};
std::string merge_thread_keys(ThreadKeyStatements& statements, std::int64_t account_id,
                              const std::string& message_id, const std::string& in_reply_to);

// Upserts the folders row with the time of this pass; its failure is ignored. Under the
// caller's store lock.
void record_folder_synced(db::Connection& conn, std::int64_t account_id, const std::string& local_folder,
                          const std::string& server_folder);

// The mark parts of an upsert's DO UPDATE. A read, star or answered mark set on the desk waits
// in mark_pending until a listing shows it back (or a day has passed): a server may take the
// store and still show other sessions the old flag for a while, and no pass, deep read or server
// search may undo the user's change meanwhile. A read change whose push the server has not
// confirmed yet (flag_pending, younger than 86400 s) keeps the stored read state.
inline constexpr const char* kSeenUnlessPending =
    "seen = CASE WHEN EXISTS (SELECT 1 FROM flag_pending p WHERE p.account_id = messages.account_id AND "
    "p.folder = messages.folder AND p.uid = messages.uid AND p.set_at > strftime('%s','now') - 86400) THEN "
    "messages.seen ELSE COALESCE((SELECT m.value FROM mark_pending m WHERE m.account_id = "
    "messages.account_id "
    "AND m.folder = messages.folder AND m.uid = messages.uid AND m.flag = 'seen' AND m.set_at > "
    "strftime('%s','now') - 86400), excluded.seen) END";
inline constexpr const char* kMarksUnlessPending =
    "flagged = COALESCE((SELECT m.value FROM mark_pending m WHERE m.account_id = messages.account_id AND "
    "m.folder = messages.folder AND m.uid = messages.uid AND m.flag = 'flagged' AND m.set_at > "
    "strftime('%s','now') - 86400), excluded.flagged), answered = COALESCE((SELECT m.value FROM mark_pending "
    "m "
    "WHERE m.account_id = messages.account_id AND m.folder = messages.folder AND m.uid = messages.uid AND "
    "m.flag = 'answered' AND m.set_at > strftime('%s','now') - 86400), excluded.answered)";

// Every table that names a message by (account, folder, uid). A folder the server has renumbered
// (made anew, with a new UIDVALIDITY) loses all of them at once: a queued read change, a snooze, a
// prepared reply or a follow-up of old uid 1 would otherwise land on whatever message holds uid 1
// now.
inline constexpr const char* kUidKeyedTables[] = {"messages",    "flag_pending", "mark_pending",
                                                  "snoozed",     "todo_hidden",  "followups",
                                                  "auto_drafts", "email_class"};

// Clears the folder's rows of every kUidKeyedTables table, for the INBOX, Sent and Junk syncs
// when the server has renumbered it; a failing table is skipped. Under the caller's store lock.
void wipe_folder_rows(db::Connection& conn, std::int64_t account_id, const std::string& local);
// The rows of one message in every kUidKeyedTables table. Throws the store's AppError.
void drop_message_rows(db::Connection& conn, std::int64_t account_id, const std::string& local,
                       std::int64_t uid);
// The first listed uid whose stored row holds another message (renumbered_at), if any. Under the
// caller's store lock.
std::optional<std::int64_t> renumbered_uid(db::Connection& conn, std::int64_t account_id,
                                           const std::string& local,
                                           const std::vector<SyncedEnvelope>& listing);
// "sync: <folder> on account <id> has been renumbered by the server (uid <uid> now belongs to a
// different message) — re-reading the folder"
void log_renumbered(const std::string& folder, std::int64_t account_id, std::int64_t uid);

// Whether the UIDVALIDITY a listing was read under differs from the one stored for the folder:
// the server has numbered the folder anew (made it again, moved the mailbox), so every stored
// uid of it may name another message now. A folder without a stored value, or a server that
// sent none, is not renumbered here (the Message-ID check of a listing still tells). Throws the
// store's AppError. Under the caller's store lock.
bool uid_validity_changed(db::Connection& conn, std::int64_t account_id, const std::string& local,
                          std::optional<std::uint32_t> validity);
// Keeps `validity` in the folder's row, made when the folder is new. With `renumbered` (what
// uid_validity_changed answered) it first logs the renumbering, clears every uid-keyed row of
// the folder (wipe_folder_rows) and forgets where the catch-up stood, before any other step of
// the pass writes. Throws the store's AppError. Under the caller's store lock and transaction.
void adopt_uid_validity(db::Connection& conn, std::int64_t account_id, const std::string& local,
                        const std::string& folder, std::optional<std::uint32_t> validity, bool renumbered);
// Both at once, for a sync kind that announces nothing: answers whether it wiped the folder.
bool settle_uid_validity(db::Connection& conn, std::int64_t account_id, const std::string& local,
                         const std::string& folder, std::optional<std::uint32_t> validity);

// The statements that write listed envelopes, prepared once for a run under one hold of the
// store lock and bound per envelope. The upsert takes the server's flagged and answered marks of
// a known row when `refresh_marks`, else keeps the stored ones (the Sent folder's pass).
struct EnvelopeStatements {
  explicit EnvelopeStatements(db::Connection& conn, bool refresh_marks = true);
  db::Connection& conn;
  db::ReusedStatement stored_message_id;
  db::ReusedStatement upsert;
  ThreadKeyStatements keys;
};
// Whether the server has given the envelope's uid to another message: the row stored there holds
// a Message-ID that is not blank and differs from the listed one (a listed envelope without one
// never tells). Throws the store's AppError.
bool renumbered_at(EnvelopeStatements& statements, std::int64_t account_id, const std::string& local,
                   const SyncedEnvelope& env);
// The 16-column upsert of one envelope under `local`, with its thread key ("uid:" + account id +
// ":" + uid when it has neither Message-ID nor In-Reply-To). Throws the store's AppError.
void upsert_envelope(EnvelopeStatements& statements, std::int64_t account_id, const std::string& local,
                     const SyncedEnvelope& env);

// A row set aside opens on the sentence instead of fetching what the server cannot give. Under
// the caller's store lock, after the row's upsert. Throws the store's AppError.
void explain_set_aside(db::Connection& conn, std::int64_t account_id, const std::string& local,
                       const SyncedEnvelope& env);

// The envelopes of one pass written up to kRowsPerUpsert to a statement, under the caller's
// store lock and transaction. The search index writes out what it holds at the start of every
// statement that changes the store, so a statement per message cost an index segment, and its
// merging, per message. The rows and thread keys are those that upsert_envelope gives the same envelopes one
// by one: a parent still held is found, re-keying reaches the held rows as well as the stored
// ones, and a held row that updates a stored one counts with its new key.
// 32,000 values a statement, just below SQLite's default limit of 32,766: the fewer statements
// a pass takes, the fewer index segments it writes and merges.
inline constexpr std::size_t kRowsPerUpsert = 2'000;

class EnvelopeBatch {
 public:
  // `rows_per_statement` (1 to kRowsPerUpsert) only ever differs from the default in tests that
  // cross statement boundaries with a small listing.
  EnvelopeBatch(db::Connection& conn, std::int64_t account_id, std::string local,
                std::size_t rows_per_statement = kRowsPerUpsert);
  // `stored`: the store holds a row of this uid under `local` (the upsert will update it).
  void add(const SyncedEnvelope& env, bool stored);
  // Writes what is held, in one statement. Throws the store's AppError.
  void flush();
  std::size_t held() const { return held_.size(); }

 private:
  struct Held {
    SyncedEnvelope env;
    std::string key;
  };
  std::optional<std::string> parent_key(const std::string& parent);

  std::int64_t account_id_;
  std::size_t rows_per_statement_;
  std::string local_;
  db::ReusedStatement parent_rows_;
  db::ReusedStatement keyed_rows_;
  db::ReusedStatement rekey_;
  db::ReusedStatement full_upsert_;
  std::map<std::size_t, db::ReusedStatement> partial_upserts_;  // by rows
  db::Connection& conn_;
  std::vector<Held> held_;
  std::unordered_map<std::int64_t, std::size_t> held_by_uid_;
  // The first held row of a Message-ID the store does not hold yet.
  std::unordered_map<std::string, std::size_t> first_new_by_message_id_;
  // The held rows of each thread key, so re-keying a conversation visits only its own rows.
  std::unordered_map<std::string, std::vector<std::size_t>> held_by_key_;
};

// Hands an event to the page; one that cannot be delivered is lost.
void emit_to_webview(core::EventSink& events, std::string_view name, const nlohmann::json& payload);

// What a pass measured of itself: how often it took the store lock for a store phase (its
// catch-up pages and its newest listing), the most envelopes one of them wrote, and the longest
// of those holds (monotonic milliseconds), the figure every other task of the desk may have
// waited for, with the processor time the pass's thread spent in it, which a busy machine does
// not stretch.
struct SyncPassStats {
  std::uint64_t pages = 0;
  std::uint64_t largest_page = 0;
  std::int64_t store_lock_millis = 0;
  std::int64_t store_cpu_micros = 0;
  // The folder is not whole yet: the catch-up stopped at its bound, or a folder the server
  // numbered anew is still being read again below its newest listing.
  bool behind = false;
};

// One pass over `folder` (the server's name; "INBOX" exactly for the inbox): the newest `count`
// messages, and before them every message that came in since the folder's last pass which those
// do not reach, in pages of `count`, oldest first, each page its own transaction. History older
// than the folder's first pass is left to the deep sync. Answers how many stored messages the
// store did not hold. Either every message newer than the highest UID stored before the pass is
// stored when it returns, or it throws AppError (the server, the store): the pages committed
// before a failure stay, are announced, and the next pass goes on after them. A failure of the
// newest listing's store phase leaves nothing of that listing. With `stats` the pass also
// reports its lock holds there.
std::uint64_t sync_folder(db::Db& db, core::EventSink& events, std::int64_t account_id,
                          const std::string& folder, std::uint32_t count, SyncPassStats* stats = nullptr);

// The page's sync: sync_folder with a count of 300.
nlohmann::ordered_json sync_account_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::sync
