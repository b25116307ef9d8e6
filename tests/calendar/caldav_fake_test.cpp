// The CalDAV behaviour a real server will not show on demand, against scripted servers: the
// exact requests, the order of discovery, odd replies, redirects, stalls, and the password kept
// from other sites; then the pure scans.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "calendar/caldav.hpp"
#include "calendar/recurrence.hpp"
#include "core/base64.hpp"
#include "mail/sync_test_support.hpp"
#include "net/http_client.hpp"
#include "net/tls_stream.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_https_server.hpp"

namespace taveno::calendar {
namespace {

using mail::sync::testing::SyncStore;
using testkit::FakeHttpsServer;
using testkit::HttpReply;

// Runs the caldav_sync command against a local HTTPS server that answers from a script and records
// what it was asked. The fixture routes the host names to that server, so the client works with
// ordinary addresses. A test scripts the replies first, runs a sync, then checks the command's
// text, the recorded requests, the stored rows or the log. A later script for the same method and
// path replaces the earlier one, so tests set up the usual discovery and then override single
// steps. The last tests call the scanning functions directly.
constexpr std::int64_t kNow = 1'750'000'000;
const char* const kPassword = "pw-123";

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">" +
         responses + "</d:multistatus>";
}
std::string response(const std::string& href, const std::string& props) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
         "</d:prop></d:propstat></d:response>";
}
// The c:calendar element is what marks a collection as a calendar; one with just d:collection is
// passed over in discovery.
std::string calendar_props(const std::string& name) {
  return "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>" + name +
         "</d:displayname>";
}
HttpReply dav(int status, const std::string& body) {
  return {status, {{"Content-Type", "application/xml"}}, body};
}
// The CR is written as a character reference because an XML reader may turn a literal CR LF into a
// plain LF, while iCalendar lines end in CR LF. The start, 20 June 2025, is five days after kNow
// and so inside the window the sync asks for.
std::string event_data(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR&#13;\nBEGIN:VEVENT&#13;\nUID:" + uid + "&#13;\nSUMMARY:" + summary +
         "&#13;\nDTSTART:20250620T100000Z&#13;\nEND:VEVENT&#13;\nEND:VCALENDAR";
}

class CaldavFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock, the routes and the deadline scale are shared by the whole process, so TearDown
    // has to undo them; otherwise a pointer to this clock would outlive the fixture.
    core::install_clock(&clock_);
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    store_.exec_bound(
        "INSERT INTO accounts (id, name, email, imap_host, secret_ref) "
        "VALUES (1, 'Anna', 'anna@example.test', 'cal.example.test', 'anna@example.test')");
    accounts::store_account_secret("anna@example.test", kPassword);
    // The IMAP host and the domain of the login both lead to one server, so tests tell them apart
    // by the Host header.
    net::set_http_test_route("cal.example.test", server_.port());
    net::set_http_test_route("example.test", server_.port());
  }
  void TearDown() override {
    net::clear_http_test_routes();
    net::set_deadline_scale(1.0);
    core::install_clock(nullptr);
  }
  testkit::Outcome sync() { return testkit::call_command("caldav_sync", {{"accountId", 1}}, app_); }
  // The usual server: the well-known address answers as CalDAV, the principal and home differ.
  void script_discovery() {
    // DAV is sent as two headers and calendar-access stands in the second, so looking at the first
    // alone would miss it.
    server_.on("OPTIONS", "/.well-known/caldav", {200, {{"DAV", "1, 2"}, {"DAV", "calendar-access"}}, ""});
    server_.on("PROPFIND", "/.well-known/caldav",
               dav(207, multistatus(response("/.well-known/caldav",
                                             "<d:current-user-principal><d:href>/p/anna/</d:href>"
                                             "</d:current-user-principal>"))));
    // The home set lists the principal's own address before the real home. The sync must pick
    // /cal/anna/, as the recorded requests of the first test show.
    server_.on("PROPFIND", "/p/anna/",
               dav(207, multistatus(response("/p/anna/",
                                             "<c:calendar-home-set><d:href>/p/anna/</d:href>"
                                             "<d:href>/cal/anna/</d:href></c:calendar-home-set>"))));
    server_.on(
        "PROPFIND", "/cal/anna/",
        dav(207, multistatus(response("/cal/anna/", "<d:resourcetype><d:collection/></d:resourcetype>") +
                             response("/cal/anna/work/", calendar_props("Work")))));
  }

  testkit::FakeClock clock_{kNow * 1000};
  SyncStore store_;
  // The certificate carries the names that tests route here, among them the redirect target and
  // the p01-cal host; a name left out would be refused in the TLS handshake before the test
  // reached its point.
  FakeHttpsServer server_{
      FakeHttpsServer::Mode::Https,
      testkit::TestCa::instance().issue(
          {"cal.example.test", "example.test", "dav.example.test", "p01-cal.example.test", "127.0.0.1"})};
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

TEST_F(CaldavFake, SendsTheExactRequestsAndDecodesCalendarData) {
  script_discovery();
  // Entities are decoded once, so an escaped ampersand followed by "lt;" stays literal text and
  // does not become a less-than sign. Of the three answers, a.ics alone gives an event: b.ics
  // holds a lone BEGIN:VEVENT in CDATA, and the calendar-data tag of c.ics has an attribute, which
  // the scan does not match.
  server_.on(
      "REPORT", "/cal/anna/work/",
      dav(207,
          multistatus(
              response(
                  "/cal/anna/work/a.ics",
                  "<c:calendar-data>" + event_data("a", "R&amp;lt;D &quot;x&quot;") + "</c:calendar-data>") +
              response("/cal/anna/work/b.ics",
                       "<c:calendar-data><![CDATA[" + std::string("BEGIN:VEVENT") + "]]></c:calendar-data>") +
              response("/cal/anna/work/c.ics", "<c:calendar-data content-type=\"text/calendar\">" +
                                                   event_data("c", "attr") + "</c:calendar-data>"))));
  const testkit::Outcome out = sync();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "1");
  EXPECT_EQ(store_.query_text("SELECT uid || '=' || summary FROM events"), "a=R&lt;D \"x\"");

  const std::vector<testkit::RecordedRequest> got = server_.requests();
  struct Want {
    const char* method;
    const char* target;
    // A null depth marks the request that must go out without Depth and without credentials.
    const char* depth;
    std::string body;
  };
  // Discovery goes from the well-known address to the principal, its home and the collections;
  // Depth is 0 until the members of the home are wanted. The window is 2592000 seconds back, 30
  // days, and 10368000 ahead, 120 days.
  const std::vector<Want> want = {
      {"OPTIONS", "/.well-known/caldav", nullptr, ""},
      {"PROPFIND", "/.well-known/caldav", "0", kPrincipalBody},
      {"PROPFIND", "/p/anna/", "0", kHomeSetBody},
      {"PROPFIND", "/cal/anna/", "1", kCollectionsBody},
      {"REPORT", "/cal/anna/work/", "1", caldav_events_body(kNow - 2592000, kNow + 10368000)},
  };
  ASSERT_EQ(got.size(), want.size());
  const std::string basic = "Basic " + core::base64_encode(std::string("anna@example.test:") + kPassword);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].header("User-Agent"), "TavenoDesk/0.1 CalDAV");
    if (want[i].depth == nullptr) {
      EXPECT_EQ(got[i].header("Authorization"), std::nullopt);
      EXPECT_EQ(got[i].header("Depth"), std::nullopt);
    } else {
      EXPECT_EQ(got[i].header("Authorization"), basic);
      EXPECT_EQ(got[i].header("Depth"), want[i].depth);
      EXPECT_EQ(got[i].header("Content-Type"), "application/xml; charset=utf-8");
    }
  }
  // The loop compares with the client's own constants, so an edit to them would pass there; the
  // written-out sizes catch one that changes the length.
  EXPECT_EQ(std::string(kPrincipalBody).size(), 84u);
  EXPECT_EQ(std::string(kHomeSetBody).size(), 119u);
  EXPECT_EQ(std::string(kCollectionsBody).size(), 167u);
  // 253402300800 is the first second of the year 10000, which does not fit a four-digit year; the
  // end falls back to 20200101T000000Z.
  EXPECT_EQ(
      caldav_events_body(0, 253402300800),
      "<c:calendar-query xmlns:d=\"DAV:\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-data><c:expand "
      "start=\"19700101T000000Z\" "
      "end=\"20200101T000000Z\"/></c:calendar-data></d:prop><c:filter><c:comp-filter name=\"VCALENDAR\">"
      "<c:comp-filter name=\"VEVENT\"><c:time-range start=\"19700101T000000Z\" end=\"20200101T000000Z\"/>"
      "</c:comp-filter></c:comp-filter></c:filter></c:calendar-query>");
}

TEST_F(CaldavFake, TriesTheImapHostThenTheLoginDomainAndLogsAProviderWithoutCalendars) {
  // The DAV header lacks calendar-access on whatever path is asked, so the probes fail one after
  // another and no PROPFIND follows.
  server_.set_fallback({200, {{"DAV", "1, 2, access-control"}}, ""});
  const testkit::Outcome out = sync();
  // The text for the user has no address in it, while the log line below names the last one tried.
  EXPECT_EQ(out.text, "\"calendar error: is not a calendar server\"");
  std::vector<std::string> asked;
  for (const auto& r : server_.requests()) asked.push_back(r.method + " " + *r.header("Host") + r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "OPTIONS cal.example.test/.well-known/caldav", "OPTIONS cal.example.test/",
                       "OPTIONS example.test/.well-known/caldav", "OPTIONS example.test/"}));
  EXPECT_NE(
      testkit::debug_log_text().find("caldav_sync[1]: no calendar service at this provider (expected) - "
                                     "calendar error: https://example.test/ is not a calendar server\n"),
      std::string::npos);

  server_.clear_requests();
  // Without an @ in the login there is no domain to try, which leaves the two addresses on the
  // IMAP host.
  store_.exec_bound("UPDATE accounts SET caldav_user='anna'");
  sync();
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(CaldavFake, AnOptionsRefusalOrSilenceIsStillTried) {
  for (const HttpReply& probe : {HttpReply{401, {}, ""}, HttpReply::dropped()}) {
    server_.clear_requests();
    server_.on("OPTIONS", "/.well-known/caldav", probe);
    server_.on("OPTIONS", "/", probe);
    server_.set_fallback(dav(207, multistatus(response("/", "<d:displayname>x</d:displayname>"))));
    const testkit::Outcome out = sync();
    EXPECT_EQ(server_.requests_to("PROPFIND", "/.well-known/caldav").size(), 2u);  // once per host
    EXPECT_EQ(out.text, "\"calendar error: no principal returned by\"");
    EXPECT_NE(
        testkit::debug_log_text().find("fetch_calendars ERROR: calendar error: no principal returned by "
                                       "https://example.test/\n"),
        std::string::npos);
  }
}

TEST_F(CaldavFake, AFailingReportLeavesTheCalendarEmptyAndABareBaseIsOneCalendar) {
  script_discovery();
  server_.on("REPORT", "/cal/anna/work/", {500, {}, ""});
  // A failed REPORT does not fail the sync: it counts no events and leaves the reason in the
  // calendar's sync_error.
  EXPECT_EQ(sync().text, "0");
  EXPECT_EQ(store_.query_text("SELECT display_name || ': ' || sync_error FROM calendars"),
            "Work: The server's answer for this calendar could not be read: REPORT → HTTP 500 Internal "
            "Server Error");

  store_.exec_bound("DELETE FROM calendars");
  store_.exec_bound("UPDATE accounts SET caldav_url=?1", server_.url("/bare/", "cal.example.test"));
  // A stored caldav_url is asked for its collections straight away, without discovery. The empty
  // resourcetype lists no calendar, so the address itself is taken as one, named Calendar.
  server_.on("PROPFIND", "/bare/", dav(207, multistatus(response("/bare/", "<d:resourcetype/>"))));
  server_.on("REPORT", "/bare/",
             dav(207, multistatus(response("/bare/x.ics", "<c:calendar-data>" + event_data("x", "Bare") +
                                                              "</c:calendar-data>"))));
  EXPECT_EQ(sync().text, "1");
  EXPECT_EQ(store_.query_text("SELECT display_name FROM calendars"), "Calendar");
}

// Work and Home; Work answers as `work` says, Home with one event.
void script_two_calendars(FakeHttpsServer& server, const HttpReply& work) {
  // Replaces the listing from script_discovery, so this function has to be called after that one.
  server.on("PROPFIND", "/cal/anna/",
            dav(207, multistatus(response("/cal/anna/work/", calendar_props("Work")) +
                                 response("/cal/anna/home/", calendar_props("Home")))));
  server.on("REPORT", "/cal/anna/work/", work);
  server.on(
      "REPORT", "/cal/anna/home/",
      dav(207, multistatus(response("/cal/anna/home/h.ics", "<c:calendar-data>" + event_data("h", "Dentist") +
                                                                "</c:calendar-data>"))));
}

HttpReply one_event(const std::string& uid, const std::string& summary, const std::string& extra = "") {
  // The extra text goes behind END:VCALENDAR but inside calendar-data, so it makes the answer
  // larger without changing the event.
  return dav(207, multistatus(response(
                      "/cal/anna/work/" + uid + ".ics",
                      "<c:calendar-data>" + event_data(uid, summary) + extra + "</c:calendar-data>")));
}

TEST_F(CaldavFake, ACalendarWhoseEventsCannotBeReadSaysSoAndKeepsThem) {
  script_discovery();
  script_two_calendars(server_, one_event("w", "Tasting"));
  ASSERT_EQ(sync().text, "2");
  // A server that never answers within the test; the requests that are answered keep three
  // seconds each, which a loaded machine needs for a handshake.
  const HttpReply stalled{207, {}, "", std::chrono::minutes(2)};
  struct Case {
    const char* name;
    HttpReply work;
    std::string said;
    std::size_t reports;  // to Work
  };
  // A refusal and an oversized answer are final after one REPORT; the timeout is asked again,
  // hence 2. The oversized case sends just a few bytes: the announced length, one above the cap,
  // decides.
  const Case cases[] = {
      {"refused",
       {500, {}, ""},
       "The server's answer for this calendar could not be read: REPORT → HTTP 500 Internal Server Error",
       1},
      {"stalled, also for the shorter stretch", stalled,
       "The server did not send this calendar's events within 15 seconds, not even for the next 60 days.", 2},
      {"over the answer cap",
       {207, {{"Content-Length", std::to_string(kCaldavReportMaxBytes + 1)}}, "<d:multistatus>"},
       "The server's answer for this calendar was larger than 64 MiB, more than the desk reads at once.",
       1},
  };
  // Scales the 15 seconds down to 3; the message to the user still says 15.
  net::set_deadline_scale(0.2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    server_.on("REPORT", "/cal/anna/work/", c.work);
    const testkit::Outcome out = sync();
    ASSERT_TRUE(out.ok) << out.text;
    // Home's event is the one counted; Work's "w" below comes from the first sync and has to
    // survive the failure.
    EXPECT_EQ(out.text, "1");
    EXPECT_EQ(server_.requests_to("REPORT", "/cal/anna/work/").size(), c.reports);
    EXPECT_EQ(store_.query_text("SELECT group_concat(uid, ' ') FROM (SELECT uid FROM events ORDER BY uid)"),
              "h w");
    const nlohmann::json listed =
        nlohmann::json::parse(testkit::call_command("list_calendars", {}, app_).text);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "Home");
    EXPECT_EQ(listed[0]["sync_error"], "");
    EXPECT_EQ(listed[1]["name"], "Work");
    EXPECT_EQ(listed[1]["sync_error"], c.said);
    const std::string log = testkit::debug_log_text();
    EXPECT_NE(log.find("caldav_sync[1]:   • \"Work\" href=https://cal.example.test/cal/anna/work/ failed: " +
                       c.said + "\n"),
              std::string::npos);
    EXPECT_NE(log.find("caldav_sync[1]: upserted 1 event(s) across 2 calendar(s); 1 calendar(s) failed\n"),
              std::string::npos);
  }
  net::set_deadline_scale(1.0);
  server_.on("REPORT", "/cal/anna/work/", one_event("w", "Tasting"));
  EXPECT_EQ(sync().text, "2");
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM calendars WHERE sync_error IS NOT NULL"), 0);
}

TEST_F(CaldavFake, AStalledReportIsAskedAgainForAShorterStretch) {
  script_discovery();
  script_two_calendars(server_, {});
  server_.on_sequence("REPORT", "/cal/anna/work/",
                      {HttpReply{207, {}, "", std::chrono::minutes(2)}, one_event("w", "Tasting")});
  net::set_deadline_scale(0.2);
  EXPECT_EQ(sync().text, "2");
  const auto asked = server_.requests_to("REPORT", "/cal/anna/work/");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].body, caldav_events_body(kNow - kCaldavWindowBack, kNow + kCaldavWindowAhead));
  // The second try asks for 7 days back and 60 ahead instead of 30 and 120, and its success leaves
  // no error on the calendar.
  EXPECT_EQ(asked[1].body, caldav_events_body(kNow - 7 * 86400, kNow + 60 * 86400));
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM calendars WHERE sync_error IS NOT NULL"), 0);
  EXPECT_NE(testkit::debug_log_text().find(
                "caldav_sync[1]:   • \"Work\" timed out; asking again for 7 days back and 60 days ahead\n"),
            std::string::npos);
}

// An answer past the client's usual 16 MiB is still a calendar's answer.
TEST_F(CaldavFake, ALargeCalendarArrivesWhole) {
  script_discovery();
  // The padding is 20 MiB, above the usual limit and below the 64 MiB cap for a calendar's answer.
  script_two_calendars(server_,
                       one_event("big", "Big", "&#13;\nX-PAD:" + std::string(20 * 1024 * 1024, 'a')));
  EXPECT_EQ(sync().text, "2");
  EXPECT_EQ(store_.query_text("SELECT summary FROM events WHERE uid='big'"), "Big");
}

// A server that expands the repeating event sends its instances; the row an earlier sync kept
// under the bare UID gives way to them.
TEST_F(CaldavFake, InstancesTheServerExpandedReplaceTheUnexpandedRow) {
  script_discovery();
  // Both instances share a UID, so the stored uid gets the RECURRENCE-ID as a suffix. The second
  // was moved: it keeps the suffix of 09:00 but starts at 10:00, which is 1750759200.
  const std::string instances =
      "BEGIN:VCALENDAR&#13;\nBEGIN:VEVENT&#13;\nUID:weekly&#13;\nRECURRENCE-ID:20250617T090000Z&#13;\n"
      "DTSTART:20250617T090000Z&#13;\nSUMMARY:Weekly&#13;\nEND:VEVENT&#13;\nBEGIN:VEVENT&#13;\nUID:weekly&#"
      "13;\n"
      "RECURRENCE-ID:20250624T090000Z&#13;\nDTSTART:20250624T100000Z&#13;\nSUMMARY:Weekly&#13;\nEND:VEVENT&#"
      "13;\n"
      "END:VCALENDAR";
  server_.on("REPORT", "/cal/anna/work/",
             dav(207, multistatus(response("/cal/anna/work/weekly.ics",
                                           "<c:calendar-data>" + instances + "</c:calendar-data>"))));
  ASSERT_EQ(sync().text, "2");
  const std::int64_t calendar = store_.query_int("SELECT id FROM calendars");
  // Puts in the row that a sync without expansion would have left. It has to come after the first
  // sync, which creates the calendar it refers to.
  store_.exec_bound(
      "INSERT INTO events (calendar_id, uid, summary, start_ts) VALUES (?1, 'weekly', 'Weekly', 1)",
      calendar);
  EXPECT_EQ(sync().text, "2");
  EXPECT_EQ(store_.query_text(
                "SELECT group_concat(uid || '@' || start_ts, ' ') FROM (SELECT * FROM events ORDER BY uid)"),
            "weekly_20250617T090000Z@1750150800 weekly_20250624T090000Z@1750759200");
}

// A server that sends the rule unexpanded leaves the walk to the desk, which ends at the cap.
TEST_F(CaldavFake, ARuleOfABillionSecondsEndsAtTheCapAndIsLoggedOnce) {
  script_discovery();
  server_.on("REPORT", "/cal/anna/work/",
             dav(207, multistatus(response(
                          "/cal/anna/work/bomb.ics",
                          "<c:calendar-data>BEGIN:VCALENDAR&#13;\nBEGIN:VEVENT&#13;\nUID:bomb&#13;\n"
                          "DTSTART:20250616T000000Z&#13;\nRRULE:FREQ=SECONDLY;COUNT=1000000000&#13;\n"
                          "SUMMARY:Tick&#13;\nEND:VEVENT&#13;\nEND:VCALENDAR</c:calendar-data>"))));
  EXPECT_EQ(sync().text, std::to_string(kMaxInstancesPerEvent));
  // In LIKE an underscore stands for one arbitrary character, so it is escaped to match a real
  // underscore after bomb.
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events WHERE uid LIKE 'bomb\\_%' ESCAPE '\\'"),
            static_cast<std::int64_t>(kMaxInstancesPerEvent));
  const std::string log = testkit::debug_log_text();
  const std::string line =
      "caldav_sync[1]: event bomb repeats more than 2000 times in the window; kept the first 2000\n";
  const std::size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos);
}

TEST_F(CaldavFake, FollowsASameSiteRedirectWithMethodAndBodyAndGivesUpOnAStall) {
  store_.exec_bound("UPDATE accounts SET caldav_url=?1", server_.url("/old/", "cal.example.test"));
  // The redirect goes to another host of the same site, so the repeated request must keep
  // PROPFIND, the body, Depth and the credentials.
  server_.on("PROPFIND", "/old/", {301, {{"Location", "https://dav.example.test/new/"}}, ""});
  net::set_http_test_route("dav.example.test", server_.port());
  server_.on("PROPFIND", "/new/", dav(207, multistatus(response("/new/", "<d:resourcetype/>"))));
  EXPECT_EQ(sync().text, "0");
  const auto moved = server_.requests_to("PROPFIND", "/new/");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].body, kCollectionsBody);
  EXPECT_EQ(moved[0].header("Depth"), "1");
  EXPECT_TRUE(moved[0].header("Authorization").has_value());

  net::set_deadline_scale(0.05);
  // Replaces the redirect with a reply that takes 3 seconds, more than the deadline scaled to a
  // twentieth allows.
  server_.on("PROPFIND", "/old/", {207, {}, "", std::chrono::milliseconds(3000)});
  const testkit::Outcome out = sync();
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find(net::http_phrase::kTimedOut), std::string::npos) << out.text;
  EXPECT_EQ(out.text.rfind("\"calendar error: error sending request", 0), 0u) << out.text;
}

TEST_F(CaldavFake, ThePasswordGoesNowhereElse) {
  // A plain http address is refused before anything is sent.
  store_.exec_bound("UPDATE accounts SET caldav_url=?1",
                    server_.url("/", "cal.example.test").replace(0, 5, "HTTP"));
  // The replacement above turned https into HTTP in capitals, so the scheme has to be judged in
  // that spelling too.
  EXPECT_EQ(sync().text, "\"calendar error: The CalDAV address must use a secure (https) connection.\"");
  EXPECT_EQ(server_.request_count(), 0u);

  // A principal, a home set, a redirect or a collection on another site: no credentials go there.
  FakeHttpsServer other(FakeHttpsServer::Mode::Https,
                        testkit::TestCa::instance().issue({"evil.example.net"}));
  net::set_http_test_route("evil.example.net", other.port());
  // This server answers whatever it is asked, and the name is routed to it, so a request sent
  // there would arrive and show in the count at the end.
  other.set_fallback(dav(207, multistatus("")));
  const std::string away = "https://evil.example.net/x/";
  const std::string refused =
      "\"calendar error: The CalDAV server sent TavenoDesk to another site (evil.example.net), so your "
      "password was "
      "not sent there.\"";

  store_.exec_bound("UPDATE accounts SET caldav_url=NULL");
  script_discovery();
  // Overrides come after script_discovery, which would write over them. Here the well-known
  // address names a principal elsewhere and the root address redirects there, so both ways end in
  // the refusal.
  server_.on("PROPFIND", "/.well-known/caldav",
             dav(207, multistatus(response("/", "<d:current-user-principal><d:href>" + away +
                                                    "</d:href></d:current-user-principal>"))));
  server_.on("PROPFIND", "/", {307, {{"Location", away}}, ""});
  server_.on("OPTIONS", "/", {200, {{"DAV", "calendar-access"}}, ""});
  EXPECT_EQ(sync().text, refused);

  script_discovery();
  // The call above put the usual principal back, so this time the home set is the step that leads
  // away.
  server_.on("PROPFIND", "/p/anna/",
             dav(207, multistatus(response("/p/anna/", "<c:calendar-home-set><d:href>" + away +
                                                           "</d:href></c:calendar-home-set>"))));
  EXPECT_EQ(sync().text, refused);

  script_discovery();
  // A collection elsewhere is left out without failing the sync, and Home is kept because its host
  // belongs to the same site.
  server_.on(
      "PROPFIND", "/cal/anna/",
      dav(207, multistatus(response(away, calendar_props("Away")) +
                           response("https://p01-cal.example.test/cal/anna/home/", calendar_props("Home")))));
  net::set_http_test_route("p01-cal.example.test", server_.port());
  EXPECT_EQ(sync().text, "0");
  EXPECT_EQ(store_.query_text("SELECT group_concat(display_name) FROM calendars"), "Home");
  // Covers the principal, redirect, home set and collection cases together, since the count was
  // not cleared in between.
  EXPECT_EQ(other.request_count(), 0u);
}

TEST(CaldavScan, HrefsTimesAndTails) {
  // Prefix and letter case are ignored, blanks trimmed and empty values dropped. A tag with an
  // attribute, a CDATA value or a missing end tag yields nothing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> hrefs = {
      {"<d:href> /a/ </d:href><D:href>/b/</D:href><href></href>", {"/a/", "/b/"}},
      {"<d:href><![CDATA[/c/]]></d:href><d:href x=\"1\">/d/</d:href>", {}},
      {"<d:href>/e/", {}},
      {"", {}},
  };
  for (const auto& [text, want] : hrefs) EXPECT_EQ(caldav_hrefs(text, "href"), want) << text;

  EXPECT_EQ(caldav_time(0), "19700101T000000Z");
  EXPECT_EQ(caldav_time(253402300800), "20200101T000000Z");

  // ASCII characters other than letters and digits become underscores, one for one; the letters
  // outside ASCII stay.
  EXPECT_EQ(caldav_url_tail("https://dav.example/kalender/Müller-日本/"),
            "https___dav_example_kalender_Müller_日本_");
  // Different addresses can share a tail, as the hyphen and the dot both turn into an underscore,
  // so a tail alone does not identify a calendar.
  EXPECT_EQ(caldav_url_tail("https://a.test/x-y/"), caldav_url_tail("https://a.test/x.y/"));
  const std::string seventy = "https://x.test/" + std::string(55, 'a');
  // 15 characters and 55 more make 70; the last 60 are kept, which drops https___x_ from the
  // front.
  EXPECT_EQ(caldav_url_tail(seventy), "test_" + std::string(55, 'a'));
  EXPECT_EQ(caldav_url_tail(seventy).size(), 60u);
}

TEST(CaldavScan, SameSite) {
  // Port and letter case play no part, but going from https to http does not count as the same
  // site. Numeric addresses have to match whole, as they have no parent domain to share.
  const std::vector<std::tuple<const char*, const char*, bool>> rows = {
      {"https://caldav.icloud.com/", "https://p42-caldav.icloud.com/x/", true},
      {"https://Cal.Example.test:8443/", "https://cal.example.test/y", true},
      {"https://cal.example.test/", "http://cal.example.test/", false},
      {"https://cal.example.test/", "https://evil.example.net/", false},
      {"https://127.0.0.1:1/", "https://127.0.0.1:2/", true},
      {"https://127.0.0.1/", "https://127.0.0.2/", false},
      // A public suffix is no site of its own: two pages hosts are two sites.
      {"https://a.github.io/", "https://b.github.io/", false},
  };
  for (const auto& [from, to, want] : rows) EXPECT_EQ(caldav_same_site(from, to), want) << from << " " << to;
}

}  // namespace
}  // namespace taveno::calendar
