/*
 * Covers both ends of sending a draft the AI saved: load_ai_draft_for_send turns the stored row
 * into a mail and a sending account, or refuses with a sentence the AI can act on, and
 * after_ai_send settles the store once the mail is out. The send itself lies between the two, with
 * the caller. They are tied by drafts_gone, which after_ai_send has written and draft_fate reads
 * back to explain why an id is no longer a draft. Functions given a Connection take no lock of
 * their own; after_ai_send records and removes the draft under one lock_db hold.
 */
#include "mail/compose/ai_drafts.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/address_list.hpp"

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "core/trusted_json.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/drafts.hpp"
#include "mail/compose/send_command.hpp"

namespace taveno::mail::compose {
namespace {

// An AppError is worded by its own text(), any other exception by what().
std::string error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const core::AppError*>(&e)) return app->text();
  return e.what();
}

// The stored list, members that carry a text filename, mime and data_b64 in stored order;
// nothing at all when the text is no JSON list.
std::optional<std::vector<db::AttachmentInput>> stored_attachments(const std::string& text) {
  const std::optional<nlohmann::json> list = core::read_trusted_json(text);
  // Nothing and an empty list are different answers: "[]" gives an empty list and the draft goes
  // out without files, while text that is no list makes load_ai_draft_for_send refuse the draft.
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<db::AttachmentInput> out;
  for (const auto& member : *list) {
    if (!member.is_object()) continue;
    // Gives a pointer into `list`, or null for a missing or non-text value, so the file data is
    // copied only once the member is known to be complete.
    auto text_of = [&](const char* key) -> const std::string* {
      auto it = member.find(key);
      return it != member.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string *filename = text_of("filename"), *mime = text_of("mime"), *data = text_of("data_b64");
    if (!filename || !mime || !data) continue;
    db::AttachmentInput file;
    file.filename = *filename;
    file.mime = *mime;
    file.data_b64 = *data;
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace

// Words what became of a draft from its drafts_gone row. Nothing comes back both when there is no
// row and when the read fails, so a caller cannot tell the two apart and must have a text of its
// own, as draft_gone_text does.
std::optional<std::string> draft_fate(db::Connection& conn, std::int64_t draft_id) {
  try {
    db::Statement stmt = conn.prepare("SELECT outcome, message_id, at FROM drafts_gone WHERE id = ?1");
    stmt.bind_all(draft_id);
    if (!stmt.step()) return std::nullopt;
    const std::string outcome = stmt.column_text(0);
    const std::optional<std::string> message_id = stmt.column_optional_text(1);
    const std::int64_t at = stmt.column_int(2);
    std::string time = core::unix_to_rfc3339(at);
    // A time that cannot be formatted is shown as its plain number of seconds rather than left
    // blank.
    if (time.empty()) time = std::to_string(at);
    const std::string draft = "Draft " + std::to_string(draft_id);
    if (outcome == "sent") {
      if (!message_id) return draft + " was sent at " + time + ". It is no longer a draft.";
      return draft + " was sent at " + time + ", message id " + *message_id + ". It is no longer a draft.";
    }
    if (outcome == "deleted_by_ai") return draft + " was deleted by you (the AI) at " + time + ".";
    if (outcome == "deleted_by_person") return draft + " was deleted by the person at " + time + ".";
    // An outcome not named above is still reported, with its stored word in brackets.
    return draft + " left TavenoDesk's Drafts at " + time + " (" + outcome + ").";
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

// The hint is used only when no fate is recorded; a known fate is the whole answer.
std::string draft_gone_text(db::Connection& conn, std::int64_t draft_id, std::string_view hint) {
  if (auto fate = draft_fate(conn, draft_id)) return *fate;
  return "There is no draft " + std::to_string(draft_id) + " in TavenoDesk. " + std::string(hint);
}

std::string ai_draft_attachments_unreadable_text(std::int64_t draft_id) {
  return "Draft " + std::to_string(draft_id) + "'s attachments could not be read back, so it was not sent.";
}

// Gathers To, Cc and Bcc in that order, each address once at its first place: To a and b with Cc b
// and c gives a, b, c. The comparison is by exact text.
std::vector<std::string> recipient_addresses(const OutgoingMail& mail) {
  std::vector<std::string> out;
  for (const std::optional<std::string>& list : {std::optional<std::string>(mail.to), mail.cc, mail.bcc}) {
    if (!list) continue;
    for (core::NamedAddress& a : core::split_address_list(*list)) {
      if (std::find(out.begin(), out.end(), a.address) == out.end()) out.push_back(std::move(a.address));
    }
  }
  return out;
}

// Looks up the stored message this mail answers and works out who a reply to it would be expected
// to reach. Nothing when the mail answers none or the message is not in the store; a failed read
// throws, and the caller must catch it.
std::optional<RepliedMessage> find_replied_message(db::Connection& conn, const OutgoingMail& mail) {
  if (core::is_blank(mail.in_reply_to)) return std::nullopt;
  // One message id can have several rows, one per folder for instance: an INBOX row wins, then the
  // newest. The EXISTS column tells whether the sender is one of the desk's own accounts, compared
  // without regard to ASCII case.
  db::Statement stmt = conn.prepare(
      "SELECT COALESCE(NULLIF(from_name,''), from_addr, ''), COALESCE(from_addr,''), COALESCE(date_ts,0), "
      "COALESCE(to_addrs,''), EXISTS (SELECT 1 FROM accounts WHERE lower(email) = lower(messages.from_addr)) "
      "FROM messages WHERE message_id = ?1 ORDER BY (folder = 'INBOX') DESC, date_ts DESC LIMIT 1");
  stmt.bind_all(core::trim_white_space(*mail.in_reply_to));
  if (!stmt.step()) return std::nullopt;
  constexpr db::TextReading kText = db::TextReading::Replacing;
  RepliedMessage out;
  out.name = stmt.column_text(0, kText);
  // after_ai_send matches this by exact text against the recipients, so a stray space or capital
  // would make it a different address.
  out.from_addr = core::ascii_lower(core::trim_white_space(stmt.column_text(1, kText)));
  out.date_ts = stmt.column_int(2);
  out.from_the_person = stmt.column_int(4) != 0;
  // For a message sent from one of the desk's own accounts, the other side is whoever it was
  // addressed to; for the rest it is the sender. A follow-up to one's own mail to b thus expects
  // b, not oneself. Without a sender address the list stays empty.
  if (out.from_the_person) {
    for (core::NamedAddress& a : core::split_address_list(stmt.column_text(3, kText)))
      out.correspondents.push_back(std::move(a.address));
  } else if (!out.from_addr.empty()) {
    out.correspondents.push_back(out.from_addr);
  }
  return out;
}

// Checks in a fixed order: the draft exists and reads, the AI wrote it, it has a recipient and a
// subject, an account can be found, and its attachments read back. The first that fails throws an
// AppError whose text is the answer to the AI, so nothing half-filled is returned.
AiDraftSend load_ai_draft_for_send(db::Connection& conn, std::int64_t draft_id, const SendHooks& hooks) {
  ensure_drafts_table(conn);
  const std::string id = std::to_string(draft_id);
  std::optional<std::int64_t> account_id;
  std::string attachments_json;
  std::optional<std::string> author;
  OutgoingMail mail;
  try {
    db::Statement stmt = conn.prepare(
        "SELECT account_id, to_addrs, cc, bcc, subject, body, html, in_reply_to, attachments_json, author "
        "FROM drafts WHERE id = ?1");
    stmt.bind_all(draft_id);
    if (!stmt.step())
      throw core::AppError::other(draft_gone_text(conn, draft_id, "Save one with create_draft first."));
    account_id = stmt.column_optional_int(0);
    mail.to = stmt.column_text(1);
    mail.cc = stmt.column_optional_text(2);
    mail.bcc = stmt.column_optional_text(3);
    mail.subject = stmt.column_text(4);
    mail.body = stmt.column_text(5);
    mail.html = stmt.column_optional_text(6);
    mail.in_reply_to = stmt.column_optional_text(7);
    attachments_json = stmt.column_text(8);
    author = stmt.column_optional_text(9);
  } catch (const core::AppError& e) {
    // The refusal thrown inside the try for a missing row also lands here and passes on unchanged;
    // only database errors are reworded.
    if (e.kind() != core::ErrorKind::Db) throw;
    // A row that does not read is no draft the AI can send.
    throw core::AppError::other(draft_gone_text(conn, draft_id, "Save one with create_draft first."));
  }
  // An empty author differs from the constant too, so a row without one counts as the person's.
  if (author != kAiDraftAuthor)
    throw core::AppError::other(
        "Draft " + id +
        " was written by the person, not by you, so it is not yours to send. TavenoDesk only lets you send a "
        "draft you saved yourself with create_draft. Write what you mean to send with create_draft and send "
        "that, or ask them to send this one from TavenoDesk.");
  if (core::trim_white_space(mail.to).empty() || core::trim_white_space(mail.subject).empty())
    throw core::AppError::other("Draft " + id + " has no recipient or no subject, so it cannot be sent.");

  std::optional<std::int64_t> answered_account;
  if (!core::is_blank(mail.in_reply_to)) {
    // Ranked as in find_replied_message, INBOX first and then the newest, so the account comes
    // from the same copy of the message.
    db::Statement stmt = conn.prepare(
        "SELECT account_id FROM messages WHERE message_id = ?1 ORDER BY (folder = 'INBOX') DESC, date_ts "
        "DESC "
        "LIMIT 1");
    stmt.bind_all(core::trim_white_space(*mail.in_reply_to));
    if (stmt.step()) answered_account = stmt.column_int(0);
  }
  // The draft's own account goes first, then the one holding the answered message, then the
  // account with the lowest id. A draft without an account that answers a message in account 3 is
  // sent from 3.
  std::optional<std::int64_t> chosen = account_id ? account_id : answered_account;
  if (!chosen) {
    db::Statement stmt = conn.prepare("SELECT id FROM accounts ORDER BY id LIMIT 1");
    if (stmt.step()) chosen = stmt.column_int(0);
  }
  if (!chosen) throw core::AppError::other("TavenoDesk has no mailbox set up to send from.");
  if (!hooks.load_account) throw core::AppError::other("sending mail is not available yet");
  AiDraftSend out;
  out.account = hooks.load_account(conn, *chosen);

  auto files = stored_attachments(attachments_json);
  // The whole send is refused, since a mail without its files could not be called back.
  if (!files) throw core::AppError::other(ai_draft_attachments_unreadable_text(draft_id));
  mail.attachments = std::move(*files);
  mail.auto_reply = false;
  out.mail = std::move(mail);
  return out;
}

// Runs after the mail has gone out, so AppErrors from the store steps are caught here: a failure
// reported to the caller could look like a failed send. `prefix` makes each log line say that the
// draft was sent.
void after_ai_send(const SendHooks& hooks, db::Db& db, core::AppHandle& app, std::int64_t draft_id,
                   std::int64_t account_id, const OutgoingMail& mail, const std::string& message_id) {
  const std::string prefix = "mcp: draft " + std::to_string(draft_id) + " sent, but ";
  // Filled under the lock and used after it is given back, when the recipients are compared.
  std::optional<RepliedMessage> replied;
  try {
    db::lock_db(db, [&](db::Connection& conn) {
      // A try of its own, so that a failed lookup cannot keep the draft from being recorded and
      // removed. `replied` then stays empty.
      try {
        replied = find_replied_message(conn, mail);
      } catch (const core::AppError& e) {
        core::append_debug_log(prefix + "finding the message it answers failed: " + e.text());
      }
      // The record and the removal land together: a desk stopped between the two would keep a
      // draft that its record calls sent, and the next send of it would go out once more.
      db::Transaction both(conn);
      // Caught inside the transaction: when the record cannot be written, the removal below is
      // still tried and committed.
      try {
        ensure_drafts_table(conn);
        record_draft_gone(conn, draft_id, "sent", message_id);
      } catch (const core::AppError& e) {
        core::append_debug_log(prefix + "recording it failed: " + e.text());
      }
      try {
        db::Statement remove = conn.prepare("DELETE FROM drafts WHERE id = ?1");
        remove.bind_all(draft_id);
        remove.run();
      } catch (const core::AppError&) {
        // Not looked at: the drafts_gone row already tells what became of it.
      }
      both.commit();
    });
  } catch (const core::AppError& e) {
    // Nothing written (a poisoned lock, or a transaction that would not open or commit); the
    // follow-ups below still run.
    if (e.reason() != core::ErrorReason::PoisonedLock)
      core::append_debug_log(prefix + "recording it failed: " + e.text());
  }
  // The lock_db hold above has ended before the hooks are called.
  if (hooks.spawn_sent_sync_after_send) hooks.spawn_sent_sync_after_send(app, account_id);
  // One shared address is enough. If the answered message came from b, a mail to c with b in Cc
  // reaches; a mail to c alone does not.
  const auto reaches = [&] {
    const std::vector<std::string> to = recipient_addresses(mail);
    return replied &&
           std::any_of(replied->correspondents.begin(), replied->correspondents.end(),
                       [&](const std::string& a) { return std::find(to.begin(), to.end(), a) != to.end(); });
  };
  // The original is left alone only when it was found and this mail goes to none of its
  // correspondents. When it was not found or the lookup failed, there is nothing to compare, and
  // it is marked as replied all the same.
  if (!core::is_blank(mail.in_reply_to) && replied && !reaches()) {
    core::append_debug_log(
        prefix +
        "to none of the people the message it answers came from or went to, so that message "
        "keeps its read and answered state");
  } else if (!core::is_blank(mail.in_reply_to) && hooks.mark_thread_replied) {
    // A failed marking is logged and goes no further, so the queueing below still runs.
    try {
      hooks.mark_thread_replied(app, account_id, std::string(core::trim_white_space(*mail.in_reply_to)));
    } catch (const std::exception& e) {
      core::append_debug_log(prefix + "marking the original read failed: " + error_text(e));
    }
  }
  queue_sent_mail_for_engine(hooks, db, account_id, message_id, mail);
}

// Takes the store and the hooks from the app's state and passes on to the overload above. Without
// a published store it returns at once, and then no hook runs either.
void after_ai_send(core::AppHandle& app, std::int64_t draft_id, std::int64_t account_id,
                   const OutgoingMail& mail, const std::string& message_id) {
  std::shared_ptr<db::Db> db = app.state().get<db::Db>();
  if (!db) return;
  // Declared outside the call so that whatever published_send_hooks puts in it lives until
  // after_ai_send returns.
  std::shared_ptr<SendHooks> holder;
  after_ai_send(published_send_hooks(app, holder), *db, app, draft_id, account_id, mail, message_id);
}

}  // namespace taveno::mail::compose
