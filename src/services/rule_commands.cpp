/*
 * Keeps the inbox rules table for the page's rule editor. Each command runs its one statement
 * under the store lock and shares nothing with the others but that table. Field and action values
 * go in as they come, with no check here that they make sense.
 */
#include "services/rule_commands.hpp"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"
#include "db/rows_lists.hpp"
#include "db/sqlite.hpp"

namespace taveno::services {

nlohmann::ordered_json list_rules(const core::Args&, core::Ctx& ctx) {
  const std::vector<db::RuleDto> rules =
      db::lock_db(ctx.db(), [](db::Connection& conn) { return db::query_rules(conn); });
  // Starts as an array, so an empty table answers [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::RuleDto& rule : rules) out.push_back(db::to_json(rule));
  return out;
}

nlohmann::ordered_json save_rule(const core::Args& args, core::Ctx& ctx) {
  const db::RuleInput& input = args.record<db::RuleInput>("input");
  // The only text changed on the way in: "  Work " is stored as "Work".
  const std::string action_arg(core::trim_white_space(input.action_arg));
  const std::int64_t enabled = input.enabled ? 1 : 0;
  return db::lock_db(ctx.db(), [&](db::Connection& conn) -> std::int64_t {
    // With an id the row is overwritten in all its columns, so the page must send the whole rule.
    if (input.id) {
      db::Statement stmt = conn.prepare(
          "UPDATE rules SET name=?1, enabled=?2, match_field=?3, match_op=?4, match_value=?5, action=?6, "
          "action_arg=?7 WHERE id=?8");
      stmt.bind_all(input.name, enabled, input.match_field, input.match_op, input.match_value, input.action,
                    action_arg, *input.id);
      stmt.run();
      return *input.id;
    }
    db::Statement stmt = conn.prepare(
        "INSERT INTO rules (name, enabled, match_field, match_op, match_value, action, action_arg) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7)");
    stmt.bind_all(input.name, enabled, input.match_field, input.match_op, input.match_value, input.action,
                  action_arg);
    stmt.run();
    // Read under the same lock as the INSERT; after the lock is let go, another insert on this
    // connection could change the answer.
    return conn.last_insert_rowid();
  });
}

nlohmann::ordered_json delete_rule(const core::Args& args, core::Ctx& ctx) {
  const std::int64_t id = args.integer("id");
  db::lock_db(ctx.db(), [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare("DELETE FROM rules WHERE id=?1");
    stmt.bind(1, id);
    stmt.run();
  });
  return nullptr;
}

}  // namespace taveno::services
