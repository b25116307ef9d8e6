/*
 * Declares handlers of one common signature, arguments and context in and JSON out, so a single
 * function type can hold them all.
 */
#pragma once
// The page's account and alias commands that need no mail connection.
#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::accounts {

nlohmann::ordered_json list_accounts_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json get_account_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json add_account_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json account_stats_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_aliases_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json save_alias_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_alias_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json microsoft_connected_command(const core::Args& args, core::Ctx& ctx);
// Runs its DNS and HTTP lookups before it returns, so it can block for many seconds; the other
// handlers here that take a database only run store calls.
nlohmann::ordered_json discover_account_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json detect_mail_provider_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::accounts
