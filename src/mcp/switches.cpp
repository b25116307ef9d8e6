/*
 * Turns on or off the switches kept as rows of the settings table, and gathers those rows, the
 * server port and the client list into one JSON object for the settings screen. The three setters
 * write through upsert and answer JSON null. mcp_status builds the relay part first, then reads
 * its other settings in one lock of the store and adds the live values after the lock is released.
 * The rows are the state shared with the rest of the desk, so nothing is cached here.
 */
#include "mcp/switches.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/integers.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "mcp/clients.hpp"
#include "mcp/http_server.hpp"
#include "mcp/relay_state.hpp"
#include "mcp/voice_skill.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::ordered_json;

// One statement covers both the first write and later changes, so the caller need not know whether
// the row exists. The value is bound as text because read_setting_locked ignores other storage
// classes. Errors are not caught, so a write that fails reaches the caller.
void upsert(db::Db& db, std::string_view key, bool on) {
  db::lock_db(db, [&](db::Connection& conn) {
    db::Statement s = conn.prepare(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value");
    s.bind(1, key);
    s.bind(2, on ? "1" : "0");
    s.run();
  });
}

// A stored decimal count of Unix seconds, or null when absent or not a whole number.
ordered_json seconds_or_null(const std::optional<std::string>& text) {
  const std::optional<std::int64_t> value = text ? core::parse_decimal_integer(*text) : std::nullopt;
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json relay_status(db::Db& db) {
  ordered_json relay = ordered_json::object();
  relay["enabled"] = relay_enabled(db);
  relay["state"] = read_relay_setting(db, "mcp_relay_state").value_or("off");
  const std::int64_t joined = relay_connected_at.load();
  // Zero or less stands for no connection and is written as null, so the screen does not show it
  // as a time.
  relay["connected_at"] = joined >= 1 ? ordered_json(joined) : ordered_json(nullptr);
  relay["last_request"] = seconds_or_null(read_relay_setting(db, "mcp_relay_last_request"));
  const auto channel = read_relay_setting(db, "mcp_relay_channel");
  relay["channel_known"] = channel && channel->starts_with("mcp:");
  return relay;
}

}  // namespace

std::optional<std::string> read_setting_locked(db::Connection& conn, std::string_view key) {
  try {
    db::Statement s = conn.prepare("SELECT value FROM settings WHERE key = ?1");
    s.bind(1, key);
    // A missing row, a value that is not text and a failed query look alike to the caller, who
    // then applies its own default for an absent setting.
    if (!s.step() || s.column_class(0) != db::StorageClass::Text) return std::nullopt;
    return s.column_text(0);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

ordered_json mcp_set_enabled(const core::Args& args, core::Ctx& ctx) {
  upsert(ctx.db(), "mcp_enabled", args.boolean("enabled"));
  return nullptr;
}

ordered_json mcp_set_mark_enabled(const core::Args& args, core::Ctx& ctx) {
  upsert(ctx.db(), "mcp_mark_enabled", args.boolean("enabled"));
  return nullptr;
}

ordered_json mcp_set_relay_enabled(const core::Args& args, core::Ctx& ctx) {
  // The shared pointer keeps the store alive until the write is done, and it is null while no
  // store has been registered.
  const std::shared_ptr<db::Db> db = ctx.app().state().get<db::Db>();
  if (!db) throw core::AppError::db("the store is not open yet");
  // A switch that did not stick is reported, so the screen never shows the relay on or off
  // when it is not.
  upsert(*db, "mcp_relay_enabled", args.boolean("enabled"));
  return nullptr;
}

ordered_json mcp_status(const core::Args&, core::Ctx& ctx) {
  db::Db& db = ctx.db();
  const ordered_json relay = relay_status(db);
  struct Read {
    std::optional<std::string> enabled, last_request, last_client, send_enabled, last_send, mark_enabled,
        profile;
  };
  // One lock for all seven values, so a write cannot fall between two of them. The relay values
  // were read earlier, outside this lock.
  const Read r = db::lock_db(db, [](db::Connection& conn) {
    Read out;
    out.enabled = read_setting_locked(conn, "mcp_enabled");
    out.last_request = read_setting_locked(conn, "mcp_last_request");
    out.last_client = read_setting_locked(conn, "mcp_last_client");
    out.send_enabled = read_setting_locked(conn, "mcp_send_enabled");
    out.last_send = read_setting_locked(conn, "mcp_last_send");
    out.mark_enabled = read_setting_locked(conn, "mcp_mark_enabled");
    out.profile = read_setting_locked(conn, "moxel_profile");
    return out;
  });
  const std::string exe = own_exe_path();
  const std::uint16_t port = mcp_server_port();
  ordered_json status = ordered_json::object();
  status["running"] = port != 0;
  status["port"] = port;
  // The defaults differ: with no row stored, enabled is true because none is not "0", while
  // send_enabled and mark_enabled below are false because none is not "1".
  status["enabled"] = r.enabled != "0";
  status["last_request"] = seconds_or_null(r.last_request);
  status["last_client"] = text_or_null(r.last_client);
  status["send_enabled"] = r.send_enabled == "1";
  status["last_send"] = seconds_or_null(r.last_send);
  status["mark_enabled"] = r.mark_enabled == "1";
  status["voice_learned"] = voice_learned(r.profile);
  status["exe"] = exe;
  ordered_json clients = ordered_json::array();
  for (const McpClient& client : mcp_clients()) clients.push_back(client_status(client, exe));
  status["clients"] = std::move(clients);
  status["relay"] = relay;
  return status;
}

}  // namespace taveno::mcp
