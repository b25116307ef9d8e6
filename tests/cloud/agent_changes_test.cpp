// Creating an agent, setting its news and answering the widenings of its brief, against the fake
// vendor site: the bodies sent, the checks before any request and the failure texts.
#include "cloud/agent_changes.hpp"
#include "cloud/agent_cards.hpp"
#include "cloud/research_fixture.hpp"
#include "cloud/widenings.hpp"
#include "support/error_text.hpp"

namespace taveno::cloud::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::error_text;

// The id goes into both paths exactly as written. It is made of hex digits in both cases and a
// dash, a form the calls accept, while "not/hex" and "a b" further down are refused with
// kMalformedId before anything is sent.
constexpr const char* kId = "0f1e2d3c-AB";
const std::string kNews = std::string("/api/agents/") + kId + "/news";
const std::string kWiden = std::string("/api/agents/") + kId + "/widen";

// Each test starts with one agent already on the fake, so an agent created in a test makes two
// cards. No sign-in is stored yet, which lets a test check the signed-out refusal first and call
// signed_in() afterwards.
class AgentChanges : public ResearchTest {
 protected:
  void SetUp() override {
    ResearchTest::SetUp();
    agent(kId, {{"agent_name", "Wine bars"}});
  }
  // Gives the newest matching body, so a test can check after each step without clearing the
  // record. When nothing was sent the answer is "(none)", which fails a comparison readably, where
  // back() on an empty list would be undefined.
  std::string last_body(const std::string& method, const std::string& path) const {
    const auto sent = cloud.vendor.requests_to(method, path);
    return sent.empty() ? "(none)" : sent.back().body;
  }
};

TEST_F(AgentChanges, ACreatedAgentCarriesTheBriefAsThePageWroteIt) {
  const NewAgent wine{"  Wine Agent ", " Cave Co ", " reds, whites ", {}, {}};
  // Signed out, the call must fail before it reaches the network; the zero count proves that the
  // check comes first.
  EXPECT_EQ(error_text([&] { taveno_create_agent(wine); }), kSignInText);
  EXPECT_EQ(requests_sent(), 0u);

  signed_in();
  const std::string id = taveno_create_agent(wine);
  const auto sent = cloud.vendor.requests_to("POST", "/api/agents");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, not as parsed JSON, so the order of members and the blanks are fixed too.
  // The name goes out twice, untrimmed, empty lists are written as [] rather than left out, and
  // the notification address is that of the stored sign-in, since NewAgent carries none.
  EXPECT_EQ(
      sent[0].body,
      R"({"name":"  Wine Agent ","charter_config":{"agent_name":"  Wine Agent ","company":{"name":" Cave Co ",)"
      R"("products":" reds, whites "},"icp":{"markets":[],"buyer_types":[]},)"
      R"("notifications":{"email":"ann@agents.test"}}})");
  EXPECT_EQ(testkit::own_header_names(sent[0]), (std::set<std::string>{"authorization", "content-type"}));
  const json cards = load_agents();
  // Two cards are the agent from SetUp and the new one, which comes first. Its name reads back
  // trimmed although it was sent with blanks.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["id"], id);
  EXPECT_EQ(cards[0]["name"], "Wine Agent");
  EXPECT_EQ(cards[0]["status"], "draft");

  // The page's argument names are in camel case (buyerTypes) and the body's in snake case
  // (buyer_types), so this call checks the mapping as well as filled lists.
  const testkit::Outcome page = call("taveno_create_agent", {{"agentName", "Deli"},
                                                             {"company", "Cave Co"},
                                                             {"products", "cheese"},
                                                             {"markets", {"DE", "AT"}},
                                                             {"buyerTypes", {"delis"}}});
  ASSERT_TRUE(page.ok) << page.text;
  EXPECT_TRUE(json::parse(page.text).is_string());
  EXPECT_EQ(json::parse(last_body("POST", "/api/agents"))["charter_config"]["icp"],
            json({{"markets", {"DE", "AT"}}, {"buyer_types", {"delis"}}}));
}

// Both 200 and 201 count as success, but then the body must be an object with a text id: an array,
// a missing id, the number 7 and plain text all end in kDecoding. Other members, such as x, are
// ignored.
TEST_F(AgentChanges, TheCreationReplyMustNameTheNewId) {
  signed_in();
  const NewAgent wine{"Wine", "Co", "reds", {"DE"}, {"bars"}};
  struct Case {
    HttpReply reply;
    std::string expect;  // the id or the error text
  };
  // The refusal quotes only the start of a long body: the expected text holds its first 201 bytes,
  // of which "<html>" takes 6.
  const std::string html = "<html>" + long_text(287, 193) + "</html>";
  const std::vector<Case> cases = {
      {HttpReply::json(201, R"({"id":"a1","x":1})"), "a1"},
      {HttpReply::json(200, "[]"), kDecoding},
      {HttpReply::json(200, "{}"), kDecoding},
      {HttpReply::json(200, R"({"id":7})"), kDecoding},
      {HttpReply::text(200, "created"), kDecoding},
      {HttpReply::text(500, html),
       "Couldn't create the agent (500 Internal Server Error). " + html.substr(0, 201)},
  };
  for (const Case& c : cases) {
    cloud.vendor.on("POST", "/api/agents", c.reply);
    std::string got;
    // The id or the error text lands in the same string, so one table covers both outcomes. Only
    // AppError is caught; an exception of another type fails the test.
    try {
      got = taveno_create_agent(wine);
    } catch (const core::AppError& e) {
      got = e.text();
    }
    EXPECT_EQ(got, c.expect) << c.reply.body;
  }
  cloud.vendor.on("POST", "/api/agents", HttpReply::dropped());
  const std::string client = vendor_client_text("POST", "/api/agents");
  // Makes sure the client's own text does hold an address. Without this the last check, that none
  // is left, could pass with nothing having been removed.
  ASSERT_NE(client.find("https://"), std::string::npos);
  const std::string said = error_text([&] { taveno_create_agent(wine); });
  EXPECT_EQ(said, "Couldn't reach TavenoDesk. " + core::scrub_error_urls(client));
  EXPECT_EQ(said.find("https://"), std::string::npos);
}

TEST_F(AgentChanges, NewsIsTrimmedAndABlankTextClearsIt) {
  // The id is malformed and there is no sign-in, so the text shows which check comes first: the
  // sign-in, then the form of the id. Neither sends a request.
  EXPECT_EQ(error_text([] { taveno_set_news("not/hex", "x", "2026-10-31"); }), kSignInText);
  signed_in();
  EXPECT_EQ(error_text([] { taveno_set_news("not/hex", "x", "2026-10-31"); }), kMalformedId);
  EXPECT_EQ(requests_sent(), 0u);

  // Both the text and the date are trimmed before sending, line break included, unlike the fields
  // of a new agent.
  taveno_set_news(kId, "  Fresh harvest \n", " 2026-10-31 ");
  EXPECT_EQ(last_body("POST", kNews), R"({"text":"Fresh harvest","until":"2026-10-31"})");
  EXPECT_EQ(testkit::own_header_names(cloud.vendor.requests_to("POST", kNews).back()),
            (std::set<std::string>{"authorization", "content-type"}));
  EXPECT_EQ(load_agents()[0]["news"], "Fresh harvest");
  // An empty date is still sent as "", so the member is present whenever there is news.
  taveno_set_news(kId, "Open day", "");
  EXPECT_EQ(last_body("POST", kNews), R"({"text":"Open day","until":""})");
  // The blank text includes U+3000, the ideographic space, so trimming must go beyond ASCII
  // blanks. Once the text is blank the date plays no part: even "whatever" passes, and the body
  // holds the clear flag alone.
  for (const char* until : {"2026-10-31", "", "whatever"}) {
    taveno_set_news(kId, " \t\u3000 ", until);
    EXPECT_EQ(last_body("POST", kNews), R"({"clear":true})");
  }
  EXPECT_EQ(load_agents()[0]["news"], "");
  const testkit::Outcome page =
      call("taveno_set_news", {{"agentId", kId}, {"text", "Hi"}, {"until", "2026-11-01"}});
  EXPECT_TRUE(page.ok);
  EXPECT_EQ(page.text, "null");
}

TEST_F(AgentChanges, ARefusedNewsShowsTheCloudsMessageOrTheStatus) {
  signed_in();
  const std::string html = "<html>" + long_text(287, 193) + "</html>";
  struct Case {
    HttpReply reply;
    std::string expect;
  };
  // The cloud's message stands alone only when the body is an object whose message is a string. A
  // number, a null, an array or HTML falls back to the status followed by the start of the body as
  // received.
  const std::vector<Case> cases = {
      {HttpReply::json(400, R"({"message":"That date has passed."})"), "That date has passed."},
      {HttpReply::json(400, R"({"message":5})"), R"(The news wasn't saved (400 Bad Request). {"message":5})"},
      {HttpReply::json(400, R"({"message":null})"),
       R"(The news wasn't saved (400 Bad Request). {"message":null})"},
      {HttpReply::json(422, R"(["message"])"),
       R"(The news wasn't saved (422 Unprocessable Entity). ["message"])"},
      {HttpReply::text(502, html), "The news wasn't saved (502 Bad Gateway). " + html.substr(0, 201)},
  };
  for (const Case& c : cases) {
    cloud.vendor.on("POST", kNews, c.reply);
    EXPECT_EQ(error_text([] { taveno_set_news(kId, "x", "2026-10-31"); }), c.expect) << c.reply.body;
  }

  net::set_deadline_scale(0.05);  // 30 s pass in 1.5 s
  // The reply itself would be a success, but it is held for 4 s, well past the scaled deadline, so
  // only the timeout can produce this text.
  cloud.vendor.on("POST", kNews, HttpReply{200, {}, "{}", 4s, false});
  EXPECT_EQ(error_text([] { taveno_set_news(kId, "x", "2026-10-31"); }),
            "Couldn't save the news: " + timed_out(kNews));
}

TEST_F(AgentChanges, TheWideningListingIsReadStrictly) {
  EXPECT_EQ(error_text([] { taveno_agent_widenings("a b"); }), kSignInText);
  signed_in();
  EXPECT_EQ(error_text([] { taveno_agent_widenings("a b"); }), kMalformedId);
  EXPECT_EQ(requests_sent(), 0u);

  const testkit::Outcome listed = call("taveno_agent_widenings", {{"agentId", kId}});
  ASSERT_TRUE(listed.ok) << listed.text;
  // The page gets snake case members, the option's index included. An option without an index is
  // written as null rather than dropped, so the page can tell it from index 0.
  EXPECT_EQ(
      listed.text,
      R"({"agent_name":"Wine bars DACH","target":10,"got":4,"found":31,"no_address":12,"reason":"unreachable",)"
      R"("options":[{"label":"Add Austria","rationale":"Close market, same language","field":"icp.markets",)"
      R"("add":["Austria"],"index":0},{"label":"Include delis","rationale":"","field":"icp.buyer_types",)"
      R"("add":["delis"],"index":null}]})");
  const auto sent = cloud.vendor.requests_to("GET", kWiden);
  ASSERT_EQ(sent.size(), 1u);
  // A GET has no body, so it carries no content type, only the authorization.
  EXPECT_EQ(testkit::own_header_names(sent[0]), (std::set<std::string>{"authorization"}));

  struct Case {
    std::string body;
    std::string expect;  // the WidenInfo written, or the error text
  };
  const std::string unreadable = "The widening options came back unreadable: error decoding response body";
  // Absent members take defaults (0, empty text, empty list) and unknown ones are skipped, but an
  // option needs both label and field. A null is accepted for index and refused for rationale,
  // reason and options. Fractions, a negative index and repeated members are refused, as is
  // 9223372036854775808, one more than a signed 64-bit integer holds.
  const std::vector<Case> cases = {
      {"{}", R"({"agent_name":"","target":0,"got":0,"found":0,"no_address":0,"reason":"","options":[]})"},
      {R"({"agentName":"A","extra":{"x":1},"options":[{"label":"L","field":"f","note":[1],"index":null}]})",
       R"({"agent_name":"A","target":0,"got":0,"found":0,"no_address":0,"reason":"",)"
       R"("options":[{"label":"L","rationale":"","field":"f","add":[],"index":null}]})"},
      {R"({"options":[{"field":"f"}]})", unreadable},
      {R"({"options":[{"label":"L"}]})", unreadable},
      {R"({"options":[{"label":"L","field":"f","index":-1}]})", unreadable},
      {R"({"options":[{"label":"L","field":"f","index":1.5}]})", unreadable},
      {R"({"options":[{"label":"L","field":"f","add":[1]}]})", unreadable},
      {R"({"options":[{"label":"L","field":"f","rationale":null}]})", unreadable},
      {R"({"target":2.5})", unreadable},
      {R"({"got":9223372036854775808})", unreadable},
      {R"({"reason":null})", unreadable},
      {R"({"options":null})", unreadable},
      {R"({"got":1,"got":2})", unreadable},
      {R"({"options":[{"label":"L","label":"M","field":"f"}]})", unreadable},
      {"<html>", unreadable},
  };
  for (const Case& c : cases) {
    cloud.set_widen_listing(c.body);
    std::string got;
    try {
      got = db::dump_json(db::write_widen_info(taveno_agent_widenings(kId)));
    } catch (const core::AppError& e) {
      got = e.text();
    }
    EXPECT_EQ(got, c.expect) << c.body;
  }

  // Here the text stops at the status: the server's message is left out, unlike a refused news.
  cloud.vendor.on("GET", kWiden, HttpReply::json(404, R"({"message":"no such agent"})"));
  EXPECT_EQ(error_text([] { taveno_agent_widenings(kId); }),
            "Couldn't read the widening options (404 Not Found).");

  net::set_deadline_scale(0.04);  // 60 s pass in 2.4 s
  // Held for 5 s, past the scaled deadline of 2.4 s.
  cloud.vendor.on("GET", kWiden, HttpReply{200, {}, "{}", 5s, false});
  EXPECT_EQ(error_text([] { taveno_agent_widenings(kId); }),
            "Couldn't ask what the brief could add: " + timed_out(kWiden));
}

TEST_F(AgentChanges, WideningsAreApprovedOrDeclinedAsThePageChoseThem) {
  EXPECT_EQ(error_text([] { taveno_apply_widening("a b", {}); }), kSignInText);
  EXPECT_EQ(error_text([] { taveno_decline_widening("a b", {}); }), kSignInText);
  signed_in();
  // The id is wrong and the list is empty, and the id is what gets reported. With a good id the
  // empty list is refused next, in words that differ for approving and declining, still without a
  // request.
  EXPECT_EQ(error_text([] { taveno_apply_widening("a b", {}); }), kMalformedId);
  EXPECT_EQ(error_text([] { taveno_apply_widening(kId, {}); }), "Tick at least one change first.");
  EXPECT_EQ(error_text([] { taveno_decline_widening(kId, {}); }), "Nothing to decline.");
  EXPECT_EQ(requests_sent(), 0u);

  // The indexes go out in the order given, with the repeated 2 kept; the client neither sorts nor
  // removes duplicates.
  taveno_apply_widening(kId, {2, 0, 2});
  EXPECT_EQ(last_body("POST", kWiden), R"({"indexes":[2,0,2]})");
  EXPECT_EQ(testkit::own_header_names(cloud.vendor.requests_to("POST", kWiden).back()),
            (std::set<std::string>{"authorization", "content-type"}));
  // Declining posts to the same path as approving. Only the member name, decline or indexes, tells
  // the two apart.
  taveno_decline_widening(kId, {1});
  EXPECT_EQ(last_body("POST", kWiden), R"({"decline":[1]})");
  // A success status is enough, since the body is not read: an empty reply, HTML and an unexpected
  // array all give the page null.
  for (HttpReply ok :
       {HttpReply::text(204, ""), HttpReply::text(200, "<html>"), HttpReply::json(201, "[1]")}) {
    cloud.vendor.on("POST", kWiden, ok);
    const testkit::Outcome page = call("taveno_apply_widening", {{"agentId", kId}, {"indexes", {3}}});
    EXPECT_TRUE(page.ok);
    EXPECT_EQ(page.text, "null");
  }

  const std::string html = "<html>" + long_text(287, 193) + "</html>";
  cloud.vendor.on("POST", kWiden, HttpReply::text(500, html));
  EXPECT_EQ(error_text([] { taveno_apply_widening(kId, {1}); }),
            "The change wasn't saved (500 Internal Server Error). " + html.substr(0, 201));
  EXPECT_EQ(error_text([] { taveno_decline_widening(kId, {1}); }),
            "That wasn't recorded (500 Internal Server Error). " + html.substr(0, 201));
  cloud.vendor.on("POST", kWiden, HttpReply::dropped());
  // Builds the decline request by hand to learn the client's own text for a dropped connection.
  // That text follows each call's opening words unchanged, whereas agent creation strips the
  // addresses from it.
  CloudCall post;
  post.method = "POST";
  post.path = kWiden;
  post.json_body = R"({"decline":[1]})";
  const std::string client = vendor_client_text(post);
  EXPECT_EQ(error_text([] { taveno_decline_widening(kId, {1}); }), "Couldn't record that: " + client);
  EXPECT_EQ(error_text([] { taveno_apply_widening(kId, {1}); }), "Couldn't save the change: " + client);
}

}  // namespace
}  // namespace taveno::cloud::test
