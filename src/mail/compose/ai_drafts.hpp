#pragma once
// Sending the outside AI client's own drafts (`author` 'mcp'): reading one for sending, the
// sentence on what became of a draft that left Drafts, and the bookkeeping after one went out.
// Shared by the AI's confirmed send and the scheduler's send batches, so both refuse, choose
// the mailbox and record the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/compose/outgoing_mail.hpp"

namespace taveno::core {
class AppHandle;
}
namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mail::compose {

struct SendHooks;

// The `author` of every draft the outside AI client saved: only such a draft is the AI's to list,
// change, delete, send or put in a batch.
inline constexpr const char* kAiDraftAuthor = "mcp";

// What became of a draft that left Drafts, as one sentence ("Draft 12 was sent at
// 2026-03-02T07:00:00Z, message id <a@b>. It is no longer a draft."), from its drafts_gone row;
// nothing when there is no row or the row does not read. Under the store lock.
std::optional<std::string> draft_fate(db::Connection& conn, std::int64_t draft_id);

// draft_fate's sentence, else "There is no draft " + id + " in TavenoDesk. " + hint.
std::string draft_gone_text(db::Connection& conn, std::int64_t draft_id, std::string_view hint);

// An AI draft ready to go: the mailbox it goes out from and the mail as stored.
struct AiDraftSend {
  SendAccount account;
  OutgoingMail mail;
};

// The refusal of a draft whose stored attachment list does not read: sending it would lose
// its files.
std::string ai_draft_attachments_unreadable_text(std::int64_t draft_id);

// Reads draft `draft_id` for sending. Refusals are AppError Other with a sentence for the AI
// client: a draft that is gone (draft_gone_text), the person's own draft, no recipient or no
// subject, no mailbox to send from, an attachment list that does not read. The mailbox is the
// draft's own account, else the one that received the mail it answers, else the lowest id;
// hooks.load_account loads it (its error passes through). Attachments without a text filename,
// mime and data_b64 are left out. Under the store lock.
AiDraftSend load_ai_draft_for_send(db::Connection& conn, std::int64_t draft_id, const SendHooks& hooks);

// The message a reply answers, as the store holds it.
struct RepliedMessage {
  std::string name;       // the sender's display name, else the address
  std::string from_addr;  // lower-cased
  std::int64_t date_ts = 0;
  bool from_the_person = false;  // sent from one of the desk's own mailboxes
  // Whom the reply is meant for, lower-cased: the sender; for a message the person sent
  // themselves, its To recipients (a reply to it is written to them).
  std::vector<std::string> correspondents;
};

// The message whose Message-ID the mail's in_reply_to names, its INBOX copy first, else its
// newest; none when the mail answers nothing or that message is not stored. Under the store lock.
std::optional<RepliedMessage> find_replied_message(db::Connection& conn, const OutgoingMail& mail);

// The addresses the mail goes to (To, Cc, Bcc), lower-cased, in order, each once.
std::vector<std::string> recipient_addresses(const OutgoingMail& mail);

// After an AI draft went out: under the store lock its drafts_gone row ('sent' with the
// Message-ID) is written and the draft deleted; then the mailbox's Sent sync is started, the
// answered mail marked answered and read (only when the mail went to at least one of its
// correspondents: a reply sent to someone else leaves it as it was) and the mail queued for the
// engine link.
// Never throws; problems are logged ("mcp: draft N sent, but ..."). The caller must not hold
// the store lock.
void after_ai_send(const SendHooks& hooks, db::Db& db, core::AppHandle& app, std::int64_t draft_id,
                   std::int64_t account_id, const OutgoingMail& mail, const std::string& message_id);
// The same with the store and the hooks published on the application handle.
void after_ai_send(core::AppHandle& app, std::int64_t draft_id, std::int64_t account_id,
                   const OutgoingMail& mail, const std::string& message_id);

}  // namespace taveno::mail::compose
