#pragma once
// JSON text this desk wrote itself and kept or built (its stored attachment lists and settings
// values, the error replies and documents it makes): read without the bounds of
// db::read_outside_json, whose size limit such text may pass. Never hand it bytes from outside:
// those go through db::read_outside_json.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taveno::core {

// The value of the desk's own text, or none when it is not one JSON value.
std::optional<nlohmann::json> read_trusted_json(std::string_view text);

}  // namespace taveno::core
