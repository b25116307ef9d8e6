// The desk's MCP server as outside AI clients meet it: the official SDK client and the MCP
// Inspector CLI, over loopback HTTP with the bearer secret and over the built executable's stdio
// bridge started with only HOME and PATH. The server runs in-process over a fresh store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/dispatcher.hpp"
#include "mcp/sdk_harness.hpp"
#include "mcp/server_fixture.hpp"
#include "support/build_paths.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAVENO_MCP_FIXTURES) + "/" + name, std::ios::binary);
  // A fixture that can't be opened reads as an empty string, so the failure shows later, in the
  // comparison or in json::parse.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using testing::ClientHome;
using testing::kClientDir;
using testing::run_node;

struct SdkDesk : testing::ServerDesk {
  // Built from the base class's desk, which therefore exists first and is destroyed after this
  // home folder and its .config link are gone.
  ClientHome home{desk.dir};
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/rpc"; }
  std::vector<std::string> http_args(const std::string& secret) const {
    return {"client.mjs", "http", url(), secret};
  }
  std::vector<std::string> stdio_args() const {
    return {"client.mjs", "stdio", TAVENO_DESK_EXE, "--mcp-stdio"};
  }
};

// The order is fixed: expect_the_session finds each answer by its index, so "nope" at index 2 is
// checked on lines[3].
const json kCalls = json::array({
    json{{"op", "ping"}},
    json{{"op", "listTools"}},
    json{{"op", "callTool"}, {"name", "nope"}, {"arguments", json::object()}},
    json{{"op", "callTool"}, {"name", "search_mail"}, {"arguments", {{"query", "x"}}}},
    json{{"op", "callTool"}, {"name", "count"}},
});

void expect_the_session(const std::vector<std::string>& lines, const std::string& what) {
  // One connection line and five answers make six. It is a minimum because the stdio run prints
  // one more. A failed ASSERT here leaves only this function, and the calling test goes on.
  ASSERT_GE(lines.size(), 6u) << what;
  const json connected = json::parse(lines[0]);
  ASSERT_TRUE(connected.at("ok").get<bool>()) << what << " " << lines[0];
  EXPECT_EQ(connected.at("result").at("server"), (json{{"name", "TavenoDesk"}, {"version", TAVENO_VERSION}}))
      << what;
  EXPECT_EQ(connected.at("result").at("instructions"), mcp_instructions()) << what;
  EXPECT_EQ(json::parse(lines[1]), (json{{"ok", true}, {"result", json::object()}})) << what;
  const json listed = json::parse(lines[2]);
  // Compared as text, so the fixture must match the two-space indent, the sorted keys that json
  // dumps, the order of the tools and the final newline.
  EXPECT_EQ(listed.at("result").at("tools").dump(2) + "\n", fixture("catalogue.json")) << what;
  EXPECT_EQ(json::parse(lines[3]).at("result"), tool_result("unknown tool: nope", true)) << what;
  EXPECT_EQ(
      json::parse(lines[4]).at("result"),
      tool_result(
          "TavenoDesk could not answer that: This part of TavenoDesk isn't available yet (search_mail).",
          true))
      << what;
  EXPECT_EQ(json::parse(lines[5]).at("result"), tool_result("counted", false)) << what;
}

TEST(McpSdkClient, HttpSession) {
  SdkDesk t;
  expect_the_session(run_node(t.http_args(t.secret()), kCalls.dump(), t.home.home), "http");
  EXPECT_EQ(t.read("mcp_last_client"), "sdk-test-client");
}

TEST(McpSdkClient, StdioSessionThroughTheBuiltExecutable) {
  SdkDesk t;
  const auto lines = run_node(t.stdio_args(), kCalls.dump(), t.home.home);
  expect_the_session(lines, "stdio");
  // Checked again before lines[6] is read, since expect_the_session may have returned early and
  // asks for only six lines.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(json::parse(lines[6]).at("result").at("stderr"), "") << "the bridge wrote to standard error";
}

TEST(McpSdkClient, SwitchedOffToolsAnswerTheSwitchText) {
  SdkDesk t;
  t.setting("mcp_enabled", "0");
  const json calls =
      json::array({json{{"op", "callTool"}, {"name", "count"}}, json{{"op", "callTool"}, {"name", "nope"}}});
  for (const auto& args : {t.http_args(t.secret()), t.stdio_args()}) {
    const auto lines = run_node(args, calls.dump(), t.home.home);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[1]).at("result"), tool_result(kSwitchedOffText, true)) << args[1];
    // An unknown name also gets the switch text, not "unknown tool: nope", so a switched-off desk
    // doesn't reveal which tools exist.
    EXPECT_EQ(json::parse(lines[2]).at("result"), tool_result(kSwitchedOffText, true)) << args[1];
  }
  EXPECT_EQ(testing::g_counted_calls, 0);
}

TEST(McpSdkClient, WithoutTheBearerTheConnectionIsRefused) {
  SdkDesk t;
  const auto lines = run_node(t.http_args("-"), "[]", t.home.home);
  // With an empty script the refused connection is the only line. run_node also expects exit
  // status 0, so the client has to report the refusal and end normally.
  ASSERT_EQ(lines.size(), 1u);
  const json out = json::parse(lines[0]);
  EXPECT_FALSE(out.at("ok").get<bool>());
  const std::string error = out.at("error");
  EXPECT_EQ(out.at("code"), 401) << error;
  EXPECT_NE(error.find(R"({"error":"unauthorised"})"), std::string::npos) << error;
}

TEST(McpSdkClient, TheSameBridgeAnswersAfterTheDeskRestarts) {
  testing::McpDesk t;
  ClientHome home(t.desk.dir);
  auto server =
      std::make_unique<testing::RunningServer>(t.desk.app, McpServerOptions{&testing::test_tools()});
  const fs::path go = home.home / "restarted";
  const json calls = json::array({json{{"op", "ping"}}, json{{"op", "pause"}, {"until", go.string()}},
                                  json{{"op", "callTool"}, {"name", "count"}}});
  // The callback runs inside run_node's read loop, while node and its bridge are still alive, so
  // the restart falls in the middle of one session.
  const auto lines = run_node({"client.mjs", "stdio", TAVENO_DESK_EXE, "--mcp-stdio"}, calls.dump(),
                              home.home, [&](const std::string& l) {
                                if (l.find("\"paused\"") == std::string::npos) return;
                                // Destroyed before the new one is built; assigning alone would
                                // construct the second server while the first still ran.
                                server.reset();
                                server = std::make_unique<testing::RunningServer>(
                                    t.desk.app, McpServerOptions{&testing::test_tools()});
                                // Written last, so the file the pause names appears only once the
                                // new server is up. The temporary stream closes at the end of this
                                // statement.
                                std::ofstream(go) << "go";
                              });
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(json::parse(lines[3]).at("result"), tool_result("counted", false));
}

TEST(McpSdkClient, InspectorListsTheToolsOverBothTransports) {
  SdkDesk t;
  // The Inspector finds its own package.json relative to the folder it runs in.
  const std::string cli_dir = kClientDir + "/node_modules/@modelcontextprotocol/inspector-cli/build";
  const std::string cli = "index.js";
  const std::vector<std::vector<std::string>> runs = {
      {cli, "--transport", "http", "--header", "Authorization: Bearer " + t.secret(), "--method",
       "tools/list", t.url()},
      {cli, "--method", "tools/list", TAVENO_DESK_EXE, "--mcp-stdio"},
  };
  const json golden = json::parse(fixture("catalogue.json"));
  std::vector<std::string> names;
  for (const json& tool : golden) names.push_back(tool.at("name"));
  for (const auto& args : runs) {
    // Written to a file: the Inspector exits before a pipe has taken all of its output.
    const fs::path out_file = t.home.home / "inspector.out";
    // Under node -e, process.argv[1] is the first argument after the script, here the output file,
    // and slice(2) is the Inspector's own command line. A child ended by a signal has a null
    // status, which becomes exit code 1 and fails run_node's check.
    std::vector<std::string> shell = {
        "-e",
        "const {spawnSync}=require('node:child_process');const fs=require('node:fs');"
        "const fd=fs.openSync(process.argv[1],'w');"
        "const r=spawnSync('node',process.argv.slice(2),{stdio:['ignore',fd,'inherit']});"
        "process.exit(r.status??1)",
        out_file.string()};
    shell.insert(shell.end(), args.begin(), args.end());
    run_node(shell, "", t.home.home, {}, cli_dir);
    std::ifstream in(out_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Skips whatever is printed ahead of the JSON object; from the brace on, the text must parse
    // as a single value.
    const auto begin = text.find('{');
    ASSERT_NE(begin, std::string::npos) << text;
    const json listed = json::parse(text.substr(begin));
    std::vector<std::string> got;
    for (const json& tool : listed.at("tools")) got.push_back(tool.at("name"));
    EXPECT_EQ(got, names) << args[1];
  }
}

}  // namespace
}  // namespace taveno::mcp
