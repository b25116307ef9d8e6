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
// older queued value and its time. Runs under the caller's store lock; its failures are ignored.
void flag_pending_mark(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                       std::int64_t uid, bool seen);

// Removes the message's queue row only while it still holds `seen`, the value the server has
// just accepted: a newer change queued meanwhile stays for the sync. Under the caller's store
// lock; its failure is ignored.
void clear_flag_pending(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                        std::int64_t uid, bool seen);

// Adds or removes `flag` on the UIDs of the local folder `folder` over the account's shared
// connection (slot true), waiting for that connection without limit and for the server 12 s.
// Two attempts, the second on a fresh connection; a sign-in failure is thrown after the first.
// Throws AppError Imap. Never call it under the store lock.
void store_imap_flags(const MailAccount& account, const std::string& folder,
                      const std::vector<std::uint32_t>& uids, imap::MailFlag flag, bool add);

void push_flags_to_imap(const MailAccount& account, const std::string& folder, std::uint32_t uid,
                        imap::MailFlag flag, bool add);
// \Seen added when `seen`, removed otherwise.
void push_seen_flag(const MailAccount& account, const std::string& folder, std::uint32_t uid, bool seen);
// \Answered added.
void push_answered_flag(const MailAccount& account, const std::string& folder, std::uint32_t uid);
// \Seen on all the UIDs in one store; an empty list never touches the server.
void push_seen_group(const MailAccount& account, const std::string& folder,
                     const std::vector<std::uint32_t>& uids, bool seen);

// Sets the read state of every referenced message in the store, queues it, pushes it per
// (account, folder) group and answers how many references the server accepted (a reference
// given twice counts twice). Server failures are logged and left to the queue; a store failure
// (an unknown account, the UPDATE) is thrown, earlier groups keeping their changes. Takes the
// store lock only around statements.
std::int64_t mark_read_bulk_apply(db::Db& db, const std::vector<MsgRef>& refs, bool seen);

}  // namespace taveno::mail::sync
