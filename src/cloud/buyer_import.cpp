// Released buyers into leads: the do-not-contact list first (nothing is imported without it),
// then the released buyers, upserted by address under one store-lock hold.
#include <set>
#include <string>
#include <vector>

#include "cloud/access_tokens.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/sync_phases.hpp"
#include "core/app_error.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"

namespace taveno::cloud {
namespace {

constexpr const char* kSuppressionsPath = "/rest/v1/suppressions?select=company,domain";
constexpr const char* kReleasedBuyersPath =
    "/rest/v1/leads_app?outreach_ready=eq.true&released_to_outreach=eq.true&select=id,agent_id,company,"
    "country,buyer_type,public_contact,pathway,draft_message,fit_reason,qualification";
constexpr const char* kNoSuppressionsText =
    "Couldn't read the do-not-contact list — refusing to import buyers without it.";

constexpr const char* kUpsertLead =
    "INSERT INTO leads (email, name, company, pathway, source, taveno_lead_id, agent_draft, agent_fit, "
    "agent_qualification, country, agent_id, suggested_person, contact_source) VALUES "
    "(?1,?2,?3,?4,'tavenoagents',?5,?6,?7,?8,?9,?10,?11,?12) ON CONFLICT(email) DO UPDATE SET name = "
    "COALESCE(NULLIF(excluded.name,''), leads.name), company = COALESCE(NULLIF(excluded.company,''), "
    "leads.company), taveno_lead_id = COALESCE(excluded.taveno_lead_id, leads.taveno_lead_id), agent_draft = "
    "COALESCE(NULLIF(excluded.agent_draft,''), leads.agent_draft), agent_fit = "
    "COALESCE(NULLIF(excluded.agent_fit,''), leads.agent_fit), agent_qualification = "
    "COALESCE(NULLIF(excluded.agent_qualification,''), leads.agent_qualification), country = "
    "COALESCE(NULLIF(excluded.country,''), leads.country), agent_id = COALESCE(excluded.agent_id, "
    "leads.agent_id), suggested_person = COALESCE(NULLIF(excluded.suggested_person,''), "
    "leads.suggested_person), contact_source = COALESCE(NULLIF(excluded.contact_source,''), "
    "leads.contact_source)";
// The same update for a lead stored under another spelling of the address, so one person never
// gets two rows. It takes the upsert's parameters: ?1 (the address) and ?4 (the pathway) are
// bound but not written, as a stored lead keeps its own.
constexpr const char* kUpdateLeadById =
    "UPDATE leads SET name = COALESCE(NULLIF(?2,''), name), company = COALESCE(NULLIF(?3,''), company), "
    "taveno_lead_id = COALESCE(?5, taveno_lead_id), agent_draft = COALESCE(NULLIF(?6,''), agent_draft), "
    "agent_fit = COALESCE(NULLIF(?7,''), agent_fit), agent_qualification = COALESCE(NULLIF(?8,''), "
    "agent_qualification), country = COALESCE(NULLIF(?9,''), country), agent_id = COALESCE(?10, agent_id), "
    "suggested_person = COALESCE(NULLIF(?11,''), suggested_person), contact_source = "
    "COALESCE(NULLIF(?12,''), "
    "contact_source) WHERE id = ?13";

struct Suppressions {
  std::set<std::string> domains;
  std::set<std::string> companies;
};

struct Buyer {
  std::string id;
  std::optional<std::string> agent_id;
  std::string company;
  std::string country;
  std::string pathway;
  std::string draft_message;
  std::string fit_reason;
  // As received, key order kept: they are stored as the agents wrote them.
  nlohmann::ordered_json public_contact;  // null when absent
  nlohmann::ordered_json qualification;   // null when absent
};

std::string key_of(std::string_view text) {
  return core::unicode_lower(core::trim_white_space(text));
}

std::string trimmed(std::string_view text) {
  return std::string(core::trim_white_space(text));
}

CloudReply get_or_fail(const db::Conn& conn, const std::string& path) {
  CloudCall call;
  call.path = path;
  call.bearer = taveno_refresh_session(conn);
  return sync_request(conn, call);
}

// An optional member that must be a text when present; false for any other type.
template <class Json>
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}

std::optional<Suppressions> read_suppressions(const std::string& body) {
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  Suppressions out;
  for (const nlohmann::json& entry : parsed) {
    if (!entry.is_object()) return std::nullopt;
    std::optional<std::string> company;
    std::optional<std::string> domain;
    if (!read_optional_text(entry, "company", company) || !read_optional_text(entry, "domain", domain))
      return std::nullopt;
    if (domain && !key_of(*domain).empty()) out.domains.insert(key_of(*domain));
    if (company && !key_of(*company).empty()) out.companies.insert(key_of(*company));
  }
  return out;
}

std::optional<std::vector<Buyer>> read_buyers(const std::string& body) {
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<Buyer> out;
  for (const nlohmann::ordered_json& entry : parsed) {
    if (!entry.is_object()) return std::nullopt;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    Buyer b;
    b.id = id->get<std::string>();
    std::optional<std::string> company, country, buyer_type, pathway, draft, fit;
    if (!read_optional_text(entry, "agent_id", b.agent_id) ||
        !read_optional_text(entry, "company", company) || !read_optional_text(entry, "country", country) ||
        !read_optional_text(entry, "buyer_type", buyer_type) ||
        !read_optional_text(entry, "pathway", pathway) ||
        !read_optional_text(entry, "draft_message", draft) || !read_optional_text(entry, "fit_reason", fit))
      return std::nullopt;
    b.company = company.value_or("");
    b.country = country.value_or("");
    b.pathway = pathway.value_or("");
    b.draft_message = draft.value_or("");
    b.fit_reason = fit.value_or("");
    if (auto it = entry.find("public_contact"); it != entry.end()) b.public_contact = *it;
    if (auto it = entry.find("qualification"); it != entry.end()) b.qualification = *it;
    out.push_back(std::move(b));
  }
  return out;
}

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string contact_text(const nlohmann::ordered_json& contact, const char* key) {
  if (!contact.is_object()) return {};
  auto it = contact.find(key);
  return it != contact.end() && it->is_string() ? trimmed(it->get_ref<const std::string&>()) : std::string();
}

bool rejected_before(db::Connection& c, const std::string& address, const std::string& domain) {
  // A failing statement ends the pass: a rejection that cannot be checked is never imported past.
  db::Statement s = c.prepare(
      "SELECT EXISTS(SELECT 1 FROM lead_rejections WHERE lower(email)=?1 OR (domain IS NOT NULL AND "
      "domain=?2))");
  s.bind_all(address, domain);
  return s.step() && s.column_int(0) != 0;
}

struct StoredLead {
  std::int64_t id = 0;
  bool same_spelling = false;
};

// The lead of this address in any letter case, the one spelt exactly so first; none when there
// is none or the lookup fails (the upsert then decides).
std::optional<StoredLead> stored_lead(db::Connection& c, const std::string& address) {
  try {
    db::Statement s = c.prepare(
        "SELECT id, email = ?1 FROM leads WHERE lower(email)=lower(?1) ORDER BY (email = ?1) DESC, id LIMIT "
        "1");
    s.bind(1, address);
    if (!s.step()) return std::nullopt;
    return StoredLead{s.column_int(0), s.column_int(1) != 0};
  } catch (const core::AppError&) {
    return StoredLead{0, true};
  }
}

void import_one(db::Connection& c, const Buyer& b, const Suppressions& blocked, TavenoSyncResult& result) {
  const nlohmann::ordered_json& contact = b.public_contact;
  std::string address;
  if (contact.is_object()) {
    auto it = contact.find("email");
    if (it != contact.end() && it->is_string()) address = key_of(it->get_ref<const std::string&>());
  }
  const std::size_t at = address.find('@');
  if (address.empty() || at == std::string::npos) return;
  const std::size_t second = address.find('@', at + 1);
  const std::string domain =
      address.substr(at + 1, second == std::string::npos ? std::string::npos : second - at - 1);

  if (blocked.domains.contains(domain) || blocked.companies.contains(key_of(b.company)) ||
      rejected_before(c, address, domain)) {
    ++result.suppressed;
    return;
  }

  const std::string pathway = core::trim_white_space(b.pathway).empty() ? std::string("general") : b.pathway;
  std::string suggested;
  if (contact.is_object()) {
    if (auto it = contact.find("suggested_person"); it != contact.end()) suggested = compact(*it);
  }
  const std::string qualification = b.qualification.is_null() ? std::string() : compact(b.qualification);

  const std::optional<StoredLead> stored = stored_lead(c, address);
  const bool by_id = stored && !stored->same_spelling;
  db::Statement s = c.prepare(by_id ? kUpdateLeadById : kUpsertLead);
  s.bind_all(address, contact_text(contact, "name"), trimmed(b.company), pathway, b.id,
             trimmed(b.draft_message), trimmed(b.fit_reason), qualification, trimmed(b.country), b.agent_id,
             suggested, contact_text(contact, "source"));
  if (by_id) s.bind(13, stored->id);
  s.run();
  if (!stored) ++result.pulled;
}

}  // namespace

void import_released_buyers(db::Db& db, const db::Conn& agents, TavenoSyncResult& result) {
  const CloudReply listed = get_or_fail(agents, kSuppressionsPath);
  if (!listed.success()) throw core::AppError::other(kNoSuppressionsText);
  const std::optional<Suppressions> blocked = read_suppressions(listed.body);
  // A list that does not read could hide anyone the user or the vendor excluded.
  if (!blocked) throw core::AppError::other(kNoSuppressionsText);

  const CloudReply released = get_or_fail(agents, kReleasedBuyersPath);
  if (!released.success()) {
    throw core::AppError::other("Couldn't load your buyers (" + status_text(released.status) + "). " +
                                body_excerpt(released.body, 160));
  }
  const std::optional<std::vector<Buyer>> buyers = read_buyers(released.body);
  if (!buyers) throw core::AppError::other(kDecodingErrorText);

  db::lock_db(db, [&](db::Connection& c) {
    for (const Buyer& b : *buyers) import_one(c, b, *blocked, result);
  });
}

}  // namespace taveno::cloud
