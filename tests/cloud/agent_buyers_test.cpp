// One agent's buyers against the fake agents project: the read, the flattening of
// `public_contact`, the defaults of the card, the strict reading of the rows and the refusals.
#include "cloud/agent_buyers.hpp"
#include "cloud/research_fixture.hpp"
#include "support/error_text.hpp"

namespace taveno::cloud::test {
namespace {

using nlohmann::json;
using testkit::error_text;

// Checks how one agent's buyers are loaded, through load_agent_buyers and through the
// taveno_agent_buyers command, with a fake project answering. A test signs in, adds rows with
// buyer() or replaces the whole answer with reply(), then compares the JSON or the error text. The
// command gives the dumped cards on success and the quoted error on failure.
constexpr const char* kId = "AB12-cd";

class AgentBuyers : public ResearchTest {
 protected:
  void SetUp() override {
    ResearchTest::SetUp();
    agent(kId);
  }
  // Sets agent_id over whatever fields holds, so the rows belong to the agent that SetUp registers
  // and the tests leave the key out.
  void buyer(json fields) {
    fields["agent_id"] = kId;
    cloud.add_buyer(std::move(fields));
  }
  // The answer stays in place for later loads: the 500 below serves both a direct load and the
  // command.
  void reply(HttpReply r) { cloud.agents.on("GET", FakeCloud::buyers_target(kId), std::move(r)); }
};

TEST_F(AgentBuyers, NothingIsSentWithoutASignInOrForAMalformedId) {
  // An empty id and one with a slash both get the sign-in text here, so the sign-in is checked
  // before the id.
  EXPECT_EQ(error_text([] { load_agent_buyers(""); }), kSignInText);
  EXPECT_EQ(call("taveno_agent_buyers", {{"agentId", "x/y"}}).text, quoted(kSignInText));
  signed_in();
  for (const std::string& id : kMalformedIds)
    EXPECT_EQ(error_text([&] { load_agent_buyers(id); }), kMalformedId) << id;
  EXPECT_EQ(requests_sent(), 0u);
  EXPECT_EQ(load_agent_buyers(kId), json::array());
  const auto read = cloud.agents.requests_to("GET", FakeCloud::buyers_target(kId));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(testkit::own_header_names(read[0]), (std::set<std::string>{"apikey", "authorization"}));
  EXPECT_EQ(read[0].header("Authorization"), "Bearer " + cloud.last_access_token(Project::Agents));
}

TEST_F(AgentBuyers, EachRowBecomesACardWithItsContactFlattened) {
  signed_in();
  buyer({{"id", "b1"},
         {"company", " Vinothek Maier "},
         {"country", "AT"},
         {"buyer_type", "wine bar"},
         {"fit_reason", "Natural wine list"},
         {"public_contact",
          {{"email", " Ann@Shop.COM "},
           {"name", " Ann Maier "},
           {"website", "shop.at "},
           {"suggested_person", {{"name", " Bo "}, {"role", " Buyer "}, {"email", " Bo@Shop.COM "}}}}},
         {"status", "qa_kept"},
         {"contact_status", "verified"},
         {"mailbox", "deliverable"},
         {"outreach_ready", true},
         {"released_to_outreach", true},
         {"pipeline_stage", "contacted"},
         {"created_at", "2026-12-01T09:30:00.123456+00:00"}});
  buyer({{"id", "b2"}, {"public_contact", "x"}, {"company", "C2"}, {"status", "client_approved"}});
  buyer({{"id", "b3"}, {"public_contact", {{"email", "e@x.test"}, {"name", "N"}, {"website", "w"}}}});
  // A wrong type inside public_contact blanks that value alone: email 5 becomes "" while name and
  // website survive. An empty contact_status stays "", since "none" stands in for a missing one.
  buyer({{"id", "b4"},
         {"public_contact", {{"email", 5}, {"name", "N"}, {"website", "w"}, {"suggested_person", "Bo"}}},
         {"contact_status", ""},
         {"outreach_ready", nullptr}});
  const nlohmann::ordered_json cards = load_agent_buyers(kId);
  ASSERT_EQ(cards.size(), 4u);
  // Comparing dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(
      cards[0].dump(),
      R"({"id":"b1","company":" Vinothek Maier ","country":"AT","buyer_type":"wine bar",)"
      R"("fit_reason":"Natural wine list","email":"ann@shop.com","suggested_name":"Bo","suggested_role":"Buyer",)"
      R"("suggested_email":"Bo@Shop.COM","person":"Ann Maier","website":"shop.at","status":"qa_kept",)"
      R"("contact_status":"verified","mailbox":"deliverable","outreach_ready":true,"released":true,)"
      R"("pipeline_stage":"contacted","created_at":"2026-12-01T09:30:00.123456+00:00"})");
  EXPECT_EQ(
      cards[1].dump(),
      R"({"id":"b2","company":"C2","country":"","buyer_type":"","fit_reason":"","email":"","suggested_name":"",)"
      R"("suggested_role":"","suggested_email":"","person":"","website":"","status":"client_approved",)"
      R"("contact_status":"none","mailbox":"unknown","outreach_ready":false,"released":false,)"
      R"("pipeline_stage":"","created_at":""})");
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(cards[i]["person"], "N");
    EXPECT_EQ(cards[i]["website"], "w");
    EXPECT_EQ(cards[i]["suggested_name"], "");
  }
  EXPECT_EQ(cards[2]["email"], "e@x.test");
  EXPECT_EQ(cards[3]["email"], "");
  EXPECT_EQ(cards[3]["contact_status"], "");
  EXPECT_EQ(cards[3]["outreach_ready"], false);
  EXPECT_EQ(cards[3]["status"], "");

  const testkit::Outcome page = call("taveno_agent_buyers", {{"agentId", kId}});
  EXPECT_TRUE(page.ok);
  EXPECT_EQ(page.text, cards.dump());
}

TEST_F(AgentBuyers, TheRowsAreReadStrictlyAndRefusalsQuoted) {
  signed_in();
  // One bad row fails the whole load instead of being dropped, as the first body shows with good
  // rows on both sides. This strictness covers the row's own columns, not the inside of
  // public_contact.
  const std::vector<std::string> undecodable = {
      R"([{"id":"b1"},{"company":"no id"},{"id":"b3"}])",
      R"([{"id":"b1","company":"A","company":"B"}])",
      R"([{"id":null}])",
      R"([{"id":"b1","outreach_ready":"true"}])",
      R"([{"id":"b1","company":5}])",
      R"({"id":"b1"})",
      R"(["b1"])",
      "<html>",
  };
  for (const std::string& body : undecodable) {
    reply(HttpReply::json(200, body));
    EXPECT_EQ(error_text([] { load_agent_buyers(kId); }), kDecoding) << body;
  }

  // With an empty body the thrown text ends in a space, which the command's text no longer has.
  reply(HttpReply::text(500, ""));
  EXPECT_EQ(error_text([] { load_agent_buyers(kId); }),
            "Couldn't load this agent's buyers (500 Internal Server Error). ");
  EXPECT_EQ(call("taveno_agent_buyers", {{"agentId", kId}}).text,
            quoted("Couldn't load this agent's buyers (500 Internal Server Error)."));
  reply(HttpReply::text(403, long_text(400, 159)));
  EXPECT_EQ(error_text([] { load_agent_buyers(kId); }),
            "Couldn't load this agent's buyers (403 Forbidden). " + long_text(160, 159));

  reply(HttpReply::dropped());
  // Searching backwards from position 0 makes this a prefix test, leaving the transport's own
  // wording after the colon open.
  const std::string client = error_text([] { load_agent_buyers(kId); });
  EXPECT_EQ(client.rfind(
                "error sending request for url (" + cloud.url(Project::Agents) + "/rest/v1/leads_app): ", 0),
            0u)
      << client;
}

TEST_F(AgentBuyers, AProjectAddressWithATrailingSlashGivesOneSlash) {
  db::Conn conn = signed_in();
  // The stored address now ends in a slash and a space, so both must go before the path is added,
  // or the request would miss the expected target.
  conn.url += "/ ";
  store_taveno_conn(conn);
  buyer({{"id", "b1"}});
  EXPECT_EQ(load_agent_buyers(kId).size(), 1u);
  EXPECT_EQ(cloud.agents.requests_to("GET", FakeCloud::buyers_target(kId)).size(), 1u);
}

}  // namespace
}  // namespace taveno::cloud::test
