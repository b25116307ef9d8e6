// The calendar store as the page uses it: the window query with its one-pass de-duplication,
// moving an event and deleting one so that no feed brings it back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "calendar/calendar_store.hpp"
#include "mail/sync_test_support.hpp"

namespace taveno::calendar {
namespace {

using mail::sync::testing::SyncStore;

// Tests write rows straight into store_ and read them back through commands sent to app_. SetUp
// joins the two by handing the store's database to the app's registry, so both sides see the same
// rows. GoogleTest builds a new fixture for each test.
class CalendarStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app_->registry.manage(store_.shared_db())); }

  // Returns the id of the row for this URL, with no account and no colour set. The id is passed
  // out of the lambda that runs under the database lock.
  std::int64_t calendar(const std::string& url, const std::string& name = "Cal") {
    return db::lock_db(store_.db(), [&](db::Connection& conn) {
      return upsert_calendar(conn, {url, std::nullopt, name, std::nullopt, false},
                             CalendarRefresh::SyncedOnly, 1);
    });
  }
  // Inserts by plain SQL instead of EventWriter, so repeated or blank UIDs reach the table and the
  // query has something to sort out. Each event is all-day and ends 60 seconds after its start.
  std::int64_t event(std::int64_t calendar_id, const std::string& uid, const std::string& summary,
                     std::int64_t start) {
    store_.exec_bound(
        "INSERT INTO events (calendar_id, uid, summary, start_ts, end_ts, all_day) VALUES (?1, ?2, ?3, ?4, "
        "?5, 1)",
        calendar_id, uid, summary, start, start + 60);
    // The highest id is the row just added as long as ids grow, which holds here because the tests
    // insert their rows before deleting any.
    return store_.query_int("SELECT MAX(id) FROM events");
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // command the text is still parsed, and parse throws if it is not JSON. A command with nothing
  // to return gives a JSON null.
  nlohmann::json call(const std::string& name, const nlohmann::json& args) {
    const testkit::Outcome out = testkit::call_command(name, args, app_);
    EXPECT_TRUE(out.ok) << name << ": " << out.text;
    return nlohmann::json::parse(out.text);
  }
  // Keeps the order of the answer, so comparisons against it check the sorting as well as the
  // selection.
  std::vector<std::int64_t> listed(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> ids;
    for (const auto& e : call("list_events", {{"fromTs", from}, {"toTs", to}})) ids.push_back(e["id"]);
    return ids;
  }

  // Declared before app_, so it is built first and destroyed last.
  SyncStore store_;
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

TEST_F(CalendarStore, ListsTheWindowWithBothEndsAndAsTheRecordReads) {
  const std::int64_t cal = calendar(kImportedUrl, "Imported");
  const std::int64_t at_from = event(cal, "a", "A", 1000);
  event(cal, "b", "B", 999);  // ends inside the window, but only the start counts
  const std::int64_t at_to = event(cal, "c", "C", 2000);
  event(cal, "d", "D", 2001);
  EXPECT_EQ(listed(1000, 2000), (std::vector<std::int64_t>{at_from, at_to}));
  // A window whose end lies before its start gives an empty list, not an error.
  EXPECT_TRUE(listed(2000, 1000).empty());

  const nlohmann::json one = call("list_events", {{"fromTs", 1000}, {"toTs", 1000}});
  ASSERT_EQ(one.size(), 1u);
  // Both sides are parsed and dumped again, which sorts the keys and drops the blanks. Field order
  // in the answer is therefore not checked, but a missing, extra or differently typed field fails.
  EXPECT_EQ(one[0].dump(),
            nlohmann::json::parse(
                R"({"id":)" + std::to_string(at_from) +
                R"(,"summary":"A","start_ts":1000,"end_ts":1060,"location":"","calendar":"Imported",
                  "all_day":true,"color":"","account_id":null,"uid":"a","cal_url":"tavenomail://imported",
                  "description":"","meet_url":"","event_color":"","reminders":""})")
                .dump());
}

TEST_F(CalendarStore, ShowsEachEventOnceTheGoogleCopyFirst) {
  const std::int64_t local = calendar(kImportedUrl);
  const std::int64_t google = calendar("anna@example.test");
  // Inserted local first: at an equal start the Google calendar still comes first.
  event(local, "same", "Planning", 5000);
  const std::int64_t google_copy = event(google, "same", "Planning", 5000);
  // Titles that differ only in case and blanks at one start are one event; the same title at
  // another start is another.
  const std::int64_t first_title = event(google, "", "Review", 6000);
  event(local, "", "  review ", 6000);
  const std::int64_t later_title = event(calendar(kThunderbirdUrl), "", "Review", 7000);
  // Both "Review" events have a blank UID and both are listed, so blank UIDs are not matched with
  // each other; just the title and start are.
  EXPECT_EQ(listed(0, 10000), (std::vector<std::int64_t>{google_copy, first_title, later_title}));
}

TEST_F(CalendarStore, DroppedRowsStillCountAsSeen) {
  const std::int64_t kept = event(calendar("ben@example.test"), "u1", "Kick-off", 100);
  event(calendar(kImportedUrl), "u1", "Retro", 200);   // dropped for its uid; its title still recorded
  event(calendar(kThunderbirdUrl), "", "retro", 200);  // so this one goes
  const std::int64_t other = calendar(invites_url(1));
  event(other, "u2", "Kick-off", 100);                 // dropped for its title; its uid still recorded
  event(calendar(invites_url(2)), "u2", "Else", 300);  // so this one goes
  // A UID matches across different starts, a title just at the same one. If dropped rows left no
  // trace, "retro" at 200 and "Else" at 300 would be listed too. The result also depends on the
  // imported row being read before the Thunderbird one at 200.
  EXPECT_EQ(listed(0, 1000), (std::vector<std::int64_t>{kept}));
}

TEST_F(CalendarStore, MovingStoresTheTimesAsGiven) {
  const std::int64_t id = event(calendar(kImportedUrl), "a", "A", 1000);
  // The end lies before the start on purpose: both values are stored unchanged, neither swapped
  // nor refused.
  EXPECT_TRUE(call("update_local_event", {{"id", id}, {"startTs", 5000}, {"endTs", 4000}}).is_null());
  EXPECT_EQ(store_.query_int("SELECT start_ts FROM events WHERE id=?1", id), 5000);
  EXPECT_EQ(store_.query_int("SELECT end_ts FROM events WHERE id=?1", id), 4000);
  EXPECT_EQ(store_.query_int("SELECT all_day FROM events WHERE id=?1", id), 1);
  // An unknown id changes nothing and still answers null.
  EXPECT_TRUE(call("update_local_event", {{"id", 999}, {"startTs", 1}, {"endTs", 2}}).is_null());
}

TEST_F(CalendarStore, DeletingDismissesTheUidForEveryCalendar) {
  const std::int64_t cal = calendar(kImportedUrl);
  const std::int64_t id = event(cal, "gone", "A", 1000);
  // Without a UID there is nothing to dismiss, but the row itself must go all the same.
  const std::int64_t blank = event(cal, "", "B", 1000);
  EXPECT_TRUE(call("delete_local_event", {{"id", id}}).is_null());
  EXPECT_TRUE(call("delete_local_event", {{"id", blank}}).is_null());
  EXPECT_TRUE(call("delete_local_event", {{"id", 999}}).is_null());
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events"), 0);
  // A dismissed blank UID would show here as a trailing comma after "gone".
  EXPECT_EQ(store_.query_text("SELECT group_concat(uid) FROM dismissed_events"), "gone");

  // Another feed offering the same uid in its own calendar skips it.
  const std::int64_t other = calendar(invites_url(1));
  const bool written = db::lock_db(store_.db(), [&](db::Connection& conn) {
    EventWriter writer(conn);
    // The dismissal is looked up by UID alone: this calendar never held the event, and the write
    // is refused with false.
    return writer.write(other, IcsEvent{"gone", "A", "", 1000, 2000, false});
  });
  EXPECT_FALSE(written);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events"), 0);
}

// Every calendar the view lists, the Google ones first, each with its last sync's trouble; the
// retired tasks row is not one of them.
TEST_F(CalendarStore, ListsEveryCalendarGoogleFirstWithItsSyncTrouble) {
  // Added first, yet expected last. Imported precedes it although Work's URL also sorts earlier,
  // so neither insertion nor URL order passes.
  const std::int64_t work = calendar(caldav_calendar_url(1, "work"), "Work");
  calendar(kImportedUrl, "Imported");
  calendar("ann@example.test", "Ann");
  calendar(kGoogleTasksUrl, "Tasks");
  store_.exec_bound("UPDATE calendars SET writable=1, color='#039BE5' WHERE url='ann@example.test'");
  db::lock_db(store_.db(),
              [&](db::Connection& conn) { set_calendar_sync_error(conn, work, "It timed out."); });
  // Compares the raw text, so here the order of the fields counts as well. Missing colours and
  // errors must read as empty strings, while a missing account stays null.
  EXPECT_EQ(
      testkit::call_command("list_calendars", nlohmann::json::object(), app_).text,
      R"([{"url":"ann@example.test","name":"Ann","color":"#039BE5","account_id":null,"writable":true,"sync_error":"","sync_note":""},)"
      R"({"url":"tavenomail://imported","name":"Imported","color":"","account_id":null,"writable":false,"sync_error":"","sync_note":""},)"
      R"({"url":"tavenomail://caldav/1/work","name":"Work","color":"","account_id":null,"writable":false,"sync_error":"It timed out.","sync_note":""}])");
  // Clearing the error with nullopt brings back the empty string. Index 2 is Work, as in the list
  // above.
  db::lock_db(store_.db(), [&](db::Connection& conn) { set_calendar_sync_error(conn, work, std::nullopt); });
  EXPECT_EQ(call("list_calendars", nlohmann::json::object())[2]["sync_error"], "");
}

TEST_F(CalendarStore, CalendarRowsRefreshOnlyWhatTheFeedOwns) {
  store_.exec_bound(
      "INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x.test'), (2, 'B', 'b@x.test')");
  const std::string url = caldav_calendar_url(1, "tail");
  // URL and colour are the same on each call, so the calls all hit one row and differ just in
  // account, name, refresh mode and time.
  auto upsert = [&](std::int64_t account, const std::string& name, CalendarRefresh refresh,
                    std::int64_t now) {
    return db::lock_db(store_.db(), [&](db::Connection& conn) {
      return upsert_calendar(conn, {url, account, name, std::string(kCaldavColor), false}, refresh, now);
    });
  };
  const std::int64_t id = upsert(1, "Work", CalendarRefresh::AccountAndName, 10);
  // Stands for a colour changed after the first sync; the next upsert passes kCaldavColor again
  // and must not overwrite it.
  store_.exec_bound("UPDATE calendars SET color='#000000'");
  EXPECT_EQ(upsert(2, "Home", CalendarRefresh::AccountAndName, 20), id);
  // Reads as Home, account 2, #000000, writable 0, synced 20. In SQLite a NULL in any of these
  // columns would make the whole text NULL.
  EXPECT_EQ(store_.query_text(
                "SELECT display_name || account_id || color || writable || last_synced FROM calendars"),
            "Home2#000000020");
  // Account refreshes the account and the sync time but leaves the name: Home, 1, 30.
  upsert(1, "Ignored", CalendarRefresh::Account, 30);
  EXPECT_EQ(store_.query_text("SELECT display_name || account_id || last_synced FROM calendars"), "Home130");
  // SyncedOnly passes account 2, yet the row stays with account 1 and just the time moves to 40.
  upsert(2, "Ignored", CalendarRefresh::SyncedOnly, 40);
  EXPECT_EQ(store_.query_text("SELECT display_name || account_id || last_synced FROM calendars"), "Home140");
}

}  // namespace
}  // namespace taveno::calendar
