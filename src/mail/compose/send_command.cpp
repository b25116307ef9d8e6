/*
 * Sends one mail for a waiting person and runs the work that follows acceptance. The command
 * handler picks the hooks, published or default, and send_message loads the account under the
 * store lock, sends outside it and passes the new Message-ID to the follow-ups. A send that fails
 * throws before any follow-up runs. Once the server has accepted the mail, a failed mark is only
 * logged, so it cannot make a delivered mail look unsent.
 */
#include "mail/compose/send_command.hpp"

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "engine/link_queue.hpp"
#include "mail/compose/pending_copies.hpp"
#include "mail/compose/sent_copy.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"

namespace taveno::mail::compose {
namespace {

std::string error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const core::AppError*>(&e)) return app->text();
  return e.what();
}

}  // namespace

std::string send_message(const SendHooks& hooks, db::Db& db, core::AppHandle& app,
                         const db::SendInput& input) {
  // The account loader is the one hook the send cannot do without; the follow-up hooks are tested
  // and skipped when empty.
  if (!hooks.load_account) throw core::AppError::other("sending mail is not available yet");
  SendAccount account =
      db::lock_db(db, [&](db::Connection& conn) { return hooks.load_account(conn, input.account_id); });

  // Decoded size estimated from the base64 length, four characters for three bytes: 4096
  // characters count as 3072 bytes and log as 3 KB. Padding is counted too, hence the "~" in the
  // line.
  std::uint64_t b64_chars = 0;
  for (const auto& file : input.attachments) b64_chars += file.data_b64.size() * 3 / 4;
  const std::string prefix = "send_message[" + std::to_string(account.id) + "]: ";
  // Bcc is logged only as yes or no, so the hidden recipients stay out of this line, as do subject
  // and body.
  core::append_debug_log(prefix + "to='" + core::escape_for_log(input.to) +
                         "' cc=" + (input.cc ? core::escape_for_log(*input.cc) : std::string("-")) +
                         " bcc=" + (input.bcc ? "yes" : "no") + " html=" + (input.html ? "true" : "false") +
                         " attachments=" + std::to_string(input.attachments.size()) + " (~" +
                         std::to_string(b64_chars / 1024) + " KB decoded) via " +
                         core::escape_for_log(account.smtp_host) + ":" + std::to_string(account.smtp_port));

  OutgoingMail mail;
  mail.to = input.to;
  mail.subject = input.subject;
  mail.body = input.body;
  mail.attachments = input.attachments;
  mail.cc = input.cc;
  mail.bcc = input.bcc;
  mail.html = input.html;
  mail.in_reply_to = input.in_reply_to;
  mail.from_alias = input.from_alias;

  // The person waits for this answer: a desk closed before they have it tells them at its next
  // start that the mail may or may not have arrived.
  SendServices services = hooks.services;
  // Set on a copy because the hooks are const and may be shared with other sends. send_mail_smtp
  // hands the flag to pending.keep along with the mail's text.
  services.person_waits = true;
  const std::int64_t start = core::clock().monotonic_millis();
  std::string message_id;
  try {
    message_id = send_mail_smtp(account, mail, services);
  } catch (const core::AppError& e) {
    core::append_debug_log(prefix + "FAILED after " +
                           std::to_string(core::clock().monotonic_millis() - start) + "ms: " + e.text());
    // Rethrown unchanged so the caller gets the original error; none of the steps below run.
    throw;
  }
  core::append_debug_log(prefix + "sent OK in " + std::to_string(core::clock().monotonic_millis() - start) +
                         "ms (Sent-copy files in background)");

  after_accepted_send(hooks, db, app, account.id, message_id, mail, prefix);
  // Without a keep hook no text was stored for this mail, so there is nothing to mark.
  if (hooks.services.pending.keep) {
    try {
      mark_pending_copy_answered(db, account.id, message_id);
    } catch (const core::AppError& e) {
      // Swallowed on purpose: the mail is already out, and an error here would invite the person
      // to send it twice.
      core::append_debug_log(prefix + "sent, but could not note that it was answered: " + e.text());
    }
  }
  return message_id;
}

void after_accepted_send(const SendHooks& hooks, db::Db& db, core::AppHandle& app, std::int64_t account_id,
                         const std::string& message_id, const OutgoingMail& mail,
                         std::string_view log_prefix) {
  // Trimmed first, so an in_reply_to of only spaces counts as a new mail and marks nothing.
  const std::string answered =
      mail.in_reply_to ? std::string(core::trim_white_space(*mail.in_reply_to)) : std::string();
  if (!answered.empty() && hooks.mark_thread_replied) {
    try {
      hooks.mark_thread_replied(app, account_id, answered);
    } catch (const std::exception& e) {
      // Catches every std::exception, not just AppError, so that the Sent sync and the engine
      // queue below still run.
      core::append_debug_log(std::string(log_prefix) +
                             "sent, but marking the original read failed: " + error_text(e));
    }
  }
  if (hooks.spawn_sent_sync_after_send) hooks.spawn_sent_sync_after_send(app, account_id);
  queue_sent_mail_for_engine(hooks, db, account_id, message_id, mail);
}

// Passes on To, Cc, subject and attachment names, but neither the body, the attachment data nor
// the Bcc recipients. A missing Cc becomes an empty string.
void queue_sent_mail_for_engine(const SendHooks& hooks, db::Db& db, std::int64_t account_id,
                                const std::string& message_id, const OutgoingMail& mail) {
  engine::SentEmail sent;
  sent.to = mail.to;
  sent.cc = mail.cc.value_or("");
  sent.subject = mail.subject;
  for (const auto& file : mail.attachments) sent.attachment_names.push_back(file.filename);
  engine::queue_sent_email_for_engine(db, hooks.has_engine_grant, account_id, message_id, sent);
}

// The returned reference is valid only while `holder` lives, unless it is the defaults, which are
// built once on first use and last until the program ends. In that case `holder` comes back null.
const SendHooks& published_send_hooks(core::AppHandle& app, std::shared_ptr<SendHooks>& holder) {
  holder = app.state().get<SendHooks>();
  if (holder) return *holder;
  static const SendHooks defaults = default_send_hooks();
  return defaults;
}

SentCopyServices default_sent_copy_services() {
  SentCopyServices copy;
  copy.connect_imap = [](const SendAccount& account) { return connect_imap(account); };
  copy.find_sent_folder = [](imap::ImapClient& client) { return find_sent_folder(client); };
  return copy;
}

SendHooks default_send_hooks() {
  SendHooks hooks;
  hooks.load_account = [](db::Connection& conn, std::int64_t id) { return load_account(conn, id); };
  SentCopyServices copy = default_sent_copy_services();
  // `copy` is captured by value because the hook outlives this function. The hook returns at once,
  // as the filing runs on its own thread.
  hooks.services.file_sent_copy = [copy](const SendAccount& account,
                                         std::shared_ptr<const std::string> text) {
    spawn_save_to_sent(account, std::move(text), copy);
  };
  return hooks;
}

nlohmann::ordered_json send_message_command(const core::Args& args, core::Ctx& ctx) {
  // Declared here so that published hooks stay alive until send_message has returned.
  std::shared_ptr<SendHooks> holder;
  return send_message(published_send_hooks(ctx.app(), holder), ctx.db(), ctx.app(),
                      args.record<db::SendInput>("input"));
}

}  // namespace taveno::mail::compose
