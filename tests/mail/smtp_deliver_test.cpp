// The sender against a real SMTP server (aiosmtpd) that delivers into a private Dovecot: the
// mail arrives intact, the Sent copy lands byte for byte, blind copies stay blind, and a wrong
// password or an untrusted certificate fails with the server's or the TLS check's words.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "db/store_test_util.hpp"
#include "mail/compose/sent_copy.hpp"
#include "mail/compose/smtp_send.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "net/smtp_client.hpp"
#include "net/trust.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::compose {
namespace {

using testkit::Dovecot;

class DeliverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    std::filesystem::create_directories(data_.data_dir());
    accounts::install_credential_store(keys_);
    keys_->set(accounts::kMailSecretService, "alice", Dovecot::password());
    account_.id = 5;
    account_.name = "Alice";
    account_.email = Dovecot::user();
    account_.imap_host = "127.0.0.1";
    account_.imap_port = dovecot_.port();
    account_.smtp_host = "127.0.0.1";
    account_.smtp_port = relay_.starttls_port();
    account_.secret_ref = "alice";
    SentCopyServices copy;
    copy.connect_imap = [](const SendAccount& a) { return connect_imap(a); };
    copy.find_sent_folder = [](imap::ImapClient& c) { return find_sent_folder(c); };
    copy.forget = [filed = filed_](std::int64_t, const std::string&) {
      {
        std::lock_guard lock(filed->mu);
        ++filed->count;
      }
      filed->changed.notify_all();
    };
    services_.file_sent_copy = [copy](const SendAccount& a, std::shared_ptr<const std::string> text) {
      spawn_save_to_sent(a, std::move(text), copy);
    };
  }
  void TearDown() override { accounts::install_credential_store(nullptr); }

  // The copies are filed on tasks of their own; Sent is read once `n` of them say their copy is
  // in. Reading it while a task creates the folder races Dovecot's own tools against its IMAP
  // process on the folder list's lock.
  std::vector<std::uint32_t> wait_sent(std::size_t n) {
    std::unique_lock lock(filed_->mu);
    filed_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return filed_->count >= n; });
    lock.unlock();
    return dovecot_.uids("Sent");
  }
  static std::string as_stored(const std::string& text) {
    std::string out = "text:\n";
    for (char c : text)
      if (c != '\r') out += c;
    return out;
  }

  testkit::TempDataDir data_;
  std::shared_ptr<testkit::MemoryCredentialStore> keys_ = std::make_shared<testkit::MemoryCredentialStore>();
  Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
  SendAccount account_;
  SendServices services_;
  // Shared with the copy tasks, which may end after the test.
  struct Filed {
    std::mutex mu;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  std::shared_ptr<Filed> filed_ = std::make_shared<Filed>();
};

TEST_F(DeliverTest, StartTlsHeaderRoadDeliversAndFilesTheCopy) {
  OutgoingMail mail;
  mail.to = "Bob <" + Dovecot::user() + ">";
  mail.subject = "Grüße from the desk";
  mail.body = "first\n.second starts with a dot\nthird";
  std::string id = send_mail_smtp(account_, mail, services_);
  auto deliveries = relay_.wait_deliveries(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].mail_from, Dovecot::user());
  const std::string& arrived = deliveries[0].message;
  EXPECT_NE(arrived.find("\r\n.second starts with a dot\r\n"), std::string::npos);
  EXPECT_NE(arrived.find("Message-ID: " + id + "\r\n"), std::string::npos);
  EXPECT_NE(arrived.find("Subject: =?UTF-8?B?"), std::string::npos);

  auto sent = wait_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  std::string copy = dovecot_.text("Sent", sent[0]);
  EXPECT_EQ(as_stored(arrived), copy + "\n");  // the wire form carries the final CRLF
  EXPECT_EQ(dovecot_.flags("Sent", sent[0]).find("\\Seen"), std::string::npos);
  EXPECT_EQ(dovecot_.uids("INBOX").size(), 1u);
}

TEST_F(DeliverTest, BlindCopiesGetTheMailWithoutABccLine) {
  OutgoingMail mail;
  mail.to = "someone@elsewhere.test";
  mail.bcc = Dovecot::user();
  mail.from_alias = "sales@example.test";
  mail.subject = "hidden";
  mail.body = "b";
  send_mail_smtp(account_, mail, services_);
  auto deliveries = relay_.wait_deliveries(2);
  ASSERT_EQ(deliveries.size(), 2u);
  for (const auto& d : deliveries) {
    EXPECT_EQ(d.mail_from, Dovecot::user());
    EXPECT_EQ(d.message.find("Bcc"), std::string::npos);
    EXPECT_NE(d.message.find("From: Alice <sales@example.test>\r\n"), std::string::npos);
  }
  EXPECT_EQ(deliveries[0].recipient, Dovecot::user());  // byte order: "alice@" before "someone@"
  EXPECT_EQ(deliveries[1].recipient, "someone@elsewhere.test");
  // Only the copy meant for the desk's own address lands in its INBOX; the other reached the world.
  EXPECT_EQ(dovecot_.uids("INBOX").size(), 1u);
  EXPECT_EQ(dovecot_.uids("INBOX", "all", Dovecot::outside_user()).size(), 1u);
  // The Sent copy is filed on a thread of its own: the test ends after it, not during it.
  EXPECT_EQ(wait_sent(1).size(), 1u);
}

TEST_F(DeliverTest, ImplicitTlsPortAcceptsTheSameExchange) {
  net::SmtpClient client;
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
  client.connect("127.0.0.1", relay_.tls_port(), true, "example.test", soon());
  client.login_password(Dovecot::user(), Dovecot::password(), soon());
  client.send(Dovecot::user(), {Dovecot::user()}, "Subject: implicit\r\n\r\nover TLS\r\n", soon());
  client.quit();
  auto deliveries = relay_.wait_deliveries(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].message, "Subject: implicit\r\n\r\nover TLS\r\n");
}

TEST_F(DeliverTest, InternationalAddressesGoOnlyWhereSmtpUtf8IsOffered) {
  OutgoingMail mail;
  mail.to = "Zoë <zoë@example.test>, " + Dovecot::user();
  mail.subject = "international";
  mail.body = "b";
  try {
    send_mail_smtp(account_, mail, services_);
    ADD_FAILURE() << "sent an international address without SMTPUTF8";
  } catch (const core::AppError& e) {
    EXPECT_EQ(std::string(e.what()),
              "smtp error: the mail server 127.0.0.1 does not accept international (non-ASCII) addresses, so "
              "the mail was not sent");
  }
  testkit::SmtpRelay utf8(dovecot_, {.smtputf8 = true});
  account_.smtp_port = utf8.starttls_port();
  send_mail_smtp(account_, mail, services_);
  auto deliveries = utf8.wait_deliveries(2);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].recipient, "zoë@example.test");
  EXPECT_EQ(deliveries[1].recipient, Dovecot::user());
  EXPECT_NE(deliveries[0].message.find("To: =?UTF-8?B?Wm/Dqw==?= <zoë@example.test>, "), std::string::npos);
  EXPECT_TRUE(relay_.deliveries().empty());
  EXPECT_EQ(wait_sent(1).size(), 1u);
}

TEST_F(DeliverTest, RepeatedRecipientsOnTheHeaderRoadGetOneCopy) {
  std::string upper = Dovecot::user();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  OutgoingMail mail;
  mail.to = Dovecot::user() + ", Alice <" + upper + ">";
  mail.cc = Dovecot::user();
  mail.subject = "once";
  mail.body = "b";
  send_mail_smtp(account_, mail, services_);
  // One DATA carries every recipient, so the first delivery brings them all.
  auto deliveries = relay_.wait_deliveries(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].recipient, Dovecot::user());
  EXPECT_EQ(wait_sent(1).size(), 1u);
}

TEST_F(DeliverTest, LinesOverTheLimitNeverReachTheServer) {
  net::SmtpClient client;
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
  client.connect("127.0.0.1", relay_.tls_port(), true, "example.test", soon());
  client.login_password(Dovecot::user(), Dovecot::password(), soon());
  const std::string longest = "Subject: limit\r\n\r\n" + std::string(998, 'a') + "\r\n";
  try {
    client.send(Dovecot::user(), {Dovecot::user()}, "Subject: over\r\n\r\n" + std::string(999, 'a') + "\r\n",
                soon());
    ADD_FAILURE() << "sent a 999-octet line";
  } catch (const net::SmtpError& e) {
    EXPECT_EQ(e.kind(), net::SmtpErrorKind::BadMessage);
    EXPECT_EQ(std::string(e.what()),
              "line 3 of the message is longer than 998 octets, so the mail was not sent");
  }
  net::SmtpClient again;
  again.connect("127.0.0.1", relay_.tls_port(), true, "example.test", soon());
  again.login_password(Dovecot::user(), Dovecot::password(), soon());
  again.send(Dovecot::user(), {Dovecot::user()}, longest, soon());
  again.quit();
  auto deliveries = relay_.wait_deliveries(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].message, longest);
}

// The relay takes at most 32 MiB (its EHLO says "SIZE 33554432"): a 40 MB mail is refused before
// MAIL FROM, with both sizes, instead of being uploaded whole to hear "552 Too much mail data".
TEST_F(DeliverTest, AMailOverTheServersSizeIsRefusedBeforeUpload) {
  net::SmtpClient client;
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
  client.connect("127.0.0.1", relay_.tls_port(), true, "example.test", soon());
  client.login_password(Dovecot::user(), Dovecot::password(), soon());
  std::string big = "Subject: big\r\n\r\n";
  while (big.size() < 40'000'000) big += std::string(76, 'a') + "\r\n";
  try {
    client.send(Dovecot::user(), {Dovecot::user()}, big, soon());
    ADD_FAILURE() << "sent a mail over the limit";
  } catch (const net::SmtpError& e) {
    EXPECT_EQ(e.kind(), net::SmtpErrorKind::BadMessage);
    EXPECT_EQ(
        std::string(e.what()),
        "the mail is 38.1 MB, more than the 32.0 MB the mail server 127.0.0.1 takes, so it was not sent");
  }
  EXPECT_EQ(relay_.accepted(), 0u);
}

// send_mail_smtp's own choice of road: on port 465 it speaks TLS from the first byte (the relay
// there offers no STARTTLS, so the other road would fail). The relay listens on a loopback
// address of this process's own, so parallel runs never meet on the one port number.
TEST_F(DeliverTest, Port465IsTheImplicitTlsRoad) {
  const int pid = static_cast<int>(::getpid());
  const std::string address =
      "127.1." + std::to_string(pid / 250 % 250 + 1) + "." + std::to_string(pid % 250 + 2);
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(465);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!bound) GTEST_SKIP() << "this user may not listen on port 465";
  }
  testkit::SmtpRelay relay(dovecot_, {.address = address, .tls_port = 465});
  account_.smtp_host = address;
  account_.smtp_port = 465;
  services_.file_sent_copy = nullptr;
  OutgoingMail mail;
  mail.to = Dovecot::user();
  mail.subject = "over implicit TLS";
  mail.body = "Hello.";
  const std::string id = send_mail_smtp(account_, mail, services_);
  auto deliveries = relay.wait_deliveries(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_NE(deliveries[0].message.find("Message-ID: " + id + "\r\n"), std::string::npos);
  EXPECT_TRUE(relay_.deliveries().empty());
}

TEST_F(DeliverTest, WrongPasswordAndUntrustedCertificate) {
  OutgoingMail mail;
  mail.to = Dovecot::user();
  keys_->set(accounts::kMailSecretService, "alice", "not the password");
  try {
    send_mail_smtp(account_, mail, services_);
    ADD_FAILURE() << "sent with a wrong password";
  } catch (const core::AppError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("smtp error: AUTH PLAIN refused: 535")) << e.what();
    EXPECT_EQ(std::string(e.what()).find("not the password"), std::string::npos);
  }
  keys_->set(accounts::kMailSecretService, "alice", Dovecot::password());
  net::clear_trust_anchors();
  try {
    send_mail_smtp(account_, mail, services_);
    ADD_FAILURE() << "sent to an untrusted server";
  } catch (const core::AppError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  testkit::TestCa::instance().install_trust();
  // The server counts a mail before it answers its end of data, and the Sent copy starts only
  // after an accepted send: both are settled when the send has failed.
  EXPECT_EQ(relay_.accepted(), 0u);
  EXPECT_TRUE(dovecot_.uids("Sent").empty());
}

}  // namespace
}  // namespace taveno::mail::compose
