#pragma once
// Widenings of an agent's brief: after a week that fell short the cloud proposes small changes
// to the brief; the user approves some or turns them down. The cloud owns the brief: nothing is
// kept here.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "db/vendor_replies.hpp"

namespace taveno::cloud {

// The week's figures with the proposed widenings, within 60 s.
db::WidenReply taveno_agent_widenings(const std::string& agent_id);
// Approves the options with these numbers (as the page sent them, duplicates kept), within 60 s.
void taveno_apply_widening(const std::string& agent_id, const std::vector<std::uint64_t>& indexes);
// Asks the cloud not to propose these options again, within 60 s.
void taveno_decline_widening(const std::string& agent_id, const std::vector<std::uint64_t>& indexes);

nlohmann::ordered_json taveno_agent_widenings_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json taveno_apply_widening_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json taveno_decline_widening_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::cloud
