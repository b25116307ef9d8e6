/*
 * Keeps the link to Joplin's local Web Clipper service: the token and port live in the credential
 * store, and requests go to the loopback address. joplin_connect writes both entries after
 * checking them against the running service, the getters read them afresh on each call, and
 * joplin_disconnect removes them.
 */
#include "joplin/connection.hpp"

#include <charconv>

#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "core/percent_encode.hpp"
#include "core/text.hpp"

namespace taveno::joplin {
namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

std::string base_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// Decimal digits with an optional leading "+", within 0..65535.
std::optional<std::uint16_t> read_port(std::string_view text) {
  // from_chars takes no plus sign, so one is removed first: "+80" gives 80 and "++80" is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Refuses overflow such as "70000" and leftovers such as "80a".
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::optional<std::string> read_joplin_entry(const std::string& user) {
  try {
    return accounts::credential_store().get(kJoplinSecretService, user);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable store reads as "not connected"
  }
}

// Unlike reading and deleting, storing lets a store failure through, so a connect that was not
// saved does not look successful.
void store_joplin_entry(const std::string& user, const std::string& secret) {
  accounts::credential_store().set(kJoplinSecretService, user, secret);
}

void delete_joplin_entry(const std::string& user) {
  try {
    accounts::credential_store().remove(kJoplinSecretService, user);
  } catch (const std::exception&) {
    // Forgetting never fails: what is left is replaced by the next connect.
  }
}

std::string joplin_token() {
  std::optional<std::string> token = read_joplin_entry("token");
  if (!token) throw core::AppError::other(kNotConnectedText);
  return *token;
}

std::string joplin_base_url() {
  // A missing or unreadable port falls back to the default and is not an error.
  const std::optional<std::string> stored = read_joplin_entry("port");
  return base_url(stored ? read_port(*stored).value_or(kDefaultPort) : kDefaultPort);
}

net::HttpResponse joplin_request(const std::string& method, const std::string& url, std::string body) {
  net::HttpRequest request;
  request.method = method;
  request.url = url;
  // POST and PUT get the JSON content type even with an empty body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
  }
  request.max_response_bytes = kMaxAnswerBytes;
  return net::http_request(request);
}

void joplin_connect(const std::string& token, std::optional<std::uint16_t> port_arg) {
  const std::string trimmed(core::trim_white_space(token));
  if (trimmed.empty()) throw core::AppError::other("Paste your Joplin Web Clipper token first.");
  const std::uint16_t port = port_arg.value_or(kDefaultPort);
  const std::string base = base_url(port);

  // Whatever answers there must say it is Joplin's service; its status does not matter.
  bool joplin = false;
  try {
    // Asked without the token, so the token is sent only to a port that has answered as Joplin.
    joplin = joplin_request("GET", base + "/ping").body.find("JoplinClipperServer") != std::string::npos;
  } catch (const core::AppError&) {
    joplin = false;
  }
  if (!joplin) {
    throw core::AppError::other("No Joplin found on port " + std::to_string(port) +
                                ". Open Joplin desktop → Tools → Options → Web Clipper and turn it on.");
  }

  const net::HttpResponse check =
      joplin_request("GET", base + "/folders?token=" + core::percent_encode(trimmed));
  if (check.status < 200 || check.status > 299) throw core::AppError::other(kRejectedTokenText);

  // Stored only after the service accepted the token, so a failed check leaves earlier entries in
  // place.
  store_joplin_entry("token", trimmed);
  store_joplin_entry("port", std::to_string(port));
}

bool joplin_connected() {
  // Looks only for a stored token; Joplin itself is not contacted and may be closed.
  return read_joplin_entry("token").has_value();
}

void joplin_disconnect() {
  delete_joplin_entry("token");
  delete_joplin_entry("port");
}

}  // namespace taveno::joplin
