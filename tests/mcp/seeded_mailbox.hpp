#pragma once
// A mailbox as an outside AI meets it: a private Dovecot whose INBOX and Sent hold the kinds of
// mail the tools must handle, synchronised into a fresh store published in an application
// handle, with every text but one already on this computer. A second, empty mailbox has id 10.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/mcp_desk.hpp"
#include "mcp/tool_table.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"

namespace taveno::mcp::testing {

// The text of a tool's answer; a refusal or failure fails the test.
inline std::string answer(const ToolOutcome& outcome) {
  EXPECT_EQ(outcome.kind(), ToolOutcome::Kind::Answer) << outcome.text();
  return outcome.text();
}
// The text of a tool's refusal; an answer or failure fails the test.
inline std::string refusal(const ToolOutcome& outcome) {
  EXPECT_EQ(outcome.kind(), ToolOutcome::Kind::Refusal) << outcome.text();
  return outcome.text();
}

class SeededMailbox {
 public:
  static constexpr std::int64_t kAccount = 1;
  static constexpr std::int64_t kSecondAccount = 10;
  // The "now" the read-state cases install; the two fresh inbox mails are dated from it.
  static constexpr std::int64_t kNow = 1'800'000'000;

  SeededMailbox();
  ~SeededMailbox();
  SeededMailbox(const SeededMailbox&) = delete;
  SeededMailbox& operator=(const SeededMailbox&) = delete;

  testkit::Dovecot& server() { return server_; }
  McpDesk& desk() { return desk_; }
  db::Db& store() { return desk_.store(); }
  core::AppHandle& app() { return desk_.app(); }

  // The stored message of `folder` whose subject is exactly `subject`; fails the test when absent.
  std::int64_t id(const std::string& subject, const std::string& folder = "INBOX");
  std::int64_t uid_of(std::int64_t id);

  ToolOutcome call(const std::string& tool, const nlohmann::json& arguments = nlohmann::json::object());
  // A digest of every row of every table, for "this call changed nothing".
  std::string digest();
  // Runs `sql` on the store behind the tools' back.
  void exec(const std::string& sql);
  std::int64_t count(const std::string& sql);
  std::string text(const std::string& sql);

  // Points account 1 at a proxy that refuses every connection.
  void stop_server();

  // Subjects of the seeded mail.
  static constexpr const char* kPlain = "Plain offer";
  static constexpr const char* kHtml = "Html only";
  static constexpr const char* kThreadFirst = "Order 7";
  static constexpr const char* kThreadReply = "Re: Order 7";  // in SENT, and the last one in INBOX
  static constexpr const char* kNotFetched = "Not here yet";
  static constexpr const char* kFiles = "Files";
  static constexpr const char* kLong = "Long body";
  static constexpr const char* kFresh = "Fresh 599";
  static constexpr const char* kOld = "Old 600";

 private:
  testkit::Dovecot server_;
  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  McpDesk desk_;
  std::unique_ptr<testkit::FreezableProxy> stopped_;
};

// Forty-five thousand characters of text, lines of 100 (99 letters and a line feed).
std::string long_text(std::size_t chars, char letter = 'a');

}  // namespace taveno::mcp::testing
