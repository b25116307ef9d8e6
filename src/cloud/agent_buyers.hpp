#pragma once
// The companies one research agent found, newest first, for the buyers tab of the agent's page:
// each row of the agent's `leads_app` as a BuyerCard, its contact details taken out of
// `public_contact`. Nothing is kept or logged.
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "db/vendor_replies.hpp"

namespace taveno::cloud {

// The 18 fields of the card, in their order, every one present.
nlohmann::ordered_json buyer_card(const db::AgentBuyer& buyer);

// The cards as a JSON array, in the order of the cloud's reply.
nlohmann::ordered_json load_agent_buyers(const std::string& agent_id);

nlohmann::ordered_json taveno_agent_buyers_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::cloud
