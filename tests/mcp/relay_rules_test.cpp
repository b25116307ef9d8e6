// The relay's fixed rules: heartbeat limit, back-off, addresses, times, the answer's row filter
// and the record of ids already taken.
#include <gtest/gtest.h>

#include <string>

#include "mcp/relay/relay.hpp"
#include "mcp/relay/relay_rules.hpp"

namespace taveno::mcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What counts is the time since the first argument: 36,001 - 1,000 = 35,001 ms is past the default
// limit of 35,000. A third argument replaces that limit, so 301 ms is overdue against 300.
TEST(RelayRules, HeartbeatIsOverdueOnlyPastTheLimit) {
  EXPECT_FALSE(heartbeat_overdue(1'000, 1'000));
  EXPECT_FALSE(heartbeat_overdue(1'000, 36'000));  // 35,000 ms: still in time
  EXPECT_TRUE(heartbeat_overdue(1'000, 36'001));
  EXPECT_TRUE(heartbeat_overdue(0, 301, milliseconds(300)));
}

// Each wait is noted before it is stepped on. 16 doubled would be 32 and is held at 30, where it
// stays.
TEST(RelayRules, BackoffDoublesUpToThirtySeconds) {
  milliseconds wait = seconds(2);
  std::vector<long> seen;
  for (int i = 0; i < 7; ++i) {
    seen.push_back(static_cast<long>(wait.count() / 1000));
    wait = next_backoff(wait);
  }
  EXPECT_EQ(seen, (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
}

// Blanks, the scheme and trailing slashes are taken off and a port is kept. The result is wss even
// when the address began with http or had no scheme.
TEST(RelayRules, WebsocketAddressKeepsTheBareHost) {
  struct Case {
    const char* url;
    const char* expect;
  };
  const Case cases[] = {
      {" https://127.0.0.1:4443/ ", "wss://127.0.0.1:4443/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
      {"http://proj.example.test///", "wss://proj.example.test/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
      {"proj.example.test", "wss://proj.example.test/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_websocket_address(c.url, "K"), c.expect) << c.url;
}

// Milliseconds are padded to three digits, so 7 becomes .007 and not .7. In the fetch's address
// the colons of the time are written as %3A.
TEST(RelayRules, TimesCarryMillisecondsOnlyWhenNotZero) {
  const std::int64_t whole = 1'790'269'200'000;  // 2026-09-24T17:00:00Z
  EXPECT_EQ(relay_time_text(whole), "2026-09-24T17:00:00Z");
  EXPECT_EQ(relay_time_text(whole + 250), "2026-09-24T17:00:00.250Z");
  EXPECT_EQ(relay_time_text(whole + 7), "2026-09-24T17:00:00.007Z");
  EXPECT_EQ(missed_requests_target(whole),
            "/rest/v1/mcp_relay_requests?select=id,method,params&answered_at=is.null"
            "&expires_at=gt.2026-09-24T17%3A00%3A00Z&order=created_at.asc");
  EXPECT_EQ(missed_requests_target(whole + 250),
            "/rest/v1/mcp_relay_requests?select=id,method,params&answered_at=is.null"
            "&expires_at=gt.2026-09-24T17%3A00%3A00.250Z&order=created_at.asc");
}

TEST(RelayRules, AnswerTargetEncodesEveryByteThatCouldChangeTheFilter) {
  struct Case {
    std::string id;
    const char* encoded;
  };
  // Letters, digits and - . _ ~ stay as they are; other bytes become % and two upper-case hex
  // digits. It works byte by byte, so the two bytes of the accented letter give %C3%A9. The id
  // with a zero byte is built with its length, or the text would end at "n".
  const Case cases[] = {
      {"r1", "r1"},
      {"A-z.0_9~", "A-z.0_9~"},
      {"a&answered_at=is.null", "a%26answered_at%3Dis.null"},
      {"x,y", "x%2Cy"},
      {"a b/c?d#e%", "a%20b%2Fc%3Fd%23e%25"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("n\0l", 3), "n%00l"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relay_answer_target(c.id), std::string("/rest/v1/mcp_relay_requests?id=eq.") + c.encoded);
}

TEST(RelayRules, AnsweredIdsForgetTheOldestBeyondTheirCapacity) {
  AnsweredIds ids;
  EXPECT_TRUE(ids.take("first"));
  EXPECT_FALSE(ids.take("first"));
  // "first" and these 499 make 500 ids, which is the capacity.
  for (int i = 0; i < 499; ++i) EXPECT_TRUE(ids.take("id-" + std::to_string(i)));
  EXPECT_FALSE(ids.take("first"));  // 500 held: still known
  EXPECT_TRUE(ids.take("id-499"));  // the 501st pushes "first" out
  EXPECT_TRUE(ids.take("first"));
  // Taking "first" again pushed out the oldest id, id-0, and not the newest, so id-499 is still
  // known.
  EXPECT_FALSE(ids.take("id-499"));
}

TEST(RelayRules, RequestsAreReadFromTheirRow) {
  using nlohmann::json;
  // Where taken is false, method and params are not compared. A row without params reads as an
  // empty object, while an explicit null stays null. A method that is not a text becomes "" and
  // the request is still taken, because its id allows an answer; without a text id there is none
  // to address.
  struct Case {
    const char* what;
    json row;
    bool taken;
    const char* method;
    json params;
  };
  const Case cases[] = {
      {"all members",
       {{"id", "r1"}, {"method", "tools/call"}, {"params", {{"name", "x"}}}},
       true,
       "tools/call",
       {{"name", "x"}}},
      {"no params", {{"id", "r1"}, {"method", "tools/list"}}, true, "tools/list", json::object()},
      {"params null",
       {{"id", "r1"}, {"method", "tools/list"}, {"params", nullptr}},
       true,
       "tools/list",
       nullptr},
      {"method not a text", {{"id", "r1"}, {"method", 7}}, true, "", json::object()},
      {"numeric id", {{"id", 5}, {"method", "tools/list"}}, false, "", nullptr},
      {"no id", {{"method", "tools/list"}}, false, "", nullptr},
      {"not an object", json::array({"r1"}), false, "", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<RelayRequest> request = read_relay_request(c.row);
    ASSERT_EQ(request.has_value(), c.taken) << c.what;
    if (!request) continue;
    EXPECT_EQ(request->id, "r1") << c.what;
    EXPECT_EQ(request->method, c.method) << c.what;
    EXPECT_EQ(request->params, c.params) << c.what;
  }
}

}  // namespace
}  // namespace taveno::mcp
