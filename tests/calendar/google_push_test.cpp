// The push of the desk's own events to the primary Google calendar: which rows go, what they
// carry, what is logged, failures of single events, two pushes at once, and a push killed
// part-way that the next run finishes without creating anything twice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>

#include "calendar/google_fixture.hpp"
#include "calendar/google_push.hpp"
#include "net/http_client.hpp"
#include "support/crash_harness.hpp"

namespace taveno::calendar {
namespace {

using testkit::FakeGoogle;
using Endpoint = testkit::FakeGoogle::Endpoint;

constexpr std::int64_t kMay1 = 1'746'057'600;  // 2025-05-01T00:00:00Z

// Seeds one account and five calendars. Calendars 1 to 4 carry tavenomail addresses and stand for
// the desk's own; calendar 5 has a plain Google address, so its events must never be pushed back.
// Tests refer to these ids by number, so renumbering them changes what each row means.
class GooglePush : public GoogleDesk {
 protected:
  GooglePush() {
    exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Ann', 'ann@x.com')");
    exec(
        "INSERT INTO calendars (id, account_id, url, display_name) VALUES (1, NULL, 'tavenomail://imported', "
        "'I'), "
        "(2, NULL, 'tavenomail://thunderbird/home', 'T'), (3, 1, 'tavenomail://invites/1', 'V'), "
        "(4, 1, 'tavenomail://caldav/1/home', 'C'), (5, 1, 'ann@x.com', 'Google')");
  }

  // Inserts one row, with the summary built from the id so that tests can find it again as "Event
  // 3". The two extra strings are pasted into the column list and the value list, so each must
  // start with a comma and name the same columns in the same order. Nothing is escaped: a quote in
  // the uid would break the statement.
  void add(std::int64_t id, std::int64_t calendar, const std::string& uid, std::int64_t start,
           std::int64_t end, const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO events (id, calendar_id, uid, summary, start_ts, end_ts" + extra_columns +
         ") VALUES (" + std::to_string(id) + ", " + std::to_string(calendar) + ", '" + uid + "', 'Event " +
         std::to_string(id) + "', " + std::to_string(start) + ", " + std::to_string(end) + extra_values +
         ")");
  }
  // Five pending rows (ids 1-5) among rows that must stay home.
  void add_mixed_rows() {
    // Rows 1 to 5 are due. Row 2 ended 23 hours ago and still goes, while row 6, ended 25 hours
    // ago, does not. Row 5 holds an empty Google id, which counts as none. Row 7 stays because its
    // uid has Google's domain, whatever the letter case, row 8 because of its calendar and row 9
    // because it already has an id.
    add(1, 1, "imported-1", kGoogleNow, kGoogleNow + 3600, ", location", ", 'Hall 2'");
    add(2, 2, "tb-1", kGoogleNow - 90000, kGoogleNow - 23 * 3600);
    add(3, 3, "Invite-1@corp.example", kGoogleNow + 86400, kGoogleNow + 90000);
    add(4, 4, "caldav-1", kMay1, kMay1 + 86400, ", all_day", ", 1");
    add(5, 1, "imported-2", kGoogleNow + 10, kGoogleNow + 20, ", gcal_event_id", ", ''");
    add(6, 2, "tb-old", kGoogleNow - 100000, kGoogleNow - 25 * 3600);
    add(7, 3, "abc123@Google.com", kGoogleNow + 100, kGoogleNow + 200);
    add(8, 5, "google-own", kGoogleNow + 100, kGoogleNow + 200);
    add(9, 1, "imported-3", kGoogleNow + 100, kGoogleNow + 200, ", gcal_event_id", ", 'already'");
  }
  // Answers -1 when the command returns something other than an integer, so a wrong reply type
  // fails the caller's count comparison instead of throwing out of the test.
  std::int64_t push(bool dry_run) {
    const nlohmann::json count = answer("push_local_events_to_google", {{"dryRun", dry_run}});
    return count.is_number_integer() ? count.get<std::int64_t>() : -1;
  }
  // Searches the whole debug log, which keeps growing during a test. A test that pushes in several
  // rounds therefore has to remember the earlier count and look only at the lines after it.
  std::vector<std::string> log_lines_with(const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& line : db::testing::debug_log_messages())
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }
};

TEST_F(GooglePush, OnlyTheDesksOwnCurrentEventsGoOnce) {
  connect();
  add_mixed_rows();
  // The dry run comes first because it must leave no trace: it counts the five rows, but sends no
  // request and writes no log line. Running it after the real push would find nothing pending.
  EXPECT_EQ(push(true), 5);
  EXPECT_TRUE(google_.requests().empty());
  EXPECT_TRUE(log_lines_with("push_to_google").empty());

  EXPECT_EQ(push(false), 5);
  const auto inserts = google_.requests(Endpoint::Insert);
  ASSERT_EQ(inserts.size(), 5u);
  // Five inserts come with five token requests, so each event's insert gets its own access token.
  EXPECT_EQ(google_.requests(Endpoint::Token).size(), 5u);
  for (const auto& insert : inserts)
    EXPECT_EQ(insert.target, "/calendar/v3/calendars/primary/events?sendUpdates=all");
  // In start order: 2, 1, 5, 3, 4.
  EXPECT_EQ(inserts[0].body,
            R"({"end":{"date":null,"dateTime":"2025-03-13T10:50:00Z"},"start":{"date":null,"dateTime":)"
            R"("2025-03-13T08:50:00Z"},"summary":"Event 2"})");
  EXPECT_EQ(nlohmann::json::parse(inserts[1].body)["location"], "Hall 2");
  // Row 4 runs from kMay1 to kMay1 + 86400, which as an all-day event becomes the dates 2025-05-01
  // and 2025-05-02: the end date is the day after the last one. The unused dateTime and timeZone
  // are sent as explicit nulls, and the comparison is on the exact text, so key order counts too.
  EXPECT_EQ(inserts[4].body,
            R"({"end":{"date":"2025-05-02","dateTime":null,"timeZone":null},"start":{"date":"2025-05-01",)"
            R"("dateTime":null,"timeZone":null},"summary":"Event 4"})");
  EXPECT_EQ(rows("SELECT id, gcal_event_id FROM events WHERE gcal_event_id LIKE 'gev%' ORDER BY id").size(),
            5u);
  // COALESCE is needed because NULL NOT LIKE 'gev%' is NULL in SQL, which would silently drop rows
  // 6, 7 and 8 from the result.
  EXPECT_EQ(rows("SELECT id FROM events WHERE COALESCE(gcal_event_id, '') NOT LIKE 'gev%' ORDER BY id"),
            (std::vector<std::string>{"6", "7", "8", "9"}));
  EXPECT_EQ(log_lines_with("push_to_google"),
            (std::vector<std::string>{"push_to_google: pushed 5 of 5 pending events"}));

  // The stored Google ids are what take the rows out of the pending set, so both kinds of push now
  // count zero and Google still holds five events.
  EXPECT_EQ(push(true), 0);
  EXPECT_EQ(push(false), 0);
  EXPECT_EQ(google_.events("primary").size(), 5u);
}

TEST_F(GooglePush, NothingPendingStillLogsTheSummary) {
  connect();
  EXPECT_EQ(push(true), 0);
  EXPECT_EQ(push(false), 0);
  // Two pushes ran but exactly one line is expected: the dry run logs nothing, the real one logs
  // its summary even with zero rows.
  EXPECT_EQ(log_lines_with("push_to_google"),
            (std::vector<std::string>{"push_to_google: pushed 0 of 0 pending events"}));
}

TEST_F(GooglePush, ARefusedEventIsLoggedAndTheOthersGo) {
  connect();
  add(1, 1, "a", kGoogleNow, kGoogleNow + 60);
  add(2, 1, "b", kGoogleNow + 10, kGoogleNow + 60);
  add(3, 1, "c", kGoogleNow + 20, kGoogleNow + 60);
  // The two numbers let one insert through and then refuse one. The starts rise with the ids, so
  // it is event 2 that gets the 403, and event 3 goes through again.
  google_.fail(Endpoint::Insert, FakeGoogle::api_error(403, "Forbidden"), "", 1, 1);
  EXPECT_EQ(push(false), 2);
  EXPECT_EQ(log_lines_with("push_to_google"),
            (std::vector<std::string>{
                R"(push_to_google: event 2 failed: calendar error: 403 Forbidden: "Forbidden")",
                "push_to_google: pushed 2 of 3 pending events"}));
  EXPECT_EQ(rows("SELECT id FROM events WHERE gcal_event_id IS NULL"), (std::vector<std::string>{"2"}));
}

// Signed out, or holding a token Google revoked: the first refusal ends the push with its error,
// one token request at most and one log line, and every event stays pending.
TEST_F(GooglePush, ASignInThatDoesNotHoldStopsThePushAtTheFirstEvent) {
  struct Case {
    const char* name;
    const char* stored_token;  // nullptr: not signed in
    std::size_t token_requests;
    std::string error;
  };
  // The order of the cases matters. The first relies on no token being stored, and nothing in the
  // loop removes the one that the second stores.
  const Case cases[] = {
      {"not signed in", nullptr, 0,
       "calendar error: Google Calendar isn't connected (refresh_token missing)"},
      {"revoked", "rt-revoked", 1,
       R"(calendar error: 400 Bad Request: "Token has been expired or revoked.")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM events");
    const std::size_t logged_before = log_lines_with("push_to_google").size();
    google_.clear_requests();
    if (c.stored_token) secrets_->put(kGoogleSecretService, "refresh_token", c.stored_token);
    // Odd ids go to calendar 1 and even ids to calendar 4, so the rows span two calendars. Starts
    // rise with the id, which makes event 1 the first one tried and the one named in the log line.
    for (int i = 1; i <= 50; ++i)
      add(i, i % 2 ? 1 : 4, "e" + std::to_string(i), kGoogleNow + i, kGoogleNow + 60);
    EXPECT_EQ(refusal("push_local_events_to_google", {{"dryRun", false}}), c.error);
    EXPECT_EQ(google_.requests(Endpoint::Token).size(), c.token_requests);
    EXPECT_TRUE(google_.requests(Endpoint::Insert).empty());
    const std::vector<std::string> logged = log_lines_with("push_to_google");
    EXPECT_EQ(
        std::vector<std::string>(logged.begin() + static_cast<std::ptrdiff_t>(logged_before), logged.end()),
        std::vector<std::string>{"push_to_google: stopped at event 1: " + c.error +
                                 "; pushed 0 of 50 pending events, the others stay pending"});
    // A dry run counts the rows still pending, so 50 shows that the stopped push marked none of
    // them as sent.
    EXPECT_EQ(push(true), 50);
  }
}

// A port nothing listens on: its connections are refused.
std::uint16_t closed_port() {
  // The address is zeroed, so bind asks for port 0 and the kernel picks a free one, which
  // getsockname then writes back into the same struct. Since listen is never called, a connection
  // to that port is refused rather than left waiting.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Google failing itself, or not reachable at all: the push ends after the one request that met
// it, with one log line and its error for the page, and every event stays pending.
TEST_F(GooglePush, AGoogleThatFailsOrCannotBeReachedEndsThePushAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::size_t token_requests;
    std::size_t insert_requests;
    const char* said;  // a part of the error
  };
  const Case cases[] = {
      {"the token server answers 500",
       [&] { google_.fail(Endpoint::Token, FakeGoogle::api_error(500, "Backend Error")); }, 1, 0,
       "500 Internal Server Error"},
      {"the event endpoint answers 503",
       [&] { google_.fail(Endpoint::Insert, FakeGoogle::api_error(503, "Backend Error")); }, 1, 1,
       "503 Service Unavailable"},
      {"the token server's port is closed",
       [&] { net::set_http_test_route("oauth2.googleapis.com", closed_port()); }, 0, 0, "network error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    exec("DELETE FROM events");
    for (int i = 1; i <= 50; ++i) add(i, 1, "e" + std::to_string(i), kGoogleNow + i, kGoogleNow + 60);
    // The faults of the previous case have to go before arrange sets the new one; the other way
    // round, the new fault would be cleared as well. Clearing the requests here keeps the counts
    // below to this round only.
    google_.clear_faults();
    google_.clear_requests();
    c.arrange();
    const std::size_t logged_before = log_lines_with("push_to_google").size();
    const std::string error = refusal("push_local_events_to_google", {{"dryRun", false}});
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(google_.requests(Endpoint::Token).size(), c.token_requests);
    EXPECT_EQ(google_.requests(Endpoint::Insert).size(), c.insert_requests);
    const std::vector<std::string> logged = log_lines_with("push_to_google");
    ASSERT_EQ(logged.size(), logged_before + 1);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // error text after it open.
    EXPECT_EQ(logged.back().rfind("push_to_google: stopped at event 1: ", 0), 0u) << logged.back();
    EXPECT_EQ(push(true), 50);
    // Points the token host back at the fake after the closed-port case. Without this the pushes
    // below would stop at the token request and never meet the refused inserts.
    net::set_http_test_route("oauth2.googleapis.com", google_.port());
  }
  // Google refusing every event on its own (not a failure of its own): each is tried, and a
  // push that got none of them there is a failure, not "0 pushed".
  google_.clear_faults();
  // With no limit given, every insert is refused. The 50 rows left by the last round are still
  // pending and serve as input; compare the earlier test, where two of three events got through
  // and the push answered 2 instead of an error.
  google_.fail(Endpoint::Insert, FakeGoogle::api_error(403, "Forbidden"));
  EXPECT_EQ(refusal("push_local_events_to_google", {{"dryRun", false}}),
            R"(calendar error: 403 Forbidden: "Forbidden")");
  EXPECT_EQ(push(true), 50);
}

TEST_F(GooglePush, TwoPushesAtOnceCreateEachEventOnce) {
  connect();
  for (int i = 1; i <= 6; ++i) add(i, 1, "e" + std::to_string(i), kGoogleNow + i, kGoogleNow + 60);
  google_.set_latency(std::chrono::milliseconds(30));
  // The async policy forces a thread for each push. The default policy may defer the work until
  // get, which would run the two one after the other. The latency stretches each request so that
  // they overlap.
  auto first = std::async(std::launch::async, [&] { return push(false); });
  auto second = std::async(std::launch::async, [&] { return push(false); });
  // Only the sum is fixed, since how the six events split between the two pushes depends on
  // timing.
  EXPECT_EQ(first.get() + second.get(), 6);
  EXPECT_EQ(google_.events("primary").size(), 6u);
}

// Killed before each write of a Google id, that is after each event Google created: the next
// run creates what is left, and only the event in flight at the kill exists twice on Google.
TEST_F(GooglePush, AnInterruptedPushRepeatsAtMostTheEventInFlight) {
  connect();
  const std::filesystem::path data_dir = dir_.data_dir();
  constexpr int kEvents = 4;
  const testkit::CrashHarness::Scenario scenario = [&] {
    // The scenario opens the store from the data directory itself instead of going through the
    // command, so a rerun sees only what the killed run had written to it.
    db::Db db(db::open_store(data_dir));
    testkit::CrashHarness::note(std::to_string(push_local_events_to_google(db, false)));
  };
  const std::size_t kills = testkit::CrashHarness::kill_at_every_step(
      [&] {
        // Both sides are emptied before each kill. Copies left on Google from the previous round
        // would otherwise be counted as repeats of this one.
        exec("DELETE FROM events");
        for (int i = 1; i <= kEvents; ++i)
          add(i, 1, "e" + std::to_string(i), kGoogleNow + i, kGoogleNow + 60);
        for (const nlohmann::json& e : google_.events("primary")) google_.remove_event("primary", e["id"]);
      },
      scenario,
      [&](std::size_t n, const testkit::CrashRun& run) {
        SCOPED_TRACE("kill " + std::to_string(n) + " at " + testkit::describe_stop(run));
        const testkit::CrashRun rerun = testkit::CrashHarness::run(scenario);
        ASSERT_TRUE(rerun.finished) << rerun.error;
        std::map<std::string, int> copies;
        for (const nlohmann::json& e : google_.events("primary")) ++copies[e.value("summary", "")];
        int extra = 0;
        for (int i = 1; i <= kEvents; ++i) {
          // The map gives 0 for a summary that Google lacks, so a lost event fails the check
          // below. For a kill after Google created event 3 but before its id was stored, the rerun
          // creates 3 again and then 4: the copies are 1, 1, 2, 1 and extra is 1.
          const int c = copies["Event " + std::to_string(i)];
          EXPECT_GE(c, 1) << i;
          extra += c - 1;
        }
        EXPECT_LE(extra, 1);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM events WHERE gcal_event_id IS NULL"),
                  (std::vector<std::string>{"0"}));
      });
  // Guards against an empty proof: with no kill points the check above would never run, so at
  // least one kill for each event is required.
  EXPECT_GE(kills, static_cast<std::size_t>(kEvents));
}

}  // namespace
}  // namespace taveno::calendar
