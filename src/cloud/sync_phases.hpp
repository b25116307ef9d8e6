#pragma once
// The phases of the cloud sync pass, in the order the pass runs them, for sync_pass.cpp and the
// tests that drive one phase. Each takes the record of its project as read for that phase.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/plumbing.hpp"
#include "cloud/sync_pass.hpp"
#include "core/app_error.hpp"
#include "db/db.hpp"
#include "db/vendor_replies.hpp"

namespace taveno::cloud {

// project_request for the pass's phases: no answer is AppError Other with the client's own text,
// as every phase reports it.
CloudReply sync_request(const db::Conn& conn, const CloudCall& call);
// project_listing for the pass's phases, failing as sync_request does.
ListingEnd sync_listing(const db::Conn& conn, const CloudCall& call,
                        const std::function<std::size_t(const CloudReply&)>& on_page,
                        ListingStart start = {});

// Whether a phase's failure is a request that ran out its limit. The phases that go on item by
// item stop at one: a server that let one request run out would let each of the rest do the same,
// and they are sent again at the next pass.
inline bool ran_out(const core::AppError& e) {
  return e.reason() == core::ErrorReason::Timeout;
}

// Empties the fault table and posts what may be sent; never fails and logs nothing.
void upload_faults(db::Db& db);

// Released buyers into leads. Any failure of the lists ends the pass; a buyer row that does not
// read is left out with one log line for all of them, and the others are imported.
void import_released_buyers(db::Db& db, const db::Conn& agents, TavenoSyncResult& result);

// The stage a local status reports, or none while the lead has had no mail from us.
std::optional<std::string> map_local_stage(std::string_view status, std::int64_t sent);
// The local status a stage set on the server stands for.
std::string map_server_stage(std::string_view stage);

// The stage, now, as RFC 3339 with a numeric zero offset: a fraction only when not whole seconds.
std::string stage_time_now();

void push_lead_stages(db::Db& db, const db::Conn& agents);
void report_rejections(db::Db& db, const db::Conn& agents);

struct StageCorrection {
  std::string id;
  std::string pipeline_stage;
  std::string corrected;
  bool operator==(const StageCorrection&) const = default;
};
std::vector<StageCorrection> read_stage_corrections(const nlohmann::json& elements);
// The ids of a chunk that may go into the corrections filter, in order.
std::vector<std::string> find_uuid_like_value(const std::vector<std::string>& ids);
void pull_stage_corrections(db::Db& db, const db::Conn& agents);

void promote_to_engine_clients(db::Db& db, const db::Conn& engine, TavenoSyncResult& result);
void push_outreach_statuses(db::Db& db, const db::Conn& engine, TavenoSyncResult& result);

}  // namespace taveno::cloud
