#pragma once
// The Sent folder of each account kept in step under the local folder "SENT": the newest 80
// messages of the server's Sent folder, whatever the server calls it, after folding any second
// local copy of that folder into "SENT".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/app_error.hpp"
#include "core/command_args.hpp"
#include "db/long_walks.hpp"
#include "db/sqlite.hpp"
#include "mail/imap/client.hpp"

namespace taveno::core {
class AppHandle;
class EventSink;
}  // namespace taveno::core

namespace taveno::mail::sync {

// Folds the rows stored under the server's name of the Sent folder into "SENT": bodies merged
// into their "SENT" twins, the references of the uid-keyed tables moved (the "SENT" row's entry
// wins), the twins deleted, the rest moved, and the name recorded in "sent_folder:" + id. Answers
// the number of twins deleted. The folder's uids are read beside the store lock (db::read_db) and
// folded a run of uids at a time, each slice of runs one short transaction under the lock: a
// first sync of a large mailbox must not stall every command while the fold looks for rows that
// are mostly not there. A slice that fails is rolled back and thrown; the slices before it stay,
// and the next fold takes up what is left. Takes the store lock; the caller must not hold it.
std::uint64_t fold_sent_duplicates(db::Db& db, std::int64_t account_id, const std::string& server_name,
                                   const db::StoreSlices& slices = {});

// fold_sent_duplicates for a sync that stores the listing either way: a failure is logged and
// the fold is made again by the next sync.
void fold_sent_duplicates_or_log(db::Db& db, std::int64_t account_id, const std::string& server_name);

// One pass: lists the newest 80 messages of the account's Sent folder and stores them under
// "SENT". Every network step runs before `deadline` when one is given. Emits sent-updated when a
// message was added. Throws AppError.
void sync_sent_folder(db::Db& db, core::EventSink& events, std::int64_t account_id,
                      imap::SteadyTime deadline = imap::kNoDeadline);

struct SentSyncOutcome {
  enum class Kind { Done, Failed, TimedOut };
  Kind kind = Kind::Done;
  std::optional<core::AppError> error;  // for Failed
};
// The pass with one deadline, 60 s from the start, over the session, the folder lookup and the
// listing. A pass the deadline ended has written nothing.
SentSyncOutcome sync_sent_within_60s(db::Db& db, core::EventSink& events, std::int64_t account_id);

// After a send: waits 10 s, runs the pass within 60 s and logs a failure or time-out (both
// expected; the background sync tries again). Reads the store from the application's state.
void sync_sent_after_send(const std::shared_ptr<core::AppHandle>& app, std::int64_t account_id);

// The page's `sync_sent` (accountId): one pass without the wait or the 60 s limit; null.
nlohmann::ordered_json sync_sent_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::sync
