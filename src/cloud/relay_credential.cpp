/*
 * Turns the stored "agents" sign-in into a relay token for the assistant. Control runs from the
 * stored record through a session refresh to the token request and ends in the credential store.
 * The same reply may name a channel, which is parked under a lock in a process-wide slot until it
 * is taken. Called on its own with an access token in hand, relay_channel_token() returns the
 * token without storing it.
 */
#include "cloud/relay_credential.hpp"

#include "assistant/ai_credentials.hpp"
#include "cloud/access_tokens.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/sign_in_records.hpp"
#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"

namespace taveno::cloud {
namespace {

core::PoisonableMutex g_channel_lock;
std::optional<std::string> g_pending_channel;  // guarded by g_channel_lock

void offer_channel(const std::string& channel) {
  try {
    g_channel_lock.with_lock([&] { g_pending_channel = channel; });
  } catch (const core::AppError&) {
    // A poisoned slot drops the channel; the next token reply names it again.
  }
}

}  // namespace

void relay_credential() {
  const std::optional<db::Conn> conn = load_taveno_conn("agents");
  if (!conn) throw core::AppError::other("Sign in to TavenoDesk to use the assistant.");
  const std::string access = taveno_refresh_session(*conn);
  const std::string token = relay_channel_token(access);
  assistant::store_ai_credential(assistant::kRelayProvider, token);
  core::append_debug_log("taveno: relay credential refreshed from the stored session.");
}

std::string relay_channel_token(const std::string& access_token) {
  CloudCall call;
  call.path = "/api/relay/token";
  call.bearer = access_token;
  CloudReply reply;
  try {
    reply = app_api_request(call);
  } catch (const core::AppError& e) {
    // Only the Http kind is reworded; other kinds pass through unchanged, so callers can still
    // tell them apart.
    if (e.kind() != core::ErrorKind::Http) throw;
    throw core::AppError::other("couldn't reach TavenoDesk: " + e.detail());
  }
  if (!reply.success()) {
    const std::string text =
        reply.status == 401
            ? std::string("Your TavenoDesk sign-in has expired. Go to Settings and sign in again.")
            : "TavenoDesk couldn't start your session (" + status_text(reply.status) +
                  "). Try again in a moment — if it keeps happening, reply to any TavenoDesk "
                  "email and we'll look.";
    // A 401 falls in this range too, so an expired sign-in goes out as Refused with its own text,
    // while a 503 goes out as Other.
    if (reply.status >= 400 && reply.status <= 499) throw core::AppError::refused(text);
    throw core::AppError::other(text);
  }
  db::RelayTokenResp resp;
  try {
    resp = db::read_json<db::RelayTokenResp>(reply.body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    throw core::AppError::other(std::string("bad relay token response: ") + kDecodingErrorText);
  }
  // The credential goes out as a header value: one holding a line break is no credential.
  if (core::holds_line_break_or_nul(resp.token))
    throw core::AppError::other(std::string("bad relay token response: ") + kDecodingErrorText);
  if (core::trim_white_space(resp.token).empty())
    throw core::AppError::other("relay returned an empty token");
  // Comes after the token checks, so a reply with an unusable token leaves the slot alone. A blank
  // name counts as none and does not displace one already waiting.
  if (resp.relay_channel && !core::trim_white_space(*resp.relay_channel).empty())
    offer_channel(*resp.relay_channel);
  return resp.token;
}

std::optional<std::string> take_pending_relay_channel() {
  try {
    // Reading and emptying happen under one hold of the lock, so two takers cannot both get the
    // same name.
    return g_channel_lock.with_lock([] { return std::exchange(g_pending_channel, std::nullopt); });
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

}  // namespace taveno::cloud
