// The outreach pass's decision phase as it landed before it was sliced: one hold of the store
// lock over every active sequence, one look-up per sequence and fact. Kept only here, as the
// measure the sliced phase's decisions are held to (one_hold_sameness_test).
#include "one_hold_pass.hpp"

#include <algorithm>
#include <array>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_query.hpp"
#include "leads/addresses.hpp"
#include "leads/mail_domains.hpp"
#include "leads/run_statement.hpp"
#include "mail/auto_reply.hpp"
#include "outreach/away_return.hpp"
#include "outreach/bounce_pause.hpp"
#include "outreach/lenient_reads.hpp"

namespace taveno::outreach::testing {

namespace {

constexpr std::int64_t kBounceMessages = 400;
constexpr std::int64_t kAwayWindow = 1'814'400;     // 21 days
constexpr std::int64_t kOwnMailWindow = 2'592'000;  // 30 days

// These reason texts go unchanged into sequences.stop_reason and into the log line, so a changed
// word here changes what is stored for a stopped sequence.
constexpr const char* kCountryReason =
    "in this country we write only to an address the company publishes itself, and this one was found by the "
    "contact finder";
constexpr const char* kDirectoryReason =
    "this address belongs to a directory, review site, magazine or tourist board, not to the buyer";
constexpr const char* kCompanyNoteReason =
    "the company name carries an internal note (excluded / not included)";
constexpr const char* kEarlierSequenceReason =
    "this address has already been written to in an earlier sequence";
constexpr const char* kOtherRecordReason =
    "this address has already been written to from another buyer record";
constexpr const char* kSameCompanyReason = "someone at this company has already been written to";
constexpr const char* kOwnMailReason = "you wrote to this address yourself in the last 30 days";

// Rows changed by one statement; 0 when it failed.
std::int64_t run_counting(db::Connection& conn, const char* sql, const auto&... values) {
  // The count is read straight after run(), before another statement on the same connection can
  // replace it. A caller cannot tell a failed statement from one that matched no row, since both
  // give 0.
  try {
    db::Statement stmt = conn.prepare(sql);
    stmt.bind_all(values...);
    stmt.run();
    return conn.changes();
  } catch (const core::AppError&) {
    return 0;
  }
}

// Reads the first column of the first row. No row, a NULL and an AppError all end in the same
// fallback, so the caller picks a value that makes sense for each of the three.
std::int64_t read_int(db::Connection& conn, const char* sql, std::int64_t fallback, const auto&... values) {
  try {
    db::Statement stmt = conn.prepare(sql);
    stmt.bind_all(values...);
    if (stmt.step()) return stmt.column_optional_int(0).value_or(fallback);
  } catch (const core::AppError&) {
  }
  return fallback;
}

// The text twin of read_int: no row, a NULL and a failed read all come back as an empty string.
std::string read_text(db::Connection& conn, const char* sql, const auto&... values) {
  try {
    db::Statement stmt = conn.prepare(sql);
    stmt.bind_all(values...);
    if (stmt.step()) return stmt.column_optional_text(0).value_or(std::string());
  } catch (const core::AppError&) {
  }
  return {};
}

// Ties the log line to the changed flag, which run() returns so that the caller knows rows were
// altered. A check that alters rows without a line of its own has to set the flag itself, as
// reply_check does.
void note(OneHoldChecks& state, const std::string& line) {
  core::append_debug_log(line);
  state.changed = true;
}

// Gathers who has been written to from two sources: touches marked 'sent' or 'sending', and the
// removed_sends rows, which carry 0 in place of a sequence id. The first-touch rules in
// eligibility_reason look addresses, domains and sequences up in the result.
void read_written_to(db::Connection& conn, leads::WrittenTo& written) {
  const bool read = each_readable_row(
      conn,
      "SELECT DISTINCT l.id, lower(COALESCE(l.email,'')), s.id FROM leads l JOIN sequences s ON s.lead_id = "
      "l.id JOIN sequence_touches t ON t.sequence_id = s.id WHERE t.status IN ('sent','sending') AND "
      "COALESCE(l.email,'') <> '' UNION SELECT lead_id, lower(email), 0 FROM removed_sends WHERE email <> ''",
      [&](db::Statement& rows) {
        leads::record_recent_send(written, rows.column_int(0), rows.column_text(1), rows.column_int(2));
      });
  // A read that breaks off may already have recorded some rows. Emptying the whole index keeps it
  // from being a partial one.
  if (!read) written = {};
}

// Keeps one automatic answer per sender, the newest. The map is keyed by row.from as the query
// gives it, while away_check looks up the normalised address, so the two must have the same form
// to match.
void read_away_answers(db::Connection& conn, OneHoldChecks& state) {
  const auto rows = read_or_empty<std::vector<db::InboundMessageRow>>(
      [&] { return db::query_inbound_messages(conn, state.now - kAwayWindow); });
  for (const db::InboundMessageRow& row : rows) {
    if (!mail::looks_like_auto_reply(row.subject)) continue;
    const auto known = state.away.find(row.from);
    // On equal dates the answer met first stays. With a stored date of 500, a row dated 500 or 400
    // is passed over and one dated 600 replaces it. The body is fetched after this test, so a
    // passed-over row costs no extra query.
    if (known != state.away.end() && known->second.date >= row.date_ts) continue;
    state.away[row.from] = AwayAnswer{
        row.date_ts,
        read_text(conn, "SELECT COALESCE(body_text, snippet, '') FROM messages WHERE id=?1", row.id)};
  }
}

// Fills in bounce_kind on the sequences that query_unbounced_sequence_addresses returns. It needs
// state.bounces loaded first, and it leaves the changed flag alone.
void record_late_bounces(db::Connection& conn, const OneHoldChecks& state) {
  if (state.bounces.empty()) return;
  const auto sequences = read_or_empty<std::vector<std::pair<std::int64_t, std::string>>>(
      [&] { return db::query_unbounced_sequence_addresses(conn); });
  std::int64_t count = 0;
  for (const auto& [id, email] : sequences) {
    // 0 is passed where bounce_check passes the time of the sequence's first send.
    const std::optional<std::string> bounce = find_bounce_mentioning(state.bounces, email, 0);
    if (!bounce) continue;
    // The WHERE clause leaves a kind that is already recorded in place, and such a row adds
    // nothing to the count.
    count += run_counting(conn,
                          "UPDATE sequences SET bounce_kind=?2 WHERE id=?1 AND COALESCE(bounce_kind,'') = ''",
                          id, std::string(bounce_kind_for(*bounce, core::unicode_lower(email))));
  }
  if (count > 0)
    core::append_debug_log("outreach: " + std::to_string(count) + " sequence(s) had a bounce recorded late");
}

// Looks for a bounce message that mentions the address and, if there is one, ends the sequence,
// its waiting touches and the lead together. True tells check_replies_bounces_away that this
// sequence is finished for the pass.
bool bounce_check(db::Connection& conn, OneHoldChecks& state, const db::ActiveSequenceRow& seq) {
  const std::int64_t first_send =
      read_int(conn, "SELECT COALESCE(MIN(send_at),0) FROM sequence_touches WHERE sequence_id=?1", 0, seq.id);
  const std::optional<std::string> bounce =
      find_bounce_mentioning(state.bounces, core::trim_white_space(seq.email), first_send);
  if (!bounce) return false;
  const std::string kind(bounce_kind_for(*bounce, core::unicode_lower(core::trim_white_space(seq.email))));
  leads::try_run_one(conn, "UPDATE sequences SET status='bounced', bounce_kind=?2 WHERE id=?1", seq.id, kind);
  // Touches already 'sent' keep their status, so the record of what went out survives the stop.
  leads::try_run_one(conn,
                     "UPDATE sequence_touches SET status='stopped' WHERE sequence_id=?1 AND status IN "
                     "('scheduled','sending')",
                     seq.id);
  leads::try_run_one(conn, "UPDATE leads SET status='bounced' WHERE id=?1", seq.lead_id);
  // Writes to the map shared by the whole pass. A sequence visited later at the same company can
  // then be refused by eligibility_reason without reading the store again, which makes the
  // visiting order part of the outcome.
  leads::claim_company_domain(state.closed_companies, seq.email, "bounced");
  note(state, "outreach: " + seq.email + " bounced (" + kind + ") — sequence stopped");
  return true;
}

// Ends the sequence as answered, then looks at the newest message from the address to see whether
// the answer was a refusal. A refusal also sets the lead's outcome and queues a stop report, which
// decide() hands over at the end.
bool reply_check(db::Connection& conn, OneHoldChecks& state, const db::ActiveSequenceRow& seq) {
  if (!lead_has_replied(conn, state.replies, seq.lead_id, seq.email)) return false;
  leads::try_run_one(conn, "UPDATE sequences SET status='replied' WHERE id=?1", seq.id);
  leads::try_run_one(conn,
                     "UPDATE sequence_touches SET status='stopped' WHERE sequence_id=?1 AND status IN "
                     "('scheduled','sending')",
                     seq.id);
  // COALESCE keeps the time of an answer recorded earlier; the time of this pass is used when
  // there was none.
  leads::try_run_one(conn,
                     "UPDATE leads SET status='replied', replied_at=COALESCE(replied_at, ?2) WHERE id=?1",
                     seq.lead_id, state.now);
  leads::claim_company_domain(state.closed_companies, seq.email, "has already replied");
  const std::string address(core::trim_white_space(seq.email));
  // Folders are compared in upper case, so 'Sent Items' becomes 'SENT ITEMS' and is left out. A
  // message with a NULL folder is left out too, because NULL NOT LIKE is not true in SQL.
  const std::int64_t latest =
      read_int(conn,
               "SELECT id FROM messages WHERE lower(COALESCE(from_addr,'')) = lower(?1) AND "
               "upper(folder) NOT LIKE '%SENT%' ORDER BY date_ts DESC LIMIT 1",
               0, address);
  // latest is 0 when no message matches the address itself, and then there is no text to judge.
  // The outcomes listed in the update are final here: a lead marked 'won' stays won.
  if (latest != 0 && reply_says_not_interested(conn, latest)) {
    leads::try_run_one(
        conn,
        "UPDATE leads SET outcome='not_interested' WHERE id=?1 AND COALESCE(outcome,'') NOT IN "
        "('won','not_interested','archived')",
        seq.lead_id);
    state.stop_reports.push_back(
        {address, read_text(conn, "SELECT COALESCE(company,'') FROM leads WHERE id=?1", seq.lead_id)});
  }
  // No log line is written here, so the flag is set directly and not through note().
  state.changed = true;
  return true;
}

// Moves the waiting touches of a lead who is away to after the return, and leaves the sequence
// active. True ends the visit for this pass; false lets the remaining checks go on.
bool away_check(db::Connection& conn, OneHoldChecks& state, const db::ActiveSequenceRow& seq) {
  const auto answer = state.away.find(leads::normalise_address(seq.email));
  if (answer == state.away.end()) return false;
  const std::int64_t last_send = read_int(
      conn, "SELECT COALESCE(MAX(sent_at),0) FROM sequence_touches WHERE sequence_id=?1 AND status='sent'", 0,
      seq.id);
  // The automatic answer must be at least as new as the last touch sent. One that came before that
  // touch says nothing about the present absence, and with nothing sent there is nothing it could
  // answer.
  if (last_send == 0 || answer->second.date < last_send) return false;
  const std::int64_t back = away_return_time(answer->second.date, answer->second.body);
  if (back <= core::clock().now_seconds()) return false;
  // Adds the same shift to all waiting touches, so the gaps between them stay. With touches at 400
  // and 700 and a return at 1000, the shift is 600 and they land on 1000 and 1300. The last
  // condition then no longer holds, so a later pass with the same return time does not shift them
  // again. Without waiting touches MIN is NULL and no row matches.
  const std::int64_t moved = run_counting(
      conn,
      "UPDATE sequence_touches SET send_at = send_at + (?2 - (SELECT MIN(send_at) FROM sequence_touches "
      "WHERE "
      "sequence_id=?1 AND status IN ('scheduled','failed'))) WHERE sequence_id=?1 AND status IN "
      "('scheduled','failed') AND (SELECT MIN(send_at) FROM sequence_touches WHERE sequence_id=?1 AND status "
      "IN ('scheduled','failed')) < ?2",
      seq.id, back);
  if (moved <= 0) return false;
  note(state, "outreach: " + seq.email + " is away; " + std::to_string(moved) +
                  " touch(es) moved to after their return");
  return true;
}

// The do-not-contact list's verdict on an address: nothing when it is not listed, else the
// refusal text; throws AppError when the list cannot be read.
std::optional<std::string> do_not_contact_reason(db::Connection& conn, std::string_view email) {
  const std::string address = leads::normalise_address(email);
  db::Statement by_address =
      conn.prepare("SELECT EXISTS(SELECT 1 FROM lead_rejections WHERE lower(email) = ?1)");
  by_address.bind_all(address);
  if (by_address.step() && by_address.column_int(0) != 0) return "on the do-not-contact list";
  const std::string domain = leads::email_domain(address);
  // The domain test is left out for consumer mail providers, where one listed person would
  // otherwise block everybody who has an address there.
  if (domain.empty() || leads::is_consumer_mail_domain(domain)) return std::nullopt;
  // A blank company falls back to the domain: company ' ' with domain 'Acme.com' reads 'company on
  // the do-not-contact list (acme.com)'. Ordering by id makes the choice steady when several rows
  // list the same domain.
  db::Statement by_domain = conn.prepare(
      "SELECT COALESCE(NULLIF(trim(COALESCE(company,'')),''), lower(domain)) FROM lead_rejections WHERE "
      "domain "
      "IS NOT NULL AND lower(domain) = ?1 ORDER BY id LIMIT 1");
  by_domain.bind_all(domain);
  if (by_domain.step()) return "company on the do-not-contact list (" + by_domain.column_text(0) + ")";
  return std::nullopt;
}

// Applies to leads whose source is 'contact provider'. The country field decides when it is filled
// in, and the ending of the domain counts only when it is blank: ' Deutschland ' matches, 'France'
// with a .de domain does not, and a blank country with a .de domain does.
bool is_country_rule_lead(std::string_view country_text, std::string_view source, std::string_view domain) {
  if (!core::ascii_iequals(core::trim_white_space(source), "contact provider")) return false;
  const std::string country = core::unicode_lower(core::trim_white_space(country_text));
  static constexpr std::array<std::string_view, 6> kCountries = {"germany",   "deutschland", "de",
                                                                 "allemagne", "canada",      "ca"};
  if (std::find(kCountries.begin(), kCountries.end(), country) != kCountries.end()) return true;
  return country.empty() && (domain.ends_with(".de") || domain.ends_with(".ca"));
}

// Searches the lowered name for the marks anywhere in it, so 'Acme (Excluded)' matches 'excluded'.
// New marks must be written in lower case or they cannot match.
bool has_company_note(std::string_view company_text) {
  const std::string company = core::unicode_lower(company_text);
  for (const std::string_view mark : {"excluded", "not included", "do not contact", "{{", "[sender"}) {
    if (company.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Looks up without inserting, as the maps are const here. The pointer refers into the map and
// holds only as long as that entry stays; an unknown key gives nullptr, which the has_other_ calls
// receive as it is.
const std::vector<std::int64_t>* entry(const std::unordered_map<std::string, std::vector<std::int64_t>>& map,
                                       const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The first rule that matches wins and its text becomes the stop_reason, so reordering the rules
// changes what is stored even when the same sequences are stopped. Rules about earlier mail apply
// to a first touch alone, since a follow-up continues a conversation already begun.
std::optional<std::string> eligibility_reason(db::Connection& conn, const OneHoldChecks& state,
                                              const db::ActiveSequenceRow& seq, bool first_touch) {
  std::string country;
  std::string source;
  std::string company;
  try {
    db::Statement details = conn.prepare(
        "SELECT COALESCE(country,''), COALESCE(contact_source,''), COALESCE(company,'') FROM leads WHERE "
        "id=?1");
    details.bind_all(seq.lead_id);
    if (details.step()) {
      country = details.column_text(0);
      source = details.column_text(1);
      company = details.column_text(2);
    }
  } catch (const core::AppError&) {
    // A read that fails between columns could leave some fields filled. All three are emptied, so
    // the country and company rules see no half-read lead while the address rules still run.
    country.clear();
    source.clear();
    company.clear();
  }
  const std::string address = leads::normalise_address(seq.email);
  const std::string domain = leads::email_domain(address);
  const bool consumer = leads::is_consumer_mail_domain(domain);

  if (is_country_rule_lead(country, source, domain)) return kCountryReason;
  if (is_directory_domain(domain)) return kDirectoryReason;
  if (has_company_note(company)) return kCompanyNoteReason;
  if (first_touch && leads::has_other_lead(seq.lead_id, entry(state.written_to.by_address, address)))
    return kOtherRecordReason;
  if (first_touch && leads::has_other_sequence(seq.id, entry(state.written_to.sequences_by_address, address)))
    return kEarlierSequenceReason;
  if (first_touch && !consumer &&
      leads::has_other_lead(seq.lead_id, entry(state.written_to.by_domain, domain)))
    return kSameCompanyReason;
  // This rule covers follow-ups as well. The map holds the domains blocked at the start of the
  // pass plus those claimed by bounces and replies found earlier in the same pass.
  if (!consumer) {
    if (const auto closed = state.closed_companies.find(domain); closed != state.closed_companies.end())
      return closed->second;
  }
  if (first_touch) {
    if (const auto sent = state.replies.sent_dates_by_address.find(address);
        sent != state.replies.sent_dates_by_address.end()) {
      // The edge counts as inside the window: with now at 3,000,000 the limit is 408,000, and mail
      // sent at exactly 408,000 still refuses the touch.
      const std::int64_t since = state.now - kOwnMailWindow;
      if (std::any_of(sent->second.begin(), sent->second.end(), [&](std::int64_t t) { return t >= since; }))
        return kOwnMailReason;
    }
  }
  return std::nullopt;
}

// Gives mailbox names one spelling, because budgets_ and connected_ are keyed by that text. Two
// spellings of one mailbox would otherwise get a daily budget each.
std::string lowered(std::string_view text) {
  return core::ascii_lower(core::trim_white_space(text));
}

// Fills the shared state before the first sequence is visited. The order matters: booking answered
// leads and recompute_answered_leads need the reply index, and record_late_bounces needs the
// bounce list.
void load_check_data(db::Connection& conn, OneHoldChecks& state, std::int64_t now) {
  state.now = now;
  db::Statement newest = conn.prepare("SELECT COALESCE(MAX(id), 0) FROM messages");
  // The highest message id at decision time, 0 for an empty table. run() passes it on to
  // send_outreach_jobs.
  state.messages_seen = newest.step() ? newest.column_int(0) : 0;
  state.replies = scan_lead_replies(conn);
  // The landed booking of the leads who answered without an active sequence, in one hold.
  for (const auto& [id, email] : replied_leads_to_book(conn, state.replies, sent_touches_by_lead(conn))) {
    leads::try_run_one(conn, kBookRepliedLead, id, now);
    leads::try_run_one(conn, kBookRepliedSequences, id);
    leads::try_run_one(conn, kBookRepliedTouches, id);
    core::append_debug_log(replied_lead_line(email));
    state.changed = true;
  }
  state.bounces = read_or_empty<std::vector<std::pair<std::int64_t, std::string>>>(
      [&] { return db::query_bounce_messages(conn, kBounceMessages); });
  state.closed_companies = leads::blocked_company_domains(conn);
  read_written_to(conn, state.written_to);
  read_away_answers(conn, state);
  if (const std::int64_t changed_hands = recompute_answered_leads(conn, state.replies); changed_hands > 0)
    core::append_debug_log("outreach: " + std::to_string(changed_hands) + " lead(s) changed hands this tick");
  record_late_bounces(conn, state);
}

// The order settles which status wins: a lead with both a bounce and a reply ends as 'bounced',
// because the reply check is then not reached. The away check comes last, as it only delays
// touches.
bool check_replies_bounces_away(db::Connection& conn, OneHoldChecks& state,
                                const db::ActiveSequenceRow& seq) {
  if (bounce_check(conn, state, seq)) return false;
  if (reply_check(conn, state, seq)) return false;
  if (away_check(conn, state, seq)) return false;
  return true;
}

// Decides in three steps: the lead's own state, the do-not-contact list, then the eligibility
// rules. An empty verdict means no touch in this pass; the flag for a first touch is set only on
// the way to a go.
LeadVerdict check_lead(db::Connection& conn, OneHoldChecks& state, const db::ActiveSequenceRow& seq) {
  std::optional<std::string> closed;
  try {
    // The CASE takes the first branch that holds, so a client who has also replied is reported as
    // a client. NULL, or no lead row, leaves closed empty.
    db::Statement block = conn.prepare(
        "SELECT CASE WHEN outcome = 'won' THEN 'they are already your client' WHEN outcome IN "
        "('not_interested','archived') THEN outcome WHEN replied_at IS NOT NULL THEN 'already replied' WHEN "
        "status = 'bounced' THEN 'bounced' ELSE NULL END FROM leads WHERE id=?1");
    block.bind_all(seq.lead_id);
    if (block.step()) closed = block.column_optional_text(0);
  } catch (const core::AppError&) {
    closed.reset();
  }
  std::optional<std::string> listed;
  // The list is not consulted for a closed lead. A lead that is both closed and listed therefore
  // takes the closed branch below.
  if (!closed) {
    try {
      listed = do_not_contact_reason(conn, seq.email);
    } catch (const core::AppError& e) {
      // Without the list nobody is mailed: the touch waits for a pass that can read it.
      core::log_throttled(
          "outreach-do-not-contact-unreadable",
          std::string("outreach: not mailing this tick — couldn't read the do-not-contact list: ") +
              e.what());
      return {};
    }
  }
  if (listed) {
    // The person's own list, not an answer from the lead: the sequence is stopped with the
    // list named, so no page counts it as a reply or offers to answer it.
    leads::try_run_one(
        conn, "UPDATE sequences SET status='stopped', stop_reason=?2 WHERE id=?1 AND status='active'", seq.id,
        *listed);
    leads::try_run_one(conn,
                       "UPDATE sequence_touches SET status='stopped' WHERE sequence_id=?1 AND status IN "
                       "('scheduled','sending','failed')",
                       seq.id);
    // A bounced lead keeps that status, as it says more about the address than 'stopped' would.
    leads::try_run_one(conn, "UPDATE leads SET status='stopped' WHERE id=?1 AND status <> 'bounced'",
                       seq.lead_id);
    note(state, "outreach: not mailing " + seq.email + " — " + *listed + "; sequence and lead stopped");
    return {};
  }
  if (closed) {
    // No stop_reason is written on this path; the reason appears in the log line alone.
    leads::try_run_one(conn, "UPDATE sequences SET status='replied' WHERE id=?1 AND status='active'", seq.id);
    leads::try_run_one(conn,
                       "UPDATE sequence_touches SET status='stopped' WHERE sequence_id=?1 AND status IN "
                       "('scheduled','sending','failed')",
                       seq.id);
    note(state, "outreach: refusing to mail " + seq.email + " — " + *closed);
    return {};
  }

  // NOT EXISTS yields 1 while no touch of the sequence is 'sent', and 0 from the first sent one
  // on.
  const bool first_touch =
      read_int(conn,
               "SELECT NOT EXISTS(SELECT 1 FROM sequence_touches WHERE sequence_id=?1 AND status='sent')", 0,
               seq.id) != 0;
  if (const std::optional<std::string> reason = eligibility_reason(conn, state, seq, first_touch)) {
    leads::try_run_one(
        conn, "UPDATE sequences SET status='stopped', stop_reason=?2 WHERE id=?1 AND status='active'", seq.id,
        *reason);
    // 'failed' touches are stopped along with the others, since away_check counts them among those
    // still waiting. The lead's own row is left as it is, unlike in the do-not-contact branch.
    leads::try_run_one(conn,
                       "UPDATE sequence_touches SET status='stopped' WHERE sequence_id=?1 AND status IN "
                       "('scheduled','sending','failed')",
                       seq.id);
    note(state, "outreach: not mailing " + seq.email + " — " + *reason);
    return {};
  }
  return {.go = true, .first_touch = first_touch};
}

}  // namespace

OneHoldPass::OneHoldPass(db::Db& db, TouchSending sending, std::set<std::int64_t> behind)
    : db_(db), sending_(std::move(sending)), behind_(std::move(behind)) {}

// Prefers the mailbox of the latest sent touch and asks resolve_outreach_sender when there is none
// or the read fails. The result can be empty when no sender is found.
std::string OneHoldPass::sending_mailbox(db::Connection& conn, const db::ActiveSequenceRow& seq) {
  // A sequence keeps the mailbox it started from, whatever the agent's setting says now.
  try {
    db::Statement last = conn.prepare(
        "SELECT lower(sent_from) FROM sequence_touches WHERE sequence_id=?1 AND status='sent' AND "
        "COALESCE(sent_from,'') <> '' ORDER BY sent_at DESC LIMIT 1");
    last.bind_all(seq.id);
    if (last.step()) {
      const std::string from = lowered(last.column_text(0));
      if (!from.empty()) return from;
    }
  } catch (const core::AppError&) {
  }
  std::optional<std::string_view> agent;
  // The view points into seq.agent_id, so seq must outlive the call below.
  if (seq.agent_id) agent = *seq.agent_id;
  return lowered(leads::resolve_outreach_sender(conn, agent).value_or(""));
}

// Loads the account just to learn whether that works; the loaded value is dropped. An unknown
// mailbox, an unset load_account and a thrown AppError all count as not connected, and the answer
// is kept for the life of the object.
bool OneHoldPass::mailbox_connected(db::Connection& conn, const std::string& mailbox) {
  auto at = connected_.find(mailbox);
  if (at != connected_.end()) return at->second;
  bool ok = false;
  if (const std::optional<std::int64_t> id = leads::find_account_by_email(conn, mailbox)) {
    try {
      if (sending_.load_account) {
        sending_.load_account(conn, *id);
        ok = true;
      }
    } catch (const core::AppError&) {
      ok = false;
    }
  }
  return connected_.emplace(mailbox, ok).first->second;
}

bool OneHoldPass::inbox_behind(db::Connection& conn, const std::string& mailbox) {
  if (behind_.empty()) return false;
  const std::optional<std::int64_t> id = leads::find_account_by_email(conn, mailbox);
  // A mailbox without an account is not called behind here. It goes on to mailbox_connected, which
  // turns it down and logs the touch that is waiting.
  if (!id || !behind_.contains(*id)) return false;
  core::log_throttled("outreach-inbox-behind-" + mailbox,
                      "outreach: the INBOX of " + mailbox +
                          " could not be brought up to date this pass \u2014 no touch goes out from it "
                          "until it is, so an unread answer cannot be missed");
  return true;
}

// Works out what a mailbox may still send and caches it. With a cap of 50, a warm-up limit of 20
// and 12 sent in the last day, 8 are left; with 25 sent the result is -5, stored as 0. The
// returned reference stays valid while other mailboxes are added, because std::map does not move
// its entries.
std::int64_t& OneHoldPass::budget(db::Connection& conn, const std::string& mailbox) {
  auto at = budgets_.find(mailbox);
  if (at != budgets_.end()) return at->second;
  std::int64_t limit = mailbox_daily_cap(conn, mailbox, global_cap_);
  const std::int64_t sent = sent_in_last_day(conn, mailbox, now_);
  if (const std::optional<std::int64_t> warm = warm_up_limit(conn, mailbox, now_))
    limit = std::min(limit, *warm);
  std::int64_t left = limit - sent;
  if (const std::optional<BounceCounts> paused = check_mailbox_bounce_pause(conn, mailbox, now_)) {
    left = 0;
    // Said every pass for as long as the pause lasts; once an hour is enough.
    core::log_throttled("outreach-bounce-pause-" + mailbox,
                        "outreach: " + mailbox + " paused for bounces (" + std::to_string(paused->bounced) +
                            " of " + std::to_string(paused->conversations) + " conversations)");
  }
  return budgets_.emplace(mailbox, std::max<std::int64_t>(left, 0)).first->second;
}

// Takes one sequence from the checks to a prepared touch. The cheap refusals come before the
// budget, and each early return leaves the budget and the claim count untouched.
void OneHoldPass::visit(db::Connection& conn, const db::ActiveSequenceRow& seq) {
  if (!check_replies_bounces_away(conn, checks_, seq)) return;
  const LeadVerdict verdict = check_lead(conn, checks_, seq);
  if (!verdict.go) return;
  // Tested after the checks on purpose of order: bounces, replies and stops are still recorded for
  // a paused agent's sequences, and only the sending is held back.
  if (seq.agent_id && paused_agents_.contains(*seq.agent_id)) return;

  const std::string mailbox = sending_mailbox(conn, seq);
  if (inbox_behind(conn, mailbox)) return;
  // A touch that cannot go out must not take a claim or a unit from those that can.
  if (!mailbox_connected(conn, mailbox)) {
    if (const std::optional<std::int64_t> touch = due_touch(conn, seq.id, now_))
      core::log_throttled("outreach-no-inbox-" + std::to_string(*touch),
                          no_inbox_line(*touch, seq.email, mailbox, seq.agent_id));
    return;
  }
  std::int64_t& left = budget(conn, mailbox);
  // The budget belongs to one mailbox, while claims_ counts across all mailboxes of the pass.
  if (left <= 0 || claims_ >= kClaimsPerPass) return;

  TouchChoice choice;
  choice.sequence = seq.id;
  choice.lead = seq.lead_id;
  choice.address = seq.email;
  choice.agent = seq.agent_id;
  choice.mailbox = mailbox;
  choice.first_touch = verdict.first_touch;
  TouchCounters counters;
  // left refers to the entry in budgets_, so a unit taken here is already missing when the next
  // sequence of the same mailbox is visited. The callbacks capture locals by reference and must
  // not be kept after visit() returns.
  counters.take_unit = [&] { --left; };
  counters.give_back_unit = [&] { ++left; };
  counters.count_claim = [&](int n) { claims_ += n; };
  if (prepare_touch(conn, now_, choice, counters, checks_.written_to, jobs_) == TouchTurn::AddressRefused)
    checks_.changed = true;
}

// Runs entirely inside the store lock taken by run(). The daily cap and the check data must be in
// place before the first visit, because budget() and the checks read them. False means the active
// sequences could not be read and nothing was decided.
bool OneHoldPass::decide(db::Connection& conn) {
  now_ = core::unix_seconds_now();
  std::vector<db::ActiveSequenceRow> sequences;
  try {
    sequences = db::query_active_sequences(conn);
  } catch (const core::AppError& e) {
    core::append_debug_log("outreach: could not read the active sequences: " + e.text());
    return false;
  }
  global_cap_ = global_daily_cap(conn);
  load_check_data(conn, checks_, now_);
  for (const db::ActiveSequenceRow& seq : sequences) visit(conn, seq);
  // Moved after the last visit, since reply_check adds reports while the loop runs.
  stop_reports_ = std::move(checks_.stop_reports);
  return true;
}

// Works in three stages: paused agents under one hold, decisions under a second, sending after
// that hold has ended. Budgets, connection answers and the claim count are not reset, so an object
// serves a single run.
bool OneHoldPass::run() {
  db::lock_db(db_, [&](db::Connection& conn) {
    try {
      db::Statement read =
          conn.prepare("SELECT key FROM settings WHERE key LIKE 'outreach_paused:agent:%' AND value='1'");
      while (read.step()) {
        const std::string key = read.column_text(0);
        // Takes what follows the last colon: 'outreach_paused:agent:a7' gives 'a7', the form
        // compared with seq.agent_id in visit().
        paused_agents_.insert(key.substr(key.rfind(':') + 1));
      }
    } catch (const core::AppError&) {
      paused_agents_.clear();
    }
  });
  if (!db::lock_db(db_, [&](db::Connection& conn) { return decide(conn); })) return false;
  // Called with the Db and not a held connection, so the decision hold is already released when
  // sending starts.
  if (!jobs_.empty()) sent_ = send_outreach_jobs(db_, sending_, jobs_, checks_.messages_seen);
  return checks_.changed || sent_;
}

}  // namespace taveno::outreach::testing
