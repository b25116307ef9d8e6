#pragma once
// Microsoft refresh tokens in the credential store, the token endpoint, and the fresh access
// token every IMAP connection and SMTP send of a Microsoft account signs in with. Nothing is
// cached in memory: every access token costs one token request.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/tls_stream.hpp"

namespace taveno::accounts {

inline constexpr const char* kMicrosoftSecretService = "TavenoDesk-Microsoft";

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "refresh:" + the address trimmed and with A-Z lowered (other letters kept).
std::string microsoft_token_user(std::string_view address);
// The stored refresh token; any failure of the credential store reads as none.
std::optional<std::string> load_microsoft_refresh_token(std::string_view address);
// Creates or replaces the entry; AppError Keyring on failure.
void store_microsoft_refresh_token(std::string_view address, const std::string& token);
// Removes the entry; AppError Keyring on failure, a missing entry counts as removed.
void delete_microsoft_refresh_token(std::string_view address);

// The three scopes both requests and the refresh send, separated by single blanks.
std::string microsoft_scope_list();

// application/x-www-form-urlencoded: blanks as "+", letters, digits and "*-._" as they are,
// every other byte as %XX in upper case; pairs joined by "&" in the given order.
std::string form_urlencode(const FormFields& fields);

// POSTs the form to the token endpoint and gives the reply's JSON value, whatever its kind. A
// request that cannot be sent is the client's AppError Http; a status outside 200-299 is Auth
// "Microsoft refused the sign-in (400 Bad Request): " + body; a body that is no JSON is Auth
// "could not read Microsoft's reply: " + the reader's text. `deadline` bounds the request (the
// client's default when none is given).
nlohmann::ordered_json exchange_microsoft_code(const FormFields& form,
                                               std::optional<net::SteadyTime> deadline = std::nullopt);

// A fresh access token from the stored refresh token; a rotated refresh token is stored (a
// failed write is ignored). Auth "ADDRESS isn't signed in with Microsoft. …" without an entry,
// "Microsoft didn't return an access token." without a string `access_token`.
std::string microsoft_access_token(const std::string& address,
                                   std::optional<net::SteadyTime> deadline = std::nullopt);

}  // namespace taveno::accounts
