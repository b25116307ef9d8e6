// The CalDAV sync against a real Radicale with TLS: a given calendar home, discovery through the
// well-known address, where the password comes from, a refused login, what a second sync keeps,
// repeating events across a clock change, and a calendar Radicale cannot answer for.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "calendar/caldav.hpp"
#include "calendar/ical.hpp"
#include "mail/sync_test_support.hpp"
#include "net/http_client.hpp"
#include "net/tls_stream.hpp"
#include "support/fake_clock.hpp"
#include "support/radicale.hpp"

namespace taveno::calendar {
namespace {

using mail::sync::testing::SyncStore;

// In Unix seconds, 15:06:40 UTC. The fixture's clock is set to this instant and the items it puts
// on the server are placed relative to it, so which of them fall inside the sync's window does not
// depend on the day the tests run.
constexpr std::int64_t kNow = 1'750'000'000;  // 2025-06-15

std::string stamp(std::int64_t t) {
  return ics_utc_stamp(t);
}
// One event in a calendar of its own, with start and end in Unix seconds. The times go out as UTC
// stamps, so no VTIMEZONE block is needed. uid and summary are pasted in as they are: a comma,
// semicolon, backslash or line break in them would have to arrive already escaped for iCalendar.
std::string item(const std::string& uid, const std::string& summary, std::int64_t start, std::int64_t end) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:" + stamp(kNow) + "\r\nSUMMARY:" + summary + "\r\nDTSTART:" + stamp(start) +
         "\r\nDTEND:" + stamp(end) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Each test gets a fresh server, store and app with one account, id 1. SetUp stores no password,
// so a test has to store one before sync() unless a missing password is what it checks. With the
// items below, a good sync answers 3.
class CaldavRadicale : public ::testing::Test {
 protected:
  void SetUp() override {
    core::install_clock(&clock_);
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    server_.add_calendar("anna", "work", "Work");
    server_.add_calendar("anna", "home", "Home");
    // Lies in the same home as the two calendars. The tests expect exactly Work and Home, so a
    // sync that took every collection it found there would fail them.
    server_.add_address_book("anna", "contacts", "Contacts");
    server_.put_item("anna", "work", "rd", item("rd", "R&D", kNow + 86400, kNow + 90000));
    // Runs from 31 to 29 days back and so straddles the start of the window, 30 days back. It must
    // be synced: an event counts when it overlaps the window, not only when it starts inside it.
    server_.put_item("anna", "work", "across",
                     item("across", "Across", kNow - 31 * 86400, kNow - 29 * 86400));
    // Starts 200 days ahead, past the window's end at 120, so it is the one item here that must
    // not arrive.
    server_.put_item("anna", "work", "later",
                     item("later", "Later", kNow + 200 * 86400, kNow + 200 * 86400 + 3600));
    server_.put_item("anna", "home", "dentist",
                     item("dentist", "Dentist", kNow + 3 * 86400, kNow + 3 * 86400 + 1800));
    // The spaces around the user name are deliberate: the log line in the discovery test expects
    // login=anna, so the name has to be trimmed before use. secret_ref is the key of the mail
    // password; the CalDAV password goes under "caldav-1", which carries the account id.
    store_.exec_bound(
        "INSERT INTO accounts (id, name, email, imap_host, secret_ref, caldav_url, caldav_user) "
        "VALUES (1, 'Anna', 'anna@example.test', ?1, 'anna@example.test', ?2, ' anna ')",
        std::string("127.0.0.1"), server_.url("/anna/"));
  }
  // Undoes the settings that live outside the fixture, so that no later test runs with a route to
  // a stopped server or with shortened deadlines. The installed clock is a pointer to clock_ and
  // must be taken out before that member is destroyed.
  void TearDown() override {
    net::clear_http_test_routes();
    net::set_deadline_scale(1.0);
    core::install_clock(nullptr);
  }
  // The outcome's text is JSON: a successful sync gives a bare number, the events written, while
  // an error is a string with its quotes, which is why the expected errors carry escaped quotes.
  testkit::Outcome sync() { return testkit::call_command("caldav_sync", {{"accountId", 1}}, app_); }
  std::string tail(const std::string& path) { return caldav_url_tail(server_.url(path)); }

  // Built from milliseconds, hence the factor of 1000; set_wall_seconds, used further down, takes
  // seconds. Being declared first, it is destroyed after the store, server and app.
  testkit::FakeClock clock_{kNow * 1000};
  SyncStore store_;
  // Reached by two names: by address in the account SetUp writes, and as dav.example.test in the
  // discovery test, whose TLS connection has to match that name as well.
  testkit::Radicale server_{{"127.0.0.1", "dav.example.test"}};
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

// Of the four items, across, dentist and rd overlap the window and later does not, hence 3. The
// ampersand in "R&D" must be escaped in the XML that carries the event, so the summary comes out
// right only if it is unescaped on arrival.
TEST_F(CaldavRadicale, SyncsTheCalendarsOfAGivenHomeAndTheirWindow) {
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  const testkit::Outcome out = sync();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "3");
  // group_concat has no order of its own; the sorted inner select supplies one, so the joined text
  // can be compared whole. The other queries that join rows do the same.
  EXPECT_EQ(store_.query_text(
                "SELECT group_concat(url || '|' || display_name || '|' || color || '|' || writable || "
                "'|' || account_id, ' ') FROM (SELECT * FROM calendars ORDER BY display_name)"),
            "tavenomail://caldav/1/" + tail("/anna/home/") + "|Home|#2BB3A3|0|1 tavenomail://caldav/1/" +
                tail("/anna/work/") + "|Work|#2BB3A3|0|1");
  EXPECT_EQ(store_.query_text(
                "SELECT group_concat(uid || '=' || summary, ' ') FROM (SELECT * FROM events ORDER BY uid)"),
            "across=Across dentist=Dentist rd=R&D");
}

TEST_F(CaldavRadicale, DiscoversThroughTheWellKnownAddressAndLogsEachStep) {
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  // With no calendar home given, the sync has only the mail host to start from. SetUp wrote a
  // single account, so the update needs no WHERE.
  store_.exec_bound("UPDATE accounts SET caldav_url=NULL, imap_host='dav.example.test'");
  // Sends connections for this host to the local server's port. The addresses keep the plain host
  // name without a port, as the hrefs expected in the log show.
  net::set_http_test_route("dav.example.test", server_.port());
  const testkit::Outcome out = sync();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "3");
  const std::string log = testkit::debug_log_text();
  // The lines are looked up one by one, so their order and any lines between them are left open.
  // Work counts 2 events, rd and across, because later is outside the window; with Home's 1 that
  // makes the 3 upserted.
  for (const std::string& line : {
           std::string("caldav_sync[1]: login=anna imap_host=dav.example.test base=<auto-discover> (password "
                       "from caldav keychain)\n"),
           std::string("caldav_sync[1]: fetch_calendars OK — 2 calendar(s)\n"),
           std::string("caldav_sync[1]:   • \"Work\" href=https://dav.example.test/anna/work/ events=2\n"),
           std::string("caldav_sync[1]:   • \"Home\" href=https://dav.example.test/anna/home/ events=1\n"),
           std::string("caldav_sync[1]: upserted 3 event(s) across 2 calendar(s)\n"),
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A calendar's name is the server's text: one holding a line break still writes one log line, so
// it cannot pass off its second half as an entry of its own.
TEST_F(CaldavRadicale, ACalendarNameWithALineBreakWritesOneLogLine) {
  server_.add_calendar("anna", "forged", "a\nb 1797000000 forged");
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  const testkit::Outcome out = sync();
  ASSERT_TRUE(out.ok) << out.text;
  const std::string log = testkit::debug_log_text();
  std::vector<std::string> naming;
  std::size_t start = 0;
  // Walks the log line by line and keeps those that mention "forged", each without its first word,
  // the part that varies from run to run. Were the break written raw, the first half, ending in
  // "a, would not be kept, and the second would be left as 1797000000 forged and the href, so the
  // comparison would fail.
  for (std::size_t end = log.find('\n'); end != std::string::npos;
       start = end + 1, end = log.find('\n', start)) {
    const std::string line = log.substr(start, end - start);
    if (line.find("forged") != std::string::npos) naming.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(naming, (std::vector<std::string>{"caldav_sync[1]:   \u2022 \"a\\nb 1797000000 forged\" href=" +
                                              server_.url("/anna/forged/") + " events=0"}))
      << log;
}

// The CalDAV entry comes first, then the mail entry; with neither, the keychain's error is the
// answer. Each case names a different source, so a log line left by an earlier case cannot satisfy
// a later one.
TEST_F(CaldavRadicale, PasswordFromTheCaldavEntryElseTheMailEntry) {
  struct Case {
    bool caldav_entry;
    bool mail_entry;
    std::string want;  // the source named in the log, or the error
  };
  for (const Case& c :
       {Case{true, true, "caldav keychain"}, Case{false, true, "email login"},
        Case{false, false, "\"keychain error: No matching entry found in secure storage\""}}) {
    SCOPED_TRACE(c.want);
    // Both entries go first, since what one case stored would otherwise still be there for the
    // next.
    accounts::delete_account_secret("caldav-1");
    accounts::delete_account_secret("anna@example.test");
    if (c.caldav_entry) accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
    // When both entries exist, the mail one gets ben's password. A sync that took the mail entry
    // first would then log in as anna with the wrong password instead of passing by luck.
    if (c.mail_entry)
      accounts::store_account_secret("anna@example.test",
                                     testkit::Radicale::password(c.caldav_entry ? "ben" : "anna"));
    const testkit::Outcome out = sync();
    // A mail entry stands for success here only because no case has the CalDAV entry alone. Adding
    // such a case means testing for either entry.
    if (c.mail_entry) {
      EXPECT_TRUE(out.ok) << out.text;
      EXPECT_NE(testkit::debug_log_text().find("(password from " + c.want + ")"), std::string::npos);
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.text, c.want);
    }
  }
}

// The user's message leaves out the address, while the log line has it between PROPFIND and the
// status. No calendar row may be left behind by the failed attempt.
TEST_F(CaldavRadicale, ARefusedLoginIsTheAnswerAndLogged) {
  accounts::store_account_secret("caldav-1", "wrong");
  const testkit::Outcome out = sync();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "\"calendar error: PROPFIND → HTTP 401 Unauthorized\"");
  EXPECT_NE(
      testkit::debug_log_text().find("caldav_sync[1]: fetch_calendars ERROR: calendar error: PROPFIND " +
                                     server_.url("/anna/") + " → HTTP 401 Unauthorized\n"),
      std::string::npos);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM calendars"), 0);
}

// The second sync again answers 3 while the table still holds 3 rows, so events are updated in
// place. For the third, rd is deleted locally but still on the server, and dentist is gone from
// the server but still stored. Only across is written, hence 1: rd must not come back and dentist
// must stay.
TEST_F(CaldavRadicale, ASecondSyncKeepsWhatTheServerDroppedAndWhatTheUserDeleted) {
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  ASSERT_EQ(sync().text, "3");
  EXPECT_EQ(sync().text, "3");
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events"), 3);
  const std::int64_t rd = store_.query_int("SELECT id FROM events WHERE uid='rd'");
  ASSERT_TRUE(testkit::call_command("delete_local_event", {{"id", rd}}, app_).ok);
  server_.remove_item("anna", "home", "dentist");
  EXPECT_EQ(sync().text, "1");
  EXPECT_EQ(store_.query_text("SELECT group_concat(uid, ' ') FROM (SELECT uid FROM events ORDER BY uid)"),
            "across dentist");
}

// A weekly series synced, then changed on the server: after the next sync the calendar lists
// exactly what a sync into an empty calendar lists, with no date of the old series left over.
TEST_F(CaldavRadicale, AChangedSeriesIsListedAsAFreshSyncListsIt) {
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  // extra goes in just before END:VEVENT, so each property line in it has to end in its own CRLF.
  auto weekly = [](const std::string& start, const std::string& extra) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:"
           "20250601T000000Z\r\nSUMMARY:Tasting\r\nDTSTART:" +
           start + "\r\nDURATION:PT1H\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const std::string base = weekly("20250616T100000Z", "RRULE:FREQ=WEEKLY;COUNT=6\r\n");
  // Adds a second VEVENT with the same UID whose RECURRENCE-ID names the 23 June date and moves it
  // to 24 June. It replaces that date rather than adding one, so the count stays 6.
  std::string moved_a_day = base;
  moved_a_day.insert(
      moved_a_day.find("END:VCALENDAR"),
      "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20250601T000000Z\r\nRECURRENCE-ID:20250623T100000Z\r\n"
      "SUMMARY:Tasting\r\nDTSTART:20250624T100000Z\r\nDURATION:PT1H\r\nEND:VEVENT\r\n");
  struct Case {
    const char* name;
    std::string changed;
    std::int64_t dates;
  };
  // The base series falls on 16, 23 and 30 June and 7, 14 and 21 July, all within the window, so
  // dates is simply what the rule yields: taking out 30 June leaves 5, and COUNT=2 leaves 16 and
  // 23 June.
  const Case cases[] = {
      {"moved an hour later", weekly("20250616T110000Z", "RRULE:FREQ=WEEKLY;COUNT=6\r\n"), 6},
      {"one date taken out",
       weekly("20250616T100000Z", "RRULE:FREQ=WEEKLY;COUNT=6\r\nEXDATE:20250630T100000Z\r\n"), 5},
      {"the count cut from 6 to 2", weekly("20250616T100000Z", "RRULE:FREQ=WEEKLY;COUNT=2\r\n"), 2},
      {"one date moved a day", moved_a_day, 6},
  };
  // Leaves out the row id, which may differ between an updated table and a freshly filled one. The
  // pattern weekly% also takes in stored uids that extend the series' own.
  const std::string rows =
      "SELECT group_concat(uid || ' ' || start_ts || '-' || end_ts, ', ') FROM "
      "(SELECT * FROM events WHERE uid LIKE 'weekly%' ORDER BY start_ts, uid)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain SQL, not delete_local_event: an event deleted through that command stays away on later
    // syncs, as the test above shows, and here the sync has to bring everything back.
    store_.exec_bound("DELETE FROM events");
    server_.put_item("anna", "work", "weekly", base);
    ASSERT_TRUE(sync().ok);
    ASSERT_EQ(store_.query_int("SELECT COUNT(*) FROM events WHERE uid LIKE 'weekly%'"), 6);
    server_.put_item("anna", "work", "weekly", c.changed);
    ASSERT_TRUE(sync().ok);
    const std::string after = store_.query_text(rows);
    EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events WHERE uid LIKE 'weekly%'"), c.dates) << after;
    // after was read before this point; the emptied table is now filled from the same server
    // state, giving the listing to compare with.
    store_.exec_bound("DELETE FROM events");
    ASSERT_TRUE(sync().ok);
    EXPECT_EQ(after, store_.query_text(rows));
  }
}

// An iCalendar TZID refers to a VTIMEZONE in the same object, so the zone's rules travel with the
// events. These two give the yearly changes: last Sunday of March and October here, second Sunday
// of March and first of November for New York.
constexpr const char* kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "TZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
constexpr const char* kNewYork =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "TZNAME:EDT\r\nDTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nDTSTART:19701101T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

std::string calendar_text(const std::string& zone, const std::string& events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + zone + events + "END:VCALENDAR\r\n";
}
// Gives text such as "Tue 2025-02-18 10:00". The time starts at character 15, after the weekday,
// the date and two spaces, and the listing test cuts there; a change of format has to change that
// number too.
std::string local(const char* zone, std::int64_t t) {
  return date::format("%a %F %R", date::zoned_seconds(zone, date::sys_seconds{std::chrono::seconds(t)}));
}

// The sync's window, 30 days back and 120 ahead of 15 March 2025, holds the clock changes of
// North America (9 March) and Europe (30 March).
TEST_F(CaldavRadicale, RepeatingEventsAreListedOnceAtTheirLocalTimesAcrossTheClockChange) {
  constexpr std::int64_t kMarch = 1'742'040'000;  // 2025-03-15T12:00:00Z
  // Must come before the sync, which takes its window from the clock: 13 February to 13 July 2025.
  clock_.set_wall_seconds(kMarch);
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  server_.add_calendar("anna", "team", "Team");
  // Started 200 days ago.
  server_.put_item(
      "anna", "team", "standup",
      calendar_text(
          kBerlin,
          "BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20240801T000000Z\r\nSUMMARY:Standup\r\n"
          "DTSTART;TZID=Europe/Berlin:20240827T100000\r\nDTEND;TZID=Europe/Berlin:20240827T101500\r\n"
          "RRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n"));
  // The rule gives the 5th of each month at 14:00. Inside the window those are 5 March, 5 April, 5
  // May, 5 June and 5 July; April is taken out by EXDATE and May is replaced by 6 May at 09:00, so
  // three plain dates and one moved one remain.
  server_.put_item(
      "anna", "team", "stock",
      calendar_text(
          kNewYork,
          "BEGIN:VEVENT\r\nUID:stock\r\nDTSTAMP:20241101T000000Z\r\nSUMMARY:Stock count\r\n"
          "DTSTART;TZID=America/New_York:20241105T140000\r\nDTEND;TZID=America/New_York:20241105T150000\r\n"
          "RRULE:FREQ=MONTHLY;BYMONTHDAY=5\r\nEXDATE;TZID=America/New_York:20250405T140000\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:stock\r\nDTSTAMP:20241101T000000Z\r\n"
          "RECURRENCE-ID;TZID=America/New_York:20250505T140000\r\nSUMMARY:Stock count (moved)\r\n"
          "DTSTART;TZID=America/New_York:20250506T090000\r\nDTEND;TZID=America/New_York:20250506T100000\r\n"
          "END:VEVENT\r\n"));
  ASSERT_TRUE(sync().ok);

  const testkit::Outcome listed = testkit::call_command(
      "list_events", {{"fromTs", kMarch - kCaldavWindowBack}, {"toTs", kMarch + kCaldavWindowAhead}}, app_);
  ASSERT_TRUE(listed.ok) << listed.text;
  std::map<std::string, std::vector<std::string>> shown;
  for (const auto& e : nlohmann::json::parse(listed.text)) {
    const std::string summary = e["summary"];
    // Items from SetUp fall inside this window too and land in shown under their own summaries,
    // with the New York zone; nothing below looks at them.
    const char* zone = summary == "Standup" ? "Europe/Berlin" : "America/New_York";
    shown[summary].push_back(local(zone, e["start_ts"]) + "-" + local(zone, e["end_ts"]).substr(15));
  }
  // 21 Tuesdays from 18 February to 8 July; 11 February and 15 July are outside the window. 10:00
  // in Berlin is 09:00 UTC up to 30 March and 08:00 UTC after it, so repeating in fixed steps of
  // seven days in UTC would show 11:00 from April on.
  std::vector<std::string> tuesdays;
  for (date::sys_days d = date::sys_days(date::year(2025) / 2 / 18);
       d <= date::sys_days(date::year(2025) / 7 / 8); d += date::days(7))
    tuesdays.push_back("Tue " + date::format("%F", d) + " 10:00-10:15");
  EXPECT_EQ(shown["Standup"], tuesdays);
  EXPECT_EQ(shown["Stock count"],
            (std::vector<std::string>{"Wed 2025-03-05 14:00-15:00", "Thu 2025-06-05 14:00-15:00",
                                      "Sat 2025-07-05 14:00-15:00"}));
  EXPECT_EQ(shown["Stock count (moved)"], std::vector<std::string>{"Tue 2025-05-06 09:00-10:00"});

  // Includes the row id this time: with nothing changed on the server, the second sync must keep
  // the very same rows and not delete and insert them anew.
  const std::string rows =
      "SELECT group_concat(id || ' ' || uid || ' ' || start_ts || ' ' || end_ts, ', ') FROM "
      "(SELECT * FROM events ORDER BY id)";
  const std::string before = store_.query_text(rows);
  EXPECT_TRUE(sync().ok);
  EXPECT_EQ(store_.query_text(rows), before);
}

// A rule of a billion seconds keeps Radicale computing the event's span, so that calendar's
// events never come; the desk asks once more for a shorter stretch, then says so on that
// calendar and syncs the others.
TEST_F(CaldavRadicale, ACalendarTheServerIsStuckOnSaysSoAndTheOthersSync) {
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  server_.add_calendar("anna", "ticks", "Ticks");
  server_.put_item(
      "anna", "ticks", "bomb",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:bomb\r\nDTSTAMP:" +
          stamp(kNow) + "\r\nSUMMARY:Tick\r\nDTSTART:" + stamp(kNow + 3600) +
          "\r\nRRULE:FREQ=SECONDLY;COUNT=1000000000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Three seconds a request instead of fifteen: the stuck calendar costs two of them.
  net::set_deadline_scale(0.2);
  const testkit::Outcome out = sync();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "3");
  // The message still says 15 seconds although the scaled wait is 3, since the text names the
  // unscaled limit. An empty sync_error on Home and Work shows that one stuck calendar does not
  // mark the others.
  EXPECT_EQ(
      store_.query_text("SELECT group_concat(display_name || '=' || COALESCE(sync_error, ''), ' | ') FROM "
                        "(SELECT * FROM calendars ORDER BY display_name)"),
      "Home= | Ticks=The server did not send this calendar's events within 15 seconds, not even for the next "
      "60 days. | Work=");
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events WHERE uid LIKE 'bomb%'"), 0);
  EXPECT_NE(testkit::debug_log_text().find("caldav_sync[1]:   • \"Ticks\" timed out; asking again"),
            std::string::npos);
}

}  // namespace
}  // namespace taveno::calendar
