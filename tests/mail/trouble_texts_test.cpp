// The failure texts the page explains to the user, produced by the backend itself: a connection
// test against Dovecot with a wrong password, a closed port, a name that cannot resolve, a
// certificate nobody trusts and listeners that go silent, plus the sending time limit. They must
// equal the page's fixture of backend texts, which its explanation tables run through, so a
// reworded text here fails one side or the other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "mail/account_commands.hpp"
#include "mail/compose/smtp_send.hpp"
#include "mail/connections.hpp"
#include "mail/mail_account.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/error_text.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_ca.hpp"
#include "support/build_paths.hpp"

namespace taveno::mail {
namespace {

using testkit::Dovecot;
using testkit::DovecotCert;
using testkit::DovecotOptions;

// Host and port stand as placeholders, so the texts compare across runs.
std::string placeholders(std::string text, const std::string& host, std::uint16_t port) {
  for (const std::string& from : {host + ":" + std::to_string(port), host}) {
    const std::string to = from == host ? "{host}" : "{host}:{port}";
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// A loopback port that nothing listens on: bound once, then closed.
std::uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

nlohmann::json fixture() {
  std::ifstream in(std::string(TAVENO_UI_FIXTURES) + "/backend_error_texts.json");
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

class TroubleTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    secrets = std::make_shared<testkit::MemoryCredentialStore>();
    accounts::install_credential_store(secrets);
  }
  void TearDown() override {
    drop_cached_connection(1, true);
    net::set_deadline_scale(1.0);
    accounts::install_credential_store(nullptr);
  }
  static db::NewAccount typed(const std::string& host, std::uint16_t port, const std::string& password) {
    return {"Ann", Dovecot::user(), host, port, host, 587, password};
  }
  std::shared_ptr<testkit::MemoryCredentialStore> secrets;
  std::string tested(const std::string& host, std::uint16_t port, const std::string& password) {
    return placeholders(testkit::error_text([&] { test_account(typed(host, port, password)); }), host, port);
  }
};

TEST_F(TroubleTexts, TheBackendWritesTheTextsThePageExplains) {
  nlohmann::json texts = nlohmann::json::object();
  {
    Dovecot dovecot;
    texts["wrong_password"] = tested("127.0.0.1", dovecot.port(), "not-the-password");
  }
  texts["closed_port"] = tested("127.0.0.1", closed_port(), "pw");
  // The resolver's own words after " — caused by: " differ between systems; the desk's do not.
  const std::string unresolvable = tested("imap.nowhere.invalid", 993, "pw");
  texts["unresolvable"] = unresolvable.substr(0, unresolvable.find(" — caused by: "));
  {
    DovecotOptions options;
    options.cert = DovecotCert::UntrustedCa;
    Dovecot untrusted(options);
    texts["untrusted_certificate"] = tested("127.0.0.1", untrusted.port(), Dovecot::password());
  }
  {
    testkit::ScriptedImapServer silent({testkit::stall()});
    net::set_deadline_scale(0.02);
    texts["silent_connect"] = tested("127.0.0.1", silent.port(), "pw");
    MailAccount account;
    account.id = 1;
    account.email = Dovecot::user();
    account.imap_host = "127.0.0.1";
    account.imap_port = silent.port();
    account.secret_ref = Dovecot::user();
    secrets->put(accounts::kMailSecretService, Dovecot::user(), "pw");
    texts["silent_sign_in"] = placeholders(testkit::error_text([&] { login_within_limit(account, true); }),
                                           "127.0.0.1", silent.port());
  }
  texts["smtp_time_limit"] = "smtp error: " + compose::time_limit_text("the connection to {host}", 15);

  EXPECT_EQ(texts, fixture()) << "the backend now writes:\n" << texts.dump(2);
}

}  // namespace
}  // namespace taveno::mail
