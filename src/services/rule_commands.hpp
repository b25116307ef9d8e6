#pragma once
// The page's rule editor: list, save and delete the inbox rules. The commands store what the page
// sends; the inbox sync gives the values their meaning.
#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::services {

// No arguments: every rule in the order the sync tests them.
nlohmann::ordered_json list_rules(const core::Args& args, core::Ctx& ctx);
// `input` (RuleInput): updates the rule of `id` (answered even when no row has it) or inserts a
// new one and answers its id; action_arg is stored trimmed.
nlohmann::ordered_json save_rule(const core::Args& args, core::Ctx& ctx);
// `id`: removes that rule; an unknown id is no error. Answers null.
nlohmann::ordered_json delete_rule(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::services
