#pragma once
// The cloud sync pass the page runs: the launch check-in, the fault upload, released buyers into
// leads, lead stages, rejections and server corrections with the agents project, then promotion
// and outreach status with TavenoEngine. Requests go one at a time; the store lock is taken only
// around SQL, never across a request.
#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/command_args.hpp"

namespace taveno::cloud {

struct TavenoSyncResult {
  std::uint64_t pulled = 0;      // buyers that became new leads
  std::uint64_t suppressed = 0;  // buyers left out by the do-not-contact list or a rejection
  std::uint64_t promoted = 0;    // TavenoEngine clients created
  std::uint64_t statuses = 0;    // status rows TavenoEngine accepted
  bool operator==(const TavenoSyncResult&) const = default;
};

// True while a launch check-in runs and after one succeeded: the vendor hears once per process
// that the desk is running.
extern std::atomic<bool> launch_checked_in;

// The whole pass over the store published on the handle. Ends with the AppError of a phase whose
// failure ends it; what earlier phases wrote stays written.
TavenoSyncResult run_taveno_sync(core::AppHandle& app);

// pulled, suppressed, promoted, statuses, in this order.
nlohmann::ordered_json write_sync_result(const TavenoSyncResult& result);

nlohmann::ordered_json taveno_sync_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::cloud
