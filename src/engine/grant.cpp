#include "engine/grant.hpp"

#include <algorithm>
#include <mutex>

#include "accounts/microsoft_tokens.hpp"
#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/step_probe.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "db/json_record.hpp"
#include "engine/engine_base.hpp"
#include "net/http_client.hpp"

namespace taveno::db {

template <>
struct JsonRecord<engine::Grant> {
  static constexpr std::string_view name = "Grant";
  static constexpr auto fields =
      std::make_tuple(json_field("client_id", &engine::Grant::client_id, Presence::Required),
                      json_field("refresh_token", &engine::Grant::refresh_token, Presence::Required),
                      json_field("token_endpoint", &engine::Grant::token_endpoint, Presence::Required));
};

}  // namespace taveno::db

TAVENO_JSON_RECORD(taveno::engine::Grant);

namespace taveno::engine {
namespace {

// OAuth replies are small; anything larger is not a token endpoint talking.
constexpr std::size_t kMaxTokenReplyBytes = 1024 * 1024;
// The longest access-token lifetime taken from a reply: a year.
constexpr std::int64_t kMaxTokenLifetime = 365 * 24 * 3600;

struct TokenCache {
  core::PoisonableMutex mutex;
  std::optional<std::string> token;
  std::int64_t expiry = 0;
};

TokenCache& token_cache() {
  static TokenCache cache;
  return cache;
}

// Held around a refresh (its request included), the sign-in's store of a new grant and the
// disconnect's removal; never while the store lock or the cache lock is held.
struct RefreshState {
  std::timed_mutex mutex;
  // A renewed grant the credential store would not take: refreshed from until a store succeeds.
  std::optional<Grant> unsaved;
};

RefreshState& refresh_state() {
  static RefreshState state;
  return state;
}

std::atomic<std::uint64_t>& connection_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::optional<std::string> cached_token() {
  TokenCache& cache = token_cache();
  try {
    return cache.mutex.with_lock([&]() -> std::optional<std::string> {
      if (cache.token && core::clock().now_seconds() < cache.expiry) return cache.token;
      return std::nullopt;
    });
  } catch (const core::AppError&) {
    return std::nullopt;  // a poisoned cache is passed over: the grant still gives a token
  }
}

// Tries to keep the renewed grant; on failure it stays in memory and the next refresh tries again.
void keep_renewed_grant(RefreshState& state, const Grant& grant) {
  try {
    store_engine_grant(grant);
    state.unsaved.reset();
  } catch (const core::AppError& e) {
    state.unsaved = grant;
    core::append_debug_log("engine: could not store TavenoEngine's renewed sign-in: " + e.text());
  }
}

}  // namespace

std::optional<Grant> load_engine_grant() {
  std::optional<std::string> text;
  try {
    text = accounts::credential_store().get(kEngineGrantService, kEngineGrantUser);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  // Only an object is a grant; the reader would also take a record's array form.
  if (!core::trim_white_space(*text).starts_with('{')) return std::nullopt;
  try {
    return db::read_json<Grant>(*text, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    return std::nullopt;
  }
}

void store_engine_grant(const Grant& grant) {
  std::string text;
  try {
    text = db::dump_json(db::json_detail::write_value(grant));
  } catch (const std::exception& e) {
    throw core::AppError::other(e.what());
  }
  accounts::credential_store().set(kEngineGrantService, kEngineGrantUser, text);
}

bool has_engine_grant() {
  return load_engine_grant().has_value();
}

nlohmann::json engine_token_request(const std::string& token_endpoint, const FormPairs& form,
                                    std::optional<net::SteadyTime> until) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = token_endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = accounts::form_urlencode(form);
  request.deadline = net::scaled_deadline(kEngineRequestLimit);
  if (until && *until < *request.deadline) request.deadline = until;
  request.max_response_bytes = kMaxTokenReplyBytes;
  // A crash test can stop the desk just before the engine is asked.
  core::reach_step(core::StepKind::Network);
  const net::HttpResponse response = net::http_request(request);
  if (response.status < 200 || response.status > 299) {
    throw core::AppError::auth("TavenoEngine refused the sign-in (" + net::http_status_text(response.status) +
                               "): " + std::string(core::cut_chars(response.body, 300)));
  }
  try {
    return nlohmann::json(db::read_json<nlohmann::ordered_json>(response.body, db::ErrorPosition::Appended));
  } catch (const db::JsonReadError& e) {
    throw core::AppError::auth(std::string("could not read TavenoEngine's reply: ") + e.what());
  }
}

void cache_engine_access_token(const nlohmann::json& reply) {
  const std::optional<std::string> token = db::string_member(reply, "access_token");
  if (!token) return;
  const std::int64_t now = core::clock().now_seconds();
  std::int64_t expiry = now + 3540;
  if (reply.is_object()) {
    auto lifetime = reply.find("expires_in");
    // Only a whole number that fits 64 bits counts; 1.5 or a huge number gets the hour.
    if (lifetime != reply.end() && lifetime->is_number_integer() &&
        (lifetime->is_number_unsigned()
             ? lifetime->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
             : true)) {
      // Clamped before any sum: a lifetime near the ends of 64 bits would overflow it, and none
      // below 0 or above a year is a lifetime an access token really has.
      const std::int64_t seconds =
          std::clamp<std::int64_t>(lifetime->get<std::int64_t>(), 0, kMaxTokenLifetime);
      expiry = now + seconds - 60;
    }
  }
  TokenCache& cache = token_cache();
  try {
    cache.mutex.with_lock([&] {
      cache.token = token;
      cache.expiry = expiry;
    });
  } catch (const core::AppError&) {
    // A poisoned cache keeps what it had; every call then refreshes.
  }
}

void clear_engine_access_token() {
  TokenCache& cache = token_cache();
  try {
    cache.mutex.with_lock([&] { cache.token.reset(); });
  } catch (const core::AppError&) {
  }
}

std::string engine_access_token() {
  if (std::optional<std::string> token = cached_token()) return *token;
  RefreshState& state = refresh_state();
  // Each caller has one request's limit from its own start, its wait for another refresh
  // included: callers queued behind a silent token endpoint each give up by the end of their
  // own limit instead of one limit after the caller before them.
  const net::SteadyTime until = net::scaled_deadline(kEngineRequestLimit);
  std::unique_lock<std::timed_mutex> refresh(state.mutex, std::defer_lock);
  if (!refresh.try_lock_until(until) || std::chrono::steady_clock::now() >= until) {
    const std::optional<Grant> stored = load_engine_grant();
    if (!stored) throw core::AppError::auth("not connected");
    throw core::AppError(core::ErrorKind::Http,
                         net::request_failure_text(stored->token_endpoint, net::http_phrase::kTimedOut),
                         core::ErrorReason::Timeout);
  }
  // Another caller may have refreshed while this one waited: its token is good, and refreshing
  // again would present a refresh token that was just rotated away.
  if (std::optional<std::string> token = cached_token()) return *token;
  std::optional<Grant> grant = state.unsaved ? state.unsaved : load_engine_grant();
  if (!grant) throw core::AppError::auth("not connected");
  const std::uint64_t connection = connection_counter().load();
  const nlohmann::json reply = engine_token_request(grant->token_endpoint,
                                                    {{"grant_type", "refresh_token"},
                                                     {"refresh_token", grant->refresh_token},
                                                     {"client_id", grant->client_id},
                                                     {"resource", engine_mcp_endpoint()}},
                                                    until);
  // A disconnect that gave up waiting for this refresh has already removed the grant: the
  // renewed one must not bring the connection back.
  if (connection_counter().load() != connection) {
    state.unsaved.reset();
    throw core::AppError::auth("not connected");
  }
  if (std::optional<std::string> rotated = db::string_member(reply, "refresh_token")) {
    keep_renewed_grant(state, Grant{grant->client_id, *rotated, grant->token_endpoint});
  } else if (state.unsaved) {
    keep_renewed_grant(state, *state.unsaved);
  }
  cache_engine_access_token(reply);
  std::optional<std::string> access = db::string_member(reply, "access_token");
  if (!access) throw core::AppError::auth("TavenoEngine did not return an access token.");
  return *access;
}

std::uint64_t engine_connection_count() {
  return connection_counter().load();
}

void connect_engine_grant(const Grant& grant, const nlohmann::json& exchange_reply) {
  RefreshState& state = refresh_state();
  std::lock_guard<std::timed_mutex> refresh(state.mutex);
  store_engine_grant(grant);
  state.unsaved.reset();
  connection_counter().fetch_add(1);
  cache_engine_access_token(exchange_reply);
}

void forget_engine_grant() {
  RefreshState& state = refresh_state();
  // A refresh in flight ends within one request's limit; waiting for it keeps its renewed grant
  // from being written after the removal.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(kEngineRequestLimit) * net::deadline_scale() + std::chrono::seconds(2));
  std::unique_lock<std::timed_mutex> refresh(state.mutex, wait);
  connection_counter().fetch_add(1);
  try {
    accounts::credential_store().remove(kEngineGrantService, kEngineGrantUser);
  } catch (const std::exception&) {
    // A grant that could not be removed stays; the status then still says connected.
  }
  if (refresh.owns_lock()) state.unsaved.reset();
  clear_engine_access_token();
}

}  // namespace taveno::engine
