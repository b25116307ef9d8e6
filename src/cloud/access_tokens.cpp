#include "cloud/access_tokens.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "cloud/plumbing.hpp"
#include "cloud/sign_in_records.hpp"
#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "net/http_client.hpp"

namespace taveno::cloud {
namespace {

using Steady = std::chrono::steady_clock;

// Every token request ends by then, a server that trickles its answer included.
constexpr std::chrono::seconds kTokenRequestLimit{30};
// How long a pass keeps using the access token it got.
constexpr std::chrono::minutes kPassTokenAge{5};

constexpr const char* kTokenPath = "/auth/v1/token";

bool rejects_credentials(int status) {
  return status == 400 || status == 401 || status == 403 || status == 422;
}

// `until`: the end of the caller's own 30 s, when it waited for its turn first.
CloudReply token_request(const std::string& url, const std::string& anon_key, const char* grant,
                         const nlohmann::ordered_json& body, std::optional<Steady::time_point> until) {
  CloudCall call;
  call.method = "POST";
  call.path = std::string(kTokenPath) + "?grant_type=" + grant;
  call.json_body = body.dump();
  call.limit = kTokenRequestLimit;
  call.until = until;
  return project_request(url, anon_key, call);
}

// Both tokens go out as header values later: a token holding a line break is no token.
db::TokenResp read_token_reply(const std::string& body) {
  db::TokenResp tokens;
  try {
    tokens = db::read_json<db::TokenResp>(body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    throw core::AppError::other(kDecodingErrorText);
  }
  if (core::holds_line_break_or_nul(tokens.access_token) ||
      core::holds_line_break_or_nul(tokens.refresh_token))
    throw core::AppError::other(kDecodingErrorText);
  return tokens;
}

// One lock per credential store entry: a refresh holds it across its requests and its store, each
// request ending within kTokenRequestLimit; a call waits for it no longer than that.
std::timed_mutex& refresh_lock(std::string_view kind) {
  static std::timed_mutex agents;
  static std::timed_mutex engine;
  return taveno_conn_entry(kind).user == "tavenoagents" ? agents : engine;
}

thread_local PassTokens* t_pass_tokens = nullptr;

bool same_sign_in(const db::Conn& a, const db::Conn& b) {
  return a.url == b.url && a.anon_key == b.anon_key && a.email == b.email;
}

void log_line(const std::string& kind, std::string_view text) {
  core::append_debug_log("taveno(" + core::escape_for_log(kind) + "): " + std::string(text));
}

}  // namespace

namespace {

SignInTokens password_sign_in(const std::string& kind, const std::string& url, const std::string& anon_key,
                              const std::string& email, const std::string& password,
                              std::optional<Steady::time_point> until) {
  const std::string label = taveno_kind_label(kind);
  CloudReply reply;
  try {
    reply = token_request(url, anon_key, "password", {{"email", email}, {"password", password}}, until);
  } catch (const core::AppError& e) {
    if (e.kind() != core::ErrorKind::Http) throw;
    throw core::AppError::other("Couldn't reach " + label +
                                ". Check your internet connection. If you use a firewall, antivirus or VPN, "
                                "allow TavenoDesk through it, then try again.");
  }
  if (!reply.success()) {
    if (rejects_credentials(reply.status)) {
      throw core::AppError::other(
          "That email and password didn't work. Use the ones you chose when you created your " + label +
          " account — if you never set a password, open the email we sent you and follow the link to set "
          "one.");
    }
    throw core::AppError::other(label + " isn't answering just now (" + status_text(reply.status) +
                                "). Nothing is wrong with your sign-in — please try again in a moment.");
  }
  db::TokenResp tokens = read_token_reply(reply.body);
  return SignInTokens{std::move(tokens.access_token), std::move(tokens.refresh_token),
                      tokens.user ? std::move(tokens.user->id) : std::string()};
}

}  // namespace

SignInTokens taveno_password_sign_in(const std::string& kind, const std::string& url,
                                     const std::string& anon_key, const std::string& email,
                                     const std::string& password) {
  return password_sign_in(kind, url, anon_key, email, password, std::nullopt);
}

namespace {

// The text of a refresh whose token request got no answer in time.
core::AppError refresh_timed_out(const db::Conn& copy) {
  return core::AppError::other(
      "Couldn't reach " + taveno_kind_label(copy.kind) + ": " +
          net::request_failure_text(trim_base_url(copy.url) + kTokenPath, net::http_phrase::kTimedOut),
      core::ErrorReason::Timeout);
}

// The refresh itself: one token request, and a silent re-sign-in after a refused refresh token,
// both ending by `until`.
std::string refresh_now(const db::Conn& copy, Steady::time_point until) {
  const StoredConn stored = load_taveno_conn_for_update(copy.kind);
  const bool current = stored.conn && same_sign_in(*stored.conn, copy);
  const db::Conn& record = current ? *stored.conn : copy;
  const std::string& kind = record.kind;
  const std::string label = taveno_kind_label(kind);

  // Keeps the renewed record when it is still the stored sign-in; a failed write leaves the old
  // token stored, and the project may refuse it at the next refresh.
  auto keep = [&](const db::Conn& renewed, const char* failure_line) {
    if (!current) return;
    try {
      store_taveno_conn_unless_replaced(renewed, stored.writes);
    } catch (const core::AppError& e) {
      log_line(kind, failure_line + core::escape_for_log(e.text()));
    }
  };

  CloudReply reply;
  try {
    reply = token_request(record.url, record.anon_key, "refresh_token",
                          {{"refresh_token", record.refresh_token}}, until);
  } catch (const core::AppError& e) {
    if (e.kind() != core::ErrorKind::Http) throw;
    throw core::AppError::other("Couldn't reach " + label + ": " + e.detail(), e.reason());
  }

  if (reply.success()) {
    db::TokenResp tokens = read_token_reply(reply.body);
    db::Conn renewed = record;
    renewed.refresh_token = tokens.refresh_token;
    keep(renewed, "could not persist the rotated refresh token — the session will expire on the next call. ");
    return tokens.access_token;
  }

  if (rejects_credentials(reply.status)) {
    if (record.password && !record.password->empty()) {
      log_line(kind,
               "refresh token rejected (" + status_text(reply.status) + ") — re-authenticating silently.");
      try {
        SignInTokens fresh =
            password_sign_in(kind, record.url, record.anon_key, record.email, *record.password, until);
        db::Conn renewed = record;
        renewed.refresh_token = fresh.refresh_token;
        renewed.user_id = fresh.user_id;
        keep(renewed, "re-auth ok but keychain write failed. ");
        return fresh.access_token;
      } catch (const core::AppError& e) {
        log_line(kind, "silent re-auth failed. " + core::escape_for_log(e.text()));
      }
    }
    throw core::AppError::other("Your TavenoDesk sign-in needs renewing — open Settings › " +
                                std::string(kind == "agents" ? "Agents" : "Connections") +
                                " and sign in again.");
  }

  throw core::AppError::other("Couldn't reach " + label + " just now (" + status_text(reply.status) +
                              "). Nothing is wrong with your sign-in — it will retry on its own.");
}

// One refresh per kind at a time. Each call has its own 30 s from its start, its wait for its turn
// included: queued behind a silent token server, every caller gives up by the end of its own
// 30 s, not one whole limit after the caller before it.
std::string serial_refresh(const db::Conn& copy) {
  const Steady::time_point until = net::scaled_deadline(kTokenRequestLimit);
  std::unique_lock<std::timed_mutex> turn(refresh_lock(copy.kind), std::defer_lock);
  if (!turn.try_lock_until(until) || Steady::now() >= until) throw refresh_timed_out(copy);
  return refresh_now(copy, until);
}

}  // namespace

std::string taveno_refresh_session(const db::Conn& copy) {
  PassTokens* pass = t_pass_tokens;
  if (pass) {
    if (std::optional<std::string> kept = pass->find(copy)) return std::move(*kept);
  }
  std::string token = serial_refresh(copy);
  if (pass) pass->keep(copy, token);
  return token;
}

PassTokens::PassTokens() {
  t_pass_tokens = this;
}

PassTokens::~PassTokens() {
  if (t_pass_tokens == this) t_pass_tokens = nullptr;
}

std::optional<std::string> PassTokens::find(const db::Conn& sign_in) const {
  for (const Token& t : tokens_) {
    if (t.sign_in.kind == sign_in.kind && same_sign_in(t.sign_in, sign_in) &&
        Steady::now() - t.got < kPassTokenAge)
      return t.access_token;
  }
  return std::nullopt;
}

void PassTokens::keep(const db::Conn& sign_in, const std::string& access_token) {
  std::erase_if(tokens_, [&](const Token& t) { return t.sign_in.kind == sign_in.kind; });
  tokens_.push_back(Token{sign_in, access_token, Steady::now()});
}

}  // namespace taveno::cloud
