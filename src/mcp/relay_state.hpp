#pragma once
// What the cloud relay keeps for the status screen: its switch, its settings and when its current
// connection joined the account's channel.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taveno::db {
class Db;
}

namespace taveno::mcp {

// Unix seconds at which the relay's current connection joined its channel; 0 while none is
// joined. Written whole by the relay, read whole by the status.
extern std::atomic<std::int64_t> relay_connected_at;

// The settings value under `key`, taken under the store lock; none when there is no row, the lock
// is poisoned or the statement fails. Logs nothing.
std::optional<std::string> read_relay_setting(db::Db& db, std::string_view key);

// True exactly when mcp_relay_enabled holds "1".
bool relay_enabled(db::Db& db);

}  // namespace taveno::mcp
