#pragma once
// The page's own key/value settings, its log lines, the build's version and the switch that lets
// an outside AI client send mail. Handlers of the command table: each takes its keyed arguments
// as the table declares them and answers null unless said otherwise.
#include <cstddef>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::services {

// The setting that lets an outside AI client send a confirmed draft and ask for batch sends:
// "1" allows both; "0", like a missing row, forbids them.
inline constexpr const char* kMcpSendEnabledKey = "mcp_send_enabled";

// `key` (text): the stored text under exactly that key, or null when no row has it. A row whose
// value is not text (NULL written behind the commands' back) fails with a database error. Takes
// the store lock for the one statement.
nlohmann::ordered_json get_setting(const core::Args& args, core::Ctx& ctx);

// The largest key or value set_setting stores, in bytes, and the refusal of a larger one.
inline constexpr std::size_t kMaxSettingValueBytes = 1 << 20;
inline constexpr const char* kOversizedSettingText =
    "A setting can hold at most 1 MB of text. Nothing was saved: shorten it and save again.";

// `key`, `value` (texts): upserts the row, both exactly as given; an empty value is stored as
// "". A key or value over kMaxSettingValueBytes is refused (AppError Other, kOversizedSettingText)
// before the store is asked. A failed write leaves the previous value and fails with a database
// error.
nlohmann::ordered_json set_setting(const core::Args& args, core::Ctx& ctx);

// `msg` (text): writes "client: " and the message, unchanged, to the debug log, where it is
// counted as a fault like any other line. Never fails, never touches the store.
nlohmann::ordered_json client_log(const core::Args& args, core::Ctx& ctx);

// No arguments: the version compiled into this build (core::kAppVersion).
nlohmann::ordered_json app_version(const core::Args& args, core::Ctx& ctx);

// `enabled` (true/false): stores "1" or "0" under mcp_send_enabled. Logs nothing.
nlohmann::ordered_json mcp_set_send_enabled(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::services
