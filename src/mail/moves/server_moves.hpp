#pragma once
// Moving, copying and deleting messages on the mail server, over the account's shared
// connection of slot true. Canonical folder names ("SENT", "SPAM", "TRASH", "ARCHIVE") become the
// account's server folders. Every wait is bounded: the connection's lock 15 s, the work 20 s from
// the moment the lock is held, and an attempt that fails is tried once more on a fresh
// connection (a failed sign-in is answered at once). Nothing here touches the local store.
// Failures are AppError Imap; a sign-in failure passes on unchanged. Never call these under the
// store lock.
#include <cstdint>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "mail/mail_account.hpp"

namespace taveno::mail::moves {

// The server took the copy (or the delete) but would not remove the messages from their folder:
// it refused, or answered OK and kept them. The text names what happened ("the message was
// copied to Trash, but the mail server would not remove it from INBOX (...)"); `kept` are the
// UIDs the folder still holds, whose rows stay as the server has them.
struct NotRemoved : core::AppError {
  explicit NotRemoved(const core::AppError& e) : core::AppError(e) {}
  std::vector<std::int64_t> kept;
};

// Messages named by their server UIDs (the `uid` column of messages), in the caller's order; a
// uid given twice is sent twice.
using UidSet = std::vector<std::int64_t>;

inline constexpr const char* kNoArchiveFolder = "no Archive folder on this account";
inline constexpr const char* kConnectionBusy = "IMAP connection busy (timed out waiting for the socket)";

// Copies (copy true) or moves the messages from `source` to `target`. A move whose removal from
// `source` the server refuses or ignores fails with NotRemoved. A target of "ARCHIVE" (any
// ASCII case) is the account's Archive folder, found once per account and then remembered; an
// account without one fails with kNoArchiveFolder after a single attempt, its connection kept.
void imap_move_or_copy(const MailAccount& account, const std::string& source, const std::string& target,
                       const UidSet& uids, bool copy);

// Moves the listed messages; an empty list succeeds without contacting the server.
void imap_move_refs(const MailAccount& account, const std::string& source, const std::string& target,
                    const std::vector<std::int64_t>& uids);

// Moves one message. When the move fails and the message is no longer in `folder` (another
// client moved or deleted it), fails with "message_moved: uid N is not in F any more (expected)".
void imap_move_message(const MailAccount& account, const std::string& folder, std::int64_t uid,
                       const std::string& target);
// imap_move_message to "SPAM": the account's Junk or Spam folder, else a folder of that name.
void imap_move_to_spam(const MailAccount& account, const std::string& folder, std::int64_t uid);

// Moves the messages to the account's trash folder; deletes them where they are when the account
// has no trash folder or they are in it already. The same road as a move: a removal the server
// refuses or ignores is answered with NotRemoved.
void imap_delete_messages(const MailAccount& account, const std::string& folder, const UidSet& uids);
// imap_delete_messages of the one message.
void trash_message_task(const MailAccount& account, const std::string& folder, std::int64_t uid);

}  // namespace taveno::mail::moves
