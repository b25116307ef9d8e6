#include "services/ooo_commands.hpp"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_accounts.hpp"
#include "db/sqlite.hpp"

namespace taveno::services {
namespace {

constexpr std::int64_t kDefaultRecipientLimit = 200;

}  // namespace

StoredOoo read_stored_ooo(db::Connection& conn) {
  std::optional<std::string> text;
  try {
    db::Statement stmt = conn.prepare("SELECT value FROM settings WHERE key='ooo_config'");
    if (stmt.step()) text = stmt.column_optional_text(0);
  } catch (const core::AppError&) {
    text.reset();
  }
  if (!text) return {db::default_ooo_config(), std::nullopt};
  try {
    return {db::parse_ooo_config(*text), db::read_ooo_on_since(*text)};
  } catch (const std::exception&) {
    return {db::default_ooo_config(), std::nullopt};
  }
}

nlohmann::ordered_json get_ooo(const core::Args&, core::Ctx& ctx) {
  const db::OooConfig config =
      db::lock_db(ctx.db(), [](db::Connection& conn) { return read_stored_ooo(conn).config; });
  return db::write_json_record(config);
}

nlohmann::ordered_json set_ooo(const core::Args& args, core::Ctx& ctx) {
  const db::OooConfig& config = args.record<db::OooConfig>("config");
  if (config.on && core::trim_white_space(config.body).empty())
    throw core::AppError::other(kOooBlankBodyText);
  if (config.on && config.start != 0 && config.end != 0 && config.end < config.start)
    throw core::AppError::other(kOooReversedDatesText);
  db::lock_db(ctx.db(), [&](db::Connection& conn) {
    std::optional<std::int64_t> on_since;
    if (config.on) {
      const StoredOoo stored = read_stored_ooo(conn);
      on_since = stored.config.on && stored.on_since ? *stored.on_since : core::clock().now_seconds();
    }
    db::Statement stmt = conn.prepare(
        "INSERT INTO settings (key, value) VALUES ('ooo_config', ?1) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value");
    stmt.bind(1, db::write_ooo_config(config, on_since));
    stmt.run();
  });
  return nullptr;
}

nlohmann::ordered_json ooo_recipients(const core::Args& args, core::Ctx& ctx) {
  const std::int64_t limit = args.opt_integer("limit").value_or(kDefaultRecipientLimit);
  const std::vector<db::OooSentDto> rows =
      db::lock_db(ctx.db(), [&](db::Connection& conn) { return db::query_ooo_sent(conn, limit); });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::OooSentDto& row : rows) out.push_back(db::to_json(row));
  return out;
}

nlohmann::ordered_json ooo_clear_recipients(const core::Args&, core::Ctx& ctx) {
  db::lock_db(ctx.db(), [](db::Connection& conn) { conn.exec("DELETE FROM ooo_sent"); });
  return nullptr;
}

}  // namespace taveno::services
