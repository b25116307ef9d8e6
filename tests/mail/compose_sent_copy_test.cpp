// The Sent copy against a private Dovecot: the exact bytes land in Sent without \Seen, and each
// failure writes its one line while Google accounts are skipped without a connection.
#include <gtest/gtest.h>

#include "accounts/secrets.hpp"
#include "db/store_test_util.hpp"
#include "mail/compose/sent_copy.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::compose {
namespace {

class SentCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    std::filesystem::create_directories(data_.data_dir());
    accounts::install_credential_store(keys_);
    keys_->set(accounts::kMailSecretService, "ann-secret", testkit::Dovecot::password());
    account_.id = 12;
    account_.email = testkit::Dovecot::user();
    account_.imap_host = "127.0.0.1";
    account_.imap_port = dovecot_.port();
    account_.smtp_host = "127.0.0.1";
    account_.secret_ref = "ann-secret";
    services_.connect_imap = [this](const SendAccount& a) {
      ++connects_;
      return connect_imap(a);
    };
    services_.find_sent_folder = [](imap::ImapClient& c) { return find_sent_folder(c); };
  }
  void TearDown() override { accounts::install_credential_store(nullptr); }

  std::vector<std::string> copy_lines() {
    std::vector<std::string> out;
    for (auto& line : db::testing::debug_log_messages())
      if (line.starts_with("save_to_sent[")) out.push_back(line);
    return out;
  }

  testkit::TempDataDir data_;
  std::shared_ptr<testkit::MemoryCredentialStore> keys_ = std::make_shared<testkit::MemoryCredentialStore>();
  testkit::Dovecot dovecot_;
  SendAccount account_;
  SentCopyServices services_;
  int connects_ = 0;
};

const std::string kMessage =
    "From: Ann <ann@shop.test>\r\nTo: b@x.test\r\nSubject: copy\r\nMessage-ID: "
    "<c1@shop.test>\r\n\r\nline\r\n.dot";

TEST_F(SentCopyTest, AppendsTheExactBytesWithoutFlags) {
  save_to_sent(account_, kMessage, services_);
  auto uids = dovecot_.uids("Sent");
  ASSERT_EQ(uids.size(), 1u);
  // doveadm prints the stored text after "text:" with the Maildir's LF line ends.
  std::string expected = "text:\n";
  for (char c : kMessage)
    if (c != '\r') expected += c;
  EXPECT_EQ(dovecot_.text("Sent", uids[0]), expected);
  EXPECT_EQ(dovecot_.flags("Sent", uids[0]).find("\\Seen"), std::string::npos);
  EXPECT_TRUE(copy_lines().empty());
}

TEST_F(SentCopyTest, FailuresWriteTheirLineAndGoogleIsSkipped) {
  for (const char* hosts : {"imap.gmail.com|127.0.0.1", "127.0.0.1|SMTP.GOOGLE.COM"}) {
    SendAccount a = account_;
    std::string h = hosts;
    a.imap_host = h.substr(0, h.find('|'));
    a.smtp_host = h.substr(h.find('|') + 1);
    save_to_sent(a, kMessage, services_);
  }
  EXPECT_EQ(connects_, 0);
  EXPECT_TRUE(copy_lines().empty());

  keys_->set(accounts::kMailSecretService, "ann-secret", "wrong password");
  save_to_sent(account_, kMessage, services_);
  auto lines = copy_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("save_to_sent[12]: connect failed, no copy filed in Sent: imap error: "))
      << lines[0];

  keys_->set(accounts::kMailSecretService, "ann-secret", testkit::Dovecot::password());
  services_.find_sent_folder = [](imap::ImapClient&) -> std::string {
    throw core::AppError::imap("no Sent folder found");
  };
  save_to_sent(account_, kMessage, services_);
  lines = copy_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      "save_to_sent[12]: could not find the Sent folder, no copy filed: imap error: no Sent folder found");

  services_.find_sent_folder = [](imap::ImapClient&) { return std::string("No Such Folder"); };
  save_to_sent(account_, kMessage, services_);
  lines = copy_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      lines[2].starts_with("save_to_sent[12]: APPEND to No Such Folder failed, no copy filed in Sent: "))
      << lines[2];
  EXPECT_TRUE(dovecot_.uids("Sent").empty());
}

}  // namespace
}  // namespace taveno::mail::compose
