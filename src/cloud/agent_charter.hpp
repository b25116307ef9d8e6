#pragma once
// Reading an agent's brief (`charter_config` of its row) as the vendor's service and the agent's
// creation wrote it. A value is looked up only inside objects; a value of another JSON type than
// the one asked for counts as absent; texts are trimmed of white space; a list keeps only its
// texts that are not blank, in order. Pure functions over a fetched row; they never fail.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/vendor_replies.hpp"

namespace taveno::cloud {

struct AgentNews {
  std::string text;
  std::string until;  // YYYY-MM-DD as the page wrote it; not checked against today
  bool operator==(const AgentNews&) const = default;
};

// The news with its last day, both trimmed: only when the text is not blank and the day is
// exactly ten bytes long.
std::optional<AgentNews> read_agent_news(const db::AgentRow& row);

// The texts of the list `icp`.<key> (the buyer types, the languages).
std::vector<std::string> read_agent_string_list(const db::AgentRow& row, std::string_view key);

// The value at `path` inside the brief, each step a key of an object; null when a step is
// missing or leads through something that is not an object.
const nlohmann::ordered_json* charter_value(const db::AgentRow& row,
                                            std::initializer_list<std::string_view> path);
// The text at `path`, trimmed; empty when it is absent or not a string.
std::string charter_text(const db::AgentRow& row, std::initializer_list<std::string_view> path);
// The list at `path`: its string elements trimmed, blank ones dropped; empty when it is absent
// or not an array.
std::vector<std::string> charter_texts(const db::AgentRow& row, std::initializer_list<std::string_view> path);

}  // namespace taveno::cloud
