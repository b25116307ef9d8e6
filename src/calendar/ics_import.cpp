#include "calendar/ics_import.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/calendar_store.hpp"
#include "calendar/ical.hpp"
#include "calendar/recurrence.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "db/db.hpp"

namespace taveno::calendar {

std::int64_t import_ics(db::Db& db, std::string_view content) {
  const std::int64_t now = core::clock().now_seconds();
  const ExpandedEvents events = expand_ics_events(content, import_window(now));
  log_cut_series("import_ics: ", events);
  return db::lock_db(db, [&](db::Connection& conn) {
    // An existing row keeps its name, colour and writable flag; only the sync time moves.
    const std::int64_t calendar_id =
        upsert_calendar(conn, {kImportedUrl, std::nullopt, "Imported", std::string(kFileFeedColor), false},
                        CalendarRefresh::SyncedOnly, now);
    EventWriter writer(conn);
    const std::int64_t count = writer.write_expanded(calendar_id, events);
    writer.commit();
    return count;
  });
}

nlohmann::ordered_json import_ics_command(const core::Args& args, core::Ctx& ctx) {
  return import_ics(ctx.db(), args.text("content"));
}

}  // namespace taveno::calendar
