/*
 * Lists the stored outreach templates and replaces one owner's series, with a command wrapper for
 * each that unpacks the arguments. A replacement runs under one hold of the store lock, deleting
 * the old rows before it inserts the new ones, so a step number can be used again.
 */
#include "leads/template_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "leads/json_list.hpp"

namespace taveno::leads {

std::vector<db::TemplateDto2> list_outreach_templates(db::Db& db) {
  return db::lock_db(db, [](db::Connection& c) { return db::query_outreach_templates(c); });
}

void save_outreach_templates(db::Db& db, const std::string& pathway_key,
                             const std::vector<db::TouchIn>& touches,
                             const std::optional<std::string>& agent_id) {
  db::lock_db(db, [&](db::Connection& c) {
    db::Transaction tx(c);
    // A plain = never matches NULL, so both sides go through COALESCE. NULL and '' therefore count
    // as the same owner here, although the insert below keeps whichever was given.
    db::Statement remove = c.prepare(
        "DELETE FROM outreach_templates WHERE pathway_key=?1 AND COALESCE(agent_id,'')=COALESCE(?2,'')");
    remove.bind_all(pathway_key, agent_id);
    remove.run();
    db::Statement insert = c.prepare(
        "INSERT INTO outreach_templates (agent_id, pathway_key, step, day_offset, subject, body) "
        "VALUES (?1,?2,?3,?4,?5,?6)");
    for (const db::TouchIn& touch : touches) {
      // One prepared statement serves the whole loop; SQLite takes new bindings only after a
      // reset.
      insert.reset();
      insert.bind_all(agent_id, pathway_key, touch.step, touch.day_offset, touch.subject, touch.body);
      insert.run();
    }
    tx.commit();
  });
}

nlohmann::ordered_json list_outreach_templates_command(const core::Args&, core::Ctx& ctx) {
  return json_list(list_outreach_templates(ctx.db()));
}

nlohmann::ordered_json save_outreach_templates_command(const core::Args& args, core::Ctx& ctx) {
  save_outreach_templates(ctx.db(), args.text("pathwayKey"), args.records<db::TouchIn>("touches"),
                          args.opt_text("agentId"));
  return nullptr;
}

}  // namespace taveno::leads
