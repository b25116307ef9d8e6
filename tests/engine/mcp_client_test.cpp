// The engine MCP client against a scripted engine on loopback: the handshake and its headers,
// session ids and protocol versions, JSON and event-stream answers, and how every kind of answer
// is classified.
#include <gtest/gtest.h>

#include "core/build_version.hpp"
#include "engine/engine_fakes.hpp"
#include "engine/mcp_client.hpp"
#include "support/error_text.hpp"

namespace taveno::engine {
namespace {

using testing::EngineWorld;
using testing::kMcpEndpoint;
using testkit::HttpReply;
using Kind = EngineOutcome::Kind;

// Runs the MCP client against scripted HTTP replies and checks both what it sends and what it
// makes of the answers. In the fixture tests a session starts without an id, engine_mcp_session
// fills it through two posts (initialize, then the initialized notification), and engine_rpc_post
// carries the id and protocol version on. The engine server records the requests, so headers and
// bodies are checked afterwards by their place in that list. The last test needs no server:
// read_tool_result works on an already parsed answer.
HttpReply stream(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.body = std::move(body);
  return r;
}

// Adds the header in lower case although the tests read it back as Mcp-Session-Id: HTTP header
// names have no case, and the client has to find the id either way.
HttpReply with_session(HttpReply r, std::string id) {
  r.headers.emplace_back("mcp-session-id", std::move(id));
  return r;
}

// gtest builds a new fixture for each test, so no session id, adopted version or recorded request
// carries over from one test to the next.
class EngineMcp : public ::testing::Test {
 protected:
  EngineWorld world;
  EngineSession session = new_engine_session(kMcpEndpoint, "tok");
  std::vector<testkit::RecordedRequest> posts() { return world.engine_server.requests(); }
};

TEST_F(EngineMcp, HandshakeHeadersBodyAndSessionId) {
  EXPECT_EQ(engine_mcp_session(session).kind, Kind::Ready);
  // The handshake has already spent id 1 on initialize, and its notification carries none, so this
  // takes 2, as the third body shows.
  const std::uint64_t id = session.take_request_id();
  engine_rpc_post(session, id, engine_rpc_body(id, "tools/list", nlohmann::json::object()));
  const auto requests = posts();
  ASSERT_EQ(requests.size(), 3u);
  // Bodies are compared as text, which works because nlohmann's default object writes its keys in
  // sorted order. The version is spliced in from kAppVersion, so a version bump does not break the
  // test.
  EXPECT_EQ(requests[0].body,
            std::string(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)") +
                R"("clientInfo":{"name":"TavenoDesk","version":")" + std::string(core::kAppVersion) +
                R"("},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(requests[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), "2025-06-18");
    // The server hands out the id in its answer to initialize, so the first request cannot carry
    // one; the notification already must.
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"),
              i == 0 ? std::nullopt : std::optional<std::string>("s-1"));
  }
}

// The server may answer with another protocol version and may change the session id on a later
// reply. The client takes "first" from initialize, then "second" from the notification's 202, and
// sends 2025-03-26 in place of the version it offered.
TEST_F(EngineMcp, AdoptedVersionAndReplacedSessionIds) {
  world.engine.initialize_reply = with_session(
      HttpReply::json(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})"), "first");
  world.engine.notification_reply = with_session(HttpReply::text(202, ""), "second");
  ASSERT_EQ(engine_mcp_session(session).kind, Kind::Ready);
  // Set only after the handshake, because a fixed answer on this path would also meet the
  // handshake's own posts. The same body with id 2 answers post 3 as well, and a plain JSON answer
  // is not turned down for that.
  world.engine_server.on("POST", "/api/mcp",
                         with_session(HttpReply::json(200, R"({"id":2,"result":{}})"), "dritte-ä"));
  engine_rpc_post(session, 2, engine_rpc_body(2, "tools/list", nlohmann::json::object()));
  engine_rpc_post(session, 3, engine_rpc_body(3, "tools/list", nlohmann::json::object()));
  const auto requests = posts();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "first");
  EXPECT_EQ(requests[1].header("MCP-Protocol-Version"), "2025-03-26");
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "second");
  EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "second");  // a non-ASCII id is passed over
  EXPECT_EQ(requests[3].header("MCP-Protocol-Version"), "2025-03-26");
}

// Every post uses id 7. In the first case the notification is skipped, two data lines join into
// one JSON text, and the event counts although the stream ends without a blank line. With two
// answers for id 7 the later one wins. An answer for id 8 and unreadable data are passed over,
// which is an error under status 200, while a lone answer for id 8 under 202 means Accepted.
TEST_F(EngineMcp, EventStreamsAndAnswersWithoutTheId) {
  struct Case {
    HttpReply reply;
    std::optional<nlohmann::json> answer;  // none: Accepted
    // When not empty, the post must throw with this text, and answer is not looked at.
    std::string error;
  } cases[] = {
      {stream(200,
              "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
              "data: {\"id\":7,\r\ndata: \"result\":{\"a\":1}}\r\n"),
       nlohmann::json{{"id", 7}, {"result", {{"a", 1}}}}, ""},
      {stream(200, "data: {\"id\":7,\"result\":1}\n\ndata: {\"id\":7,\"result\":2}\n\n"),
       nlohmann::json{{"id", 7}, {"result", 2}}, ""},
      {stream(200, "data: {\"id\":8,\"result\":1}\n\ndata: not json\n\n"), std::nullopt,
       "TavenoEngine's reply could not be read"},
      {stream(202, "data: {\"id\":8,\"result\":1}\n\n"), std::nullopt, ""},
      {HttpReply::json(202, ""), std::nullopt, ""},
      {HttpReply::json(200, "nope"), std::nullopt, "TavenoEngine's reply could not be read"},
  };
  for (const Case& c : cases) {
    world.engine_server.on("POST", "/api/mcp", c.reply);
    if (!c.error.empty()) {
      EXPECT_EQ(testkit::error_text([&] { engine_rpc_post(session, 7, engine_rpc_body(7, "x", {})); }),
                c.error)
          << c.reply.body;
      continue;
    }
    const EngineReply reply = engine_rpc_post(session, 7, engine_rpc_body(7, "x", {}));
    if (c.answer) {
      EXPECT_EQ(reply.kind, EngineReply::Kind::Json) << c.reply.body;
      EXPECT_EQ(reply.answer, *c.answer) << c.reply.body;
    } else {
      EXPECT_EQ(reply.kind, EngineReply::Kind::Accepted) << c.reply.body;
    }
  }
}

TEST_F(EngineMcp, HandshakeOutcomes) {
  struct Case {
    // None leaves the scripted engine's normal answer to that step in place.
    std::optional<HttpReply> initialize;
    std::optional<HttpReply> notification;
    Kind kind;
    // Stays empty for the dropped connection, where only the start of the text is checked.
    std::string text;
  } cases[] = {
      {std::nullopt, HttpReply::text(401, "expired"), Kind::SignIn, "401 expired"},
      {std::nullopt, HttpReply::text(403, "no"), Kind::Refused, "403 no"},
      {std::nullopt, HttpReply::text(500, "oops"), Kind::Ready, ""},
      {HttpReply::text(401, "who"), std::nullopt, Kind::SignIn, "401 who"},
      {HttpReply::text(500, "down"), std::nullopt, Kind::Failed, "HTTP 500: down"},
      {HttpReply::json(200, R"({"id":1,"error":{"code":-32600,"message":"bad"}})"), std::nullopt,
       Kind::Failed, "TavenoEngine error -32600: bad"},
      {HttpReply::dropped(), std::nullopt, Kind::Failed, ""},
  };
  // The notification is judged more mildly than initialize: a 500 there still gives Ready, while a
  // 500 to initialize gives Failed. A 401 or 403 to the notification does stop the handshake.
  for (const Case& c : cases) {
    // Both replies are assigned even when none, which clears what the previous case had set.
    world.engine.initialize_reply = c.initialize;
    world.engine.notification_reply = c.notification;
    EngineSession s = new_engine_session(kMcpEndpoint, "tok");
    const EngineOutcome outcome = engine_mcp_session(s);
    EXPECT_EQ(outcome.kind, c.kind) << c.text;
    if (c.initialize && c.initialize->drop)
      EXPECT_TRUE(outcome.text.starts_with("network error: ")) << outcome.text;
    else
      EXPECT_EQ(outcome.text, c.text);
  }
}

TEST(EngineToolResults, Classification) {
  // The extra pair of braces makes matched an array holding one object,
  // {"matched":[{"ref":"PI-1"}]}; with one pair fewer it would be a plain object.
  const nlohmann::json match = {{"matched", {{{"ref", "PI-1"}}}}};
  struct Case {
    nlohmann::json answer;
    Kind kind;
    std::string text;
  } cases[] = {
      {{{"error", {{"code", -32602}, {"message", "Unknown tool: record_email_sent"}}}}, Kind::NoTool, ""},
      {{{"error", {{"code", -32601}, {"message", "Tool record_email_sent not found"}}}}, Kind::NoTool, ""},
      {{{"error", {{"code", -32000}, {"message", "unknown tool"}}}},
       Kind::Failed,
       "TavenoEngine error -32000: unknown tool"},
      {{{"error", "x"}}, Kind::Failed, "TavenoEngine error 0: "},
      {{{"result", nullptr}}, Kind::Failed, "TavenoEngine sent no result"},
      {{{"id", 1}}, Kind::Failed, "TavenoEngine sent no result"},
      {{{"result", {{"isError", true}, {"content", {{{"text", "Tool record_email_sent not found"}}}}}}},
       Kind::NoTool,
       ""},
      {{{"result", {{"isError", true}, {"content", {{{"type", "image"}}, {{"text", "AI Access is off"}}}}}}},
       Kind::Refused,
       "AI Access is off"},
      {{{"result", {{"isError", true}, {"content", {{{"text", "Write drafts is switched off"}}}}}}},
       Kind::Refused,
       "Write drafts is switched off"},
      {{{"result", {{"isError", true}, {"content", {{{"text", "database locked"}}}}}}},
       Kind::Failed,
       "database locked"},
      {{{"result", {{"structuredContent", {{"matched", nlohmann::json::array()}}}}}}, Kind::Unmatched, ""},
      {{{"result", {{"content", {{{"text", match.dump()}}}}}}}, Kind::Matched, ""},
      {{{"result", {{"content", {{{"text", "not json"}}}}}}},
       Kind::Failed,
       "TavenoEngine's answer could not be read"},
      {{{"result", {{"structuredContent", {{"other", 1}}}}}}, Kind::Unmatched, ""},
  };
  // For protocol errors the code decides along with the message: "unknown tool" under -32000 is
  // only Failed. For isError results the wording decides, and content items without text, such as
  // the image, are skipped. An empty matched list and a missing one both read as Unmatched.
  for (const Case& c : cases) {
    const EngineOutcome outcome = read_tool_result(c.answer);
    EXPECT_EQ(outcome.kind, c.kind) << c.answer.dump();
    EXPECT_EQ(outcome.text, c.text) << c.answer.dump();
  }
  // The table checks only kind and text, so this one shows that JSON arriving as a text item ends
  // up parsed in content.
  EXPECT_EQ(read_tool_result({{"result", {{"content", {{{"text", match.dump()}}}}}}}).content, match);
}

}  // namespace
}  // namespace taveno::engine
