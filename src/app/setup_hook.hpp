#pragma once
// The desk's one-time start-up on the main thread: the staged restore, the store, the shared
// state, the Google client clean-up, the background work, the tray and start at login. Every
// step writes its line to the debug log so a log shows how far a start got.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/state_registry.hpp"
#include "platform/app_context.hpp"
#include "platform/autostart.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell.hpp"
#include "services/backup_restore.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::app {

// The background work started by setup_app, in its fixed order. Each entry is bound to the
// running application by whoever owns it; an empty entry is not started and logs nothing.
struct StarterTable {
  // Pool tasks, started in this order; each waits by itself before its first run.
  std::function<void()> run_send_scheduler;
  std::function<void()> run_maintenance;
  std::function<void()> fts_backfill_task;  // started by spawn_fts_backfill
  std::function<void()> snippet_backfill_task;
  // The body of the detached thread "mcp-server".
  std::function<void()> mcp_http_server;
  // Pool tasks started after the server thread.
  std::function<void()> run_mcp_relay;
  std::function<void()> run_engine_link_queue;
};

struct SetupDeps {
  // The shell's data folder; throws with the error that ends start-up when it cannot resolve.
  std::function<std::filesystem::path()> shell_data_dir;
  // The folder through which mcp.json is found; nullopt when it does not resolve.
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  services::SwapFiles* swap_files = nullptr;  // nullptr: the real file operations
  platform::CredentialStore* credentials = nullptr;
  core::StateRegistry* state = nullptr;
  StarterTable starters;
  // Hands a task to the shared pool; never waits for it.
  std::function<void(std::function<void()>)> spawn_task;
  // Starts a detached operating-system thread named `name`; throws std::system_error (or
  // another std::exception) when it cannot be created.
  std::function<void(const char* name, std::function<void()>)> start_thread;
  platform::Tray* tray = nullptr;
  std::function<void(std::string_view id)> on_tray_menu;
  std::function<void(platform::TrayIconEvent)> on_tray_icon;
  const platform::DefaultIcon* icon = nullptr;
  platform::Autostart* autostart = nullptr;   // nullptr: start at login is not asked about
  std::function<void(std::string_view)> log;  // defaults to the debug log
  // Runs on the opened store before any background task: settles what a closed desk left half
  // done and answers a task to start after the others (or none). A throw is logged.
  std::function<std::function<void()>(const std::shared_ptr<db::Db>&)> left_behind;
};

// Runs the start-up steps in order. Returns the error that ends start-up, or nullopt.
std::optional<std::string> setup_app(SetupDeps& deps);

// The default thread starter: a std::thread named `name` with the default stack, detached.
void start_detached_thread(const char* name, std::function<void()> body);

}  // namespace taveno::app
