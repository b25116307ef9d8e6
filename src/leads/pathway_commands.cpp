#include "leads/pathway_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"
#include "leads/json_list.hpp"

namespace taveno::leads {
namespace {

// A seeding list that cannot be read at all is taken as empty.
template <class Query>
auto rows_or_none(db::Connection& c, Query query) -> decltype(query(c)) {
  try {
    return query(c);
  } catch (const core::AppError&) {
    return {};
  }
}

// Runs the seeding insert `sql` once per item, bound by `bind`, passing over an item whose
// insert fails; answers how many pathways it added. An insert that does not prepare seeds nothing.
template <class Items, class Bind>
std::int64_t seed_each(db::Connection& c, const char* sql, const Items& items, Bind bind) {
  if (items.empty()) return 0;
  std::int64_t added = 0;
  try {
    db::Statement insert = c.prepare(sql);
    for (const auto& item : items) {
      insert.reset();
      bind(insert, item);
      try {
        insert.run();
        added += c.changes();
      } catch (const core::AppError&) {
        // Seeding is best effort: the next listing tries this one again.
      }
    }
  } catch (const core::AppError&) {
    // Nothing is seeded; the listing itself still runs.
  }
  return added;
}

// Restores the pathways agents' leads still point at; answers how many it added.
std::int64_t seed_missing_routes(db::Connection& c) {
  const std::int64_t routes =
      seed_each(c,
                "INSERT INTO pathways (agent_id, key, label, description, sort) VALUES (?1,?2,?3,'',100) "
                "ON CONFLICT(COALESCE(agent_id,''), key) DO NOTHING",
                rows_or_none(c, db::query_missing_routes), [](db::Statement& insert, const auto& route) {
                  insert.bind_all(route.second, route.first, route_label(route.first));
                });
  // Only after the routes: an agent whose leads name a key has that key by now, so only agents
  // whose leads all have an empty pathway get a `general` one here.
  const std::int64_t defaults = seed_each(
      c,
      "INSERT INTO pathways (agent_id, key, label, description, sort) VALUES (?1,'general','General','',0) "
      "ON CONFLICT(COALESCE(agent_id,''), key) DO NOTHING",
      rows_or_none(c, db::query_agents_without_pathway),
      [](db::Statement& insert, const std::string& agent) { insert.bind(1, agent); });
  return routes + defaults;
}

void run_owned(db::Connection& c, const char* sql, const std::string& key,
               const std::optional<std::string>& owner) {
  db::Statement stmt = c.prepare(sql);
  stmt.bind_all(key, owner);
  stmt.run();
}

}  // namespace

std::string route_label(std::string_view key) {
  std::string spaced(key);
  for (char& ch : spaced) {
    if (ch == '_' || ch == '-') ch = ' ';
  }
  if (spaced.empty()) return spaced;
  const core::Utf8Char first = core::decode_utf8_char(spaced, 0);
  return core::unicode_upper(std::string_view(spaced).substr(0, first.length)) + spaced.substr(first.length);
}

std::string pathway_key(std::string_view key) {
  std::string out = core::unicode_lower(core::trim_white_space(key));
  for (char& ch : out) {
    if (ch == ' ') ch = '_';
  }
  return out;
}

std::vector<db::PathwayDto> list_pathways(db::Db& db) {
  std::int64_t restored = 0;
  auto listing = db::lock_db(db, [&](db::Connection& c) {
    restored = seed_missing_routes(c);
    return db::query_pathways(c);
  });
  if (restored > 0) {
    core::append_debug_log("playbook: restored " + std::to_string(restored) +
                           " route(s) that leads still pointed at (expected)");
  }
  return listing;
}

void save_pathway(db::Db& db, const std::string& key, const std::string& label,
                  const std::string& description, std::int64_t sort,
                  const std::optional<std::string>& agent_id) {
  const std::string normalised = pathway_key(key);
  const std::string_view name = core::trim_white_space(label);
  if (normalised.empty() || name.empty()) throw core::AppError::other(kPathwayNeedsNameText);
  db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt = c.prepare(
        "INSERT INTO pathways (agent_id, key, label, description, sort) VALUES (?1,?2,?3,?4,?5) "
        "ON CONFLICT(COALESCE(agent_id,''), key) DO UPDATE SET label=excluded.label, "
        "description=excluded.description, sort=excluded.sort");
    stmt.bind_all(agent_id, normalised, name, core::trim_white_space(description), sort);
    stmt.run();
  });
}

void delete_pathway(db::Db& db, const std::string& key, const std::optional<std::string>& agent_id) {
  db::lock_db(db, [&](db::Connection& c) {
    // The templates go first; when the second delete fails they stay gone and the row stays.
    run_owned(c,
              "DELETE FROM outreach_templates WHERE pathway_key=?1 AND COALESCE(agent_id,'')=COALESCE(?2,'')",
              key, agent_id);
    run_owned(c, "DELETE FROM pathways WHERE key=?1 AND COALESCE(agent_id,'')=COALESCE(?2,'')", key,
              agent_id);
  });
}

void move_pathway(db::Db& db, const std::string& key, const std::optional<std::string>& from_agent_id,
                  const std::optional<std::string>& to_agent_id) {
  db::lock_db(db, [&](db::Connection& c) {
    // Here an absent owner and the empty text differ, so moving from null to '' is tried and
    // then refused by the clash check, which counts the pathway itself.
    if (from_agent_id == to_agent_id) return;
    db::Statement clash =
        c.prepare("SELECT COUNT(*) FROM pathways WHERE key=?1 AND COALESCE(agent_id,'')=COALESCE(?2,'')");
    clash.bind_all(key, to_agent_id);
    clash.step();
    if (clash.column_int(0) > 0) throw core::AppError::other(kRouteClashText);
    db::Transaction tx(c);
    for (const char* sql :
         {"UPDATE outreach_templates SET agent_id=?3 WHERE pathway_key=?1 AND "
          "COALESCE(agent_id,'')=COALESCE(?2,'')",
          "UPDATE pathways SET agent_id=?3 WHERE key=?1 AND COALESCE(agent_id,'')=COALESCE(?2,'')"}) {
      db::Statement stmt = c.prepare(sql);
      stmt.bind_all(key, from_agent_id, to_agent_id);
      stmt.run();
    }
    tx.commit();
  });
}

nlohmann::ordered_json list_pathways_command(const core::Args&, core::Ctx& ctx) {
  return json_list(list_pathways(ctx.db()));
}

nlohmann::ordered_json save_pathway_command(const core::Args& args, core::Ctx& ctx) {
  save_pathway(ctx.db(), args.text("key"), args.text("label"), args.text("description"), args.integer("sort"),
               args.opt_text("agentId"));
  return nullptr;
}

nlohmann::ordered_json delete_pathway_command(const core::Args& args, core::Ctx& ctx) {
  delete_pathway(ctx.db(), args.text("key"), args.opt_text("agentId"));
  return nullptr;
}

nlohmann::ordered_json move_pathway_command(const core::Args& args, core::Ctx& ctx) {
  move_pathway(ctx.db(), args.text("key"), args.opt_text("fromAgentId"), args.opt_text("toAgentId"));
  return nullptr;
}

}  // namespace taveno::leads
