#pragma once
// One touch of an outreach sequence: in the decision phase (store lock held) the due touch is
// chosen, claimed by a guarded update, merged and threaded onto the sequence's first mail, and
// queued as an OutreachJob; after the lock the jobs are sent one after another and their results
// recorded. A touch whose mail reached the server's last step carries a hand-over record until
// its outcome is written, so a desk stopped in between holds it for a person instead of
// sending it twice.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "leads/eligibility.hpp"
#include "mail/compose/outgoing_mail.hpp"
#include "mail/compose/smtp_send.hpp"

namespace taveno::core {
class AppHandle;
class AppError;
}  // namespace taveno::core
namespace taveno::db {
class Db;
}

namespace taveno::outreach {

// The road name of a touch's hand-over record.
inline constexpr std::string_view kTouchRoad = "touch";

inline constexpr const char* kDefaultOutreachFooter =
    "If you would rather not hear from me again, just reply \"stop\" and I won't write again.";
inline constexpr const char* kAddressFailureText =
    "Not sent: this buyer's email address could not be read. Fix the address on the buyer, then resume.";
inline constexpr const char* kHeldHandOverText =
    "Held: the mail server stopped answering while this email was being handed over, so it may already "
    "have arrived. Check your Sent folder first; if it is not there, press Resume to send it.";

// One queued send.
struct OutreachJob {
  std::string mailbox;  // lower-cased, may be empty
  std::string to;       // the lead's address as stored
  std::string subject;
  std::string body;
  std::optional<std::string> agent;
  std::optional<std::string> in_reply_to;
  std::int64_t touch = 0;
  std::int64_t sequence = 0;
  std::int64_t lead = 0;
  bool last = false;
  bool operator==(const OutreachJob&) const = default;
};

// The send itself: send_mail_smtp unless a test puts something around it.
using TouchSender =
    std::function<std::string(const mail::compose::SendAccount&, const mail::compose::OutgoingMail&,
                              const mail::compose::SendServices&)>;

// What the engine needs of the send path: the account loader and the services of the published
// send hooks, and the send.
struct TouchSending {
  std::function<mail::compose::SendAccount(db::Connection&, std::int64_t)> load_account;
  mail::compose::SendServices services;
  TouchSender send;
};

// The desk's own: the send hooks published in the state registry (else the defaults) and
// send_mail_smtp.
TouchSending desk_touch_sending(core::AppHandle& app);

// How a failed send is booked.
enum class SendFailure {
  Address,     // the address cannot be used: stopped, never retried by itself
  HandedOver,  // the mail may have reached the server: held for a person
  Retry,       // anything else: failed, tried again after touch_retry_delay
};

// `handed_over`: the hand-over record was written before the failure, so every byte reached the
// server. A refusal the server answered (before or after the data) left no mail behind; with no
// answer at all after the record, the mail may have arrived.
SendFailure classify_send_failure(const core::AppError& error, bool handed_over);

// The decision phase's part of one sequence's turn, after the gates: what came of it.
enum class TouchTurn {
  NotDue,          // nothing due, or a failed touch waiting for its retry time
  ClaimLost,       // the guarded claim changed no row; the budget unit stays used
  TokenRefused,    // a merge token left: the unit and the claim are given back
  AddressRefused,  // the lead's address is not one plain address: the touch stopped, never claimed
  Queued,          // a job was queued
};

// The due touch of a sequence at `now`: its id, or nothing (no row, a failed read, or a
// failed touch whose retry time is later than `now`).
std::optional<std::int64_t> due_touch(db::Connection& conn, std::int64_t sequence, std::int64_t now);

struct TouchChoice {
  std::int64_t sequence = 0;
  std::int64_t lead = 0;
  std::string address;  // as stored
  std::optional<std::string> agent;
  std::string mailbox;
  bool first_touch = false;
};

// Choice, claim, merge and threading of `choice`'s due touch. `take_unit`, `give_back` and
// `count_claim` move the pass's budget and claim counter as the touch goes. Queues into `jobs`;
// records a first touch into `written`. The caller holds the store lock.
struct TouchCounters {
  std::function<void()> take_unit;
  std::function<void()> give_back_unit;
  std::function<void(int)> count_claim;  // +1 at the claim, -1 when a token refusal undoes it
};
TouchTurn prepare_touch(db::Connection& conn, std::int64_t now, const TouchChoice& choice,
                        const TouchCounters& counters, leads::WrittenTo& written,
                        std::vector<OutreachJob>& jobs);

// What the last look before a send found.
enum class LastWord {
  Go,
  Gone,  // the touch is no longer on the wire (stopped, deleted): nothing to write
  Wait,  // back to scheduled: the next pass judges it again and books why it stops
  Stop,  // its sequence has ended: the touch is stopped
};

// The last look at one queued job, in one short hold just before it is handed to the server:
// the touch is still claimed, its sequence still active, its lead not closed and still at the
// address the job goes to, the agent not paused, neither the address nor its company on the
// do-not-contact list or closed by a colleague, and no INBOX mail from the lead or its company
// stored after message row `messages_seen`, which the pass had read up to. The pass's decisions
// are a few sends old by the time a later job goes: a person may have paused, stopped or
// listed someone meanwhile, or the lead may have written. `why` names what it found.
LastWord last_word_before_send(db::Connection& conn, const OutreachJob& job, std::int64_t messages_seen,
                               std::string& why);

// Sends the jobs one after another, in queue order, with the store lock released during each
// send; account, signature and footer are read once per mailbox, and each job has its last
// word (last_word_before_send) just before it goes. Answers whether a touch was sent.
bool send_outreach_jobs(db::Db& db, const TouchSending& sending, const std::vector<OutreachJob>& jobs,
                        std::int64_t messages_seen);

// The log line of a touch whose mailbox has no account.
std::string no_inbox_line(std::int64_t touch, std::string_view address, std::string_view mailbox,
                          const std::optional<std::string>& agent);

}  // namespace taveno::outreach
