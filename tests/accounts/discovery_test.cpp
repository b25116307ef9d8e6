// Server discovery and provider detection against the fakes: the autoconfiguration hosts and the
// ISP database on FakeHttpsServer (https) and a plain-http twin, reached through the HTTP client's
// route seam under their real names, and DNS from FakeDnsServer.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "accounts/build_settings.hpp"
#include "accounts/discovery.hpp"
#include "accounts/microsoft_fakes.hpp"
#include "accounts/provider_detection.hpp"
#include "core/app_error.hpp"
#include "net/dns.hpp"
#include "net/http_client.hpp"
#include "net/trust.hpp"
#include "support/error_text.hpp"
#include "support/fake_dns_server.hpp"
#include "support/fake_https_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::accounts {
namespace {

using namespace std::chrono_literals;
using testkit::DnsMx;
using testkit::DnsSrv;
using testkit::FakeDnsServer;
using testkit::FakeHttpsServer;
using testkit::HttpReply;

// Describes one server element for config_xml. The port and socket may be null as well, which
// omits them; element and type are joined into the text directly and must not be null.
struct Server {
  const char* element;  // incomingServer or outgoingServer
  const char* type;
  const char* hostname;  // nullptr leaves the element out
  const char* port;
  const char* socket;
};

// Writes the servers in the order given, which counts because the tests expect the first suitable
// one to win. The hostname is padded with spaces, so a correct answer also shows trimming. A
// second provider naming the host "never" follows, so an answer containing it would mean the
// reader went past the first provider.
std::string config_xml(const std::vector<Server>& servers) {
  std::string xml = "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\">\n<emailProvider id=\"p\">\n";
  for (const Server& s : servers) {
    xml += std::string("<") + s.element + " type=\"" + s.type + "\">";
    if (s.hostname) xml += std::string("<hostname> ") + s.hostname + " </hostname>";
    if (s.port) xml += std::string("<port>") + s.port + "</port>";
    if (s.socket) xml += std::string("<socketType>") + s.socket + "</socketType>";
    xml += std::string("</") + s.element + ">\n";
  }
  return xml +
         "</emailProvider>\n<emailProvider id=\"second\"><incomingServer "
         "type=\"imap\"><hostname>never</hostname>"
         "</incomingServer></emailProvider></clientConfig>\n";
}

// A plain configuration: one SSL IMAP and one STARTTLS SMTP server under `domain`.
std::string simple_config(const std::string& domain) {
  return "<clientConfig><emailProvider id=\"x\"><incomingServer type=\"imap\"><hostname>imap." + domain +
         "</hostname><port>993</port><socketType>SSL</socketType></incomingServer><outgoingServer "
         "type=\"smtp\">"
         "<hostname>smtp." +
         domain +
         "</hostname><port>587</port><socketType>STARTTLS</socketType></outgoingServer></emailProvider>"
         "</clientConfig>";
}

// The tests serve this path on the autoconfig. host of a domain, and the one below on the domain
// itself.
const char* kAutoconfigPath = "/mail/config-v1.1.xml";
const char* kWellKnownPath = "/.well-known/autoconfig/mail/config-v1.1.xml";

// Runs discovery against local servers under real-looking names. Each name in hosts() is routed to
// the TLS server for port 443 and to the plain one for port 80, while DNS questions go to the fake
// server. Tests publish documents with serve() and records on dns_, then compare discover() with
// found().
class Discovery : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the servers' ports and the DNS address are
  // already known.
  Discovery() {
    testkit::TestCa::instance().install_trust();
    for (const std::string& host : hosts()) {
      net::set_http_test_route(host, https_.port(), 443);
      net::set_http_test_route(host, http_.port(), 80);
    }
    net::set_dns_test_servers(dns_.address());
  }
  // These settings are process-wide. The body runs before the members are destroyed, so the routes
  // are gone by the time the servers stop.
  ~Discovery() override {
    net::clear_http_test_routes();
    net::clear_trust_anchors();
    net::set_dns_test_servers("");
    net::set_deadline_scale(1.0);
  }

  // The names used for both the routes and the certificate. A test that serves a document under a
  // new name must add its domain here, or requests for it will not reach the local servers.
  static std::vector<std::string> hosts() {
    std::vector<std::string> out = {testkit::host_of(build_settings().isp_database_url)};
    for (const char* domain : {"example.test", "examplemail.co.uk", "co.uk", "bigmail.test",
                               "xn--bcher-kva.test", "elsewhere.test", "conf.example.test"}) {
      out.push_back(domain);
      out.push_back(std::string("autoconfig.") + domain);
    }
    return out;
  }

  // Serves `reply` for GET host + path (query ignored) over https or plain http.
  void serve(bool secure, const std::string& host, const std::string& path, HttpReply reply) {
    FakeHttpsServer& server = secure ? https_ : http_;
    {
      // The handler reads these maps while answering requests, so both sides take the mutex.
      // Serving the same host and path again replaces the earlier reply, which lets a test change
      // answers as it goes.
      std::lock_guard<std::mutex> g(m_);
      (secure ? secure_ : plain_)[host + path] = std::move(reply);
    }
    // All names share one server and a handler is registered per path, so the Host header decides
    // which reply is sent; a host with nothing published gets 404. The flag and path are captured
    // by value because the handler outlives this call.
    server.on_path("GET", path, [this, secure, path](const testkit::RecordedRequest& req) {
      std::lock_guard<std::mutex> g(m_);
      auto& sites = secure ? secure_ : plain_;
      auto it = sites.find(req.header("Host").value_or("") + path);
      return it == sites.end() ? HttpReply::text(404, "") : it->second;
    });
  }
  void isp_database(const std::string& domain, HttpReply reply) {
    const std::string url = build_settings().isp_database_url;
    serve(true, testkit::host_of(url), url.substr(url.find('/', 8)) + domain, std::move(reply));
  }

  // The command's answer as the page would receive it, or the error text.
  std::string discover(const std::string& email) {
    try {
      const Discovered d = discover_account(email);
      // ordered_json keeps the keys in the order written, so this text can be compared directly
      // with the output of found(), which must list the same keys in the same order.
      return nlohmann::ordered_json{{"imap_host", d.imap_host},
                                    {"imap_port", d.imap_port},
                                    {"smtp_host", d.smtp_host},
                                    {"smtp_port", d.smtp_port}}
          .dump();
    } catch (const core::AppError& e) {
      return e.text();
    }
  }
  static std::string found(const std::string& imap, int imap_port, const std::string& smtp, int smtp_port) {
    return nlohmann::ordered_json{
        {"imap_host", imap}, {"imap_port", imap_port}, {"smtp_host", smtp}, {"smtp_port", smtp_port}}
        .dump();
  }
  // Gives host and path of the requests seen, those over https first and then those over http, so
  // the order is not the order in time.
  std::vector<std::string> hosts_asked() {
    std::vector<std::string> out;
    for (auto* server : {&https_, &http_})
      for (const auto& r : server->requests()) out.push_back(r.header("Host").value_or("") + r.path());
    return out;
  }

  // hosts() is static and can therefore be called here, before the fixture is complete. The
  // certificate covers the names that the constructor routes.
  FakeHttpsServer https_{FakeHttpsServer::Mode::Https, testkit::TestCa::instance().issue(hosts())};
  FakeHttpsServer http_{FakeHttpsServer::Mode::Http};
  FakeDnsServer dns_;
  std::mutex m_;
  std::map<std::string, HttpReply> secure_, plain_;
};

const std::string kNoImap = "auth error: no IMAP server found via auto-discovery";

TEST_F(Discovery, TheAutoconfigHostAnswersAndNoDnsIsAsked) {
  // The POP3 entry comes first and must be passed over. "IMAP" in capitals must still match, and
  // of two fitting servers the first is taken, for incoming and outgoing alike.
  serve(true, "autoconfig.example.test", kAutoconfigPath,
        HttpReply::text(200,
                        config_xml({{"incomingServer", "pop3", "pop.example.test", "995", "SSL"},
                                    {"incomingServer", "IMAP", "imap.example.test", "993", "SSL"},
                                    {"incomingServer", "imap", "second.example.test", "993", "SSL"},
                                    {"outgoingServer", "smtp", "smtp.example.test", "465", "SSL"},
                                    {"outgoingServer", "smtp", "second.example.test", "587", "STARTTLS"}})));
  EXPECT_EQ(discover("ann+shop@example.test"), found("imap.example.test", 993, "smtp.example.test", 465));
  // The first source already answered, so no MX, TXT or SRV lookup may have been made.
  EXPECT_EQ(dns_.query_count(), 0u);
  // The plus sign must be sent as %2B, since a bare plus in a query is often read as a space. The
  // @ stays as it is.
  const auto reqs = https_.requests_to("GET", "/mail/config-v1.1.xml?emailaddress=ann%2Bshop@example.test");
  EXPECT_EQ(reqs.size(), 1u);
}

TEST_F(Discovery, ServerChoiceInsideADocument) {
  struct Case {
    std::vector<Server> servers;
    std::string expect;
  } cases[] = {
      {{{"incomingServer", "pop3", "pop.example.test", "995", "SSL"}}, kNoImap},
      {{{"incomingServer", "imap", "imap.example.test", nullptr, "SSL"},
        {"outgoingServer", "smtp", "smtp.example.test", nullptr, "STARTTLS"}},
       found("imap.example.test", 993, "smtp.example.test", 587)},
      {{{"incomingServer", "imap", nullptr, "993", "SSL"},
        {"outgoingServer", "smtp", nullptr, "70000", nullptr}},
       found("", 993, "", 587)},
      // The desk speaks IMAP over implicit TLS only.
      {{{"incomingServer", "imap", "plain.example.test", "143", "STARTTLS"},
        {"incomingServer", "imap", "tls.example.test", "993", nullptr},
        {"outgoingServer", "smtp", "smtp.example.test", "587", "STARTTLS"}},
       found("tls.example.test", 993, "smtp.example.test", 587)},
      {{{"incomingServer", "imap", "plain.example.test", "143", "STARTTLS"},
        {"outgoingServer", "smtp", "smtp.example.test", "587", "STARTTLS"}},
       "auth error: auto-discovery found only IMAP servers that need STARTTLS, which TavenoDesk does not "
       "support"},
      {{{"incomingServer", "imap", "imap.example.test", "993", "SSL"}},
       "auth error: no SMTP server found via auto-discovery"},
      {{{"incomingServer", "imap", "imap.%EMAILDOMAIN%", "993", "SSL"},
        {"outgoingServer", "smtp", "%EMAILLOCALPART%.smtp.%EMAILDOMAIN%", "587", "STARTTLS"}},
       found("imap.example.test", 993, "ann.smtp.example.test", 587)},
      {{{"incomingServer", "imap", "imap.%UNKNOWN%", "993", "SSL"},
        {"outgoingServer", "smtp", "smtp.example.test", "587", "STARTTLS"}},
       found("", 993, "smtp.example.test", 587)},
  };
  for (const Case& c : cases) {
    // Replaces the previous row's document, so each round sees just its own servers.
    serve(true, "autoconfig.example.test", kAutoconfigPath, HttpReply::text(200, config_xml(c.servers)));
    EXPECT_EQ(discover("ann@example.test"), c.expect) << config_xml(c.servers);
  }
}

TEST_F(Discovery, PlainHttpDocumentsAndTheRace) {
  // Only the plain host answers, naming servers under the user's own domain: used.
  serve(false, "autoconfig.example.test", kAutoconfigPath,
        HttpReply::text(200, simple_config("example.test")));
  EXPECT_EQ(discover("ann@example.test"), found("imap.example.test", 993, "smtp.example.test", 587));

  // Both answer, the plain one late: the https document wins at once and the other is dropped.
  serve(true, "autoconfig.example.test", kAutoconfigPath,
        HttpReply::text(200, simple_config("mail.example.test")));
  serve(false, "autoconfig.example.test", kAutoconfigPath,
        HttpReply{200, {}, simple_config("example.test"), 10s, false});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(discover("ann@example.test"),
            found("imap.mail.example.test", 993, "smtp.mail.example.test", 587));
  // The limit lies well under the 10 s for which the plain reply is held back, so a discovery that
  // waited for both answers would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Discovery, APlainHttpDocumentNamingAnotherDomainIsIgnored) {
  // Plain http can be changed on the way, so what it says counts only for servers under the user's
  // own domain. These lie under elsewhere.test, so the search must go on to the well-known
  // document served over https.
  serve(false, "autoconfig.example.test", kAutoconfigPath,
        HttpReply::text(200, simple_config("elsewhere.test")));
  serve(true, "example.test", kWellKnownPath, HttpReply::text(200, simple_config("real.example.test")));
  EXPECT_EQ(discover("ann@example.test"),
            found("imap.real.example.test", 993, "smtp.real.example.test", 587));
}

TEST_F(Discovery, UnusableAnswersMoveDownTheChain) {
  // The first field is the autoconfig host's reply, and later can change the setup further. The
  // last field is the label of the source that should win: "well-known" stands for
  // imap.well-known.example.test.
  struct Case {
    HttpReply autoconfig;
    std::function<void()> later;
    std::string expect;
  } cases[] = {
      {HttpReply::text(200, "<html><body>Sign in to the hotel Wi-Fi</body></html>"), [] {}, "well-known"},
      {HttpReply::text(404, simple_config("example.test")), [] {}, "well-known"},
      {HttpReply::text(200, "<clientConfig><emailProvider>"), [] {}, "well-known"},
      {HttpReply::dropped(), [] {}, "well-known"},
      {HttpReply::text(404, ""),
       [this] { serve(true, "example.test", kWellKnownPath, HttpReply::text(500, "")); }, "database"},
  };
  // The well-known and database documents are published in each round, and later() runs after
  // them. In the last row its 500 therefore replaces the well-known document, leaving the database
  // to answer. The 404 row carries a valid document, which must be ignored because of its status.
  for (Case& c : cases) {
    serve(true, "autoconfig.example.test", kAutoconfigPath, c.autoconfig);
    serve(true, "example.test", kWellKnownPath,
          HttpReply::text(200, simple_config("well-known.example.test")));
    isp_database("example.test", HttpReply::text(200, simple_config("database.example.test")));
    c.later();
    EXPECT_EQ(discover("ann@example.test"),
              found("imap." + c.expect + ".example.test", 993, "smtp." + c.expect + ".example.test", 587))
        << c.autoconfig.body;
  }
}

TEST_F(Discovery, TheMailExchangerLeadsToItsProvider) {
  // The lowest preference wins, and a tie goes to the record listed first: of 20, 10 and 10 that
  // is mx1.examplemail.co.uk. Its registrable domain, examplemail.co.uk, is then looked up as a
  // provider.
  dns_.mx("example.test", {{20, "mx2.other.test"}, {10, "mx1.examplemail.co.uk"}, {10, "mx.third.test"}});
  serve(true, "autoconfig.examplemail.co.uk", kAutoconfigPath,
        HttpReply::text(200, simple_config("examplemail.co.uk")));
  EXPECT_EQ(discover("ann@example.test"),
            found("imap.examplemail.co.uk", 993, "smtp.examplemail.co.uk", 587));
  // co.uk is a public suffix under which unrelated owners register names, so it must not be asked
  // in any form: as a host, as an autoconfig host, or as the last part of a database path.
  for (const std::string& asked : hosts_asked()) {
    EXPECT_FALSE(asked.starts_with("co.uk/") || asked.starts_with("autoconfig.co.uk/") ||
                 asked.ends_with("/co.uk"))
        << asked;
  }
  // The address in the query carries the provider's domain, not the user's own.
  EXPECT_EQ(https_.requests_to("GET", "/mail/config-v1.1.xml?emailaddress=ann@examplemail.co.uk").size(), 1u);

  // A provider known only to the ISP database: its entry for the provider's domain.
  dns_.mx("example.test", {{5, "ALT1.MX.BIGMAIL.TEST."}});
  // The exchanger ALT1.MX.BIGMAIL.TEST. has to be lower-cased and lose its final dot before it
  // leads to this entry, bigmail.test.
  isp_database("bigmail.test", HttpReply::text(200, simple_config("bigmail.test")));
  EXPECT_EQ(discover("ann@example.test"), found("imap.bigmail.test", 993, "smtp.bigmail.test", 587));
}

TEST_F(Discovery, TxtPointersAndSrvRecords) {
  dns_.mx("example.test", {{0, "."}});  // a domain that takes no mail
  dns_.txt("example.test", {{"v=spf1 -all"}, {"mailconf=https://conf.example.", "test/mail.xml"}});
  serve(true, "conf.example.test", "/mail.xml", HttpReply::text(200, simple_config("txt.example.test")));
  EXPECT_EQ(discover("ann@example.test"), found("imap.txt.example.test", 993, "smtp.txt.example.test", 587));

  // A plain http pointer is not followed: SRV records decide.
  dns_.txt("example.test", {{"mailconf=http://conf.example.test/mail.xml"}});
  // In an SRV record the target "." means that the service is not offered, so this one is passed
  // over although its priority 5 is better than 10.
  dns_.srv("_imaps._tcp.example.test", {{10, 0, 993, "imap.example.test"}, {5, 0, 9993, "."}});
  // The lower priority goes first, and within it the larger weight: of the two records at 10,
  // weight 50 beats 5 and gives port 2587. The record at 20 loses despite its weight of 99.
  dns_.srv(
      "_submission._tcp.example.test",
      {{10, 5, 587, "low-weight.example.test"}, {10, 50, 2587, "smtp.example.test"}, {20, 99, 1, "x.test"}});
  // Host names taken from SRV records keep their final dot in the answer, unlike those from
  // documents.
  EXPECT_EQ(discover("ann@example.test"), found("imap.example.test.", 993, "smtp.example.test.", 2587));
  EXPECT_EQ(http_.requests_to("GET", "/mail.xml").size(), 0u);

  // With STARTTLS and implicit TLS both published, the implicit TLS server is used.
  dns_.srv("_imap._tcp.example.test", {{0, 0, 143, "starttls.example.test"}});
  EXPECT_EQ(discover("ann@example.test"), found("imap.example.test.", 993, "smtp.example.test.", 2587));
}

TEST_F(Discovery, AddressesAndEmptyAnswers) {
  // Nothing is published for the domain, so the search runs through its sources and ends with the
  // plain "not found" message. The malformed addresses below get a parse error instead.
  EXPECT_EQ(discover("nothing@example.test"), kNoImap);
  EXPECT_EQ(discover("no-at-sign"),
            "auth error: auto-discovery failed: cannot parse email no-at-sign: it has no @");
  EXPECT_EQ(
      discover("@example.test"),
      "auth error: auto-discovery failed: cannot parse email @example.test: the part before @ is empty");
  EXPECT_EQ(
      discover("a@exa mple.test"),
      "auth error: auto-discovery failed: cannot parse email a@exa mple.test: the domain is not a valid host "
      "name");
  EXPECT_EQ(discover("a@-bad.test"),
            "auth error: auto-discovery failed: cannot parse email a@-bad.test: the domain is not a valid "
            "host name");
  // A non-ASCII domain is valid input. It has to be turned into its ASCII form,
  // xn--bcher-kva.test, before being used in DNS questions and Host headers, which the two loops
  // below check.
  EXPECT_EQ(discover("ann@bücher.test"), kNoImap);
  bool asked = false;
  for (const std::string& q : dns_.queries()) asked = asked || q == "xn--bcher-kva.test MX";
  EXPECT_TRUE(asked);
  for (const std::string& host : hosts_asked()) EXPECT_EQ(host.find("ü"), std::string::npos) << host;
}

TEST_F(Discovery, AStallingHostFailsAtItsLimitAndTheChainGoesOn) {
  net::set_deadline_scale(0.05);  // the 20 s limit passes in 1 s
  // The reply is held back for 30 s, far beyond the scaled limit, so this host can end only by
  // running out of time.
  serve(true, "autoconfig.example.test", kAutoconfigPath,
        HttpReply{200, {}, simple_config("x.test"), 30s, false});
  serve(true, "example.test", kWellKnownPath, HttpReply::text(200, simple_config("example.test")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(discover("ann@example.test"), found("imap.example.test", 993, "smtp.example.test", 587));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound, just under 1 s, shows that the slow host was really waited for. The upper
  // one, far below the server's 30 s, shows that it was given up.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

// Calls the reader directly, without servers. A clientConfig nested in another root, empty text
// and mismatched tags must each give no result.
TEST(AutoconfigReader, OnlyAClientConfigRootCounts) {
  const MailAddress who{"ann", "example.test"};
  EXPECT_FALSE(parse_autoconfig("<html><clientConfig/></html>", who));
  EXPECT_FALSE(parse_autoconfig("", who));
  EXPECT_FALSE(parse_autoconfig("<clientConfig><emailProvider></clientConfig>", who));
  // Entities are neither fetched nor expanded.
  const auto entity = parse_autoconfig(
      "<!DOCTYPE c [<!ENTITY h \"evil.test\">]><clientConfig><emailProvider><incomingServer type=\"imap\">"
      "<hostname>&h;</hostname></incomingServer></emailProvider></clientConfig>",
      who);
  ASSERT_TRUE(entity);
  ASSERT_EQ(entity->incoming.size(), 1u);
  // The server entry survives, but its hostname must not be the entity's text; whether it is
  // absent or something else is left open.
  EXPECT_NE(entity->incoming[0].hostname.value_or(""), "evil.test");
}

// The registrable domain is the public suffix plus one label: co.uk is a suffix, so
// mx1.examplemail.co.uk shortens to examplemail.co.uk. A final dot is dropped. A bare suffix, a
// single label and an empty name have none.
TEST(RegistrableDomain, UnderThePublicSuffixList) {
  EXPECT_EQ(registrable_domain("mx1.examplemail.co.uk"), "examplemail.co.uk");
  EXPECT_EQ(registrable_domain("aspmx.l.google.com."), "google.com");
  EXPECT_EQ(registrable_domain("mail.shop.com.au"), "shop.com.au");
  EXPECT_EQ(registrable_domain("co.uk"), std::nullopt);
  EXPECT_EQ(registrable_domain("localhost"), std::nullopt);
  EXPECT_EQ(registrable_domain(""), std::nullopt);
}

// Provider detection is tested with DNS alone, so there are no http routes or certificates here.
// The DNS setting is process-wide and is cleared again afterwards.
class Detection : public ::testing::Test {
 protected:
  Detection() { net::set_dns_test_servers(dns_.address()); }
  ~Detection() override { net::set_dns_test_servers(""); }
  FakeDnsServer dns_;
};

TEST_F(Detection, ProvidersFromMailExchangers) {
  // An address with no @, or with nothing but a blank after it, is turned away before any DNS
  // question is sent, as the query count confirms.
  EXPECT_EQ(detect_mail_provider("nobody"), std::nullopt);
  EXPECT_EQ(detect_mail_provider("a@ "), std::nullopt);
  EXPECT_EQ(dns_.query_count(), 0u);

  // Exchangers are tried by preference, and the first one that belongs to a known provider
  // decides. In the fourth row mx.own.test matches nothing, so the other record at 10 gives yahoo,
  // ahead of icloud at 20. Names match at whole labels: mx.notgoogle.com ends in the letters
  // google.com but is not gmail, while googlemail.com itself is.
  struct Case {
    std::vector<DnsMx> records;
    std::optional<std::string> provider;
  } cases[] = {
      {{{10, "ALT1.ASPMX.L.GOOGLE.COM."}}, "gmail"},
      {{{10, "mx.notgoogle.com"}}, std::nullopt},
      {{{10, "mx.own.test"}, {20, "shop-test.mail.protection.outlook.com"}}, "outlook"},
      {{{20, "mx.icloud.com"}, {10, "mx.own.test"}, {10, "mta5.am0.yahoodns.net"}},
       "yahoo"},  // ties in order
      {{{10, "googlemail.com"}}, "gmail"},
  };
  for (const Case& c : cases) {
    dns_.mx("example.test", c.records);
    // The domain is what follows the last @, trimmed and lower-cased, so this address must lead to
    // a question for example.test, as checked after the loop.
    EXPECT_EQ(detect_mail_provider("a@b@Example.TEST "), c.provider) << c.records[0].exchange;
  }
  EXPECT_EQ(dns_.queries().back(), "example.test MX");

  dns_.nxdomain("gone.test");
  EXPECT_EQ(detect_mail_provider("a@gone.test"), std::nullopt);
  // A lookup that fails must give no provider instead of an exception, for a name that does not
  // exist and for a DNS server that stays silent.
  dns_.silent_for_all();
  EXPECT_EQ(detect_mail_provider("a@example.test"), std::nullopt);
}

// Pins the order of the providers and how many entries each has, but not the entries themselves.
// Adding or moving a row means updating the list here.
TEST(ProviderTable, KeysAndRowsInOrder) {
  const ProviderTable& table = mx_provider_table();
  // Stops the test if the size differs, because the loop below indexes the table by the expected
  // list's positions.
  ASSERT_EQ(table.size(), 4u);
  const std::vector<std::pair<std::string, std::size_t>> shape = {
      {"gmail", 2}, {"outlook", 3}, {"yahoo", 2}, {"icloud", 2}};
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_EQ(table[i].first, shape[i].first);
    EXPECT_EQ(table[i].second.size(), shape[i].second);
  }
}

}  // namespace
}  // namespace taveno::accounts
