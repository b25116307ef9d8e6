// Leads with TavenoEngine: a lead that replied or booked becomes an engine client (looked up
// first, created when missing), and every linked lead's outreach state is reported.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/access_tokens.hpp"
#include "cloud/lead_progress.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/sync_phases.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/percent_encode.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "db/json_reader.hpp"
#include "db/rows_leads.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"

namespace taveno::cloud {
namespace {

constexpr std::size_t kStatusChunk = 100;
constexpr std::size_t kExcerptChars = 160;

// The large free webmail services: an address there says nothing about the buyer's website.
constexpr std::array<std::string_view, 12> public_webmail_domains = {
    "gmail.com",   "googlemail.com", "yahoo.com",  "yahoo.co.uk", "hotmail.com", "hotmail.co.uk",
    "outlook.com", "live.com",       "live.co.uk", "aol.com",     "aol.co.uk",   "icloud.com"};

std::optional<std::string> website_of(std::string_view email) {
  const std::size_t at = email.rfind('@');
  const std::string domain =
      core::ascii_lower(core::trim_white_space(at == std::string_view::npos ? email : email.substr(at + 1)));
  if (domain.empty() || domain.find('.') == std::string::npos) return std::nullopt;
  if (std::find(public_webmail_domains.begin(), public_webmail_domains.end(), domain) !=
      public_webmail_domains.end())
    return std::nullopt;
  return "https://" + domain;
}

std::string client_notes(const db::LeadPushRow& lead) {
  std::vector<std::string> lines;
  const std::string_view fit = core::trim_white_space(lead.agent_fit);
  const std::string_view established = core::trim_white_space(lead.agent_qualification);
  const std::string_view notes = core::trim_white_space(lead.notes);
  if (!fit.empty()) lines.push_back("Why they fit: " + std::string(fit));
  if (!established.empty()) lines.push_back("What the agent established: " + std::string(established));
  if (!notes.empty()) lines.emplace_back(notes);
  lines.emplace_back("Found by an TavenoDesk agent and promoted after they replied.");
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n\n") + line;
  return out;
}

std::string new_client_body(const db::Conn& engine, const db::LeadPushRow& lead) {
  const std::optional<std::string> website = website_of(lead.email);
  // Plain json: the keys go out in alphabetical order.
  const nlohmann::json client = {
      {"org_id", engine.org_id},
      {"name", lead.company.empty() ? lead.email : lead.company},
      {"contact", lead.name},
      {"email", lead.email},
      {"country", lead.country.empty() ? nlohmann::json(nullptr) : nlohmann::json(lead.country)},
      {"website", website ? nlohmann::json(*website) : nlohmann::json(nullptr)},
      {"notes", client_notes(lead)},
      {"details",
       {{"source", "tavenodesk"},
        {"fit_reason", lead.agent_fit},
        {"qualification", lead.agent_qualification}}},
      {"source", "outreach"}};
  return nlohmann::json::array({client}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first element's text `id` of an array of objects; none for an empty array or a first
// element without one; nullopt of the outer optional when the body is no such array.
std::optional<std::optional<std::string>> first_client_id(const std::string& body) {
  const std::optional<nlohmann::json> parsed = db::read_outside_json_or_none(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  for (const nlohmann::json& e : *parsed) {
    if (!e.is_object()) return std::nullopt;
    auto id = e.find("id");
    if (id != e.end() && !id->is_null() && !id->is_string()) return std::nullopt;
  }
  if (parsed->empty()) return std::optional<std::string>();
  auto id = (*parsed)[0].find("id");
  if (id == (*parsed)[0].end() || id->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(id->get<std::string>());
}

// The client of the lead's organisation and address, if the engine knows one. Its status is not
// looked at: a refusal reads as no client, and the creation that follows reports the trouble.
std::optional<std::string> look_up_client(const db::Conn& engine, const db::LeadPushRow& lead) {
  CloudCall call;
  call.bearer = taveno_refresh_session(engine);
  call.path = "/rest/v1/clients?org_id=eq." + engine.org_id + "&email=eq." +
              core::percent_encode(lead.email) + "&select=id";
  const CloudReply reply = sync_request(engine, call);
  const auto id = first_client_id(reply.body);
  return id ? *id : std::nullopt;
}

std::string create_client(const db::Conn& engine, const db::LeadPushRow& lead) {
  CloudCall call;
  call.method = "POST";
  call.bearer = taveno_refresh_session(engine);
  call.path = "/rest/v1/clients";
  call.json_body = new_client_body(engine, lead);
  call.prefer = "return=representation";
  const CloudReply reply = sync_request(engine, call);
  if (!reply.success()) {
    throw core::AppError::other("TavenoEngine rejected the new client (" + status_text(reply.status) + "). " +
                                body_excerpt(reply.body, kExcerptChars));
  }
  const auto id = first_client_id(reply.body);
  if (!id) throw core::AppError::other(kDecodingErrorText);
  if (!*id) throw core::AppError::other("TavenoEngine didn't return the new client id.");
  return **id;
}

}  // namespace

void promote_to_engine_clients(db::Db& db, const db::Conn& engine, TavenoSyncResult& result) {
  for (const db::LeadPushRow& lead : db::lock_db(db, db::query_lead_pushes)) {
    if (lead.remote_id && !lead.remote_id->empty()) continue;
    std::optional<std::string> client = look_up_client(engine, lead);
    if (!client) {
      try {
        client = create_client(engine, lead);
      } catch (const core::AppError& e) {
        core::append_debug_log("taveno: create_client " + core::escape_for_log(lead.email) +
                               " failed: " + core::escape_for_log(e.text()));
        if (ran_out(e)) return;
        continue;
      }
      ++result.promoted;
    }
    try {
      db::lock_db(db, [&](db::Connection& c) {
        db::Statement s = c.prepare("UPDATE leads SET remote_id=?1 WHERE id=?2");
        s.bind_all(*client, lead.id);
        s.run();
      });
    } catch (const core::AppError&) {
      // The next pass finds the client by the lookup and stores its id then.
    }
  }
}

void push_outreach_statuses(db::Db& db, const db::Conn& engine, TavenoSyncResult& result) {
  const std::vector<db::OutreachStatusRow> rows = db::lock_db(db, db::query_outreach_status);
  if (rows.empty()) return;
  const std::string updated_at = core::unix_to_iso_utc(core::unix_seconds_now());
  std::vector<StatusPush> reports;
  for (const db::OutreachStatusRow& row : rows) {
    std::optional<std::string> last;
    if (row.last_touch_at && *row.last_touch_at >= 1) last = core::unix_to_iso_utc(*row.last_touch_at);
    reports.push_back({engine.org_id, row.remote_id, row.pathway, row.status, row.touches_sent, last,
                       row.replied ? last : std::nullopt, updated_at});
  }

  std::vector<std::pair<std::string, std::string>> failures;  // client id, error text
  std::string access;
  try {
    access = taveno_refresh_session(engine);
  } catch (const core::AppError& e) {
    failures.emplace_back("(all)", e.text());
  }
  if (failures.empty()) {
    // One report per client, the one with more sent touches (the earlier on a tie), in byte order.
    std::map<std::string, StatusPush> kept;
    for (StatusPush& report : reports) {
      auto [it, fresh] = kept.try_emplace(report.client_id, report);
      if (!fresh && report.touches_sent > it->second.touches_sent) it->second = std::move(report);
    }
    std::vector<StatusPush> ordered;
    for (auto& [client, report] : kept) ordered.push_back(std::move(report));

    for (std::size_t start = 0; start < ordered.size(); start += kStatusChunk) {
      const std::vector<StatusPush> chunk(
          ordered.begin() + static_cast<std::ptrdiff_t>(start),
          ordered.begin() + static_cast<std::ptrdiff_t>(std::min(ordered.size(), start + kStatusChunk)));
      try {
        push_outreach_status(engine, access, chunk);
        result.statuses += chunk.size();
        continue;
      } catch (const core::AppError& e) {
        if (ran_out(e)) {
          failures.emplace_back(chunk[0].client_id, e.text());
          break;
        }
        if (chunk.size() == 1) {
          failures.emplace_back(chunk[0].client_id, e.text());
          continue;
        }
      }
      // The engine refuses a batch as a whole: one report at a time finds the ones it accepts.
      for (const StatusPush& report : chunk) {
        try {
          push_outreach_status(engine, access, {report});
          ++result.statuses;
        } catch (const core::AppError& e) {
          failures.emplace_back(report.client_id, e.text());
          if (ran_out(e)) break;
        }
      }
    }
  }
  if (!failures.empty()) {
    core::append_debug_log("taveno: status updates failed for " + std::to_string(failures.size()) + " of " +
                           std::to_string(rows.size()) +
                           " buyers: " + core::escape_for_log(failures.front().second));
  }
}

}  // namespace taveno::cloud
