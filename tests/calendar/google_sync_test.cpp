// The pull of Google calendars into the store, against the loopback Google: what each item
// becomes, the window and its deletions, dismissed events, account links, paging, calendars
// Google could not answer for, and the list of writable calendars.
#include <future>

#include "calendar/google_client.hpp"
#include "calendar/google_fixture.hpp"
#include "calendar/google_sync.hpp"

namespace taveno::calendar {
namespace {

using testkit::FakeGoogle;
using testkit::HttpReply;
using Endpoint = testkit::FakeGoogle::Endpoint;

// Inside the window of kGoogleNow (2025-02-12T09:50Z to 2025-07-12T09:50Z).
constexpr std::int64_t kInside = 1'742'464'800;  // 2025-03-20T10:00:00Z

// Builds a plain half-hour item: one that starts at kInside ends at 1742466600. Tests add or
// replace fields to get the odd cases.
nlohmann::json timed(const std::string& id, std::int64_t start, const std::string& summary = "Meeting") {
  return {{"id", id},
          {"summary", summary},
          {"start", {{"dateTime", gcal_time_text(start)}}},
          {"end", {{"dateTime", gcal_time_text(start + 1800)}}}};
}

TEST(GoogleItems, RemindersColoursAndTimes) {
  // The text uses the largest unit that divides the minutes exactly. So 1440 is "1 day", but 1500
  // is not a whole number of days and becomes 25 hours, and 90 stays in minutes. Negative values
  // read like 0.
  struct Minutes {
    std::int64_t m;
    const char* text;
  } minutes[] = {{0, "at the time of the event"}, {-5, "at the time of the event"},
                 {1, "1 minute before"},          {10, "10 minutes before"},
                 {60, "1 hour before"},           {90, "90 minutes before"},
                 {1500, "25 hours before"},       {1440, "1 day before"},
                 {2880, "2 days before"},         {10080, "1 week before"},
                 {20160, "2 weeks before"}};
  for (const Minutes& c : minutes) EXPECT_EQ(reminder_time_text(c.m), c.text) << c.m;

  // An unknown method such as "sms" keeps its time and loses only the "as ..." part. Entries whose
  // minutes are a string or absent are dropped altogether.
  EXPECT_EQ(
      reminders_of(nlohmann::json::parse(
          R"({"useDefault":false,"overrides":[{"method":"popup","minutes":10},{"method":"email","minutes":1440},)"
          R"({"method":"sms","minutes":60},{"method":"popup","minutes":"5"},{"method":"popup"}]})")),
      "10 minutes before, as a notification · 1 day before, as email · 1 hour before");
  EXPECT_EQ(reminders_of({{"useDefault", true}}), "Uses this calendar's default reminder");
  EXPECT_EQ(reminders_of({{"useDefault", true}, {"overrides", {{{"minutes", 1.5}}}}}),
            "Uses this calendar's default reminder");
  // useDefault must be a real boolean; the string "true" gives no text at all.
  EXPECT_EQ(reminders_of({{"useDefault", "true"}}), "");
  EXPECT_EQ(reminders_of(nullptr), "");

  const char* colours[] = {"#7986CB", "#33B679", "#8E24AA", "#E67C73", "#F6BF26", "#F4511E",
                           "#039BE5", "#616161", "#3F51B5", "#0B8043", "#D50000"};
  for (int i = 1; i <= 11; ++i) EXPECT_EQ(gcal_event_color(std::to_string(i)), colours[i - 1]);
  // The id is matched as text and not as a number, so "01" has no colour although "1" does.
  for (const char* other : {"12", "0", "", "01"}) EXPECT_EQ(gcal_event_color(other), "") << other;

  // Offsets are taken off to reach UTC: 05:30 at -04:30 is 10:00Z, and the fraction of a second is
  // dropped. A dateTime string decides alone: if it is malformed or has no offset, a valid date
  // beside it does not help. Only when dateTime is not a string, like the 5 below, is the date
  // used.
  struct Time {
    nlohmann::json value;
    std::optional<std::int64_t> ts;
  } times[] = {
      {{{"dateTime", "2025-03-20T12:00:00+02:00"}}, kInside},
      {{{"dateTime", "2025-03-20T10:00:00.250Z"}}, kInside},
      {{{"dateTime", "2025-03-20T05:30:00-04:30"}}, kInside},
      {{{"date", "2025-05-01"}}, 1'746'057'600},
      {{{"date", "2024-02-29"}}, 1'709'164'800},
      {{{"date", "2025-02-29"}}, std::nullopt},
      {{{"date", "2025-5-01"}}, std::nullopt},
      {{{"dateTime", "2025-03-20 10:00:00Z"}, {"date", "2025-03-20"}}, std::nullopt},
      {{{"dateTime", "2025-03-20T10:00:00"}}, std::nullopt},
      {{{"dateTime", 5}, {"date", "2025-05-01"}}, 1'746'057'600},
      {nlohmann::json::object(), std::nullopt},
  };
  for (const Time& c : times) EXPECT_EQ(gcal_event_time(c.value), c.ts) << c.value.dump();

  // A missing colour gets the default #8AA00F, and a missing role means read-only. An entry with
  // an empty id is not listed at all, so its other columns are never compared.
  struct Entry {
    nlohmann::json item;
    bool listed;
    std::string color;
    bool writable;
  } entries[] = {
      {{{"id", "a"}, {"accessRole", "owner"}, {"backgroundColor", "#123456"}}, true, "#123456", true},
      {{{"id", "b"}, {"accessRole", "writer"}}, true, "#8AA00F", true},
      {{{"id", "c"}, {"accessRole", "reader"}}, true, "#8AA00F", false},
      {{{"id", "d"}, {"accessRole", "freeBusyReader"}}, true, "#8AA00F", false},
      {{{"id", "e"}}, true, "#8AA00F", false},
      {{{"id", ""}, {"accessRole", "owner"}}, false, "", false},
  };
  for (const Entry& c : entries) {
    const std::optional<GcalCalendar> calendar = gcal_calendar_entry(c.item);
    ASSERT_EQ(calendar.has_value(), c.listed) << c.item.dump();
    if (!calendar) continue;
    EXPECT_EQ(calendar->color, c.color);
    EXPECT_EQ(calendar->writable, c.writable) << c.item.dump();
  }
}

class GoogleSync : public GoogleDesk {
 protected:
  GoogleSync() { connect(); }

  std::int64_t sync() {
    const nlohmann::json count = answer("gcal_sync");
    return count.is_number_integer() ? count.get<std::int64_t>() : -1;
  }
  // The row id is part of the result, so two equal listings also mean that no event was deleted
  // and inserted again under a new id.
  std::vector<std::string> events_of(const std::string& url) {
    return rows(
        "SELECT e.id, e.uid, e.summary, e.start_ts, e.end_ts FROM events e JOIN calendars c ON c.id = "
        "e.calendar_id "
        "WHERE c.url = '" +
        url + "' ORDER BY e.uid");
  }
};

TEST_F(GoogleSync, OneCalendarItemByItem) {
  // The email differs from the calendar id only in letter case, and the calendar must still be
  // linked to this account.
  exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Ann', 'Ann@X.com')");
  google_.add_calendar(
      {{"id", "ann@x.com"}, {"summary", "Ann"}, {"accessRole", "owner"}, {"backgroundColor", "#112233"}});
  google_.add_calendar({{"id", ""}, {"summary", "No id"}});
  nlohmann::json full = timed("full", kInside);
  // 12:00 at +02:00 is the same instant as kInside, so the stored start stays 1742464800. The end
  // still comes from timed.
  full["start"] = {{"dateTime", "2025-03-20T12:00:00+02:00"}, {"timeZone", "Europe/Berlin"}};
  full.update(
      {{"etag", "\"e1\""},
       {"location", "Hall"},
       {"description", "Agenda"},
       {"hangoutLink", "https://meet.google.com/abc"},
       {"colorId", "5"},
       {"reminders", {{"useDefault", false}, {"overrides", {{{"method", "popup"}, {"minutes", 10}}}}}}});
  google_.add_event("ann@x.com", full);
  google_.add_event("ann@x.com", {{"id", "may-day"},
                                  {"etag", "\"m\""},
                                  {"start", {{"date", "2025-05-01"}}},
                                  {"end", {{"date", "2025-05-02"}}},
                                  {"reminders", {{"useDefault", true}}}});
  google_.add_event("ann@x.com",
                    {{"id", "cancelled"}, {"status", "cancelled"}, {"start", {{"date", "2025-05-01"}}}});
  google_.add_event("ann@x.com", {{"id", "no-start"}, {"summary", "x"}});
  // Hour 25 is invalid. The valid date next to it must not rescue the item, or it would turn into
  // an all-day event.
  google_.add_event("ann@x.com", {{"id", "bad-time"},
                                  {"start", {{"dateTime", "2025-05-01T25:00:00Z"}, {"date", "2025-05-01"}}}});
  google_.add_event("ann@x.com", timed("dismissed", kInside + 60, "New title"));
  google_.add_event("ann@x.com",
                    {{"id", "no-end"}, {"etag", "\"n\""}, {"start", {{"dateTime", "2025-03-20T10:00:00Z"}}}});
  // Stored from earlier runs: one cancelled since, one before the window, one the user deleted.
  exec("INSERT INTO calendars (id, url, display_name, writable) VALUES (7, 'ann@x.com', 'Old name', 0)");
  // Each stored row tests one rule. "cancelled" must be deleted, and "before" must stay since it
  // lies outside the window that Google was asked about. "dismissed" must keep its old title and
  // times, and "full" must be updated without losing its pushed id.
  exec(
      "INSERT INTO events (calendar_id, uid, summary, start_ts, end_ts, gcal_event_id) VALUES "
      "(7, 'cancelled', 'Was on', 1746057600, 1746144000, NULL), (7, 'before', 'Old', 1000, 2000, NULL), "
      "(7, 'dismissed', 'Kept as is', 5, 6, NULL), (7, 'full', 'Stale', 1, 2, 'pushed-id')");
  exec("INSERT INTO dismissed_events (uid) VALUES ('dismissed')");
  // This calendar and its event are expected to vanish in the sync, although Google never mentions
  // them.
  exec("INSERT INTO calendars (url, display_name) VALUES ('tavenomail://gtasks', 'Tasks')");
  exec(
      "INSERT INTO events (calendar_id, uid, summary, start_ts) SELECT id, 't', 'T', 1 FROM calendars WHERE "
      "url LIKE "
      "'%gtasks'");

  // Seven items are offered and three are counted: full, may-day and no-end. The cancelled and
  // dismissed items, the one without a start and the one with the bad time are not.
  EXPECT_EQ(sync(), 3);
  // The existing row keeps id 7 and takes over Google's name, colour and access role, so stored
  // events that point to it remain valid.
  EXPECT_EQ(rows("SELECT id, account_id, url, display_name, color, writable, last_synced FROM calendars "
                 "ORDER BY id"),
            (std::vector<std::string>{"7|1|ann@x.com|Ann|#112233|1|" + std::to_string(kGoogleNow)}));
  // The sync writes an empty string where Google sent nothing, while rows it did not touch still
  // show NULL. An item without an end gets its start as the end.
  EXPECT_EQ(
      rows("SELECT uid, etag, summary, start_ts, end_ts, location, all_day, description, meet_url, "
           "event_color, reminders, gcal_event_id FROM events ORDER BY uid"),
      (std::vector<std::string>{
          "before|NULL|Old|1000|2000|NULL|0|NULL|NULL|NULL|NULL|NULL",
          "dismissed|NULL|Kept as is|5|6|NULL|0|NULL|NULL|NULL|NULL|NULL",
          "full|\"e1\"|Meeting|1742464800|1742466600|Hall|0|Agenda|https://meet.google.com/abc|#F6BF26|"
          "10 minutes before, as a notification|pushed-id",
          "may-day|\"m\"|(no title)|1746057600|1746144000||1||||Uses this calendar's default reminder|NULL",
          "no-end|\"n\"|(no title)|1742464800|1742464800||0|||||NULL",
      }));

  const auto lists = google_.requests(Endpoint::Events);
  ASSERT_EQ(lists.size(), 1u);
  // The window reaches from 30 days before kGoogleNow to 120 days after it. There is a single
  // listing because the calendar without an id is never asked for.
  EXPECT_EQ(lists[0].target,
            "/calendar/v3/calendars/ann@x.com/events?singleEvents=true&orderBy=startTime&maxResults=250"
            "&timeMin=2025-02-12T09%3A50%3A00Z&timeMax=2025-07-12T09%3A50%3A00Z");
  // One token for the list of calendars and one for the events of the only calendar.
  EXPECT_EQ(google_.requests(Endpoint::Token).size(), 2u);
  EXPECT_EQ(google_.requests(Endpoint::CalendarList).at(0).target, "/calendar/v3/users/me/calendarList");

  // The link is made once: a later sync keeps it, and so does a disconnect.
  exec("UPDATE accounts SET email = 'other@x.com'");
  EXPECT_EQ(sync(), 3);
  EXPECT_EQ(answer("gcal_disconnect"), nullptr);
  EXPECT_EQ(rows("SELECT account_id, url FROM calendars"), (std::vector<std::string>{"1|ann@x.com"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM events"), (std::vector<std::string>{"5"}));
}

TEST_F(GoogleSync, NoCalendarsAnswersZeroAndAFailedListWritesNothing) {
  // The tasks calendar is cleared even when Google has no calendars, so the cleanup does not
  // depend on there being something to store.
  exec("INSERT INTO calendars (url, display_name) VALUES ('tavenomail://gtasks', 'Tasks')");
  EXPECT_EQ(sync(), 0);
  EXPECT_TRUE(rows("SELECT url FROM calendars").empty());

  google_.add_calendar({{"id", "a@x.com"}, {"accessRole", "owner"}});
  // When the list of calendars fails, the whole sync fails: there is nothing to go through, so no
  // calendar is stored and no events are requested.
  google_.fail(Endpoint::CalendarList, FakeGoogle::api_error(503, "Backend Error"));
  EXPECT_EQ(refusal("gcal_sync"), R"(calendar error: 503 Service Unavailable: "Backend Error")");
  EXPECT_TRUE(rows("SELECT url FROM calendars").empty());
  EXPECT_TRUE(google_.requests(Endpoint::Events).empty());

  secrets_->remove(kGoogleSecretService, "refresh_token");
  EXPECT_EQ(refusal("gcal_sync"), "calendar error: Google Calendar isn't connected (refresh_token missing)");
}

TEST_F(GoogleSync, ACalendarGoogleDidNotAnswerForKeepsItsEvents) {
  net::set_deadline_scale(0.05);  // a stall passes the 60 s limit in 3 s
  google_.add_calendar({{"id", "a@x.com"}, {"summary", "A"}, {"accessRole", "owner"}});
  google_.add_calendar({{"id", "b@x.com"}, {"summary", "B"}, {"accessRole", "owner"}});
  google_.add_event("a@x.com", timed("a1", kInside));
  google_.add_event("b@x.com", timed("b1", kInside));
  ASSERT_EQ(sync(), 2);
  const std::vector<std::string> stored_b = events_of("b@x.com");
  // Google no longer has b1, so a listing that succeeds would delete the stored row. That it
  // survives below shows a failed listing is not taken for an empty one.
  google_.remove_event("b@x.com", "b1");
  google_.add_event("a@x.com", timed("a2", kInside + 60));

  // The late answer is a valid empty list on purpose. If the sync waited for it and believed it,
  // b1 would be deleted. The scaled limit is 60 s * 0.05 = 3 s, and the answer takes 6 s.
  HttpReply stalled = HttpReply::json(200, R"({"items":[]})");
  stalled.delay = std::chrono::seconds(6);
  for (const HttpReply& fault :
       {FakeGoogle::api_error(503, "Backend Error"), FakeGoogle::api_error(429, "Rate"), stalled}) {
    google_.clear_faults();
    google_.fail(Endpoint::Events, fault, "b@x.com");
    // Both events of the first calendar are counted and the failing one adds nothing; one
    // calendar's failure does not fail the sync.
    EXPECT_EQ(sync(), 2);
    EXPECT_EQ(events_of("b@x.com"), stored_b);
    EXPECT_EQ(events_of("a@x.com").size(), 2u);
  }
  EXPECT_EQ(rows("SELECT display_name FROM calendars ORDER BY id"), (std::vector<std::string>{"A", "B"}));
}

TEST_F(GoogleSync, EventsArePagedAndAListingCutAtTheBoundDeletesNothing) {
  google_.add_calendar({{"id", "busy@x.com"}, {"accessRole", "owner"}});
  for (int i = 0; i < 600; ++i)
    google_.add_event("busy@x.com", timed("e" + std::to_string(i), kInside + i * 60));
  exec("INSERT INTO calendars (id, url, display_name) VALUES (3, 'busy@x.com', 'Busy')");
  // Lies inside the window but is unknown to Google, so a complete listing has to remove it. The
  // same row comes back further down, where the listing is cut short and must leave it.
  exec("INSERT INTO events (calendar_id, uid, summary, start_ts) VALUES (3, 'gone', 'Gone', " +
       std::to_string(kInside) + ")");
  EXPECT_EQ(sync(), 600);
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(uid = 'gone') FROM events"), (std::vector<std::string>{"600|0"}));
  const auto pages = google_.requests(Endpoint::Events);
  // 600 events at 250 a page make pages of 250, 250 and 100, hence three requests.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[1].target.substr(pages[1].target.find("&timeMax=")),
            "&timeMax=2025-07-12T09%3A50%3A00Z&pageToken=250");
  EXPECT_EQ(pages[2].target.substr(pages[2].target.size() - 14), "&pageToken=500");
  // All pages of a calendar share one access token; it is not fetched again for each page.
  for (const auto& page : pages) EXPECT_EQ(page.header("Authorization"), pages[0].header("Authorization"));

  // A later page that fails fails the whole calendar: nothing of it is written or deleted.
  google_.add_event("busy@x.com", timed("late", kInside + 999 * 60));
  // Two pages pass and the third fails, so 500 events had already been read when the error came,
  // and they must be dropped with the rest.
  google_.fail(Endpoint::Events, FakeGoogle::api_error(500, "Backend Error"), "busy@x.com", 2);
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM events"), (std::vector<std::string>{"600"}));
  google_.clear_faults();

  // Past 40 pages what was read is written and nothing of the calendar is deleted.
  for (int i = 600; i < kMaxEventPages * kEventsPerPage + 10; ++i)
    google_.add_event("busy@x.com", timed("e" + std::to_string(i), kInside + i * 60));
  exec("INSERT INTO events (calendar_id, uid, summary, start_ts) VALUES (3, 'gone', 'Gone', " +
       std::to_string(kInside) + ")");
  google_.clear_requests();
  // Google now holds 10,011 events: e0 to e10009 and "late". The listing stops after 40 pages of
  // 250, so 10,000 are written and 11 are never read.
  EXPECT_EQ(sync(), kMaxEventPages * kEventsPerPage);
  EXPECT_EQ(google_.requests(Endpoint::Events).size(), static_cast<std::size_t>(kMaxEventPages));
  // The total is the 10,000 written plus "gone". An event missing from a cut listing may just be
  // on an unread page, so its absence is no ground to delete it. "late" starts early enough to be
  // among the pages read.
  EXPECT_EQ(rows("SELECT COUNT(*), SUM(uid = 'gone'), SUM(uid = 'late') FROM events"),
            (std::vector<std::string>{std::to_string(kMaxEventPages * kEventsPerPage + 1) + "|1|1"}));
}

TEST_F(GoogleSync, TwoOverlappingSyncsLeaveNoDuplicates) {
  google_.add_calendar({{"id", "a@x.com"}, {"accessRole", "owner"}});
  for (int i = 0; i < 30; ++i) google_.add_event("a@x.com", timed("e" + std::to_string(i), kInside + i));
  google_.set_latency(std::chrono::milliseconds(50));
  auto first = std::async(std::launch::async, [&] { return call("gcal_sync"); });
  auto second = std::async(std::launch::async, [&] { return call("gcal_sync"); });
  // Each sync counts all the events it handled, also those the other had just stored, so both
  // answer 30. The database must still hold one row for each uid and a single calendar.
  EXPECT_EQ(first.get().text, "30");
  EXPECT_EQ(second.get().text, "30");
  EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT uid) FROM events"), (std::vector<std::string>{"30|30"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM calendars"), (std::vector<std::string>{"1"}));
}

TEST_F(GoogleSync, WritableCalendarsLinkedFirstThenByName) {
  exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Ann', 'ann@x.com')");
  google_.add_calendar({{"id", "zed@group"}, {"summary", "Zed"}, {"accessRole", "writer"}});
  google_.add_calendar({{"id", "ann@x.com"}, {"summary", "Ann"}, {"accessRole", "owner"}});
  google_.add_calendar({{"id", "holidays"}, {"summary", "Holidays"}, {"accessRole", "reader"}});
  google_.add_calendar({{"id", "alpha@group"}, {"summary", "Alpha"}});
  // The writable column is left out, and the expected list shows that the row then counts as
  // writable. Google does not list this calendar, yet the sync keeps it.
  exec("INSERT INTO calendars (url, display_name) VALUES ('legacy', 'Beta')");
  exec("INSERT INTO calendars (url, display_name, writable) VALUES ('tavenomail://imported', 'Imported', 0)");
  // The count is of events and not of calendars, so storing four calendars without events answers
  // 0.
  ASSERT_EQ(sync(), 0);
  // Ann comes first because she is linked to an account; Beta and Zed follow by name. Holidays and
  // Alpha are missing for want of write access, and Imported is stored as read-only. A calendar
  // without a colour is given an empty string.
  EXPECT_EQ(call("gcal_calendars").text,
            R"([{"url":"ann@x.com","name":"Ann","color":"#8AA00F","account_id":1},)"
            R"({"url":"legacy","name":"Beta","color":"","account_id":null},)"
            R"({"url":"zed@group","name":"Zed","color":"#8AA00F","account_id":null}])");
}

}  // namespace
}  // namespace taveno::calendar
