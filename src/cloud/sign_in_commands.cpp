/*
 * Signs the user in to one of the two backend projects and reports which sign-ins are stored.
 * taveno_connect() runs in a fixed order: check the inputs, sign in with the password, look up the
 * organisation for "engine", store the record, then collect the relay token for "agents". A
 * failure before the store ends the sign-in with an error, whereas a failure to collect the token
 * is only logged. The command functions unpack the arguments and hand over to the functions above
 * them or to the stored records.
 */
#include "cloud/sign_in_commands.hpp"

#include <vector>

#include "assistant/ai_credentials.hpp"
#include "cloud/access_tokens.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/relay_credential.hpp"
#include "cloud/sign_in_records.hpp"
#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/percent_encode.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"

namespace taveno::cloud {
namespace {

bool is_https(std::string_view url) {
  return core::ascii_lower(core::trim_white_space(url).substr(0, 8)) == "https://";
}

// The organisation of the engine user; the reply's status plays no part, only its rows.
std::string engine_org_id(const std::string& url, const std::string& anon_key, const SignInTokens& tokens) {
  CloudCall call;
  // The user id comes from the project's reply; encoded, it can only ever be the one filter value.
  call.path = "/rest/v1/profiles?id=eq." + core::percent_encode(tokens.user_id) + "&select=org_id";
  call.bearer = tokens.access_token;
  CloudReply reply;
  try {
    // Since the status is not looked at, a refusal shows itself through its body: one that is not
    // a list of rows ends in the decoding error below.
    reply = project_request(url, anon_key, call);
  } catch (const core::AppError& e) {
    if (e.kind() != core::ErrorKind::Http) throw;
    throw core::AppError::other(e.detail());
  }
  std::vector<db::ProfileOrg> rows;
  try {
    rows = db::read_json<std::vector<db::ProfileOrg>>(reply.body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    throw core::AppError::other(kDecodingErrorText);
  }
  // Two cases share this error: no profile row for the user, and a row whose organisation is
  // absent.
  if (rows.empty() || !rows.front().org_id)
    throw core::AppError::other("That TavenoEngine user isn't attached to an organisation.");
  return *rows.front().org_id;
}

// Does not throw for an AppError, because the sign-in is already stored when it runs. The two
// steps are caught separately so that the log tells a token that was never received from one that
// could not be saved.
void collect_relay_token(const std::string& access_token) {
  std::string token;
  try {
    token = relay_channel_token(access_token);
  } catch (const core::AppError& e) {
    core::append_debug_log("taveno: signed in but could not collect the relay token (" +
                           core::escape_for_log(e.text()) +
                           ") — AI features will be unavailable until the next sign-in.");
    // Leaves before the store call, so a credential from an earlier sign-in is not overwritten
    // with an empty token.
    return;
  }
  try {
    assistant::store_ai_credential(assistant::kRelayProvider, token);
  } catch (const core::AppError& e) {
    core::append_debug_log("taveno: got a relay token but could NOT store it (" +
                           core::escape_for_log(e.text()) +
                           ") — AI features will keep failing until this is fixed.");
  }
}

}  // namespace

std::string taveno_connect(const std::string& kind, const std::string& url, const std::string& anon_key,
                           const std::string& email, const std::string& password) {
  if (!is_https(url))
    throw core::AppError::other("The project address must use a secure (https) connection.");
  // The key goes out as a header value on every request to the project.
  if (core::holds_line_break_or_nul(anon_key))
    throw core::AppError::other("The project key holds a line break — paste it again on one line.");
  const SignInTokens tokens = taveno_password_sign_in(kind, url, anon_key, email, password);
  // Looked up before the store, so an engine user without an organisation leaves no new record
  // behind.
  const std::string org_id = kind == "engine" ? engine_org_id(url, anon_key, tokens) : std::string();
  // The record takes the refresh token but not the access token; relay_credential() later obtains
  // a new access token by refreshing the session.
  store_taveno_conn(
      db::Conn{kind, url, anon_key, tokens.refresh_token, tokens.user_id, org_id, email, password});
  // Uses the access token straight from the password sign-in, so no session refresh is needed at
  // this point.
  if (kind == "agents") collect_relay_token(tokens.access_token);
  return org_id;
}

// An entry that is missing, unreadable or held by a failing store reads as signed out, with false
// and an empty email. Only the emails leave the records here; tokens and passwords do not.
nlohmann::ordered_json taveno_status() {
  const std::optional<db::Conn> engine = load_taveno_conn("engine");
  const std::optional<db::Conn> agents = load_taveno_conn("agents");
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["engine"] = engine.has_value();
  state["engine_email"] = engine ? engine->email : std::string();
  state["agents"] = agents.has_value();
  state["agents_email"] = agents ? agents->email : std::string();
  return state;
}

nlohmann::ordered_json taveno_connect_command(const core::Args& args, core::Ctx&) {
  return taveno_connect(args.text("kind"), args.text("url"), args.text("anonKey"), args.text("email"),
                        args.text("password"));
}

nlohmann::ordered_json taveno_disconnect_command(const core::Args& args, core::Ctx&) {
  // The command passes on a failing removal as an error, so the null answer below is given only
  // once the entry is gone.
  delete_taveno_conn(args.text("kind"));
  return nullptr;
}

nlohmann::ordered_json taveno_status_command(const core::Args&, core::Ctx&) {
  return taveno_status();
}

}  // namespace taveno::cloud
