/*
 * Copies the user's Google calendars and their events within a time window into the local store.
 * gcal_sync first does all its network work, reading the calendar list and then each calendar's
 * pages into CalendarEvents, and only then takes the database lock and writes. The parsing
 * functions turn Google's JSON into plain values and answer nullopt or a default for what they
 * cannot read, so one odd entry does not end the run. Two flags per calendar steer the writing:
 * `read` lets its events be stored, and `complete` lets stored ones be deleted.
 */
#include "calendar/google_sync.hpp"

#include <string_view>
#include <unordered_set>

#include "calendar/google_client.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"

namespace taveno::calendar {
namespace {

constexpr const char* kDefaultCalendarColor = "#8AA00F";

// `count` decimal digits at `at`, or none.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Refusing a field that runs past the end lets callers ask for a position without measuring the
  // text first.
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

bool leap(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// "YYYY-MM-DD" at the start of `text`, as days since 1970-01-01.
std::optional<std::int64_t> date_days(std::string_view text) {
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  // The digits tests come first: a day found at 8 and 9 proves at least ten characters, so text[4]
  // and text[7] can be read.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  // February 2024 gives 28 + 1 = 29, so "2024-02-29" passes and "2023-02-29" is refused.
  const unsigned last = kMonthDays[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0);
  if (*day > last) return std::nullopt;
  return gcal_days_from_civil(*year, *month, *day);
}

// RFC 3339: date, "T", hh:mm:ss, an optional fraction (dropped), then "Z" or ±hh:mm.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  const std::optional<std::int64_t> days = date_days(text);
  // Twenty is the shortest form, 19 characters up to the seconds and a "Z"; it covers the fixed
  // positions read below, text[19] included.
  if (!days || text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t at = 19;
  if (text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(at);
  if (zone != "Z") {
    // The zone must fill the rest of the text exactly, so anything after it, or no zone at all,
    // gives nullopt.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const auto oh = digits(zone, 1, 2);
    const auto om = digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // The cast comes before the sign is applied, since -1 times an unsigned value would wrap.
    offset = (zone[0] == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  }
  // Local time minus its offset is UTC: "1970-01-02T01:00:00+02:00" gives 86400 + 3600 - 7200 =
  // 82800.
  return *days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

// Gives a reference into `value`, or to one shared null, so lookups can be chained without copies;
// `value` has to outlive the result.
const nlohmann::json& member(const nlohmann::json& value, const char* name) {
  static const nlohmann::json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(name);
  return it == value.end() ? kNull : *it;
}

// The events of one calendar as read in this run.
struct CalendarEvents {
  GcalCalendar calendar;
  bool read = false;      // every page that was asked for came back
  bool complete = false;  // the listing ended without a further page
  std::vector<GcalEvent> events;
  std::vector<std::string> uids;
};

void fetch_events(CalendarEvents& out, const std::string& time_min, const std::string& time_max) {
  const std::string token = gcal_refresh_access_token();
  const GoogleForm query = {{"singleEvents", "true"},
                            {"orderBy", "startTime"},
                            {"maxResults", std::to_string(kEventsPerPage)},
                            {"timeMin", time_min},
                            {"timeMax", time_max}};
  std::optional<std::string> page_token;
  // When the page bound ends the loop while a page token is still there, `complete` stays false
  // and `read` becomes true: the events are stored but nothing is deleted.
  for (int page = 0; page < kMaxEventPages; ++page) {
    GoogleForm page_query = query;
    if (page_token) page_query.emplace_back("pageToken", *page_token);
    const nlohmann::json reply =
        gcal_get_json(gcal_events_url(out.calendar.id, std::nullopt, page_query), token);
    const nlohmann::json& items = member(reply, "items");
    if (items.is_array()) {
      for (const nlohmann::json& item : items) {
        std::optional<GcalEvent> event = gcal_event_entry(item);
        // An entry skipped here, cancelled or without a usable start, is missing from `uids` too,
        // so delete_vanished can remove its stored copy.
        if (!event) continue;
        out.uids.push_back(event->event.uid);
        out.events.push_back(std::move(*event));
      }
    }
    page_token = gcal_text(reply, "nextPageToken");
    if (!page_token) {
      out.complete = true;
      break;
    }
  }
  out.read = true;
}

// Removes the calendar's stored events in the window that Google no longer lists.
void delete_vanished(db::Connection& conn, std::int64_t calendar_id, std::int64_t from, std::int64_t to,
                     const std::vector<std::string>& uids) {
  std::string sql = "DELETE FROM events WHERE calendar_id=?1 AND start_ts>=?2 AND start_ts<=?3";
  // With no uids the NOT IN part is dropped, and each stored event of the calendar that starts in
  // the window goes.
  if (!uids.empty()) {
    // Plain "?" placeholders number on from ?3 (4, 5, …); numbered ones would make SQLite look
    // each number up among those before it, which grows with the square of a big calendar.
    sql += " AND uid NOT IN (?";
    for (std::size_t i = 1; i < uids.size(); ++i) sql += ",?";
    sql += ")";
  }
  db::Statement stmt = conn.prepare(sql);
  stmt.bind_all(calendar_id, from, to);
  // ?1 to ?3 are taken: three uids make "(?,?,?)", bound at 4, 5 and 6.
  for (std::size_t i = 0; i < uids.size(); ++i) stmt.bind(static_cast<int>(i + 4), uids[i]);
  stmt.run();
}

// Binds a calendar to the mail account whose address is its url, ignoring case; the lowest account
// id wins if several match. An existing link is kept, and no match leaves it NULL.
void link_account(db::Connection& conn, std::int64_t calendar_id) {
  db::Statement stmt = conn.prepare(
      "UPDATE calendars SET account_id=(SELECT a.id FROM accounts a WHERE "
      "LOWER(a.email)=LOWER(calendars.url) "
      "ORDER BY a.id LIMIT 1) WHERE id=?1 AND account_id IS NULL");
  stmt.bind(1, calendar_id);
  stmt.run();
}

}  // namespace

std::optional<GcalCalendar> gcal_calendar_entry(const nlohmann::json& item) {
  GcalCalendar out;
  out.id = gcal_text(item, "id").value_or("");
  if (out.id.empty()) return std::nullopt;
  out.name = gcal_text(item, "summary").value_or("");
  out.color = gcal_text(item, "backgroundColor").value_or(kDefaultCalendarColor);
  const std::string role = gcal_text(item, "accessRole").value_or("reader");
  out.writable = role == "owner" || role == "writer";
  return out;
}

// A `dateTime` wins over a `date`, and one that cannot be read gives nullopt without trying the
// `date`. A `date` stands for midnight UTC: "1970-01-02" gives 86400.
std::optional<std::int64_t> gcal_event_time(const nlohmann::json& time) {
  if (const std::optional<std::string> date_time = gcal_text(time, "dateTime"))
    return rfc3339_seconds(*date_time);
  if (const std::optional<std::string> date = gcal_text(time, "date")) {
    // date_days looks only at the first ten characters, so longer text is refused here.
    if (date->size() != 10) return std::nullopt;
    const std::optional<std::int64_t> days = date_days(*date);
    if (!days) return std::nullopt;
    return *days * 86400;
  }
  return std::nullopt;
}

std::string reminder_time_text(std::int64_t minutes) {
  if (minutes < 1) return "at the time of the event";
  std::int64_t n = minutes;
  const char* unit = "minute";
  // Largest unit first, as a multiple of 10080 also divides by 1440 and 60. 10080 gives "1 week
  // before", 120 "2 hours before", and 90, no whole number of hours, "90 minutes before".
  if (minutes % 10080 == 0) {
    n = minutes / 10080;
    unit = "week";
  } else if (minutes % 1440 == 0) {
    n = minutes / 1440;
    unit = "day";
  } else if (minutes % 60 == 0) {
    n = minutes / 60;
    unit = "hour";
  }
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " before";
}

std::vector<std::string> reminder_text(const nlohmann::json& reminders) {
  std::vector<std::string> parts;
  const nlohmann::json& overrides = member(reminders, "overrides");
  if (!overrides.is_array()) return parts;
  for (const nlohmann::json& entry : overrides) {
    const nlohmann::json& minutes = member(entry, "minutes");
    if (!minutes.is_number_integer()) continue;
    std::string part = reminder_time_text(minutes.get<std::int64_t>());
    const std::string method = gcal_text(entry, "method").value_or("");
    if (method == "email") part += ", as email";
    if (method == "popup") part += ", as a notification";
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string reminders_of(const nlohmann::json& reminders) {
  const std::vector<std::string> parts = reminder_text(reminders);
  // The event's own reminders come before the default: the useDefault text is used only when no
  // override could be read, and "" means there is neither.
  if (parts.empty()) {
    const nlohmann::json& use_default = member(reminders, "useDefault");
    return use_default.is_boolean() && use_default.get<bool>() ? "Uses this calendar's default reminder" : "";
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " · ") + part;
  return out;
}

std::string gcal_event_color(const std::string& color_id) {
  static constexpr const char* kColors[] = {"#7986CB", "#33B679", "#8E24AA", "#E67C73", "#F6BF26", "#F4511E",
                                            "#039BE5", "#616161", "#3F51B5", "#0B8043", "#D50000"};
  for (int i = 1; i <= 11; ++i) {
    // Compared as text, so "", "01" or "12" matches nothing and gives "" without any parsing that
    // could fail.
    if (color_id == std::to_string(i)) return kColors[i - 1];
  }
  return "";
}

std::optional<GcalEvent> gcal_event_entry(const nlohmann::json& item) {
  if (gcal_text(item, "status") == std::optional<std::string>("cancelled")) return std::nullopt;
  const nlohmann::json& start = member(item, "start");
  const std::optional<std::int64_t> start_ts = gcal_event_time(start);
  if (!start_ts) return std::nullopt;
  GcalEvent out;
  out.event.uid = gcal_text(item, "id").value_or("");
  out.google.etag = gcal_text(item, "etag").value_or("");
  out.event.summary = gcal_text(item, "summary").value_or("(no title)");
  out.event.start_ts = *start_ts;
  // An end that is missing or unreadable becomes the start, giving an event of no length.
  out.event.end_ts = gcal_event_time(member(item, "end")).value_or(*start_ts);
  out.event.location = gcal_text(item, "location").value_or("");
  out.event.all_day = member(start, "dateTime").is_null() && member(start, "date").is_string();
  out.google.description = gcal_text(item, "description").value_or("");
  out.google.meet_url = gcal_text(item, "hangoutLink").value_or("");
  out.google.event_color = gcal_event_color(gcal_text(item, "colorId").value_or(""));
  out.google.reminders = reminders_of(member(item, "reminders"));
  return out;
}

std::int64_t gcal_sync(db::Db& db) {
  const std::string list_token = gcal_refresh_access_token();
  // A failure here is not caught and ends the sync before any calendar or event is written.
  const nlohmann::json list = gcal_get_json(gcal_calendar_list_url(), list_token);
  std::vector<CalendarEvents> calendars;
  const nlohmann::json& items = member(list, "items");
  if (items.is_array()) {
    for (const nlohmann::json& item : items) {
      if (std::optional<GcalCalendar> calendar = gcal_calendar_entry(item)) {
        calendars.emplace_back();
        calendars.back().calendar = std::move(*calendar);
      }
    }
  }
  const std::int64_t now = core::clock().now_seconds();
  // Both constants are used as seconds. The same two bounds go into Google's query and into
  // delete_vanished, so that deletion looks at the window that was asked for.
  const std::int64_t from = now - kSyncDaysBack;
  const std::int64_t to = now + kSyncDaysAhead;
  const std::string time_min = gcal_time_text(from);
  const std::string time_max = gcal_time_text(to);

  for (CalendarEvents& calendar : calendars) {
    try {
      fetch_events(calendar, time_min, time_max);
    } catch (const core::AppError&) {
      // A calendar Google did not answer for keeps what is stored; the next sync tries again.
      calendar.read = false;
      // Pages that came back before the failure are thrown away as well, so no partial list is
      // stored.
      calendar.events.clear();
      calendar.uids.clear();
    }
  }

  return db::lock_db(db, [&](db::Connection& conn) {
    std::int64_t count = 0;
    EventWriter writer(conn);
    // One read of the dismissals for the whole run instead of a look-up per event.
    const std::unordered_set<std::string> dismissed = dismissed_uids(conn);
    for (const CalendarEvents& calendar : calendars) {
      // Done for unread calendars too, so the list's name, colour and write access are handed over
      // even when the events failed.
      const std::int64_t id = upsert_calendar(conn,
                                              {calendar.calendar.id, std::nullopt, calendar.calendar.name,
                                               calendar.calendar.color, calendar.calendar.writable},
                                              CalendarRefresh::GoogleList, now);
      link_account(conn, id);
      if (!calendar.read) continue;
      for (const GcalEvent& event : calendar.events) {
        // A dismissed event is neither stored nor counted, yet its uid stays in calendar.uids, so
        // delete_vanished does not remove a copy already there.
        if (dismissed.count(event.event.uid)) continue;
        writer.upsert_google(id, event.event, event.google);
        ++count;
      }
      // A listing cut at the page bound says nothing of the events after it.
      if (calendar.complete) delete_vanished(conn, id, from, to, calendar.uids);
    }
    // The events go first, because the subquery needs the calendar row to find them.
    conn.exec(
        "DELETE FROM events WHERE calendar_id IN (SELECT id FROM calendars WHERE url='tavenomail://gtasks')");
    conn.exec("DELETE FROM calendars WHERE url='tavenomail://gtasks'");
    writer.commit();
    return count;
  });
}

std::vector<db::CalendarDto> gcal_calendars(db::Db& db) {
  return db::lock_db(db, [](db::Connection& conn) { return db::query_calendars(conn); });
}

nlohmann::ordered_json gcal_sync_command(const core::Args&, core::Ctx& ctx) {
  return gcal_sync(*mail::published_store(ctx));
}

nlohmann::ordered_json gcal_calendars_command(const core::Args&, core::Ctx& ctx) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::CalendarDto& calendar : gcal_calendars(ctx.db())) out.push_back(db::to_json(calendar));
  return out;
}

}  // namespace taveno::calendar
