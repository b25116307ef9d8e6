// How the calendar store and the iCalendar reader scale: a 20,000-event file imported into a
// fresh store beside the same rows written by one prepared INSERT in one transaction (goal: the
// longest store-lock hold within twice that floor), list_events over 50,000 events with a 60-day
// window beside the bare query (goal: p95 at most 20 ms), and parse_ics_events on 5 and 50 MB
// beside a plain line scan, to show the reading is linear.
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

#include "calendar/calendar_store.hpp"
#include "calendar/ical.hpp"
#include "calendar/ics_import.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/schema.hpp"
#include "support/temp_data_dir.hpp"

namespace {

using namespace taveno;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Options {
  int events = 20000;
  int listed = 50000;
  int runs = 200;
  int parse_mb = 50;
};

Options read_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag(argv[i]);
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--events") o.events = value;
    if (flag == "--listed") o.listed = value;
    if (flag == "--runs") o.runs = value;
    if (flag == "--parse-mb") o.parse_mb = value;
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
    for (int w = words(rng); w > 0; --w) summary += " wine\\, cheese";
    out += "BEGIN:VEVENT\r\nUID:bench-" + std::to_string(i) + "@example.test\r\nDTSTAMP:20250101T000000Z\r\n";
    out +=
        "DTSTART:" + calendar::ics_utc_stamp(t) + "\r\nDTEND:" + calendar::ics_utc_stamp(t + 3600) + "\r\n";
    out += "SUMMARY:" + summary + "\r\nLOCATION:Cellar " + std::to_string(i % 97) + "\\; north wing\r\n";
    out +=
        "DESCRIPTION:A long line that the reader passes over, as it does every property it does not keep, "
        "folded\r\n  onto a second line.\r\nEND:VEVENT\r\n";
  }
  return out + "END:VCALENDAR\r\n";
}

std::shared_ptr<db::Db> fresh_store(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  db::Connection conn = db::open_store(dir);
  db::init_schema(conn);
  return std::make_shared<db::Db>(std::move(conn));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = read_options(argc, argv);
  testkit::TempDataDir data;
  std::mt19937 rng(20251216);

  // Import against the raw floor.
  const std::string file = make_ics(o.events, rng);
  const std::vector<calendar::IcsEvent> parsed = calendar::parse_ics_events(file);
  auto store = fresh_store(data.data_dir() / "import");
  auto start = Clock::now();
  const std::int64_t imported = calendar::import_ics(*store, file);
  const double import_ms = ms_since(start);
  const db::StoreLockTimes times = db::store_lock_times();
  const double hold_ms = static_cast<double>(times.longest_hold.count()) / 1000.0;

  auto floor_store = fresh_store(data.data_dir() / "floor");
  start = Clock::now();
  db::lock_db(*floor_store, [&](db::Connection& conn) {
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
      insert.bind_all(copy ? 1 : 1 + i % 2, "u" + std::to_string(copy ? i - 1 : i),
                      "Event " + std::to_string(i % 500), t, t + 3600);
      insert.run();
    }
    conn.exec("COMMIT");
  });
  std::vector<double> listed_ms, bare_ms;
  std::uniform_int_distribution<std::int64_t> window_start(first, first + year - 60 * 86400);
  std::size_t rows = 0;
  for (int r = 0; r < o.runs; ++r) {
    const std::int64_t from = window_start(rng);
    start = Clock::now();
    rows += calendar::list_events(*list_store, from, from + 60 * 86400).size();
    listed_ms.push_back(ms_since(start));
    start = Clock::now();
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
    std::string text;
    while (text.size() < static_cast<std::size_t>(mb) * 1000000) text += file;
    text.resize(static_cast<std::size_t>(mb) * 1000000);
    start = Clock::now();
    const std::size_t events = calendar::parse_ics_events(text).size();
    const double parse_s = ms_since(start) / 1000.0;
    start = Clock::now();
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const double scan_s = ms_since(start) / 1000.0;
    std::printf("parse_ics_events %d MB: %zu events, %.1f MB/s; line scan %zu lines, %.1f MB/s\n", mb, events,
                mb / parse_s, lines, mb / std::max(scan_s, 1e-9));
  }
  return 0;
}
