// Lead stages with the agents project: the stages that changed since the last report, the
// rejections the user made, and the corrections the vendor's staff made on the server. The
// column taveno_pushed_stage holds the stage last known to be on the server in both directions.
#include <string>
#include <vector>

#include "cloud/access_tokens.hpp"
#include "cloud/lead_progress.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/sync_phases.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "db/json_reader.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"

namespace taveno::cloud {
namespace {

constexpr std::size_t kCorrectionChunk = 100;

// Runs a mark after a report. A mark that does not land (a poisoned lock, a failed statement)
// only means the report is made again at the next pass.
template <class F>
void mark_quietly(db::Db& db, F&& write) {
  try {
    db::lock_db(db, std::forward<F>(write));
  } catch (const core::AppError&) {
  }
}

}  // namespace

std::optional<std::string> map_local_stage(std::string_view status, std::int64_t sent) {
  if (status == "booked") return "meeting";
  if (status == "replied") return "replied";
  if (status == "bounced") return "lost";
  if (sent >= 1) return "contacted";
  return std::nullopt;
}

std::string map_server_stage(std::string_view stage) {
  if (stage == "replied") return "replied";
  if (stage == "lost" || stage == "rejected") return "stopped";
  return "in_sequence";
}

std::string stage_time_now() {
  const std::int64_t millis = core::clock().now_millis();
  std::int64_t secs = millis / 1000;
  std::int64_t frac = millis % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::string text = core::unix_to_iso_utc(secs);
  text.pop_back();  // the "Z": the offset is written numerically
  if (frac != 0) {
    const std::string digits = std::to_string(1000 + frac);
    text += "." + digits.substr(1);
  }
  return text + "+00:00";
}

void push_lead_stages(db::Db& db, const db::Conn& agents) {
  struct StageUpdate {
    std::string taveno_lead_id;
    std::string stage;
    std::int64_t id = 0;
    std::int64_t sent = 0;
  };
  std::vector<StageUpdate> updates;
  for (const db::StagePushRow& row : db::lock_db(db, db::query_stage_pushes)) {
    const std::optional<std::string> stage = map_local_stage(row.status, row.sent);
    if (!stage || *stage == row.pushed_stage) continue;
    // A status that is still what the last server correction set is no change of ours: reporting
    // it would overwrite the staff's stage with the one the correction replaced.
    if (!row.pushed_stage.empty() && row.status == map_server_stage(row.pushed_stage)) continue;
    updates.push_back({row.taveno_lead_id, *stage, row.id, row.sent});
  }
  for (const StageUpdate& u : updates) {
    const nlohmann::ordered_json outreach{
        {"sent", u.sent}, {"reported_by", "tavenomail"}, {"stage_at", stage_time_now()}};
    try {
      record_lead_progress(agents, u.taveno_lead_id, u.stage, outreach);
    } catch (const core::AppError& e) {
      core::append_debug_log("taveno: couldn't report " + core::escape_for_log(u.taveno_lead_id) + " — " +
                             core::escape_for_log(e.text()));
      if (ran_out(e)) return;
      continue;
    }
    mark_quietly(db, [&](db::Connection& c) {
      db::Statement s = c.prepare("UPDATE leads SET taveno_pushed_stage=?1 WHERE id=?2");
      s.bind_all(u.stage, u.id);
      s.run();
    });
  }
}

void report_rejections(db::Db& db, const db::Conn& agents) {
  for (const db::RejectionPushRow& row : db::lock_db(db, db::query_rejection_pushes)) {
    const nlohmann::ordered_json outreach{{"at", core::unix_seconds_now()},
                                          {"note", row.note},
                                          {"reason", row.reason},
                                          {"rejected_by_outreach", true}};
    try {
      record_lead_progress(agents, row.taveno_lead_id, "rejected", outreach);
    } catch (const core::AppError& e) {
      core::append_debug_log("taveno: couldn't report rejection " + core::escape_for_log(row.taveno_lead_id) +
                             " — " + core::escape_for_log(e.text()));
      if (ran_out(e)) return;
      continue;
    }
    mark_quietly(db, [&](db::Connection& c) {
      db::Statement s = c.prepare("UPDATE lead_rejections SET pushed=1 WHERE id=?1");
      s.bind(1, row.id);
      s.run();
    });
  }
}

std::vector<StageCorrection> read_stage_corrections(const nlohmann::json& elements) {
  std::vector<StageCorrection> out;
  if (!elements.is_array()) return out;
  for (const nlohmann::json& e : elements) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    auto stage = e.find("pipeline_stage");
    if (id == e.end() || !id->is_string() || stage == e.end() || !stage->is_string()) continue;
    std::string corrected = "corrected on the server";
    if (auto outreach = e.find("outreach"); outreach != e.end() && outreach->is_object()) {
      if (auto mark = outreach->find("corrected"); mark != outreach->end() && mark->is_string())
        corrected = mark->get<std::string>();
    }
    out.push_back({id->get<std::string>(), stage->get<std::string>(), std::move(corrected)});
  }
  return out;
}

std::vector<std::string> find_uuid_like_value(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids)
    if (is_hex_id(id)) out.push_back(id);
  return out;
}

namespace {

// The corrected buyers among `ids`; fails with the text the log line names.
std::vector<StageCorrection> fetch_corrections(const db::Conn& agents, const std::vector<std::string>& ids) {
  std::string list;
  for (const std::string& id : ids) list += (list.empty() ? "" : ",") + id;
  CloudCall call;
  call.bearer = taveno_refresh_session(agents);
  call.path = "/rest/v1/leads?select=id,pipeline_stage,outreach&id=in.(" + list +
              ")&outreach->>corrected=not.is.null";
  const CloudReply reply = sync_request(agents, call);
  if (!reply.success())
    throw core::AppError::other("Couldn't load corrections (" + status_text(reply.status) + ")");
  const std::optional<nlohmann::json> parsed = db::read_outside_json_or_none(reply.body);
  if (!parsed || !parsed->is_array()) throw core::AppError::other(kDecodingErrorText);
  return read_stage_corrections(*parsed);
}

// Applies the chunk's corrections under one hold and answers the log lines of those that
// changed a lead.
std::vector<std::string> apply_corrections(db::Connection& c, const std::vector<StageCorrection>& list) {
  std::vector<std::string> lines;
  for (const StageCorrection& k : list) {
    const std::string status = map_server_stage(k.pipeline_stage);
    std::int64_t changed = 0;
    try {
      db::Statement s = c.prepare(
          "UPDATE leads SET status = ?1, taveno_pushed_stage = ?2 WHERE taveno_lead_id = ?3 AND "
          "taveno_pushed_stage IS NOT ?2");
      s.bind_all(status, k.pipeline_stage, k.id);
      s.run();
      changed = c.changes();
    } catch (const core::AppError&) {
      changed = 0;
    }
    if (changed == 0) continue;
    // A sequence that stopped on the buyer's reply must not go on against the staff's stage: a
    // stop stops it, any other stage pauses it for the user to resume.
    const char* sequence_state = status == "stopped"       ? "stopped"
                                 : status == "in_sequence" ? "paused"
                                                           : nullptr;
    if (sequence_state) {
      try {
        db::Statement s = c.prepare(
            "UPDATE sequences SET status = ?1 WHERE status = 'replied' AND lead_id IN (SELECT id FROM leads "
            "WHERE taveno_lead_id = ?2)");
        s.bind_all(sequence_state, k.id);
        s.run();
      } catch (const core::AppError&) {
      }
    }
    lines.push_back("taveno: stage corrected from the server — lead " + core::escape_for_log(k.id) + " -> " +
                    core::escape_for_log(k.pipeline_stage) + " (" + core::escape_for_log(k.corrected) + ")");
  }
  return lines;
}

}  // namespace

void pull_stage_corrections(db::Db& db, const db::Conn& agents) {
  std::size_t applied = 0;
  const std::vector<std::string> ids = db::lock_db(db, db::query_agent_lead_cloud_ids);
  for (std::size_t start = 0; start < ids.size(); start += kCorrectionChunk) {
    const std::vector<std::string> chunk(
        ids.begin() + static_cast<std::ptrdiff_t>(start),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kCorrectionChunk)));
    const std::vector<std::string> kept = find_uuid_like_value(chunk);
    if (kept.empty()) continue;
    std::vector<StageCorrection> corrections;
    try {
      corrections = fetch_corrections(agents, kept);
    } catch (const core::AppError& e) {
      core::append_debug_log("taveno: pull_stage_corrections failed: " + core::escape_for_log(e.text()));
      if (ran_out(e)) break;
      continue;
    }
    std::vector<std::string> lines;
    try {
      lines = db::lock_db(db, [&](db::Connection& c) { return apply_corrections(c, corrections); });
    } catch (const core::AppError&) {
      // A poisoned store lock drops this chunk's corrections; they stay marked on the server.
    }
    for (const std::string& line : lines) core::append_debug_log(line);
    applied += lines.size();
  }
  if (applied > 0)
    core::append_debug_log("taveno: applied " + std::to_string(applied) + " server correction(s) locally");
}

}  // namespace taveno::cloud
