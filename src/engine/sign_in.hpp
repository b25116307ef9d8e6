#pragma once
// Connecting the desk to TavenoEngine: OAuth 2.1 discovery from the engine's protected-resource
// metadata, dynamic registration as a public client, the browser sign-in with PKCE S256 and a
// resource indicator, the code caught on a loopback redirect, and the grant kept. Nothing is
// stored before the code exchange gave a refresh token.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/link_status.hpp"
#include "net/loopback.hpp"

namespace taveno::db {
class Db;
}
namespace taveno::platform {
class Opener;
}

namespace taveno::engine {

// The member's text when it is an absolute https URL; otherwise none.
std::optional<std::string> engine_https_endpoint(const nlohmann::json& metadata, const char* member);

// The authorization-server metadata URLs of an issuer, in the order they are tried; empty when
// the issuer is not a URL.
std::vector<std::string> discovery_urls(std::string_view issuer);

// The authorization code, or the failure text of the redirect.
struct CallbackFailure {
  std::string text;
};
using CallbackResult = std::variant<std::string, CallbackFailure>;

// Waits (at most five minutes) on the listener for the one redirect to "/callback", answers the
// browser with a short page and checks the state. Owns the listener and closes it before it
// returns. Runs on a thread of its own.
CallbackResult engine_callback_server(net::LoopbackListener listener, const std::string& expected_state);

// The whole sign-in; answers the status. Every failure is an AppError, and nothing is stored
// before the exchange gave a refresh token.
EngineStatus engine_sign_in(db::Db& db, platform::Opener& opener);

}  // namespace taveno::engine
