#pragma once
// Commands that change one stored message local-first: the store changes and the command
// answers, while the server follows in a background task whose failure is only logged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mail/mail_account.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}

namespace taveno::mail::sync {

// Sets or removes \Flagged of one message on the server; throws AppError Imap.
void push_flag_to_imap(const MailAccount& account, const std::string& folder, std::int64_t uid, bool flagged);
// push_flag_to_imap, logging a failure; true when the server accepted it.
bool push_flag_task(const MailAccount& account, const std::string& folder, std::int64_t uid, bool flagged);
// Pushes a read state queued in flag_pending and clears its row once the server has it; a
// failure is logged and leaves the row for the sync.
void push_read_flag_task(db::Db& db, const MailAccount& account, const std::string& folder, std::int64_t uid,
                         bool seen);

// Stores the flag, loads the account (answering its failure, the local change staying) and
// starts push_flag_task on the command pool.
void set_flagged(const std::shared_ptr<db::Db>& db, std::int64_t account_id, const std::string& folder,
                 std::int64_t uid, bool flagged);
// Hides the message until `until_ts`; a second snooze only moves the time.
void snooze_message(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid,
                    const std::optional<std::string>& message_id, std::int64_t until_ts);

nlohmann::ordered_json set_flagged_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json mark_reply_sent_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json snooze_message_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::sync
