/*
 * Carries three kinds of request to the vendor's site: a stop report, an outgoing-server probe and
 * a suggestion. The first two post with the stored relay credential and sort refusals by the code
 * in the reply body; a refused credential becomes RelayAuth, which with_one_collection() answers
 * by collecting a new one and trying once more. Called directly, report_stop_reply() and
 * probe_mail_server() make a single attempt; the second one is added by spawn_stop_reply_report()
 * and probe_mailbox_server(). The suggestion sets no bearer and takes no part in this.
 */
#include "cloud/relay_services.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include "assistant/ai_credentials.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/relay_credential.hpp"
#include "core/app_error.hpp"
#include "core/build_version.hpp"
#include "core/debug_log.hpp"
#include "core/elastic_pool.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/json_reader.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"

namespace taveno::cloud {
namespace {

using namespace std::chrono_literals;

// The relay's own code in a refusal: the string `error` of a JSON object body, else empty.
std::string relay_error_code(const std::string& body) {
  nlohmann::ordered_json parsed;
  try {
    parsed = db::read_json<nlohmann::ordered_json>(body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    // A refusal may carry a body that is not JSON, such as a proxy's HTML page. It yields the
    // empty code, which is_credential_refusal() does not match, so no new credential is collected
    // for it.
    return {};
  }
  if (!parsed.is_object()) return {};
  auto it = parsed.find("error");
  return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The code decides here, not the status: a 401 whose body names neither of these two is reported
// as Llm and is not tried again.
bool is_credential_refusal(const std::string& code) {
  return code == "bad_token" || code == "no_auth";
}

// POSTs `body` to the relay path with the stored relay credential.
CloudReply relay_post(const char* path, const nlohmann::ordered_json& body, std::chrono::milliseconds limit) {
  CloudCall call;
  call.method = "POST";
  call.path = path;
  // Loaded at each post rather than handed in, so the second run inside with_one_collection()
  // sends the credential that relay_credential() has just stored.
  call.bearer = assistant::load_ai_credential(assistant::kRelayProvider);
  call.json_body = body.dump();
  call.limit = limit;
  try {
    return app_api_request(call);
  } catch (const core::AppError& e) {
    if (e.kind() != core::ErrorKind::Http) throw;
    throw core::AppError::llm("couldn't reach Taveno: " + e.detail());
  }
}

// Runs `call`; after a refusal of the relay credential, collects a new one once and runs it once
// more. A failing collection is the outcome.
template <class F>
decltype(auto) with_one_collection(F&& call) {
  try {
    return call();
  } catch (const core::AppError& e) {
    // RelayAuth is the one failure a new credential can cure; a timeout or any other error leaves
    // at once, without a second post.
    if (e.kind() != core::ErrorKind::RelayAuth) throw;
  }
  relay_credential();
  // Runs outside the try block, so a second RelayAuth goes to the caller instead of starting
  // another round.
  return call();
}

// Expects `key` already in lower case, since only the column side is lowered in the query. The
// LIMIT covers the whole union, so one id comes back even when an account and an alias share the
// address. A failing query gives the same empty answer as an unknown address.
std::optional<std::int64_t> account_sending_as(db::Connection& conn, const std::string& key) {
  try {
    db::Statement s = conn.prepare(
        "SELECT id FROM accounts WHERE lower(email)=?1 UNION ALL SELECT account_id FROM aliases WHERE "
        "lower(email)=?1 LIMIT 1");
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    return s.column_int(0);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

}  // namespace

void report_stop_reply(const std::string& address, const std::string& company) {
  const CloudReply reply = relay_post(
      "/api/relay/suppress", {{"email", address}, {"company", company}, {"reason", "replied stop"}}, 15s);
  if (reply.success()) return;
  const std::string code = relay_error_code(reply.body);
  if (is_credential_refusal(code))
    throw core::AppError::relay_auth("suppress unavailable (" + status_text(reply.status) + ")");
  throw core::AppError::llm("suppress unavailable (" + status_text(reply.status) + ": " + code + ")");
}

std::future<void> spawn_stop_reply_report(std::string address, std::string company) {
  // A promise can only be moved; holding it through a shared pointer keeps the task copyable and
  // the promise alive until the task has run. A future made from a promise does not block when it
  // is dropped, so callers may ignore the result.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  core::command_pool().submit([address = std::move(address), company = std::move(company), done] {
    // The address is escaped before it enters the log, so line breaks or control characters in it
    // cannot forge or garble entries.
    const std::string who = "outreach: " + core::escape_for_log(address) + " said stop; ";
    try {
      with_one_collection([&] { report_stop_reply(address, company); });
      core::append_debug_log(who + "added to suppressions for every agent");
    } catch (const core::AppError& e) {
      core::append_debug_log(who + "could not tell the server (" + core::escape_for_log(e.text()) +
                             "); stopped on this computer");
    } catch (...) {
      // Anything other than an AppError is given to the future first, so a waiter is released with
      // the error, and is then rethrown to the pool.
      done->set_exception(std::current_exception());
      throw;
    }
    // Reached after a success and after a logged AppError alike: a ready future means that the
    // attempt is over, not that the server took the report.
    done->set_value();
  });
  return finished;
}

db::MailProbe probe_mail_server(const std::string& host, std::uint16_t port) {
  const CloudReply reply = relay_post("/api/relay/mail-probe", {{"host", host}, {"port", port}}, 25s);
  if (!reply.success()) {
    const std::string text = "mail test unavailable (" + status_text(reply.status) + ")";
    // The same text serves both outcomes; only the error kind tells with_one_collection() whether
    // a new credential is worth a try.
    if (is_credential_refusal(relay_error_code(reply.body))) throw core::AppError::relay_auth(text);
    throw core::AppError::llm(text);
  }
  try {
    return db::read_json<db::MailProbe>(reply.body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    throw core::AppError::llm(kDecodingErrorText);
  }
}

db::MailboxProbe probe_mailbox_server(db::Db& db, const std::string& address) {
  const std::string key = core::ascii_lower(core::trim_white_space(address));
  const mail::MailAccount account = db::lock_db(db, [&](db::Connection& conn) {
    const std::optional<std::int64_t> id = account_sending_as(conn, key);
    if (!id) throw core::AppError::other("No mailbox in TavenoDesk sends as " + address + ".");
    return mail::load_account(conn, *id);
  });
  // Runs after lock_db() has returned. With a refused credential this can mean two posts of up to
  // 25 s each and a collection between them, which would otherwise hold up everyone who needs the
  // store.
  db::MailProbe probe =
      with_one_collection([&] { return probe_mail_server(account.smtp_host, account.smtp_port); });
  // Answers with the account's own email, so a probe asked for through an alias shows which
  // mailbox was tested.
  return db::MailboxProbe{account.email, account.smtp_host, account.smtp_port, std::move(probe)};
}

void send_suggestion(const std::string& text, const std::string& email) {
  const std::string_view idea = core::trim_white_space(text);
  // Checked on the trimmed text, so an idea made only of spaces is refused before any request is
  // made.
  if (idea.empty()) throw core::AppError::other("Write your idea first.");
  CloudCall call;
  call.method = "POST";
  call.path = "/api/support/suggestion";
  call.json_body = nlohmann::ordered_json{{"text", std::string(idea)},
                                          {"email", std::string(core::trim_white_space(email))},
                                          {"appVersion", std::string(core::kAppVersion)}}
                       .dump();
  CloudReply reply;
  try {
    reply = app_api_request(call);
  } catch (const core::AppError& e) {
    if (e.kind() != core::ErrorKind::Http) throw;
    // The detail of a transport error can contain the request address; it is scrubbed because this
    // text is shown to the user.
    throw core::AppError::other("Couldn't reach TavenoDesk. " + core::scrub_error_urls(e.detail()));
  }
  if (reply.success()) return;
  // 429 is the standard status for too many requests, so the user is told to wait; other refusals
  // share the general text below.
  if (reply.status == 429)
    throw core::AppError::other("You've sent a few ideas in the last hour — give it a little while.");
  throw core::AppError::other("Couldn't send that just now. Try again in a moment.");
}

nlohmann::ordered_json probe_mailbox_server_command(const core::Args& args, core::Ctx& ctx) {
  return db::write_json_record(probe_mailbox_server(ctx.db(), args.text("address")));
}

nlohmann::ordered_json send_suggestion_command(const core::Args& args, core::Ctx&) {
  send_suggestion(args.text("text"), args.text("email"));
  return nullptr;
}

}  // namespace taveno::cloud
