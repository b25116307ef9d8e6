/*
 * Runs the browser sign-in to Google and keeps its lasting result, the refresh token, in the
 * credential store. gcal_connect binds a loopback port, opens the authorization URL that names
 * this port, waits in google_sign_in_watcher for the redirect, and trades the code it carries for
 * tokens. The redirect address, the code verifier and the state are made once per attempt and must
 * match at both ends of it. gcal_connected looks for the stored token, and gcal_disconnect drops
 * the entries and the Google calendars not bound to a mail account.
 */
#include "calendar/google_sign_in.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "accounts/build_settings.hpp"
#include "accounts/microsoft_tokens.hpp"
#include "accounts/secrets.hpp"
#include "calendar/google_client.hpp"
#include "calendar/google_secrets.hpp"
#include "core/app_error.hpp"
#include "core/command_args.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/message/attachment_preview.hpp"
#include "net/pkce.hpp"
#include "net/query_param.hpp"
#include "net/redirect_listener.hpp"
#include "platform/shell.hpp"

namespace taveno::calendar {
namespace {

constexpr const char* kNotSetUp = "Google sign-in isn't set up in this build of TavenoDesk.";
constexpr const char* kNoRefreshToken =
    "Google didn't return a refresh token. In your Google Account → Security → third-party access, remove "
    "TavenoDesk, then connect again.";
constexpr const char* kNotCompleted =
    "Google sign-in wasn't completed. Press Sign in with Google to start again.";

// `title` and `line` go into the markup unescaped, so they have to be fixed text like that of
// google_redirect_page.
std::string page(const char* title, const char* line) {
  return std::string(
             "<html><body style='font-family:system-ui,sans-serif;padding:48px;color:#16161A'><h2 "
             "style='color:#5B7A3F'>") +
         title + "</h2><p>" + line + "</p></body></html>";
}

}  // namespace

std::string google_redirect_uri(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string google_authorization_url(std::uint16_t port, std::string_view challenge, std::string_view state) {
  const accounts::BuildSettings& s = accounts::build_settings();
  // access_type=offline asks for a refresh token, and prompt=consent has Google issue one again
  // for a user who agreed before; without a refresh token gcal_connect fails.
  return s.google_authorize_url + "?" +
         accounts::form_urlencode({{"client_id", s.google_client_id},
                                   {"redirect_uri", google_redirect_uri(port)},
                                   {"response_type", "code"},
                                   {"scope", s.google_calendar_scope},
                                   {"access_type", "offline"},
                                   {"prompt", "consent"},
                                   {"code_challenge", std::string(challenge)},
                                   {"code_challenge_method", "S256"},
                                   {"state", std::string(state)}});
}

std::string google_redirect_page(std::string_view target) {
  if (net::query_param(target, "code"))
    return page("TavenoDesk is connected ✓", "You can close this tab and return to TavenoDesk.");
  return page("Sign-in didn't complete", "Return to TavenoDesk and try again.");
}

std::string google_sign_in_watcher(net::LoopbackListener listener, const std::string& expected_state) {
  net::RedirectListenerOptions options;
  options.accept_limit = std::chrono::seconds(300);
  options.read_limit = std::chrono::seconds(300);
  // Optional so that it can be built inside the try and still be there for serve_one afterwards.
  std::optional<net::RedirectListener> watch;
  try {
    watch.emplace(std::move(listener), std::move(options));
  } catch (const std::system_error& e) {
    throw core::AppError::calendar("couldn't watch for the sign-in: " + e.code().message());
  }
  std::string target;
  try {
    target = watch->serve_one([](std::string_view t) { return google_redirect_page(t); });
  } catch (const net::NoRedirectInTime&) {
    throw core::AppError::calendar(kNotCompleted);
  } catch (const net::RedirectAcceptFailed& e) {
    throw core::AppError::calendar("sign-in connection failed: " + e.code().message());
  } catch (const std::system_error& e) {
    throw core::AppError::calendar(e.code().message());
  }
  const std::optional<std::string> state = net::query_param(target, "state");
  const std::optional<std::string> code = net::query_param(target, "code");
  // Tested before state and code, so a refusal such as "/?error=access_denied" is reported as
  // Google's error and not as a state mismatch or a missing code.
  if (const std::optional<std::string> error = net::query_param(target, "error"))
    throw core::AppError::calendar("Google returned an error: " + *error);
  // The state ties the redirect to this attempt: a code that arrives with another state, or with
  // none, is not handed on.
  if (!state || *state != expected_state)
    throw core::AppError::calendar("sign-in state mismatch — please try again");
  if (!code) throw core::AppError::calendar("no authorization code in the redirect");
  return *code;
}

void gcal_connect(platform::Opener& opener) {
  const accounts::BuildSettings& settings = accounts::build_settings();
  if (!google_client_configured()) throw core::AppError::calendar(kNotSetUp);
  // Bound before the browser opens, because the port is part of the URL and the redirect needs a
  // socket already waiting.
  net::LoopbackListener listener;
  try {
    listener = net::bind_loopback_port();
  } catch (const std::system_error& e) {
    throw core::AppError::calendar("couldn't open a local port for sign-in: " + e.code().message());
  }
  std::uint16_t port = 0;
  try {
    port = listener.port();
  } catch (const std::system_error& e) {
    throw core::AppError::calendar(e.code().message());
  }
  const std::string redirect_uri = google_redirect_uri(port);
  // Only the verifier's S256 challenge goes through the browser; the verifier itself stays here
  // until the token request, where Google checks it against that challenge.
  const std::string verifier = net::make_code_verifier();
  const std::string state = net::random_uuid_hex();
  try {
    opener.open(google_authorization_url(port, net::code_challenge(verifier), state));
  } catch (const std::exception& e) {
    throw core::AppError::calendar(std::string("couldn't open the browser: ") + e.what());
  }

  // The user takes as long as they need in the browser, so the wait has a thread of its own.
  std::string code;
  try {
    // get() blocks this call until the watcher ends and rethrows what it threw. The lambda owns
    // the socket and is mutable so that it can move it on into the watcher.
    code = std::async(std::launch::async, [socket = std::move(listener), state]() mutable {
             return google_sign_in_watcher(std::move(socket), state);
           }).get();
  } catch (const core::AppError&) {
    throw;
  } catch (const std::exception& e) {
    // Reached, for instance, when std::async cannot start a thread and throws std::system_error.
    throw core::AppError::calendar(e.what());
  }

  const nlohmann::json reply = google_token_endpoint({{"code", code},
                                                      {"client_id", settings.google_client_id},
                                                      {"client_secret", settings.google_client_secret},
                                                      {"redirect_uri", redirect_uri},
                                                      {"grant_type", "authorization_code"},
                                                      {"code_verifier", verifier}});
  const std::optional<std::string> refresh_token = gcal_text(reply, "refresh_token");
  // Tested before the store is touched, so a reply without the token leaves the entries of an
  // earlier sign-in as they were.
  if (!refresh_token) throw core::AppError::calendar(kNoRefreshToken);

  platform::CredentialStore& store = accounts::credential_store();
  // These deletions ignore failures, so an entry that cannot be removed does not keep the new
  // token from being stored.
  delete_google_secret(store, "client_id");
  delete_google_secret(store, "client_secret");
  try {
    store.set(kGoogleSecretService, "refresh_token", *refresh_token);
  } catch (const core::AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::AppError::keyring(e.what());
  }
}

bool gcal_connected() {
  try {
    // No request is made: a token Google no longer accepts still counts as connected while its
    // entry exists.
    return accounts::credential_store().get(kGoogleSecretService, "refresh_token").has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void gcal_disconnect(db::Db& db) {
  forget_google_secrets(accounts::credential_store());
  // A Google calendar's url is its Google id; the desk's own calendars (imported files,
  // Thunderbird, invites, CalDAV) are no part of the Google connection and stay.
  db::lock_db(db, [](db::Connection& conn) {
    // The sync gives a calendar an account_id when its url equals an account's e-mail address;
    // such a calendar stays.
    conn.exec("DELETE FROM calendars WHERE account_id IS NULL AND url NOT LIKE 'tavenomail://%'");
  });
}

nlohmann::ordered_json gcal_connect_command(const core::Args&, core::Ctx& ctx) {
  std::shared_ptr<platform::Opener> holder;
  gcal_connect(mail::message::published_opener(ctx.app(), holder));
  return nullptr;
}

nlohmann::ordered_json gcal_connected_command(const core::Args&, core::Ctx&) {
  return gcal_connected();
}

nlohmann::ordered_json gcal_disconnect_command(const core::Args&, core::Ctx& ctx) {
  gcal_disconnect(ctx.db());
  return nullptr;
}

}  // namespace taveno::calendar
