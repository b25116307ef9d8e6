/*
 * Connects a Microsoft mailbox through the browser, using an OAuth authorization code with PKCE.
 * add_microsoft_account drives the rest: it binds a loopback port, opens the authorization URL,
 * waits on a second thread for the redirect, trades the code for tokens, then writes the refresh
 * token and the account row. Three values made at the start tie the steps together: the port
 * returns in the exchange's redirect URI, the state in the redirect, and the verifier in the token
 * request.
 */
#include "accounts/microsoft_signin.hpp"

#include <future>
#include <system_error>

#include "accounts/build_settings.hpp"
#include "accounts/microsoft_tokens.hpp"
#include "core/app_error.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/json_reader.hpp"
#include "db/json_record.hpp"
#include "db/sqlite.hpp"
#include "net/loopback.hpp"
#include "net/pkce.hpp"
#include "net/query_param.hpp"
#include "platform/shell.hpp"

namespace taveno::accounts {
namespace {

constexpr const char* kNoAddressText =
    "Microsoft didn't say which address you signed in with. Type your email address, then sign in again.";

std::string redirect_uri(std::uint16_t port) {
  return "http://localhost:" + std::to_string(port);
}

// Both texts enter the markup unescaped, so pass fixed strings, as microsoft_redirect_page does,
// and not text taken from the redirect.
std::string page(const char* title, const char* line) {
  return std::string(
             "<html><body style='font-family:system-ui,sans-serif;padding:48px;color:#16161A'><h2 "
             "style='color:#5B7A3F'>") +
         title + "</h2><p>" + line + "</p></body></html>";
}

}  // namespace

std::string microsoft_authorization_url(std::uint16_t port, std::string_view challenge,
                                        std::string_view state, std::string_view email_hint) {
  const BuildSettings& settings = build_settings();
  FormFields query = {{"client_id", settings.microsoft_client_id}, {"response_type", "code"},
                      {"redirect_uri", redirect_uri(port)},        {"response_mode", "query"},
                      {"scope", microsoft_scope_list()},           {"code_challenge", std::string(challenge)},
                      {"code_challenge_method", "S256"},           {"state", std::string(state)}};
  const std::string_view hint = core::trim_white_space(email_hint);
  if (!hint.empty()) query.emplace_back("login_hint", std::string(hint));
  return settings.microsoft_authorize_url + "?" + form_urlencode(query);
}

std::optional<std::string> id_token_address(std::string_view id_token) {
  // An ID token is base64url parts joined by dots, and the claims are the second: "aaa.bbb.ccc"
  // leaves "bbb". Without a second dot, find gives npos and substr keeps the whole rest.
  const std::size_t first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  const std::optional<std::string> bytes = net::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  nlohmann::ordered_json claims;
  try {
    claims = db::read_json<nlohmann::ordered_json>(*bytes, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    return std::nullopt;
  }
  if (!claims.is_object()) return std::nullopt;
  for (const char* claim : {"email", "preferred_username", "upn"}) {
    auto it = claims.find(claim);
    if (it == claims.end() || !it->is_string()) continue;
    const std::string value = it->get<std::string>();
    if (value.find('@') != std::string::npos) return core::ascii_lower(value);
  }
  return std::nullopt;
}

std::string microsoft_redirect_page(std::string_view target) {
  if (net::query_param(target, "code"))
    return page("TavenoDesk is connected ✓", "You can close this tab and return to TavenoDesk.");
  return page("Sign-in didn't complete", "Return to TavenoDesk and try again.");
}

std::string microsoft_redirect_listener(net::RedirectListener& listener, const std::string& expected_state) {
  std::string target;
  try {
    target = listener.serve_one([](std::string_view t) { return microsoft_redirect_page(t); });
  } catch (const std::system_error& e) {
    throw core::AppError::auth(e.code().message());
  }
  const std::optional<std::string> state = net::query_param(target, "state");
  const std::optional<std::string> code = net::query_param(target, "code");
  // The description is the readable text, so it wins over the bare error code. Errors are looked
  // at before the code, because a refused sign-in brings no code and should show Microsoft's
  // reason.
  std::optional<std::string> error = net::query_param(target, "error_description");
  if (!error) error = net::query_param(target, "error");
  if (error) throw core::AppError::auth("Microsoft returned an error: " + *error);
  // The state ties the redirect to this sign-in: one left over from an earlier browser tab carries
  // another value and is turned away before its code is used.
  if (!state || *state != expected_state)
    throw core::AppError::auth("sign-in state mismatch — please try again");
  if (!code) throw core::AppError::auth("no authorization code in the redirect");
  return *code;
}

std::int64_t add_microsoft_account(db::Db& db, const std::string& email_hint,
                                   const std::optional<std::string>& name, platform::Opener& opener) {
  const BuildSettings& settings = build_settings();
  // The port is bound before the browser opens, since the URL has to name it and the redirect
  // needs a socket already waiting there.
  net::LoopbackListener socket;
  try {
    socket = net::bind_loopback_port();
  } catch (const std::system_error& e) {
    throw core::AppError::auth("couldn't open a local port for sign-in: " + e.code().message());
  }
  std::uint16_t port = 0;
  try {
    port = socket.port();
  } catch (const std::system_error& e) {
    throw core::AppError::auth(e.code().message());
  }
  // The verifier stays in this function until the code exchange; only the challenge derived from
  // it travels through the browser.
  const std::string verifier = net::make_code_verifier();
  const std::string challenge = net::code_challenge(verifier);
  const std::string state = net::random_uuid_hex();
  // The socket is moved from here, which is why its port was read earlier. Shared ownership lets
  // the waiting thread hold the listener through its own copy of the pointer.
  auto listener = std::make_shared<net::RedirectListener>(std::move(socket));
  try {
    opener.open(microsoft_authorization_url(port, challenge, state, email_hint));
  } catch (const std::exception& e) {
    throw core::AppError::auth(std::string("couldn't open the browser: ") + e.what());
  }

  // The browser may take as long as the user needs; the wait has its own thread and no limit.
  std::string code;
  // get() blocks the caller until the redirect has been handled and rethrows what the thread
  // threw. An AppError passes unchanged; any other exception becomes an Auth error.
  try {
    code = std::async(std::launch::async, [listener, state] {
             return microsoft_redirect_listener(*listener, state);
           }).get();
  } catch (const core::AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::AppError::auth(e.what());
  }
  listener.reset();

  const nlohmann::ordered_json reply = exchange_microsoft_code({{"client_id", settings.microsoft_client_id},
                                                                {"grant_type", "authorization_code"},
                                                                {"code", code},
                                                                {"redirect_uri", redirect_uri(port)},
                                                                {"code_verifier", verifier},
                                                                {"scope", microsoft_scope_list()}});
  // The reply can be any kind of JSON value, so its kind is checked before the member is used.
  auto member = reply.is_object() ? reply.find("refresh_token") : reply.end();
  if (!reply.is_object() || member == reply.end() || !member->is_string()) {
    throw core::AppError::auth("Microsoft didn't return a refresh token. Sign out of the account at " +
                               settings.microsoft_account_host + " and connect again.");
  }
  const std::string refresh_token = member->get<std::string>();

  std::optional<std::string> address;
  auto id_token = reply.find("id_token");
  if (id_token != reply.end() && id_token->is_string())
    address = id_token_address(id_token->get<std::string>());
  if (!address) address = core::ascii_lower(core::trim_white_space(email_hint));
  // An account without an address can never sign in, and its token would sit under "refresh:".
  if (address->empty()) throw core::AppError::auth(kNoAddressText);

  // The token is stored before the row is written, so a failing credential store leaves no new
  // account behind. If the database fails afterwards, the token remains and the next sign-in
  // replaces it.
  store_microsoft_refresh_token(*address, refresh_token);

  return db::lock_db(db, [&](db::Connection& conn) {
    {
      // On a conflict the existing row keeps its id, name and secret_ref; only the sign-in kind
      // and the servers change. ?2 fills both email and secret_ref.
      db::Statement stmt = conn.prepare(
          "INSERT INTO accounts (name, email, auth_kind, imap_host, imap_port, smtp_host, smtp_port, "
          "secret_ref) "
          "VALUES (?1, ?2, 'oauth_outlook', ?3, 993, ?4, 587, ?2) "
          "ON CONFLICT(email) DO UPDATE SET auth_kind = 'oauth_outlook', imap_host = ?3, imap_port = 993, "
          "smtp_host = ?4, smtp_port = 587");
      stmt.bind_all(name ? *name : *address, *address, settings.microsoft_imap_host,
                    settings.microsoft_smtp_host);
      stmt.run();
    }
    // The id is looked up by address because a conflict updates a row without inserting one, so
    // SQLite's last insert id would not name this account.
    db::Statement stmt = conn.prepare("SELECT id FROM accounts WHERE email = ?1");
    stmt.bind(1, *address);
    if (!stmt.step()) throw core::AppError::db("Query returned no rows");
    return stmt.column_int(0);
  });
}

// This looks only at the local entry and asks Microsoft nothing, so a token that has since been
// revoked still counts as connected.
bool microsoft_connected(const std::string& email) {
  return load_microsoft_refresh_token(email).has_value();
}

}  // namespace taveno::accounts
