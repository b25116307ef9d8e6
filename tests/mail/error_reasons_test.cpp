// The reasons of network failures reach the AppError the commands see, beside texts that stay
// as they were: against Dovecot (directly, behind a proxy that freezes or cuts, and through the
// shared-connection paths) and the kit's SMTP server. Callers branch on these reasons to tell a
// connection that failed or went quiet from a server that answered no.
#include <gtest/gtest.h>

#include <functional>

#include "core/app_error.hpp"
#include "mail/compose/smtp_send.hpp"
#include "mail/connections.hpp"
#include "mail/imap/client.hpp"
#include "mail/message/source_fetch.hpp"
#include "mail/moves/server_moves.hpp"
#include "mail/sync/read_state.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/recording_credentials.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail {
namespace {

using core::AppError;
using core::ErrorReason;
using testkit::Dovecot;

// The deadline is computed at each call, so every step gets its own 20 seconds instead of sharing
// one limit.
imap::SteadyTime soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(20);
}

// The AppError `work` fails with; an AppError is expected.
AppError app_error_of(const std::function<void()>& work) {
  // Only AppError is caught; another exception type leaves the function and fails the test by
  // itself.
  try {
    work();
  } catch (const AppError& e) {
    return e;
  }
  // Records the failure without leaving the function, then hands back a placeholder so the caller
  // can go on to its remaining rows.
  ADD_FAILURE() << "no AppError";
  return AppError::other("none");
}

// Options of a test server with some of them changed.
template <class Options>
Options with(const std::function<void(Options&)>& set) {
  // Starts from the defaults, so a test names only what it changes. The type must be given
  // explicitly, as it cannot be deduced from a lambda.
  Options o;
  set(o);
  return o;
}

// Comparing names instead of enum values makes a failed check print readable reasons.
std::string reason_name(ErrorReason r) {
  return core::error_reason_name(r);
}

// Each row fails at a different stage, from resolving the host to a cut session, and the reason
// set there must survive the conversion to AppError.
TEST(ErrorReasons, ImapClientFailuresKeepTheirReasonAsAppErrors) {
  // Must come before the connections: without trust in the kit's certificates, the later rows
  // would already fail at the TLS handshake.
  testkit::TestCa::instance().install_trust();
  Dovecot server;
  server.append_all("INBOX", {testkit::sample_message("one")});
  Dovecot other_name(with<testkit::DovecotOptions>(
      [](testkit::DovecotOptions& o) { o.cert = testkit::DovecotCert::OtherName; }));
  testkit::FreezableProxy proxy(server.port());
  auto client_at = [](std::uint16_t port) {
    return std::make_unique<imap::ImapClient>(imap::ImapOptions{"127.0.0.1", port});
  };
  auto through_proxy = [&] {
    auto client = client_at(proxy.port());
    client->connect(soon());
    client->login(Dovecot::user(), Dovecot::password(), soon());
    client->select("INBOX", soon());
    return client;
  };
  // Both sessions are opened while the proxy still passes data. Once a row has frozen or cut it, a
  // new sign-in through it could not be counted on, so the rows use these prepared sessions.
  auto frozen = through_proxy();
  auto cut = through_proxy();

  struct Case {
    const char* name;
    std::function<void()> work;
    ErrorReason reason;
    std::string text_start;
  };
  // Row order matters at the end: the freeze comes before the cut, and both act on the same proxy.
  // The rows before them connect directly and are unaffected.
  const Case cases[] = {
      {"refused connection", [&] { client_at(1)->connect(soon()); }, ErrorReason::Unreachable,
       "imap error: could not connect to 127.0.0.1:1 — caused by: Connection refused"},
      {"unresolved host",
       [&] {
         // The .invalid ending is reserved and never resolves, so this row fails before a
         // connection is tried.
         imap::ImapClient(imap::ImapOptions{"no-such-host.invalid", 993}).connect(soon());
       },
       ErrorReason::Unreachable, "imap error: could not resolve no-such-host.invalid"},
      {"certificate for another name",
       [&] {
         // The name asked for is compared with the certificate, so the connection itself succeeds
         // and only the handshake fails.
         imap::ImapClient(imap::ImapOptions{"localhost", other_name.port()}).connect(soon());
       },
       ErrorReason::Tls, "imap error: TLS handshake with localhost failed"},
      {"wrong password",
       [&] {
         auto c = client_at(server.port());
         c->connect(soon());
         c->login(Dovecot::user(), "wrong", soon());
       },
       ErrorReason::SignIn, "imap error: authentication failed: "},
      {"tagged NO",
       [&] {
         auto c = client_at(server.port());
         c->connect(soon());
         c->login(Dovecot::user(), Dovecot::password(), soon());
         // The sign-in succeeds first, so the server's NO applies to the command and gives
         // Rejected rather than SignIn.
         c->select("No such folder", soon());
       },
       ErrorReason::Rejected, "imap error: SELECT failed: "},
      {"server gone quiet",
       [&] {
         proxy.freeze();
         // A limit of 500 ms keeps the wait short; the error text shows it as 1s because it speaks
         // in whole seconds.
         frozen->store_flag({1}, imap::MailFlag::Seen, true,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
       },
       ErrorReason::Timeout, "imap error: the mail server did not answer UID STORE within 1s (timed out)"},
      {"connection cut",
       [&] {
         proxy.cut();
         cut->search_unseen(soon());
       },
       ErrorReason::Closed, "imap error: the mail server closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrapper turns the client's own error into an AppError and adds the chain of causes to
    // the text, as in the "caused by" of the first row.
    const AppError e = app_error_of([&] { core::imap_error_with_causes(c.work); });
    EXPECT_EQ(e.kind(), core::ErrorKind::Imap);
    EXPECT_EQ(reason_name(e.reason()), reason_name(c.reason)) << e.text();
    // Only the start is compared, since what follows can hold the server's or the system's
    // wording.
    EXPECT_TRUE(e.text().starts_with(c.text_start)) << e.text();
  }
}

// The paths that retry on a fresh connection keep the last attempt's reason.
TEST(ErrorReasons, SharedConnectionPathsKeepTheLastAttemptsReason) {
  // The account has Sent and Trash but no Archive folder, which the archive row below depends on.
  Dovecot server(with<testkit::DovecotOptions>([](testkit::DovecotOptions& o) {
    o.special_folders = {"Sent", "Trash"};
  }));
  sync::testing::SyncStore store;  // trusts the test kit's certificates
  server.append_all("INBOX", {testkit::sample_message("one")});
  const MailAccount account = store.add_account(1, Dovecot::user(), server.port(), Dovecot::password());
  // This user does not exist on the server, so every attempt, including one on a fresh connection,
  // ends in a refused sign-in.
  const MailAccount wrong = store.add_account(2, "nobody@example.test", server.port(), "wrong");

  struct Case {
    const char* name;
    std::function<void()> work;
    ErrorReason reason;
    std::string text;
  };
  // Two kinds of missing folder are told apart. "Gone" is sent to the server, whose NO gives
  // Rejected; "ARCHIVE" stands for a role that the desk must first match to a folder, and finding
  // none gives MissingFolder with a fixed text.
  const Case cases[] = {
      {"flags on a folder the server lacks",
       [&] { sync::store_imap_flags(account, "Gone", {1}, imap::MailFlag::Seen, true); },
       ErrorReason::Rejected, ""},
      {"source of a folder the server lacks",
       [&] { (void)message::fetch_message_source(message::kSourceDownloadLimit, account, "Gone", 1, true); },
       ErrorReason::Rejected, ""},
      {"move into a folder the server lacks",
       [&] { moves::imap_move_or_copy(account, "INBOX", "Gone", {1}, false); }, ErrorReason::Rejected, ""},
      {"archive without an Archive folder",
       [&] { moves::imap_move_or_copy(account, "INBOX", "ARCHIVE", {1}, false); }, ErrorReason::MissingFolder,
       "imap error: no Archive folder on this account"},
      {"sign-in refused", [&] { sync::store_imap_flags(wrong, "INBOX", {1}, imap::MailFlag::Seen, true); },
       ErrorReason::SignIn, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError e = app_error_of(c.work);
    EXPECT_EQ(e.kind(), core::ErrorKind::Imap) << e.text();
    EXPECT_EQ(reason_name(e.reason()), reason_name(c.reason)) << e.text();
    // An empty text means the wording comes partly from the server, so only kind and reason are
    // checked.
    if (!c.text.empty()) {
      EXPECT_EQ(e.text(), c.text);
    }
  }
  // The message still has its old uid and stands alone, so the failed moves neither removed it nor
  // left a copy in INBOX.
  EXPECT_EQ(server.uids("INBOX"), (std::vector<std::uint32_t>{1}));
}

TEST(ErrorReasons, SmtpFailuresKeepTheirReason) {
  testkit::TestCa::instance().install_trust();
  testkit::ScopedCredentials credentials;
  // Supplies the password from memory, so no row depends on a real keyring.
  credentials->on_password = [](const compose::SendAccount&) { return std::string("s3cret"); };
  compose::SendServices services;
  // Filing the sent copy does nothing here, so an IMAP error cannot mix with the SMTP reasons.
  services.file_sent_copy = [](const compose::SendAccount&, std::shared_ptr<const std::string>) {};
  compose::OutgoingMail mail;
  mail.to = "bob@shop.test";
  mail.subject = "Hi";
  mail.body = "hello";
  // Only the port varies between rows, as each one talks to its own server.
  auto account_at = [](std::uint16_t port) {
    compose::SendAccount a;
    a.id = 7;
    a.email = "ann@shop.test";
    a.smtp_host = "127.0.0.1";
    a.smtp_port = port;
    a.secret_ref = "ann@shop.test";
    return a;
  };
  using Options = testkit::FakeSmtpOptions;
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    ErrorReason reason;
  };
  // A password the server refuses counts as Rejected here, unlike IMAP, where it is SignIn. SignIn
  // is kept for a server whose extensions offer no way to sign in at all.
  const Case cases[] = {
      {"sign-in refused", [](Options& o) { o.auth_refusal = "535 5.7.8 Authentication credentials invalid"; },
       ErrorReason::Rejected},
      {"no STARTTLS", [](Options& o) { o.offer_starttls = false; }, ErrorReason::Tls},
      {"recipient refused", [](Options& o) { o.refuse_rcpt = "bob@shop.test"; }, ErrorReason::Rejected},
      {"no way to sign in", [](Options& o) { o.extensions = {"8BITMIME"}; }, ErrorReason::SignIn},
      {"server gone quiet", [](Options& o) { o.stall = testkit::SmtpStall::AfterAuth; },
       ErrorReason::Timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the silent server waits for a deadline, and it goes quiet after the sign-in: only the
    // sending step's limit is shortened, so a loaded machine's slow connection is no time-out.
    net::set_deadline_scale(net::DeadlinePhase::Work, c.reason == ErrorReason::Timeout ? 0.02 : 1.0);
    // A new server for each row, so one row's refusal or stall cannot reach the next.
    testkit::FakeSmtpServer server(with<Options>(c.set));
    const AppError e =
        app_error_of([&] { compose::send_mail_smtp(account_at(server.port()), mail, services); });
    EXPECT_EQ(e.kind(), core::ErrorKind::Smtp);
    EXPECT_EQ(reason_name(e.reason()), reason_name(c.reason)) << e.text();
  }
  // Puts the normal limits back for the check below and for later tests. The last failure has to
  // come from the refused port, not from a shortened deadline.
  net::set_deadline_scale(1.0);
  const AppError closed = app_error_of([&] { compose::send_mail_smtp(account_at(1), mail, services); });
  EXPECT_EQ(reason_name(closed.reason()), reason_name(ErrorReason::Unreachable)) << closed.text();
}

}  // namespace
}  // namespace taveno::mail
