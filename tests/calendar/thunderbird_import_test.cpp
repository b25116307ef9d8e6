// Thunderbird's calendar import against fixture profiles written through SQLite in a private
// HOME and temporary folder: which profile is read, how rows become events, what a second import
// does, and that the working copy is private, complete and gone afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "calendar/thunderbird_import.hpp"
#include "db/sqlite.hpp"
#include "mail/sync_test_support.hpp"
#include "support/fake_clock.hpp"

namespace taveno::calendar {
namespace {

namespace fs = std::filesystem;
using mail::sync::testing::SyncStore;

constexpr int kCreateFlags = 0x6;  // READWRITE | CREATE

class ThunderbirdImport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    std::string pattern = (fs::temp_directory_path() / "taveno-tb-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "tmp");
    setenv("HOME", root_.c_str(), 1);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A profile's calendar database with the given rows, its file time set `age` seconds back.
  db::Connection profile(const std::string& base, const std::string& name, const std::string& rows, int age,
                         bool wal = false) {
    const fs::path dir = root_ / base / name / "calendar-data";
    fs::create_directories(dir);
    db::Connection conn = db::Connection::open((dir / "local.sqlite").string(), kCreateFlags);
    if (wal) conn.exec("PRAGMA journal_mode=WAL");
    conn.exec(
        "CREATE TABLE cal_events (cal_id TEXT, id TEXT, title TEXT, event_start INTEGER, "
        "event_end INTEGER, flags INTEGER)");
    if (!rows.empty()) conn.exec("INSERT INTO cal_events VALUES " + rows);
    if (!wal)
      fs::last_write_time(dir / "local.sqlite", fs::file_time_type::clock::now() - std::chrono::seconds(age));
    return conn;
  }
  testkit::Outcome import() {
    return testkit::call_command("import_thunderbird_calendar", nlohmann::json::object(), app_);
  }
  std::string events() {
    return store_.query_text(
        "SELECT group_concat(uid || '=' || summary || '@' || start_ts || '-' || end_ts || '/' || all_day || "
        "'/' || "
        "COALESCE(location,'-'), ' ') FROM (SELECT * FROM events ORDER BY uid)");
  }

  fs::path root_;
  SyncStore store_;
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

TEST_F(ThunderbirdImport, ReadsTheNewestProfileIntoOneCalendar) {
  profile(".thunderbird", "old.default", "('c1', 'old', 'Old', 1000000, 2000000, 0)", 3600);
  fs::create_directories(root_ / ".thunderbird" / "no-calendar.default");
  profile(".var/app/org.mozilla.Thunderbird/.thunderbird", "new.default",
          "('c1', 'allday', 'Trip', 1700000000999999, NULL, 9), ('c1', 'timed', NULL, 1700000000500000, "
          "1700003600000000, 1), ('c1', NULL, 'No id', 1, 2, 0), ('c1', 'noflags', 'x', 1, 2, NULL), "
          "('c1', 'nostart', 'x', NULL, 2, 0), ('c1', 'twice', 'First', 5000000, 6000000, 0), "
          "('c2', 'twice', 'Last', 7000000, 8000000, 0)",
          60);
  testkit::Outcome out = import();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "4");
  EXPECT_EQ(events(),
            "allday=Trip@1700000000-1700000000/1/- timed=@1700000000-1700003600/0/- twice=Last@7-8/0/-");
  EXPECT_EQ(store_.query_text(
                "SELECT url || display_name || color || writable || (account_id IS NULL) FROM calendars"),
            "tavenomail://thunderbird/homeThunderbird#8AA00F01");
  const std::string source =
      (root_ / ".var/app/org.mozilla.Thunderbird/.thunderbird/new.default/calendar-data/local.sqlite")
          .string();
  EXPECT_NE(testkit::debug_log_text().find("import_thunderbird_calendar: imported 4 of 6 events from " +
                                           source + "\n"),
            std::string::npos);

  // A second import counts everything again, adds nothing and keeps a location set meanwhile.
  store_.exec_bound("UPDATE events SET location='Office' WHERE uid='timed'");
  out = import();
  EXPECT_EQ(out.text, "4");
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events"), 3);
  EXPECT_EQ(store_.query_text("SELECT location FROM events WHERE uid='timed'"), "Office");
}

TEST_F(ThunderbirdImport, NothingToReadIsSaidPlainly) {
  const std::string none =
      "\"calendar error: No Thunderbird calendar found (is Thunderbird installed on this PC?)\"";
  EXPECT_EQ(import().text, none);
  fs::create_directories(root_ / ".thunderbird" / "empty.default");
  EXPECT_EQ(import().text, none);
  unsetenv("HOME");
  EXPECT_EQ(import().text, none);
  setenv("HOME", root_.c_str(), 1);

  const fs::path dir = root_ / ".thunderbird" / "broken.default" / "calendar-data";
  fs::create_directories(dir);
  db::Connection::open((dir / "local.sqlite").string(), kCreateFlags).exec("CREATE TABLE other (x)");
  EXPECT_EQ(import().text, "\"database error: no such table: cal_events\"");
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM calendars"), 0);
}

// A weekly meeting of Thunderbird's: its rule and exception lines in cal_recurrence, one date
// moved by a row of its own. It arrives as its dates at their wall-clock time, not once at the
// first; a stored line that is no repeat line adds nothing.
TEST_F(ThunderbirdImport, ARepeatingEventArrivesAsItsDates) {
  testkit::InstalledFakeClock clock(1'750'000'000'000);  // 15 June 2025
  const fs::path dir = root_ / ".thunderbird" / "week.default" / "calendar-data";
  fs::create_directories(dir);
  db::Connection conn = db::Connection::open((dir / "local.sqlite").string(), kCreateFlags);
  conn.exec(
      "CREATE TABLE cal_events (cal_id TEXT, id TEXT, title TEXT, event_start INTEGER, event_end INTEGER, "
      "flags INTEGER, event_start_tz TEXT, recurrence_id INTEGER);"
      "CREATE TABLE cal_recurrence (cal_id TEXT, item_id TEXT, icalString TEXT);"
      // Mondays from 2 June 2025 at 10:00 in Berlin (08:00 UTC), half an hour.
      "INSERT INTO cal_events VALUES ('c1', 'standup', 'Stand-up', 1748851200000000, 1748853000000000, 16, "
      "'Europe/Berlin', NULL),"
      "('c1', 'standup', 'Stand-up (Tuesday)', 1750752000000000, 1750753800000000, 0, 'Europe/Berlin', "
      "1750665600000000),"
      "('c1', 'once', 'Once', 1749024000000000, 1749027600000000, 0, 'UTC', NULL);"
      "INSERT INTO cal_recurrence VALUES ('c1', 'standup', 'RRULE:FREQ=WEEKLY;COUNT=5'),"
      "('c1', 'standup', 'EXDATE;TZID=Europe/Berlin:20250616T100000'),"
      "('c1', 'once', 'SUMMARY:injected');");
  const testkit::Outcome out = import();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "5");
  EXPECT_EQ(events(),
            "once=Once@1749024000-1749027600/0/- "
            "standup_20250602T080000Z=Stand-up@1748851200-1748853000/0/- "
            "standup_20250609T080000Z=Stand-up@1749456000-1749457800/0/- "
            "standup_20250623T080000Z=Stand-up (Tuesday)@1750752000-1750753800/0/- "
            "standup_20250630T080000Z=Stand-up@1751270400-1751272200/0/-");
  // Imported again after Thunderbird cut the series to three dates: the dropped one goes.
  conn.exec(
      "UPDATE cal_recurrence SET icalString='RRULE:FREQ=WEEKLY;COUNT=3' WHERE icalString LIKE 'RRULE%';"
      "DELETE FROM cal_events WHERE recurrence_id IS NOT NULL");
  ASSERT_TRUE(import().ok);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events WHERE uid LIKE 'standup_%'"), 2);
}

TEST_F(ThunderbirdImport, TheWorkingCopyIsPrivateCompleteAndRemoved) {
  // A link planted where a fixed working copy would go is never followed.
  const fs::path target = root_ / "victim.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, root_ / "tmp" / kThunderbirdCopyName);
  // Thunderbird still running: its last events are only in the write-ahead log.
  db::Connection writer =
      profile(".thunderbird", "live.default", "('c1', 'a', 'A', 1000000, 2000000, 0)", 0, true);
  writer.exec("INSERT INTO cal_events VALUES ('c1', 'b', 'B', 3000000, 4000000, 0)");
  ASSERT_TRUE(fs::exists(root_ / ".thunderbird/live.default/calendar-data/local.sqlite-wal"));

  const testkit::Outcome out = import();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "2");
  std::stringstream kept;
  kept << std::ifstream(target).rdbuf();
  EXPECT_EQ(kept.str(), "keep");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_ / "tmp"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{kThunderbirdCopyName});
}

}  // namespace
}  // namespace taveno::calendar
