#pragma once
// JSON text that comes from outside (request bodies, bridge lines, other programs' configuration
// files) read with a bound on nesting, and the desk's documents written without ever throwing on
// text that is not UTF-8.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taveno::mcp {

// The value of `text`, or none when it is not one complete JSON value or nests objects and arrays
// deeper than db::kJsonDepthLimit (a reply echoing such a value would recurse past the thread's
// stack). `error`, when given, receives the parser's own text. Comments are not JSON.
std::optional<nlohmann::json> parse_outside_json(std::string_view text, std::string* error = nullptr);

// Compact, and pretty with two-space indentation; invalid UTF-8 is replaced.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty_ordered(const nlohmann::ordered_json& value);

}  // namespace taveno::mcp
