// A keyring that never answers must not hold a connection past its limit: the IMAP connect and
// the SMTP send stop waiting for the password at their deadline, with their own time-limit texts,
// and nothing is connected.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>

#include "accounts/secrets.hpp"
#include "mail/compose/smtp_send.hpp"
#include "mail/connections.hpp"
#include "net/tls_stream.hpp"
#include "support/error_text.hpp"
#include "support/keyring.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail {
namespace {

using namespace std::chrono_literals;
using testkit::error_text;

class HungKeyring : public ::testing::Test {
 protected:
  HungKeyring() {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(nullptr);  // the desk's own Secret Service store
    net::set_deadline_scale(0.1);                 // the 15 s limit passes in 1.5 s
  }
  ~HungKeyring() override {
    net::set_deadline_scale(1.0);
    // The abandoned reads still wait on the session bus, which goes away with the keyring; the
    // shared connection would then end the whole test process with SIGTERM.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
  }

  MailAccount account() const {
    MailAccount a;
    a.id = 3;
    a.email = "ann@shop.test";
    a.imap_host = "127.0.0.1";
    a.imap_port = smtp_.port();  // never reached
    a.smtp_host = "127.0.0.1";
    a.smtp_port = smtp_.port();
    a.secret_ref = "ann@shop.test";
    return a;
  }

  testkit::Keyring keyring_{testkit::LoginCollection::Silent};
  testkit::FakeSmtpServer smtp_;
};

TEST_F(HungKeyring, ImapConnectGivesUpAtItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { open_imap_session(account(), 15); }),
            "imap error: the connection to 127.0.0.1 did not finish within 15s. The mail server took the "
            "connection "
            "and then went quiet.");
  EXPECT_EQ(
      error_text([&] { login_within_limit(account(), true); }),
      "imap error: couldn't reach 127.0.0.1 within 15s. The mail server accepted the connection but never "
      "finished signing in.");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);  // far below the keyring's own 25 s call time-out
  EXPECT_EQ(smtp_.connections(), 0);
}

TEST_F(HungKeyring, SmtpSendGivesUpAtItsLimit) {
  compose::OutgoingMail mail;
  mail.to = "bob@farm.test";
  mail.subject = "Order";
  mail.body = "Two crates, please.";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { compose::send_mail_smtp(account(), mail, {}); }),
            "smtp error: the connection to 127.0.0.1 did not finish within 15s. The mail server took the "
            "connection "
            "and then went quiet.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(smtp_.connections(), 0);
}

}  // namespace
}  // namespace taveno::mail
