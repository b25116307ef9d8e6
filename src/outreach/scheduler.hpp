#pragma once
// The background scheduler: one long-lived task that sleeps 45 s, runs a pass, and sleeps 45 s
// after each pass ends, so passes never overlap and a slow pass delays the next. A pass syncs
// every INBOX, every second pass the Sent folders, wakes snoozed mail, starts the two body and
// Sent-history fills, sends the due outbox rows, runs the outreach engine, scans for bounces of
// batch sends and sends approved batches. Every step catches its own failures; no store lock
// is held across a sync, a send, the engine or a sleep.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "core/app_error.hpp"
#include "core/pass_ends.hpp"
#include "outreach/batch_sending.hpp"

namespace taveno::core {
class AppHandle;
}
namespace taveno::db {
class Db;
struct DueOutboxRow;
}  // namespace taveno::db

namespace taveno::outreach {

// What a Sent sync ended in: nothing on success, else the error, or nullopt error for a time-out.
struct SentSyncResult {
  bool ok = true;
  std::optional<core::AppError> error;  // unset with !ok: timed out
};

// The steps another part of the desk owns; app/ fills them with the real ones and tests swap
// entries to record the order or to fail a step. An empty entry is skipped.
struct SchedulerSteps {
  // Answers how many new messages it stored; throws AppError.
  std::function<std::uint64_t(core::AppHandle&, db::Db&, std::int64_t account_id)> inbox_sync;
  std::function<SentSyncResult(core::AppHandle&, db::Db&, std::int64_t account_id)> sent_sync;
  // Started detached; each guards itself against a run still going.
  std::function<void(core::AppHandle&)> prefetch_bodies;
  std::function<void(core::AppHandle&)> sent_history_backfill;
  // Sends one claimed outbox row; answers whether it was sent.
  std::function<bool(core::AppHandle&, db::Db&, const db::DueOutboxRow&)> outbox_row;
  // The outreach engine's pass, awaited; its result is not looked at.
  std::function<void(core::AppHandle&)> engine_tick;
  // The bounce scan and the batch step; the desk's own unless replaced.
  std::function<void(core::AppHandle&, db::Db&, std::int64_t pass_time, std::int64_t& last_scan)> bounce_scan;
  std::function<void(core::AppHandle&, db::Db&, std::int64_t pass_time)> batch_step;
};

// The steps of the desk: the landed syncs, fills, outbox sender, the bounce scan and the batch
// step with the published send hooks, pacing each batch's sends with `pacing`. The engine tick
// is left empty: app/ fills it with the outreach engine's pass.
SchedulerSteps desk_scheduler_steps(BatchPacing pacing = pacing_pause);

// What the task keeps for its life.
class SchedulerState : public core::PassEnds {
 public:
  std::uint64_t pass = 0;
  std::map<std::int64_t, std::uint32_t> sent_failures;
  std::int64_t last_bounce_scan = 0;

  // For tests: the loop returns after the pass or sleep it is in.
  std::atomic<bool> stop{false};
};

// One pass with `steps`.
void run_scheduler_pass(core::AppHandle& app, SchedulerState& state, const SchedulerSteps& steps);

// The pause between two passes in the desk.
inline constexpr std::chrono::milliseconds kSchedulerPause = std::chrono::seconds(45);

// The task body: never returns in the desk (only a test's stop flag ends it). `pause` is the
// wait before each pass; the test build may shorten it.
void run_send_scheduler(core::AppHandle& app, const SchedulerSteps& steps, SchedulerState& state,
                        std::chrono::milliseconds pause = kSchedulerPause);
void run_send_scheduler(core::AppHandle& app);

}  // namespace taveno::outreach
