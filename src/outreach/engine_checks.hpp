#pragma once
// The outreach engine's judgement of each active sequence before a touch may be claimed: has the
// lead's address bounced, has the lead replied (and did it say stop), is the lead away, is the
// lead closed, and may this address be written to at all. The pass (engine_pass) owns one
// CheckState for its run and calls, in this order:
//
//   fetch_bodies_to_judge(db, reader)     (judged_bodies) before the decision phase, store lock
//                                         NOT held
//   load_check_data(reader, writer, …)    the lookups, on the pass's reading connection, and
//                                         the writes they settle (answers found elsewhere,
//                                         answered times, late bounce kinds)
//   for each active sequence, in list order:
//     check_replies_bounces_away(...)     false: the sequence's turn ends
//     check_lead(...)                     !go: the turn ends; else first_touch for the touch
//   take_stop_reports(state)              after the decision phase; one report each
//
// Everything the checks need of the store is read before the loop, one query per kind of fact
// over every active sequence; the checks decide in memory and queue what they decide as write
// groups, and keep in the state what their own writes change of the facts read (a lead marked
// bounced or replied), so a later sequence of the same lead sees it. Only the stop answer of a
// lead that replied reads a message of its own. Nothing here opens a network connection, and
// nothing here throws: every read falls back to its empty value and every failed write is
// tried again in a later pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/rows_working.hpp"
#include "db/sqlite.hpp"
#include "leads/eligibility.hpp"
#include "outreach/pass_store.hpp"
#include "outreach/reply_detection.hpp"

namespace taveno::outreach {

// A lead whose reply said stop, reported to the relay's suppression list after the lock.
struct StopReport {
  std::string address;
  std::string company;
  bool operator==(const StopReport&) const = default;
};

// The newest automatic reply of one sender in the last 21 days.
struct AwayAnswer {
  std::int64_t date = 0;
  std::string body;
};

// One touch of an active sequence as the pass reads it (never its text).
struct TouchFacts {
  std::int64_t id = 0;
  std::int64_t step = 0;
  std::string status;
  std::optional<std::int64_t> send_at;
  std::optional<std::int64_t> sent_at;
  std::string sent_from;  // as stored, empty for NULL
  std::int64_t retry_after = 0;
};

// The touches of one sequence, in id order, and what the checks ask of them.
struct SequenceTouches {
  std::vector<TouchFacts> touches;
  // The earliest planned send over all touches; 0 when none has one.
  std::int64_t first_send() const;
  // The latest send of a sent touch; 0 when none.
  std::int64_t last_sent() const;
  bool any_sent() const;
  // The lower-cased mailbox of the sent touch with the latest send, among those that name one.
  std::optional<std::string> last_mailbox() const;
  // The touch due at `now`: the earliest open one planned by then (the lower step first),
  // unless it is a failed touch whose retry time is later.
  std::optional<std::int64_t> due(std::int64_t now) const;
  // The open touches moved when the earliest must wait until `back`: all of them when the
  // earliest is planned before it, else none.
  std::int64_t moved_by_return(std::int64_t back) const;
};

// What the checks read of a lead, with the pass's own changes kept in step.
struct LeadFacts {
  std::optional<std::string> outcome;
  bool replied = false;  // replied_at is set
  std::string status;
  std::string country;
  std::string contact_source;
  std::string company;
};

// The do-not-contact list, read once.
struct DoNotContactList {
  bool read = false;
  std::string error;                                     // why it could not be read
  std::unordered_set<std::string> addresses;             // lower-cased as stored
  std::unordered_map<std::string, std::string> domains;  // lower-cased domain to the name shown
};

// What the checks of one pass read once and share; nothing of it outlives the pass.
struct CheckState {
  std::int64_t now = 0;  // the pass's time
  ReplyIndex replies;
  // The newest message row when the reply index was built: mail stored after it is news to the
  // pass, which the last look before each send asks about.
  std::int64_t messages_seen = 0;
  // The sent touches of every lead.
  std::unordered_map<std::int64_t, SentTouches> sent;
  // (date, lower-cased subject + snippet + body), newest first, at most 400.
  BounceIndex bounces;
  // Company domain to the refusal text naming the company; grows during the pass.
  leads::BlockMap closed_companies;
  // Leads written to, by address and by company domain; the touch step adds first touches.
  leads::WrittenTo written_to;
  // Lower-cased sender to its newest automatic reply.
  std::unordered_map<std::string, AwayAnswer> away;
  // The active sequences' touches and leads; a sequence or lead missing here reads as having none.
  std::unordered_map<std::int64_t, SequenceTouches> touches;
  bool touches_read = false;
  std::unordered_map<std::int64_t, LeadFacts> leads;
  DoNotContactList do_not_contact;
  // Sequences of any state without a bounce kind, with their lower-cased lead address.
  std::vector<std::pair<std::int64_t, std::string>> unbounced;
  // Set when a check closed, refused or moved a sequence, or the reply booking marked a lead.
  bool changed = false;
  std::vector<StopReport> stop_reports;
};

// The lookups of the pass and what they settle before any sequence is judged. On `reader`, in a
// first read transaction: the active sequences, the reply index, the sent touches of every lead
// and the leads who answered without an active sequence, which are then booked through
// `writer`. In a second one, which sees them booked and stays open for the checks: the active
// sequences again, the bounce messages, the closed companies, the written-to maps, the away
// answers, the touches and leads of the active sequences, the do-not-contact list, and what
// `recompute_answered_leads` and the late bounce kinds must write, which is written with their
// lines. Answers the active sequences; throws AppError when they cannot be read.
std::vector<db::ActiveSequenceRow> load_check_data(PassReader& reader, PassWriter& writer, CheckState& state,
                                                   std::int64_t now);

// The touches of `sequence` as read, or none.
const SequenceTouches& touches_of(const CheckState& state, std::int64_t sequence);

// The bounce, reply and out-of-office checks of one active sequence. True when none acted and
// the sequence goes on to check_lead; false when one closed the sequence or moved its touches.
// `reader` serves the stop answer of a lead that replied.
bool check_replies_bounces_away(PassReader& reader, CheckState& state, const db::ActiveSequenceRow& seq,
                                PassWriter& writer);

struct LeadVerdict {
  bool go = false;           // false: the turn ends (closed, refused, or the list unreadable)
  bool first_touch = false;  // no touch of the sequence is sent yet
};

// The lead block check (closed leads and the do-not-contact list) and the seven eligibility
// checks in order; a refusal stops the sequence with its reason in `stop_reason`.
LeadVerdict check_lead(CheckState& state, const db::ActiveSequenceRow& seq, PassWriter& writer);

// The stop reports gathered in the pass, in the order found; the state's list is left empty.
std::vector<StopReport> take_stop_reports(CheckState& state);

// The directory, review-site and booking domains whose addresses never belong to a buyer.
bool is_directory_domain(std::string_view domain);

}  // namespace taveno::outreach
