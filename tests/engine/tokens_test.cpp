// The engine grant and its access tokens against a token endpoint on loopback that rotates the
// refresh token at every refresh and refuses a used one: reading the stored grant, the refresh
// request, the cache's lifetime, refusals, and refreshes racing each other and the disconnect.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "db/store_test_util.hpp"
#include "engine/engine_fakes.hpp"
#include "engine/grant.hpp"
#include "support/error_text.hpp"
#include "support/fake_clock.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::kTokenEndpoint;
using testkit::error_text;

// Holds no store, unlike EngineDesk: the grant and token functions take none. The data folder is
// made before the world and outlives it.
class EngineTokens : public ::testing::Test {
 protected:
  // The deadline scale is global, so a test that shortens it would shorten the limits of later
  // tests too. Resetting it here also covers a test that leaves early through a failed ASSERT.
  ~EngineTokens() override { net::set_deadline_scale(1.0); }
  testkit::TempDataDir dir;
  EngineWorld world;
};

TEST_F(EngineTokens, StoredGrantTexts) {
  // An unknown key is tolerated. A missing field, a repeated key, a number for a string and an
  // array with the right values in order each make the whole text unreadable.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"client_id":"C","refresh_token":"rt-0","token_endpoint":"https://auth.test/token","extra":1})",
       true},
      {R"({"client_id":"C","refresh_token":"rt-0"})", false},
      {R"({"client_id":"C","client_id":"D","refresh_token":"rt-0","token_endpoint":"https://auth.test/token"})",
       false},
      {R"({"client_id":5,"refresh_token":"rt-0","token_endpoint":"https://auth.test/token"})", false},
      {R"(["C","rt-0","https://auth.test/token"])", false},
  };
  // Only the first case gets as far as a refresh, which uses rt-0 up and yields at-1. A second
  // readable case would need a fresh refresh token and would expect at-2.
  world.tokens.accept("rt-0");
  for (const Case& c : cases) {
    clear_engine_access_token();
    // Written straight to the secret store, because store_engine_grant could not produce the
    // malformed texts.
    world.secrets->put(kEngineGrantService, kEngineGrantUser, c.text);
    world.auth.clear_requests();
    EXPECT_EQ(load_engine_grant().has_value(), c.reads) << c.text;
    if (c.reads) {
      EXPECT_EQ(engine_access_token(), "at-1");
    } else {
      EXPECT_EQ(error_text([] { engine_access_token(); }), "auth error: not connected") << c.text;
      // An unreadable grant is turned down locally. The request log was cleared for this case, so
      // zero means that nothing reached the endpoint.
      EXPECT_EQ(world.auth.request_count(), 0u);
    }
  }
  world.secrets->set_unavailable(true);
  clear_engine_access_token();
  EXPECT_FALSE(has_engine_grant());
  EXPECT_EQ(error_text([] { engine_access_token(); }), "auth error: not connected");
}

TEST_F(EngineTokens, GrantIsWrittenCompactInFieldOrder) {
  store_engine_grant(Grant{"C", "R", kTokenEndpoint});
  // The service and user names are spelled out instead of taken from the constants, so renaming a
  // constant fails here; grants already saved under the old name would no longer be found.
  EXPECT_EQ(world.secrets->entries().at({"TavenoDesk-TavenoEngine", "grant"}),
            R"({"client_id":"C","refresh_token":"R","token_endpoint":"https://auth.test/token"})");
}

TEST_F(EngineTokens, RefreshRequestAndRotation) {
  world.tokens.accept("R");
  store_engine_grant(Grant{"C", "R", kTokenEndpoint});
  EXPECT_EQ(engine_access_token(), "at-1");
  const auto requests = world.auth.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The form is compared byte for byte, including field order. The resource is percent-encoded,
  // with ":" as %3A and "/" as %2F.
  EXPECT_EQ(
      requests[0].body,
      "grant_type=refresh_token&refresh_token=R&client_id=C&resource=https%3A%2F%2Fengine.test%2Fapi%2Fmcp");
  // The client identifies itself by client_id in the body alone.
  EXPECT_FALSE(requests[0].header("Authorization"));
  // The refresh replaced R with rt-1 in the stored grant; the client id and endpoint carry over
  // unchanged.
  EXPECT_EQ(world.stored_grant(), (Grant{"C", "rt-1", kTokenEndpoint}));
}

constexpr std::int64_t kYear = 365 * 24 * 3600;

TEST_F(EngineTokens, CacheLifetimes) {
  testkit::InstalledFakeClock clock;
  // A token is served until 60 s before its lifetime ends. With 3600 the cut is at 3540, so 3539
  // is the last good second; 30 is already inside the margin. A missing, fractional or string
  // lifetime counts as 3600. A year is 31536000 s, which gives 31535939. Holding the value in
  // range first keeps the smallest and largest integers from overflowing in the sums.
  struct Case {
    nlohmann::json expires_in;
    std::int64_t served_until;  // the last second the cached token is served; -1: every call refreshes
  } cases[] = {{nullptr, 3539},
               {3600, 3539},
               {30, -1},
               {1.5, 3539},
               {"60", 3539},
               // Lifetimes no access token has are held to 0 s … a year before any sum.
               {-5, -1},
               {std::numeric_limits<std::int64_t>::min(), -1},
               {std::numeric_limits<std::int64_t>::max(), kYear - 61},
               {2 * kYear, kYear - 61}};
  for (const Case& c : cases) {
    clear_engine_access_token();
    world.tokens.scripted.reset();
    nlohmann::json reply = {{"access_token", "tok"}};
    // The null case leaves the key out altogether instead of sending a JSON null.
    if (!c.expires_in.is_null()) reply["expires_in"] = c.expires_in;
    world.tokens.scripted = testkit::HttpReply::json(200, reply.dump());
    world.connect();
    // The counter runs on across the cases, so each one compares against its own starting value.
    // The token text is "tok" every time and could not reveal a refresh.
    const int before = world.tokens.requests.load();
    const std::int64_t start = clock->now_seconds();
    EXPECT_EQ(engine_access_token(), "tok");
    if (c.served_until < 0) {
      engine_access_token();
      EXPECT_EQ(world.tokens.requests.load(), before + 2) << c.expires_in;
      continue;
    }
    clock->set_wall_seconds(start + c.served_until);
    engine_access_token();
    EXPECT_EQ(world.tokens.requests.load(), before + 1) << c.expires_in;
    // At the expiry itself the token is no longer served.
    clock->set_wall_seconds(start + c.served_until + 1);
    engine_access_token();
    EXPECT_EQ(world.tokens.requests.load(), before + 2) << c.expires_in;
    // Puts the clock back so that every case starts at the same second; the cache is cleared at
    // the top of the loop, so no earlier token benefits from it.
    clock->set_wall_seconds(start);
  }
}

TEST_F(EngineTokens, RepliesWithoutAToken) {
  world.connect();
  // A lifetime of 30 s keeps this token from being served again, so the next call has to go to the
  // endpoint.
  world.tokens.scripted = testkit::HttpReply::json(200, R"({"access_token":"first","expires_in":30})");
  engine_access_token();
  // A number is not accepted as an access token, so the call fails, yet the reply's refresh token
  // must be saved: the endpoint has rotated, and the previous one may no longer work.
  world.tokens.scripted = testkit::HttpReply::json(200, R"({"access_token":5,"refresh_token":"rt-new"})");
  EXPECT_EQ(error_text([] { engine_access_token(); }),
            "auth error: TavenoEngine did not return an access token.");
  // The rotated refresh token is kept all the same.
  EXPECT_EQ(world.stored_grant()->refresh_token, "rt-new");
}

TEST_F(EngineTokens, RefusalsAndTransportFailures) {
  world.connect();
  std::string long_body;
  // Each é is two bytes in UTF-8, so the body is 2000 bytes and the 600 bytes expected in the
  // error are 300 whole characters.
  for (int i = 0; i < 1000; ++i) long_body += "é";
  struct Case {
    testkit::HttpReply reply;
    std::string text;
  } cases[] = {
      {testkit::HttpReply::text(400, long_body),
       "auth error: TavenoEngine refused the sign-in (400 Bad Request): " + long_body.substr(0, 600)},
      {testkit::HttpReply::text(599, "x"),
       "auth error: TavenoEngine refused the sign-in (599 <unknown status code>): x"},
  };
  for (const Case& c : cases) {
    world.tokens.scripted = c.reply;
    EXPECT_EQ(error_text([] { engine_access_token(); }), c.text);
  }
  // A success status with a body that is not JSON gets its own message. Only the prefix is
  // compared, since the parser's wording follows it.
  world.tokens.scripted = testkit::HttpReply::text(200, "<html>");
  EXPECT_TRUE(error_text([] {
                engine_access_token();
              }).starts_with("auth error: could not read TavenoEngine's reply: "));

  // Past the scaled 30 s, and nothing listening at all.
  net::set_deadline_scale(0.02);
  testkit::HttpReply slow = testkit::HttpReply::json(200, R"({"access_token":"late"})");
  // Scaled by 0.02 the 30 s limit becomes 0.6 s, so this otherwise valid reply comes too late.
  slow.delay = 2s;
  world.tokens.scripted = slow;
  EXPECT_EQ(error_text([] { engine_access_token(); }),
            "network error: error sending request for url (https://auth.test/token): operation timed out");
  net::set_http_test_route("down.test", testkit::free_loopback_port());
  // The refresh goes to the endpoint named in the grant, so storing another grant is enough to
  // direct it at the dead port.
  store_engine_grant(Grant{"C", "R", "https://down.test/token"});
  EXPECT_TRUE(error_text([] { engine_access_token(); }).starts_with("network error: "));
}

// Reading the refresh token, sending it and storing its successor must happen as one step. If two
// threads both read rt-5, the second to present it would be refused.
TEST_F(EngineTokens, ConcurrentRefreshesNeverPresentAUsedToken) {
  world.tokens.expires_in = 30;  // every call refreshes
  world.connect();
  std::atomic<int> failures{0};
  auto twenty = [&] {
    for (int i = 0; i < 20; ++i) {
      // Caught inside the thread, because an exception leaving a std::thread's function ends the
      // whole process.
      try {
        engine_access_token();
      } catch (const core::AppError&) {
        ++failures;
      }
    }
  };
  std::thread a(twenty), b(twenty);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Two threads with twenty calls each make forty requests, none shared or repeated, and the chain
  // of rotations ends at rt-40 with no link lost.
  EXPECT_EQ(world.tokens.requests.load(), 40);
  EXPECT_EQ(world.stored_grant()->refresh_token, "rt-40");
}

// Callers queued behind a token endpoint that never answers: each gives up within the limit
// counted from its own start, not one limit after the caller before it.
TEST_F(EngineTokens, CallersQueuedBehindAStalledRefreshEachGiveUpWithinTheirOwnLimit) {
  world.connect();
  clear_engine_access_token();
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);  // 30 s: 3 s
  const auto limit = std::chrono::duration<double>(kEngineRequestLimit) * 0.1;
  // Far beyond the 3 s limit, so the first refresh can only end by timing out.
  world.tokens.delay = 60s;
  auto caller = [] { return testkit::start_timed_failure([] { engine_access_token(); }); };
  auto first = caller();
  // The first caller's request must have arrived before the others start; otherwise one of them
  // might be the caller that stalls at the endpoint.
  ASSERT_TRUE(world.auth.wait_for_requests(1));
  auto second = caller();
  auto third = caller();
  const std::string timed_out =
      "network error: error sending request for url (https://auth.test/token): operation timed out";
  for (auto* waiter : {&first, &second, &third}) {
    const auto [text, took] = waiter->get();
    // A caller whose turn comes with time left presents the refresh token the first one used up,
    // and the endpoint refuses it at once: a failure within its limit all the same.
    if (waiter == &first) {
      EXPECT_EQ(text, timed_out);
    }
    EXPECT_NE(text, "(no error)");
    // The bound is 4.5 s. If each caller's limit began only when its turn came, the second would
    // take about 6 s and the third about 9 s.
    EXPECT_LT(took, limit * 1.5) << "a caller waited past its own limit: " << text;
  }
}

TEST_F(EngineTokens, DisconnectWaitsForARefreshInFlight) {
  world.connect();
  world.tokens.delay = 600ms;
  std::thread refresh([] { engine_access_token(); });
  // Makes sure the request is at the endpoint, with its reply 600 ms away, so that the disconnect
  // falls in the middle of the refresh.
  ASSERT_TRUE(world.auth.wait_for_requests(1));
  // Must not remove the grant until the refresh has finished. Otherwise the refresh would store
  // its rotated grant after the removal and bring the connection back.
  forget_engine_grant();
  refresh.join();
  EXPECT_FALSE(world.stored_grant());
  // The access token which that refresh obtained is not served from the cache either.
  EXPECT_EQ(error_text([] { engine_access_token(); }), "auth error: not connected");
}

TEST_F(EngineTokens, RenewedGrantTheStoreRefusesIsKeptInMemory) {
  world.tokens.expires_in = 30;
  world.connect();
  // Set only after connecting. From here the secret store keeps the first grant, whose refresh
  // token is spent by the next call, so the copy in memory has to take precedence over the stored
  // one.
  world.secrets->set_writes_failing(true);
  EXPECT_EQ(engine_access_token(), "at-1");
  EXPECT_EQ(engine_access_token(), "at-2");  // refreshed from rt-1, which only memory holds
  world.secrets->set_writes_failing(false);
  // Presents rt-2 from memory and receives rt-3, which the store now accepts, so memory and store
  // agree again.
  EXPECT_EQ(engine_access_token(), "at-3");
  EXPECT_EQ(world.stored_grant()->refresh_token, "rt-3");
  int lines = 0;
  for (const std::string& line : db::testing::debug_log_messages()) {
    if (line.starts_with("engine: could not store TavenoEngine's renewed sign-in: keychain error: ")) ++lines;
    // Checked on every log message, not just the matching ones: no refresh token may appear in the
    // log.
    EXPECT_EQ(line.find("rt-"), std::string::npos) << line;
  }
  // One line for each failed write, those of rt-1 and rt-2; storing rt-3 succeeded and logs none.
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace taveno::engine
