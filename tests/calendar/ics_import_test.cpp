// Loading a calendar file through the command the page calls: what is stored, counted, kept and
// skipped, and what a failing write leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "calendar/recurrence.hpp"
#include "mail/sync_test_support.hpp"
#include "support/fake_clock.hpp"

namespace taveno::calendar {
namespace {

using mail::sync::testing::SyncStore;

std::string vevent(const std::string& uid, const std::string& summary, const std::string& start) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + summary + "\r\nDTSTART:" + start +
         "\r\nLOCATION:Hall\r\nEND:VEVENT\r\n";
}
std::string vcalendar(const std::string& events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + events + "END:VCALENDAR\r\n";
}

class IcsImport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app_->registry.manage(store_.shared_db())); }
  testkit::Outcome import(const std::string& content) {
    return testkit::call_command("import_ics", {{"content", content}}, app_);
  }
  void expect_count(const std::string& content, int want) {
    const testkit::Outcome out = import(content);
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, std::to_string(want));
  }
  std::string rows() {
    return store_.query_text(
        "SELECT group_concat(uid || '=' || summary || '@' || start_ts || '-' || end_ts || '/' || "
        "COALESCE(location,'') || '/' || COALESCE(description,''), ' ') FROM (SELECT * FROM events ORDER BY "
        "uid)");
  }

  SyncStore store_;
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

TEST_F(IcsImport, ImportsEveryCalendarOfTheFileAndUpdatesOnTheNextImport) {
  const std::string file =
      vcalendar(vevent("a", "One", "20250101T100000Z") + vevent("b", "Two", "20250102T100000Z")) +
      vcalendar(vevent("c", "Three", "20250103T100000Z"));
  expect_count(file, 3);
  EXPECT_EQ(store_.query_text(
                "SELECT url || display_name || color || writable || (account_id IS NULL) FROM calendars"),
            "tavenomail://importedImported#8AA00F01");
  // A local move and a note of the desk's own; the file's times come back, the note stays.
  store_.exec_bound("UPDATE events SET start_ts=1, end_ts=2, description='note' WHERE uid='a'");
  store_.exec_bound("UPDATE calendars SET display_name='Mine'");
  expect_count(vcalendar(vevent("a", "One", "20250101T100000Z")), 1);
  EXPECT_EQ(rows(),
            "a=One@1735725600-1735729200/Hall/note b=Two@1735812000-1735815600/Hall/ "
            "c=Three@1735898400-1735902000/Hall/");
  EXPECT_EQ(store_.query_text("SELECT display_name FROM calendars"), "Mine");
}

TEST_F(IcsImport, CountsEveryUpsertAndSkipsDismissedUids) {
  store_.exec_bound("INSERT INTO dismissed_events (uid) VALUES ('gone')");
  const std::string file =
      vcalendar(vevent("a", "First", "20250101T100000Z") + vevent("a", "Later", "20250105T100000Z") +
                vevent("gone", "Deleted", "20250101T100000Z") + vevent("", "No uid", "20250101T100000Z"));
  expect_count(file, 2);
  expect_count(file, 2);
  EXPECT_EQ(rows(), "a=Later@1736071200-1736074800/Hall/");
}

// A file's weekly class, started years ago, is stored as its instances from a year back to two
// years ahead; an instance the user deleted stays deleted, and importing again writes the same
// rows.
TEST_F(IcsImport, ARepeatingEventBecomesItsInstancesOfTheImportWindow) {
  constexpr std::int64_t kNow = 1'750'000'000;  // Sunday 15 June 2025
  testkit::InstalledFakeClock clock(kNow * 1000);
  const std::string file = vcalendar(
      "BEGIN:VEVENT\r\nUID:yoga\r\nSUMMARY:Yoga\r\nDTSTART:20200106T180000Z\r\nDTEND:20200106T190000Z\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO\r\nEND:VEVENT\r\n");
  const IcsWindow window = import_window(kNow);
  int mondays = 0;
  for (std::int64_t t = 1578333600; t <= window.end; t += 7 * 86400) mondays += t >= window.start;
  expect_count(file, mondays);
  EXPECT_EQ(
      store_.query_int("SELECT COUNT(*) FROM events WHERE uid LIKE 'yoga_%' AND end_ts = start_ts + 3600"),
      mondays);
  const std::int64_t next = store_.query_int("SELECT id FROM events WHERE uid='yoga_20250616T180000Z'");
  ASSERT_TRUE(testkit::call_command("delete_local_event", {{"id", next}}, app_).ok);
  const std::string kept = rows();
  expect_count(file, mondays - 1);
  EXPECT_EQ(rows(), kept);
}

// A file imported again after its series changed: what the calendar holds of each UID of the
// file becomes what the file holds; a date still there keeps its row (its id and the Google copy
// the push recorded on it), and what lies outside the window or belongs to another UID stays.
TEST_F(IcsImport, AChangedFileReplacesWhatItsSeriesHeld) {
  constexpr std::int64_t kNow = 1'750'000'000;  // Sunday 15 June 2025
  testkit::InstalledFakeClock clock(kNow * 1000);
  auto weekly = [](const std::string& start, const std::string& extra) {
    return vcalendar("BEGIN:VEVENT\r\nUID:tasting\r\nSUMMARY:Tasting\r\nDTSTART:" + start +
                     "\r\nDURATION:PT1H\r\n" + extra + "END:VEVENT\r\n");
  };
  const std::string base = weekly("20250616T100000Z", "RRULE:FREQ=WEEKLY;COUNT=6\r\n");
  struct Case {
    const char* name;
    std::string changed;
    std::vector<std::string> kept;  // rows of the first import still stored under their ids
  };
  const Case cases[] = {
      {"moved an hour later", weekly("20250616T110000Z", "RRULE:FREQ=WEEKLY;COUNT=6\r\n"), {}},
      {"one date taken out",
       weekly("20250616T100000Z", "RRULE:FREQ=WEEKLY;COUNT=6\r\nEXDATE:20250630T100000Z\r\n"),
       {"tasting_20250616T100000Z", "tasting_20250623T100000Z", "tasting_20250707T100000Z",
        "tasting_20250714T100000Z", "tasting_20250721T100000Z"}},
      {"the count cut to 2",
       weekly("20250616T100000Z", "RRULE:FREQ=WEEKLY;COUNT=2\r\n"),
       {"tasting_20250616T100000Z", "tasting_20250623T100000Z"}},
      {"no longer repeating", weekly("20250616T100000Z", ""), {}},
      {"the same file",
       base,
       {"tasting_20250616T100000Z", "tasting_20250623T100000Z", "tasting_20250630T100000Z",
        "tasting_20250707T100000Z", "tasting_20250714T100000Z", "tasting_20250721T100000Z"}},
  };
  const std::string in_window =
      "SELECT group_concat(uid || '@' || start_ts || '-' || end_ts, ' ') FROM (SELECT * FROM events WHERE "
      "uid "
      "= 'tasting' OR uid GLOB 'tasting_2025*' ORDER BY uid)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.exec_bound("DELETE FROM events");
    expect_count(base + vcalendar(vevent("fair", "Fair", "20250701T080000Z")), 7);
    // An unexpanded copy from before instances were stored, a date of two years ago and another
    // UID that only shares the prefix.
    store_.exec_bound(
        "INSERT INTO events (calendar_id, uid, start_ts) SELECT id, 'tasting', 1 FROM calendars UNION ALL "
        "SELECT id, 'tasting_20230612T100000Z', 1686564000 FROM calendars UNION ALL "
        "SELECT id, 'tasting_notes', 1750060800 FROM calendars");
    store_.exec_bound("UPDATE events SET gcal_event_id = 'g-' || uid WHERE uid GLOB 'tasting_2025*'");
    std::map<std::string, std::int64_t> ids;
    for (const std::string& uid : c.kept)
      ids[uid] = store_.query_int("SELECT id FROM events WHERE uid = '" + uid + "'");

    ASSERT_TRUE(import(c.changed).ok);
    std::string fresh;
    for (const IcsEvent& e : expand_ics_events(c.changed, import_window(kNow)).events)
      fresh += (fresh.empty() ? "" : " ") + e.uid + "@" + std::to_string(e.start_ts) + "-" +
               std::to_string(e.end_ts);
    EXPECT_EQ(store_.query_text(in_window), fresh);
    EXPECT_EQ(
        store_.query_text("SELECT group_concat(uid, ' ') FROM (SELECT uid FROM events WHERE uid NOT GLOB "
                          "'tasting_2025*' AND uid <> 'tasting' ORDER BY uid)"),
        "fair tasting_20230612T100000Z tasting_notes");
    for (const auto& [uid, id] : ids) {
      SCOPED_TRACE(uid);
      EXPECT_EQ(store_.query_text("SELECT id || ' ' || gcal_event_id FROM events WHERE uid = '" + uid + "'"),
                std::to_string(id) + " g-" + uid);
    }
  }
}

TEST_F(IcsImport, EmptyTextMakesTheCalendarAndCountsNothing) {
  expect_count("", 0);
  expect_count("not a calendar", 0);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM calendars"), 1);
}

TEST_F(IcsImport, AFailingWriteKeepsTheEarlierRows) {
  store_.exec_bound(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON events WHEN NEW.uid = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const testkit::Outcome out =
      import(vcalendar(vevent("a", "One", "20250101T100000Z") + vevent("bad", "Two", "20250102T100000Z") +
                       vevent("c", "Three", "20250103T100000Z")));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "\"database error: refused by test\"");
  EXPECT_EQ(rows(), "a=One@1735725600-1735729200/Hall/");
  // The store is usable afterwards: no transaction was left open.
  expect_count(vcalendar(vevent("c", "Three", "20250103T100000Z")), 1);
}

}  // namespace
}  // namespace taveno::calendar
