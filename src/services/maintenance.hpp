#pragma once
// The store's own upkeep, once per start: the write-ahead log folded back into the store, an
// integrity check at most once a day on a connection of its own (so no command waits for it),
// the indexes rebuilt when that check finds a fault, and the outreach reply sweep and answered
// times over what is already stored. What it finds goes to the debug log; a check that finds the
// store damaged is also kept in the setting store_damage, which the page shows with the way to
// restore a backup, and told to the page at once (on_damage).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_args.hpp"

namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::services {

inline constexpr std::int64_t kIntegrityIntervalSeconds = 86400;
// The settings row holding what the last integrity check found wrong; absent while it found none.
inline constexpr const char* kStoreDamageKey = "store_damage";

// The first column of "PRAGMA quick_check(1)" on a read-only connection of its own to `store`:
// none when the file cannot be opened, "error" when the statement fails. Blocks; takes no lock.
std::optional<std::string> quick_check_blocking(const std::filesystem::path& store);

struct MaintenanceDeps {
  // The shared store, fetched when the task wakes; none ends the task.
  std::function<std::shared_ptr<db::Db>()> db;
  // The data folder; throws when it cannot be found (the check is then skipped).
  std::function<std::filesystem::path()> data_dir;
  std::function<std::optional<std::string>(const std::filesystem::path&)> quick_check = quick_check_blocking;
  // The reply sweep, which takes the store lock in slices of its own; empty entries do nothing.
  // Answers the number of leads newly marked replied.
  std::function<std::int64_t(db::Db&, std::int64_t now)> mark_replied_leads;
  // Scans the stored replies beside the store lock, writes in slices of its own, and answers the
  // number of leads whose answered time changed.
  std::function<std::int64_t(db::Db&)> recompute_answered_leads;
  std::function<void(std::string_view)> log;  // defaults to the debug log
  // Told the check's answer when the store is damaged, after store_damage is written.
  std::function<void(const std::string& found)> on_damage;
  std::chrono::milliseconds start_delay{8000};
};

// The task: waits `start_delay`, then checkpoints, checks when the last check is more than a day
// old, and sweeps. A poisoned store lock ends it quietly. Times come from core::clock().
void run_maintenance(const MaintenanceDeps& deps);

// Command `db_health`: the number of stored messages.
nlohmann::ordered_json db_health(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::services
