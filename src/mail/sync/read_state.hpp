#pragma once
// Read, answered and flagged marks pushed to the mail server after the store has them, and the
// retry queue flag_pending of read changes the server has not confirmed yet. The sync keeps a
// queued local read state over the server's for a day and replays it.
#include <cstdint>
#include <string>
#include <vector>

#include "mail/imap/client.hpp"
#include "mail/mail_account.hpp"

namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mail::sync {

// One stored message: its account, local folder key ("INBOX", "SENT", ...) and UID there.
struct MsgRef {
  std::int64_t account_id = 0;
  std::string folder;
  std::int64_t uid = 0;
  bool operator==(const MsgRef&) const = default;
};

// Queues `seen` for the message (creating the queue table when it is missing), replacing an
// older queued value and its time, and keeps it as a mark set on the desk (mark_pending_set).
// Runs under the caller's store lock; its failures are ignored.
void flag_pending_mark(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                       std::int64_t uid, bool seen);

// Removes the message's queue row only while it still holds `seen`, the value the server has
// just accepted: a newer change queued meanwhile stays for the sync. Under the caller's store
// lock; its failure is ignored.
void clear_flag_pending(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                        std::int64_t uid, bool seen);

// A read mark (\Seen), star (\Flagged) or answered mark (\Answered) set on the desk waits in
// mark_pending until a sync lists the server with the same value, or for a day: a server may
// accept the store and still show other sessions the old flag for a while, and no pass, deep read
// or server search may undo the user's change. Every push of one of the three writes it.
// `mark_pending_set` queues the value (not yet pushed); `mark_pending_pushed` records that the
// server accepted it, unless a newer value was queued meanwhile. Stars and answered marks not yet
// pushed are stored again by the sync; read marks are retried through flag_pending. Both run
// under the caller's store lock and ignore their own failures.
void mark_pending_set(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                      std::int64_t uid, imap::MailFlag flag, bool value);
void mark_pending_pushed(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                         std::int64_t uid, imap::MailFlag flag, bool value);
// The name a mark is kept under: "seen", "flagged" or "answered".
const char* mark_name(imap::MailFlag flag);

// Adds or removes `flag` on the UIDs of the local folder `folder` over the account's shared
// connection (slot true), waiting for that connection without limit and for the server 12 s.
// Two attempts, the second on a fresh connection; a sign-in failure is thrown after the first.
// Throws AppError Imap; a uid outside the server's range is refused before any connection.
// Never call it under the store lock.
void store_imap_flags(const MailAccount& account, const std::string& folder,
                      const std::vector<std::int64_t>& uids, imap::MailFlag flag, bool add);

void push_flags_to_imap(const MailAccount& account, const std::string& folder, std::int64_t uid,
                        imap::MailFlag flag, bool add);
// \Seen added when `seen`, removed otherwise.
void push_seen_flag(const MailAccount& account, const std::string& folder, std::int64_t uid, bool seen);
// \Answered added.
void push_answered_flag(const MailAccount& account, const std::string& folder, std::int64_t uid);
// \Seen on all the UIDs in one store; an empty list never touches the server.
void push_seen_group(const MailAccount& account, const std::string& folder,
                     const std::vector<std::int64_t>& uids, bool seen);

// Sets the read state of every referenced message in the store, queues it, pushes it per
// (account, folder) group and answers how many references the server accepted (a reference
// given twice counts twice). Server failures are logged and left to the queue; a store failure
// (an unknown account, the UPDATE) is thrown, earlier groups keeping their changes. Takes the
// store lock only around statements.
std::int64_t mark_read_bulk_apply(db::Db& db, const std::vector<MsgRef>& refs, bool seen);

}  // namespace taveno::mail::sync
