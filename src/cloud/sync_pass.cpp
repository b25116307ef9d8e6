#include "cloud/sync_pass.hpp"

#include <sys/utsname.h>

#include <memory>
#include <optional>
#include <string>

#include "assistant/ai_credentials.hpp"
#include "cloud/access_tokens.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/relay_credential.hpp"
#include "cloud/sign_in_records.hpp"
#include "cloud/sync_phases.hpp"
#include "core/app_error.hpp"
#include "core/build_version.hpp"
#include "core/debug_log.hpp"
#include "core/process_start.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"

namespace taveno::cloud {

std::atomic<bool> launch_checked_in{false};

namespace {

// Faults seen only this soon after start are usually start-up noise: held back once, sent only
// when they happen again later.
constexpr std::uint64_t kStartUpWindowSecs = 120;

// Tells the vendor once per process that the desk runs, by collecting the relay credential. A
// failure is retried at the next pass.
void launch_check_in() {
  if (!load_taveno_conn("agents")) return;
  if (launch_checked_in.exchange(true)) return;
  try {
    relay_credential();
  } catch (const core::AppError& e) {
    launch_checked_in.store(false);
    std::string line = "taveno: launch check-in failed";
    if (e.kind() == core::ErrorKind::Refused) line += " (expected)";
    line +=
        " — the server has not been told this app is running, and AI features may be unavailable. Will try "
        "again on the next sync. ";
    core::append_debug_log(line + core::escape_for_log(e.text()));
  }
}

// Off only for exactly "0". The setting is read with its own statement: a failed statement
// leaves uploads on, a poisoned store lock turns them off for this pass.
bool uploads_allowed(db::Db& db) {
  try {
    return db::lock_db(db, [](db::Connection& c) {
      try {
        db::Statement s = c.prepare("SELECT value FROM settings WHERE key='error_reports'");
        if (!s.step()) return true;
        return s.column_optional_text(0) != std::optional<std::string>("0");
      } catch (const core::AppError&) {
        return true;
      }
    });
  } catch (const core::AppError&) {
    return false;
  }
}

std::string os_text() {
  struct utsname names {};
  std::string machine = ::uname(&names) == 0 ? std::string(names.machine) : std::string("unknown");
  return "linux " + machine;
}

std::string upload_body(const core::FaultList& faults, const std::optional<std::string>& token) {
  // Plain json keeps every object's keys in alphabetical order, as the support endpoint reads them.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [signature, record] : faults) {
    list.push_back({{"signature", signature},
                    {"sample", record.sample},
                    {"count", record.count},
                    {"firstSeen", record.firstSeen},
                    {"lastSeen", record.lastSeen}});
  }
  nlohmann::json body = {{"appVersion", std::string(core::kAppVersion)},
                         {"os", os_text()},
                         {"token", token ? nlohmann::json(*token) : nlohmann::json(nullptr)},
                         {"faults", std::move(list)}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace {

// A request that got no answer fails the phase with the client's own text; a time-out stays one,
// so the phases that go on item by item can stop at it.
template <class Send>
auto with_client_text(Send&& send) {
  try {
    return send();
  } catch (const core::AppError& e) {
    if (e.kind() != core::ErrorKind::Http) throw;
    throw core::AppError::other(e.detail(), e.reason());
  }
}

}  // namespace

CloudReply sync_request(const db::Conn& conn, const CloudCall& call) {
  return with_client_text([&] { return project_request(conn, call); });
}

ListingEnd sync_listing(const db::Conn& conn, const CloudCall& call,
                        const std::function<std::size_t(const CloudReply&)>& on_page, ListingStart start) {
  return with_client_text([&] { return project_listing(conn, call, on_page, start); });
}

void upload_faults(db::Db& db) {
  const bool allowed = uploads_allowed(db);
  std::optional<std::string> token;
  try {
    token = assistant::load_ai_credential(assistant::kRelayProvider);
  } catch (const core::AppError&) {
    token.reset();
  }
  core::FaultList taken = core::take_faults();
  if (taken.empty() || !allowed) return;

  const std::uint64_t started = static_cast<std::uint64_t>(core::process_started_at());
  core::FaultList send;
  core::FaultList held;
  for (auto& entry : taken) {
    if (started == 0 || entry.second.lastSeen >= started + kStartUpWindowSecs) {
      send.push_back(std::move(entry));
    } else if (!entry.second.heldBack) {
      entry.second.heldBack = true;
      held.push_back(std::move(entry));
    }
  }
  if (!held.empty()) core::merge_faults_back(held);
  if (send.empty()) return;

  CloudCall call;
  call.method = "POST";
  call.path = "/api/support/errors";
  call.json_body = upload_body(send, token);
  bool delivered = false;
  try {
    delivered = app_api_request(call).success();
  } catch (const core::AppError&) {
    delivered = false;
  }
  if (!delivered) core::merge_faults_back(send);
}

TavenoSyncResult run_taveno_sync(core::AppHandle& app) {
  const std::shared_ptr<db::Db> store = app.state().get<db::Db>();
  if (!store) throw core::AppError::other("The local store isn't open yet.");
  db::Db& db = *store;
  TavenoSyncResult result;
  // One access token per project serves the whole pass.
  const PassTokens tokens;

  launch_check_in();
  upload_faults(db);

  if (auto agents = load_taveno_conn("agents")) import_released_buyers(db, *agents, result);
  if (auto agents = load_taveno_conn("agents")) push_lead_stages(db, *agents);
  if (auto agents = load_taveno_conn("agents")) report_rejections(db, *agents);
  if (auto agents = load_taveno_conn("agents")) pull_stage_corrections(db, *agents);

  const std::optional<db::Conn> engine = load_taveno_conn("engine");
  if (!engine) return result;
  promote_to_engine_clients(db, *engine, result);
  push_outreach_statuses(db, *engine, result);
  return result;
}

nlohmann::ordered_json write_sync_result(const TavenoSyncResult& result) {
  return nlohmann::ordered_json{{"pulled", result.pulled},
                                {"suppressed", result.suppressed},
                                {"promoted", result.promoted},
                                {"statuses", result.statuses}};
}

nlohmann::ordered_json taveno_sync_command(const core::Args&, core::Ctx& ctx) {
  return write_sync_result(run_taveno_sync(ctx.app()));
}

}  // namespace taveno::cloud
