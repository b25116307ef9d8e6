#pragma once
// Changes to research agents through the vendor's app API: creating an agent with its first
// brief, and setting or clearing the short news an agent carries until a given day.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/agent_charter.hpp"
#include "core/command_args.hpp"
#include "db/vendor_replies.hpp"

namespace taveno::cloud {

struct NewAgent {
  std::string agent_name;
  std::string company;
  std::string products;  // one free text
  std::vector<std::string> markets;
  std::vector<std::string> buyer_types;
};

// The new agent's id. The texts go out as the page wrote them; the agent reports to the address
// of the stored sign-in.
std::string taveno_create_agent(const NewAgent& agent);

// Sends one news change, within 30 s: the news with its last day, or none to clear it. The id is
// checked before anything is sent.
void post_agent_news(const db::Conn& conn, const std::string& agent_id, const std::optional<AgentNews>& news);

// Trims the text and the day; a blank text clears the news, whatever the day.
void taveno_set_news(const std::string& agent_id, const std::string& text, const std::string& until);

nlohmann::ordered_json taveno_create_agent_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json taveno_set_news_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::cloud
