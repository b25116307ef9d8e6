#include "leads/outcome_commands.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "leads/json_list.hpp"
#include "leads/mail_domains.hpp"

namespace taveno::leads {
namespace {

constexpr std::array<std::string_view, 4> kFinalOutcomes = {"won", "lost", "not_interested", "archived"};

bool is_final(std::string_view outcome) {
  return std::find(kFinalOutcomes.begin(), kFinalOutcomes.end(), outcome) != kFinalOutcomes.end();
}

void run(db::Connection& c, const char* sql, std::int64_t id) {
  db::Statement stmt = c.prepare(sql);
  stmt.bind(1, id);
  stmt.run();
}

struct LeadForEntry {
  std::string email;
  std::string company;
  std::optional<std::string> taveno_lead_id;
};

// Nothing when no lead has the id; a lead that is there but does not read is the store's error.
std::optional<LeadForEntry> read_lead_for_entry(db::Connection& c, std::int64_t id) {
  db::Statement stmt =
      c.prepare("SELECT COALESCE(email,''), COALESCE(company,''), taveno_lead_id FROM leads WHERE id=?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return LeadForEntry{stmt.column_text(0), stmt.column_text(1), stmt.column_optional_text(2)};
}

}  // namespace

void set_lead_outcome(db::Db& db, std::int64_t lead_id, const std::optional<std::string>& outcome) {
  db::lock_db(db, [&](db::Connection& c) {
    const std::string_view trimmed = outcome ? core::trim_white_space(*outcome) : std::string_view();
    db::Statement set = c.prepare("UPDATE leads SET outcome=?2 WHERE id=?1");
    if (trimmed.empty()) {
      // Clearing reopens nothing: closed sequences stay closed.
      set.bind_all(lead_id, nullptr);
      set.run();
      return;
    }
    if (trimmed != "interested" && trimmed != "not_now" && !is_final(trimmed)) {
      throw core::AppError::other("unknown lead outcome '" + std::string(trimmed) + "'");
    }
    set.bind_all(lead_id, trimmed);
    set.run();
    if (is_final(trimmed)) run(c, "UPDATE leads SET follow_up_at=NULL WHERE id=?1", lead_id);
    if (trimmed == "interested") return;
    run(c, "UPDATE sequences SET status='replied' WHERE lead_id=?1 AND status IN ('active','paused','draft')",
        lead_id);
    // A touch the engine has just claimed ("sending") is stopped like the others.
    run(c,
        "UPDATE sequence_touches SET status='stopped' WHERE status IN "
        "('scheduled','sending','failed','pending') "
        "AND sequence_id IN (SELECT id FROM sequences WHERE lead_id=?1)",
        lead_id);
  });
}

void delete_lead(db::Db& db, std::int64_t id, const std::optional<std::string>& reason,
                 const std::optional<std::string>& note) {
  db::lock_db(db, [&](db::Connection& c) {
    const std::string_view why = reason ? core::trim_white_space(*reason) : std::string_view();
    if (!why.empty()) {
      if (const std::optional<LeadForEntry> lead = read_lead_for_entry(c, id)) {
        // A person at a company blocks the company; a free-mail user or a dead address only itself.
        std::optional<std::string> domain = email_domain(lead->email);
        if (domain->empty() || is_consumer_mail_domain(*domain) || why == "bounced") domain.reset();
        std::optional<std::string> remark;
        if (note && !core::trim_white_space(*note).empty())
          remark = std::string(core::trim_white_space(*note));
        db::Statement insert = c.prepare(
            "INSERT INTO lead_rejections (email, domain, company, reason, note, taveno_lead_id) "
            "VALUES (?1,?2,?3,?4,?5,?6)");
        insert.bind_all(core::unicode_lower(lead->email), domain, lead->company, why, remark,
                        lead->taveno_lead_id);
        insert.run();
      }
    }
    // What went out outlives the lead: the daily caps, the warm-up, the bounce pause and the
    // written-to checks count it, and removing a bounced lead must not lift a pause or free a
    // day's room. Kept and deleted together, so a removal cut short counts nothing twice.
    db::Transaction tx(c);
    std::int64_t base = 0;
    {
      db::Statement top = c.prepare("SELECT COALESCE(MAX(conversation),0) FROM removed_sends");
      if (top.step()) base = top.column_int(0);
    }
    // A touch on the wire is counted as sent now, from the mailbox its claim named: the engine
    // books its outcome by the touch's id, which is gone with the lead.
    db::Statement keep = c.prepare(
        "INSERT INTO removed_sends (conversation, lead_id, email, sent_from, sent_at, bounce_kind) SELECT ?2 "
        "+ s.id, s.lead_id, lower(COALESCE(l.email,'')), CASE WHEN t.status = 'sent' THEN t.sent_from ELSE "
        "COALESCE(NULLIF(t.sent_from,''), t.attempted_from) END, CASE WHEN t.status = 'sent' THEN t.sent_at "
        "ELSE ?3 END, s.bounce_kind FROM sequence_touches t JOIN sequences s ON s.id = t.sequence_id LEFT "
        "JOIN leads l ON l.id = s.lead_id WHERE s.lead_id = ?1 AND t.status IN ('sent','sending')");
    keep.bind_all(id, base, core::unix_seconds_now());
    keep.run();
    run(c, "DELETE FROM sequence_touches WHERE sequence_id IN (SELECT id FROM sequences WHERE lead_id=?1)",
        id);
    run(c, "DELETE FROM sequences WHERE lead_id=?1", id);
    run(c, "DELETE FROM leads WHERE id=?1", id);
    tx.commit();
  });
}

void undo_lead_rejection(db::Db& db, std::int64_t id) {
  db::lock_db(db, [&](db::Connection& c) { run(c, "DELETE FROM lead_rejections WHERE id=?1", id); });
}

std::vector<db::RejectionDto> list_lead_rejections(db::Db& db) {
  return db::lock_db(db, [](db::Connection& c) { return db::query_lead_rejections(c); });
}

nlohmann::ordered_json set_lead_outcome_command(const core::Args& args, core::Ctx& ctx) {
  set_lead_outcome(ctx.db(), args.integer("leadId"), args.opt_text("outcome"));
  return nullptr;
}

nlohmann::ordered_json delete_lead_command(const core::Args& args, core::Ctx& ctx) {
  delete_lead(ctx.db(), args.integer("id"), args.opt_text("reason"), args.opt_text("note"));
  return nullptr;
}

nlohmann::ordered_json undo_lead_rejection_command(const core::Args& args, core::Ctx& ctx) {
  undo_lead_rejection(ctx.db(), args.integer("id"));
  return nullptr;
}

nlohmann::ordered_json list_lead_rejections_command(const core::Args&, core::Ctx& ctx) {
  return json_list(list_lead_rejections(ctx.db()));
}

}  // namespace taveno::leads
