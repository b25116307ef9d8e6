#pragma once
// The settings screen's view of outside AI: the switches the MCP code reads at every use, and one
// snapshot of everything the screen shows. Handlers of the command table.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::db {
class Connection;
}

namespace taveno::mcp {

// "SELECT value FROM settings WHERE key = ?1" on a connection the caller already holds; none when
// there is no row, the value is not text or the query fails.
std::optional<std::string> read_setting_locked(db::Connection& conn, std::string_view key);

// `enabled`: stores "1" or "0" under mcp_enabled. A poisoned lock or a failed write is the error.
nlohmann::ordered_json mcp_set_enabled(const core::Args& args, core::Ctx& ctx);
// `enabled`: the same for mcp_mark_enabled.
nlohmann::ordered_json mcp_set_mark_enabled(const core::Args& args, core::Ctx& ctx);
// `enabled`: the same for mcp_relay_enabled, with the store taken from the application handle.
// The relay notices the new value at its next look.
nlohmann::ordered_json mcp_set_relay_enabled(const core::Args& args, core::Ctx& ctx);

// McpStatus: the local server, the switches and last uses, the voice, the executable path, every
// outside client in table order and the relay, members in declared order with nulls written.
// Fails only on a poisoned store lock.
nlohmann::ordered_json mcp_status(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mcp
