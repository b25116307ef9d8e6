#pragma once
// send_message: the compose window's Send. Loads the account, logs the start, sends through
// send_mail_smtp, and after an accepted send marks the answered thread, starts the Sent-folder
// sync and queues the mail for the engine link. Answers the Message-ID.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/input_records.hpp"
#include "mail/compose/sent_copy.hpp"
#include "mail/compose/smtp_send.hpp"

namespace taveno::core {
class AppHandle;
}
namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mail::compose {

// The pieces of other subsystems the send path reaches, passed in from app/ and published in
// the application's state registry. An empty hook does nothing (the grant answers false).
struct SendHooks {
  // The account of an id, on the locked store connection.
  std::function<SendAccount(db::Connection&, std::int64_t)> load_account;
  SendServices services;
  // Marks the answered mail (by its Message-ID) read and answered; throws AppError.
  std::function<void(core::AppHandle&, std::int64_t account_id, const std::string& message_id)>
      mark_thread_replied;
  std::function<void(core::AppHandle&, std::int64_t account_id)> spawn_sent_sync_after_send;
  std::function<bool()> has_engine_grant;
};

// The desk's own pieces: the account from the store, the Sent copy over a fresh IMAP connection
// (the secrets come from sign_in_secret). No thread marking, no Sent sync and no engine grant
// until app/ publishes hooks that have them.
SendHooks default_send_hooks();
// The Sent copy over a fresh IMAP connection to the account's own Sent folder.
SentCopyServices default_sent_copy_services();

// The hooks app/ published in the state registry, else default_send_hooks(). `holder` keeps the
// published ones alive while they are used.
const SendHooks& published_send_hooks(core::AppHandle& app, std::shared_ptr<SendHooks>& holder);

// What follows every accepted send of a mail the person wrote: the answered mail (when
// in_reply_to is not blank) marked read and answered, a failure there logged as `log_prefix` +
// "sent, but marking the original read failed: " + the error; then the Sent-folder sync; then
// the mail queued for the engine link. Never throws for the mark; takes the store lock itself.
void after_accepted_send(const SendHooks& hooks, db::Db& db, core::AppHandle& app, std::int64_t account_id,
                         const std::string& message_id, const OutgoingMail& mail,
                         std::string_view log_prefix);

// The sent mail queued for the engine link under the hooks' grant (its last follow-up).
void queue_sent_mail_for_engine(const SendHooks& hooks, db::Db& db, std::int64_t account_id,
                                const std::string& message_id, const OutgoingMail& mail);

// The command's work with its hooks given; what the dispatcher's handler calls.
std::string send_message(const SendHooks& hooks, db::Db& db, core::AppHandle& app,
                         const db::SendInput& input);

// The dispatcher's handler: `input` a SendInput; reads the SendHooks of the state registry.
nlohmann::ordered_json send_message_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::compose
