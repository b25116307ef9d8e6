#pragma once
// The two writers the cloud sync pass reports outreach with: one buyer's pipeline stage in the
// agents project, and a batch of outreach status rows in TavenoEngine. Neither touches the store
// or logs; the pass decides what to mark and what to write down. Never call them under the store
// lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/vendor_replies.hpp"

namespace taveno::cloud {

// One outreach status row of an engine client, its fields in the order the engine reads them.
struct StatusPush {
  std::string org_id;
  std::string client_id;
  std::string pathway;
  std::string status;
  std::int64_t touches_sent = 0;
  std::optional<std::string> last_touch_at;
  std::optional<std::string> replied_at;
  std::string updated_at;
  bool operator==(const StatusPush&) const = default;
};

// The report as sent: the eight keys in field order, null for an absent time.
nlohmann::ordered_json write_status_push(const StatusPush& report);

// Sets the buyer's pipeline_stage and outreach note with a fresh "agents" access token. A
// malformed id is refused ("refusing a malformed lead id") before any request; the refresh's
// failure passes through; no answer gives the client's text; a status outside 2xx gives
// "Couldn't record progress (<status>). " and the body's first 160 characters. All Other.
void record_lead_progress(const db::Conn& conn, const std::string& lead_id, const std::string& stage,
                          const nlohmann::ordered_json& outreach);

// Upserts the reports by client_id with the given access token (no refresh). A refusal is
// "TavenoEngine rejected the status update (<status>). " and the body's first 160 characters, for
// the whole batch.
void push_outreach_status(const db::Conn& conn, const std::string& access_token,
                          const std::vector<StatusPush>& reports);

}  // namespace taveno::cloud
