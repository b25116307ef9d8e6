#include "cloud/access_tokens.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "cloud/plumbing.hpp"
#include "cloud/sign_in_records.hpp"
#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"

namespace taveno::cloud {
namespace {

bool rejects_credentials(int status) {
  return status == 400 || status == 401 || status == 403 || status == 422;
}

CloudReply token_request(const std::string& url, const std::string& anon_key, const char* grant,
                         const nlohmann::ordered_json& body) {
  CloudCall call;
  call.method = "POST";
  call.path = std::string("/auth/v1/token?grant_type=") + grant;
  call.json_body = body.dump();
  return project_request(url, anon_key, call);
}

db::TokenResp read_token_reply(const std::string& body) {
  try {
    return db::read_json<db::TokenResp>(body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    throw core::AppError::other(kDecodingErrorText);
  }
}

// One lock per credential store entry: a refresh holds it across its requests and its store.
std::mutex& refresh_lock(std::string_view kind) {
  static std::mutex agents;
  static std::mutex engine;
  return taveno_conn_entry(kind).user == "tavenoagents" ? agents : engine;
}

bool same_sign_in(const db::Conn& a, const db::Conn& b) {
  return a.url == b.url && a.anon_key == b.anon_key && a.email == b.email;
}

void log_line(const std::string& kind, std::string_view text) {
  core::append_debug_log("taveno(" + core::escape_for_log(kind) + "): " + std::string(text));
}

}  // namespace

SignInTokens taveno_password_sign_in(const std::string& kind, const std::string& url,
                                     const std::string& anon_key, const std::string& email,
                                     const std::string& password) {
  const std::string label = taveno_kind_label(kind);
  CloudReply reply;
  try {
    reply = token_request(url, anon_key, "password", {{"email", email}, {"password", password}});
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

std::string taveno_refresh_session(const db::Conn& copy) {
  std::lock_guard<std::mutex> serial(refresh_lock(copy.kind));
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
                          {{"refresh_token", record.refresh_token}});
  } catch (const core::AppError& e) {
    if (e.kind() != core::ErrorKind::Http) throw;
    throw core::AppError::other("Couldn't reach " + label + ": " + e.detail());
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
            taveno_password_sign_in(kind, record.url, record.anon_key, record.email, *record.password);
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

}  // namespace taveno::cloud
