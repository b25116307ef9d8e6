/*
 * Reduces each agent's pathways to one: it picks the key to keep, then for every other key gathers
 * the templates in memory, moves the leads and deletes the rows. The gathered copies reach the
 * settings table after the last agent, just before the commit, so deletions and backup are stored
 * together or not at all. The report is counted along the way.
 */
#include "leads/route_collapse.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "core/trusted_json.hpp"
#include "db/db.hpp"
#include "db/rows_engine.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"

namespace taveno::leads {
namespace {

// Index of the pathway to keep: the one keyed exactly `keep`, else the most leads, and on
// equal counts the later (newer) one.
std::size_t kept_index(const std::vector<db::TextIntRow>& pathways, const std::string& keep) {
  // An empty list also gives 0, so the caller must rule that out before indexing.
  std::size_t best = 0;
  for (std::size_t i = 0; i < pathways.size(); ++i) {
    if (pathways[i].first == keep) return i;
    // With counts 3, 5, 5 the index goes 0, 1, 2; a plain > would stop at 1, the older of the
    // equals.
    if (pathways[i].second >= pathways[best].second) best = i;
  }
  return best;
}

// The agent is ?1 and the key ?2; ?3 is bound only when `kept_key` is given, so only SQL that
// names ?3 may be run with it.
std::int64_t run_route(db::Connection& c, const char* sql, const std::string& agent, const std::string& key,
                       const std::string* kept_key = nullptr) {
  db::Statement stmt = c.prepare(sql);
  stmt.bind_all(agent, key);
  if (kept_key) stmt.bind(3, *kept_key);
  stmt.run();
  return c.changes();
}

// Appends the run's items to the stored backup. A NULL value does not read as text and fails
// the run; a value that is not a JSON array counts as empty.
void append_backup(db::Connection& c, const nlohmann::json& items) {
  nlohmann::json backup = nlohmann::json::array();
  db::Statement read = c.prepare("SELECT value FROM settings WHERE key='routes_backup_v1'");
  if (read.step()) {
    // The backup this code wrote on an earlier run.
    std::optional<nlohmann::json> stored = core::read_trusted_json(read.column_text(0));
    if (stored && stored->is_array()) backup = std::move(*stored);
  }
  // Added one by one, because pushing `items` whole would nest an array inside the backup.
  for (const nlohmann::json& item : items) backup.push_back(item);
  db::Statement write = c.prepare(
      "INSERT INTO settings (key, value) VALUES ('routes_backup_v1', ?1) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw and so undo
  // the whole collapse.
  write.bind(1, backup.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  write.run();
}

}  // namespace

nlohmann::ordered_json to_json(const CollapseReport& report) {
  return {{"agents_collapsed", report.agents_collapsed},
          {"routes_removed", report.routes_removed},
          {"leads_moved", report.leads_moved},
          {"touches_backed_up", report.touches_backed_up},
          {"kept", report.kept}};
}

CollapseReport collapse_routes(db::Db& db, const std::string& keep) {
  return db::lock_db(db, [&](db::Connection& c) {
    db::Transaction tx(c);
    CollapseReport report;
    nlohmann::json backup_items = nlohmann::json::array();
    for (const std::string& agent : db::query_pathway_agents(c)) {
      const std::vector<db::TextIntRow> pathways = db::query_agent_pathway_lead_counts(c, agent);
      if (pathways.empty()) continue;
      if (pathways.size() == 1) {
        // A lone pathway stays even when its key is not `keep`.
        report.kept.push_back(agent + ":" + pathways.front().first + " (already one)");
        continue;
      }
      const std::string kept_key = pathways[kept_index(pathways, keep)].first;
      for (const db::TextIntRow& pathway : pathways) {
        const std::string& key = pathway.first;
        if (key == kept_key) continue;
        // Read before the deletes below, and counted before the move empties the list. A route
        // without templates still gets a backup entry.
        std::vector<nlohmann::json> touches = db::query_route_templates(c, agent, key);
        report.touches_backed_up += static_cast<std::int64_t>(touches.size());
        backup_items.push_back({{"agent_id", agent}, {"route", key}, {"touches", std::move(touches)}});
        report.leads_moved +=
            run_route(c, "UPDATE leads SET pathway = ?3 WHERE COALESCE(agent_id,'') = ?1 AND pathway = ?2",
                      agent, key, &kept_key);
        run_route(c, "DELETE FROM outreach_templates WHERE COALESCE(agent_id,'') = ?1 AND pathway_key = ?2",
                  agent, key);
        run_route(c, "DELETE FROM pathways WHERE COALESCE(agent_id,'') = ?1 AND key = ?2", agent, key);
        ++report.routes_removed;
      }
      // If two routes went and their updates changed 2 and 1 leads, this agent added 2 to
      // routes_removed and 3 to leads_moved.
      ++report.agents_collapsed;
      report.kept.push_back(agent + ":" + kept_key);
    }
    // When no route was removed, the stored setting is neither created nor rewritten.
    if (!backup_items.empty()) append_backup(c, backup_items);
    tx.commit();
    return report;
  });
}

nlohmann::ordered_json collapse_routes_command(const core::Args& args, core::Ctx& ctx) {
  return to_json(collapse_routes(ctx.db(), args.text("keep")));
}

}  // namespace taveno::leads
