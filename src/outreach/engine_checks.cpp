/*
 * Decides whether the lead of an active sequence may still be written to. load_check_data has to
 * run first: it fills the CheckState and books the answers that belong to no active sequence.
 * check_replies_bounces_away and check_lead then judge one sequence against that state; they queue
 * their statements on the PassWriter and change the state's own copy too, so a later sequence in
 * the pass sees a decision that is not written yet. Unreadable replies, sent touches, bounce
 * notices or closed companies end the load with an exception, while an unreadable do-not-contact
 * list makes check_lead hold the mail back.
 */
#include "outreach/engine_checks.hpp"

#include <algorithm>
#include <array>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "leads/addresses.hpp"
#include "leads/mail_domains.hpp"
#include "mail/auto_reply.hpp"
#include "outreach/away_return.hpp"
#include "outreach/lenient_reads.hpp"

namespace taveno::outreach {

namespace {

constexpr std::int64_t kBounceMessages = 400;
constexpr std::int64_t kAwayWindow = 1'814'400;     // 21 days
constexpr std::int64_t kOwnMailWindow = 2'592'000;  // 30 days

constexpr std::array<std::string_view, 19> kDirectoryDomains = {
    "tripadvisor.com", "tripadvisor.co.uk", "yelp.com",        "yelp.co.uk",      "manta.com",
    "thomasnet.com",   "wanderlog.com",     "artichokehq.com", "192.com",         "evendo.com",
    "opentable.com",   "thefork.com",       "ubereats.com",    "deliveroo.co.uk", "just-eat.co.uk",
    "yell.com",        "bbb.org",           "zoominfo.com",    "dnb.com"};

// These refusal texts are returned by eligibility_reason. check_lead stores the one that applies
// as the sequence's stop_reason and writes it to the log, so rewording one changes what new rows
// hold but not the old ones.
constexpr const char* kCountryReason =
    "in this country we write only to an address the company publishes itself, and this one was found by the "
    "contact finder";
constexpr const char* kDirectoryReason =
    "this address belongs to a directory, review site, magazine or tourist board, not to the buyer";
constexpr const char* kCompanyNoteReason =
    "the company name carries an internal note (excluded / not included)";
constexpr const char* kOtherRecordReason =
    "this address has already been written to from another buyer record";
constexpr const char* kEarlierSequenceReason =
    "this address has already been written to in an earlier sequence";
constexpr const char* kSameCompanyReason = "someone at this company has already been written to";
constexpr const char* kOwnMailReason = "you wrote to this address yourself in the last 30 days";

// Statements of the checks' decisions.
constexpr const char* kBounceSequence =
    "UPDATE sequences SET status='bounced', bounce_kind=?2 WHERE id=?1 AND status='active'";
// Leaves failed touches as they are; the variant below stops those as well and serves the refusals
// in check_lead.
constexpr const char* kStopSentTouches =
    "UPDATE sequence_touches SET status='stopped' WHERE sequence_id=?1 AND status IN ('scheduled','sending')";
constexpr const char* kStopOpenTouches =
    "UPDATE sequence_touches SET status='stopped' WHERE sequence_id=?1 AND status IN "
    "('scheduled','sending','failed')";
constexpr const char* kBounceLead = "UPDATE leads SET status='bounced' WHERE id=?1";
constexpr const char* kReplySequence =
    "UPDATE sequences SET status='replied' WHERE id=?1 AND status='active'";
// COALESCE keeps the first reply time, so booking the same lead again in a later pass does not
// move it.
constexpr const char* kReplyLead =
    "UPDATE leads SET status='replied', replied_at=COALESCE(replied_at, ?2) WHERE id=?1";
// An outcome already closed stays: a client marked won who writes "no thanks" remains won.
// reply_check repeats this condition for the copy in memory, so the two must change together.
constexpr const char* kNotInterestedLead =
    "UPDATE leads SET outcome='not_interested' WHERE id=?1 AND COALESCE(outcome,'') NOT IN "
    "('won','not_interested','archived')";
// Shifts all open touches by one amount, so the gaps between them survive. With open touches at
// 100 and 400 and a return at 250, the shift is 250 - 100 = 150 and they move to 250 and 550. The
// last condition leaves the touches alone when the earliest is already at or after the return.
// moved_by_return makes the same decision in memory and has to stay in step with this.
constexpr const char* kMoveAwayTouches =
    "UPDATE sequence_touches SET send_at = send_at + (?2 - (SELECT MIN(send_at) FROM sequence_touches WHERE "
    "sequence_id=?1 AND status IN ('scheduled','failed'))) WHERE sequence_id=?1 AND status IN "
    "('scheduled','failed') AND (SELECT MIN(send_at) FROM sequence_touches WHERE sequence_id=?1 AND status "
    "IN ('scheduled','failed')) < ?2";
constexpr const char* kRefuseSequence =
    "UPDATE sequences SET status='stopped', stop_reason=?2 WHERE id=?1 AND status='active'";
constexpr const char* kListedLead = "UPDATE leads SET status='stopped' WHERE id=?1 AND status <> 'bounced'";
constexpr const char* kClosedSequence =
    "UPDATE sequences SET status='replied' WHERE id=?1 AND status='active'";
constexpr const char* kAnsweredAt = "UPDATE leads SET answered_at=?2 WHERE id=?1";
// Fills only an empty kind, so a kind recorded when the bounce was first seen is not overwritten.
constexpr const char* kLateBounceKind =
    "UPDATE sequences SET bounce_kind=?2 WHERE id=?1 AND COALESCE(bounce_kind,'') = ''";

// The booking of the leads that answered without an active sequence: the statements that book
// one lead (kBookRepliedLead and the two after it) over a list of leads (?1, a JSON array of lead
// ids), so a slice books a few hundred leads in three statements instead of three each.
constexpr std::size_t kBookedPerGroup = 100;
constexpr std::size_t kLinesPerWrite = 500;
constexpr const char* kBookRepliedLeads =
    "UPDATE leads SET status='replied', replied_at=COALESCE(replied_at, ?2) WHERE id IN (SELECT value FROM "
    "json_each(?1))";
constexpr const char* kBookRepliedLeadSequences =
    "UPDATE sequences SET status='replied' WHERE lead_id IN (SELECT value FROM json_each(?1)) AND status IN "
    "('active','paused','draft')";
constexpr const char* kBookRepliedLeadTouches =
    "UPDATE sequence_touches SET status='stopped' WHERE status IN ('scheduled','sending','failed','pending') "
    "AND sequence_id IN (SELECT id FROM sequences WHERE lead_id IN (SELECT value FROM json_each(?1)))";

// A decision on one sequence: written only while the sequence is still active, so a person who
// paused, stopped or deleted it since the pass read it keeps what they did.
WriteGroup sequence_group(std::vector<WriteStatement> statements) {
  return WriteGroup{std::move(statements), true, nullptr};
}

// A touch in 'sending' is left out on purpose: it may already be with the server, so it must be
// neither moved nor picked as due again.
bool is_open(const TouchFacts& t) {
  return t.status == "scheduled" || t.status == "failed";
}

// For decisions that are both logged and change what is stored. reply_check writes no line here
// and therefore sets the changed flag itself.
void note(CheckState& state, const std::string& line) {
  core::append_debug_log(line);
  state.changed = true;
}

void read_written_to(db::Connection& conn, leads::WrittenTo& written) {
  // A touch on the wire counts as written to: it may be with the server already, and its
  // sequence may be gone by the time it is booked. A removed lead's mail has no sequence left.
  const bool read = each_readable_row(
      conn,
      "SELECT DISTINCT l.id, lower(COALESCE(l.email,'')), s.id FROM leads l JOIN sequences s ON s.lead_id = "
      "l.id JOIN sequence_touches t ON t.sequence_id = s.id WHERE t.status IN ('sent','sending') AND "
      "COALESCE(l.email,'') <> '' UNION SELECT lead_id, lower(email), 0 FROM removed_sends WHERE email <> ''",
      [&](db::Statement& rows) {
        // Rows from removed_sends carry 0 as their sequence id, which lets has_other_sequence tell
        // them apart from the sequence being checked.
        leads::record_recent_send(written, rows.column_int(0), rows.column_text(1), rows.column_int(2));
      });
  // Without it a first touch could go to an address or a company already written to.
  if (!read) throw core::AppError::other("the leads already written to could not be read");
}

// The rows of the last 21 days are taken as they are read, not kept: only automatic replies
// stay, with their bodies.
void read_away_answers(db::Connection& conn, CheckState& state) {
  std::optional<db::Statement> rows;
  try {
    rows.emplace(conn.prepare(db::kInboundMessageQuery));
    rows->bind_all(state.now - kAwayWindow);
  } catch (const core::AppError&) {
    return;
  }
  for (;;) {
    try {
      // A failing step ends the walk, since the statement cannot be relied on to go further, while
      // a single row that cannot be decoded is skipped below and the walk goes on.
      if (!rows->step()) break;
    } catch (const core::AppError&) {
      break;  // the rows read so far stand
    }
    db::InboundMessageRow row;
    try {
      row = db::read_inbound_message_row(*rows);
    } catch (const core::AppError&) {
      continue;
    }
    if (!mail::looks_like_auto_reply(row.subject)) continue;
    const auto known = state.away.find(row.from);
    // Only the newest automatic reply of a sender counts, whatever order the rows come in. Testing
    // the date before fetching the body also saves a query for each older one.
    if (known != state.away.end() && known->second.date >= row.date_ts) continue;
    std::string body;
    try {
      db::Statement read = conn.prepare("SELECT COALESCE(body_text, snippet, '') FROM messages WHERE id=?1");
      read.bind_all(row.id);
      if (read.step()) body = read.column_optional_text(0).value_or(std::string());
    } catch (const core::AppError&) {
      // The answer is still recorded with its date and an empty body, so it replaces an older one
      // whose return date may no longer hold.
      body.clear();
    }
    state.away[row.from] = AwayAnswer{row.date_ts, std::move(body)};
  }
}

void read_touches(db::Connection& conn, CheckState& state) {
  state.touches_read = each_readable_row(
      conn,
      "SELECT t.sequence_id, t.id, t.step, t.status, t.send_at, t.sent_at, COALESCE(t.sent_from,''), "
      "COALESCE(t.retry_after,0) FROM sequence_touches t JOIN sequences s ON s.id = t.sequence_id WHERE "
      "s.status='active' ORDER BY t.sequence_id, t.id",
      [&](db::Statement& row) {
        TouchFacts touch{row.column_int(1),          row.column_int(2),          row.column_text(3),
                         row.column_optional_int(4), row.column_optional_int(5), row.column_text(6),
                         row.column_int(7)};
        state.touches[row.column_int(0)].touches.push_back(std::move(touch));
      });
  // Half a list would make a sequence look as if it had sent nothing, so the rows are dropped
  // together and touches_read tells check_lead that an empty list proves nothing.
  if (!state.touches_read) state.touches.clear();
}

void read_leads(db::Connection& conn, CheckState& state) {
  const bool read = each_readable_row(
      conn,
      "SELECT id, outcome, replied_at IS NOT NULL, status, COALESCE(country,''), "
      "COALESCE(contact_source,''), "
      "COALESCE(company,'') FROM leads WHERE id IN (SELECT lead_id FROM sequences WHERE status='active')",
      [&](db::Statement& row) {
        std::optional<std::string> outcome;
        // An outcome that is not text matches none of the closing values, as in the block check.
        if (row.column_class(1) == db::StorageClass::Text) outcome = row.column_text(1);
        state.leads[row.column_int(0)] =
            LeadFacts{std::move(outcome), row.column_int(2) != 0, row.column_text(3),
                      row.column_text(4), row.column_text(5),     row.column_text(6)};
      });
  if (!read) state.leads.clear();
}

void read_do_not_contact(db::Connection& conn, DoNotContactList& list) {
  try {
    db::Statement emails = conn.prepare("SELECT lower(email) FROM lead_rejections WHERE email IS NOT NULL");
    while (emails.step()) {
      if (const std::optional<std::string> email = emails.column_optional_text(0))
        list.addresses.insert(*email);
    }
    // The order by id matters because emplace keeps the first entry for a domain: when two
    // rejections name the same domain, the one with the lower id supplies the company shown in the
    // refusal. Without a company name the domain itself is shown.
    db::Statement domains = conn.prepare(
        "SELECT lower(domain), COALESCE(NULLIF(trim(COALESCE(company,'')),''), lower(domain)) FROM "
        "lead_rejections WHERE domain IS NOT NULL ORDER BY id");
    while (domains.step()) list.domains.emplace(domains.column_text(0), domains.column_text(1));
    // Set only after both queries have run to their end, so a list with addresses but no domains
    // does not pass for a whole one.
    list.read = true;
  } catch (const core::AppError& e) {
    // The entries read so far are thrown away first; the error is stored afterwards, because the
    // reset would wipe it.
    list = {};
    list.error = e.what();
  }
}

// A lead that was not read gets an empty entry here, so that a status set by one check is there
// for the next sequence of the same lead.
LeadFacts& lead_of(CheckState& state, std::int64_t lead) {
  return state.leads[lead];
}

// Looks for a notice about the address, starting from the sequence's first send time. The
// statements are only queued, so the lead's status and the company's domain are also marked in the
// state: a colleague at the same company checked later in this pass is then refused by
// eligibility_reason.
bool bounce_check(CheckState& state, const db::ActiveSequenceRow& seq, PassWriter& writer) {
  const std::int64_t first_send = touches_of(state, seq.id).first_send();
  const std::string* bounce = state.bounces.find(core::trim_white_space(seq.email), first_send);
  if (!bounce) return false;
  const std::string kind(bounce_kind_for(*bounce, core::unicode_lower(core::trim_white_space(seq.email))));
  writer.add(sequence_group(
      {{kBounceSequence, {seq.id, kind}}, {kStopSentTouches, {seq.id}}, {kBounceLead, {seq.lead_id}}}));
  lead_of(state, seq.lead_id).status = "bounced";
  leads::claim_company_domain(state.closed_companies, seq.email, "bounced");
  note(state, "outreach: " + seq.email + " bounced (" + kind + ") — sequence stopped");
  return true;
}

// Asks whether the lead has answered since being written to and, if so, ends the sequence. It then
// looks at the newest message from the address for a refusal, which adds a closing outcome to the
// same write group and a stop report for the caller to collect.
bool reply_check(PassReader& reader, CheckState& state, const db::ActiveSequenceRow& seq,
                 PassWriter& writer) {
  const auto sent = state.sent.find(seq.lead_id);
  // Stands in for a lead without sent touches. It has to be declared outside the lambda, since the
  // conditional below refers to it.
  const SentTouches none;
  const bool replied = reader.read([&](db::Connection& conn) {
    return lead_has_replied(conn, state.replies, seq.email, sent == state.sent.end() ? none : sent->second);
  });
  if (!replied) return false;
  WriteGroup group = sequence_group(
      {{kReplySequence, {seq.id}}, {kStopSentTouches, {seq.id}}, {kReplyLead, {seq.lead_id, state.now}}});
  LeadFacts& lead = lead_of(state, seq.lead_id);
  lead.status = "replied";
  lead.replied = true;
  leads::claim_company_domain(state.closed_companies, seq.email, "has already replied");
  const std::string address(core::trim_white_space(seq.email));
  const bool says_stop = reader.read([&](db::Connection& conn) {
    std::int64_t latest = 0;
    try {
      db::Statement read = conn.prepare(
          "SELECT id FROM messages WHERE lower(COALESCE(from_addr,'')) = lower(?1) AND upper(folder) NOT "
          "LIKE "
          "'%SENT%' ORDER BY date_ts DESC LIMIT 1");
      read.bind_all(address);
      if (read.step()) latest = read.column_optional_int(0).value_or(0);
    } catch (const core::AppError&) {
      latest = 0;
    }
    // 0 means that no message was found or the query failed; the reply is still booked, but not as
    // a refusal.
    return latest != 0 && reply_says_not_interested(conn, latest);
  });
  if (says_stop) {
    group.statements.push_back({kNotInterestedLead, {seq.lead_id}});
    const std::string outcome = lead.outcome.value_or("");
    if (outcome != "won" && outcome != "not_interested" && outcome != "archived")
      lead.outcome = "not_interested";
    state.stop_reports.push_back({address, lead.company});
  }
  writer.add(std::move(group));
  state.changed = true;
  return true;
}

// Postpones the open touches when the lead's latest automatic reply gives a return date still
// ahead. A true result makes the caller leave the sequence out of this pass; when nothing has to
// move it returns false and the touch may go out.
bool away_check(CheckState& state, const db::ActiveSequenceRow& seq, PassWriter& writer) {
  const auto answer = state.away.find(leads::normalise_address(seq.email));
  if (answer == state.away.end()) return false;
  const SequenceTouches& touches = touches_of(state, seq.id);
  const std::int64_t last_send = touches.last_sent();
  // The answer has to follow the last mail: if that went out at 1000, an automatic reply dated 900
  // tells of an earlier absence and is ignored.
  if (last_send == 0 || answer->second.date < last_send) return false;
  const std::int64_t back = away_return_time(answer->second.date, answer->second.body);
  // Compared with the live clock rather than state.now, so a return that is reached while the pass
  // runs no longer holds the sequence back.
  if (back <= core::clock().now_seconds()) return false;
  const std::int64_t moved = touches.moved_by_return(back);
  if (moved <= 0) return false;
  // The sequence stays active; the move itself says whether any open touch was earlier.
  writer.add(WriteGroup{{{kMoveAwayTouches, {seq.id, back}}}, false, nullptr});
  note(state, "outreach: " + seq.email + " is away; " + std::to_string(moved) +
                  " touch(es) moved to after their return");
  return true;
}

// The do-not-contact list's verdict on an address: nothing when it is not listed, else the
// refusal text.
std::optional<std::string> do_not_contact_reason(const DoNotContactList& list, std::string_view email) {
  const std::string address = leads::normalise_address(email);
  if (list.addresses.contains(address)) return "on the do-not-contact list";
  const std::string domain = leads::email_domain(address);
  // A consumer mail domain is shared by unrelated people, so one listed person there must not
  // block the others; only the exact address counts for it.
  if (domain.empty() || leads::is_consumer_mail_domain(domain)) return std::nullopt;
  if (const auto listed = list.domains.find(domain); listed != list.domains.end())
    return "company on the do-not-contact list (" + listed->second + ")";
  return std::nullopt;
}

// Applies only to addresses whose source is "contact provider". A stated country decides alone,
// and the domain ending is a fallback for an empty one: with no country "firma.de" matches, but
// with "France" it does not.
bool is_country_rule_lead(std::string_view country_text, std::string_view source, std::string_view domain) {
  if (!core::ascii_iequals(core::trim_white_space(source), "contact provider")) return false;
  const std::string country = core::unicode_lower(core::trim_white_space(country_text));
  static constexpr std::array<std::string_view, 6> kCountries = {"germany",   "deutschland", "de",
                                                                 "allemagne", "canada",      "ca"};
  if (std::find(kCountries.begin(), kCountries.end(), country) != kCountries.end()) return true;
  return country.empty() && (domain.ends_with(".de") || domain.ends_with(".ca"));
}

// Matches the marks anywhere in the name and in any letter case, so "Acme Ltd (Not Included)" is
// caught.
bool has_company_note(std::string_view company_text) {
  const std::string company = core::unicode_lower(company_text);
  for (const std::string_view mark : {"excluded", "not included", "do not contact", "{{", "[sender"}) {
    if (company.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Gives nullptr for an absent key instead of inserting one, as operator[] would; the state is
// const where this is used.
const std::vector<std::int64_t>* entry(const std::unordered_map<std::string, std::vector<std::int64_t>>& map,
                                       const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Returns the first reason that applies, so the order decides which text is stored when several
// do. The tests bound to first_touch look at earlier mail to the address or company; for a
// follow-up that mail would include the sequence's own, so they are left out there.
std::optional<std::string> eligibility_reason(const CheckState& state, const LeadFacts& lead,
                                              const db::ActiveSequenceRow& seq, bool first_touch) {
  const std::string& country = lead.country;
  const std::string& source = lead.contact_source;
  const std::string& company = lead.company;
  const std::string address = leads::normalise_address(seq.email);
  const std::string domain = leads::email_domain(address);
  // Sharing a consumer mail domain does not make two leads colleagues, so both company tests below
  // are skipped for it.
  const bool consumer = leads::is_consumer_mail_domain(domain);

  if (is_country_rule_lead(country, source, domain)) return kCountryReason;
  if (is_directory_domain(domain)) return kDirectoryReason;
  if (has_company_note(company)) return kCompanyNoteReason;
  if (first_touch && leads::has_other_lead(seq.lead_id, entry(state.written_to.by_address, address)))
    return kOtherRecordReason;
  // The buyer's own earlier sequence, or the mail of a removed record at this address: its first
  // mail has been read, and a second would say the same again.
  if (first_touch && leads::has_other_sequence(seq.id, entry(state.written_to.sequences_by_address, address)))
    return kEarlierSequenceReason;
  if (first_touch && !consumer &&
      leads::has_other_lead(seq.lead_id, entry(state.written_to.by_domain, domain)))
    return kSameCompanyReason;
  if (!consumer) {
    if (const auto closed = state.closed_companies.find(domain); closed != state.closed_companies.end())
      return closed->second;
  }
  if (first_touch) {
    if (const auto sent = state.replies.sent_dates_by_address.find(address);
        sent != state.replies.sent_dates_by_address.end()) {
      // A mail exactly 30 days old still counts, as the comparison includes the boundary.
      const std::int64_t since = state.now - kOwnMailWindow;
      if (std::any_of(sent->second.begin(), sent->second.end(), [&](std::int64_t t) { return t >= since; }))
        return kOwnMailReason;
    }
  }
  return std::nullopt;
}

void read_check_data(db::Connection& conn, CheckState& state) {
  // Unread, the notices would let a touch go to an address that bounced: the pass ends instead.
  state.bounces = BounceIndex(db::query_bounce_messages(conn, kBounceMessages));
  bool closed_read = false;
  state.closed_companies = leads::blocked_company_domains(conn, &closed_read);
  if (!closed_read) throw core::AppError::other("the closed companies could not be read");
  read_written_to(conn, state.written_to);
  read_away_answers(conn, state);
  read_touches(conn, state);
  read_leads(conn, state);
  read_do_not_contact(conn, state.do_not_contact);
  // The late-bounce search in load_check_data has nothing to match without notices, so the query
  // is spared then.
  if (!state.bounces.empty())
    state.unbounced = read_or_empty<std::vector<std::pair<std::int64_t, std::string>>>(
        [&] { return db::query_unbounced_sequence_addresses(conn); });
}

}  // namespace

// Matches a listed domain or a subdomain of it, then two broader patterns: names that begin with
// "visit" under .co.uk or .wales, and names with "publishing" anywhere in them. It expects lower
// case, since the comparisons are exact.
bool is_directory_domain(std::string_view domain) {
  for (const std::string_view listed : kDirectoryDomains) {
    if (domain == listed) return true;
    // The dot test keeps lookalikes out: "uk.yelp.com" has '.' at index 11 - 8 - 1 = 2 and
    // matches, while "notyelp.com" has 't' there and does not. The size test comes first because
    // the unsigned subtraction would otherwise wrap.
    if (domain.size() > listed.size() && domain.ends_with(listed) &&
        domain[domain.size() - listed.size() - 1] == '.')
      return true;
  }
  if (domain.starts_with("visit") && (domain.ends_with(".co.uk") || domain.ends_with(".wales"))) return true;
  return domain.find("publishing") != std::string_view::npos;
}

// Goes by send_at whatever the touch's status, so it also covers touches not sent yet; 0 when none
// has a time.
std::int64_t SequenceTouches::first_send() const {
  std::optional<std::int64_t> first;
  for (const TouchFacts& t : touches)
    if (t.send_at) first = std::min(first.value_or(*t.send_at), *t.send_at);
  return first.value_or(0);
}

// Gives 0 when no sent touch has a time, which away_check reads as nothing sent.
std::int64_t SequenceTouches::last_sent() const {
  std::optional<std::int64_t> last;
  for (const TouchFacts& t : touches)
    if (t.status == "sent" && t.sent_at) last = std::max(last.value_or(*t.sent_at), *t.sent_at);
  return last.value_or(0);
}

bool SequenceTouches::any_sent() const {
  return std::any_of(touches.begin(), touches.end(), [](const TouchFacts& t) { return t.status == "sent"; });
}

std::optional<std::string> SequenceTouches::last_mailbox() const {
  const TouchFacts* last = nullptr;
  for (const TouchFacts& t : touches) {
    if (t.status != "sent" || t.sent_from.empty()) continue;
    // Without a send time a touch comes after every one that has one.
    if (!last || (t.sent_at && (!last->sent_at || *t.sent_at > *last->sent_at))) last = &t;
  }
  if (!last) return std::nullopt;
  return core::ascii_lower(last->sent_from);
}

// Picks the open touch with the earliest send time that has been reached, and the lower step when
// two share it.
std::optional<std::int64_t> SequenceTouches::due(std::int64_t now) const {
  const TouchFacts* first = nullptr;
  for (const TouchFacts& t : touches) {
    if (!is_open(t) || !t.send_at || *t.send_at > now) continue;
    if (!first || *t.send_at < *first->send_at || (*t.send_at == *first->send_at && t.step < first->step))
      first = &t;
  }
  // The earliest touch holds back the later ones: at 1000, with one due since 800 but waiting
  // until 1200 and another due since 900, nothing is due. Falling through to the second would send
  // the steps out of order.
  if (!first || first->retry_after > now) return std::nullopt;
  return first->id;
}

// Counts how many touches a move to the return time would affect, with kMoveAwayTouches doing the
// move itself. With open touches at 100 and 400 a return at 250 gives 2, and a return at 100 gives
// 0 because the earliest is not before it.
std::int64_t SequenceTouches::moved_by_return(std::int64_t back) const {
  std::optional<std::int64_t> earliest;
  std::int64_t open = 0;
  for (const TouchFacts& t : touches) {
    if (!is_open(t)) continue;
    ++open;
    if (t.send_at) earliest = std::min(earliest.value_or(*t.send_at), *t.send_at);
  }
  return earliest && *earliest < back ? open : 0;
}

// Works in two rounds of reading. The first finds who has answered and books those leads; the
// second reads the active sequences and the data for the checks, so it already sees the sequences
// that the booking closed.
std::vector<db::ActiveSequenceRow> load_check_data(PassReader& reader, PassWriter& writer, CheckState& state,
                                                   std::int64_t now) {
  state.now = now;
  std::vector<std::pair<std::int64_t, std::string>> answered_elsewhere;
  reader.begin();
  std::vector<db::ActiveSequenceRow> sequences =
      reader.read([](db::Connection& conn) { return db::query_active_sequences(conn); });
  reader.read([&](db::Connection& conn) {
    const core::AppError unread =
        core::AppError::other("the mail and touches that show who has answered could not be read");
    state.replies = scan_lead_replies(conn);
    bool sent_read = false;
    state.sent = sent_touches_by_lead(conn, &sent_read);
    // Without the whole of either, a lead who answered would look as if they had not.
    if (!state.replies.complete || !sent_read) throw unread;
    // Read in the same transaction as the index: mail stored after it is what the last look
    // before each send asks about.
    try {
      db::Statement newest = conn.prepare("SELECT COALESCE(MAX(id), 0) FROM messages");
      // An empty message table gives 0, so mail that arrives later has a higher id.
      state.messages_seen = newest.step() ? newest.column_int(0) : 0;
    } catch (const core::AppError&) {
      throw unread;
    }
    answered_elsewhere = replied_leads_to_book(conn, state.replies, state.sent);
  });
  reader.end();
  // Each group takes up to 100 leads, and their ids are joined into a JSON array such as [7,12]
  // for json_each to unfold in the three statements.
  for (std::size_t from = 0; from < answered_elsewhere.size(); from += kBookedPerGroup) {
    std::string ids = "[";
    for (std::size_t i = from; i < std::min(answered_elsewhere.size(), from + kBookedPerGroup); ++i) {
      if (i > from) ids += ',';
      ids += std::to_string(answered_elsewhere[i].first);
    }
    ids += ']';
    writer.add(WriteGroup{{{kBookRepliedLeads, {ids, now}},
                           {kBookRepliedLeadSequences, {ids}},
                           {kBookRepliedLeadTouches, {ids}}},
                          false,
                          nullptr});
  }
  // The booking has to be stored before the second round reads, or the sequences just closed would
  // come back as active.
  writer.flush();
  // A few hundred lines to a write: one call each, without a copy of every line at once.
  for (std::size_t from = 0; from < answered_elsewhere.size(); from += kLinesPerWrite) {
    std::vector<std::string> lines;
    for (std::size_t i = from; i < std::min(answered_elsewhere.size(), from + kLinesPerWrite); ++i)
      lines.push_back(replied_lead_line(answered_elsewhere[i].second));
    core::append_debug_log_lines(lines);
  }
  if (!answered_elsewhere.empty()) state.changed = true;
  answered_elsewhere = {};

  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> answered;
  reader.begin();
  reader.read([&](db::Connection& conn) {
    sequences = db::query_active_sequences(conn);
    read_check_data(conn, state);
    answered = answered_changes(conn, state.replies, state.sent);
  });
  // A missing value is written as NULL, which clears the lead's answered_at.
  for (const auto& [id, value] : answered)
    writer.add(
        WriteGroup{{{kAnsweredAt, {id, value ? WriteValue(*value) : WriteValue(nullptr)}}}, false, nullptr});
  writer.flush();
  if (!answered.empty())
    core::append_debug_log("outreach: " + std::to_string(answered.size()) +
                           " lead(s) changed hands this tick");

  // Handed to the groups by address, so the flush below has to come before it is read and before
  // this function returns.
  std::int64_t late = 0;
  for (const auto& [id, email] : state.unbounced) {
    const std::string* bounce = state.bounces.find(email, 0);
    if (!bounce) continue;
    writer.add(WriteGroup{
        {{kLateBounceKind, {id, std::string(bounce_kind_for(*bounce, core::unicode_lower(email)))}}},
        false,
        &late});
  }
  state.unbounced = {};
  writer.flush();
  if (late > 0)
    core::append_debug_log("outreach: " + std::to_string(late) + " sequence(s) had a bounce recorded late");
  return sequences;
}

// Returns a shared empty list for an unknown sequence, so the reference stays valid and the const
// state gains no entry.
const SequenceTouches& touches_of(const CheckState& state, std::int64_t sequence) {
  static const SequenceTouches kNone;
  const auto it = state.touches.find(sequence);
  return it == state.touches.end() ? kNone : it->second;
}

// True means that none of the three applied and the sequence can go on. The first match ends the
// checks, so a bounced address is not also booked as a reply, and a lead who has replied is not
// put off as away.
bool check_replies_bounces_away(PassReader& reader, CheckState& state, const db::ActiveSequenceRow& seq,
                                PassWriter& writer) {
  if (bounce_check(state, seq, writer)) return false;
  if (reply_check(reader, state, seq, writer)) return false;
  if (away_check(state, seq, writer)) return false;
  return true;
}

// Tests in falling order of weight: a closed lead, the do-not-contact list, then the eligibility
// rules. Each refusal queues its statements and returns an empty verdict; only the last line lets
// the touch go.
LeadVerdict check_lead(CheckState& state, const db::ActiveSequenceRow& seq, PassWriter& writer) {
  LeadFacts& lead = lead_of(state, seq.lead_id);
  std::optional<std::string> closed;
  const std::string outcome = lead.outcome.value_or("");
  if (lead.outcome && outcome == "won") {
    closed = "they are already your client";
  } else if (lead.outcome && (outcome == "not_interested" || outcome == "archived")) {
    closed = outcome;
  } else if (lead.replied) {
    closed = "already replied";
  } else if (lead.status == "bounced") {
    closed = "bounced";
  }
  std::optional<std::string> listed;
  if (!closed) {
    // Reached only for a lead that is not closed, so closed ones are still settled without the
    // list. Nothing is queued here, which leaves the sequence active for a later pass.
    if (!state.do_not_contact.read) {
      // Without the list nobody is mailed: the touch waits for a pass that can read it.
      core::log_throttled("outreach-do-not-contact-unreadable",
                          "outreach: not mailing this tick — couldn't read the do-not-contact list: " +
                              state.do_not_contact.error);
      return {};
    }
    listed = do_not_contact_reason(state.do_not_contact, seq.email);
  }
  if (listed) {
    // The person's own list, not an answer from the lead: the sequence is stopped with the
    // list named, so no page counts it as a reply or offers to answer it.
    writer.add(sequence_group(
        {{kRefuseSequence, {seq.id, *listed}}, {kStopOpenTouches, {seq.id}}, {kListedLead, {seq.lead_id}}}));
    // Mirrors the condition in kListedLead, so the state and the table agree that a bounced lead
    // stays bounced.
    if (lead.status != "bounced") lead.status = "stopped";
    note(state, "outreach: not mailing " + seq.email + " — " + *listed + "; sequence and lead stopped");
    return {};
  }
  if (closed) {
    writer.add(sequence_group({{kClosedSequence, {seq.id}}, {kStopOpenTouches, {seq.id}}}));
    note(state, "outreach: refusing to mail " + seq.email + " — " + *closed);
    return {};
  }

  // Unread touches look the same as none sent, so touches_read has to be true before a touch
  // counts as the first.
  const bool first_touch = state.touches_read && !touches_of(state, seq.id).any_sent();
  if (const std::optional<std::string> reason = eligibility_reason(state, lead, seq, first_touch)) {
    writer.add(sequence_group({{kRefuseSequence, {seq.id, *reason}}, {kStopOpenTouches, {seq.id}}}));
    note(state, "outreach: not mailing " + seq.email + " — " + *reason);
    return {};
  }
  return {.go = true, .first_touch = first_touch};
}

// Hands the reports over once. The clear is needed because a moved-from vector is valid but its
// content is unspecified.
std::vector<StopReport> take_stop_reports(CheckState& state) {
  std::vector<StopReport> out = std::move(state.stop_reports);
  state.stop_reports.clear();
  return out;
}

}  // namespace taveno::outreach
