#pragma once
// The outbox: mail the person wrote and asked to go out later. A row waits as 'pending' until
// the scheduler claims it ('sending') and sends it with send_due_outbox_row; a sent row leaves
// the table, a failed one stays as 'failed' with its reason until the person dismisses it.
// Cancelling never touches a row being sent.
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/input_records.hpp"
#include "db/rows_attachments.hpp"
#include "db/rows_working.hpp"

namespace taveno::core {
class AppHandle;
}
namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mail::compose {

struct SendHooks;

// The error of a due mail whose stored attachment list does not read: it is not sent, since it
// would go out without its files.
inline constexpr const char* kOutboxAttachmentsUnreadableText =
    "This scheduled message was not sent: its attachments could not be read back from the outbox.";

// Creates `outbox` and its due index when missing and adds `from_alias` to a table without it
// (a failing ALTER is ignored and tried again at the next call). Under the store lock; throws
// AppError Db.
void ensure_outbox_table(db::Connection& conn);

// Stores the mail as 'pending', due at `send_at` (not checked against the clock), and answers
// the row's id. An account id that names no account fails with the foreign-key error.
std::int64_t schedule_message(db::Db& db, const db::SendInput& input, std::int64_t send_at);
// Deletes a pending or failed row; a row being sent, or an unknown id, stays as it is.
void cancel_outbox(db::Db& db, std::int64_t id);
// Also marks the held rows it answers as shown to the person.
std::vector<db::OutboxDto> list_outbox(db::Db& db);

// Sends one outbox row that the caller has already claimed (status 'sending'), and answers
// whether it was sent. Takes the store lock only around its statements and holds no lock while
// sending, so it blocks for up to the sender's 15 s + 120 s: never call it under the store lock.
// A poisoned store lock at the start leaves the row as it is; an account that does not load, a
// stored attachment list that does not read, or a failed send turns the row 'failed' with the
// reason; a sent row is deleted, then the answered mail is marked, the Sent-folder sync started
// and the mail queued for the engine link. Uses the SendHooks published in the state registry,
// else the desk's defaults.
bool send_due_outbox_row(db::Db& db, core::AppHandle& app, const db::DueOutboxRow& row);
bool send_due_outbox_row(const SendHooks& hooks, db::Db& db, core::AppHandle& app,
                         const db::DueOutboxRow& row);

// After a Sent sync of `account_id` has succeeded: each of its outbox rows held after a restore
// ('held') that the page has listed and that carries a Message-ID either went out after the
// backup (its Message-ID is in the stored Sent folder or the record of mail handed to a server)
// and ends 'failed' saying so, or goes back to 'pending' for the outbox step. Recipient and
// subject never settle a row. Answers how many were let go. Under the caller's store lock;
// throws AppError Db.
std::int64_t release_held_outbox(db::Connection& conn, std::int64_t account_id);

nlohmann::ordered_json schedule_message_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json cancel_outbox_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_outbox_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::compose
