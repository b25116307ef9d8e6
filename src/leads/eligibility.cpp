/*
 * Works out which companies are closed to outreach, tallies who was written to, picks the sending
 * mailbox and spaces out retries. The full block map and the check for a single domain share one
 * query and one row reader, so both judge a lead alike; a run can then close further companies in
 * the map through claim_company_domain. Store errors don't leave these lookups: they read as no
 * block, no setting or no account.
 */
#include "leads/eligibility.hpp"

#include <algorithm>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "leads/addresses.hpp"
#include "leads/mail_domains.hpp"

namespace taveno::leads {

namespace {

// A missing row, a NULL, a blank value and a store error all come back as nothing, which lets
// resolve_outreach_sender fall through to its next choice.
std::optional<std::string> trimmed_setting(db::Connection& conn, const char* sql,
                                           std::optional<std::string_view> param) {
  try {
    db::Statement read = conn.prepare(sql);
    if (param) read.bind_all(*param);
    if (!read.step()) return std::nullopt;
    const std::optional<std::string> value = read.column_optional_text(0);
    if (!value) return std::nullopt;
    const std::string_view trimmed = core::trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    // Copied out because `trimmed` only points into `value`, which ends with this block.
    return std::string(trimmed);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

// The leads that close their company, each with the company's name and the reason; a reason is
// never NULL for a row the filter lets through.
constexpr const char* kClosingLeads =
    "SELECT lower(COALESCE(email,'')), COALESCE(NULLIF(company,''), email, ''), CASE WHEN outcome = 'won' "
    "THEN 'is already your client' WHEN outcome = 'not_interested' THEN 'said they are not interested' WHEN "
    "outcome = 'archived' THEN 'was archived' WHEN replied_at IS NOT NULL THEN 'has already replied' WHEN "
    "status = 'bounced' THEN 'bounced' ELSE NULL END FROM leads WHERE (outcome IN "
    "('won','not_interested','archived') OR replied_at IS NOT NULL OR status = 'bounced')";

// Each closing lead of `rows` as (its company domain, who blocks it and why), in the store's
// order, until `take` answers false. An unreadable row blocks nobody.
template <class Take>
void each_closing_lead(db::Statement& rows, Take&& take) {
  // step() stands outside the try: a bad row is skipped, but a failing query reaches the caller,
  // which then drops what it had gathered.
  while (rows.step()) {
    try {
      const std::optional<std::string> reason = rows.column_optional_text(2);
      if (!reason) continue;
      const std::string domain = email_domain(rows.column_text(0));
      if (!is_company_domain(domain)) continue;
      // The sentence is passed as a callable, so it is built only when wanted. It reads the
      // current row, so `take` must call it before returning and not keep it.
      if (!take(domain, [&] { return "someone at " + rows.column_text(1) + " " + *reason; })) return;
    } catch (const core::AppError&) {
      // An unreadable row blocks nobody.
    }
  }
}

}  // namespace

BlockMap blocked_company_domains(db::Connection& conn, bool* read) {
  BlockMap blocked;
  // Turned true only after the last row, so a caller can tell an empty map that means no blocks
  // from one left by a failed query.
  if (read) *read = false;
  try {
    db::Statement rows = conn.prepare(kClosingLeads);
    each_closing_lead(rows, [&](const std::string& domain, const auto& who) {
      // The first row for a domain wins: if a won lead at acme.test comes before a bounced one,
      // the entry stays "is already your client".
      if (!blocked.contains(domain)) blocked.emplace(domain, who());
      return true;
    });
  } catch (const core::AppError&) {
    return {};
  }
  if (read) *read = true;
  return blocked;
}

std::optional<std::string> company_domain_block(db::Connection& conn, std::string_view domain) {
  if (!is_company_domain(domain)) return std::nullopt;
  // Only rows whose lower-cased address holds the domain can end in it, and rows with letters
  // beyond ASCII, which SQLite's lower() leaves as they are while the domain is lower-cased in
  // full: the rest of the closing leads need not leave the store.
  static const std::string sql = std::string(kClosingLeads) +
                                 " AND (instr(lower(COALESCE(email,'')), ?1) > 0 OR "
                                 "length(email) <> length(CAST(email AS BLOB)))";
  std::optional<std::string> found;
  try {
    db::Statement rows = conn.prepare(sql);
    rows.bind_all(domain);
    each_closing_lead(rows, [&](const std::string& at, const auto& who) {
      if (at != domain) return true;
      found = who();
      return false;
    });
  } catch (const core::AppError&) {
    return std::nullopt;
  }
  return found;
}

// An existing entry keeps its reason; free-mail and dotless domains are never claimed.
void claim_company_domain(BlockMap& blocked, std::string_view address, std::string_view reason) {
  const std::string domain = email_domain(address);
  if (!is_company_domain(domain) || blocked.contains(domain)) return;
  blocked.emplace(domain, "someone at this company " + std::string(reason));
}

void record_recent_send(WrittenTo& written, std::int64_t lead_id, std::string_view address,
                        std::int64_t sequence_id) {
  const std::string normalised = normalise_address(address);
  if (normalised.empty()) return;
  // Both lists for an address grow together, so the same index in each belongs to the same send.
  // Repeats are kept.
  written.by_address[normalised].push_back(lead_id);
  written.sequences_by_address[normalised].push_back(sequence_id);
  const std::string domain = email_domain(normalised);
  if (is_company_domain(domain)) written.by_domain[domain].push_back(lead_id);
}

// With lead 7, {7, 7} is false and {7, 9} is true; a null or empty list is false. A lead's own
// earlier mail therefore doesn't count as another's.
bool has_other_lead(std::int64_t lead_id, const std::vector<std::int64_t>* leads) noexcept {
  return leads && std::any_of(leads->begin(), leads->end(), [&](std::int64_t id) { return id != lead_id; });
}

bool has_other_sequence(std::int64_t sequence_id, const std::vector<std::int64_t>* sequences) noexcept {
  // Both kinds of id are plain integers, so the test is shared. The 0 kept for a removed lead's
  // mail counts as another sequence: {0} against 5 is true.
  return has_other_lead(sequence_id, sequences);
}

std::optional<std::string> resolve_outreach_sender(db::Connection& conn,
                                                   std::optional<std::string_view> agent_id) {
  const std::string_view agent = agent_id ? core::trim_white_space(*agent_id) : std::string_view();
  if (!agent.empty()) {
    // Agent "a1" reads the key "outreach_from:a1". A blank agent skips this, and a blank or
    // unreadable value falls to the desk's default below.
    if (std::optional<std::string> own =
            trimmed_setting(conn, "SELECT value FROM settings WHERE key = 'outreach_from:' || ?1", agent)) {
      return own;
    }
  }
  return trimmed_setting(conn, "SELECT value FROM settings WHERE key='outreach_from'", std::nullopt);
}

// Nothing is trimmed here, so `email` must come without outer white space, as
// resolve_outreach_sender returns it.
std::optional<std::int64_t> find_account_by_email(db::Connection& conn, std::string_view email) {
  try {
    db::Statement read = conn.prepare("SELECT id FROM accounts WHERE lower(email) = lower(?1)");
    read.bind_all(email);
    if (!read.step()) return std::nullopt;
    return read.column_int(0);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

// Zero or less counts as the first failure. The first four waits add up to 9600 seconds, or 2 h 40
// min. There is no last attempt here: the delay stays at 6 h however high the count goes.
std::int64_t touch_retry_delay(std::int64_t attempts) noexcept {
  if (attempts <= 1) return 120;
  if (attempts == 2) return 480;
  if (attempts == 3) return 1800;
  if (attempts == 4) return 7200;
  return 21600;
}

}  // namespace taveno::leads
