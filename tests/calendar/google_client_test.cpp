// The Google client shared by every Google feature, against the loopback Google: the refresh,
// the reader of Google's replies and its error texts, transport failures, the URL rule and the
// RFC 3339 times.
#include <future>

#include "calendar/google_client.hpp"
#include "calendar/google_fixture.hpp"
#include "support/error_text.hpp"

namespace taveno::calendar {
namespace {

using testkit::FakeGoogle;
using testkit::HttpReply;
using Endpoint = testkit::FakeGoogle::Endpoint;

// The '#' in the calendar id has to be escaped wherever the id enters a URL. Most tests here run
// this one command, because it needs exactly one token refresh and one GET.
const nlohmann::json kGuestsArgs = {{"calendarId", "team#board"}, {"eventId", "ev1"}};

// The seeded event has no attendees, so a command that gets through answers an empty array.
// Seeding goes straight into the fake's model and leaves no recorded request.
class GoogleClient : public GoogleDesk {
 protected:
  GoogleClient() { google_.add_event("team#board", {{"id", "ev1"}, {"summary", "Board"}}); }
};

// Without connect() the credential store holds no refresh token, and the command refuses before
// even the token endpoint is asked.
TEST_F(GoogleClient, NotConnectedSendsNothing) {
  EXPECT_EQ(refusal("gcal_event_guests", kGuestsArgs),
            "calendar error: Google Calendar isn't connected (refresh_token missing)");
  EXPECT_TRUE(google_.requests().empty());
}

TEST_F(GoogleClient, TheRefreshSendsItsFormInOrderAndNoSecretInAUrl) {
  // A token with '/' and '+' shows the form encoding: 1//rt+/x must travel as 1%2F%2Frt%2B%2Fx,
  // since a bare '+' in a form body reads as a space.
  connect("1//rt+/x");
  EXPECT_EQ(answer("gcal_event_guests", kGuestsArgs), nlohmann::json::array());
  const auto tokens = google_.requests(Endpoint::Token);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokens[0].body, std::string("client_id=") + testkit::kGoogleClientId +
                                "&client_secret=" + testkit::kGoogleClientSecret +
                                "&refresh_token=1%2F%2Frt%2B%2Fx&grant_type=refresh_token");
  // This runs over the token request and the API request alike; the secret and the refresh token
  // may travel in a body, but not in a request target.
  for (const testkit::RecordedRequest& r : google_.requests()) {
    EXPECT_EQ(r.target.find("GOCSPX"), std::string::npos) << r.target;
    EXPECT_EQ(r.target.find("refresh_token"), std::string::npos) << r.target;
  }
  const auto gets = google_.requests(Endpoint::Get);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].target, "/calendar/v3/calendars/team%23board/events/ev1");
  // rfind with start 0 is a prefix test, and value_or turns a missing header into a failed
  // expectation instead of an exception.
  EXPECT_EQ(gets[0].header("Authorization").value_or("").rfind("Bearer ya29.", 0), 0u);
}

TEST_F(GoogleClient, TokenRepliesThatGiveNoAccessToken) {
  connect();
  // Status 200 is not enough: the member may be missing, may not be a string, or the body may not
  // be an object, and all three give the same text.
  for (const char* body : {R"({"token_type":"Bearer"})", R"({"access_token":5})", "[]"}) {
    // A fault set without a count stays for good, so the previous case's fault is cleared before
    // the next one is set.
    google_.clear_faults();
    google_.fail(Endpoint::Token, HttpReply::json(200, body));
    EXPECT_EQ(refusal("gcal_event_guests", kGuestsArgs),
              "calendar error: Google didn't return an access token — reconnect Calendar")
        << body;
  }
  EXPECT_TRUE(google_.requests(Endpoint::Get).empty());
}

TEST_F(GoogleClient, ARevokedRefreshTokenShowsGooglesDescription) {
  // Stored directly instead of through connect(), so the fake was never told to honour this token
  // and its token endpoint refuses the refresh.
  secrets_->put(kGoogleSecretService, "refresh_token", "revoked");
  EXPECT_EQ(refusal("gcal_event_guests", kGuestsArgs),
            R"(calendar error: 400 Bad Request: "Token has been expired or revoked.")");
}

// The detail after the status is the error's message in JSON quotes, else error_description, else
// the whole error object. A body without an error member is shown as it came, JSON or not, and a
// status with no known name still gets a text.
TEST_F(GoogleClient, ErrorRepliesAndTheirDetail) {
  connect();
  struct Case {
    HttpReply reply;
    std::string text;
  } cases[] = {
      {HttpReply::json(403, R"({"error":{"code":403,"message":"Rate Limit"}})"),
       R"(403 Forbidden: "Rate Limit")"},
      {HttpReply::json(400, R"({"error":{"code":400,"errors":[{"reason":"x"}]}})"),
       R"(400 Bad Request: {"code":400,"errors":[{"reason":"x"}]})"},
      {HttpReply::json(400, R"({"error":"invalid_request","error_description":"Missing code"})"),
       R"(400 Bad Request: "Missing code")"},
      {FakeGoogle::empty(502), "502 Bad Gateway:"},  // the page's texts end without white space
      {FakeGoogle::html(500), "500 Internal Server Error: <html><body>Server Error</body></html>"},
      {HttpReply::json(599, R"({"note":"no error member"})"),
       R"(599 <unknown status code>: {"note":"no error member"})"},
      {HttpReply::json(404, "[1,2]"), "404 Not Found: [1,2]"},
  };
  for (const Case& c : cases) {
    google_.clear_faults();
    // Only the GET fails; the refresh before it succeeds, so the text comes from the API reply and
    // not from the token reply.
    google_.fail(Endpoint::Get, c.reply);
    EXPECT_EQ(refusal("gcal_event_guests", kGuestsArgs), "calendar error: " + c.text);
  }
}

// Calling the reader directly shows the space after the colon, which the command's text no longer
// has. A 204 is a success status, so it passes the status check and then fails as JSON, because
// its body is empty.
TEST(GoogleReplies, AnEmptyErrorBodyLeavesTheDetailEmpty) {
  net::HttpResponse reply;
  reply.status = 502;
  EXPECT_EQ(testkit::error_text([&] { gcal_error_text(reply); }), "calendar error: 502 Bad Gateway: ");
  reply.status = 204;
  EXPECT_EQ(testkit::error_text([&] { gcal_error_text(reply); }).rfind("calendar error: bad response: ", 0),
            0u);
}

TEST_F(GoogleClient, SuccessRepliesThatAreNoJson) {
  connect();
  struct Case {
    std::string body;
    std::string reader_text;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html>", "expected value at line 1 column 1"},
      {std::string(200'000, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    google_.clear_faults();
    google_.fail(Endpoint::Get, {200, {{"Content-Type", "text/html"}}, c.body});
    EXPECT_EQ(refusal("gcal_event_guests", kGuestsArgs), "calendar error: bad response: " + c.reader_text);
  }
}

// A 401 is final for the operation: there is no second refresh and no repeated GET, which the two
// counts below pin down.
TEST_F(GoogleClient, AnApiRefusalComesAfterOneTokenAndOneRequest) {
  connect();
  google_.fail(Endpoint::Get, FakeGoogle::api_error(401, "Invalid Credentials"));
  EXPECT_EQ(refusal("gcal_event_guests", kGuestsArgs),
            R"(calendar error: 401 Unauthorized: "Invalid Credentials")");
  EXPECT_EQ(google_.requests(Endpoint::Token).size(), 1u);
  EXPECT_EQ(google_.requests(Endpoint::Get).size(), 1u);
}

TEST_F(GoogleClient, DroppedAndStalledRepliesAreNetworkErrorsWithoutTheUrl) {
  connect();
  net::set_deadline_scale(0.05);  // the 60 s limit passes in 3 s
  HttpReply stalled = HttpReply::json(200, "{}");
  // Twice the scaled limit of 3 s, so the desk gives up before this reply arrives. The fixture's
  // destructor sets the scale back.
  stalled.delay = std::chrono::seconds(6);
  for (const HttpReply& reply : {HttpReply::dropped(), stalled}) {
    google_.clear_faults();
    google_.fail(Endpoint::Get, reply);
    const std::string text = refusal("gcal_event_guests", kGuestsArgs);
    EXPECT_EQ(text.rfind("network error: ", 0), 0u) << text;
    EXPECT_EQ(text.find("googleapis"), std::string::npos) << text;
    // Looking for "team" catches the calendar id both raw and escaped, as team%23board also
    // contains it.
    EXPECT_EQ(text.find("team"), std::string::npos) << text;
  }
}

// Escaping works on UTF-8 bytes, so ü becomes two escapes, while '@' stays as it is. A '%' in an
// id is escaped too, so an id is never taken as already encoded.
TEST(GoogleUrls, EachIdIsOneSegment) {
  struct Case {
    const char* id;
    const char* segment;
  } cases[] = {
      {"team#board", "team%23board"},
      {"a/b", "a%2Fb"},
      {"x y%", "x%20y%25"},
      {"ann@x.com", "ann@x.com"},
      {"ü", "%C3%BC"},
      {"q?a=1", "q%3Fa=1"},
      {"a\\b`{}<>\"", "a%5Cb%60%7B%7D%3C%3E%22"},
      {"tab\tdel\x7f", "tab%09del%7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(gcal_path_segment(c.id), c.segment) << c.id;
  // Path and query follow different rules: a space is %20 in a path segment but '+' in a query
  // value. The parameters keep the order given.
  EXPECT_EQ(gcal_events_url("a/b", std::string("e#1"), {{"sendUpdates", "all"}, {"q", "a b&c"}}),
            "https://www.googleapis.com/calendar/v3/calendars/a%2Fb/events/e%231?sendUpdates=all&q=a+b%26c");
  EXPECT_EQ(gcal_calendar_list_url(), "https://www.googleapis.com/calendar/v3/users/me/calendarList");
}

// Years count through zero, so the second before 0000-01-01 lies in year -0001. The first and last
// accepted seconds are both checked, and below them the first refused second on either side.
TEST(GoogleTimes, Rfc3339InUtcWithinTheYearsGoogleTakes) {
  EXPECT_EQ(gcal_time_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(gcal_time_text(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(gcal_time_text(1740821400), "2025-03-01T09:30:00Z");
  EXPECT_EQ(gcal_time_text(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(gcal_time_text(-62167219200), "0000-01-01T00:00:00Z");
  EXPECT_EQ(gcal_time_text(-62167219201), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(gcal_time_text(-377705116800), "-9999-01-01T00:00:00Z");
  // The last second of the day, 86399 after midnight, still gives that day's date.
  EXPECT_EQ(gcal_date_text(1741910400 + 86399), "2025-03-14");
  for (std::int64_t t : {std::int64_t{253402300800}, std::int64_t{-377705116801}}) {
    EXPECT_EQ(testkit::error_text([&] { gcal_time_text(t); }),
              "calendar error: the time " + std::to_string(t) + " is outside the years -9999 to 9999");
    EXPECT_EQ(testkit::error_text([&] { gcal_date_text(t); }),
              "calendar error: the time " + std::to_string(t) + " is outside the years -9999 to 9999");
  }
}

// Each operation fetches its own access token; nothing is shared between them, even when they
// overlap. The latency keeps the first still waiting while the second starts.
TEST_F(GoogleClient, TwoOperationsAtOnceMakeTwoTokenRequests) {
  connect();
  google_.set_latency(std::chrono::milliseconds(200));
  auto first = std::async(std::launch::async, [&] { return call("gcal_event_guests", kGuestsArgs); });
  auto second = std::async(std::launch::async, [&] { return call("gcal_event_guests", kGuestsArgs); });
  // get() waits for each operation to end, so the counts below are read after both have sent
  // everything.
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  const auto tokens = google_.requests(Endpoint::Token);
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_EQ(google_.requests(Endpoint::Get).size(), 2u);
}

}  // namespace
}  // namespace taveno::calendar
