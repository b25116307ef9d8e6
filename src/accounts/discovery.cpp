/*
 * Finds mail servers for an address by trying sources in a fixed order: autoconfiguration
 * documents for the domain, the same for the domain of its mail exchanger, a TXT record that
 * points to a document, and last SRV records. A lookup that fails yields an empty optional and the
 * chain moves on; the first document that parses and is accepted ends it. The user's address and
 * registrable domain travel along in one record, so documents fetched for another domain are still
 * filled in and judged by the user's own. From the resulting lists, one IMAP and one SMTP server
 * are then chosen.
 */
#include "accounts/discovery.hpp"

#include <libpsl.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "accounts/build_settings.hpp"
#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/idna.hpp"
#include "core/percent_encode.hpp"
#include "core/text.hpp"
#include "net/dns.hpp"
#include "net/http_client.hpp"

namespace taveno::accounts {
namespace {

// Applies to one request, not to the whole discovery: each fetch starts a new deadline, so a chain
// of slow hosts can take several times as long.
constexpr std::chrono::seconds kLookupLimit{20};
constexpr std::chrono::seconds kConnectLimit{10};
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

// Accepts lower-case letters, digits and inner hyphens only, in labels of 1 to 63 characters. An
// upper-case letter, an empty label or a final dot is refused, so the name has to be in its
// lower-case A-label form beforehand.
bool ldh_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::string> to_a_label(std::string_view domain) {
  return core::domain_to_ascii(domain);
}

// Makes host names comparable: "Mail.Example.ORG." becomes "mail.example.org", and the root "."
// becomes empty.
std::string without_final_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return core::ascii_lower(host);
}

// The character before the suffix must be a dot. For the domain example.org, "mail.example.org"
// has one at index 16 - 11 - 1 = 4 and passes; "evilexample.org" has an "l" at index 3 and does
// not. `domain` has to be lower-case without final dots, as registrable_domain gives it.
bool lies_under(std::string_view host, const std::string& domain) {
  const std::string h = without_final_dots(host);
  return h == domain ||
         (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.');
}

// Loaded once, on first use, and kept for the life of the process; the initialisation of a local
// static is thread-safe.
const psl_ctx_t* suffix_list() {
  // Debian's list when it is installed, else the copy built into libpsl.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return psl;
}

// The lookups of one discovery: the user's address, and the domain an http document's servers
// must lie under.
struct Chain {
  // Fills the placeholders of each document, also when the lookup goes to the mail exchanger's
  // domain.
  MailAddress user;
  // Empty when the address's domain has no registrable part, such as a single label; plain http
  // documents are then all ignored.
  std::optional<std::string> own_domain;
};

// Gives none alike for a failed request, a status outside 200 to 299, a document that does not
// parse and one that is refused, so callers can simply try the next source.
std::optional<MailConfiguration> fetch_document(const std::string& url, bool plain, const Chain& chain,
                                                const std::shared_ptr<net::CancelToken>& cancel) {
  net::HttpRequest request;
  request.url = url;
  request.deadline = net::scaled_deadline(kLookupLimit);
  request.connect_limit = kConnectLimit;
  request.max_redirects = kMaxRedirects;
  request.max_response_bytes = kMaxDocumentBytes;
  request.cancel = cancel;
  net::HttpResponse response;
  try {
    response = net::http_request(request);
  } catch (const core::AppError&) {
    return std::nullopt;  // one lookup that failed; the chain goes on
  }
  if (response.status < 200 || response.status > 299) return std::nullopt;
  std::optional<MailConfiguration> config = parse_autoconfig(response.body, chain.user);
  if (!config || !plain) return config;
  // Anyone on the network path can read and rewrite a plain http answer. Its servers are
  // trusted only inside the user's own mail domain, or a forged document could collect the
  // password on a host of its author's choosing.
  bool inside = chain.own_domain.has_value();
  // One host outside the domain rejects the whole document. With the own domain example.org, a
  // list of imap.example.org and smtp.example.net is refused although the first host would pass.
  // Entries without a host name are not compared.
  for (const auto* list : {&config->incoming, &config->outgoing})
    for (const ServerEntry& server : *list)
      if (server.hostname && inside) inside = lies_under(*server.hostname, *chain.own_domain);
  if (inside) return config;
  // The query is left out of the log because it can carry the user's address.
  core::append_debug_log("discovery: ignored a configuration from " + net::url_without_query(url) +
                         ": it came over plain http and names servers outside the address's own domain");
  return std::nullopt;
}

// The https and the http request at once; the first parsed configuration wins and the other
// request is cancelled.
std::optional<MailConfiguration> fetch_both(const std::string& https_url, const std::string& http_url,
                                            const Chain& chain) {
  struct Race {
    std::mutex m;
    std::condition_variable cv;
    int pending = 2;
    std::optional<MailConfiguration> winner;
  } race;
  auto https_cancel = std::make_shared<net::CancelToken>();
  auto http_cancel = std::make_shared<net::CancelToken>();
  auto run = [&](const std::string& url, bool plain, const std::shared_ptr<net::CancelToken>& own,
                 const std::shared_ptr<net::CancelToken>& other) {
    // Fetched before the lock is taken, so that neither request waits for the other; the lock
    // covers only the choice of the winner. A configuration that arrives second is dropped.
    std::optional<MailConfiguration> config = fetch_document(url, plain, chain, own);
    std::lock_guard<std::mutex> g(race.m);
    if (config && !race.winner) {
      race.winner = std::move(config);
      other->cancel();
    }
    --race.pending;
    race.cv.notify_all();
  };
  // Both threads use `race`, `run`, the URLs and the chain by reference, so both must be joined
  // before this function returns. After the joins the winner can be read without the lock.
  std::thread secure(run, std::cref(https_url), false, https_cancel, http_cancel);
  std::thread plain(run, std::cref(http_url), true, http_cancel, https_cancel);
  secure.join();
  plain.join();
  return std::move(race.winner);
}

std::optional<MailConfiguration> provider_lookups(const MailAddress& address, const Chain& chain) {
  // Encoded because a local part may hold characters such as "&" or "+", which have a meaning of
  // their own in a query.
  const std::string query = "/mail/config-v1.1.xml?emailaddress=" + core::percent_encode(address.text());
  if (auto c = fetch_both("https://autoconfig." + address.domain + query,
                          "http://autoconfig." + address.domain + query, chain))
    return c;
  const std::string well_known = address.domain + "/.well-known/autoconfig/mail/config-v1.1.xml";
  if (auto c = fetch_both("https://" + well_known, "http://" + well_known, chain)) return c;
  // Passed as not plain, so the servers named here may lie under any domain, as they do for
  // addresses hosted by an outside provider. There is no rival request and so no cancel token.
  return fetch_document(build_settings().isp_database_url + address.domain, false, chain, nullptr);
}

std::optional<MailConfiguration> txt_lookup(const std::string& domain, const Chain& chain) {
  std::vector<std::string> records;
  try {
    records = net::lookup_txt(domain);
  } catch (const net::DnsError&) {
    return std::nullopt;
  }
  constexpr std::string_view kPrefix = "mailconf=https://";
  for (const std::string& record : records) {
    if (!record.starts_with(kPrefix) || record.size() == kPrefix.size()) continue;
    const std::string url = record.substr(std::string_view("mailconf=").size());
    if (std::any_of(url.begin(), url.end(), [](char c) {
          return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        }))
      continue;
    // The first usable record decides: if its document fails, later records are not tried.
    return fetch_document(url, false, chain, nullptr);
  }
  return std::nullopt;
}

std::optional<MailConfiguration> mx_lookup(const Chain& chain) {
  std::vector<net::MxRecord> records;
  try {
    records = net::lookup_mx(chain.user.domain);
  } catch (const net::DnsError&) {
    return std::nullopt;
  }
  if (records.empty()) return std::nullopt;
  // The lowest preference is the most preferred exchanger; among equals min_element keeps the
  // first.
  const net::MxRecord best =
      *std::min_element(records.begin(), records.end(),
                        [](const auto& a, const auto& b) { return a.preference < b.preference; });
  // Cuts the exchanger down to the domain of its operator: "mx1.mail.example.net" gives
  // "example.net", where the operator's documents are looked for.
  const std::optional<std::string> mail_domain = registrable_domain(best.exchange);
  if (!mail_domain) return std::nullopt;  // the root (a domain that takes no mail), a suffix, one label
  // Only the domain changes. The chain still holds the user's own domain, so a plain http answer
  // from the operator must name servers under that one.
  if (auto c = provider_lookups({chain.user.local, *mail_domain}, chain)) return c;
  return txt_lookup(*mail_domain, chain);
}

// The one record of a name to use: lowest priority, then highest weight, answer order among
// equals; records naming the root are left out.
std::optional<net::SrvRecord> pick_srv(const std::string& name) {
  std::vector<net::SrvRecord> records;
  try {
    records = net::lookup_srv(name);
  } catch (const net::DnsError&) {
    return std::nullopt;
  }
  std::optional<net::SrvRecord> best;
  for (const net::SrvRecord& r : records) {
    // A target of "." is how SRV says that the service is not offered.
    if (r.target.empty() || r.target == ".") continue;
    // Strict comparisons keep the earlier record among equals. Of priority and weight 10/5, 10/20
    // and 20/90, the second is chosen: it beats the first by weight, and the third loses by
    // priority whatever its weight.
    if (!best || r.priority < best->priority || (r.priority == best->priority && r.weight > best->weight))
      best = r;
  }
  return best;
}

// As the last source it always gives a configuration, with empty lists when no record exists; the
// caller then reports the missing server.
MailConfiguration srv_lookup(const std::string& domain) {
  MailConfiguration config;
  if (auto r = pick_srv("_imap._tcp." + domain))
    config.incoming.push_back({"imap", r->target, r->port, "STARTTLS"});
  if (auto r = pick_srv("_imaps._tcp." + domain))
    config.incoming.push_back({"imap", r->target, r->port, "SSL"});
  if (auto r = pick_srv("_submission._tcp." + domain)) {
    // SRV does not state the socket type, so the port decides: 25 is plain, 587 STARTTLS, and any
    // other, such as 465, SSL.
    const char* socket = r->port == 25 ? "plain" : r->port == 587 ? "STARTTLS" : "SSL";
    config.outgoing.push_back({"smtp", r->target, r->port, socket});
  }
  return config;
}

bool is_ssl(const ServerEntry& server) {
  const std::string socket = core::ascii_lower(server.socket_type);
  // Without a socket type, only port 993 counts as implicit TLS; an entry with neither type nor
  // port does not.
  return socket == "ssl" || socket == "imaps" || (socket.empty() && server.port == 993);
}

}  // namespace

MailAddress parse_mail_address(const std::string& address) {
  // The last "@" splits the address, since a quoted local part may contain one itself.
  const std::size_t at = address.rfind('@');
  auto fail = [&](const char* reason) {
    return DiscoveryError("cannot parse email " + address + ": " + reason);
  };
  if (at == std::string::npos) throw fail("it has no @");
  if (at == 0) throw fail("the part before @ is empty");
  // Converted before the check, because the host rule accepts ASCII only and an international
  // domain would otherwise be refused.
  const std::optional<std::string> domain = to_a_label(std::string_view(address).substr(at + 1));
  if (!domain || !ldh_host(*domain)) throw fail("the domain is not a valid host name");
  return {address.substr(0, at), *domain};
}

std::optional<std::string> registrable_domain(std::string_view host) {
  const std::string h = without_final_dots(host);
  if (h.empty() || h.find('.') == std::string::npos) return std::nullopt;
  // The result points into `h`, so it is copied into a string before `h` goes away.
  const char* domain = psl_registrable_domain(suffix_list(), h.c_str());
  if (!domain) return std::nullopt;
  return std::string(domain);
}

MailConfiguration discover_configuration(const std::string& address) {
  Chain chain;
  chain.user = parse_mail_address(address);
  chain.own_domain = registrable_domain(chain.user.domain);
  // The order matters: sources tied to the address's own domain come before those of its mail
  // exchanger, and the bare SRV records come last.
  if (auto c = provider_lookups(chain.user, chain)) return *c;
  if (auto c = mx_lookup(chain)) return *c;
  if (auto c = txt_lookup(chain.user.domain, chain)) return *c;
  return srv_lookup(chain.user.domain);
}

Discovered discover_account(const std::string& email) {
  MailConfiguration config;
  try {
    config = discover_configuration(email);
  } catch (const DiscoveryError& e) {
    // Only an address that cannot be parsed gets here as a DiscoveryError; lookups without an
    // answer lead to the "no IMAP server" error below.
    throw core::AppError::auth(std::string("auto-discovery failed: ") + e.what());
  }
  const ServerEntry* imap = nullptr;
  bool any_imap = false;
  // Takes the first usable entry in list order. Given pop3, imap with STARTTLS and imap with SSL,
  // it passes over the first two and picks the third; `any_imap` keeps the two error texts apart
  // when none fits.
  for (const ServerEntry& server : config.incoming) {
    if (server.type != "imap") continue;
    any_imap = true;
    // The desk speaks IMAP over implicit TLS only; a STARTTLS server would never connect.
    if (is_ssl(server)) {
      imap = &server;
      break;
    }
  }
  if (!any_imap) throw core::AppError::auth("no IMAP server found via auto-discovery");
  if (!imap) {
    throw core::AppError::auth(
        "auto-discovery found only IMAP servers that need STARTTLS, which TavenoDesk does not support");
  }
  auto smtp = std::find_if(config.outgoing.begin(), config.outgoing.end(),
                           [](const ServerEntry& s) { return s.type == "smtp"; });
  if (smtp == config.outgoing.end()) throw core::AppError::auth("no SMTP server found via auto-discovery");
  // Ports missing from the entry become 993 and 587, while a missing host name becomes "", so
  // callers must be ready for an empty host.
  return {imap->hostname.value_or(""), imap->port.value_or(993), smtp->hostname.value_or(""),
          smtp->port.value_or(587)};
}

}  // namespace taveno::accounts
