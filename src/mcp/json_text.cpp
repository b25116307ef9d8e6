/*
 * Serializes JSON documents to text: compact output goes through the database layer's writer,
 * indented output straight through nlohmann's dump.
 */
#include "mcp/json_text.hpp"

#include "db/json_reader.hpp"

namespace taveno::mcp {

using nlohmann::json;

std::string dump_compact(const json& value) {
  return db::dump_json(value);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return db::dump_json(value);
}

std::string dump_pretty(const json& value) {
  // The default handler would throw on bytes that are not UTF-8.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string dump_pretty_ordered(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace taveno::mcp
