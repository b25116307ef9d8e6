// The thirteen reading tools and the ten writing and sending tools as outside AI clients reach
// them: the official SDK client over the loopback server and over the built executable's stdio
// bridge, and the Inspector CLI. A reading tool answers the same bytes as the same call made
// in-process on the seeded mailbox; a send goes through the person's box and is delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/sdk_harness.hpp"
#include "mcp/seeded_mailbox.hpp"
#include "mcp/server_fixture.hpp"
#include "platform/confirm_dialog.hpp"
#include "support/build_paths.hpp"
#include "support/smtp_server.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
using testing::SeededMailbox;

struct SdkMailbox {
  SeededMailbox box;
  testing::ClientHome home{box.desk().desk.dir};
  testing::RunningServer server{box.desk().desk.app, McpServerOptions{}};

  SdkMailbox() { box.desk().setting("mcp_mark_enabled", "1"); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/rpc"; }
};

// One call of each tool that changes nothing, so every transport meets the same store.
std::vector<std::pair<std::string, json>> calls_of_every_tool(SeededMailbox& box) {
  const std::int64_t files = box.id(SeededMailbox::kFiles);
  const std::int64_t plain = box.id(SeededMailbox::kPlain);
  return {
      {"search_mail", {{"query", "offer"}}},
      {"list_recent", {{"limit", 5}}},
      {"list_accounts", json::object()},
      {"list_folders", json::object()},
      {"last_exchange", {{"address", "ann@example.org"}}},
      {"read_message", {{"id", plain}}},
      {"get_thread", {{"id", box.id(SeededMailbox::kThreadFirst)}}},
      {"get_writing_voice", json::object()},
      {"read_attachments", {{"id", files}, {"index", 3}}},
      {"get_attachment", {{"id", files}, {"index", 5}}},
      {"mark_read", {{"ids", {424242}}, {"reason", "Nothing to see."}}},
      {"mark_unread", {{"ids", {plain}}, {"reason", "Still unread."}}},
      {"undo_read_change", {{"change_id", 77}}},
  };
}

// Makes `calls` with the SDK client over the loopback server and over the built executable's
// bridge, and checks that each answers `expected`: the same call's result made in-process.
void expect_the_same_over_both_transports(SdkMailbox& t,
                                          const std::vector<std::pair<std::string, json>>& calls,
                                          const std::vector<json>& expected) {
  json script = json::array();
  for (const auto& [name, arguments] : calls)
    script.push_back({{"op", "callTool"}, {"name", name}, {"arguments", arguments}});
  const std::vector<std::vector<std::string>> transports = {
      {"client.mjs", "http", t.url(), t.server.secret()},
      {"client.mjs", "stdio", TAVENO_DESK_EXE, "--mcp-stdio"},
  };
  for (const auto& args : transports) {
    const auto lines = testing::run_node(args, script.dump(), t.home.home);
    ASSERT_GE(lines.size(), calls.size() + 1) << args[1];
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const json got = json::parse(lines[i + 1]);
      ASSERT_TRUE(got.at("ok").get<bool>()) << args[1] << " " << calls[i].first << ": " << lines[i + 1];
      EXPECT_EQ(got.at("result"), expected[i]) << args[1] << " " << calls[i].first;
    }
  }
}

TEST(McpSdkTools, EveryReadingToolAnswersOverBothTransportsAsInProcess) {
  SdkMailbox t;
  const auto calls = calls_of_every_tool(t.box);
  std::vector<json> expected;
  for (const auto& [name, arguments] : calls) {
    const ToolOutcome outcome = t.box.call(name, arguments);
    EXPECT_NE(outcome.kind(), ToolOutcome::Kind::Failure) << name << ": " << outcome.text();
    expected.push_back(tool_result(outcome.text(), outcome.kind() != ToolOutcome::Kind::Answer));
  }
  t.box.exec("DELETE FROM settings WHERE key IN ('mcp_last_request', 'mcp_last_client')");
  const std::string before = t.box.digest();
  expect_the_same_over_both_transports(t, calls, expected);
  // Only the server's own record of the last request and client differs.
  t.box.exec("DELETE FROM settings WHERE key IN ('mcp_last_request', 'mcp_last_client')");
  EXPECT_EQ(t.box.digest(), before);
}

// A stored message whose subject and body hold bytes that are not UTF-8, as an older desk or
// another program may have written them: every listing names it and read_message reads it, those
// bytes shown as U+FFFD, over both transports.
TEST(McpSdkTools, AMessageWithBytesThatAreNotUtf8IsListedAndRead) {
  SdkMailbox t;
  const std::int64_t first = t.box.id(SeededMailbox::kThreadFirst);
  const std::string key = t.box.text("SELECT thread_key FROM messages WHERE id = " + std::to_string(first));
  ASSERT_FALSE(key.empty());
  // "Damaged\xFF offer" and "Broken\xFE text", newest in INBOX and in the thread of "Order 7".
  t.box.exec(
      "INSERT INTO messages (account_id, folder, uid, message_id, from_name, from_addr, subject, snippet, "
      "body_text, to_addrs, date_ts, seen, thread_key) VALUES (1, 'INBOX', 9001, '<damaged@test>', 'Dora', "
      "'dora@example.org', CAST(X'44616D61676564FF206F66666572' AS TEXT), '', "
      "CAST(X'42726F6B656EFE2074657874' AS TEXT), 'me@desk.test', 2000000000, 0, '" +
      key + "')");
  const std::int64_t damaged = t.box.count("SELECT id FROM messages WHERE uid = 9001");
  const std::string named = "\"id\": " + std::to_string(damaged);
  const std::string subject = "Damaged\xef\xbf\xbd offer";
  const std::vector<std::pair<std::string, json>> calls = {
      {"list_recent", json::object()},     {"search_mail", {{"query", "damaged"}}},
      {"get_thread", {{"id", first}}},     {"last_exchange", {{"address", "dora@example.org"}}},
      {"read_message", {{"id", damaged}}},
  };
  std::vector<json> expected;
  for (const auto& [name, arguments] : calls) {
    const std::string text = testing::answer(t.box.call(name, arguments));
    EXPECT_NE(text.find(name == "last_exchange" ? std::string("\"id\": ") + std::to_string(damaged) : named),
              std::string::npos)
        << name << ": " << text;
    EXPECT_NE(text.find(subject), std::string::npos) << name << ": " << text;
    EXPECT_TRUE(core::is_valid_utf8(text)) << name;
    expected.push_back(tool_result(text, false));
  }
  EXPECT_NE(testing::answer(t.box.call("read_message", {{"id", damaged}})).find("Broken\xef\xbf\xbd text"),
            std::string::npos);
  expect_the_same_over_both_transports(t, calls, expected);
}

TEST(McpSdkTools, InspectorSearchesWithAToolArgument) {
  SdkMailbox t;
  const ToolOutcome in_process = t.box.call("search_mail", {{"query", "plain offer"}});
  ASSERT_EQ(in_process.kind(), ToolOutcome::Kind::Answer) << in_process.text();
  const std::string cli_dir = testing::kClientDir + "/node_modules/@modelcontextprotocol/inspector-cli/build";
  const std::filesystem::path out_file = t.home.home / "inspector.out";
  // Written to a file: the Inspector exits before a pipe has taken all of its output.
  const std::vector<std::string> shell = {
      "-e",
      "const {spawnSync}=require('node:child_process');const fs=require('node:fs');"
      "const fd=fs.openSync(process.argv[1],'w');"
      "const r=spawnSync('node',process.argv.slice(2),{stdio:['ignore',fd,'inherit']});"
      "process.exit(r.status??1)",
      out_file.string(),
      "index.js",
      t.url(),  // before the options: --tool-arg takes every value after it
      "--transport",
      "http",
      "--header",
      "Authorization: Bearer " + t.server.secret(),
      "--method",
      "tools/call",
      "--tool-name",
      "search_mail",
      "--tool-arg",
      "query=plain offer"};
  testing::run_node(shell, "", t.home.home, {}, cli_dir);
  std::ifstream in(out_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto begin = text.find('{');
  ASSERT_NE(begin, std::string::npos) << text;
  const json called = json::parse(text.substr(begin));
  EXPECT_EQ(called.at("content").at(0).at("text"), in_process.text()) << text;
  EXPECT_EQ(called.value("isError", false), false);
}

// The number of times `piece` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
    ++n;
  return n;
}

// An outside AI naming a thousand recipients, or five hundred bare "@", in one create_draft, over
// a store the size of a busy desk's: each call is answered or refused while the store lock is held
// for moments only, and a second client's list_recent is answered meanwhile. An address given many
// times is warned about once.
TEST(McpSdkTools, ADraftToAThousandRecipientsHoldsTheStoreLockOnlyForMoments) {
  SdkMailbox t;
  ASSERT_EQ(
      t.box.call("create_draft", {{"to", "first@farm.test"}, {"subject", "First"}, {"body", "Hi"}}).kind(),
      ToolOutcome::Kind::Answer);
  // 5,000 sent mails to 2,000 buyers, 1,000 of the AI's drafts and 200 scheduled mails, written on a
  // connection of their own so that their writing stays out of the lock figures.
  {
    db::Connection raw = db::open_store(t.box.desk().desk.dir.data_dir());
    raw.exec(
        "BEGIN; "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) INSERT INTO messages "
        "(account_id, folder, uid, message_id, from_addr, to_addrs, subject, snippet, date_ts) SELECT 1, "
        "'SENT', "
        "100000 + i, '<bulk' || i || '@desk.test>', 'me@desk.test', 'Buyer <buyer' || (i % 2000) || "
        "'@shop.test>', 'Price list ' || i, '', 1700000000 + i FROM n; "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) INSERT INTO drafts "
        "(to_addrs, subject, body, author) SELECT 'buyer' || i || '@shop.test', 'Offer', 'Hello.', 'mcp' "
        "FROM n; "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) INSERT INTO outbox "
        "(account_id, to_addrs, subject, body, send_at, status) SELECT 1, 'buyer' || i || '@shop.test', 's', "
        "'b', 1, 'pending' FROM n; "
        "COMMIT");
  }
  const std::int64_t ai_drafts = t.box.count("SELECT COUNT(*) FROM drafts WHERE author = 'mcp'");
  ASSERT_EQ(ai_drafts, 1001);

  std::string fifty, thousand, bare;
  for (int i = 0; i < 1000; ++i) {
    fifty += (i ? ", " : "") + std::string("Buyer ") + std::to_string(i % 50) + " <BUYER" +
             std::to_string(i % 50) + "@shop.test>";
    thousand += (i ? ";" : "") + std::string("buyer") + std::to_string(i) + "@shop.test";
  }
  for (int i = 0; i < 500; ++i) bare += i ? ",@" : "@";
  ASSERT_EQ(bare.size(), 999u);

  json drafting = json::array();
  for (const std::string& to : {fifty, thousand, bare})
    drafting.push_back({{"op", "callTool"},
                        {"name", "create_draft"},
                        {"arguments", {{"to", to}, {"subject", "Spring list"}, {"body", "Hello."}}}});
  json listing = json::array();
  for (int i = 0; i < 10; ++i)
    listing.push_back({{"op", "callTool"}, {"name", "list_recent"}, {"arguments", {{"limit", 5}}}});

  // The second client lists the newest mail over and over while the first one drafts.
  std::vector<std::string> drafted, listed;
  const std::vector<std::string> http = {"client.mjs", "http", t.url(), t.server.secret()};
  std::thread second([&] { listed = testing::run_node(http, listing.dump(), t.home.home); });
  drafted = testing::run_node(http, drafting.dump(), t.home.home);
  second.join();

  ASSERT_EQ(listed.size(), 11u);
  for (std::size_t i = 1; i < listed.size(); ++i) {
    const json got = json::parse(listed[i]);
    ASSERT_TRUE(got.at("ok").get<bool>()) << listed[i];
    EXPECT_EQ(got.at("result").value("isError", false), false) << listed[i];
  }
  ASSERT_EQ(drafted.size(), 4u);
  auto result_of = [&](std::size_t line) {
    const json got = json::parse(drafted[line]);
    EXPECT_TRUE(got.at("ok").get<bool>()) << drafted[line];
    return got.at("result");
  };

  // Fifty buyers named twenty times each: each one's warnings once, with the person's last mail to them.
  const json first = result_of(1);
  ASSERT_EQ(first.value("isError", false), false) << first;
  const std::string warning =
      json::parse(first.at("content").at(0).at("text").get<std::string>()).at("warning");
  EXPECT_EQ(occurrences(warning, "The person already wrote to "), 50u);
  EXPECT_EQ(occurrences(warning, "You already have draft "), 50u);
  EXPECT_EQ(occurrences(warning, "An email to "), 50u);
  const std::int64_t last_to_7 = t.box.count("SELECT id FROM messages WHERE uid = 104007");
  const std::int64_t draft_to_7 = t.box.count("SELECT id FROM drafts WHERE to_addrs = 'buyer7@shop.test'");
  const std::int64_t outbox_7 = t.box.count("SELECT id FROM outbox WHERE to_addrs = 'buyer7@shop.test'");
  EXPECT_EQ(occurrences(warning, "The person already wrote to buyer7@shop.test on " +
                                     core::unix_to_rfc3339(1700000000 + 4007) + " (message " +
                                     std::to_string(last_to_7) +
                                     ", \"Price list 4007\") and has no message from them since. Read it "
                                     "before sending this. You already have draft " +
                                     std::to_string(draft_to_7) + " to buyer7@shop.test. get_draft " +
                                     std::to_string(draft_to_7) +
                                     " shows it. An email to buyer7@shop.test is already scheduled to send "
                                     "(outbox " +
                                     std::to_string(outbox_7) + ")."),
            1u)
      << warning.substr(0, 2000);

  // A thousand different buyers: refused before anything is written.
  const json second_draft = result_of(2);
  EXPECT_EQ(second_draft.value("isError", false), true);
  EXPECT_EQ(
      second_draft.at("content").at(0).at("text"),
      "create_draft takes at most 500 recipients in to, cc and bcc together; this one names 1000. Write "
      "one draft for each group of people.");
  EXPECT_EQ(t.box.count("SELECT COUNT(*) FROM drafts WHERE author = 'mcp'"), ai_drafts + 2);

  // Five hundred bare "@" are one address, found in every other draft of the AI's.
  const json third = result_of(3);
  ASSERT_EQ(third.value("isError", false), false) << third;
  const std::string at_warning =
      json::parse(third.at("content").at(0).at("text").get<std::string>()).at("warning");
  EXPECT_EQ(occurrences(at_warning, "You already have draft "), static_cast<std::size_t>(ai_drafts + 1));
  EXPECT_EQ(occurrences(at_warning, "An email to @ is already scheduled"), 200u);
  EXPECT_EQ(occurrences(at_warning, "The person already wrote to "), 0u);

  // The store lock's figures of every place these calls hold it.
  for (const char* file : {"src/mcp/tools/routines.hpp", "src/mcp/tools/draft_writing.cpp",
                           "src/mcp/tools/search_tools.cpp", "src/db/long_walks.cpp", "src/db/long_walks.hpp",
                           "src/mcp/dispatcher.cpp", "src/db/db.cpp", "src/mail/compose/drafts.cpp"}) {
    const db::FileHolds holds = db::holds_in(file);
    EXPECT_LT(holds.longest, db::kHoldGoal) << file << " at " << holds.longest_site;
  }
  EXPECT_GT(db::holds_in("src/mcp/tools/routines.hpp").holds, 0);
}

// The person pressing "Send it" every time, counting the boxes.
class AlwaysYes final : public platform::ConfirmDialog {
 public:
  std::atomic<int> shown{0};
  std::optional<bool> confirm(const std::string&, const std::string&, const std::string&,
                              const std::string&) override {
    ++shown;
    return true;
  }
};

TEST(McpSdkTools, TheWritingAndSendingToolsOverBothTransports) {
  SdkMailbox t;
  testkit::SmtpRelay relay{t.box.server()};
  t.box.exec("UPDATE accounts SET smtp_port = " + std::to_string(relay.starttls_port()) + " WHERE id = 1");
  t.box.desk().setting("mcp_send_enabled", "1");
  auto person = std::make_shared<AlwaysYes>();
  t.box.app().state().manage(
      std::make_shared<platform::SendConfirmation>(platform::SendConfirmation{person, nullptr}));
  t.box.call("get_batch", {{"batch_id", 0}});  // makes the batch tables
  const std::vector<std::vector<std::string>> transports = {
      {"client.mjs", "http", t.url(), t.server.secret()},
      {"client.mjs", "stdio", TAVENO_DESK_EXE, "--mcp-stdio"},
  };
  const std::string pdf = core::base64_encode("%PDF-1.4 sdk");
  std::size_t sends = 0;
  for (const auto& args : transports) {
    const std::int64_t draft =
        t.box.count("SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'drafts'") + 1;
    const std::int64_t batch =
        t.box.count("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'send_batches'), 0)") + 1;
    const std::string d = std::to_string(draft), next = std::to_string(draft + 1), b = std::to_string(batch);
    const std::vector<std::pair<std::string, json>> calls = {
        {"create_draft", {{"to", "buyer@farm.test"}, {"subject", "SDK"}, {"body", "Hi"}}},
        {"update_draft", {{"draft_id", draft}, {"body", "Hello"}}},
        {"get_draft", {{"draft_id", draft}}},
        {"list_drafts", json::object()},
        {"upload_my_file", {{"filename", "p.pdf"}, {"base64", pdf}}},
        {"list_my_files", json::object()},
        {"send_draft", {{"draft_id", draft}}},
        {"create_draft", {{"to", "other@farm.test"}, {"subject", "Batch"}, {"body", "Hi"}}},
        {"request_batch_send", {{"draft_ids", {draft + 1}}, {"label", "SDK"}}},
        {"get_batch", {{"batch_id", batch}}},
        {"delete_draft", {{"draft_id", draft + 1}}},
    };
    const std::vector<std::string> expected_start = {
        "{\n  \"draft_id\": " + d,
        "Draft " + d +
            " updated: to buyer@farm.test, subject \"SDK\", 0 attachment(s). Nothing has been sent.",
        "{",
        "{",
        "Added p.pdf (application/pdf, 12 bytes) to My files as file ",
        "[",
        "Sent from " + testkit::Dovecot::user() + " to buyer@farm.test: \"SDK\", message id <",
        "{\n  \"draft_id\": " + next,
        "Batch " + b + " \"SDK\" holds 1 drafts and is waiting",
        "Batch " + b + " \"SDK\": waiting for the person to approve it",
        "Draft " + next + " deleted from TavenoDesk's Drafts. No email was touched.",
    };
    json script = json::array();
    for (const auto& [name, arguments] : calls)
      script.push_back({{"op", "callTool"}, {"name", name}, {"arguments", arguments}});
    const auto lines = testing::run_node(args, script.dump(), t.home.home);
    ASSERT_GE(lines.size(), calls.size() + 1) << args[1];
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const json got = json::parse(lines[i + 1]);
      ASSERT_TRUE(got.at("ok").get<bool>()) << args[1] << " " << calls[i].first << ": " << lines[i + 1];
      const json& result = got.at("result");
      EXPECT_EQ(result.value("isError", false), false)
          << args[1] << " " << calls[i].first << ": " << lines[i + 1];
      const std::string text = result.at("content").at(0).at("text");
      EXPECT_TRUE(text.starts_with(expected_start[i])) << args[1] << " " << calls[i].first << ": " << text;
    }
    EXPECT_NE(json::parse(lines[3]).dump().find("Hello"), std::string::npos);
    EXPECT_EQ(relay.wait_deliveries(++sends).size(), sends) << args[1];
  }
  EXPECT_EQ(person->shown, 2);
  EXPECT_EQ(relay.deliveries().size(), 2u);
}

}  // namespace
}  // namespace taveno::mcp
