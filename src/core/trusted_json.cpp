/*
 * Parses JSON without throwing on a syntax error: a discarded result becomes nullopt, while JSON
 * null stays a value.
 */
#include "core/trusted_json.hpp"

namespace taveno::core {

std::optional<nlohmann::json> read_trusted_json(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace taveno::core
