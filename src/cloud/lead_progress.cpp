/*
 * Turns outreach state into JSON and sends it as single REST writes, a PATCH of one lead or an
 * upsert of many status rows. Both writers go through sync_request and turn a reply outside 2xx
 * into an AppError. One refreshes its own token, while the other takes the caller's, so a single
 * refresh serves all chunks and one-by-one retries of a pass.
 */
#include "cloud/lead_progress.hpp"

#include "cloud/access_tokens.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/sync_phases.hpp"
#include "core/app_error.hpp"

namespace taveno::cloud {
namespace {

constexpr std::size_t kExcerptChars = 160;

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps the insertion order; plain json would sort the keys and put client_id before
// org_id.
nlohmann::ordered_json write_status_push(const StatusPush& report) {
  return nlohmann::ordered_json{{"org_id", report.org_id},
                                {"client_id", report.client_id},
                                {"pathway", report.pathway},
                                {"status", report.status},
                                {"touches_sent", report.touches_sent},
                                {"last_touch_at", optional_text(report.last_touch_at)},
                                {"replied_at", optional_text(report.replied_at)},
                                {"updated_at", report.updated_at}};
}

void record_lead_progress(const db::Conn& conn, const std::string& lead_id, const std::string& stage,
                          const nlohmann::ordered_json& outreach) {
  // The id goes into the request's filter: anything but a plain id could widen it.
  if (!is_hex_id(lead_id)) throw core::AppError::other("refusing a malformed lead id");
  const std::string access = taveno_refresh_session(conn);
  CloudCall call;
  call.method = "PATCH";
  call.path = "/rest/v1/leads?id=eq." + lead_id;
  call.bearer = access;
  // Invalid UTF-8 becomes U+FFFD here; a strict dump would throw a json exception, which handlers
  // for AppError don't catch.
  call.json_body = nlohmann::ordered_json{{"outreach", outreach}, {"pipeline_stage", stage}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  call.prefer = "return=minimal";
  const CloudReply reply = sync_request(conn, call);
  if (reply.success()) return;
  throw core::AppError::other("Couldn't record progress (" + status_text(reply.status) + "). " +
                              body_excerpt(reply.body, kExcerptChars));
}

void push_outreach_status(const db::Conn& conn, const std::string& access_token,
                          const std::vector<StatusPush>& reports) {
  // Starting as an array makes an empty batch go out as [] and not null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const StatusPush& report : reports) rows.push_back(write_status_push(report));
  CloudCall call;
  call.method = "POST";
  // A client already stored has its row updated. PostgreSQL refuses an upsert that hits one row
  // twice, so a client_id may appear only once per batch; push_outreach_statuses ensures this
  // beforehand.
  call.path = "/rest/v1/outreach_status?on_conflict=client_id";
  call.bearer = access_token;
  call.json_body = rows.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  call.prefer = "resolution=merge-duplicates,return=minimal";
  const CloudReply reply = sync_request(conn, call);
  if (reply.success()) return;
  throw core::AppError::other("TavenoEngine rejected the status update (" + status_text(reply.status) +
                              "). " + body_excerpt(reply.body, kExcerptChars));
}

}  // namespace taveno::cloud
