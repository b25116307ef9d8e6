#include "calendar/google_push.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/google_events.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"

namespace taveno::calendar {
namespace {

// Events that ended more than a day ago are left alone.
constexpr std::int64_t kPushGrace = 86400;

// Failures every later event would meet the same way: no sign-in, a request that got no answer
// at all (refused, timed out, offline: the HTTP client's own failure), or Google failing itself
// (a 5xx). The push ends at the first of them instead of asking again per event.
bool ends_push(const core::AppError& e) {
  if (e.kind() == core::ErrorKind::Http) return true;
  switch (e.reason()) {
    case core::ErrorReason::SignIn:
    case core::ErrorReason::Timeout:
    case core::ErrorReason::Unreachable:
    case core::ErrorReason::Closed:
    case core::ErrorReason::Tls:
    case core::ErrorReason::Rejected:  // Google's own 5xx
      return true;
    default:
      return false;
  }
}

std::mutex& push_mutex() {
  static std::mutex m;
  return m;
}

std::vector<db::LocalEventRow> pending(db::Db& db) {
  const std::int64_t earliest_end = core::clock().now_seconds() - kPushGrace;
  return db::lock_db(db, [&](db::Connection& conn) { return db::query_local_events(conn, earliest_end); });
}

void record_google_id(db::Db& db, std::int64_t row_id, const std::string& google_id) {
  db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare("UPDATE events SET gcal_event_id=?1 WHERE id=?2");
    stmt.bind_all(google_id, row_id);
    stmt.run();
  });
}

}  // namespace

std::int64_t push_local_events_to_google(db::Db& db, bool dry_run) {
  if (dry_run) return static_cast<std::int64_t>(pending(db).size());
  std::lock_guard<std::mutex> one_push(push_mutex());
  const std::vector<db::LocalEventRow> rows = pending(db);
  std::int64_t pushed = 0;
  std::optional<core::AppError> last_failure;
  for (const db::LocalEventRow& row : rows) {
    std::string google_id;
    try {
      google_id = gcal_insert_event("primary", row.summary, "", row.location, row.start_ts, row.end_ts, {},
                                    false, "", row.all_day);
    } catch (const core::AppError& e) {
      // Signed out, offline or Google failing: every later event would fail the same way, so the
      // push ends here and the rest stay pending for the next push.
      if (ends_push(e)) {
        core::append_debug_log("push_to_google: stopped at event " + std::to_string(row.id) + ": " +
                               e.text() + "; pushed " + std::to_string(pushed) + " of " +
                               std::to_string(rows.size()) + " pending events, the others stay pending");
        if (pushed == 0) throw;
        throw core::AppError(e.kind(),
                             std::to_string(pushed) + " of " + std::to_string(rows.size()) +
                                 " events reached Google before it stopped answering (" + e.detail() +
                                 "); the others stay for the next push",
                             e.reason());
      }
      core::append_debug_log("push_to_google: event " + std::to_string(row.id) + " failed: " + e.text());
      last_failure = e;
      continue;
    }
    if (google_id.empty()) continue;
    ++pushed;
    // The event is on Google now, so it counts even when its id cannot be kept.
    try {
      record_google_id(db, row.id, google_id);
    } catch (const core::AppError& e) {
      core::append_debug_log("push_to_google: event " + std::to_string(row.id) +
                             " is on Google but recording its id failed: " + e.text());
    }
  }
  core::append_debug_log("push_to_google: pushed " + std::to_string(pushed) + " of " +
                         std::to_string(rows.size()) + " pending events");
  // Nothing reached Google although events were waiting: that is the push's failure, not a
  // success of none.
  if (pushed == 0 && last_failure) throw *last_failure;
  return pushed;
}

nlohmann::ordered_json push_local_events_to_google_command(const core::Args& args, core::Ctx& ctx) {
  return push_local_events_to_google(ctx.db(), args.boolean("dryRun"));
}

}  // namespace taveno::calendar
