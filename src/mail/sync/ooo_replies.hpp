#pragma once
// Out-of-office replies to the new INBOX mail of a sync pass, after the inbox rules: at most one
// per sender and account within the cooldown, never to machines, lists, the user's own addresses
// or other automatic replies, and never to mail that came before replies were switched on.
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mail/compose/smtp_send.hpp"
#include "mail/mail_account.hpp"
#include "mail/sync/folder_sync.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::mail::sync {

// Whether the sender's address, trimmed and lower-cased, may get an automatic reply by its form
// alone: it holds an "@" not at its start, and its local part names no machine.
bool ooo_sender_allowed(std::string_view address);

// Whether these header lines (as fetched: Auto-Submitted, Precedence, List-Id,
// X-Auto-Response-Suppress, Return-Path) mark automatic or list mail that must not be answered.
bool headers_refuse_auto_reply(std::string_view header_text);

// The header lines of the listed INBOX uids; throws AppError when they cannot be read.
using ReplyHeaderFetch = std::function<std::map<std::uint32_t, std::string>(
    const MailAccount&, const std::vector<std::uint32_t>&)>;

// The reply step: reads ooo_config, tests each item not in `matched` and claims its sender in
// ooo_sent before sending through send_mail_smtp with `services`. Never fails the pass.
void send_ooo_replies(db::Db& db, const MailAccount& account, const std::vector<NewMailItem>& items,
                      const std::unordered_set<std::int64_t>& matched, const compose::SendServices& services,
                      const ReplyHeaderFetch& fetch_headers);

// The desk's new-mail handler: the inbox rules, then the replies, sent with the services that
// `services` gives at the time of the pass.
NewMailHandler rules_then_replies(std::function<compose::SendServices()> services);

}  // namespace taveno::mail::sync
