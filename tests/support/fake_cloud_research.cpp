// The research agents of the fake cloud: the agents project's reads for the agents screen and
// an agent's buyers, and the vendor site's agent calls.
#include <cstdio>

#include "support/fake_cloud.hpp"

namespace taveno::testkit {
namespace {

using nlohmann::json;

// These names must agree with the select list in leads_listing: the answer is shaped from this
// array, and the request's own list is not read.
constexpr const char* kStatColumns[] = {"agent_id", "status", "pipeline_stage", "public_contact"};
// The same holds for these names and the select list in buyers_listing.
constexpr const char* kBuyerColumns[] = {
    "id",        "company",        "country", "buyer_type",     "fit_reason",           "public_contact",
    "status",    "contact_status", "mailbox", "outreach_ready", "released_to_outreach", "pipeline_stage",
    "created_at"};

// The row with only the selected columns, as the project answers a select list (a column the
// row lacks comes back null).
template <std::size_t N>
json project_row(const json& row, const char* const (&columns)[N]) {
  // With kStatColumns, a row holding only "agent_id" and "company" keeps the first, loses the
  // second and gains three nulls.
  json out = json::object();
  for (const char* column : columns) out[column] = row.contains(column) ? row[column] : json(nullptr);
  return out;
}

// A missing header and another scheme both give an empty string, which matches no issued token
// because new_secret never makes an empty one.
std::string bearer(const RecordedRequest& req) {
  const std::string value = req.header("Authorization").value_or("");
  return value.rfind("Bearer ", 0) == 0 ? value.substr(7) : std::string();
}

constexpr const char* kDefaultListing =
    R"({"agentName":"Wine bars DACH","target":10,"got":4,"found":31,"noAddress":12,"reason":"unreachable",)"
    R"("options":[{"label":"Add Austria","rationale":"Close market, same language","field":"icp.markets",)"
    R"("add":["Austria"],"index":0},{"label":"Include delis","field":"icp.buyer_types","add":["delis"]}]})";

}  // namespace

// The handler is registered under this exact text, so even a changed column order makes a request
// miss it.
std::string FakeCloud::agents_target() {
  return "/rest/v1/agents?archived=eq.false&select=id,name,status,charter_config&order=created_at.desc";
}
namespace {

// The text without paging is the key in listings_; first_page appends the paging and
// answer_listing cuts it off again.
std::string leads_listing() {
  return "/rest/v1/leads_app?select=agent_id,status,pipeline_stage,public_contact&order=id";
}

// The id goes into the target unescaped, so it must be text that needs no escaping in a query.
std::string buyers_listing(const std::string& agent_id) {
  return "/rest/v1/leads_app?agent_id=eq." + agent_id +
         "&select=id,company,country,buyer_type,fit_reason,public_contact,status,contact_status,mailbox,"
         "outreach_ready,released_to_outreach,pipeline_stage,created_at&order=created_at.desc,id";
}

}  // namespace

std::string FakeCloud::leads_target() {
  return first_page(leads_listing());
}
std::string FakeCloud::counts_target() {
  return "/rest/v1/"
         "agent_counts_app?select=agent_id,researched,qualified,held_for_next_week,no_published_address";
}
std::string FakeCloud::researching_target() {
  return "/rest/v1/batches?select=agent_id&status=eq.researching";
}
std::string FakeCloud::buyers_target(const std::string& agent_id) {
  return first_page(buyers_listing(agent_id));
}

// The 1000 only shapes the target; answer_listing follows whatever limit the request carries.
std::string FakeCloud::first_page(const std::string& listing) {
  return listing + "&limit=1000&offset=0";
}

// The listing is stored before its path is scripted, so the handler finds it from the first
// request on. The leads listing and all buyer listings share one path and one kind of handler,
// which tells them apart by the full target. The caller must not hold the mutex.
void FakeCloud::serve_listing(const std::string& listing, std::function<std::vector<std::string>()> rows) {
  {
    std::lock_guard<std::mutex> g(m_);
    listings_[listing] = std::move(rows);
  }
  agents.on_path("GET", listing.substr(0, listing.find('?')),
                 [this](const RecordedRequest& req) { return answer_listing(req); });
}

HttpReply FakeCloud::answer_listing(const RecordedRequest& req) {
  const std::size_t paging = req.target.rfind("&limit=");
  std::function<std::vector<std::string>()> rows;
  {
    std::lock_guard<std::mutex> g(m_);
    if (auto refused = refuse_project_read(req)) return *refused;
    // A target without paging is sent to the 404 here, so paging is a valid index by the time
    // sscanf uses it.
    auto it = paging == std::string::npos ? listings_.end() : listings_.find(req.target.substr(0, paging));
    if (it == listings_.end()) return HttpReply::json(404, R"({"message":"no such listing"})");
    // The function is copied out and called after the lock is released: the ones registered in
    // this file lock the same mutex, which a thread cannot lock twice.
    rows = it->second;
  }
  std::size_t limit = 0;
  std::size_t offset = 0;
  if (std::sscanf(req.target.c_str() + paging, "&limit=%zu&offset=%zu", &limit, &offset) != 2)
    return HttpReply::json(400, R"({"message":"limit and offset, please"})");
  const std::vector<std::string> all = rows();
  std::string body = "[";
  // With five rows, limit 2 and offset 2 give rows 2 and 3, counted from 0. The comma goes before
  // each row but the page's first, and an offset past the end gives "[]".
  for (std::size_t i = offset; i < all.size() && i < offset + limit; ++i) {
    if (i > offset) body += ',';
    body += all[i];
  }
  return HttpReply::json(200, body + "]");
}

void FakeCloud::add_agent(json row) {
  // A row without a string "id" throws here, before anything has changed. The id is copied out now
  // because the row is moved away below.
  const std::string id = row.at("id").get<std::string>();
  {
    std::lock_guard<std::mutex> g(m_);
    research_.agents.push_back(std::move(row));
  }
  // Called after the lock is released, because serve_listing takes the mutex again.
  script_agent(id);
}

// The agent need not exist yet: buyers are matched to agents by "agent_id" at each read, so the
// two can be added in either order.
void FakeCloud::add_buyer(json row) {
  std::lock_guard<std::mutex> g(m_);
  research_.buyers.push_back(std::move(row));
}

void FakeCloud::replace_buyers(json rows) {
  std::lock_guard<std::mutex> g(m_);
  research_.buyers = std::move(rows);
}

void FakeCloud::add_counts(json row) {
  std::lock_guard<std::mutex> g(m_);
  research_.counts.push_back(std::move(row));
}

void FakeCloud::add_researching(json row) {
  std::lock_guard<std::mutex> g(m_);
  research_.researching.push_back(std::move(row));
}

void FakeCloud::set_discover_reply(std::string body) {
  std::lock_guard<std::mutex> g(m_);
  research_.discover = std::move(body);
}

void FakeCloud::set_widen_listing(std::string body) {
  std::lock_guard<std::mutex> g(m_);
  research_.widen = std::move(body);
}

json FakeCloud::agent_rows() const {
  std::lock_guard<std::mutex> g(m_);
  return research_.agents;
}

// The caller must hold the mutex; this function reads the shared state without locking, and
// locking here would block the handlers that already hold it. The key is checked first, so a
// request lacking both key and token is told about the key.
std::optional<HttpReply> FakeCloud::refuse_project_read(const RecordedRequest& req) {
  if (req.header("apikey") != agents_state_.anon_key)
    return HttpReply::json(401, R"({"message":"No API key found in request"})");
  if (!agents_state_.live_access.contains(bearer(req)))
    return HttpReply::json(401, R"({"message":"JWT expired"})");
  return std::nullopt;
}

std::optional<HttpReply> FakeCloud::refuse_vendor_call(const RecordedRequest& req) {
  // The mere presence of a project key is refused, whatever its value, so a caller that sends the
  // project's headers to the vendor gets 400 even with a live token.
  if (req.header("apikey")) return HttpReply::json(400, R"({"message":"unexpected apikey"})");
  if (!agents_state_.live_access.contains(bearer(req)))
    return HttpReply::json(401, R"({"error":"unauthorized","message":"Sign in again."})");
  return std::nullopt;
}

void FakeCloud::script_research() {
  research_.discover = R"({"already_ran":false,"found":3,"research_pending":true})";
  research_.widen = kDefaultListing;
  // Builds a handler from a pointer to one of the row arrays and a function that shapes a row. The
  // array is read at request time, so rows added after construction are answered too.
  auto read = [this](json Research::*rows, auto shape) {
    return [this, rows, shape](const RecordedRequest& req) {
      std::lock_guard<std::mutex> g(m_);
      if (auto refused = refuse_project_read(req)) return *refused;
      json out = json::array();
      for (const json& row : research_.*rows) out.push_back(shape(row));
      return HttpReply::json(200, out.dump());
    };
  };
  auto as_is = [](const json& row) { return row; };
  agents.on_handler("GET", agents_target(), read(&Research::agents, as_is));
  // Rows come in the order they were added; the "order=" part of the target is matched as text and
  // sorts nothing.
  serve_listing(leads_listing(), [this] {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> rows;
    for (const json& row : research_.buyers) rows.push_back(project_row(row, kStatColumns).dump());
    return rows;
  });
  agents.on_handler("GET", counts_target(), read(&Research::counts, as_is));
  agents.on_handler("GET", researching_target(), read(&Research::researching, as_is));
  vendor.on_handler("POST", "/api/agents", [this](const RecordedRequest& req) { return create_agent(req); });
}

// Must be called without the mutex held. Only the buyers and the news depend on the id; the
// discover and widen replies are shared by all agents.
void FakeCloud::script_agent(const std::string& id) {
  serve_listing(buyers_listing(id), [this, id] {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> rows;
    // A buyer without "agent_id" belongs to no agent. That test comes first because reading a
    // missing key from a const object is undefined.
    for (const json& row : research_.buyers)
      if (row.contains("agent_id") && row["agent_id"] == id)
        rows.push_back(project_row(row, kBuyerColumns).dump());
    return rows;
  });
  const std::string base = "/api/agents/" + id;
  vendor.on_handler("POST", base + "/discover", [this](const RecordedRequest& req) {
    std::lock_guard<std::mutex> g(m_);
    if (auto refused = refuse_vendor_call(req)) return *refused;
    return HttpReply::json(200, research_.discover);
  });
  vendor.on_handler("POST", base + "/news",
                    [this, id](const RecordedRequest& req) { return set_news(id, req); });
  vendor.on_handler("GET", base + "/widen", [this](const RecordedRequest& req) {
    std::lock_guard<std::mutex> g(m_);
    if (auto refused = refuse_vendor_call(req)) return *refused;
    return HttpReply::json(200, research_.widen);
  });
  vendor.on_handler("POST", base + "/widen", [this](const RecordedRequest& req) {
    std::lock_guard<std::mutex> g(m_);
    if (auto refused = refuse_vendor_call(req)) return *refused;
    const json body = json::parse(req.body, nullptr, false);
    // Exactly one member is accepted: {"indexes":[0]} passes, while indexes together with decline
    // makes the size 2 and gets 400. An empty array passes as well.
    const bool answered = body.is_object() && body.size() == 1 &&
                          ((body.contains("indexes") && body["indexes"].is_array()) ||
                           (body.contains("decline") && body["decline"].is_array()));
    if (!answered) return HttpReply::json(400, R"({"message":"Send indexes or decline."})");
    return HttpReply::json(200, R"({"ok":true})");
  });
}

// The row is stored under the lock, the agent's targets are scripted after it is released, and the
// reply goes out last, so a caller who has learnt the id can use those targets at once.
HttpReply FakeCloud::create_agent(const RecordedRequest& req) {
  std::string id;
  {
    std::lock_guard<std::mutex> g(m_);
    if (auto refused = refuse_vendor_call(req)) return *refused;
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        !body.contains("charter_config") || !body["charter_config"].is_object())
      return HttpReply::json(400, R"({"message":"An agent needs a name and a brief."})");
    char hex[16];
    // A counter of 5 gives "a9e70005". The counter is shared with new_secret, so ids are distinct
    // but need not be consecutive.
    std::snprintf(hex, sizeof hex, "%08x", 0xa9e70000u + static_cast<unsigned>(++counter_));
    id = std::string(hex) + "-0000-4000-8000-000000000000";
    // The new row goes in front to fit the created_at.desc order of agents_target, since rows are
    // answered as stored.
    research_.agents.insert(research_.agents.begin(), json{{"id", id},
                                                           {"name", body["name"]},
                                                           {"status", "draft"},
                                                           {"charter_config", body["charter_config"]}});
  }
  script_agent(id);
  return HttpReply::json(201, json{{"id", id}, {"status", "draft"}}.dump());
}

HttpReply FakeCloud::set_news(const std::string& id, const RecordedRequest& req) {
  std::lock_guard<std::mutex> g(m_);
  if (auto refused = refuse_vendor_call(req)) return *refused;
  const json body = json::parse(req.body, nullptr, false);
  // Only the boolean true counts as a clear; false or the text "true" does not. When a request
  // carries both a clear and valid news, the clear wins below.
  const bool clear = body.is_object() && body.contains("clear") && body["clear"] == true;
  const bool set = body.is_object() && body.contains("text") && body["text"].is_string() &&
                   body.contains("until") && body["until"].is_string();
  if (!clear && !set)
    return HttpReply::json(400, R"({"message":"Send the news with its last day, or clear."})");
  // An id that matches no row changes nothing and still gets 200.
  for (json& row : research_.agents) {
    if (row["id"] != id) continue;
    // A missing brief is created as null by this access and then made an object, so the news
    // always has a place to go.
    json& brief = row["charter_config"];
    if (!brief.is_object()) brief = json::object();
    if (clear) {
      brief.erase("news");
    } else {
      brief["news"] = {{"text", body["text"]}, {"until", body["until"]}};
    }
  }
  return HttpReply::json(200, R"({"ok":true})");
}

}  // namespace taveno::testkit
