#pragma once
// Who may be written to, and from which mailbox. One conversation per company: once anybody at
// a company domain has won, refused, been archived, replied or bounced, nobody else there gets
// cold mail. The outreach engine, the batch sender and the sequence commands share these rules;
// the checks that combine them live with their callers. Store reads expect the caller to hold
// the store lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.hpp"

namespace taveno::leads {

// Company domain to who blocks it and why ("someone at Acme has already replied"). The first
// entry made for a domain stays.
using BlockMap = std::unordered_map<std::string, std::string>;

// Every company domain where a lead is won, not interested, archived, replied or bounced (the
// first of these that holds gives the reason), named by the lead's company or, without one, its
// address. Free-mail and dotless domains never block; a failing query blocks nobody, and `read`,
// where given, says whether the closing leads were read at all.
BlockMap blocked_company_domains(db::Connection& conn, bool* read = nullptr);

// The entry blocked_company_domains would hold for `domain` (a company domain, lower-cased),
// without reading every closing lead into a map: what one sequence's start checks.
std::optional<std::string> company_domain_block(db::Connection& conn, std::string_view domain);

// Adds "someone at this company " + reason under the address's company domain when it has no
// entry yet, so the rest of a run treats the company as closed.
void claim_company_domain(BlockMap& blocked, std::string_view address, std::string_view reason);

// The lead records each address and company has been written to from, in the order recorded,
// and the sequences each address was written from (0 for mail of a removed lead, whose sequence
// is gone).
struct WrittenTo {
  std::unordered_map<std::string, std::vector<std::int64_t>> by_address;
  std::unordered_map<std::string, std::vector<std::int64_t>> by_domain;
  std::unordered_map<std::string, std::vector<std::int64_t>> sequences_by_address;
};

// Records that lead `lead_id` was written to at `address` (trimmed, lower-cased; an empty one is
// ignored) from sequence `sequence_id`, and at its company domain when it is one.
void record_recent_send(WrittenTo& written, std::int64_t lead_id, std::string_view address,
                        std::int64_t sequence_id);

// True when `leads` exists and holds an id other than `lead_id`.
bool has_other_lead(std::int64_t lead_id, const std::vector<std::int64_t>* leads) noexcept;
// True when `sequences` exists and holds an id other than `sequence_id`.
bool has_other_sequence(std::int64_t sequence_id, const std::vector<std::int64_t>* sequences) noexcept;

// The mailbox outreach goes out from: the agent's own setting when it is set, else the desk's
// default; nothing when neither holds an address. Not checked against the accounts.
std::optional<std::string> resolve_outreach_sender(db::Connection& conn,
                                                   std::optional<std::string_view> agent_id);

// The account whose address equals `email` in any letter case.
std::optional<std::int64_t> find_account_by_email(db::Connection& conn, std::string_view email);

// Seconds to wait before trying a touch again after its `attempts`-th failed attempt: 2 min,
// 8 min, 30 min, 2 h, then 6 h.
std::int64_t touch_retry_delay(std::int64_t attempts) noexcept;

}  // namespace taveno::leads
