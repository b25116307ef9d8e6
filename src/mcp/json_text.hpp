#pragma once
// The desk's documents written without ever throwing on text that is not UTF-8. What comes from
// outside (request bodies, bridge lines, other programs' configuration files) is read with
// db::read_outside_json.
#include <string>

#include <nlohmann/json.hpp>

namespace taveno::mcp {

// Compact, and pretty with two-space indentation; invalid UTF-8 is replaced.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty_ordered(const nlohmann::ordered_json& value);

}  // namespace taveno::mcp
