#include "outreach/scheduler.hpp"

#include <cassert>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/elastic_pool.hpp"
#include "core/event_sink.hpp"
#include "core/fault_guard.hpp"
#include "core/state_registry.hpp"
#include "core/store_lock_marker.hpp"
#include "db/db.hpp"
#include "db/rows_accounts.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/outbox.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/sync/background_fills.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mail/sync/sent_sync.hpp"
#include "outreach/batch_sending.hpp"
#include "outreach/bounce_scan.hpp"
#include "outreach/inbox_catch_up.hpp"

namespace taveno::outreach {
namespace {

// Runs one step: an AppError leaving it is its own business (handled inside as its rules
// say); anything else is a fault, logged, and the pass goes on.
template <class F>
void step(F&& f) {
  assert(!core::holds_store_lock() && "a scheduler step began while the store lock was held");
  try {
    std::forward<F>(f)();
  } catch (const core::AppError&) {
    // Handled where it arose; nothing more to do for the pass.
  } catch (...) {
    core::log_fault(std::current_exception(), std::source_location::current());
  }
}

std::vector<std::int64_t> account_ids(db::Db& db) {
  try {
    return db::lock_db(db, [](db::Connection& conn) {
      try {
        db::Statement stmt = conn.prepare(db::kAccountIdsOrderedQuery);
        return db::collect_rows_skipping(stmt, [](const db::Statement& row) { return row.column_int(0); });
      } catch (const core::AppError&) {
        return std::vector<std::int64_t>{};
      }
    });
  } catch (const core::AppError&) {
    return {};  // poisoned: the pass goes on with no accounts
  }
}

void sent_step(core::AppHandle& app, db::Db& db, SchedulerState& state, const SchedulerSteps& steps,
               std::int64_t account_id) {
  SentSyncResult result = steps.sent_sync(app, db, account_id);
  if (result.ok) {
    state.sent_failures.erase(account_id);
    // Mail held after a restore goes now that Sent shows it has not gone yet (the outbox step
    // of this same pass sends it), or ends when Sent shows it has.
    try {
      const std::int64_t released = db::lock_db(
          db, [&](db::Connection& conn) { return mail::compose::release_held_outbox(conn, account_id); });
      if (released > 0)
        core::append_debug_log("outbox: " + std::to_string(released) +
                               " email(s) held after a restore let go for account " +
                               std::to_string(account_id) + ": Sent does not hold them");
    } catch (const core::AppError&) {
      // Still held; the next Sent sync looks again.
    }
    return;
  }
  const std::string text = result.error ? "could not read the Sent folder: " + result.error->text()
                                        : std::string("timed out after 60 s");
  const std::uint32_t count = ++state.sent_failures[account_id];
  const char* tag = count >= 3 ? "(three or more times in a row)" : "(expected, retried in 90 s)";
  const std::string id = std::to_string(account_id);
  core::log_throttled("sent-sync-" + id, "sent sync[" + id + "]: " + text + " " + tag);
}

bool snooze_wake(db::Db& db) {
  try {
    return db::lock_db(db, [](db::Connection& conn) {
      const std::int64_t now = core::unix_seconds_now();
      try {
        db::Statement wake = conn.prepare(
            "UPDATE messages SET seen=0 WHERE EXISTS (SELECT 1 FROM snoozed s WHERE "
            "s.account_id=messages.account_id "
            "AND s.folder=messages.folder AND s.uid=messages.uid AND s.until_ts <= ?1)");
        wake.bind_all(now);
        wake.run();
      } catch (const core::AppError&) {
      }
      try {
        db::Statement remove = conn.prepare("DELETE FROM snoozed WHERE until_ts <= ?1");
        remove.bind_all(now);
        remove.run();
        return conn.changes() > 0;
      } catch (const core::AppError&) {
        return false;
      }
    });
  } catch (const core::AppError&) {
    return false;  // poisoned: the step is skipped
  }
}

// Selects and claims the due rows in one hold, so neither a cancel nor the next pass can reach
// a row once it is claimed; then sends them one by one with no lock held.
void outbox_step(core::AppHandle& app, db::Db& db, const SchedulerSteps& steps) {
  std::vector<db::DueOutboxRow> claimed;
  try {
    claimed = db::lock_db(db, [](db::Connection& conn) {
      std::vector<db::DueOutboxRow> out;
      try {
        mail::compose::ensure_outbox_table(conn);
      } catch (const core::AppError&) {
        return out;
      }
      std::vector<db::DueOutboxRow> due;
      try {
        due = db::query_due_outbox(conn, core::unix_seconds_now());
      } catch (const core::AppError&) {
        return out;
      }
      for (db::DueOutboxRow& row : due) {
        try {
          db::Statement claim =
              conn.prepare("UPDATE outbox SET status='sending' WHERE id=?1 AND status='pending'");
          claim.bind_all(row.id);
          claim.run();
          if (conn.changes() == 1) out.push_back(std::move(row));
        } catch (const core::AppError& e) {
          core::append_debug_log("outbox: couldn't claim id=" + std::to_string(row.id) + " (" + e.text() +
                                 ") \u2014 not sending");
        }
      }
      return out;
    });
  } catch (const core::AppError&) {
    return;  // poisoned: the step is skipped
  }
  bool sent = false;
  for (const db::DueOutboxRow& row : claimed) {
    step([&] { sent = steps.outbox_row(app, db, row) || sent; });
  }
  if (sent) app.events().emit("outbox-updated", nullptr);
}

}  // namespace

void run_scheduler_pass(core::AppHandle& app, SchedulerState& state, const SchedulerSteps& steps) {
  ++state.pass;
  std::shared_ptr<db::Db> db = app.state().get<db::Db>();
  if (!db) return;
  const std::vector<std::int64_t> accounts = account_ids(*db);
  bool inbox_changed = false;

  // A failed INBOX sync is retried by the next pass; it logs its own trouble. Until then the
  // engine sends nothing from that mailbox: an answer may be waiting there unread.
  std::set<std::int64_t> behind;
  if (steps.inbox_sync)
    for (std::int64_t id : accounts) {
      bool caught_up = false;
      step([&] {
        inbox_changed = steps.inbox_sync(app, *db, id) > 0 || inbox_changed;
        caught_up = true;
      });
      if (!caught_up) behind.insert(id);
    }
  inbox_catch_up(app)->set_behind(std::move(behind));

  if (state.pass % 2 == 0 && steps.sent_sync)
    for (std::int64_t id : accounts) step([&] { sent_step(app, *db, state, steps, id); });

  step([&] { inbox_changed = snooze_wake(*db) || inbox_changed; });
  if (inbox_changed) app.events().emit("inbox-updated", nullptr);

  for (const auto* fill : {&steps.prefetch_bodies, &steps.sent_history_backfill}) {
    if (!*fill) continue;
    step([&] { core::command_pool().submit([&app, f = *fill] { core::run_guarded([&] { f(app); }); }); });
  }

  if (steps.outbox_row) step([&] { outbox_step(app, *db, steps); });
  if (steps.engine_tick) step([&] { steps.engine_tick(app); });

  const std::int64_t pass_time = core::unix_seconds_now();
  if (steps.bounce_scan) step([&] { steps.bounce_scan(app, *db, pass_time, state.last_bounce_scan); });
  if (steps.batch_step) step([&] { steps.batch_step(app, *db, pass_time); });
}

SchedulerSteps desk_scheduler_steps(BatchPacing pacing) {
  SchedulerSteps steps;
  steps.inbox_sync = [](core::AppHandle& app, db::Db& db, std::int64_t id) {
    mail::sync::SyncPassStats stats;
    const std::uint64_t fresh = mail::sync::sync_folder(db, app.events(), id, "INBOX", 60, &stats);
    // An INBOX not yet read whole may hold an answer that is not stored yet: the engine sends
    // nothing from this mailbox until a pass finds it whole.
    if (stats.behind) throw core::AppError::imap("the INBOX is still being read whole (expected)");
    return fresh;
  };
  steps.sent_sync = [](core::AppHandle& app, db::Db& db, std::int64_t id) {
    mail::sync::SentSyncOutcome outcome = mail::sync::sync_sent_within_60s(db, app.events(), id);
    SentSyncResult result;
    result.ok = outcome.kind == mail::sync::SentSyncOutcome::Kind::Done;
    if (outcome.kind == mail::sync::SentSyncOutcome::Kind::Failed) result.error = outcome.error;
    return result;
  };
  steps.prefetch_bodies = [](core::AppHandle& app) {
    if (auto db = app.state().get<db::Db>()) mail::sync::prefetch_bodies(*db, app.events());
  };
  steps.sent_history_backfill = [](core::AppHandle& app) {
    if (auto db = app.state().get<db::Db>()) mail::sync::sent_history_backfill(*db);
  };
  steps.outbox_row = [](core::AppHandle& app, db::Db& db, const db::DueOutboxRow& row) {
    return mail::compose::send_due_outbox_row(db, app, row);
  };
  steps.bounce_scan = [](core::AppHandle&, db::Db& db, std::int64_t pass_time, std::int64_t& last) {
    run_bounce_scan(db, pass_time, last);
  };
  steps.batch_step = [pacing = std::move(pacing)](core::AppHandle& app, db::Db& db, std::int64_t pass_time) {
    std::shared_ptr<mail::compose::SendHooks> holder;
    run_batch_step(mail::compose::published_send_hooks(app, holder), db, app, pass_time, pacing);
  };
  return steps;
}

void run_send_scheduler(core::AppHandle& app, const SchedulerSteps& steps, SchedulerState& state,
                        std::chrono::milliseconds pause) {
  while (!state.stop) {
    core::clock().sleep_for(pause);
    if (state.stop) break;
    run_scheduler_pass(app, state, steps);
    state.pass_ended();
  }
}

void run_send_scheduler(core::AppHandle& app) {
  static SchedulerState state;
  run_send_scheduler(app, desk_scheduler_steps(), state);
}

}  // namespace taveno::outreach
