#pragma once
// Sent copies the desk still owes. The sender keeps the exact text of every mail in the store
// before its DATA and marks it just before the final "."; the copy task forgets it once the copy
// is in Sent. A desk closed in between files, at its next start, what it left behind marked, puts
// a Send that never reached the end of its data back in Drafts with a notice that it was not sent
// (other mail of that kind is sent again by its own road), and tells the person about a Send
// whose answer they never had: the mail may or may not have arrived, and sending it again may
// deliver it twice.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/compose/sent_copy.hpp"
#include "mail/compose/smtp_send.hpp"

namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mail::compose {

// A kept copy older than this is dropped at start: a server that has refused it for a week
// will not take it now, and the person has long since seen it missing.
inline constexpr std::int64_t kPendingCopyDays = 7;

// "A message to {first recipient} may not have arrived: TavenoDesk closed while sending it. Its
// copy in Sent does not tell whether it went out; check with {first recipient} before sending it
// again."
std::string interrupted_send_notice(const std::string& first_recipient);
// "A message to {first recipient} was not sent: TavenoDesk closed before it went out. It is kept
// in Drafts; send it from there."
std::string unsent_send_notice(const std::string& first_recipient);

// A kept copy's life, each under one short lock hold; each throws AppError. The row is kept
// before the DATA, not yet at its end; marked at the end of the data; gone once its copy is filed
// and its person (if one waits) has the answer (at the latest at the next start); a failed send
// drops it.
void keep_pending_copy(db::Db& db, std::int64_t account_id, const std::string& message_id,
                       const std::string& first_recipient, const std::string& message, bool person_waits);
// One small delete, whatever the size of the mail: it runs just before the final ".".
void pending_copy_data_ended(db::Db& db, std::int64_t account_id, const std::string& message_id);
void mark_pending_copy_answered(db::Db& db, std::int64_t account_id, const std::string& message_id);
void pending_copy_filed(db::Db& db, std::int64_t account_id, const std::string& message_id);
void drop_pending_copy(db::Db& db, std::int64_t account_id, const std::string& message_id);

// The store behind the sender and the Sent copy: the sender keeps every mail's text and forgets
// it when the send fails; the copy forgets it once filed. A failure of either is logged and
// touches neither the send nor the copy. `db` answers the published store (null while none is:
// nothing is kept then).
PendingCopyHooks pending_copies_in_store(std::function<std::shared_ptr<db::Db>()> db);
SentCopyServices forgetting_in_store(SentCopyServices copy, std::function<std::shared_ptr<db::Db>()> db);

// What a closed desk left behind, read at start before any background task. Copies of mails
// stopped before the end of their data are dropped first.
struct LeftBehind {
  // The notices of the Sends it never answered, in the order sent. Their rows count as answered
  // from then on (one notice per send); their copies stay to be filed.
  std::vector<std::string> notices;
  // The last kept copy of the earlier run: later ones belong to this run's own sends.
  std::int64_t last_copy_id = 0;
  // The kept copies of Sends the person waited on that stopped before the end of their data:
  // mail nobody received, to go back to Drafts.
  std::vector<std::int64_t> unsent;
};
LeftBehind take_left_behind(db::Connection& conn);

// Puts each unsent mail of `copy_ids` back in Drafts as it was written (Bcc aside, which the text
// never holds) and answers one "not sent" notice per mail, in order. Each mail takes two short
// lock holds, its reading back lies between them; one that fails stays kept for the next start,
// logged.
std::vector<std::string> keep_unsent_as_drafts(db::Db& db, const std::vector<std::int64_t>& copy_ids);

// At start, as a background task, for the copies up to `last_copy_id`: one older than
// kPendingCopyDays is dropped with one log line, as is one whose account is gone; every other
// goes through refile_to_sent once (a copy that fails again stays for the next start). Never
// throws; a store that cannot be read logs one line.
void refile_pending_copies(db::Db& db, std::int64_t last_copy_id,
                           const std::function<SendAccount(db::Connection&, std::int64_t)>& load_account,
                           const SentCopyServices& services);

}  // namespace taveno::mail::compose
