#pragma once
// The pull of the user's Google calendars into the calendar store: every calendar of the list
// and its events of a window from 30 days back to 120 days ahead, the stored copy made equal to
// Google's inside that window (except what the user dismissed), and the list of calendars new
// events can go to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/calendar_store.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core
namespace taveno::db {
class Db;
}

namespace taveno::calendar {

inline constexpr std::int64_t kSyncDaysBack = 2592000;    // 30 days
inline constexpr std::int64_t kSyncDaysAhead = 10368000;  // 120 days
inline constexpr int kEventsPerPage = 250;
// At most 10,000 events of one calendar are read in one run.
inline constexpr int kMaxEventPages = 40;

struct GcalCalendar {
  std::string id;
  std::string name;
  std::string color;
  bool writable = false;
};

// One calendar-list item; none for an item without an id.
std::optional<GcalCalendar> gcal_calendar_entry(const nlohmann::json& item);

// A start or end object as Unix seconds: its dateTime (RFC 3339 with "Z" or an offset), else its
// date at 00:00 UTC; none when neither reads (a bad dateTime is not replaced by the date).
std::optional<std::int64_t> gcal_event_time(const nlohmann::json& time);

// "10 minutes before", "1 hour before", "2 days before", "at the time of the event", …
std::string reminder_time_text(std::int64_t minutes);
// One part per override with integer minutes, the method added ("as email", "as a notification").
std::vector<std::string> reminder_text(const nlohmann::json& reminders);
// The parts joined with " · ", else the calendar-default sentence when useDefault is true.
std::string reminders_of(const nlohmann::json& reminders);
// Google's event colour id as "#RRGGBB"; "" for any other value.
std::string gcal_event_color(const std::string& color_id);

struct GcalEvent {
  IcsEvent event;
  GoogleEventColumns google;
};

// One events item; none when it is cancelled or has no start time.
std::optional<GcalEvent> gcal_event_entry(const nlohmann::json& item);

// Reads Google, then writes the calendars and events under one hold of the store lock; answers
// the number of events upserted. A calendar whose events could not all be read keeps its
// stored events untouched in that run.
std::int64_t gcal_sync(db::Db& db);
std::vector<db::CalendarDto> gcal_calendars(db::Db& db);

nlohmann::ordered_json gcal_sync_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json gcal_calendars_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
