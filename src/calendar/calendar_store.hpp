#pragma once
// The calendar store every feed writes through and the page reads from: the calendar URL forms
// that tell the feeds apart, the rules every importer follows (one calendar row by url, events
// upserted by calendar and uid, nothing the user deleted brought back), and the three commands
// that read and edit stored events directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/ical.hpp"
#include "calendar/recurrence.hpp"
#include "db/rows_lists.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}

namespace taveno::calendar {

// A calendar is the desk's own (and sorts after the Google calendars) when its url begins so.
inline constexpr const char* kLocalUrlPrefix = "tavenomail://";
inline constexpr const char* kImportedUrl = "tavenomail://imported";
inline constexpr const char* kThunderbirdUrl = "tavenomail://thunderbird/home";
inline constexpr const char* kGoogleTasksUrl = "tavenomail://gtasks";
inline constexpr const char* kFileFeedColor = "#8AA00F";
inline constexpr const char* kCaldavColor = "#2BB3A3";

// "tavenomail://invites/<account id>".
std::string invites_url(std::int64_t account_id);
// "tavenomail://caldav/<account id>/<tail>".
std::string caldav_calendar_url(std::int64_t account_id, std::string_view tail);

// What a feed refreshes when its calendar row exists already; the colour and the writable flag
// are set only when the row is made.
enum class CalendarRefresh {
  SyncedOnly,      // last_synced
  Account,         // account_id and last_synced
  AccountAndName,  // account_id, display_name and last_synced
  GoogleList,      // display_name, color, writable and last_synced; a linked account stays
};

struct CalendarRow {
  std::string url;
  std::optional<std::int64_t> account_id;
  std::string display_name;
  std::optional<std::string> color;
  bool writable = false;
};

// Inserts the calendar row or refreshes it as `refresh` says, with last_synced `now`, then
// answers its id read by url. Store errors pass through as AppError Db.
std::int64_t upsert_calendar(db::Connection& conn, const CalendarRow& row, CalendarRefresh refresh,
                             std::int64_t now);

// Records why the calendar's last sync could not read its events, or clears it (nothing).
void set_calendar_sync_error(db::Connection& conn, std::int64_t calendar_id,
                             const std::optional<std::string>& error);

// True when the user deleted an event of this uid; a look-up that fails counts as not deleted.
bool is_dismissed(db::Connection& conn, const std::string& uid);
// Every uid the user deleted, for a feed that writes many events at once; a read that fails
// counts as none deleted.
std::unordered_set<std::string> dismissed_uids(db::Connection& conn);

// Which event columns a feed owns beyond the times, the title and the all-day flag.
enum class LocationColumn {
  Owned,  // written on insert and on update
  Kept,   // inserted NULL; a stored location stays
};

// The event columns only the Google sync owns.
struct GoogleEventColumns {
  std::string etag;
  std::string description;
  std::string meet_url;
  std::string event_color;
  std::string reminders;
};

// The write loop of one feed under one hold of the store lock: one transaction, the dismissal
// look-up and the upsert prepared once. The transaction is committed when the loop ends, by
// return or by a failed upsert, so the rows written before a failure stay.
class EventWriter {
 public:
  explicit EventWriter(db::Connection& conn, LocationColumn location = LocationColumn::Owned);
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  bool dismissed(const std::string& uid);
  // Upserts the event into the calendar; a store error is AppError Db.
  void upsert(std::int64_t calendar_id, const IcsEvent& event);
  // Skips a dismissed uid, else upserts: true when the event was written.
  bool write(std::int64_t calendar_id, const IcsEvent& event);
  // The Google sync's upsert, its own columns included; gcal_event_id, raw_ical and the row id
  // of a stored event stay.
  void upsert_google(std::int64_t calendar_id, const IcsEvent& event, const GoogleEventColumns& google);
  void commit();

 private:
  db::Connection& conn_;
  std::optional<db::Statement> dismissed_;
  std::optional<db::Statement> upsert_;
  std::optional<db::Statement> google_upsert_;
  bool kept_location_ = false;
  bool open_ = true;
};

// One calendar's part of a feed's write: the calendar and the read it takes its events from.
struct CalendarRead {
  std::int64_t calendar_id = 0;
  const ExpandedEvents* read = nullptr;
};

// Stores each read into its calendar, dismissed uids skipped. For every UID a read holds, the
// calendar's rows of that UID become what the read holds of it: a row the read no longer holds
// goes when it lies in the read's window (an instance moved, cancelled or cut off, or the
// unexpanded copy of a series, wherever it lies); what lies outside the window stays, as does
// every UID the read does not hold. A row the read still holds keeps its id and the columns the
// feed does not own. Writes one UID after another in short transactions with the store lock
// given back between them (db::write_in_slices), so a file of 20,000 events holds no command up;
// a failing write ends the walk with its store error, the slices before it stay. Answers the
// number of events written.
std::int64_t store_reads(db::Db& db, std::string_view walk, const std::vector<CalendarRead>& reads,
                         LocationColumn location = LocationColumn::Owned);

// Records on the calendar's row what a bound left out of its last read, or clears it (nothing).
void set_calendar_sync_note(db::Connection& conn, std::int64_t calendar_id,
                            const std::optional<std::string>& note);

// "The first 20,000 events are shown; 1,234 more were left out." after what held them, for the
// calendar's row and the page.
std::string bound_note(std::string_view held_by, std::size_t skipped);

// The rows of [from_ts, to_ts] in list order, each event shown once: a non-empty uid seen
// before, or a (trimmed, lower-cased title, start) pair seen before, drops the row. Every row
// visited counts as seen, dropped ones too. Reads beside the store lock (db::read_db).
std::vector<db::EventDto> list_events(db::Db& db, std::int64_t from_ts, std::int64_t to_ts);
// The de-duplication alone, for rows already read in list order.
std::vector<db::EventDto> without_repeats(std::vector<db::EventDto> rows);

// Moves any stored event; the end is stored as given, even before the start.
void update_local_event(db::Db& db, std::int64_t id, std::int64_t start_ts, std::int64_t end_ts);
// Remembers the event's uid (when it has one) so that no feed brings it back, then deletes it.
void delete_local_event(db::Db& db, std::int64_t id);

// Every stored calendar for the calendar view, with its last sync's failure. Takes the store lock.
std::vector<db::CalendarListDto> list_calendars(db::Db& db);

nlohmann::ordered_json list_events_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_calendars_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json update_local_event_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_local_event_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
