#pragma once
// Adding a Microsoft mailbox without a password: the browser sign-in with PKCE, the redirect
// caught on a loopback port, the code exchanged for tokens, the refresh token kept in the
// credential store and the account row made (or an existing one converted).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/redirect_listener.hpp"

namespace taveno::db {
class Db;
}
namespace taveno::platform {
class Opener;
}

namespace taveno::accounts {

// The authorization URL: client_id, response_type, redirect_uri ("http://localhost:PORT"),
// response_mode, scope, code_challenge, code_challenge_method and state, form-encoded, then
// login_hint only when the trimmed hint is not empty (its letter case kept).
std::string microsoft_authorization_url(std::uint16_t port, std::string_view challenge,
                                        std::string_view state, std::string_view email_hint);

// The address an ID token names: the first of "email", "preferred_username", "upn" that is a
// text holding "@", A-Z lowered. The token is read, not verified (it came over checked TLS).
std::optional<std::string> id_token_address(std::string_view id_token);

// The answer page of the redirect: the connected page when the target carries a code.
std::string microsoft_redirect_page(std::string_view target);

// Waits for the one redirect on `listener`, answers it, and gives the authorization code. Every
// failure is AppError Auth with the sign-in's text ("Microsoft returned an error: …", "sign-in
// state mismatch — please try again", "no authorization code in the redirect", or the system's
// text of an accept or read failure). Runs on the sign-in's own thread.
std::string microsoft_redirect_listener(net::RedirectListener& listener, const std::string& expected_state);

// The whole sign-in; gives the account's id. Every failure is an AppError (Auth, Http, Keyring,
// Db) and nothing is stored before the code exchange succeeded and an address is known.
std::int64_t add_microsoft_account(db::Db& db, const std::string& email_hint,
                                   const std::optional<std::string>& name, platform::Opener& opener);

// Whether a refresh token is stored for the address; a credential-store failure reads as false.
bool microsoft_connected(const std::string& email);

}  // namespace taveno::accounts
