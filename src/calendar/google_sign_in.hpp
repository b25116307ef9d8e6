#pragma once
// Connecting the desk to the user's Google Calendar: the browser sign-in for installed apps
// (PKCE S256, the redirect caught on a loopback port), the refresh token kept in the credential
// store, the check that one is kept, and forgetting it with the Google calendars.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/loopback.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core
namespace taveno::db {
class Db;
}
namespace taveno::platform {
class Opener;
}

namespace taveno::calendar {

// "http://127.0.0.1:<port>": no path, no trailing slash.
std::string google_redirect_uri(std::uint16_t port);

// Google's authorization endpoint with client_id, redirect_uri, response_type, scope,
// access_type, prompt, code_challenge, code_challenge_method and state, form-encoded in that order.
std::string google_authorization_url(std::uint16_t port, std::string_view challenge, std::string_view state);

// The page the browser is shown: the connected page when the redirect carried a code.
std::string google_redirect_page(std::string_view target);

// Waits (at most 300 s) for the one redirect on `listener`, which it owns and closes, answers it,
// and gives the authorization code. Every failure is AppError Calendar with the sign-in's text.
std::string google_sign_in_watcher(net::LoopbackListener listener, const std::string& expected_state);

// The whole sign-in; stores the refresh token. Every failure is an AppError, and nothing is
// stored unless Google gave a refresh token.
void gcal_connect(platform::Opener& opener);
// True when the refresh token entry can be read; never fails.
bool gcal_connected();
// Forgets the Google entries, then removes the Google calendars bound to no mail account.
void gcal_disconnect(db::Db& db);

nlohmann::ordered_json gcal_connect_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json gcal_connected_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json gcal_disconnect_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
