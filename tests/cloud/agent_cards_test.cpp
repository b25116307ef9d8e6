// The agents screen's cards against the fake agents project: the four reads in order, each after
// its own refresh, the tallies, counts and runs under way by agent, the brief's values, and the
// failures that end the call or are only logged.
#include "cloud/agent_cards.hpp"
#include "cloud/research_fixture.hpp"
#include "support/error_text.hpp"

namespace taveno::cloud::test {
namespace {

using nlohmann::json;
using testkit::debug_log_text;
using testkit::error_text;

// Checks the cards that load_agents and the taveno_agents command build from four reads of a fake
// project: agents, buyers, counts and runs under way. A test signs in, adds rows, then looks at
// the cards by id through cards() or at the traffic through targets(). The first two reads must
// succeed or the load fails with their error. The last two may fail, which leaves their fields
// null or false and writes a line to the log. With no agents the load ends after the first read.
constexpr const char* kRefresh = "/auth/v1/token?grant_type=refresh_token";

class AgentCards : public ResearchTest {
 protected:
  // The cards by id.
  std::map<std::string, nlohmann::ordered_json> cards() {
    // Each call runs a full load with all its requests. Cards sharing an id would collapse into
    // one entry, so the map's size equals the number of cards only while the ids differ.
    std::map<std::string, nlohmann::ordered_json> by_id;
    for (const auto& card : load_agents()) by_id[card["id"].get<std::string>()] = card;
    return by_id;
  }
  void buyer(const std::string& agent_id, json fields) {
    // The agent need not exist: one test uses this to add a row that belongs to no card.
    fields["agent_id"] = agent_id;
    cloud.add_buyer(std::move(fields));
  }
  std::vector<std::string> targets() const {
    // Refreshes are listed along with the reads in the order they arrived, which lets a test check
    // how the two alternate.
    std::vector<std::string> out;
    for (const auto& r : cloud.agents.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(AgentCards, WithoutAgentsOneRefreshAndOneRead) {
  EXPECT_EQ(error_text([] { load_agents(); }), kSignInText);
  EXPECT_EQ(requests_sent(), 0u);

  signed_in();
  // With no agent to tally for, the buyers, counts and runs are not asked for.
  EXPECT_EQ(load_agents(), json::array());
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"POST " + std::string(kRefresh), "GET " + FakeCloud::agents_target()}));
  // Index 0 is the token refresh, so the read itself is at 1.
  const auto read = cloud.agents.requests()[1];
  EXPECT_EQ(testkit::own_header_names(read), (std::set<std::string>{"apikey", "authorization"}));
  EXPECT_EQ(read.header("apikey"), cloud.anon_key(Project::Agents));
  EXPECT_EQ(read.body, "");
  EXPECT_EQ(call("taveno_agents").text, "[]");
}

TEST_F(AgentCards, ACardHoldsItsTwentyTwoFieldsInOrder) {
  signed_in();
  // The second argument is the brief and the third the row's own columns. The brief's agent_name
  // wins over "row name", and in the markets " AT" is trimmed and the empty entry dropped.
  agent("a1",
        {{"agent_name", "  Wine bars DACH "},
         {"icp",
          {{"markets", {"DE", " AT", ""}},
           {"buyer_types", {"wine bars", "delis"}},
           {"company_size", " 10-50 staff "},
           {"languages", {"de"}}}},
         {"red_lines", {"no supermarkets"}},
         {"company", {{"name", "Cave Co"}, {"materials", " deck.pdf "}, {"products", "Riesling, Pinot"}}},
         {"scope", {{"companies_per_week", 25}}},
         {"news", {{"text", " Harvest is in "}, {"until", "2026-10-31"}}},
         {"notifications", {{"email", "ann@agents.test"}}}},
        {{"name", "row name"}, {"status", "active"}});
  // This single row raises all five tallies: found, qualified, contacted, replied and contactable.
  // Its address is trimmed but keeps its capitals, unlike the address on a buyer's own card.
  buyer("a1", {{"status", "qa_kept"},
               {"pipeline_stage", "replied"},
               {"public_contact", {{"email", " A@Shop.test "}}}});
  // The qualified count of 9 comes out as delivered, while the card's qualified of 1 is tallied
  // from the buyers. The two must not be mixed up.
  cloud.add_counts({{"agent_id", "a1"}, {"researched", 40}, {"qualified", 9}, {"held_for_next_week", 2}});
  cloud.add_researching({{"agent_id", "a1"}});
  EXPECT_EQ(
      load_agents().dump(),
      R"([{"id":"a1","name":"Wine bars DACH","status":"active","markets":["DE","AT"],)"
      R"("audience":"wine bars, delis. 10-50 staff","red_lines":["no supermarkets"],"material":"deck.pdf",)"
      R"("products":"Riesling, Pinot","news":"Harvest is in","news_until":"2026-10-31","languages":["de"],)"
      R"("target":25,"found":1,"qualified":1,"contacted":1,"replied":1,"contactable":1,"emails":["A@Shop.test"],)"
      R"("researching":true,"researched":40,"delivered":9,"held":2}])");
  // Four reads, in order, each after a refresh of its own.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "POST " + std::string(kRefresh), "GET " + FakeCloud::agents_target(),
                           "POST " + std::string(kRefresh), "GET " + FakeCloud::leads_target(),
                           "POST " + std::string(kRefresh), "GET " + FakeCloud::counts_target(),
                           "POST " + std::string(kRefresh), "GET " + FakeCloud::researching_target()}));
}

// A user's buyers may be more than one answer holds: the tallies come from every page, read with
// one refresh, and the page after a full one is asked for too.
TEST_F(AgentCards, TheBuyerTalliesAreReadInPages) {
  signed_in();
  agent("a1");
  // 1500 rows make one full page of 1000 and a second of 500. The short second page ends the
  // reading, so no request with offset 2000 follows.
  for (int i = 0; i < 1500; ++i)
    buyer("a1", {{"public_contact", {{"email", "b" + std::to_string(i) + "@x.test"}}}});
  const nlohmann::ordered_json card = cards().at("a1");
  EXPECT_EQ(card["found"], 1500);
  EXPECT_EQ(card["emails"].size(), 1500u);
  // Index 1000 is the first row of the second page, so this also shows that the order holds across
  // the page boundary.
  EXPECT_EQ(card["emails"][1000], "b1000@x.test");
  // Only the part from the limit onwards is kept. A buyers read without a limit would make substr
  // throw and so fail the test.
  std::vector<std::string> pages;
  for (const std::string& t : targets())
    if (t.find("GET /rest/v1/leads_app") == 0) pages.push_back(t.substr(t.find("&limit=")));
  EXPECT_EQ(pages, (std::vector<std::string>{"&limit=1000&offset=0", "&limit=1000&offset=1000"}));
  // There are five reads in all, but the two buyer pages share one refresh.
  EXPECT_EQ(cloud.agents.requests_to("POST", kRefresh).size(), 4u) << "one refresh per read";
}

TEST_F(AgentCards, TalliesCountStagesStatusesAndAddresses) {
  signed_in();
  struct Case {
    const char* stage;
    const char* status;
    int qualified, contacted, replied;
  };
  // The stage decides contacted and replied, the status decides qualified, and both are matched
  // with exact case, so "Won" with "QA_KEPT" adds to found alone. The stage "qualified" counts as
  // replied but neither as contacted nor as qualified.
  const std::vector<Case> cases = {
      {"qualified", nullptr, 0, 0, 1}, {"replied", nullptr, 0, 1, 1},        {"meeting", nullptr, 0, 1, 1},
      {"won", nullptr, 0, 1, 1},       {"contacted", nullptr, 0, 1, 0},      {"Won", "QA_KEPT", 0, 0, 0},
      {nullptr, "qa_kept", 1, 0, 0},   {"lost", "client_approved", 1, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One agent for each case keeps its tallies down to a single row, so a wrong number points
    // straight at the case.
    const std::string id = "c" + std::to_string(i);
    agent(id);
    json row = json::object();
    // A null pointer leaves the key out of the row altogether instead of sending a JSON null.
    if (cases[i].stage) row["pipeline_stage"] = cases[i].stage;
    if (cases[i].status) row["status"] = cases[i].status;
    buyer(id, row);
  }
  agent("e1");
  // Seven rows are found but only two are contactable: the blank, numeric, bare-string, absent and
  // null contacts yield no address. The repeated address is listed twice, since addresses are not
  // made unique.
  for (json contact : {json{{"email", "x@y.test"}}, json{{"email", "x@y.test"}}, json{{"email", " \t "}},
                       json{{"email", 5}}, json("x@y.test"), json{{"name", "No address"}}, json(nullptr)})
    buyer("e1", {{"public_contact", contact}});
  agent("none");
  // The stray row must neither create a card nor fail the load. The size check at the end covers
  // this: 8 cases plus "e1" and "none" make 10 cards.
  buyer("not-an-agent", {{"pipeline_stage", "won"}});

  auto by_id = cards();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& card = by_id.at("c" + std::to_string(i));
    EXPECT_EQ(card["found"], 1) << i;
    EXPECT_EQ(card["qualified"], cases[i].qualified) << i;
    EXPECT_EQ(card["contacted"], cases[i].contacted) << i;
    EXPECT_EQ(card["replied"], cases[i].replied) << i;
  }
  EXPECT_EQ(by_id.at("e1")["found"], 7);
  EXPECT_EQ(by_id.at("e1")["contactable"], 2);
  EXPECT_EQ(by_id.at("e1")["emails"], json({"x@y.test", "x@y.test"}));
  for (const char* key : {"found", "qualified", "contacted", "replied", "contactable"})
    EXPECT_EQ(by_id.at("none")[key], 0) << key;
  EXPECT_EQ(by_id.at("none")["emails"], json::array());
  EXPECT_EQ(by_id.size(), cases.size() + 2);
}

TEST_F(AgentCards, TheBriefIsReadByItsRules) {
  signed_in();
  // The name falls back in steps: the brief's agent_name, then the row's name, then "Agent", with
  // a blank value passed over like a missing one. A missing or null status becomes "draft".
  agent("null-brief", nullptr, {{"name", "  Cheese  "}});
  agent("blank-names", {{"agent_name", "  "}}, {{"name", " "}, {"status", nullptr}});
  agent("brief-not-object", json::array({json{{"agent_name", "X"}}}), {{"status", "paused"}});
  // Wrong types inside the brief only empty the values they touch. A wrong type in one of the
  // row's own columns, such as a numeric name, ends the whole load instead.
  agent("wrong-types", {{"agent_name", 5},
                        {"icp", {{"markets", "DE"}, {"company_size", 50}}},
                        {"company", "Cave Co"},
                        {"red_lines", {{"no", "x"}}}});
  // Buyer types are joined with commas, blank ones skipped, and the size follows after a full
  // stop. The stop appears only when both parts have text, so " C " alone gives "C".
  const std::vector<std::pair<json, std::string>> audiences = {
      {{{"buyer_types", {"A", "B"}}, {"company_size", "C"}}, "A, B. C"},
      {{{"company_size", " C "}}, "C"},
      {{{"buyer_types", {"A", " ", "B"}}}, "A, B"},
      {{{"buyer_types", json::array()}, {"company_size", "  "}}, ""},
  };
  for (std::size_t i = 0; i < audiences.size(); ++i)
    agent("aud" + std::to_string(i), {{"icp", audiences[i].first}});
  // Only a positive JSON integer counts as a target: 25 is kept, while 25.0 and "10" give 0. The
  // last value is the largest unsigned 64-bit number, which must give 0 and not wrap round to a
  // negative target.
  const std::vector<std::pair<json, int>> targets = {
      {0, 0},    {-3, 0},   {2.5, 0},
      {"10", 0}, {25.0, 0}, {nullptr, 0},
      {25, 25},  {1, 1},    {18446744073709551615u, 0},
  };
  for (std::size_t i = 0; i < targets.size(); ++i)
    agent("target" + std::to_string(i), {{"scope", {{"companies_per_week", targets[i].first}}}});
  // The month and day lack their leading zeros, unlike the accepted "2026-10-31". Such a date
  // clears the news text as well as the date.
  agent("short-until", {{"news", {{"text", "Harvest"}, {"until", "2026-1-1"}}}});

  auto by_id = cards();
  const auto& bare = by_id.at("null-brief");
  EXPECT_EQ(bare["name"], "Cheese");
  EXPECT_EQ(bare["status"], "draft");
  for (const char* key : {"markets", "red_lines", "languages", "emails"})
    EXPECT_EQ(bare[key], json::array()) << key;
  for (const char* key : {"audience", "material", "products", "news", "news_until"})
    EXPECT_EQ(bare[key], "") << key;
  EXPECT_EQ(bare["target"], 0);
  EXPECT_EQ(by_id.at("blank-names")["name"], "Agent");
  EXPECT_EQ(by_id.at("blank-names")["status"], "draft");
  EXPECT_EQ(by_id.at("brief-not-object")["name"], "Agent");
  EXPECT_EQ(by_id.at("brief-not-object")["status"], "paused");
  const auto& wrong = by_id.at("wrong-types");
  EXPECT_EQ(wrong["name"], "Agent");
  EXPECT_EQ(wrong["markets"], json::array());
  EXPECT_EQ(wrong["audience"], "");
  EXPECT_EQ(wrong["products"], "");
  EXPECT_EQ(wrong["red_lines"], json::array());
  for (std::size_t i = 0; i < audiences.size(); ++i)
    EXPECT_EQ(by_id.at("aud" + std::to_string(i))["audience"], audiences[i].second) << i;
  for (std::size_t i = 0; i < targets.size(); ++i)
    EXPECT_EQ(by_id.at("target" + std::to_string(i))["target"], targets[i].second) << targets[i].first.dump();
  EXPECT_EQ(by_id.at("short-until")["news"], "");
  EXPECT_EQ(by_id.at("short-until")["news_until"], "");
}

TEST_F(AgentCards, CountsAndRunsUnderWayByAgent) {
  signed_in();
  for (const char* id : {"none", "nulls", "twice", "run", "run2"}) agent(id);
  // A counts row full of nulls gives zeros, whereas an agent with no row at all keeps nulls, so
  // the card can tell nothing counted from nothing known.
  cloud.add_counts({{"agent_id", "nulls"},
                    {"researched", nullptr},
                    {"qualified", nullptr},
                    {"held_for_next_week", nullptr},
                    {"no_published_address", nullptr}});
  // The later row replaces the earlier one whole. The result is 7, 0, 0: researched is not summed
  // to 8, and the ones for delivered and held do not survive.
  cloud.add_counts({{"agent_id", "twice"}, {"researched", 1}, {"qualified", 1}, {"held_for_next_week", 1}});
  cloud.add_counts({{"agent_id", "twice"}, {"researched", 7}});
  cloud.add_researching({{"agent_id", "run"}});
  // This row and the next two carry no usable agent_id, one of them not even being an object. They
  // must not spoil the read, as "run" and "run2" are still expected to be researching.
  cloud.add_researching({{"agent_id", nullptr}});
  cloud.add_researching({{"status", "researching"}});
  cloud.add_researching(json::array({"run2"}));
  cloud.add_researching({{"agent_id", "run2"}, {"extra", 1}});

  auto by_id = cards();
  auto counts = [&](const char* id) {
    const auto& c = by_id.at(id);
    return json{c["researched"], c["delivered"], c["held"]};
  };
  EXPECT_EQ(counts("none"), json({nullptr, nullptr, nullptr}));
  EXPECT_EQ(counts("nulls"), json({0, 0, 0}));
  EXPECT_EQ(counts("twice"), json({7, 0, 0}));
  EXPECT_EQ(by_id.at("run")["researching"], true);
  EXPECT_EQ(by_id.at("run2")["researching"], true);
  EXPECT_EQ(by_id.at("none")["researching"], false);
}

TEST_F(AgentCards, CountsAndRunsThatCannotBeReadAreOnlyLogged) {
  signed_in();
  agent("a1");
  // Good rows exist for the agent, so the nulls and the false below can only come from the failed
  // reads.
  cloud.add_counts({{"agent_id", "a1"}, {"researched", 4}});
  cloud.add_researching({{"agent_id", "a1"}});
  cloud.agents.on("GET", FakeCloud::counts_target(), HttpReply::json(500, R"({"message":"boom"})"));
  cloud.agents.on("GET", FakeCloud::researching_target(), HttpReply::dropped());
  // The log keeps growing, so its length is noted first and only what this load adds is searched.
  std::size_t before = debug_log_text().size();
  auto card = load_agents()[0];
  EXPECT_EQ(card["researched"], nullptr);
  EXPECT_EQ(card["delivered"], nullptr);
  EXPECT_EQ(card["held"], nullptr);
  EXPECT_EQ(card["researching"], false);
  const std::string log = debug_log_text().substr(before);
  EXPECT_NE(
      log.find(" taveno: couldn't read agent counts — Couldn't read the agents' counts (500 Internal Server "
               "Error)\n"),
      std::string::npos)
      << log;
  const std::string dropped =
      "error sending request for url (" + cloud.url(Project::Agents) + "/rest/v1/batches): ";
  EXPECT_NE(log.find(" taveno: couldn't read which agents are researching — " + dropped), std::string::npos)
      << log;

  // Undecodable rows and a refused refresh before either read are logged the same way.
  cloud.agents.on("GET", FakeCloud::counts_target(),
                  HttpReply::json(200, R"([{"agent_id":"a1","researched":"4"}])"));
  // Both answers now arrive with status 200 but do not fit: the count is a string and the runs are
  // an object where an array is due.
  cloud.agents.on("GET", FakeCloud::researching_target(), HttpReply::json(200, R"({"agent_id":"a1"})"));
  before = debug_log_text().size();
  card = load_agents()[0];
  EXPECT_EQ(card["researched"], nullptr);
  EXPECT_EQ(card["researching"], false);
  EXPECT_NE(
      debug_log_text().find("taveno: couldn't read agent counts — error decoding response body\n", before),
      std::string::npos);
  EXPECT_NE(
      debug_log_text().find(
          "taveno: couldn't read which agents are researching — error decoding response body\n", before),
      std::string::npos);
}

TEST_F(AgentCards, TheAgentsAndTheirBuyersMustBeRead) {
  signed_in();
  agent("a1");
  cloud.agents.on("GET", FakeCloud::leads_target(), HttpReply::text(401, long_text(400, 159)));
  const std::string refused = "Couldn't load your agents' buyers (401 Unauthorized). " + long_text(160, 159);
  EXPECT_EQ(error_text([] { load_agents(); }), refused);
  EXPECT_EQ(call("taveno_agents").text, quoted(refused));
  // The failed buyers read ends the load at once, so the counts are never asked for.
  EXPECT_EQ(cloud.agents.requests_to("GET", FakeCloud::counts_target()).size(), 0u);

  struct Case {
    const char* target;
    HttpReply reply;
    std::string expect;
  };
  // One bad row is enough to end the load: in the first buyers case a good row comes before the
  // one without an agent_id.
  const std::vector<Case> cases = {
      {"agents", HttpReply::json(200, R"([{"id":"a1","name":5}])"), kDecoding},
      {"agents", HttpReply::json(200, R"([{"name":"no id"}])"), kDecoding},
      {"agents", HttpReply::json(200, R"([{"id":"a1","status":"x","status":"y"}])"), kDecoding},
      {"agents", HttpReply::json(200, R"({"id":"a1"})"), kDecoding},
      {"agents", HttpReply::json(200, R"([7])"), kDecoding},
      {"agents", HttpReply::text(503, ""), "Couldn't load your agents (503 Service Unavailable). "},
      {"leads", HttpReply::json(200, R"([{"agent_id":"a1"},{"status":"qa_kept"}])"), kDecoding},
      {"leads",
       HttpReply::json(200, R"([{"agent_id":"a1","public_contact":{"email":"x"},"pipeline_stage":3}])"),
       kDecoding},
  };
  for (const Case& c : cases) {
    // Both reads get a good answer before the case replaces one of them, so a failure set by the
    // previous case cannot linger. The agent is needed here, because without one the buyers would
    // not be read.
    cloud.agents.on("GET", FakeCloud::agents_target(), HttpReply::json(200, R"([{"id":"a1"}])"));
    cloud.agents.on("GET", FakeCloud::leads_target(), HttpReply::json(200, "[]"));
    cloud.agents.on(
        "GET", std::string(c.target) == "agents" ? FakeCloud::agents_target() : FakeCloud::leads_target(),
        c.reply);
    EXPECT_EQ(error_text([] { load_agents(); }), c.expect) << c.reply.body;
  }
}

TEST_F(AgentCards, FourRefreshesFromOneStoredCopyEachWithTheTokenBefore) {
  const db::Conn first = signed_in();  // no password: a refused token could not be mended
  agent("a1");
  EXPECT_EQ(load_agents().size(), 1u);
  const auto refreshes = cloud.agents.requests_to("POST", kRefresh);
  ASSERT_EQ(refreshes.size(), 4u);
  std::vector<std::string> sent;
  // Each refresh carries its token in the request body, so the bodies show which token was spent
  // at each step.
  for (const auto& r : refreshes) sent.push_back(json::parse(r.body)["refresh_token"].get<std::string>());
  EXPECT_EQ(sent[0], first.refresh_token);
  // Four different values mean that no token was used twice: each refresh sent the one that the
  // refresh before it had brought.
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 4u);
  // The newest token must end up in the store, or the next load would start from one already
  // spent.
  EXPECT_EQ(stored()->refresh_token, cloud.last_refresh_token(Project::Agents));
}

}  // namespace
}  // namespace taveno::cloud::test
