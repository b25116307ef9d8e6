#include "mcp/json_text.hpp"

#include "db/json_reader.hpp"

namespace taveno::mcp {

using nlohmann::json;

namespace {

struct TooDeep {};

}  // namespace

std::optional<json> parse_outside_json(std::string_view text, std::string* error) {
  // The callback sees each container as it opens, with its depth counted from 0 at the top.
  const json::parser_callback_t bound = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= db::kJsonDepthLimit)
      throw TooDeep{};
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), bound, true, false);
  } catch (const json::exception& e) {
    if (error) *error = e.what();
  } catch (const TooDeep&) {
    if (error) *error = "recursion limit exceeded";
  }
  return std::nullopt;
}

std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string dump_pretty_ordered(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace taveno::mcp
