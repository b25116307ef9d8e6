/*
 * Lists, adds, imports and edits lead records in the store. Adding and importing clean and test
 * the address with the same helpers, but adding refuses a bad one with an error and fills in a
 * stored lead, while importing drops it and leaves a stored lead as it is. The setters are single
 * UPDATE statements, three of them run through update_lead. The listing and the import work
 * through the store a slice at a time, so other commands can run in between. The command functions
 * only translate between page arguments and these calls.
 */
#include "leads/lead_commands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/command_args.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/long_walks.hpp"
#include "db/sqlite.hpp"
#include "leads/addresses.hpp"
#include "leads/json_list.hpp"

namespace taveno::leads {
namespace {

// An empty result is what add_lead's upsert reads as not given, so a blank does not overwrite a
// stored name or company.
std::string trimmed_or_empty(const std::optional<std::string>& text) {
  return text ? std::string(core::trim_white_space(*text)) : std::string();
}

// NULL for an absent or blank text.
std::optional<std::string> blank_as_null(const std::optional<std::string>& text) {
  // Blankness is tested on a trimmed view, but the text itself is returned untrimmed: " a7 " keeps
  // its blanks.
  if (!text || core::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

// The statement must take the new value as ?1 and the id as ?2. An absent value is written as
// NULL.
void update_lead(db::Db& db, const char* sql, std::int64_t id, const std::optional<std::string>& value) {
  db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt = c.prepare(sql);
    stmt.bind_all(value, id);
    stmt.run();
  });
}

}  // namespace

std::vector<db::LeadDto> list_leads(db::Db& db, const db::StoreSlices& slices) {
  // Paged by id rather than by offset, so a row deleted between two slices cannot shift later ones
  // out of the listing.
  static const std::string by_id = db::with_tail(db::kLeadQuery, "WHERE id >= ?1 ORDER BY id LIMIT ?2");
  std::vector<db::LeadDto> leads = db::read_by_id(db, "leads list", by_id, slices, db::read_lead_row,
                                                  [](const db::LeadDto& lead) { return lead.id; });
  // The listing's own order, newest first and the higher id first within one second, sorted
  // here rather than by the store: sorting needs every row at once, which one slice never has.
  std::sort(leads.begin(), leads.end(), [](const db::LeadDto& a, const db::LeadDto& b) {
    // The id settles ties, since std::sort promises no order among equals: leads 5 and 9 stored at
    // 200 and lead 12 stored at 100 come out as 9, 5, 12.
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
  });
  return leads;
}

std::int64_t add_lead(db::Db& db, const NewLead& lead) {
  return db::lock_db(db, [&](db::Connection& c) {
    const std::string email = normalise_address(lead.email);
    // Pasted from a web page or a chat, an address can carry characters nobody sees; said
    // apart, so the person knows to type it again rather than look for a typo.
    if (has_hidden_or_look_alike(email)) throw core::AppError::other(kHiddenCharacterText);
    if (!looks_like_email(email) || !is_plain_lead_address(email))
      throw core::AppError::other(kNotAnAddressText);
    // On a known address, NULLIF turns a blank into NULL and COALESCE then keeps the stored value:
    // a blank name leaves "Ann", while "Anna" replaces it. Pathway, source and notes count only
    // for a new row.
    db::Statement insert = c.prepare(
        "INSERT INTO leads (email, name, company, pathway, source, notes) VALUES (?1,?2,?3,?4,?5,?6) "
        "ON CONFLICT(email) DO UPDATE SET name = COALESCE(NULLIF(excluded.name,''), leads.name), "
        "company = COALESCE(NULLIF(excluded.company,''), leads.company)");
    insert.bind_all(email, trimmed_or_empty(lead.name), trimmed_or_empty(lead.company),
                    lead.pathway.value_or("general"), lead.source.value_or("manual"),
                    lead.notes.value_or(""));
    insert.run();
    // Looked up by address because last_insert_rowid would not name the row when the upsert took
    // its update path.
    db::Statement find = c.prepare("SELECT id FROM leads WHERE email=?1");
    find.bind(1, email);
    if (!find.step()) throw core::AppError::db("the lead just written is not in the store");
    return find.column_int(0);
  });
}

std::int64_t import_leads(db::Db& db, const std::vector<db::LeadInput>& rows,
                          const std::optional<std::string>& pathway, const std::optional<std::string>& source,
                          const std::optional<std::string>& agent_id, const db::StoreSlices& slices) {
  const std::string route = pathway.value_or("general");
  const std::string origin = source.value_or("import");
  // Unlike set_lead_agent, the import keeps a non-blank agent id exactly as the page sent it.
  const std::optional<std::string> agent = blank_as_null(agent_id);
  // The addresses are read and checked before the lock is taken: that is most of a row's work.
  struct Plausible {
    std::string email, name, company;
  };
  std::vector<Plausible> plausible;
  plausible.reserve(rows.size());
  for (const db::LeadInput& row : rows) {
    std::string email = normalise_address(row.email);
    // A row with a bad address is dropped without an error; it shows only as a lower count.
    if (!looks_like_email(email) || !is_plain_lead_address(email)) continue;
    plausible.push_back({std::move(email), trimmed_or_empty(row.name), trimmed_or_empty(row.company)});
  }
  // Both live outside the slices: next is the resume point, inserted the running total.
  std::int64_t inserted = 0;
  std::size_t next = 0;
  if (plausible.empty()) return 0;
  db::walk_in_slices(
      db, "lead import", slices,
      [&](db::Connection& c, const db::Slice& slice) {
        db::Transaction tx(c);
        db::Statement insert = c.prepare(
            "INSERT OR IGNORE INTO leads (email, name, company, pathway, source, agent_id) "
            "VALUES (?1,?2,?3,?4,?5,?6)");
        std::optional<core::AppError> failure;
        for (std::size_t taken = 0; next < plausible.size() && !slice.spent(taken); ++taken) {
          const Plausible& row = plausible[next];
          try {
            // SQLite refuses new bindings on a statement that has run until it is reset.
            insert.reset();
            insert.bind_all(row.email, row.name, row.company, route, origin, agent);
            insert.run();
            // An ignored duplicate changes 0 rows and a new lead 1, so three rows with one
            // duplicate add 2. The index moves on only after success, so it still points at a row
            // that failed.
            inserted += c.changes();
            ++next;
          } catch (const core::AppError& e) {
            // Kept and thrown after the commit below; thrown from here it would skip that commit.
            failure = e;
            break;
          }
        }
        // The rows before a failing one stay, as they would have one statement at a time; a store
        // that already rolled the whole transaction back has nothing left to commit.
        if (c.in_transaction()) tx.commit();
        if (failure) throw *failure;
        // True while rows are left, which calls for another slice.
        return next < plausible.size();
      },
      [] {});
  return inserted;
}

void set_lead_pathway(db::Db& db, std::int64_t id, const std::string& pathway) {
  update_lead(db, "UPDATE leads SET pathway=?1 WHERE id=?2", id, pathway);
}

void set_lead_status(db::Db& db, std::int64_t id, const std::string& status) {
  update_lead(db, "UPDATE leads SET status=?1 WHERE id=?2", id, status);
}

void set_lead_agent(db::Db& db, std::int64_t id, const std::optional<std::string>& agent_id) {
  std::optional<std::string> agent;
  if (agent_id) {
    const std::string_view trimmed = core::trim_white_space(*agent_id);
    if (!trimmed.empty()) agent = std::string(trimmed);
  }
  update_lead(db, "UPDATE leads SET agent_id=?1 WHERE id=?2", id, agent);
}

void set_lead_followup(db::Db& db, std::int64_t lead_id, const std::optional<std::int64_t>& at) {
  if (at && *at <= 0) throw core::AppError::other(kBadFollowUpText);
  db::lock_db(db, [&](db::Connection& c) {
    // Here the id is ?1 and the value ?2, the reverse of what update_lead binds.
    db::Statement stmt = c.prepare("UPDATE leads SET follow_up_at=?2 WHERE id=?1");
    stmt.bind_all(lead_id, at);
    stmt.run();
  });
}

nlohmann::ordered_json list_leads_command(const core::Args&, core::Ctx& ctx) {
  return json_list(list_leads(ctx.db()));
}

nlohmann::ordered_json add_lead_command(const core::Args& args, core::Ctx& ctx) {
  // The fields are filled by position and the last five are all optional texts, so their order
  // must follow NewLead.
  return add_lead(ctx.db(),
                  NewLead{args.text("email"), args.opt_text("name"), args.opt_text("company"),
                          args.opt_text("pathway"), args.opt_text("source"), args.opt_text("notes")});
}

nlohmann::ordered_json import_leads_command(const core::Args& args, core::Ctx& ctx) {
  return import_leads(ctx.db(), args.records<db::LeadInput>("rows"), args.opt_text("pathway"),
                      args.opt_text("source"), args.opt_text("agentId"));
}

nlohmann::ordered_json set_lead_pathway_command(const core::Args& args, core::Ctx& ctx) {
  set_lead_pathway(ctx.db(), args.integer("id"), args.text("pathway"));
  return nullptr;
}

nlohmann::ordered_json set_lead_status_command(const core::Args& args, core::Ctx& ctx) {
  set_lead_status(ctx.db(), args.integer("id"), args.text("status"));
  return nullptr;
}

nlohmann::ordered_json set_lead_agent_command(const core::Args& args, core::Ctx& ctx) {
  set_lead_agent(ctx.db(), args.integer("id"), args.opt_text("agentId"));
  return nullptr;
}

nlohmann::ordered_json set_lead_followup_command(const core::Args& args, core::Ctx& ctx) {
  set_lead_followup(ctx.db(), args.integer("leadId"), args.opt_integer("at"));
  return nullptr;
}

}  // namespace taveno::leads
