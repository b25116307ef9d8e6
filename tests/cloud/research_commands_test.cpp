// The eight research-agent commands through the desk's own table and dispatcher: each row has
// its handler and answers its JSON, and the bridge refuses indexes that are not whole
// non-negative numbers before anything is sent.
#include "app/command_table.hpp"
#include "cloud/research_fixture.hpp"

namespace taveno::cloud::test {
namespace {

using nlohmann::json;

// Drives the research commands by name, the way the page would, with arguments as JSON and replies
// as JSON text. The first test walks a table of calls against a single signed-in fake cloud, so
// the agent and buyer seeded at the start serve every row. The second sends bad index lists and
// compares the fake's request count before and after.
constexpr const char* kId = "a9e70001-cafe";

using ResearchCommands = ResearchTest;

TEST_F(ResearchCommands, EachCommandAnswersThroughTheDesksTable) {
  signed_in();
  agent(kId, {{"agent_name", "Wine bars"}});
  cloud.add_buyer({{"agent_id", kId}, {"id", "b1"}, {"company", "Vinothek"}});
  struct Case {
    const char* name;
    json args;
    // Text without a leading "*" is compared with the reply exactly, so key order and spacing
    // count as well as values.
    std::string expect;  // the reply's JSON text; "*" for any JSON value of the right kind
  };
  const std::vector<Case> cases = {
      {"taveno_discover", {{"agentId", kId}}, R"({"already_ran":false,"found":3,"research_pending":true})"},
      {"taveno_agents", json::object(), "*array"},
      {"taveno_agent_buyers", {{"agentId", kId}}, "*array"},
      {"taveno_create_agent",
       {{"agentName", "Deli"},
        {"company", "Co"},
        {"products", "cheese"},
        {"markets", json::array()},
        {"buyerTypes", json::array()}},
       "*string"},
      {"taveno_set_news", {{"agentId", kId}, {"text", "Harvest"}, {"until", "2026-10-31"}}, "null"},
      {"taveno_agent_widenings", {{"agentId", kId}}, "*object"},
      {"taveno_apply_widening", {{"agentId", kId}, {"indexes", {0}}}, "null"},
      {"taveno_decline_widening", {{"agentId", kId}, {"indexes", {1, 1}}}, "null"},
  };
  // Rows run in order on the same agent: index 0 is applied before index 1 is declined. The
  // decline passes 1 twice, so a repeated index must be accepted.
  for (const Case& c : cases) {
    const app::CommandSpec* def = app::find_command(app::command_table(), c.name);
    ASSERT_NE(def, nullptr) << c.name;
    // Finding the row is not enough, because a row can exist and still point at the placeholder
    // handler.
    EXPECT_NE(def->handler, &app::not_available) << c.name;
    const testkit::Outcome out = call(c.name, c.args);
    EXPECT_TRUE(out.ok) << c.name << ": " << out.text;
    EXPECT_EQ(out.text.find("isn't available yet"), std::string::npos) << c.name;
    const json reply = json::parse(out.text);
    // An empty array fails too; the seeded agent and buyer give both list commands something to
    // return.
    if (c.expect == "*array") {
      EXPECT_TRUE(reply.is_array() && !reply.empty()) << c.name << ": " << out.text;
    } else if (c.expect == "*string") {
      EXPECT_TRUE(reply.is_string()) << c.name << ": " << out.text;
    } else if (c.expect == "*object") {
      EXPECT_TRUE(reply.is_object() && reply.contains("options")) << c.name << ": " << out.text;
    } else {
      EXPECT_EQ(out.text, c.expect) << c.name;
    }
  }
}

TEST_F(ResearchCommands, TheBridgeRefusesIndexesThatAreNotWholeNonNegativeNumbers) {
  signed_in();
  agent(kId);
  // Counted after the sign-in, so only requests made by the refused calls can change it.
  const std::size_t before = requests_sent();
  for (const char* name : {"taveno_apply_widening", "taveno_decline_widening"}) {
    for (const json& indexes : {json({-1}), json({1.5}), json("1"), json(nullptr)}) {
      const testkit::Outcome out = call(name, {{"agentId", kId}, {"indexes", indexes}});
      EXPECT_FALSE(out.ok) << name << " " << indexes.dump();
      // rfind with position 0 matches only at the start, so this pins the prefix naming the
      // argument and the command and leaves the rest of the message free.
      EXPECT_EQ(json::parse(out.text).get<std::string>().rfind(
                    std::string("invalid args `indexes` for command `") + name + "`", 0),
                0u)
          << out.text;
    }
  }
  EXPECT_EQ(requests_sent(), before);
}

}  // namespace
}  // namespace taveno::cloud::test
