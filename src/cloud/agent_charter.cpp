/*
 * Looks up values in an agent's brief without ever throwing on its shape. All readers go through
 * charter_value, which walks the path, and then test the JSON type themselves, so an odd brief
 * gives empty results.
 */
#include "cloud/agent_charter.hpp"

#include "core/text.hpp"

namespace taveno::cloud {

const nlohmann::ordered_json* charter_value(const db::AgentRow& row,
                                            std::initializer_list<std::string_view> path) {
  if (!row.charter_config) return nullptr;
  // The result points into the row's own JSON, so it is valid only while the row lives unchanged.
  // The last value may be of any type, even JSON null, which is why callers test it.
  const nlohmann::ordered_json* at = &*row.charter_config;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::string charter_text(const db::AgentRow& row, std::initializer_list<std::string_view> path) {
  const nlohmann::ordered_json* value = charter_value(row, path);
  if (!value || !value->is_string()) return {};
  return std::string(core::trim_white_space(value->get_ref<const std::string&>()));
}

std::vector<std::string> charter_texts(const db::AgentRow& row,
                                       std::initializer_list<std::string_view> path) {
  std::vector<std::string> texts;
  const nlohmann::ordered_json* value = charter_value(row, path);
  if (!value || !value->is_array()) return texts;
  for (const auto& element : *value) {
    // The list ["wine bars", " ", 7, "delis "] gives "wine bars" and "delis".
    if (!element.is_string()) continue;
    const std::string_view text = core::trim_white_space(element.get_ref<const std::string&>());
    if (!text.empty()) texts.emplace_back(text);
  }
  return texts;
}

std::optional<AgentNews> read_agent_news(const db::AgentRow& row) {
  const nlohmann::ordered_json* text = charter_value(row, {"news", "text"});
  const nlohmann::ordered_json* until = charter_value(row, {"news", "until"});
  if (!text || !text->is_string() || !until || !until->is_string()) return std::nullopt;
  // Trimmed before the length is tested, so " 2031-05-01 " passes with its ten bytes, while
  // "2031-5-1" has eight and gives no news.
  AgentNews news{std::string(core::trim_white_space(text->get_ref<const std::string&>())),
                 std::string(core::trim_white_space(until->get_ref<const std::string&>()))};
  // A day written YYYY-MM-DD; anything else means the news was never set through the page.
  if (news.text.empty() || news.until.size() != 10) return std::nullopt;
  return news;
}

std::vector<std::string> read_agent_string_list(const db::AgentRow& row, std::string_view key) {
  return charter_texts(row, {"icp", key});
}

}  // namespace taveno::cloud
