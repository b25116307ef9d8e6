/*
 * Answers sync traffic from tables in memory: suppressions and leads on the agents server, clients
 * and outreach status on the engine server, plus a buyer listing served through the cloud. The
 * table handlers check credentials first, then the form of the query or body, and only then lock
 * m_ to read or change the tables. Setters seed the same tables and getters return copies, so a
 * client created by POST is found by the next lookup and seen by the test. Queries outside the few
 * supported forms get 400 rather than a loose match.
 */
#include "support/fake_sync_cloud.hpp"

#include <algorithm>
#include <cctype>

namespace taveno::testkit {
namespace {

HttpReply unauthorised() {
  return HttpReply::json(401, R"({"message":"JWT expired"})");
}

// Turns "a%40b" into "a@b". An incomplete or non-hex escape such as "%4" or "%zz" is copied
// unchanged, and "+" stays a plus sign.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own step skips the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(by, start);
    // For the last piece `end` is npos, and substr cuts the oversized length to what is left.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

}  // namespace

// Returns the first match without decoding it: for "/x?id=eq.7&select=id" and key "id" the result
// is "eq.7". A missing key and an empty value both come back empty, so callers test for a prefix
// or an exact value.
std::string query_value(const std::string& target, const std::string& key) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return {};
  for (const std::string& pair : split(target.substr(q + 1), '&')) {
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
  }
  return {};
}

// Lookups, corrections and lead patches carry varying filters in their query, so they are matched
// by path; the other handlers match one exact target.
FakeSyncCloud::FakeSyncCloud(FakeCloud& cloud) : cloud_(cloud) {
  cloud_.agents.on_handler("GET", kSuppressionsTarget, [this](const RecordedRequest& req) {
    if (!authorised(Project::Agents, req)) return unauthorised();
    std::lock_guard<std::mutex> g(m_);
    return HttpReply::json(200, suppressions_.dump());
  });
  // The function runs when the listing is served, so rows set after construction are picked up.
  cloud_.serve_listing(kReleasedBuyersListing, [this] {
    std::lock_guard<std::mutex> g(m_);
    return buyer_rows_;
  });
  cloud_.agents.on_path("PATCH", "/rest/v1/leads",
                        [this](const RecordedRequest& req) { return patch_lead(req); });
  cloud_.agents.on_path("GET", "/rest/v1/leads",
                        [this](const RecordedRequest& req) { return corrections(req); });
  cloud_.engine.on_path("GET", "/rest/v1/clients",
                        [this](const RecordedRequest& req) { return look_up_client(req); });
  cloud_.engine.on_handler("POST", "/rest/v1/clients",
                           [this](const RecordedRequest& req) { return create_client(req); });
  cloud_.engine.on_handler("POST", kOutreachStatusTarget,
                           [this](const RecordedRequest& req) { return upsert_status(req); });
  cloud_.vendor.on("POST", "/api/support/errors", HttpReply::json(200, R"({"ok":true})"));
}

// The key and the token must both belong to `project`. The header's presence is tested before it
// is dereferenced, and substr(7) drops "Bearer ".
bool FakeSyncCloud::authorised(Project project, const RecordedRequest& req) const {
  const std::optional<std::string> auth = req.header("Authorization");
  if (req.header("apikey") != cloud_.anon_key(project) || !auth || auth->rfind("Bearer ", 0) != 0)
    return false;
  return cloud_.access_live(project, auth->substr(7));
}

void FakeSyncCloud::set_suppressions(nlohmann::json list) {
  std::lock_guard<std::mutex> g(m_);
  suppressions_ = std::move(list);
}

// Rows are kept as text; set_buyer_rows accepts that text directly and takes the lock, so none is
// held here.
void FakeSyncCloud::set_buyers(const nlohmann::json& list) {
  std::vector<std::string> rows;
  for (const nlohmann::json& row : list) rows.push_back(row.dump());
  set_buyer_rows(std::move(rows));
}

void FakeSyncCloud::set_buyer_rows(std::vector<std::string> rows) {
  std::lock_guard<std::mutex> g(m_);
  buyer_rows_ = std::move(rows);
}

void FakeSyncCloud::set_cloud_lead(const std::string& id, const std::string& stage, nlohmann::json outreach) {
  std::lock_guard<std::mutex> g(m_);
  // Creates the lead or updates it in place. Its patch count is left alone, so seeding never looks
  // like a PATCH from the client.
  CloudLead& lead = leads_[id];
  lead.pipeline_stage = stage;
  lead.outreach = std::move(outreach);
}

std::optional<FakeSyncCloud::CloudLead> FakeSyncCloud::cloud_lead(const std::string& id) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = leads_.find(id);
  if (it == leads_.end()) return std::nullopt;
  return it->second;
}

// The reply replaces the whole answer to any corrections query that lists this id, and stays in
// force for later queries.
void FakeSyncCloud::answer_corrections_holding(const std::string& id, HttpReply reply) {
  std::lock_guard<std::mutex> g(m_);
  correction_replies_[id] = std::move(reply);
}

std::vector<std::vector<std::string>> FakeSyncCloud::correction_queries() const {
  std::lock_guard<std::mutex> g(m_);
  return correction_queries_;
}

void FakeSyncCloud::add_client(const std::string& org_id, const std::string& email, const std::string& id) {
  std::lock_guard<std::mutex> g(m_);
  // Stores a null body, which sets seeded clients apart from those made by create_client, which
  // keep the row that was posted.
  clients_.push_back({id, org_id, email, nullptr});
}

std::vector<FakeSyncCloud::Client> FakeSyncCloud::clients() const {
  std::lock_guard<std::mutex> g(m_);
  return clients_;
}

void FakeSyncCloud::refuse_status_of(const std::string& client_id) {
  std::lock_guard<std::mutex> g(m_);
  refused_status_.insert(client_id);
}

std::map<std::string, nlohmann::json> FakeSyncCloud::status_rows() const {
  std::lock_guard<std::mutex> g(m_);
  return status_;
}

std::vector<std::size_t> FakeSyncCloud::status_batches() const {
  std::lock_guard<std::mutex> g(m_);
  return status_batches_;
}

// Accepts one lead per call, as "id=eq.<id>", and replaces its stage and outreach together.
HttpReply FakeSyncCloud::patch_lead(const RecordedRequest& req) {
  if (!authorised(Project::Agents, req)) return unauthorised();
  const std::string filter = query_value(req.target, "id");
  if (filter.rfind("eq.", 0) != 0 || req.header("Prefer") != "return=minimal")
    return HttpReply::json(400, R"({"message":"bad filter"})");
  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("pipeline_stage") || !body["pipeline_stage"].is_string())
    return HttpReply::json(400, R"({"message":"bad body"})");
  std::lock_guard<std::mutex> g(m_);
  // An id not seen before is created instead of being answered with an error, so a test can
  // inspect it through cloud_lead.
  CloudLead& lead = leads_[filter.substr(3)];
  lead.pipeline_stage = body["pipeline_stage"].get<std::string>();
  // A body without "outreach" overwrites the stored value with null; nothing is merged.
  lead.outreach = body.value("outreach", nlohmann::json());
  ++lead.patches;
  return HttpReply::text(204, "");
}

HttpReply FakeSyncCloud::corrections(const RecordedRequest& req) {
  if (!authorised(Project::Agents, req)) return unauthorised();
  // The client may send ">" raw or as %3E, so both spellings of the filter count.
  const bool marked = req.target.find("&outreach->>corrected=not.is.null") != std::string::npos ||
                      req.target.find("&outreach-%3E%3Ecorrected=not.is.null") != std::string::npos;
  const std::string in = query_value(req.target, "id");
  // The prefix test comes before in.back(), so an empty value never reaches it.
  if (!marked || query_value(req.target, "select") != "id,pipeline_stage,outreach" ||
      in.rfind("in.(", 0) != 0 || in.back() != ')')
    return HttpReply::json(400, R"({"message":"unsupported query"})");
  // For "in.(a,b)", 8 characters long, this takes 3 characters from position 4, "a,b", and splits
  // them into two ids.
  const std::vector<std::string> ids = split(in.substr(4, in.size() - 5), ',');
  std::lock_guard<std::mutex> g(m_);
  // Recorded before the scripted replies are consulted, so queries answered with a scripted
  // failure are listed too.
  correction_queries_.push_back(ids);
  for (const std::string& id : ids) {
    // With several scripted ids in one query, the first in query order decides.
    if (auto it = correction_replies_.find(id); it != correction_replies_.end()) return it->second;
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const std::string& id : ids) {
    auto it = leads_.find(id);
    // Applies the not-null filter: unknown leads and those with a missing or null "corrected" are
    // left out of the rows.
    if (it == leads_.end() || !it->second.outreach.is_object() ||
        !it->second.outreach.contains("corrected") || it->second.outreach["corrected"].is_null())
      continue;
    rows.push_back(
        {{"id", id}, {"pipeline_stage", it->second.pipeline_stage}, {"outreach", it->second.outreach}});
  }
  return HttpReply::json(200, rows.dump());
}

HttpReply FakeSyncCloud::look_up_client(const RecordedRequest& req) {
  if (!authorised(Project::Engine, req)) return unauthorised();
  const std::string org = query_value(req.target, "org_id");
  // The address is decoded because its "@" may arrive as %40; the organisation id is compared as
  // sent.
  const std::string email = percent_decode(query_value(req.target, "email"));
  if (org.rfind("eq.", 0) != 0 || email.rfind("eq.", 0) != 0 || query_value(req.target, "select") != "id")
    return HttpReply::json(400, R"({"message":"unsupported query"})");
  std::lock_guard<std::mutex> g(m_);
  nlohmann::json rows = nlohmann::json::array();
  for (const Client& c : clients_)
    if (c.org_id == org.substr(3) && c.email == email.substr(3)) rows.push_back({{"id", c.id}});
  // No match is still a 200, with an empty array.
  return HttpReply::json(200, rows.dump());
}

// Takes an array of exactly one row and doesn't look for duplicates: posting the same address
// twice makes two clients with different ids.
HttpReply FakeSyncCloud::create_client(const RecordedRequest& req) {
  if (!authorised(Project::Engine, req)) return unauthorised();
  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_array() || body.size() != 1 || !body[0].is_object() || !body[0].contains("email"))
    return HttpReply::json(400, R"({"message":"bad body"})");
  std::lock_guard<std::mutex> g(m_);
  const std::string id = "client-" + std::to_string(++client_counter_);
  clients_.push_back({id, body[0].value("org_id", ""), body[0].value("email", ""), body[0]});
  // The answer echoes the posted row with the new id added.
  nlohmann::json created = body[0];
  created["id"] = id;
  return HttpReply::json(201, nlohmann::json::array({created}).dump());
}

HttpReply FakeSyncCloud::upsert_status(const RecordedRequest& req) {
  if (!authorised(Project::Engine, req)) return unauthorised();
  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_array()) return HttpReply::json(400, R"({"message":"bad body"})");
  std::lock_guard<std::mutex> g(m_);
  // Counted before the rows are checked, so refused batches appear in status_batches() as well.
  status_batches_.push_back(body.size());
  // Checks every row before storing any, so a batch is all or nothing: if the second of two rows
  // is refused, the first isn't stored either.
  for (const nlohmann::json& row : body) {
    if (!row.is_object() || !row.contains("client_id") ||
        refused_status_.contains(row.value("client_id", "")))
      return HttpReply::json(400, R"({"code":"23514","message":"status row refused"})");
  }
  // Replaces the client's whole row; when a batch names a client twice, the later row wins.
  for (const nlohmann::json& row : body) status_[row["client_id"].get<std::string>()] = row;
  return HttpReply::text(201, "");
}

}  // namespace taveno::testkit
