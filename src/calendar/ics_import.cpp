/*
 * Expands an iCalendar text into dated events with no lock held, then takes the store lock once to
 * upsert the calendar row and its note, and hands the events to store_reads under that row's id.
 */
#include "calendar/ics_import.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/calendar_store.hpp"
#include "calendar/ical.hpp"
#include "calendar/recurrence.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"

namespace taveno::calendar {

std::int64_t import_ics(db::Db& db, std::string_view content) {
  const std::int64_t now = core::clock().now_seconds();
  // The window reaches from 365 days before now to 730 days after. It bounds the dates a repeating
  // event gets; a single event is kept whatever its date.
  const ExpandedEvents events = expand_ics_events(content, import_window(now), kMaxStoredInstances);
  log_cut_series("import_ics: ", events);
  std::optional<std::string> note;
  if (events.skipped > 0) {
    note = bound_note("The last file imported held", events.skipped);
    core::append_debug_log("import_ics: stored the first " + std::to_string(kMaxStoredInstances) +
                           " events of the file; " + std::to_string(events.skipped) + " more left out");
  }
  const std::int64_t calendar_id = db::lock_db(db, [&](db::Connection& conn) {
    // An existing row keeps its name, colour and writable flag; only the sync time moves.
    const std::int64_t id =
        upsert_calendar(conn, {kImportedUrl, std::nullopt, "Imported", std::string(kFileFeedColor), false},
                        CalendarRefresh::SyncedOnly, now);
    // Passed on even when it is empty, not just after an import that hit the bound.
    set_calendar_sync_note(conn, id, note);
    return id;
  });
  return store_reads(db, "ics import", {{calendar_id, &events}});
}

nlohmann::ordered_json import_ics_command(const core::Args& args, core::Ctx& ctx) {
  return import_ics(ctx.db(), args.text("content"));
}

}  // namespace taveno::calendar
