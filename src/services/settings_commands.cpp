#include "services/settings_commands.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/build_version.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::services {
namespace {

// The commands report a failed write to the page, so they run their own upsert rather than
// db::save_setting, which only logs.
void upsert_setting(db::Db& store, std::string_view key, std::string_view value) {
  db::lock_db(store, [&](db::Connection& c) {
    db::Statement stmt = c.prepare(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value");
    stmt.bind(1, key);
    stmt.bind(2, value);
    stmt.run();
  });
}

}  // namespace

nlohmann::ordered_json get_setting(const core::Args& args, core::Ctx& ctx) {
  const std::string& key = args.text("key");
  const std::optional<std::string> value =
      db::lock_db(ctx.db(), [&](db::Connection& c) -> std::optional<std::string> {
        db::Statement stmt = c.prepare("SELECT value FROM settings WHERE key = ?1");
        stmt.bind(1, key);
        if (!stmt.step()) return std::nullopt;
        // Strict: a NULL value is a store fault the page must hear about, not an empty text.
        return stmt.column_text(0);
      });
  if (!value) return nullptr;
  return *value;
}

nlohmann::ordered_json set_setting(const core::Args& args, core::Ctx& ctx) {
  // Writing a value of tens of megabytes holds the store lock for hundreds of milliseconds, and
  // every later reader of the key reads all of it again; the page's own values are far smaller.
  if (args.text("value").size() > kMaxSettingValueBytes || args.text("key").size() > kMaxSettingValueBytes)
    throw core::AppError::other(kOversizedSettingText);
  upsert_setting(ctx.db(), args.text("key"), args.text("value"));
  return nullptr;
}

nlohmann::ordered_json client_log(const core::Args& args, core::Ctx&) {
  core::append_debug_log("client: " + args.text("msg"));
  return nullptr;
}

nlohmann::ordered_json app_version(const core::Args&, core::Ctx&) {
  return std::string(core::kAppVersion);
}

nlohmann::ordered_json mcp_set_send_enabled(const core::Args& args, core::Ctx& ctx) {
  upsert_setting(ctx.db(), kMcpSendEnabledKey, args.boolean("enabled") ? "1" : "0");
  return nullptr;
}

}  // namespace taveno::services
