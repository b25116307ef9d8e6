#pragma once
// The outreach engine's judgement of each active sequence before a touch may be claimed: has the
// lead's address bounced, has the lead replied (and did it say stop), is the lead away, is the
// lead closed, and may this address be written to at all. The pass (engine_pass) owns one
// CheckState for its run and calls, in this order:
//
//   fetch_bodies_to_judge(db)           (judged_bodies) before the decision phase, store lock
//                                       NOT held
//   load_check_data(conn, state, now)   under the decision phase's lock, after the active
//                                       sequences and the global cap are read
//   for each active sequence, in list order:
//     check_replies_bounces_away(...)   false: the sequence's turn ends
//     check_lead(...)                   !go: the turn ends; else first_touch for the touch
//   take_stop_reports(state)            after the lock is released; one report each
//
// load_check_data builds the reply index itself (scan_lead_replies) and keeps it in the state;
// the pass reads `state.replies` when it needs it. Nothing here opens a network connection,
// and nothing here throws: every read falls back to its empty value and every failed write is
// tried again in a later pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/rows_working.hpp"
#include "db/sqlite.hpp"
#include "leads/eligibility.hpp"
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

// What the checks of one pass read once and share; nothing of it outlives the pass.
struct CheckState {
  std::int64_t now = 0;  // the pass's time
  ReplyIndex replies;
  // (date, lower-cased subject + snippet + body), newest first, at most 400.
  std::vector<std::pair<std::int64_t, std::string>> bounces;
  // Company domain to the refusal text naming the company; grows during the pass.
  leads::BlockMap closed_companies;
  // Leads written to, by address and by company domain; the touch step adds first touches.
  leads::WrittenTo written_to;
  // Lower-cased sender to its newest automatic reply.
  std::unordered_map<std::string, AwayAnswer> away;
  // Set when a check closed, refused or moved a sequence, or the reply sweep marked a lead.
  bool changed = false;
  std::vector<StopReport> stop_reports;
};

// The lookups of the pass, under the decision phase's lock: the reply index; every lead that has
// replied and has no active sequence marked (the sweep's statements and line, without its
// throttle); the bounce messages, the closed companies, the written-to maps and the away
// answers; `recompute_answered_leads` with its line; the late bounce kinds.
void load_check_data(db::Connection& conn, CheckState& state, std::int64_t now);

// The bounce, reply and out-of-office checks of one active sequence. True when none acted and
// the sequence goes on to check_lead; false when one closed the sequence or moved its touches.
bool check_replies_bounces_away(db::Connection& conn, CheckState& state, const db::ActiveSequenceRow& seq);

struct LeadVerdict {
  bool go = false;           // false: the turn ends (closed, refused, or the list unreadable)
  bool first_touch = false;  // no touch of the sequence is sent yet
};

// The lead block check (closed leads and the do-not-contact list) and the seven eligibility
// checks in order; a refusal stops the sequence with its reason in `stop_reason`.
LeadVerdict check_lead(db::Connection& conn, CheckState& state, const db::ActiveSequenceRow& seq);

// The stop reports gathered in the pass, in the order found; the state's list is left empty.
std::vector<StopReport> take_stop_reports(CheckState& state);

// The directory, review-site and booking domains whose addresses never belong to a buyer.
bool is_directory_domain(std::string_view domain);

}  // namespace taveno::outreach
