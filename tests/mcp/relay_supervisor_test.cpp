// The relay supervisor and its connection against the fake relay backend: when it connects and
// when it waits, the frames it sends, how every end of a connection is reported, and presence.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "cloud/access_tokens.hpp"
#include "cloud/relay_credential.hpp"
#include "mcp/relay_desk.hpp"

namespace taveno::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kRelayNow;
using testing::RelayDesk;
using testkit::FakeRelay;
using testkit::HttpReply;
using testkit::WsFrame;

// relay_connected_at and the status count in seconds, the clock in milliseconds.
constexpr std::int64_t kNowSeconds = kRelayNow / 1000;

// The pass sleeps the clock drives: after `calls` sleeps began, one more starts only once the
// clock has passed `period`. A sleep the clock has not reached the end of cannot have woken.
void expect_next_pass_after(RelayDesk& d, std::uint64_t calls, std::chrono::milliseconds period) {
  // Waiting for the sleep to begin keeps the clock from moving before the sleep it is meant to
  // measure.
  ASSERT_TRUE(d.clock->wait_for_sleep_calls(calls));
  d.clock->advance(period - 1ms);
  // For a 15 s sleep the clock now stands 14,999 ms on: one sleeper must still be short of its
  // deadline, and no further sleep may have begun.
  EXPECT_EQ(d.clock->sleepers_short_of_deadline(), 1)
      << "the pass slept less than " << period.count() << " ms";
  EXPECT_EQ(d.clock->sleep_calls(), calls) << "the next pass came before " << period.count() << " ms";
  d.clock->advance(1ms);
  // The last millisecond ends the sleep. The next sleep beginning shows that a whole pass ran in
  // between.
  EXPECT_TRUE(d.clock->wait_for_sleep_calls(calls + 1));
}

TEST(RelaySupervisor, TheRelayIsOffUnlessTheSwitchIsExactlyOne) {
  // " 1" shows that the value is not trimmed, and a missing setting counts as off.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("true"), std::optional<std::string>(" 1"), std::optional<std::string>()}) {
    RelayDesk d;
    d.sign_in();
    if (value) d.t.setting("mcp_relay_enabled", *value);
    d.t.setting("mcp_relay_channel", "mcp:x");
    d.start();
    // A pass that finds the switch off sleeps 15 s. Sign-in and channel are in place, so the
    // switch alone holds the relay back.
    expect_next_pass_after(d, 1, 15s);
    EXPECT_EQ(d.state(), "off") << value.value_or("missing");
    EXPECT_EQ(relay_connected_at.load(), 0);
    EXPECT_EQ(d.relay.upgrades(), 0u);
  }
}

TEST(RelaySupervisor, OnlyAChannelBeginningWithMcpIsUsed) {
  // The prefix has to stand at the very start and in lower case: a missing channel, "MCP:x" and "a
  // mcp:x" all leave the relay waiting.
  for (const std::optional<std::string>& channel :
       {std::optional<std::string>(), std::optional<std::string>("MCP:x"),
        std::optional<std::string>("a mcp:x")}) {
    RelayDesk d;
    d.sign_in();
    d.enable(channel);
    d.start();
    // Waiting for a channel sleeps 30 s, twice as long as being switched off.
    expect_next_pass_after(d, 1, 30s);
    EXPECT_EQ(d.state(), kRelayWaitingText) << channel.value_or("missing");
    EXPECT_EQ(d.relay.upgrades(), 0u);
  }
  RelayDesk d;
  // The bare prefix is enough, with nothing after the colon. The topic is "realtime:" followed by
  // the channel as it stands.
  d.connect("mcp:");
  EXPECT_EQ(d.relay.messages("phx_join").at(0)["topic"], "realtime:mcp:");
}

TEST(RelaySupervisor, AChannelWaitingInTheSlotIsSavedAndUsedByTheNextConnection) {
  RelayDesk d;
  d.connect("mcp:old");
  d.cloud.set_relay_channel("mcp:new");
  // Asking for a channel token makes the new channel known to the process but leaves the setting
  // alone. The stored sign-in that is dereferenced here was put there by connect.
  cloud::relay_channel_token(cloud::taveno_refresh_session(*cloud::load_taveno_conn("agents")));
  EXPECT_EQ(d.t.read("mcp_relay_channel"), "mcp:old");  // saved by the next pass, not now
  d.relay.connection()->drop();
  ASSERT_TRUE(d.wait_state_prefix("reconnecting: "));
  ASSERT_TRUE(d.clock->wait_for_sleep_calls(1));
  // The connection had joined, so the first back-off step of 2 s applies. The pass that follows
  // saves the waiting channel before it joins, which is why the second join already names mcp:new.
  d.clock->advance(2s);
  ASSERT_TRUE(d.relay.wait_messages("phx_join", 2));
  EXPECT_EQ(d.t.read("mcp_relay_channel"), "mcp:new");
  EXPECT_EQ(d.relay.messages("phx_join").at(1)["topic"], "realtime:mcp:new");
}

TEST(RelaySupervisor, WithoutASignInItBacksOffUpToThirtySeconds) {
  RelayDesk d;
  d.enable();
  d.start();
  std::uint64_t calls = 0;
  // The log line is written before the sleep begins, so once the sleep is counted the last line
  // belongs to this pass. The repeated 30 shows that the wait has stopped growing.
  for (int seconds : {2, 4, 8, 16, 30, 30}) {
    ASSERT_TRUE(d.clock->wait_for_sleep_calls(++calls));
    EXPECT_EQ(d.log_lines().back(), "relay: not signed in to TavenoDesk (expected) \u2014 retrying in " +
                                        std::to_string(seconds) + "s");
    d.clock->advance(std::chrono::seconds(seconds));
  }
  // The state carries the bare reason; "(expected)" and the retry time appear in the log line
  // alone.
  EXPECT_EQ(d.state(), "reconnecting: not signed in to TavenoDesk");
  EXPECT_EQ(d.relay.upgrades(), 0u);
}

TEST(RelaySupervisor, AJoinedConnectionReportsPresenceFetchesMissedRequestsAndShowsInTheStatus) {
  RelayDesk d;
  // The address as the page may pass it: with blanks and a trailing "/".
  d.sign_in(" " + d.cloud.url(testkit::Project::Agents) + "/ ");
  d.enable();
  d.start();
  ASSERT_TRUE(d.wait_state("connected")) << d.state();

  const std::string token = d.cloud.last_access_token(testkit::Project::Agents);
  // The first text frame is compared as a whole, so an added, missing or renamed member fails the
  // test. The members come in alphabetical order, and the join takes ref "1".
  EXPECT_EQ(
      d.relay.texts().at(0),
      R"({"event":"phx_join","payload":{"access_token":")" + token +
          R"(","config":{"broadcast":{"ack":false,"self":false},"postgres_changes":[],"presence":{"key":""},)"
          R"("private":true}},"ref":"1","topic":"realtime:mcp:x"})");
  std::vector<std::string> targets;
  for (const auto& r : d.cloud.agents.requests()) targets.push_back(r.method + " " + r.target);
  // The upgrade is an ordinary GET to the project, so it is looked up among the recorded requests.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "GET " + d.relay.upgrade_target()), targets.end());
  EXPECT_EQ(relay_connected_at.load(), kNowSeconds);
  ASSERT_TRUE(d.wait_log("relay: joined mcp:x"));
  EXPECT_EQ(d.log_count("relay: joined mcp:x"), 1u);
  ASSERT_TRUE(d.relay.wait_presence(1));
  EXPECT_EQ(d.relay.presence(), std::vector<bool>{true});
  ASSERT_TRUE(d.wait_until([&] { return d.relay.missed_fetches().size() == 1; }));
  // The clock has not moved since the start, so the fetch's time limit is exactly kRelayNow.
  EXPECT_EQ(d.relay.missed_fetches().at(0).target, missed_requests_target(kRelayNow));
  // The sign-in's address ended in "/". Had that been kept when a path was added, some target
  // would contain "//".
  for (const auto& r : d.cloud.agents.requests())
    EXPECT_EQ(r.target.find("//"), std::string::npos) << r.target;

  const testkit::Outcome status = d.t.desk.call("mcp_status");
  ASSERT_TRUE(status.ok) << status.text;
  const json relay = json::parse(status.text)["relay"];
  EXPECT_EQ(relay["state"], "connected");
  EXPECT_EQ(relay["connected_at"], kNowSeconds);
  EXPECT_EQ(relay["channel_known"], true);
}

TEST(RelaySupervisor, AfterADropItReconnectsInTwoSecondsAndAnswersWhatCameMeanwhile) {
  RelayDesk d;
  d.sign_in();
  d.enable();
  // Two refused upgrades first, so the back-off has grown to 8 s before the join.
  d.relay.set_upgrade(FakeRelay::Upgrade::Refuse403);
  d.start();
  // The two refusals use up the waits of 2 s and 4 s, so without a join the next one would be 8 s.
  ASSERT_TRUE(d.clock->wait_for_sleep_calls(1));
  d.clock->advance(2s);
  ASSERT_TRUE(d.clock->wait_for_sleep_calls(2));
  // The fake has to accept before the clock moves, because the next pass begins as soon as the
  // sleep ends.
  d.relay.set_upgrade(FakeRelay::Upgrade::Accept);
  d.clock->advance(4s);
  ASSERT_TRUE(d.wait_state("connected"));

  d.relay.set_missed(HttpReply::json(200, R"([{"id":"q1","method":"tools/list"}])"));
  d.relay.connection()->drop();
  ASSERT_TRUE(d.wait_state_prefix("reconnecting: relay read failed: ")) << d.state();
  EXPECT_EQ(relay_connected_at.load(), 0);
  ASSERT_TRUE(d.clock->wait_for_sleep_calls(3));
  // A wait of 2 s instead of 8 s shows that a successful join starts the back-off anew.
  EXPECT_NE(d.log_lines().back().find(" (expected) \u2014 retrying in 2s"), std::string::npos)
      << d.log_lines().back();
  d.clock->advance(2s);
  ASSERT_TRUE(d.wait_state("connected"));
  ASSERT_TRUE(d.relay.wait_patches(1));
  EXPECT_EQ(d.relay.patches().at(0).target, relay_answer_target("q1"));
  // The refused upgrades never got as far as a join, so two joins mean one before the drop and one
  // after it.
  EXPECT_EQ(d.relay.messages("phx_join").size(), 2u);
}

TEST(RelaySupervisor, SwitchingOffClosesWithoutStatusAndReportsOffOnce) {
  RelayDesk d;
  d.connect();
  ASSERT_TRUE(d.relay.wait_presence(1));
  // The connection looks at the switch itself, every 100 ms in these options, so it closes without
  // the fake clock being moved.
  d.t.setting("mcp_relay_enabled", "0");
  ASSERT_TRUE(d.relay.wait_frames([](const std::vector<WsFrame>& frames) {
    return !frames.empty() && frames.back().kind == WsFrame::Kind::Close;
  }));
  // The close frame carries no status code, which the fake shows as 0.
  EXPECT_EQ(d.relay.frames().back().close_code, 0);
  ASSERT_TRUE(d.wait_state("off"));
  ASSERT_TRUE(d.relay.wait_presence(2));
  EXPECT_EQ(d.relay.presence(), (std::vector<bool>{true, false}));
  EXPECT_EQ(relay_connected_at.load(), 0);
  // No join since that report: the next passes tell the backend nothing.
  expect_next_pass_after(d, 1, 15s);
  // Two full passes are watched, since a supervisor that reported "off" on each pass would add a
  // presence call in each.
  expect_next_pass_after(d, 2, 15s);
  EXPECT_EQ(d.relay.presence().size(), 2u);
}

TEST(RelaySupervisor, EveryEndOfAConnectionIsShownAndLoggedAsExpected) {
  using Setup = std::function<void(RelayDesk&)>;
  // Each case drives one connection to its end and names the reason expected in the state. Changes
  // to the options belong in `before`, since start() hands them to the supervisor.
  struct Case {
    const char* what;
    Setup before;  // before the supervisor starts
    Setup after;   // once the channel is joined (none: the connection never joins)
    std::string text;
    // Set where the reason ends in text from the system, a library or the server's reply, so that
    // only its beginning can be compared.
    bool prefix = false;
  };
  // Turns an action on the socket into a Setup. The connection is looked up when the case runs,
  // after the join, and `act` is captured by copy because the returned lambda outlives this call.
  auto after_send = [](std::function<void(testkit::WsConnection&)> act) {
    return [act](RelayDesk& d) { act(*d.relay.connection()); };
  };
  const Case cases[] = {
      {"no upgrade answer",
       [](RelayDesk& d) {
         d.relay.set_upgrade(FakeRelay::Upgrade::NoAnswer);
         // Shortened from 3 s, as this case has to wait the whole limit out.
         d.options.timing.open_limit = 300ms;
       },
       nullptr, "the relay connection timed out"},
      {"403 to the upgrade", [](RelayDesk& d) { d.relay.set_upgrade(FakeRelay::Upgrade::Refuse403); },
       nullptr, "the relay connection failed: The WebSocket handshake was declined by the remote peer"},
      {"join refused",
       [](RelayDesk& d) {
         // The refusal's JSON is repeated word for word at the end of the reason.
         d.relay.set_join_refusal(json{{"reason", "x"}});
       },
       nullptr, R"(the relay refused the channel: {"reason":"x"})"},
      {"phx_close", nullptr,
       [](RelayDesk& d) { d.relay.send_event("phx_close", "realtime:mcp:x", json::object()); },
       "the relay channel closed"},
      {"phx_error", nullptr,
       [](RelayDesk& d) { d.relay.send_event("phx_error", "realtime:mcp:x", json::object()); },
       "the relay channel closed"},
      {"heartbeats unanswered",
       [](RelayDesk& d) {
         // With no reply at all, the first heartbeat goes out after 100 ms and is given up 400 ms
         // later. The connection does join first, so this case has an empty `after`.
         d.relay.set_heartbeats(FakeRelay::Heartbeats::Missing);
         d.options.timing.heartbeat_period = 100ms;
         d.options.timing.heartbeat_limit = 400ms;
       },
       [](RelayDesk&) {}, "the relay stopped answering its heartbeat"},
      {"close frame", nullptr, after_send([](testkit::WsConnection& ws) { ws.send_close(); }),
       "the relay closed the connection"},
      {"clean end of the stream", nullptr, after_send([](testkit::WsConnection& ws) { ws.end_stream(); }),
       "the relay connection closed"},
      {"drop inside a frame", nullptr, after_send([](testkit::WsConnection& ws) {
         // The length is given because the last byte is zero, and a plain literal would end before
         // it. The drop then comes while the frame's header is still incomplete.
         ws.send_raw(std::string("\x81\x7e\x00", 3));
         ws.drop();
       }),
       "relay read failed: ", true},
      {"text frame that is not UTF-8", nullptr,
       after_send([](testkit::WsConnection& ws) { ws.send_raw(std::string("\x81\x02\xff\xfe", 4)); }),
       "relay read failed: ", true},
      {"token refresh failing", [](RelayDesk& d) { d.options.timing.token_refresh_period = 300ms; },
       [](RelayDesk& d) {
         // The refresh starts to fail only after the join, because the connection needs a working
         // sign-in to get that far.
         d.cloud.agents.on("POST", "/auth/v1/token?grant_type=refresh_token",
                           HttpReply::json(500, R"({"error":"server_error"})"));
       },
       "could not refresh the sign-in: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new desk for each case gives it a fresh clock, so its first sleep is again number 1 and
    // its back-off 2 s.
    RelayDesk d;
    if (c.before) c.before(d);
    d.sign_in();
    d.enable();
    // The heartbeat timers run in real time, not on the fake clock, so the elapsed time is taken
    // from steady_clock.
    const auto started = std::chrono::steady_clock::now();
    d.start();
    if (c.after) {
      ASSERT_TRUE(d.wait_state("connected")) << d.state();
      c.after(d);
    }
    // Waiting on the prefix serves both kinds of case; where the full reason is known, the next
    // check compares all of it.
    ASSERT_TRUE(d.wait_state_prefix("reconnecting: " + c.text)) << d.state();
    if (!c.prefix) {
      EXPECT_EQ(d.state(), "reconnecting: " + c.text);
    }
    // The log must give the same reason as the state, including a tail the case cannot know
    // beforehand. A closed channel reads "relay: the relay channel closed (expected) — retrying in
    // 2s".
    const std::string shown = d.state().substr(std::string("reconnecting: ").size());
    // The line is logged before the sleep begins, so after this wait it can be counted.
    ASSERT_TRUE(d.clock->wait_for_sleep_calls(1));
    EXPECT_EQ(d.log_count("relay: " + shown + " (expected) \u2014 retrying in 2s"), 1u)
        << d.log_lines().back();
    if (std::string(c.what) == "heartbeats unanswered") {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);  // a period plus the limit
    }
  }
}

TEST(RelayConnection, HeartbeatsPingsAndFramesItDoesNotUse) {
  RelayDesk d;
  d.options.timing.heartbeat_period = 100ms;
  d.connect();
  ASSERT_TRUE(d.relay.wait_messages("heartbeat", 2));
  const std::vector<json> beats = d.relay.messages("heartbeat");
  // The refs go on from the join's "1". Heartbeats go to the topic "phoenix" and not to the
  // channel's own.
  EXPECT_EQ(beats.at(0).dump(), R"({"event":"heartbeat","payload":{},"ref":"2","topic":"phoenix"})");
  EXPECT_EQ(beats.at(1).dump(), R"({"event":"heartbeat","payload":{},"ref":"3","topic":"phoenix"})");

  auto ws = d.relay.connection();
  // The ping has to come back as a pong with the same data. The three frames after it, a binary
  // one, a text that is no JSON and an event the relay does not use, have to be passed over
  // without ending the connection.
  ws->send_ping("abc");
  ws->send_binary("\x01\x02");
  ws->send_text("not json at all");
  ws->send_text(R"({"event":"presence_diff","payload":{},"ref":null,"topic":"realtime:mcp:x"})");
  ASSERT_TRUE(d.relay.wait_frames([](const std::vector<WsFrame>& frames) {
    for (const WsFrame& f : frames)
      if (f.kind == WsFrame::Kind::Pong) return f.data == "abc";
    return false;
  }));
  // This request is behind the odd frames in the stream, so its answer shows that they were read
  // and left behind.
  d.relay.broadcast({{"id", "after-noise"}, {"method", "tools/list"}});
  ASSERT_TRUE(d.relay.wait_patches(1));
  EXPECT_EQ(d.state(), "connected");
  // A single upgrade rules out that the connection broke on one of the frames and was quietly made
  // again.
  EXPECT_EQ(d.relay.upgrades(), 1u);
}

TEST(RelayConnection, LateRepliesAndRepliesWithAnotherRefStillAnswerTheHeartbeat) {
  struct Case {
    const char* what;
    FakeRelay::Heartbeats mode;
    std::chrono::milliseconds delay;
  };
  // A delay of 180 ms is longer than the 100 ms period, so the next heartbeat goes out before the
  // reply to the last one has come, yet it stays inside the 250 ms limit.
  const Case cases[] = {
      {"another ref", FakeRelay::Heartbeats::WrongRef, 0ms},
      {"late but inside the limit", FakeRelay::Heartbeats::OnTime, 180ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayDesk d;
    d.relay.set_heartbeats(c.mode, c.delay);
    d.options.timing.heartbeat_period = 100ms;
    d.options.timing.heartbeat_limit = 250ms;
    d.connect();
    // Heartbeats go out only while the connection lives; one whose reply went unheard would have
    // ended it at its limit, so the relay hears them over nine periods only if each reply counted.
    ASSERT_TRUE(d.wait_until([&] {
      std::vector<std::chrono::steady_clock::time_point> at;
      for (const WsFrame& f : d.relay.frames())
        if (f.kind == WsFrame::Kind::Text && f.data.find("\"heartbeat\"") != std::string::npos)
          at.push_back(f.at);
      // An unheard reply would end the connection about 350 ms after the join, a period plus the
      // limit, far short of the 900 ms asked for here.
      return at.size() >= 2 && at.back() - at.front() >= 900ms;
    }));
    EXPECT_EQ(d.state(), "connected");
    EXPECT_EQ(d.relay.upgrades(), 1u);
  }
}

TEST(RelayConnection, TheTokenRefreshSendsTheNewTokenWithoutJoiningAgain) {
  RelayDesk d;
  d.options.timing.token_refresh_period = 300ms;
  d.connect();
  const std::string first = d.join_token();
  // The period is 300 ms in real time, so one refresh comes without moving the clock.
  ASSERT_TRUE(d.relay.wait_messages("access_token", 1));
  const json refresh = d.relay.messages("access_token").at(0);
  EXPECT_EQ(refresh["topic"], "realtime:mcp:x");
  EXPECT_NE(refresh["payload"]["access_token"], first);
  // The token and the ref are copied from the message itself, so this checks its shape: no other
  // members, and the channel's topic. That the token is a new one is checked above.
  EXPECT_EQ(refresh.dump(), json({{"event", "access_token"},
                                  {"payload", {{"access_token", refresh["payload"]["access_token"]}}},
                                  {"ref", refresh["ref"]},
                                  {"topic", "realtime:mcp:x"}})
                                .dump());
  // The new token travels over the joined channel, so there is still a single join.
  EXPECT_EQ(d.relay.messages("phx_join").size(), 1u);
}

TEST(RelayConnection, TicksMissedWhileTheLoopWasHeldComeOneAfterAnother) {
  RelayDesk d;
  d.options.timing.heartbeat_period = 150ms;
  HttpReply slow = HttpReply::text(204, "");
  slow.delay = 600ms;  // the presence call after the join holds the loop for four periods
  // 600 ms of waiting covers four periods of 150 ms, so several heartbeats are already due when
  // the loop gets going again.
  d.relay.set_presence(slow);
  d.connect();
  ASSERT_TRUE(d.relay.wait_messages("heartbeat", 3));
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const WsFrame& f : d.relay.frames())
    if (f.kind == WsFrame::Kind::Text && f.data.find("\"heartbeat\"") != std::string::npos)
      at.push_back(f.at);
  ASSERT_GE(at.size(), 3u);
  // Heartbeats sent at their normal distance would put 300 ms between the first and the third;
  // missed ones sent at once lie close together.
  EXPECT_LT(at[2] - at[0], 100ms) << "the missed heartbeats were spread over their periods";
}

TEST(RelayPresence, AFailingReportIsLoggedOncePerRunEvenWhenTwoFailTogether) {
  RelayDesk d;
  d.relay.set_presence(HttpReply::text(404, "no such function"));
  d.sign_in();
  // The session is opened by hand, without a supervisor, so that the two reports can be made at
  // the same moment. It needs the sign-in stored above.
  const RelaySession session = open_relay_session();
  // Two failures at once test that looking whether the line was said and marking it as said are
  // one step; done separately, both threads could write it.
  std::thread a([&] { report_relay_presence(session.conn, session.access_token, true, d.options); });
  std::thread b([&] { report_relay_presence(session.conn, session.access_token, true, d.options); });
  a.join();
  b.join();
  d.options.timing.presence_period = 100ms;
  d.enable();
  d.start();
  // Two of the five reports come from the threads and at least three from the supervisor, which
  // repeats them every 100 ms. All of them fail, yet one line is expected.
  ASSERT_TRUE(d.relay.wait_presence(5));
  EXPECT_EQ(d.log_count_prefix("relay: could not report presence"), 1u);
  EXPECT_EQ(d.log_count("relay: could not report presence to the server: 404 Not Found: no such function "
                        "(expected; until the server is updated, said once)"),
            1u);
}

TEST(RelayMissedRequests, TheFetchCarriesMillisecondsOnlyWhenTheClockHasThem) {
  RelayDesk d;
  // Set before connect, because the fetch after the join takes its time from this clock. The other
  // tests start on a whole second and so never show the fraction.
  d.clock->set_wall_millis(kRelayNow + 250);
  d.connect();
  ASSERT_TRUE(d.wait_until([&] { return d.relay.missed_fetches().size() == 1; }));
  EXPECT_NE(d.relay.missed_fetches().at(0).target.find("&expires_at=gt.2026-09-24T17%3A00%3A00.250Z&"),
            std::string::npos);
}

TEST(RelayMissedRequests, WhatTheFetchAnswersDecidesTheLogAndTheAnswers) {
  // `answers` counts the tasks the fetch itself starts, without the probe sent later.
  struct Case {
    const char* what;
    HttpReply reply;
    std::string line;  // empty: no line about the fetch
    std::size_t answers;
  };
  const std::string failed = "relay: could not read the requests missed while away: ";
  // A reply that is no list is passed over without a line, even though the object looks like a
  // request with an id. For the dropped connection only the start of the line is given, as the
  // cause is the transport's own text.
  const Case cases[] = {
      {"empty list", HttpReply::json(200, "[]"), "", 0},
      {"not a list", HttpReply::json(200, R"({"id":"m0"})"), "", 0},
      {"two rows",
       HttpReply::json(
           200, R"([{"id":"m1","method":"tools/list"},{"id":"m2","method":"tools/list","params":{}}])"),
       "relay: answering 2 request(s) that arrived while it was away", 2},
      {"500", HttpReply::text(500, "down"), failed + "500 Internal Server Error (expected, they expire)", 0},
      {"dropped", HttpReply::dropped(), failed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayDesk d;
    d.relay.set_missed(c.reply);
    d.connect();
    ASSERT_TRUE(d.wait_until([&] { return d.relay.missed_fetches().size() == 1; }));
    // The fetch is read on the connection's thread before the next frame, so once a request sent
    // after it is answered, every answer the fetch started is counted too.
    const std::string probe = "after-fetch-" + std::to_string(&c - cases);
    d.relay.broadcast({{"id", probe}, {"method", "tools/list"}});
    ASSERT_TRUE(d.wait_until([&] {
      for (const testkit::RecordedRequest& r : d.relay.patches())
        if (r.target == relay_answer_target(probe)) return true;
      return false;
    }));
    // The one added is the probe. Each counted task has ended here, so the number of PATCHes can
    // be compared as well.
    EXPECT_EQ(d.answers_settled(), c.answers + 1);
    EXPECT_EQ(d.relay.patches().size(), c.answers + 1);
    // Both kinds of line are added up, so a case that expects silence fails on either of them.
    const std::size_t about_fetch = d.log_count_prefix("relay: answering ") + d.log_count_prefix(failed);
    if (c.line.empty()) {
      EXPECT_EQ(about_fetch, 0u);
    } else if (c.line == failed) {
      EXPECT_EQ(about_fetch, 1u);
      const std::string line = d.log_lines().at(d.log_lines().size() - 1);
      bool found = false;
      // The closing words are 24 characters long, so a line more than 25 longer than the prefix
      // has at least two characters of cause between them. A failure logged without its cause
      // would not pass.
      for (const std::string& l : d.log_lines())
        found |= l.rfind(failed, 0) == 0 && l.ends_with(" (expected, they expire)") &&
                 l.size() > failed.size() + 25;
      EXPECT_TRUE(found) << line;
    } else {
      EXPECT_EQ(d.log_count(c.line), 1u);
    }
  }
}

}  // namespace
}  // namespace taveno::mcp
