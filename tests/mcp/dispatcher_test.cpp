// The dispatcher over a real store: the four methods, the switch, the tool frame and what it
// reports for answers, refusals and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/mcp_desk.hpp"
#include "support/build_paths.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
using testing::McpDesk;

// The count belongs to the whole process and is not reset between tests, so a test has to take the
// value before its call and compare with that, as ToolsCallReportsEachOutcome does.
std::atomic<int> g_echo_calls{0};

// Answers the arguments it was handed, as JSON text.
ToolOutcome echo_tool(const ToolCall& call) {
  ++g_echo_calls;
  return ToolOutcome::answer(call.arguments.dump());
}
ToolOutcome refusing_tool(const ToolCall&) {
  return ToolOutcome::refusal("no id was given");
}
// Runs a statement the store refuses.
ToolOutcome failing_sql_tool(const ToolCall& call) {
  // The table does not exist, so the statement fails inside the lock and the return below is not
  // reached. Were the failure swallowed, the text "unreachable" would come back as a good answer
  // and the "store failure" case would fail.
  db::lock_db(call.db, [](db::Connection& c) { c.exec("SELECT * FROM no_such_table"); });
  return ToolOutcome::answer("unreachable");
}

// The nullptr row is a name the dispatcher knows but cannot run, which has to be told apart from a
// name with no row at all. The names are lower case so that "Echo" can show that matching is
// exact.
const ToolTable kTools = {{"echo", echo_tool},
                          {"refuse", refusing_tool},
                          {"broken_sql", failing_sql_tool},
                          {"not_landed", nullptr}};

// Expects a result, not an RpcError. EXPECT does not stop the test, so after a mismatch the caller
// gets a null json, and an at() on that throws rather than reading made-up values.
json result_of(McpDesk& t, std::string_view method, const json& params, const ToolTable& tools = kTools) {
  McpOutcome out = handle_mcp_request(t.app(), method, params, tools);
  EXPECT_TRUE(std::holds_alternative<json>(out)) << method;
  return std::holds_alternative<json>(out) ? std::get<json>(out) : json();
}

TEST(McpDispatcher, InitializeAnswersTheFixedObjectInKeyOrder) {
  McpDesk t;
  const json out = result_of(
      t, "initialize", json{{"protocolVersion", "2024-11-05"}, {"clientInfo", {{"name", "claude-ai"}}}});
  // nlohmann::json keeps object keys sorted, hence this order. The instructions are pasted in
  // unescaped, so the comparison holds only while that text has no quote, backslash or line break.
  // The client asked for 2024-11-05 and is still answered with 2025-06-18.
  const std::string expect =
      R"({"capabilities":{"tools":{}},"instructions":")" + mcp_instructions() +
      R"(","protocolVersion":"2025-06-18","serverInfo":{"name":"TavenoDesk","version":")" TAVENO_VERSION
      R"("}})";
  EXPECT_EQ(out.dump(), expect);
  EXPECT_EQ(t.read("mcp_last_client"), "claude-ai");
}

TEST(McpDispatcher, InstructionsAreTheFixedTextNamingTheGatewayHost) {
  // Opened in binary so that line ends are compared byte for byte. The ASSERT below stops at a
  // missing or empty fixture, which would otherwise show up as a confusing text mismatch.
  std::ifstream in(std::string(TAVENO_MCP_FIXTURES) + "/instructions.txt", std::ios::binary);
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(mcp_instructions(), golden);
  // Set only after the golden comparison, which needs the usual host. The text was already built
  // once above, so finding the new host in it also shows that it is made afresh on each call.
  testing::GatewayHostOverride host("127.0.0.1:4443");
  EXPECT_NE(mcp_instructions().find("as a signed 127.0.0.1:4443 link. Before"), std::string::npos);
}

TEST(McpDispatcher, LastClientIsStoredOnlyForAStringName) {
  struct Case {
    const char* what;
    json params;
    std::optional<std::string> stored;
  };
  // Each case starts with "before" stored, which tells a value left alone from one overwritten. An
  // empty name is still a string and replaces it, while 42 and null are not strings and do not.
  // The array has no keys to look up and must still get the normal answer.
  const Case cases[] = {
      {"no params", json(), "before"},
      {"no clientInfo", json::object(), "before"},
      {"clientInfo without name", json{{"clientInfo", {{"version", "1"}}}}, "before"},
      {"a number as name", json{{"clientInfo", {{"name", 42}}}}, "before"},
      {"null as name", json{{"clientInfo", {{"name", nullptr}}}}, "before"},
      {"params an array", json::array({1}), "before"},
      {"empty name", json{{"clientInfo", {{"name", ""}}}}, ""},
      {"name kept verbatim", json{{"clientInfo", {{"name", "  Cursor\u00e9 "}}}}, "  Cursor\u00e9 "},
  };
  for (const Case& c : cases) {
    // A new desk for each case, so that a name stored by one cannot satisfy the next.
    McpDesk t;
    t.setting("mcp_last_client", "before");
    const json out = result_of(t, "initialize", c.params);
    EXPECT_EQ(out.at("protocolVersion"), "2025-06-18") << c.what;
    EXPECT_EQ(out.at("instructions"), mcp_instructions()) << c.what;
    EXPECT_EQ(t.read("mcp_last_client"), c.stored) << c.what;
  }
}

TEST(McpDispatcher, InitializeStillAnswersWhenTheNameCannotBeStored) {
  McpDesk t;
  // With the store poisoned the client's name cannot be written. That write is a side matter, so
  // its failure must not cost the client its answer.
  t.poison();
  const json out = result_of(t, "initialize", json{{"clientInfo", {{"name", "x"}}}});
  EXPECT_EQ(out.at("serverInfo").at("name"), "TavenoDesk");
}

TEST(McpDispatcher, MethodsAndTheirAnswers) {
  struct Case {
    const char* method;
    json params;
    std::optional<json> result;  // none: the RpcError below
    RpcError error;
  };
  // Methods are matched exactly: a capital letter or a trailing space makes another method, and
  // the error repeats the name as it came, even when empty. -32601 is JSON-RPC's code for an
  // unknown method. ping ignores whatever params it gets.
  const Case cases[] = {
      {"ping", json(), json::object(), {}},
      {"ping", json{{"anything", {1, 2}}}, json::object(), {}},
      {"tools/list", json(), json{{"tools", mcp_tool_catalogue()}}, {}},
      {"notifications/initialized",
       json(),
       std::nullopt,
       {-32601, "method not found: notifications/initialized"}},
      {"Tools/list", json(), std::nullopt, {-32601, "method not found: Tools/list"}},
      {"resources/list", json(), std::nullopt, {-32601, "method not found: resources/list"}},
      {"ping ", json(), std::nullopt, {-32601, "method not found: ping "}},
      {"", json(), std::nullopt, {-32601, "method not found: "}},
  };
  for (const Case& c : cases) {
    McpDesk t;
    const McpOutcome out = handle_mcp_request(t.app(), c.method, c.params, kTools);
    // The ASSERT in each branch has to come before std::get, which throws when the outcome holds
    // the other alternative.
    if (c.result) {
      ASSERT_TRUE(std::holds_alternative<json>(out)) << c.method;
      EXPECT_EQ(std::get<json>(out), *c.result) << c.method;
    } else {
      ASSERT_TRUE(std::holds_alternative<RpcError>(out)) << c.method;
      EXPECT_EQ(std::get<RpcError>(out), c.error) << c.method;
    }
  }
}

TEST(McpDispatcher, ToolsCallReportsEachOutcome) {
  struct Case {
    const char* what;
    std::optional<std::string> enabled;  // mcp_enabled; none: no row
    json params;
    std::string text;
    bool is_error;
  };
  const std::string off = kSwitchedOffText;
  // Whatever goes wrong with a tool comes back as a result with the error flag set, not as an
  // RpcError. Only the exact text "0" switches tools off, and that is checked before the name, so
  // "nope" then gets the switched-off text and not "unknown tool". Missing arguments become {},
  // but an explicit null reaches the handler as null.
  const Case cases[] = {
      {"answer", std::nullopt, json{{"name", "echo"}, {"arguments", {{"id", 7}}}}, R"({"id":7})", false},
      {"arguments absent: an empty object", std::nullopt, json{{"name", "echo"}}, "{}", false},
      {"arguments null passed on", std::nullopt, json{{"name", "echo"}, {"arguments", nullptr}}, "null",
       false},
      {"arguments a list passed on", std::nullopt, json{{"name", "echo"}, {"arguments", {1, 2}}}, "[1,2]",
       false},
      {"refusal", std::nullopt, json{{"name", "refuse"}}, "no id was given", true},
      {"store failure", std::nullopt, json{{"name", "broken_sql"}},
       "TavenoDesk could not answer that: database error: no such table: no_such_table", true},
      {"row without handler", std::nullopt, json{{"name", "not_landed"}},
       "TavenoDesk could not answer that: This part of TavenoDesk isn't available yet (not_landed).", true},
      {"unknown tool", std::nullopt, json{{"name", "nope"}}, "unknown tool: nope", true},
      {"name compared exactly", std::nullopt, json{{"name", "Echo"}}, "unknown tool: Echo", true},
      {"no params", std::nullopt, json(), "unknown tool: ", true},
      {"name not a string", std::nullopt, json{{"name", 3}}, "unknown tool: ", true},
      {"switched off, known tool", "0", json{{"name", "echo"}}, off, true},
      {"switched off, unknown tool", "0", json{{"name", "nope"}}, off, true},
      {"switched off, no params", "0", json(), off, true},
      {"\"false\" leaves tools on", "false", json{{"name", "echo"}}, "{}", false},
      {"empty text leaves tools on", "", json{{"name", "echo"}}, "{}", false},
      {"\"1\" leaves tools on", "1", json{{"name", "echo"}}, "{}", false},
  };
  for (const Case& c : cases) {
    McpDesk t;
    if (c.enabled) t.setting("mcp_enabled", c.enabled);
    // The text alone would not reveal a handler that ran and had its answer thrown away, so the
    // switched-off cases also compare the count.
    const int calls_before = g_echo_calls;
    const json out = result_of(t, "tools/call", c.params);
    EXPECT_EQ(out, tool_result(c.text, c.is_error)) << c.what << ": " << out.dump();
    if (c.enabled == "0") {
      EXPECT_EQ(g_echo_calls, calls_before) << c.what;
    }
  }
}

TEST(McpDispatcher, APoisonedStoreLeavesToolsOnAndFailsTheToolThatNeedsIt) {
  McpDesk t;
  // The "0" is written while the store still works. Once poisoned, it cannot be read, and an
  // unreadable switch counts as on. echo needs no store and answers; broken_sql fails at the lock,
  // before its missing table matters.
  t.setting("mcp_enabled", "0");
  t.poison();
  EXPECT_EQ(result_of(t, "tools/call", json{{"name", "echo"}}), tool_result("{}", false));
  EXPECT_EQ(result_of(t, "tools/call", json{{"name", "broken_sql"}}),
            tool_result("TavenoDesk could not answer that: poisoned lock: another task failed inside", true));
}

TEST(McpDispatcher, ToolResultKeepsContentBeforeIsErrorAndTextBeforeType) {
  // Compared as dumped text, because comparing json values says nothing about key order.
  EXPECT_EQ(tool_result("hi \"there\"", true).dump(),
            R"({"content":[{"text":"hi \"there\"","type":"text"}],"isError":true})");
}

TEST(McpDispatcher, EveryLandedToolRowIsInTheFrameOrder) {
  const char* const order[] = {
      "search_mail",       "read_message",       "read_attachments", "list_accounts",  "get_attachment",
      "list_recent",       "create_draft",       "update_draft",     "delete_draft",   "get_draft",
      "last_exchange",     "list_drafts",        "list_folders",     "upload_my_file", "list_my_files",
      "get_writing_voice", "get_thread",         "mark_read",        "mark_unread",    "undo_read_change",
      "send_draft",        "request_batch_send", "get_batch"};
  // An ASSERT, because the loop below indexes the table by the length of this list and would read
  // past the end of a shorter one.
  ASSERT_EQ(tool_table().size(), std::size(order));
  for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(tool_table()[i].name, order[i]);
}

TEST(McpDispatcher, EveryDeskToolHasItsHandler) {
  McpDesk t;
  // The tools are called without arguments, so many results may be refusals, and those pass. Only
  // the text the dispatcher gives for a row without a handler counts as a failure.
  for (const ToolRow& row : tool_table()) {
    EXPECT_NE(row.handler, nullptr) << row.name;
    const json result = result_of(t, "tools/call", json{{"name", row.name}}, tool_table());
    EXPECT_EQ(result.dump().find("isn't available yet"), std::string::npos)
        << row.name << ": " << result.dump();
  }
}

TEST(McpDispatcher, IntegerArgumentsCountOnlyAsWholeI64) {
  struct Case {
    const char* arguments;
    std::optional<std::int64_t> id;
  };
  // 9223372036854775808 is one more than INT64_MAX and must give nothing rather than wrap to a
  // negative id. 7.0 is whole but parses as a floating-point number, so it does not count either.
  // The list and the null have no keys, and looking up "id" in them must not throw.
  const Case cases[] = {
      {R"({"id":7})", 7},
      {R"({"id":-9223372036854775808})", INT64_MIN},
      {R"({"id":9223372036854775807})", INT64_MAX},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"({"id":7.0})", std::nullopt},
      {R"({"id":"7"})", std::nullopt},
      {R"({"id":true})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([7])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(int_argument(json::parse(c.arguments), "id"), c.id) << c.arguments;
}

}  // namespace
}  // namespace taveno::mcp
