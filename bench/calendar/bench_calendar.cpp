// How the calendar store and the iCalendar reader scale: gcal_sync against a loopback Google
// that adds 50 ms to each answer, over 10 calendars of 250 events and one of 10,000 (40 pages),
// its longest store-lock hold beside the same rows written raw (goal: within twice that floor);
// a 20,000-event file imported into a fresh store beside the same rows written by one prepared
// INSERT in one transaction (goal: the longest store-lock hold within twice that floor), list_events over
// 50,000 events with a 60-day window beside the bare query (goal: p95 at most 20 ms), and parse_ics_events on
// 5 and 50 MB beside a plain line scan, to show the reading is linear; then the expansion of
// repeating events: a rule of a billion seconds, which ends at its cap (goal: within 100 ms), and
// 1,000 weekly series over the import window beside reading the same text.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/secrets.hpp"
#include "calendar/calendar_store.hpp"
#include "calendar/fake_google.hpp"
#include "calendar/google_client.hpp"
#include "calendar/google_secrets.hpp"
#include "calendar/google_sync.hpp"
#include "calendar/ical.hpp"
#include "calendar/ics_import.hpp"
#include "calendar/recurrence.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/schema.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_data_dir.hpp"

namespace {

using namespace taveno;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// With these defaults the sync row covers 10 x 250 + 10,000 = 12,500 events in eleven calendars.
struct Options {
  int events = 20000;
  int listed = 50000;
  int runs = 200;
  int parse_mb = 50;
  int gcal_calendars = 10;
  int gcal_events = 250;
  int gcal_big = 10000;
  int gcal_latency_ms = 50;
};

Options read_options(int argc, char** argv) {
  Options o;
  // Takes flag and value together, so a trailing flag without a value changes nothing. Unknown
  // flags are skipped with their value, and a value that is not a number becomes 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag(argv[i]);
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--events") o.events = value;
    if (flag == "--listed") o.listed = value;
    if (flag == "--runs") o.runs = value;
    if (flag == "--parse-mb") o.parse_mb = value;
    if (flag == "--gcal-calendars") o.gcal_calendars = value;
    if (flag == "--gcal-events") o.gcal_events = value;
    if (flag == "--gcal-big") o.gcal_big = value;
    if (flag == "--gcal-latency-ms") o.gcal_latency_ms = value;
  }
  return o;
}

// About 500 bytes per event, from a fixed seed.
std::string make_ics(int events, std::mt19937& rng) {
  std::uniform_int_distribution<std::int64_t> start(1735689600, 1767225600);
  std::uniform_int_distribution<int> words(3, 12);
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
  for (int i = 0; i < events; ++i) {
    const std::int64_t t = start(rng);
    std::string summary = "Tasting";
    // Adds 3 to 12 phrases, so summaries differ in length. The text written is `wine\, cheese`:
    // iCalendar escapes a comma with a backslash, which gives the reader unescaping to do, as does
    // the `\;` in the location.
    for (int w = words(rng); w > 0; --w) summary += " wine\\, cheese";
    // The index makes every UID unique within the file, so no event repeats another one's identity
    // and the import has as many distinct events as were asked for.
    out += "BEGIN:VEVENT\r\nUID:bench-" + std::to_string(i) + "@example.test\r\nDTSTAMP:20250101T000000Z\r\n";
    out +=
        "DTSTART:" + calendar::ics_utc_stamp(t) + "\r\nDTEND:" + calendar::ics_utc_stamp(t + 3600) + "\r\n";
    out += "SUMMARY:" + summary + "\r\nLOCATION:Cellar " + std::to_string(i % 97) + "\\; north wing\r\n";
    // The line break followed by a space is iCalendar folding. Unfolding removes the break and one
    // space, so the second space remains as the gap between "folded" and "onto".
    out +=
        "DESCRIPTION:A long line that the reader passes over, as it does every property it does not keep, "
        "folded\r\n  onto a second line.\r\nEND:VEVENT\r\n";
  }
  return out + "END:VCALENDAR\r\n";
}

std::shared_ptr<db::Db> fresh_store(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  db::Connection conn = db::open_store(dir);
  // The schema is set up on the bare connection before the Db takes it over, so this work is not
  // done under the store lock that the benchmark times.
  db::init_schema(conn);
  return std::make_shared<db::Db>(std::move(conn));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // The index is cut down to a whole number: for 200 samples, 0.95 x 199 = 189.05 picks index 189,
  // the 190th smallest. The vector must hold at least one sample, because size() - 1 wraps round
  // on an empty one.
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The pull of Google calendars, with the same rows written raw as its floor.
void bench_gcal_sync(const Options& o, const std::filesystem::path& dir) {
  constexpr std::int64_t kNow = 1'741'945'800;
  testkit::FakeClock clock(kNow * 1000);
  // The installed clock is a pointer to a local object, so it is taken out again at the end of
  // this function, before that object is destroyed. The clock counts milliseconds, hence the
  // factor of 1000.
  core::install_clock(&clock);
  auto secrets = std::make_shared<testkit::MemoryCredentialStore>();
  accounts::install_credential_store(secrets);
  // The stored token must equal the one the fake Google is told to accept below; otherwise the
  // sync could not sign in.
  secrets->put(calendar::kGoogleSecretService, "refresh_token", "rt-bench");
  std::vector<calendar::GcalEvent> rows;
  {
    testkit::FakeGoogle google;
    google.accept_refresh_token("rt-bench");
    auto add_calendar = [&](const std::string& id, int events) {
      google.add_calendar({{"id", id}, {"summary", id}, {"accessRole", "owner"}});
      for (int i = 0; i < events; ++i) {
        // Events start 20 days before the fixed time and follow every 10 minutes. The last of
        // 10,000 starts 9,999 x 600 s, about 69 days, after the first, so the big calendar reaches
        // about 49 days past that time.
        const std::int64_t start = kNow - 20 * 86400 + i * 600;
        nlohmann::json event = {{"id", id + "-" + std::to_string(i)},
                                {"etag", "\"" + std::to_string(i) + "\""},
                                {"summary", "Tasting " + std::to_string(i % 97)},
                                {"location", "Cellar " + std::to_string(i % 13)},
                                {"start", {{"dateTime", calendar::gcal_time_text(start)}}},
                                {"end", {{"dateTime", calendar::gcal_time_text(start + 1800)}}},
                                {"reminders", {{"useDefault", true}}}};
        // The row for the raw floor is taken before the next line moves the event away. Both sides
        // thus write the same data, and the floor's timing includes no JSON reading.
        rows.push_back(*calendar::gcal_event_entry(event));
        google.add_event(id, std::move(event));
      }
    };
    for (int c = 0; c < o.gcal_calendars; ++c)
      add_calendar("team" + std::to_string(c) + "@group", o.gcal_events);
    // Added last, after the equal-sized calendars. The floor's calendar numbering below works from
    // a row's position and depends on this order.
    add_calendar("busy@group", o.gcal_big);
    google.set_latency(std::chrono::milliseconds(o.gcal_latency_ms));

    auto store = fresh_store(dir / "gcal");
    const auto start = Clock::now();
    const std::int64_t synced = calendar::gcal_sync(*store);
    const double sync_ms = ms_since(start);
    // Read before the floor store is filled, because that write is one long hold of its own and
    // would otherwise be able to replace the sync's figure.
    const db::StoreLockTimes times = db::store_lock_times();
    const double hold_ms = static_cast<double>(times.longest_hold.count()) / 1000.0;

    auto floor_store = fresh_store(dir / "gcal-floor");
    const auto floor_start = Clock::now();
    db::lock_db(*floor_store, [&](db::Connection& conn) {
      conn.exec("BEGIN");
      // The bound is inclusive to make one more calendar for the big one: eleven with the
      // defaults.
      for (int c = 0; c <= o.gcal_calendars; ++c) {
        db::Statement cal = conn.prepare("INSERT INTO calendars (url, display_name) VALUES (?1, ?1)");
        cal.bind(1, "calendar-" + std::to_string(c));
        cal.run();
      }
      db::Statement insert = conn.prepare(
          "INSERT INTO events (calendar_id, uid, etag, summary, start_ts, end_ts, location, all_day, "
          "description, "
          "meet_url, event_color, reminders) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
      std::size_t n = 0;
      for (const calendar::GcalEvent& e : rows) {
        insert.reset();
        // Turns a row's position into its calendar id. With 250 events each, rows 0 to 249 go to 1
        // and rows 2,250 to 2,499 to 10; from row 2,500 on the quotient is 10 or more and is
        // capped, giving 11. The inner max avoids dividing by zero when the small calendars are
        // empty.
        const std::int64_t calendar_id =
            1 + std::min<std::int64_t>(static_cast<std::int64_t>(n++) / std::max(1, o.gcal_events),
                                       o.gcal_calendars);
        insert.bind_all(calendar_id, e.event.uid, e.google.etag, e.event.summary, e.event.start_ts,
                        e.event.end_ts, e.event.location, e.event.all_day ? 1 : 0, e.google.description,
                        e.google.meet_url, e.google.event_color, e.google.reminders);
        insert.run();
      }
      conn.exec("COMMIT");
    });
    const double floor_ms = ms_since(floor_start);
    // The ratio sets the sync's longest single hold against the time for writing all rows at once:
    // with a floor of 100 ms, a hold of 200 ms just meets the goal.
    std::printf(
        "gcal_sync: %d calendars x %d events + one of %d, %d ms added to each answer: %lld events in %.1f "
        "ms, "
        "longest store-lock hold %.1f ms, raw floor %.1f ms, hold/floor %.2f (goal <= 2)\n",
        o.gcal_calendars, o.gcal_events, o.gcal_big, o.gcal_latency_ms, static_cast<long long>(synced),
        sync_ms, hold_ms, floor_ms, hold_ms / floor_ms);
  }
  accounts::install_credential_store(nullptr);
  core::install_clock(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = read_options(argc, argv);
  testkit::TempDataDir data;
  // One generator serves the file, the listed events and the windows in turn, so another event
  // count also shifts the later draws.
  std::mt19937 rng(20251216);
  // In a process of its own, so that the longest store-lock hold it reads is the sync's alone
  // and the rows below never see it.
  std::fflush(stdout);
  // Standard output is flushed just before the fork because the child inherits a copy of the
  // buffer, and text waiting there would be printed twice.
  if (const pid_t child = fork(); child == 0) {
    bench_gcal_sync(o, data.data_dir());
    std::fflush(stdout);
    // _exit runs no destructors and flushes no streams. The child therefore leaves `data` to the
    // parent, which still needs it, and has to flush its own row first.
    _exit(0);
  } else if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
    // A child that an uncaught exception aborts ends by a signal, not an exit, so both conditions
    // are needed to notice a failed row. The benchmark then stops with 1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "gcal_sync row failed\n");
      return 1;
    }
  }

  // Import against the raw floor.
  const std::string file = make_ics(o.events, rng);
  // Parsed ahead of both timings: the import reads the text itself as part of its work, while the
  // floor below gets ready events and measures only the writing.
  const std::vector<calendar::IcsEvent> parsed = calendar::parse_ics_events(file);
  auto store = fresh_store(data.data_dir() / "import");
  auto start = Clock::now();
  const std::int64_t imported = calendar::import_ics(*store, file);
  const double import_ms = ms_since(start);
  // Taken before the floor's single long hold, which would otherwise count towards the maximum
  // compared with that same floor.
  const db::StoreLockTimes times = db::store_lock_times();
  const double hold_ms = static_cast<double>(times.longest_hold.count()) / 1000.0;

  auto floor_store = fresh_store(data.data_dir() / "floor");
  start = Clock::now();
  db::lock_db(*floor_store, [&](db::Connection& conn) {
    // The first calendar of a fresh store gets id 1, the id written out in the INSERT below.
    conn.exec("INSERT INTO calendars (url) VALUES ('tavenomail://imported')");
    conn.exec("BEGIN");
    db::Statement insert = conn.prepare(
        "INSERT INTO events (calendar_id, uid, summary, start_ts, end_ts, location, all_day) "
        "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)");
    for (const calendar::IcsEvent& e : parsed) {
      insert.reset();
      insert.bind_all(e.uid, e.summary, e.start_ts, e.end_ts, e.location, e.all_day ? 1 : 0);
      insert.run();
    }
    conn.exec("COMMIT");
  });
  const double floor_ms = ms_since(start);
  std::printf(
      "import_ics: %lld events, %.1f MB, %.1f ms, longest store-lock hold %.1f ms, raw floor %.1f ms, "
      "hold/floor %.2f (goal <= 2)\n",
      static_cast<long long>(imported), static_cast<double>(file.size()) / 1e6, import_ms, hold_ms, floor_ms,
      hold_ms / floor_ms);

  // The window listing against the bare query.
  auto list_store = fresh_store(data.data_dir() / "list");
  const std::int64_t first = 1735689600;
  const std::int64_t year = 365 * 86400;
  db::lock_db(*list_store, [&](db::Connection& conn) {
    conn.exec(
        "INSERT INTO calendars (url, display_name) VALUES ('work@example.test', 'Work'), "
        "('tavenomail://imported', 'Imported')");
    conn.exec("BEGIN");
    db::Statement insert = conn.prepare(
        "INSERT INTO events (calendar_id, uid, summary, start_ts, end_ts) VALUES (?1, ?2, ?3, ?4, ?5)");
    std::uniform_int_distribution<std::int64_t> at(first, first + year);
    for (int i = 0; i < o.listed; ++i) {
      const std::int64_t t = at(rng);
      insert.reset();
      // Every tenth event is a copy, in the first calendar, of the second calendar's event
      // before it: a copy to drop.
      const bool copy = i % 10 == 0 && i > 0;
      // Event 10 is a copy: it goes to calendar 1 with the uid "u9", while event 9 went to
      // calendar 2 under that uid. Other events alternate, even ones in calendar 1 and odd ones in
      // calendar 2. Event 0 has none before it and is no copy.
      insert.bind_all(copy ? 1 : 1 + i % 2, "u" + std::to_string(copy ? i - 1 : i),
                      "Event " + std::to_string(i % 500), t, t + 3600);
      insert.run();
    }
    conn.exec("COMMIT");
  });
  std::vector<double> listed_ms, bare_ms;
  // The latest start lies 60 days before the end of the filled year, so every window falls wholly
  // within the range that holds events.
  std::uniform_int_distribution<std::int64_t> window_start(first, first + year - 60 * 86400);
  std::size_t rows = 0;
  for (int r = 0; r < o.runs; ++r) {
    const std::int64_t from = window_start(rng);
    start = Clock::now();
    rows += calendar::list_events(*list_store, from, from + 60 * 86400).size();
    listed_ms.push_back(ms_since(start));
    start = Clock::now();
    // Asks for the same window as the listing just timed, so the gap between the two figures is
    // the cost of what list_events adds to the query.
    db::lock_db(*list_store,
                [&](db::Connection& conn) { return db::query_events(conn, from, from + 60 * 86400); });
    bare_ms.push_back(ms_since(start));
  }
  std::printf(
      "list_events over %d events, 60-day window (%zu rows a run): p50 %.2f ms, p95 %.2f ms (goal <= 20); "
      "bare query p50 %.2f ms, p95 %.2f ms\n",
      o.listed, rows / static_cast<std::size_t>(std::max(1, o.runs)), percentile(listed_ms, 0.5),
      percentile(listed_ms, 0.95), percentile(bare_ms, 0.5), percentile(bare_ms, 0.95));

  // Reading speed at two sizes, beside counting lines.
  for (int mb : {std::max(1, o.parse_mb / 10), o.parse_mb}) {
    // Whole copies of the generated file are joined and then cut to exactly the wanted size,
    // counted in millions of bytes. The cut can fall inside an event, so the text may end without
    // its closing lines.
    std::string text;
    while (text.size() < static_cast<std::size_t>(mb) * 1000000) text += file;
    text.resize(static_cast<std::size_t>(mb) * 1000000);
    start = Clock::now();
    const std::size_t events = calendar::parse_ics_events(text).size();
    const double parse_s = ms_since(start) / 1000.0;
    start = Clock::now();
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const double scan_s = ms_since(start) / 1000.0;
    // Linear reading shows as about the same MB/s at both sizes; a cost growing with the square
    // would make the tenfold text about ten times slower per megabyte. The lower bound on the scan
    // time avoids dividing by zero.
    std::printf("parse_ics_events %d MB: %zu events, %.1f MB/s; line scan %zu lines, %.1f MB/s\n", mb, events,
                mb / parse_s, lines, mb / std::max(scan_s, 1e-9));
  }

  // Repeating events: the walk of a hostile rule ends at the cap, and ordinary series cost
  // about what reading their text costs.
  const calendar::IcsWindow window = calendar::import_window(1'750'000'000);
  // A billion one-second steps span more than 31 years, so walking the rule to its COUNT would be
  // far too slow; the time shows that the expansion stops early.
  const std::string bomb =
      "BEGIN:VEVENT\r\nUID:bomb\r\nDTSTART:20250616T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=1000000000\r\n"
      "END:VEVENT\r\n";
  start = Clock::now();
  const std::size_t capped = calendar::expand_ics_events(bomb, window).events.size();
  const double bomb_ms = ms_since(start);
  std::string weekly;
  // The series have neither COUNT nor UNTIL, so the rule itself never ends them. The start date is
  // a Tuesday, in line with BYDAY, and the Berlin zone makes 10:00 local time 09:00 UTC in winter
  // and 08:00 in summer.
  for (int i = 0; i < 1000; ++i)
    weekly +=
        "BEGIN:VEVENT\r\nUID:w" + std::to_string(i) +
        "\r\nDTSTART;TZID=Europe/Berlin:20240102T100000\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\nEND:VEVENT\r\n";
  start = Clock::now();
  const std::size_t instances = calendar::expand_ics_events(weekly, window).events.size();
  const double weekly_ms = ms_since(start);
  start = Clock::now();
  // Only the time matters here, so the result is dropped. Subtracting it from the weekly figure
  // leaves roughly the cost of the expansion itself.
  calendar::parse_ics_events(weekly);
  const double read_ms = ms_since(start);
  std::printf(
      "expand_ics_events: a billion-second rule ends at %zu instances in %.1f ms (goal <= 100); 1,000 weekly "
      "series give %zu instances in %.1f ms, reading them alone %.1f ms\n",
      capped, bomb_ms, instances, weekly_ms, read_ms);
  return 0;
}
