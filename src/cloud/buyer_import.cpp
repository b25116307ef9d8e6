// Released buyers into leads: the do-not-contact list first (nothing is imported without it),
// then the released buyers, read in pages (at most kListingPageLimit requests a pass, the next
// pass going on where this one stopped) and upserted by address in short holds of the store lock.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/access_tokens.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/sync_phases.hpp"
#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "db/long_walks.hpp"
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

std::string key_of(std::string_view text) {
  return core::unicode_lower(core::trim_white_space(text));
}

CloudReply get_or_fail(const db::Conn& conn, const std::string& path) {
  CloudCall call;
  call.path = path;
  call.bearer = taveno_refresh_session(conn);
  return sync_request(conn, call);
}

std::optional<Suppressions> read_suppressions(const std::string& body) {
  std::vector<db::Suppression> list;
  try {
    list = db::read_json<std::vector<db::Suppression>>(body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    return std::nullopt;
  }
  Suppressions out;
  for (const db::Suppression& entry : list) {
    if (entry.domain && !key_of(*entry.domain).empty()) out.domains.insert(key_of(*entry.domain));
    if (entry.company && !key_of(*entry.company).empty()) out.companies.insert(key_of(*entry.company));
  }
  return out;
}

struct ReleasedBuyers {
  std::vector<db::AgentLead> readable;
  std::size_t unreadable = 0;  // rows that are not an AgentLead (nested too deep, a wrong type)
  std::string first_fault;     // the reader's text for the first of them
};

// Where the released buyers' listing of a sign-in goes on at the next pass, when a pass stopped
// at the page bound. Memory only: after a restart the listing is read from the start again.
std::size_t& resume_row(const db::Conn& agents) {
  static std::map<std::string, std::size_t> rows;
  return rows[agents.url + '\n' + agents.email];
}
std::mutex& resume_lock() {
  static std::mutex m;
  return m;
}

// The released buyers, read page by page and row by row: a row that does not read is left out
// and counted, so the others are still imported.
ReleasedBuyers read_released_buyers(const db::Conn& agents) {
  CloudCall call;
  call.path = std::string(kReleasedBuyersPath) + "&order=id";
  call.bearer = taveno_refresh_session(agents);
  ReleasedBuyers out;
  ListingStart start;
  {
    std::lock_guard<std::mutex> g(resume_lock());
    start.offset = resume_row(agents);
  }
  const ListingEnd end = sync_listing(
      agents, call,
      [&](const CloudReply& page) {
        if (!page.success()) {
          throw core::AppError::other("Couldn't load your buyers (" + status_text(page.status) + "). " +
                                      body_excerpt(page.body, 160));
        }
        std::vector<std::string_view> rows;
        try {
          rows = db::outside_array_elements(page.body);
        } catch (const db::JsonReadError&) {
          throw core::AppError::other(kDecodingErrorText);
        }
        for (std::string_view row : rows) {
          try {
            out.readable.push_back(db::read_json<db::AgentLead>(row, db::ErrorPosition::Appended));
          } catch (const db::JsonReadError& e) {
            if (out.unreadable++ == 0) out.first_fault = e.text();
          }
        }
        return rows.size();
      },
      start);
  std::lock_guard<std::mutex> g(resume_lock());
  resume_row(agents) = end.complete ? 0 : end.next_offset;
  return out;
}

// The statements of one slice of the import, each prepared at its first use and then reused:
// preparing the upsert cost more than running it.
class SliceStatements {
 public:
  explicit SliceStatements(db::Connection& c) : conn_(c) {}
  db::Statement& rejected() { return ready(rejected_, kRejected); }
  db::Statement& stored() { return ready(stored_, kStored); }
  db::Statement& upsert() { return ready(upsert_, kUpsertLead); }
  db::Statement& update_by_id() { return ready(by_id_, kUpdateLeadById); }

 private:
  static constexpr const char* kRejected =
      "SELECT EXISTS(SELECT 1 FROM lead_rejections WHERE lower(email)=?1 OR (domain IS NOT NULL AND "
      "domain=?2))";
  static constexpr const char* kStored =
      "SELECT id, email = ?1 FROM leads WHERE lower(email)=lower(?1) ORDER BY (email = ?1) DESC, id LIMIT 1";
  db::Statement& ready(std::optional<db::Statement>& s, const char* sql) {
    if (s) {
      s->reset();
    } else {
      s.emplace(conn_.prepare(sql));
    }
    return *s;
  }
  db::Connection& conn_;
  std::optional<db::Statement> rejected_, stored_, upsert_, by_id_;
};

bool rejected_before(SliceStatements& statements, const std::string& address, const std::string& domain) {
  // A failing statement ends the pass: a rejection that cannot be checked is never imported past.
  db::Statement& s = statements.rejected();
  s.bind_all(address, domain);
  return s.step() && s.column_int(0) != 0;
}

struct StoredLead {
  std::int64_t id = 0;
  bool same_spelling = false;
};

// The lead of this address in any letter case, the one spelt exactly so first; none when there
// is none or the lookup fails (the upsert then decides).
std::optional<StoredLead> stored_lead(SliceStatements& statements, const std::string& address) {
  try {
    db::Statement& s = statements.stored();
    s.bind(1, address);
    if (!s.step()) return std::nullopt;
    return StoredLead{s.column_int(0), s.column_int(1) != 0};
  } catch (const core::AppError&) {
    return StoredLead{0, true};
  }
}

void import_one(SliceStatements& statements, const db::AgentLead& b, const Suppressions& blocked,
                TavenoSyncResult& result) {
  static const nlohmann::ordered_json kNone;
  const nlohmann::ordered_json& contact = b.public_contact ? *b.public_contact : kNone;
  const std::string company = b.company.value_or("");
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

  if (blocked.domains.contains(domain) || blocked.companies.contains(key_of(company)) ||
      rejected_before(statements, address, domain)) {
    ++result.suppressed;
    return;
  }

  const std::string pathway =
      core::trim_white_space(b.pathway.value_or("")).empty() ? std::string("general") : *b.pathway;
  std::string suggested;
  if (contact.is_object()) {
    if (auto it = contact.find("suggested_person"); it != contact.end()) suggested = db::dump_json(*it);
  }
  const std::string qualification = b.qualification ? db::dump_json(*b.qualification) : std::string();

  const std::optional<StoredLead> stored = stored_lead(statements, address);
  const bool by_id = stored && !stored->same_spelling;
  db::Statement& s = by_id ? statements.update_by_id() : statements.upsert();
  s.bind_all(address, db::contact_text(contact, "name"), core::trimmed(company), pathway, b.id,
             core::trimmed(b.draft_message.value_or("")), core::trimmed(b.fit_reason.value_or("")),
             qualification, core::trimmed(b.country.value_or("")), b.agent_id, suggested,
             db::contact_text(contact, "source"));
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

  const ReleasedBuyers buyers = read_released_buyers(agents);
  // A buyer the vendor's side wrote wrongly is its fault, not the other buyers': they are imported
  // and the pass goes on; the one line says how many were left out.
  if (buyers.unreadable > 0) {
    core::append_debug_log("taveno: skipped " + std::to_string(buyers.unreadable) +
                           " released buyer(s) that could not be read; the first: " +
                           core::escape_for_log(body_excerpt(buyers.first_fault, 200)));
  }
  // Upserted a slice at a time, each slice one transaction, so a long list never holds the store
  // lock for long and costs one commit a slice rather than one a buyer (every lookup goes through
  // the address indexes, so a slice's work does not grow with the store). A failing lookup or
  // upsert ends the walk with its error; the buyers before it, in its slice and the earlier ones,
  // stay written.
  std::size_t next = 0;
  const db::StoreSlices slices;
  db::walk_in_slices(
      db, "buyer import", slices,
      [&](db::Connection& c, const db::Slice& slice) {
        db::Transaction tx(c);
        try {
          SliceStatements statements(c);
          for (std::size_t taken = 0; next < buyers.readable.size() && !slice.spent(taken); ++taken)
            import_one(statements, buyers.readable[next++], *blocked, result);
        } catch (const core::AppError&) {
          // The failed statement undid only itself: the slice's earlier buyers are kept.
          try {
            tx.commit();
          } catch (const core::AppError&) {
            // Rolled back with the transaction; the first error is the one to tell.
          }
          throw;
        }
        tx.commit();
        return next < buyers.readable.size();
      },
      [] {});
}

}  // namespace taveno::cloud
