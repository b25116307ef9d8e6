#pragma once
// The tables of the vendor's cloud that the cloud sync pass reads and writes, scripted onto a
// FakeCloud's servers (each request needs the project's key and a live access token):
//   agents:  GET /rest/v1/suppressions?select=company,domain (the suppression list),
//            GET of the released buyers (the buyer list, in pages), PATCH /rest/v1/leads?id=eq.<id> (stage
//            and outreach kept per id), GET /rest/v1/leads?select=id,pipeline_stage,outreach&
//            id=in.(...)&outreach->>corrected=not.is.null (">" raw or as %3E; the kept leads among
//            the ids whose outreach carries a `corrected` mark);
//   engine:  GET /rest/v1/clients?org_id=eq.<org>&email=eq.<address>&select=id and POST
//            /rest/v1/clients (a client table that issues ids), POST
//            /rest/v1/outreach_status?on_conflict=client_id (an upsert by client_id that refuses
//            with 400 any batch holding a refused client);
//   vendor:  POST /api/support/errors (200).
// A test replaces any answer by scripting the same method and exact target on the server.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.hpp"

namespace taveno::testkit {

// The released buyers' listing, and the target of its first page.
inline constexpr const char* kReleasedBuyersListing =
    "/rest/v1/leads_app?outreach_ready=eq.true&released_to_outreach=eq.true&select=id,agent_id,company,"
    "country,buyer_type,public_contact,pathway,draft_message,fit_reason,qualification&order=id";
inline constexpr const char* kReleasedBuyersTarget =
    "/rest/v1/leads_app?outreach_ready=eq.true&released_to_outreach=eq.true&select=id,agent_id,company,"
    "country,buyer_type,public_contact,pathway,draft_message,fit_reason,qualification&order=id&limit=1000&"
    "offset=0";
inline constexpr const char* kSuppressionsTarget = "/rest/v1/suppressions?select=company,domain";
inline constexpr const char* kOutreachStatusTarget = "/rest/v1/outreach_status?on_conflict=client_id";

class FakeSyncCloud {
 public:
  explicit FakeSyncCloud(FakeCloud& cloud);

  struct CloudLead {
    std::string pipeline_stage;
    nlohmann::json outreach;  // null until written
    int patches = 0;
  };
  struct Client {
    std::string id;
    std::string org_id;
    std::string email;
    nlohmann::json record;  // as created (null for one a test added)
  };

  void set_suppressions(nlohmann::json list);
  void set_buyers(const nlohmann::json& list);
  // The released buyers as row texts, for rows no JSON value of the test kit can hold (nested
  // past any reader's bound) and for long lists.
  void set_buyer_rows(std::vector<std::string> rows);
  // A buyer as the staff left it on the server; a `corrected` mark makes it a correction.
  void set_cloud_lead(const std::string& id, const std::string& stage, nlohmann::json outreach);
  std::optional<CloudLead> cloud_lead(const std::string& id) const;
  // A corrections request whose ids hold `id` gets `reply` instead (recorded all the same).
  void answer_corrections_holding(const std::string& id, HttpReply reply);
  // Every id the corrections requests asked for, one list per request.
  std::vector<std::vector<std::string>> correction_queries() const;

  void add_client(const std::string& org_id, const std::string& email, const std::string& id);
  std::vector<Client> clients() const;
  // Batches holding this client are refused with 400.
  void refuse_status_of(const std::string& client_id);
  std::map<std::string, nlohmann::json> status_rows() const;
  // The size of each accepted or refused outreach_status batch, in order.
  std::vector<std::size_t> status_batches() const;

 private:
  bool authorised(Project project, const RecordedRequest& req) const;
  HttpReply patch_lead(const RecordedRequest& req);
  HttpReply corrections(const RecordedRequest& req);
  HttpReply look_up_client(const RecordedRequest& req);
  HttpReply create_client(const RecordedRequest& req);
  HttpReply upsert_status(const RecordedRequest& req);

  FakeCloud& cloud_;
  mutable std::mutex m_;
  nlohmann::json suppressions_ = nlohmann::json::array();
  std::vector<std::string> buyer_rows_;
  std::map<std::string, CloudLead> leads_;
  std::vector<std::vector<std::string>> correction_queries_;
  std::map<std::string, HttpReply> correction_replies_;
  std::vector<Client> clients_;
  int client_counter_ = 0;
  std::set<std::string> refused_status_;
  std::map<std::string, nlohmann::json> status_;
  std::vector<std::size_t> status_batches_;
};

// The value of `key` in a request target's query ("" when absent), as sent.
std::string query_value(const std::string& target, const std::string& key);

}  // namespace taveno::testkit
