// send_message end to end against the scripted SMTP server and a real store: its log lines, the
// follow-up hooks in order (and none after a failure), the engine row, and the strict reading
// of its input.
#include <gtest/gtest.h>

#include <memory>

#include "app/dispatch_harness.hpp"
#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "db/json_reader.hpp"
#include "db/store_test_util.hpp"
#include "engine/link_queue.hpp"
#include "mail/compose/send_command.hpp"
#include "support/fake_clock.hpp"
#include "support/recording_credentials.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::compose {
namespace {

using App = testkit::TestApp;

// Fixture that runs send_message against a live scripted SMTP server and a real store, while the
// account lookup, the password and the follow-ups are lambdas. Those lambdas capture this and
// share calls_, secret_fails_ and mark_fails_, so a test steers a send by setting a flag before
// calling it.
class SendCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    // The clock is installed by address, so TearDown must uninstall it before clock_ is destroyed.
    // Times in the log lines are exact because this clock moves only when told to.
    core::install_clock(&clock_);
    db_ = std::make_unique<db::Db>(store_.open_upgraded());
    hooks_.load_account = [this](db::Connection&, std::int64_t id) {
      if (id != 4) throw core::AppError::db("Query returned no rows");
      SendAccount a;
      a.id = 4;
      a.name = "Ann";
      a.email = "ann@shop.test";
      a.smtp_host = "127.0.0.1";
      a.smtp_port = server_.port();
      return a;
    };
    credentials_->on_password = [this](const SendAccount&) {
      if (secret_fails_) {
        // Moves time on before throwing, so the failure line has a non-zero duration to report.
        clock_.advance(std::chrono::milliseconds(2500));
        throw core::AppError::keyring("No matching entry found in secure storage");
      }
      return std::string("pw");
    };
    hooks_.services.file_sent_copy = [this](const SendAccount&, std::shared_ptr<const std::string>) {
      calls_.push_back("sent copy");
    };
    hooks_.mark_thread_replied = [this](core::AppHandle&, std::int64_t id, const std::string& message_id) {
      // Recorded before the possible throw, so a refused mark still shows up in calls_.
      calls_.push_back("mark " + std::to_string(id) + " " + message_id);
      if (mark_fails_) throw core::AppError::imap("flag update refused");
    };
    hooks_.spawn_sent_sync_after_send = [this](core::AppHandle&, std::int64_t id) {
      calls_.push_back("sent sync " + std::to_string(id));
    };
    // Granted for every test, so a count of 0 from engine_rows() cannot be put down to a missing
    // grant.
    hooks_.has_engine_grant = [] { return true; };
  }
  void TearDown() override { core::install_clock(nullptr); }

  // Leaves cc, bcc, html, in_reply_to and attachments unset, which the start line shows as cc=-,
  // bcc=no, html=false and attachments=0.
  static db::SendInput input() {
    db::SendInput in;
    in.account_id = 4;
    in.to = "bob@farm.test";
    in.subject = "Hello";
    in.body = "Hi";
    return in;
  }
  // Returns every matching line logged so far, not just those of the latest send, so callers index
  // past earlier ones or take back().
  std::vector<std::string> send_lines() {
    std::vector<std::string> out;
    for (auto& line : db::testing::debug_log_messages())
      if (line.starts_with("send_message[")) out.push_back(line);
    return out;
  }
  std::int64_t engine_rows() {
    return db::lock_db(*db_, [](db::Connection& c) {
      return db::testing::query_int(c, "SELECT COUNT(*) FROM engine_link_queue");
    });
  }

  testkit::FakeClock clock_;
  // Declared before db_ because members are destroyed in reverse order: the database closes before
  // its directory object goes.
  db::testing::StoreDir store_;
  std::unique_ptr<db::Db> db_;
  testkit::FakeSmtpServer server_;
  App app_;
  SendHooks hooks_;
  testkit::ScopedCredentials credentials_;
  std::vector<std::string> calls_;
  bool secret_fails_ = false;
  bool mark_fails_ = false;
};

TEST_F(SendCommandTest, StartLinesForEachInputShape) {
  struct Case {
    std::function<void(db::SendInput&)> set;
    std::string line;
  } cases[] = {
      {[](db::SendInput&) {},
       "send_message[4]: to='bob@farm.test' cc=- bcc=no html=false attachments=0 (~0 KB decoded) via "
       "127.0.0.1:"},
      {[](db::SendInput& in) { in.cc = ""; },
       "send_message[4]: to='bob@farm.test' cc= bcc=no html=false attachments=0 (~0 KB decoded) via "
       "127.0.0.1:"},
      {[](db::SendInput& in) {
         // Presence counts, not content: a blank bcc logs yes and an empty html logs true. The Bcc
         // value itself is not printed, unlike To and Cc.
         in.cc = "c@x.test";
         in.bcc = "  ";
         in.html = "";
       },
       "send_message[4]: to='bob@farm.test' cc=c@x.test bcc=yes html=true attachments=0 (~0 KB decoded) via "
       "127.0.0.1:"},
      {[](db::SendInput& in) {
         // 1000 base64 characters decode to 750 bytes, which rounds down to 0 KB.
         in.attachments = {{"a.txt", "text/plain", std::string(1000, 'A')}};
       },
       "send_message[4]: to='bob@farm.test' cc=- bcc=no html=false attachments=1 (~0 KB decoded) via "
       "127.0.0.1:"},
      {[](db::SendInput& in) {
         // Each 4000 characters decode to 3000 bytes. The 6000 together give 5 KB when divided by
         // 1024 and rounded down; rounding each file first would give 2 + 2 = 4.
         in.attachments = {{"a.txt", "text/plain", std::string(4000, 'A')},
                           {"b.txt", "text/plain", std::string(4000, 'A')}};
       },
       "send_message[4]: to='bob@farm.test' cc=- bcc=no html=false attachments=2 (~5 KB decoded) via "
       "127.0.0.1:"},
  };
  // Each send adds a start line and a result line, so the second case reads entries 2 and 3.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    db::SendInput in = input();
    c.set(in);
    std::string id = send_message(hooks_, *db_, app_, in);
    EXPECT_TRUE(id.starts_with("<") && id.ends_with("@shop.test>")) << id;
    auto lines = send_lines();
    ASSERT_EQ(lines.size(), seen + 2);
    EXPECT_EQ(lines[seen], c.line + std::to_string(server_.port()));
    EXPECT_EQ(lines[seen + 1], "send_message[4]: sent OK in 0ms (Sent-copy files in background)");
    seen += 2;
  }
}

TEST_F(SendCommandTest, LineBreaksInRecipientsCannotForgeLogLines) {
  db::SendInput in = input();
  in.to = "bob@farm.test\n123 engine: forged";
  in.cc = "a@x\r\tb";
  EXPECT_THROW(send_message(hooks_, *db_, app_, in), core::AppError);
  auto lines = send_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The start line is written before the refusal, so it must escape control characters itself:
  // each becomes a visible backslash sequence.
  EXPECT_TRUE(
      lines[0].starts_with("send_message[4]: to='bob@farm.test\\n123 engine: forged' cc=a@x\\r\\tb bcc=no"))
      << lines[0];
  // Cc holds a carriage return too, but the error names To alone.
  EXPECT_EQ(lines[1],
            "send_message[4]: FAILED after 0ms: smtp error: refusing to send: the To field holds a line "
            "break or NUL "
            "character");
  // Searches the whole log, because a line split off by a raw break would lack the prefix
  // send_lines() filters on.
  for (auto& line : db::testing::debug_log_messages()) EXPECT_FALSE(line.starts_with("engine: forged"));
}

TEST_F(SendCommandTest, FollowUpsRunInOrderAfterASend) {
  db::SendInput in = input();
  // The surrounding spaces must be gone by the time the mark hook gets the id.
  in.in_reply_to = "  <orig@farm.test> ";
  in.attachments = {{"PI-12-2024.pdf", "application/pdf", "JVBERi0="}};
  std::string id = send_message(hooks_, *db_, app_, in);
  EXPECT_EQ(calls_, (std::vector<std::string>{"sent copy", "mark 4 <orig@farm.test>", "sent sync 4"}));
  EXPECT_EQ(engine_rows(), 1);
  EXPECT_FALSE(id.empty());
  engine::engine_link_wake().try_take();

  // A blank in_reply_to marks nothing; a failed mark is logged and the send still answers.
  calls_.clear();
  in.in_reply_to = "   ";
  send_message(hooks_, *db_, app_, in);
  EXPECT_EQ(calls_, (std::vector<std::string>{"sent copy", "sent sync 4"}));
  calls_.clear();
  mark_fails_ = true;
  in.in_reply_to = "<orig@farm.test>";
  EXPECT_FALSE(send_message(hooks_, *db_, app_, in).empty());
  EXPECT_EQ(send_lines().back(),
            "send_message[4]: sent, but marking the original read failed: imap error: flag update refused");
  // The sync still runs after the mark has thrown, so that error must not end the follow-ups.
  EXPECT_EQ(calls_.back(), "sent sync 4");
}

TEST_F(SendCommandTest, AFailedSendLogsItsTimeAndRunsNoFollowUp) {
  secret_fails_ = true;
  db::SendInput in = input();
  in.in_reply_to = "<orig@farm.test>";
  // The PDF and the reply id give the follow-ups something to act on, so their absence below means
  // something.
  in.attachments = {{"invoice.pdf", "application/pdf", ""}};
  try {
    send_message(hooks_, *db_, app_, in);
    FAIL() << "the send succeeded";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.text(), "keychain error: No matching entry found in secure storage");
  }
  EXPECT_EQ(
      send_lines().back(),
      "send_message[4]: FAILED after 2500ms: keychain error: No matching entry found in secure storage");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(engine_rows(), 0);
  // The password is fetched before the server is contacted, so a keychain failure opens no
  // connection.
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(SendCommandTest, AnUnknownAccountFailsWithoutALogLine) {
  db::SendInput in = input();
  // The start line prints the account's host and port, so it cannot be written when the lookup
  // throws.
  in.account_id = 99;
  EXPECT_THROW(send_message(hooks_, *db_, app_, in), core::AppError);
  EXPECT_TRUE(send_lines().empty());
}

TEST(SendInputReading, RefusedBeforeAnythingHappens) {
  using db::ErrorPosition;
  // Unknown keys such as extra are ignored; the strictness covers missing, repeated and wrongly
  // typed fields.
  const std::string good = R"({"account_id":1,"to":"a@x","subject":"s","body":"b","extra":true})";
  EXPECT_EQ(db::read_json<db::SendInput>(good, ErrorPosition::Omitted).to, "a@x");
  struct Case {
    const char* json;
    const char* reason_holds;
  } cases[] = {
      {R"({"account_id":1,"subject":"s","body":"b"})", "missing field `to`"},
      {R"({"account_id":1,"to":"a@x","to":"b@x","subject":"s","body":"b"})", "duplicate field `to`"},
      {R"({"account_id":"1","to":"a@x","subject":"s","body":"b"})", "invalid type"},
      {R"({"account_id":1,"to":"a@x","subject":"s","body":"b","attachments":{}})", "invalid type"},
  };
  for (const Case& c : cases) {
    try {
      db::read_json<db::SendInput>(c.json, ErrorPosition::Omitted);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "read: " << c.json;
    } catch (const db::JsonReadError& e) {
      EXPECT_NE(e.reason().find(c.reason_holds), std::string::npos) << e.reason();
    }
  }
}

}  // namespace
}  // namespace taveno::mail::compose
