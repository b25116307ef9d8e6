#pragma once
// Whether a lead has answered the desk's outreach, decided from the stored INBOX and Sent copies
// and the sent touches alone, and the sweep that books such answers: the lead marked replied,
// its open sequences closed and their unsent touches stopped. Nothing here opens a connection
// to a server or reports an error; every caller already holds the store lock, except the
// sweep's own sliced form, which takes it itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/long_walks.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::outreach {

struct DatedSubject {
  std::string subject;  // as stored
  std::int64_t date = 0;
  bool operator==(const DatedSubject&) const = default;
};

struct DatedMessage {
  std::int64_t id = 0;  // messages row
  std::int64_t date = 0;
  bool operator==(const DatedMessage&) const = default;
};

// One pass over INBOX and the Sent folders, kept for one caller's run. Entries are in the order
// the store returned the rows; dates are Unix seconds, 0 when the message has none.
struct ReplyIndex {
  // Sender of an INBOX message, lower-cased.
  std::unordered_map<std::string, std::vector<DatedSubject>> inbound_by_address;
  // Company domain of that sender; free-mail domains are never keys.
  std::unordered_map<std::string, std::vector<DatedSubject>> inbound_by_domain;
  // Company domain of a recipient of a Sent message.
  std::unordered_map<std::string, std::vector<std::int64_t>> sent_dates_by_domain;
  // Recipient address of a Sent message.
  std::unordered_map<std::string, std::vector<std::int64_t>> sent_dates_by_address;
  // In-Reply-To of an INBOX message, trimmed and lower-cased.
  std::unordered_map<std::string, std::vector<DatedMessage>> replies_by_in_reply_to;
  // Message-IDs, trimmed and lower-cased, of the Sent messages to a recipient address.
  std::unordered_map<std::string, std::vector<std::string>> sent_ids_by_address;
};

// The recipient addresses of a lower-cased To field, repeats dropped, first order kept.
std::vector<std::string> to_field_addresses(std::string_view to);
// The company-looking domains after each "@" of a lower-cased To field, repeats kept.
std::vector<std::string> to_field_domains(std::string_view to);

// Skips automatic replies, sender-less INBOX rows and undated Sent rows; a failing query leaves
// its maps empty.
ReplyIndex scan_lead_replies(db::Connection& conn);

// True when the lead answered: a reply to one of the desk's Sent messages to it, mail from its
// address, or mail from its company about one of its sent touches. Mail less than 120 s after a
// send to the lead or its company is taken for an automatic answer, unless it says no.
bool lead_has_replied(db::Connection& conn, const ReplyIndex& index, std::int64_t lead_id,
                      std::string_view email);

// Books every lead that has answered and is not marked yet: the lead `replied`, its active,
// paused and draft sequences `replied`, their unsent touches `stopped`. Runs at most once every
// 20 s of `now` (a clock set back runs at once). Answers how many leads it marked.
//
// The sweep reads the leads, the mailboxes and the touches on a snapshot connection of its own
// (one consistent state, no store lock), then books the answers in short slices under the
// store lock, so a command waits at most one slice behind it. The caller must not hold the
// store lock.
std::int64_t mark_replied_leads(db::Db& db, std::int64_t now);
// The same sweep, with the same answer, in the one hold of a caller that already holds the
// store lock; it keeps every other command waiting for as long as it runs.
std::int64_t mark_replied_leads(db::Connection& conn, std::int64_t now);
// Subject and sending time of each touch sent to a lead, repeats dropped.
using SentTouches = std::vector<std::pair<std::string, std::int64_t>>;
// The sent touches of every lead, read in one query.
std::unordered_map<std::int64_t, SentTouches> sent_touches_by_lead(db::Connection& conn);
// lead_has_replied with the lead's sent touches already read.
bool lead_has_replied(db::Connection& conn, const ReplyIndex& index, std::string_view email,
                      const SentTouches& touches);

// For the outreach pass, with the pass's index and sent touches: the leads not marked yet that
// have answered and have no active sequence (the pass's reply check books those and reads
// their stop answer), in row order. Reads only; the 20-s throttle is neither read nor set.
std::vector<std::pair<std::int64_t, std::string>> replied_leads_to_book(
    db::Connection& conn, const ReplyIndex& index, const std::unordered_map<std::int64_t, SentTouches>& sent);
// The statements that book one lead found to have answered, in the order they run: the lead
// `replied` (?1 the lead, ?2 the time), its active, paused and draft sequences `replied`, their
// unsent touches `stopped` (?1 the lead).
inline constexpr const char* kBookRepliedLead =
    "UPDATE leads SET status='replied', replied_at=COALESCE(replied_at, ?2) WHERE id=?1";
inline constexpr const char* kBookRepliedSequences =
    "UPDATE sequences SET status='replied' WHERE lead_id=?1 AND status IN ('active','paused','draft')";
inline constexpr const char* kBookRepliedTouches =
    "UPDATE sequence_touches SET status='stopped' WHERE status IN ('scheduled','sending','failed','pending') "
    "AND sequence_id IN (SELECT id FROM sequences WHERE lead_id=?1)";
// The log line of a booked lead, with its address as stored.
std::string replied_lead_line(std::string_view email);
// Forgets the sweep's last run, so the next call sweeps.
void reset_reply_sweep_throttle();

// Keeps `answered_at` of every replied lead in step: the time of the user's latest mail to the
// lead or its company when that is later than the lead's latest message, else NULL. Leads with
// no inbound mail are left alone. Answers how many leads were written.
std::int64_t recompute_answered_leads(db::Connection& conn, const ReplyIndex& index);
// The same, with the same answer, for a caller that does not hold the store lock: the leads,
// the mailboxes and the touches are read on a snapshot connection of its own, and the answered
// times written in short slices under the store lock, so a command waits at most one slice
// behind it.
std::int64_t recompute_answered_leads(db::Db& db, const db::StoreSlices& slices = {});
// What recompute_answered_leads would write, read only: each lead whose `answered_at` must
// change, with its new value (nothing for NULL), in row order.
std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> answered_changes(
    db::Connection& conn, const ReplyIndex& index, const std::unordered_map<std::int64_t, SentTouches>& sent);

// True when the stored message's text is classified as not interested.
bool reply_says_not_interested(db::Connection& conn, std::int64_t message_id);

// What a delivery report's status fields say of one recipient: its Action ("failed",
// "delayed", "delivered", "relayed", "expanded") and Status ("5.1.1"), lower-cased as given.
struct RecipientReport {
  std::string action;
  std::string status;
};
// The report on `address` in a notice text holding delivery-status fields (one Final-Recipient,
// or Original-Recipient, line per recipient, its Action and Status after it), if the text has
// one for it. Both texts lower-cased by the caller.
std::optional<RecipientReport> delivery_report_for(std::string_view text, std::string_view address);
// Whether the notice tells of a failure to deliver to `address`: not when its report on that
// recipient says anything other than "failed" (a delay warning is no bounce).
bool reports_failure_for(std::string_view text, std::string_view address);
// bounce_kind_text, except that a report on `address` whose Action is "failed" decides by its
// Status: 5.x.x hard, 4.x.x soft.
std::string_view bounce_kind_for(std::string_view text, std::string_view address);

// "hard", "soft" or "unknown" by the SMTP codes and phrases of a delivery-failure notice; a hard
// marker wins over a soft one.
std::string_view bounce_kind_text(std::string_view text);

// The first notice, in list order, dated at or after `since` that names `address` as a whole
// address and does not report it delayed or delivered; nothing for an empty address. Callers pass notice
// texts already lower-cased.
std::optional<std::string> find_bounce_mentioning(
    const std::vector<std::pair<std::int64_t, std::string>>& bounces, std::string_view address,
    std::int64_t since);

// The next token of `text` from `pos` on, for reading dates in out-of-office notices: a run of
// letters or digits of any script, "." and "/", with trailing dots removed (a run of dots gives
// an empty token). Nothing at the end. `pos` moves past the token.
std::optional<std::string_view> next_text_token(std::string_view text, std::size_t& pos);

// A day of the month written as "1st", "22nd", "31" or "+5": 1..31, or nothing.
std::optional<unsigned> parse_day_of_month(std::string_view token);

}  // namespace taveno::outreach
