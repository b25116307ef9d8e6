#pragma once
// The engine grant and its access tokens. The grant (client id, refresh token, token endpoint)
// lives only in the credential store under "TavenoDesk-TavenoEngine" / "grant"; the short-lived
// access token only in one process-wide cache slot. Neither, nor any code, verifier or token
// text, ever enters a log line, an error text, the store or the settings.
//
// The desk is a public client, so the authorization server rotates the refresh token at every
// refresh and refuses (often revoking the whole grant) a token that was already used. Every
// refresh, the sign-in's store of a new grant and the disconnect therefore take one process-wide
// refresh lock, and a connection counter tells a pass that the connection it started with ended.
//
// These calls block on the credential store and the network: never make them under the store lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/tls_stream.hpp"

namespace taveno::engine {

inline constexpr const char* kEngineGrantService = "TavenoDesk-TavenoEngine";
inline constexpr const char* kEngineGrantUser = "grant";
// Each engine request, start to end (scaled in tests).
inline constexpr std::chrono::seconds kEngineRequestLimit{30};

struct Grant {
  std::string client_id;
  std::string refresh_token;
  std::string token_endpoint;
  bool operator==(const Grant&) const = default;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The stored grant, or none: no entry, a store that fails, or a text that is not a whole grant
// (a missing, repeated or non-text member). Never logs.
std::optional<Grant> load_engine_grant();
// Replaces the entry with the grant as compact JSON in field order. AppError Keyring on failure.
void store_engine_grant(const Grant& grant);
// Whether a grant is stored.
bool has_engine_grant();

// POSTs the form (pairs in order) to the token endpoint within the engine's request limit (and
// by `until`, when the caller's own limit ends sooner) and gives the reply's JSON value. AppError Http on a
// transport failure; Auth "TavenoEngine refused the sign-in (400 Bad Request): " + the body's first 300
// characters outside 2xx; Auth "could not read TavenoEngine's reply: " + the reader's text for a body that is
// not JSON.
nlohmann::json engine_token_request(const std::string& token_endpoint, const FormPairs& form,
                                    std::optional<net::SteadyTime> until = std::nullopt);

// Puts the reply's access token (when it is a text) into the cache, until expires_in − 60 s
// from now (3540 s without a usable expires_in), the lifetime first held to 0 s … one year.
void cache_engine_access_token(const nlohmann::json& reply);
// Empties the cache (the expiry stays); a poisoned cache lock leaves it as it is.
void clear_engine_access_token();

// The cached token while it is still good, else a refresh of the grant, within the engine's
// request limit from this call's start, the wait for another caller's refresh included (Http
// time-out on the token endpoint when it runs out). Auth "not connected" without a grant; the
// refresh's own failures unchanged.
std::string engine_access_token();

// Bumped by every disconnect and by every stored sign-in: a pass that started on another value
// is talking for a connection that has ended.
std::uint64_t engine_connection_count();

// The sign-in's step from a code exchange to being connected: under the refresh lock, the grant
// is stored (its failure is returned), the counter bumped, a renewed grant still waiting in
// memory forgotten and the access token of the exchange cached.
void connect_engine_grant(const Grant& grant, const nlohmann::json& exchange_reply);

// The disconnect's step: waits for a refresh in flight (at most one request's limit), then
// removes the entry (ignoring the store's failure), forgets the renewed grant held in memory,
// bumps the counter and empties the cache.
void forget_engine_grant();

}  // namespace taveno::engine
