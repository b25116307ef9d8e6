#pragma once
// Rows of the engine link and the JSON values built from store rows for it and for the route
// backups. Holds JSON values, so it pulls in the full JSON header: include it only where needed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace taveno::db {

// A sent mail waiting to be reported to the engine service. Lists of it stop at the first row
// that does not read; `args` that is not JSON is null, never a failed row.
struct EngineLinkDueRow {
  std::string message_id;
  nlohmann::ordered_json args;
  bool operator==(const EngineLinkDueRow&) const = default;
};

// ?1 now, ?2 the most rows of one pass; oldest queued first.
inline constexpr const char* kEngineLinkDueQuery =
    "SELECT message_id, args FROM engine_link_queue\n         WHERE state = 'queued' AND next_try_at <= ?1 "
    "ORDER "
    "BY created_at LIMIT ?2";

EngineLinkDueRow read_engine_link_due_row(const Statement& row);
std::vector<EngineLinkDueRow> query_engine_link_due(Connection& conn, std::int64_t now, std::int64_t limit);

// The templates of route (?1 agent id or '' for shared, ?2 pathway key), for its backup.
inline constexpr const char* kRouteTemplatesQuery =
    "SELECT step, day_offset, subject, body FROM outreach_templates WHERE COALESCE(agent_id,'') = ?1 AND "
    "pathway_key = ?2 ORDER BY step";

// One template row as an object with step, day_offset, subject and body.
nlohmann::json step_from_touch(const Statement& row);
// Skips rows that do not read.
std::vector<nlohmann::json> query_route_templates(Connection& conn, const std::string& agent_id,
                                                  const std::string& pathway_key);

// The text `ref` of the first element of an engine tool's result list that has one as a
// string; elements without it (or with another kind of value) are passed over.
std::optional<std::string> find_engine_ref(const nlohmann::json& results);

}  // namespace taveno::db
