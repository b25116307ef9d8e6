#pragma once
// The account commands that reach a mail server or its cached connections: changing and
// removing an account, and the connection test of typed-in settings.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/command_args.hpp"
#include "db/input_records.hpp"

namespace taveno::mail {

// Signs in with the typed settings on a private connection and gives the folder names in the
// server's order. The typed password sits in the entry "__test__" + address only while the
// test runs. Touches no table.
std::vector<std::string> test_account(const db::NewAccount& input);

nlohmann::ordered_json update_account_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_account_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json test_account_command(const core::Args& args, core::Ctx& ctx);
// The Microsoft sign-in through the browser the state registry's opener reaches (the system's
// when none is published); a converted account's cached connections and roles are forgotten.
nlohmann::ordered_json add_microsoft_account_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail
