#pragma once
// Where the engine link stands, for the page, and the disconnect. Both read only local state
// (credential store, settings, queue table) and never reach TavenoEngine.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core
namespace taveno::db {
class Db;
}

namespace taveno::engine {

struct EngineStatus {
  bool connected = false;
  std::optional<std::string> email;
  std::optional<std::string> problem;
  std::optional<std::string> tool;
  std::int64_t waiting = 0;
  std::int64_t recorded = 0;
  std::int64_t gave_up = 0;
  bool operator==(const EngineStatus&) const = default;
};

// connected, email, problem, tool, waiting, recorded, gave_up, in this order.
nlohmann::ordered_json to_json(const EngineStatus& status);

// AppError Other "poisoned lock: another task failed inside" is its only failure.
EngineStatus engine_status_parts(db::Db& db);

// Forgets the grant and the account and problem settings (engine_tool stays), then the status.
EngineStatus engine_disconnect(db::Db& db);

nlohmann::ordered_json engine_status_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json engine_disconnect_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json engine_connect_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::engine
