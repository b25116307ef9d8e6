/*
 * Picks the most recently written calendar database, copies it with its write-ahead log into a
 * private folder and turns the rows of the copy into stored events. Rows take one of two paths:
 * plain ones go straight into a read of single events, while repeating ones and their overrides
 * are written out as iCalendar text and expanded. Both reads share one cap and end in the same
 * calendar. The order matters: the log is copied before the database is opened, every row is read
 * before the folder is removed, and the calendar exists before its events, which need its id.
 */
#include "calendar/thunderbird_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include <nlohmann/json.hpp>

#include "calendar/calendar_store.hpp"
#include "calendar/ical.hpp"
#include "calendar/recurrence.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "platform/thunderbird_profiles.hpp"

namespace taveno::calendar {

namespace fs = std::filesystem;

namespace {

// A mask, not a value to compare with: a flags column of 12 (8 + 4) marks an all-day event, one of
// 4 does not.
constexpr std::int64_t kAllDayFlag = 8;

// Only builds the error; callers throw it themselves, after closing whatever descriptors they
// hold.
core::AppError copy_failed(const std::string& reason) {
  return core::AppError::calendar("couldn't read Thunderbird's calendar: " + reason);
}

// The newest "calendar-data/local.sqlite" of any profile; on a tie the one found first stays.
std::optional<fs::path> newest_calendar() {
  std::optional<fs::path> best;
  fs::file_time_type best_time = fs::file_time_type::min();
  for (const fs::path& root : platform::thunderbird_profile_roots()) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A profile root that is missing or can't be listed is passed over, so the other roots still
    // get their turn.
    if (ec) continue;
    for (const fs::directory_entry& entry : it) {
      const fs::path candidate = entry.path() / "calendar-data" / "local.sqlite";
      if (!fs::is_regular_file(candidate, ec)) continue;
      fs::file_time_type written = fs::last_write_time(candidate, ec);
      // A file whose time can't be read counts as written in 1970: it is still taken when nothing
      // else was found, but gives way to one with a later time.
      if (ec) written = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
      if (!best || written > best_time) {
        best = candidate;
        best_time = written;
      }
    }
  }
  return best;
}

// A folder of our own under the temporary folder, removed with everything in it at the end.
class PrivateFolder {
 public:
  PrivateFolder() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a mutable string and is
    // the real path only after the call.
    std::string pattern = (fs::temp_directory_path() / "tavenodesk-tb-XXXXXX").string();
    // Throwing here means the destructor won't run, which is fine as no folder was made.
    if (mkdtemp(pattern.data()) == nullptr) throw copy_failed(std::strerror(errno));
    path_ = pattern;
  }
  ~PrivateFolder() {
    // The error_code form keeps a failed removal from throwing out of a destructor, which would
    // end the program if another error were already unwinding.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copied object would remove the folder while the first one still uses it, so there is exactly
  // one owner.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies `from` to a file `to` that must not exist yet, readable by the user only.
void copy_new_private(const fs::path& from, const fs::path& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw copy_failed(std::strerror(errno));
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // errno is saved first because close may overwrite it, and the message would then give the
    // wrong reason.
    const int err = errno;
    close(in);
    throw copy_failed(std::strerror(err));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(in);
      close(out);
      throw copy_failed(std::strerror(err));
    }
    // write may take fewer bytes than asked: of 65536 read, a first call that takes 40000 leaves
    // 25536 for the next, starting at buf + 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        close(in);
        close(out);
        throw copy_failed(std::strerror(err));
      }
      done += w;
    }
  }
  close(in);
  // Some file systems report a failed write only at close, so the output's result is checked; the
  // input was only read and has nothing to lose.
  if (close(out) != 0) throw copy_failed(std::strerror(errno));
}

// Columns are read by position, so this depends on the SELECT in import_thunderbird_calendar
// starting with id, title, start, end, flags. A row with an unexpected storage class gives nullopt
// and is left out rather than failing the import. A NULL title leaves the summary unset, and a
// NULL end makes the event end at its start.
std::optional<IcsEvent> read_row(const db::Statement& row) {
  using db::StorageClass;
  if (row.column_class(0) != StorageClass::Text) return std::nullopt;
  const StorageClass title = row.column_class(1);
  if (title != StorageClass::Text && title != StorageClass::Null) return std::nullopt;
  if (row.column_class(2) != StorageClass::Integer) return std::nullopt;
  const StorageClass end = row.column_class(3);
  if (end != StorageClass::Integer && end != StorageClass::Null) return std::nullopt;
  if (row.column_class(4) != StorageClass::Integer) return std::nullopt;
  IcsEvent event;
  event.uid = row.column_text(0);
  if (title == StorageClass::Text) event.summary = row.column_text(1);
  // The columns count microseconds and the event counts seconds: 1700000000500000 becomes
  // 1700000000.
  event.start_ts = row.column_int(2) / 1000000;
  event.end_ts = end == StorageClass::Integer ? row.column_int(3) / 1000000 : event.start_ts;
  event.all_day = (row.column_int(4) & kAllDayFlag) != 0;
  return event;
}

// Preparing the query is the whole test, as SQLite refuses a statement that names an unknown table
// or column; no row is read. Both names go into the SQL as they are, so pass literals only.
bool has_column(db::Connection& conn, const char* table, const char* column) {
  try {
    conn.prepare(std::string("SELECT ") + column + " FROM " + table + " LIMIT 0");
    return true;
  } catch (const core::AppError&) {
    return false;
  }
}

// A time of a Thunderbird row as an iCalendar value: a date for an all-day item, the wall-clock
// time of its zone when the zone is one the tz database knows (so a weekly 10:00 stays at 10:00
// across a clock change), else UTC.
std::string ics_time_line(const char* name, std::int64_t seconds, bool all_day, const std::string& zone) {
  // For 1700000000 an all-day item gives the date 20231114, taken in UTC whatever the zone. With
  // Europe/Berlin a timed one gives 20231114T231320 under its TZID, an hour ahead of UTC. A zone
  // that locate_zone doesn't know throws, and the empty catch lets the UTC line at the end take
  // over.
  const std::string stamp = ics_utc_stamp(seconds);
  if (all_day) return std::string(name) + ";VALUE=DATE:" + stamp.substr(0, 8) + "\r\n";
  if (!zone.empty() && zone != "UTC" && zone != "floating") {
    try {
      const date::time_zone* tz = date::locate_zone(zone);
      const auto wall = tz->to_local(date::sys_seconds{std::chrono::seconds(seconds)});
      return std::string(name) + ";TZID=" + zone + ":" + date::format("%Y%m%dT%H%M%S", wall) + "\r\n";
    } catch (const std::exception&) {
    }
  }
  return std::string(name) + ":" + stamp + "\r\n";
}

// Puts a backslash before the characters that have a meaning in iCalendar text, so "a,b;c" becomes
// "a\,b\;c". A raw line break would end the SUMMARY line and let the rest of the title be read as
// a property of its own.
std::string escaped_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == ',' || c == ';') out.push_back('\\');
    if (c == '\r' || c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The repeat lines Thunderbird keeps of its items (cal_recurrence.icalString), by item id: only
// RRULE, RDATE and EXDATE lines, each cut at its first line break, so a stored text cannot add
// other properties to the event.
std::unordered_map<std::string, std::vector<std::string>> repeat_lines(db::Connection& conn) {
  std::unordered_map<std::string, std::vector<std::string>> lines;
  // Without the table or either column the map stays empty, and the import goes on with no event
  // having repeat lines.
  if (!has_column(conn, "cal_recurrence", "item_id") || !has_column(conn, "cal_recurrence", "icalString"))
    return lines;
  db::Statement stmt = conn.prepare("SELECT item_id, icalString FROM cal_recurrence");
  while (stmt.step()) {
    if (stmt.column_class(0) != db::StorageClass::Text || stmt.column_class(1) != db::StorageClass::Text)
      continue;
    std::string line = stmt.column_text(1);
    line = std::string(core::trim_white_space(line.substr(0, line.find_first_of("\r\n"))));
    // The name ends at the first ";" or ":", so "RRULE:FREQ=WEEKLY" and "EXDATE;TZID=..." give
    // "rrule" and "exdate", whatever case they were stored in.
    const std::string name = core::ascii_lower(line.substr(0, line.find_first_of(";:")));
    if (name == "rrule" || name == "rdate" || name == "exdate")
      lines[stmt.column_text(0)].push_back(line + "\r\n");
  }
  return lines;
}

}  // namespace

std::int64_t import_thunderbird_calendar(db::Db& db) {
  const std::optional<fs::path> source = newest_calendar();
  if (!source) throw core::AppError::calendar(kNoThunderbirdText);

  // Read once, so that the single events and the series get the same window.
  const std::int64_t now = core::clock().now_seconds();
  // Items without repeat lines as Thunderbird stores them, grouped by id (an id in two of its
  // calendars is one event, the row read last winning); repeating ones and the instances they
  // override as one calendar text, expanded like a file's.
  ExpandedEvents singles;
  singles.window = import_window(now);
  std::unordered_map<std::string, std::vector<IcsEvent>> single_rows;
  // The map has no order of its own; this list keeps the ids as first seen, which decides what
  // stays when the cap cuts.
  std::vector<std::string> single_order;
  std::string series_text;
  std::size_t rows_read = 0;
  {
    // Declared before the connection and the statement, so it is destroyed after them: the
    // database is closed by the time its folder is removed.
    PrivateFolder folder;
    const fs::path copy = folder.path() / kThunderbirdCopyName;
    copy_new_private(*source, copy);
    // Events Thunderbird has not checkpointed yet live only in the write-ahead log.
    fs::path wal = *source;
    // SQLite looks for the log under the database's own name plus "-wal", so the copy's log must
    // be named after the copy. A missing log is no error.
    wal += "-wal";
    std::error_code ec;
    if (fs::is_regular_file(wal, ec)) {
      fs::path copy_wal = copy;
      copy_wal += "-wal";
      copy_new_private(wal, copy_wal);
    }
    // Optional so that the connection can be opened inside the try, which rewords only opening
    // errors, and still live for the queries after it.
    std::optional<db::Connection> conn;
    try {
      conn.emplace(db::Connection::open(copy.string(), db::kReadOnlyOpenFlags));
    } catch (const core::AppError& e) {
      throw core::AppError::calendar("open Thunderbird calendar: " + e.detail());
    }
    const std::unordered_map<std::string, std::vector<std::string>> repeats = repeat_lines(*conn);
    // A column this database lacks is selected as NULL, which keeps positions 5 and 6 in place:
    // times then fall back to UTC, and no row counts as an override.
    const bool zoned = has_column(*conn, "cal_events", "event_start_tz");
    const bool overrides = has_column(*conn, "cal_events", "recurrence_id");
    db::Statement stmt =
        conn->prepare(std::string("SELECT id, title, event_start, event_end, flags, ") +
                      (zoned ? "event_start_tz" : "NULL") + ", " + (overrides ? "recurrence_id" : "NULL") +
                      " FROM cal_events WHERE event_start IS NOT NULL");
    while (stmt.step()) {
      ++rows_read;
      std::optional<IcsEvent> event = read_row(stmt);
      if (!event) continue;
      const auto repeat = repeats.find(event->uid);
      const bool overriding = stmt.column_class(6) == db::StorageClass::Integer;
      // An id that would break the text's lines stays a single event.
      const bool one_line = event->uid.find_first_of("\r\n") == std::string::npos;
      if ((repeat == repeats.end() && !overriding) || !one_line) {
        auto [it, fresh] = single_rows.try_emplace(event->uid);
        if (fresh) single_order.push_back(event->uid);
        // Moved from last, since the uid is still needed above as the map's key and in the order
        // list.
        it->second.push_back(std::move(*event));
        continue;
      }
      const std::string zone = stmt.column_class(5) == db::StorageClass::Text ? stmt.column_text(5) : "";
      series_text += "BEGIN:VEVENT\r\nUID:" + event->uid + "\r\nSUMMARY:" + escaped_text(event->summary) +
                     "\r\n" + ics_time_line("DTSTART", event->start_ts, event->all_day, zone) +
                     ics_time_line("DTEND", event->end_ts, event->all_day, zone);
      // An override shares its id with the series, so repeat lines may be found for it too; it
      // gets a RECURRENCE-ID instead of them, or it would repeat as a second series.
      if (overriding) {
        series_text += ics_time_line("RECURRENCE-ID", stmt.column_int(6) / 1000000, event->all_day, zone);
      } else {
        for (const std::string& line : repeat->second) series_text += line;
      }
      series_text += "END:VEVENT\r\n";
    }
  }
  for (const std::string& uid : single_order) {
    std::vector<IcsEvent>& rows = single_rows.at(uid);
    // The size is taken before the rows are added, so it is the index of the first one: two rows
    // of A and one of B give A (0, 2) and B (2, 1).
    singles.held.push_back({uid, 0, false, singles.events.size(), rows.size()});
    for (IcsEvent& e : rows) singles.events.push_back(std::move(e));
  }
  // Cut before the subtraction below, which is unsigned and would wrap if more than the cap were
  // held. Single events come first: 15000 of them leave room for 5000 instances.
  keep_at_most(singles, kMaxStoredInstances);
  ExpandedEvents series =
      expand_ics_events(series_text, import_window(now), kMaxStoredInstances - singles.events.size());
  log_cut_series("import_thunderbird_calendar: ", series);

  const std::size_t skipped = singles.skipped + series.skipped;
  if (skipped > 0)
    core::append_debug_log("import_thunderbird_calendar: stored the first " +
                           std::to_string(kMaxStoredInstances) + " events; " + std::to_string(skipped) +
                           " more left out");
  const std::int64_t calendar_id = db::lock_db(db, [&](db::Connection& conn) {
    const std::int64_t id = upsert_calendar(
        conn, {kThunderbirdUrl, std::nullopt, "Thunderbird", std::string(kFileFeedColor), false},
        CalendarRefresh::SyncedOnly, now);
    std::optional<std::string> note;
    if (skipped > 0) note = bound_note("Thunderbird's calendar holds", skipped);
    set_calendar_sync_note(conn, id, note);
    return id;
  });
  // Called once the lock_db callback has returned the calendar's id; both reads go under that id
  // in one call.
  const std::int64_t count = store_reads(
      db, "thunderbird import", {{calendar_id, &singles}, {calendar_id, &series}}, LocationColumn::Kept);
  core::append_debug_log("import_thunderbird_calendar: imported " + std::to_string(count) + " of " +
                         std::to_string(rows_read) + " events from " + source->string());
  return count;
}

nlohmann::ordered_json import_thunderbird_calendar_command(const core::Args&, core::Ctx& ctx) {
  return import_thunderbird_calendar(ctx.db());
}

}  // namespace taveno::calendar
