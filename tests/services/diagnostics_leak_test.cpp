// The report is only as clean as the debug log: a desk that synced, tested a wrong password and
// sent mail to two people through the real servers writes a report, saved and sent, that holds
// no password, no subject, no body line and no address in the clear.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "accounts/secrets.hpp"
#include "db/db.hpp"
#include "mail/connections.hpp"
#include "services/file_text.hpp"
#include "services/settings_harness.hpp"
#include "support/dovecot.hpp"
#include "support/fake_cloud.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::services {
namespace {

using nlohmann::json;
using testkit::Dovecot;
using testkit::file_bytes;
using testkit::text_of;
using testkit::write_file;

const std::string kWrongPassword = "Wrong-Pa55-Quokka-771";
const std::string kSubject = "Quince paste invoice XYZZY-7731";
const std::string kBodyLine = "The plum wine shipment leaves Tuesday PLUGH";
const std::string kSender = "zelda.quince@orchard.test";
const std::vector<std::string> kRecipients = {"first.buyer@deli.test", "Second.Buyer@Market.test"};

void expect_clean(const std::string& report, const char* where) {
  SCOPED_TRACE(where);
  for (const std::string& secret : {Dovecot::password(), kWrongPassword, kSubject, kBodyLine, kSender,
                                    Dovecot::user(), kRecipients[0], kRecipients[1]})
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  static const std::regex address(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+\.[A-Za-z0-9.-]+)");
  EXPECT_FALSE(std::regex_search(report, address));
  // Line 9 counts the distinct placeholders of the log part.
  const std::string log_part = report.substr(report.find("---- activity log (most recent last) ----\n"));
  std::set<std::string> numbers;
  static const std::regex placeholder(R"(\[email #(\d+)\])");
  for (auto it = std::sregex_iterator(log_part.begin(), log_part.end(), placeholder);
       it != std::sregex_iterator(); ++it)
    numbers.insert((*it)[1]);
  EXPECT_FALSE(numbers.empty());
  EXPECT_NE(report.find("addresses redacted in the log below: " + std::to_string(numbers.size()) + "\n"),
            std::string::npos);
}

TEST(DiagnosticsLeak, TheReportOfABusyDeskHoldsNoSecretAndNoMailContent) {
  testkit::TestCa::instance().install_trust();
  auto secrets = std::make_shared<testkit::MemoryCredentialStore>();
  accounts::install_credential_store(secrets);
  secrets->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
  Dovecot dovecot;
  testkit::SmtpRelay relay{dovecot};
  testkit::DeskCalls desk;
  testkit::FakeCloud cloud;
  cloud.install();
  cloud.vendor.on("POST", "/api/support/report", testkit::HttpReply::text(200, ""));
  db::lock_db(*desk.store, [&](db::Connection& c) {
    db::Statement s = c.prepare(
        "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, smtp_port, secret_ref) "
        "VALUES (1, 'Shop', ?1, '127.0.0.1', ?2, '127.0.0.1', ?3, ?1)");
    s.bind_all(Dovecot::user(), static_cast<std::int64_t>(dovecot.port()),
               static_cast<std::int64_t>(relay.starttls_port()));
    s.run();
  });
  dovecot.save("INBOX",
               "From: Zelda Quince <" + kSender + ">\r\nTo: " + Dovecot::user() + "\r\nSubject: " + kSubject +
                   "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <leak1@orchard.test>\r\n\r\n" +
                   kBodyLine + "\r\n");

  const auto synced = desk.call("sync_account", {{"accountId", 1}, {"folder", "INBOX"}});
  ASSERT_TRUE(synced.ok) << synced.text;
  const auto tested = desk.call("test_account", {{"input",
                                                  {{"name", "Shop"},
                                                   {"email", Dovecot::user()},
                                                   {"imap_host", "127.0.0.1"},
                                                   {"imap_port", dovecot.port()},
                                                   {"smtp_host", "127.0.0.1"},
                                                   {"smtp_port", relay.starttls_port()},
                                                   {"password", kWrongPassword}}}});
  EXPECT_FALSE(tested.ok);
  const auto sent = desk.call("send_message", {{"input",
                                                {{"account_id", 1},
                                                 {"to", kRecipients[0] + ", " + kRecipients[1]},
                                                 {"subject", kSubject},
                                                 {"body", kBodyLine + "\n\nBest,\nShop"}}}});
  ASSERT_TRUE(sent.ok) << sent.text;
  relay.wait_deliveries(2);
  ASSERT_TRUE(desk.call("client_log", {{"msg", "compose opened for " + kRecipients[1]}}).ok);
  mail::drop_account_connections(1);

  const auto saved = desk.call("save_diagnostics");
  ASSERT_TRUE(saved.ok) << saved.text;
  const std::string path = json::parse(saved.text).get<std::string>();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expect_clean(file_bytes(path), "saved file");

  const auto posted = desk.call("send_diagnostics", {{"email", ""}, {"note", ""}});
  ASSERT_TRUE(posted.ok) << posted.text;
  const auto reqs = cloud.vendor.requests_to("POST", "/api/support/report");
  ASSERT_EQ(reqs.size(), 1u);
  expect_clean(json::parse(reqs[0].body)["report"].get<std::string>(), "support body");
  accounts::install_credential_store(nullptr);
}

}  // namespace
}  // namespace taveno::services
