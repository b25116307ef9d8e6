/*
 * Builds JSON values from store rows for the engine link and the route backups, and picks a
 * reference out of an engine result. The due list goes through query_rows_or_throw and the
 * template list through query_rows_skipping, so a bad row ends the first but only thins out the
 * second.
 */
#include "db/rows_engine.hpp"

#include "db/json_reader.hpp"
#include "db/json_record.hpp"
#include "db/rows_query.hpp"

namespace taveno::db {

EngineLinkDueRow read_engine_link_due_row(const Statement& row) {
  EngineLinkDueRow out;
  // args first: a stored text that is not JSON still leaves a row to report.
  std::string args = row.column_text(1);
  try {
    out.args = read_json<nlohmann::ordered_json>(args, ErrorPosition::Omitted);
  } catch (const JsonReadError&) {
    out.args = nullptr;
  } catch (const nlohmann::json::exception&) {
    out.args = nullptr;
  }
  out.message_id = row.column_text(0);
  return out;
}

std::vector<EngineLinkDueRow> query_engine_link_due(Connection& conn, std::int64_t now, std::int64_t limit) {
  // The trailing arguments fill ?1 and ?2 in this order. Both are integers, so swapping them would
  // still compile.
  return query_rows_or_throw(conn, kEngineLinkDueQuery, read_engine_link_due_row, now, limit);
}

nlohmann::json step_from_touch(const Statement& row) {
  nlohmann::json obj = nlohmann::json::object();
  obj["step"] = row.column_int(0);
  obj["day_offset"] = row.column_int(1);
  obj["subject"] = row.column_text(2);
  obj["body"] = row.column_text(3);
  return obj;
}

std::vector<nlohmann::json> query_route_templates(Connection& conn, const std::string& agent_id,
                                                  const std::string& pathway_key) {
  return query_rows_skipping(conn, kRouteTemplatesQuery, step_from_touch, agent_id, pathway_key);
}

std::optional<std::string> find_engine_ref(const nlohmann::json& results) {
  if (!results.is_array()) return std::nullopt;
  // For [{"id":1},{"ref":7},{"ref":"a"}] the result is "a". An empty string under ref also counts
  // as found and ends the search.
  for (const auto& item : results) {
    if (!item.is_object()) continue;
    auto it = item.find("ref");
    if (it != item.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace taveno::db
