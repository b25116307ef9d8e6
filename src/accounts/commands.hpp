#pragma once
// The page's account and alias commands that need no mail connection.
#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::accounts {

nlohmann::json list_accounts_command(const core::Args& args, core::Ctx& ctx);
nlohmann::json get_account_command(const core::Args& args, core::Ctx& ctx);
nlohmann::json add_account_command(const core::Args& args, core::Ctx& ctx);
nlohmann::json account_stats_command(const core::Args& args, core::Ctx& ctx);
nlohmann::json list_aliases_command(const core::Args& args, core::Ctx& ctx);
nlohmann::json save_alias_command(const core::Args& args, core::Ctx& ctx);
nlohmann::json delete_alias_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::accounts
