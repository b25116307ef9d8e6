/*
 * Reads the relay's settings under the store lock and turns an AppError into an absent value, so a
 * switch that cannot be read counts as off.
 */
#include "mcp/relay_state.hpp"

#include "db/db.hpp"
#include "mcp/switches.hpp"

namespace taveno::mcp {

std::atomic<std::int64_t> relay_connected_at{0};

std::optional<std::string> read_relay_setting(db::Db& db, std::string_view key) {
  try {
    return db::lock_db(db, [&](db::Connection& conn) { return read_setting_locked(conn, key); });
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

bool relay_enabled(db::Db& db) {
  return read_relay_setting(db, "mcp_relay_enabled") == "1";
}

}  // namespace taveno::mcp
