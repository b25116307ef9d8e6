// The sidebar's folder counts as the page asks for them, through the desk's real command table:
// against a private Dovecot with a parent folder that holds only subfolders, and scripted
// servers that refuse or fall silent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "core/app_handle.hpp"
#include "core/state_registry.hpp"
#include "mail/connections.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/event_recorder.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail {
namespace {

using sync::testing::SyncStore;
using testkit::Dovecot;
using testkit::expect_line;
using testkit::send_bytes;

// Sends `folder_counts` through call_command and compares the JSON text that comes back. Each test
// gives store_ an account whose port belongs to a private Dovecot or to a scripted IMAP server, so
// the account must be added before the call. SetUp publishes the store's database in the registry
// of app_ first, because the command is reached through that handle. The deadline scale is shared
// by the whole process, so TearDown puts it back to full length after each test.
class FolderCounts : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no command runs without a registered
  // store.
  void SetUp() override { ASSERT_TRUE(app_->registry.manage(store_.shared_db())); }
  void TearDown() override { net::set_deadline_scale(1.0); }

  testkit::Outcome call(const nlohmann::json& args) {
    return testkit::call_command("folder_counts", args, app_);
  }

  SyncStore store_;
  std::shared_ptr<testkit::RecordingApp> app_ = std::make_shared<testkit::RecordingApp>();
};

// The greeting and sign-in every scripted account below starts with.
std::vector<testkit::ScriptStep> signed_in() {
  // LOGIN uses up tag a1, so a script that goes on from here must expect a2 next. Capabilities
  // come with both the greeting and the sign-in answer, and no step expects a separate CAPABILITY
  // command.
  return {send_bytes("* OK [CAPABILITY IMAP4rev1] hi\r\n"),
          expect_line("a1 LOGIN \"fake@example.org\" \"pw\""),
          send_bytes("a1 OK [CAPABILITY IMAP4rev1] in\r\n")};
}

TEST_F(FolderCounts, ListsEveryOpenableFolderInTheServersOrder) {
  Dovecot server;
  // Only the child is created by name, which leaves Parent as a level in the hierarchy that cannot
  // be selected.
  ASSERT_EQ(server.doveadm({"mailbox", "create", "-u", Dovecot::user(), "Parent/Child"}).status, 0);
  // Three messages go into INBOX and one of them is already \Seen, hence total 3 and unread 2
  // below. Archive gets a single seen message, hence 1 and 0.
  server.save("INBOX", testkit::sample_message("one", "Tue, 1 Dec 2026 10:00:00 +0000"));
  server.save("INBOX", testkit::sample_message("two", "Tue, 1 Dec 2026 11:00:00 +0000"), "\\Seen");
  server.save("INBOX", testkit::sample_message("three", "Tue, 1 Dec 2026 12:00:00 +0000"));
  server.save("Archive", testkit::sample_message("kept", "Tue, 1 Dec 2026 09:00:00 +0000"), "\\Seen");
  store_.add_account(1, Dovecot::user(), server.port(), Dovecot::password());
  // Taken before the call, as the check at the end compares against this number and not against
  // zero.
  const std::size_t cached = cached_connection_count();

  const testkit::Outcome out = call({{"accountId", 1}});
  ASSERT_TRUE(out.ok) << out.text;
  const nlohmann::ordered_json folders = nlohmann::ordered_json::parse(out.text);
  // Indexing by name frees the checks below from the listing order, while ordered_json keeps each
  // folder's fields in the order they were sent, so dump() also checks the field order.
  nlohmann::ordered_json by_name = nlohmann::ordered_json::object();
  for (const auto& f : folders) {
    by_name[f["name"].get<std::string>()] = f;
  }
  // The parent that cannot be opened is left out, not listed with zeros.
  EXPECT_EQ(by_name.count("Parent"), 0u) << out.text;
  ASSERT_EQ(by_name.count("Parent/Child"), 1u) << out.text;
  EXPECT_EQ(by_name["INBOX"].dump(), R"({"name":"INBOX","kind":"inbox","total":3,"unread":2})");
  EXPECT_EQ(by_name["Archive"].dump(), R"({"name":"Archive","kind":null,"total":1,"unread":0})");
  EXPECT_EQ(by_name["Sent"]["kind"], "sent");
  EXPECT_EQ(by_name["Drafts"]["kind"], "drafts");
  EXPECT_EQ(by_name["Trash"].dump(), R"({"name":"Trash","kind":"trash","total":0,"unread":0})");
  EXPECT_TRUE(by_name["Junk"]["kind"].is_null());
  // Checked on the parsed array, because operator[] on by_name adds a null entry for a name that
  // is missing. Seven of the eight folders are named above; the number catches an extra one.
  EXPECT_EQ(folders.size(), 8u) << out.text;

  // Its own connection was signed out, and no shared one was left behind.
  EXPECT_EQ(cached_connection_count(), cached);
  bool logged_out = false;
  for (const std::string& line : server.commands()) {
    if (line.find("LOGOUT") != std::string::npos) logged_out = true;
  }
  EXPECT_TRUE(logged_out);
}

// The two folders reach zero in different ways. Orders is selected without an EXISTS line and its
// search finds nothing, so it gets 0 and 0. INBOX reports 5 messages but its search is answered
// NO, so it keeps total 5 with unread 0 and the command still succeeds.
TEST_F(FolderCounts, KeepsTheListingOrderAndCountsAFailedUnreadSearchAsZero) {
  std::vector<testkit::ScriptStep> script = signed_in();
  // INBOX comes last in this server's listing and stays there.
  for (testkit::ScriptStep step :
       {expect_line("a2 LIST \"\" \"*\""),
        send_bytes("* LIST (\\HasNoChildren) \"/\" \"Orders\"\r\n"
                   "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\na2 OK done\r\n"),
        expect_line("a3 SELECT \"Orders\""), send_bytes("a3 OK [READ-WRITE] selected\r\n"),
        expect_line("a4 UID SEARCH UNSEEN"), send_bytes("* SEARCH\r\na4 OK done\r\n"),
        expect_line("a5 SELECT \"INBOX\""), send_bytes("* 5 EXISTS\r\na5 OK [READ-WRITE] selected\r\n"),
        expect_line("a6 UID SEARCH UNSEEN"), send_bytes("a6 NO search refused\r\n"), expect_line("a7 LOGOUT"),
        send_bytes("* BYE\r\na7 OK bye\r\n")}) {
    script.push_back(step);
  }
  testkit::ScriptedImapServer server(script);
  store_.add_account(1, "fake@example.org", server.port(), "pw");
  const testkit::Outcome out = call({{"accountId", 1}});
  ASSERT_TRUE(out.ok) << out.text;
  // The whole text is compared, so the order of the folders and of their fields counts too.
  EXPECT_EQ(
      out.text,
      R"([{"name":"Orders","kind":null,"total":0,"unread":0},{"name":"INBOX","kind":"inbox","total":5,"unread":0}])");
  // The script has to run to its end before mismatch() is read, or the LOGOUT exchange might not
  // be covered yet.
  server.wait_done();
  EXPECT_EQ(server.mismatch(), "");
}

TEST_F(FolderCounts, FailuresAnswerTheirTexts) {
  // Scaled by 0.05, a deadline of 15 s lasts 0.75 s, yet the expected text for the silent server
  // still names 15s.
  net::set_deadline_scale(0.05);
  std::vector<testkit::ScriptStep> refusing = signed_in();
  refusing.push_back(expect_line("a2 LIST \"\" \"*\""));
  refusing.push_back(send_bytes("a2 NO [SERVERBUG] listing broke\r\n"));
  refusing.push_back(testkit::stall());
  testkit::ScriptedImapServer lists_nothing(refusing);
  // This server does not even send a greeting, so account 2 fails before any sign-in.
  testkit::ScriptedImapServer silent({testkit::stall()});
  store_.add_account(1, "fake@example.org", lists_nothing.port(), "pw");
  store_.add_account(2, "quiet@example.org", silent.port(), "pw");

  struct Case {
    nlohmann::json args;
    std::string starts;  // the error's JSON text begins so
    std::string holds;
  };
  // One case for each stage that can fail: the server's refusal, its silence, an account the store
  // does not hold, and an argument of the wrong type. Each error is itself a JSON string, which is
  // why the expected texts begin with an escaped quote.
  const Case cases[] = {
      {{{"accountId", 1}}, "\"imap error: ", "listing broke"},
      {{{"accountId", 2}},
       "\"imap error: the connection to 127.0.0.1 did not finish within 15s. The mail server took the "
       "connection and then went quiet.\"",
       ""},
      {{{"accountId", 9}}, "\"database error: Query returned no rows\"", ""},
      {{{"accountId", "1"}},
       "\"invalid args `accountId` for command `folder_counts`: invalid type: string \\\"1\\\", expected "
       "i64\"",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const testkit::Outcome out = call(c.args);
    EXPECT_FALSE(out.ok);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(out.text.rfind(c.starts, 0), 0u) << out.text;
    EXPECT_NE(out.text.find(c.holds), std::string::npos) << out.text;
  }
}

}  // namespace
}  // namespace taveno::mail
