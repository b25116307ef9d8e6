#include "leads/eligibility.hpp"

#include <algorithm>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "leads/addresses.hpp"
#include "leads/mail_domains.hpp"

namespace taveno::leads {

namespace {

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
    return std::string(trimmed);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

}  // namespace

BlockMap blocked_company_domains(db::Connection& conn) {
  BlockMap blocked;
  try {
    db::Statement rows = conn.prepare(
        "SELECT lower(COALESCE(email,'')), COALESCE(NULLIF(company,''), email, ''), CASE WHEN outcome = "
        "'won' "
        "THEN 'is already your client' WHEN outcome = 'not_interested' THEN 'said they are not interested' "
        "WHEN "
        "outcome = 'archived' THEN 'was archived' WHEN replied_at IS NOT NULL THEN 'has already replied' "
        "WHEN "
        "status = 'bounced' THEN 'bounced' ELSE NULL END FROM leads WHERE outcome IN "
        "('won','not_interested','archived') OR replied_at IS NOT NULL OR status = 'bounced'");
    while (rows.step()) {
      try {
        const std::optional<std::string> reason = rows.column_optional_text(2);
        if (!reason) continue;
        const std::string domain = email_domain(rows.column_text(0));
        if (!is_company_domain(domain) || blocked.contains(domain)) continue;
        blocked.emplace(domain, "someone at " + rows.column_text(1) + " " + *reason);
      } catch (const core::AppError&) {
        // An unreadable row blocks nobody.
      }
    }
  } catch (const core::AppError&) {
    return {};
  }
  return blocked;
}

void claim_company_domain(BlockMap& blocked, std::string_view address, std::string_view reason) {
  const std::string domain = email_domain(address);
  if (!is_company_domain(domain) || blocked.contains(domain)) return;
  blocked.emplace(domain, "someone at this company " + std::string(reason));
}

void record_recent_send(WrittenTo& written, std::int64_t lead_id, std::string_view address) {
  const std::string normalised = normalise_address(address);
  if (normalised.empty()) return;
  written.by_address[normalised].push_back(lead_id);
  const std::string domain = email_domain(normalised);
  if (is_company_domain(domain)) written.by_domain[domain].push_back(lead_id);
}

bool has_other_lead(std::int64_t lead_id, const std::vector<std::int64_t>* leads) noexcept {
  return leads && std::any_of(leads->begin(), leads->end(), [&](std::int64_t id) { return id != lead_id; });
}

std::optional<std::string> resolve_outreach_sender(db::Connection& conn,
                                                   std::optional<std::string_view> agent_id) {
  const std::string_view agent = agent_id ? core::trim_white_space(*agent_id) : std::string_view();
  if (!agent.empty()) {
    if (std::optional<std::string> own =
            trimmed_setting(conn, "SELECT value FROM settings WHERE key = 'outreach_from:' || ?1", agent)) {
      return own;
    }
  }
  return trimmed_setting(conn, "SELECT value FROM settings WHERE key='outreach_from'", std::nullopt);
}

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

std::int64_t touch_retry_delay(std::int64_t attempts) noexcept {
  if (attempts <= 1) return 120;
  if (attempts == 2) return 480;
  if (attempts == 3) return 1800;
  if (attempts == 4) return 7200;
  return 21600;
}

}  // namespace taveno::leads
