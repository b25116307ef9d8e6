// A research run against the fake vendor site: the checks before any request, the request
// itself, the lenient reading of the cloud's answer and the failure texts; and the two readers of
// an agent's brief.
#include "cloud/research_run.hpp"
#include "cloud/agent_charter.hpp"
#include "cloud/research_fixture.hpp"
#include "support/error_text.hpp"

namespace taveno::cloud::test {
namespace {

using namespace std::chrono_literals;
using testkit::error_text;

// Calls the research run mostly as a C++ function, and through the dispatcher where the page's
// text matters. A run passes the sign-in check, then the id check, then a token refresh on the
// agents project, and only then posts to the vendor site; the tests stop it at each of these
// stages and count what was sent. Replies are scripted per path, and a new script replaces the one
// before, so the order of steps inside a test matters. The last test needs no cloud: it feeds
// parsed briefs straight to the two readers.
constexpr const char* kId = "ABCdef-0123";
const std::string kDiscover = std::string("/api/agents/") + kId + "/discover";

using ResearchRun = ResearchTest;

TEST_F(ResearchRun, NothingIsSentWithoutASignInOrForAMalformedId) {
  std::vector<std::string> ids = kMalformedIds;
  ids.push_back(kId);
  // Malformed ids get the sign-in text as well, which shows that the sign-in is checked before the
  // id.
  for (const std::string& id : ids) EXPECT_EQ(error_text([&] { taveno_discover(id); }), kSignInText) << id;
  EXPECT_EQ(call("taveno_discover", {{"agentId", "a b"}}).text, quoted(kSignInText));

  signed_in();
  for (const std::string& id : kMalformedIds)
    EXPECT_EQ(error_text([&] { taveno_discover(id); }), kMalformedId) << id;
  // The count covers both projects and the vendor site, so a malformed id must not even cause a
  // token refresh.
  EXPECT_EQ(requests_sent(), 0u);
}

TEST_F(ResearchRun, OneRequestAfterARefreshAndTheAnswerReadLeniently) {
  signed_in();
  agent(kId);
  EXPECT_EQ(taveno_discover(kId), (DiscoverResult{false, 3, true}));
  ASSERT_EQ(cloud.agents.request_count(), 1u);  // the refresh
  const auto sent = cloud.vendor.requests_to("POST", kDiscover);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{}");
  // The bearer token is the one the refresh has just issued.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + cloud.last_access_token(Project::Agents));
  EXPECT_EQ(testkit::own_header_names(sent[0]), (std::set<std::string>{"authorization", "content-type"}));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  struct Case {
    std::string body;
    DiscoverResult expect;
  };
  const DiscoverResult nothing{};
  // One unreadable field discards the whole answer: a "found" of "12" also loses the
  // research_pending beside it. 9223372036854775808 is one more than a signed 64-bit integer
  // holds. "already" and "alreadyRan" together count as a duplicate field, as do the two spellings
  // of research_pending, whereas "already_ran" is separate from "already" and either being true is
  // enough. Unknown keys such as "note" are skipped.
  const std::vector<Case> cases = {
      {R"({"alreadyRan":true})", {true, 0, false}},
      {R"({"already_ran":false,"already":true,"found":12,"researchPending":true})", {true, 12, true}},
      {R"({"already_ran":true,"found":-4,"research_pending":false,"note":{"x":[1,2]}})", {true, -4, false}},
      {R"({"found":null,"already":null})", nothing},
      {R"({"research_pending":true})", {false, 0, true}},
      {"<html>", nothing},
      {R"({"found":"12","research_pending":true})", nothing},
      {R"({"found":12.0})", nothing},
      {R"({"found":9223372036854775808})", nothing},
      {R"({"already":true,"alreadyRan":true})", nothing},
      {R"({"researchPending":true,"research_pending":true})", nothing},
      {R"({"found":1,"found":2})", nothing},
      {R"([true,3,true])", nothing},
      {R"({"found":3} trailing)", nothing},
      {"", nothing},
  };
  for (const Case& c : cases) {
    cloud.set_discover_reply(c.body);
    EXPECT_EQ(taveno_discover(kId), c.expect) << c.body;
  }
  cloud.set_discover_reply(R"({"alreadyRan":true})");
  const testkit::Outcome page = call("taveno_discover", {{"agentId", kId}});
  EXPECT_TRUE(page.ok);
  // The page gets all three keys under their snake_case names, even when the cloud sent one key in
  // another spelling.
  EXPECT_EQ(page.text, R"({"already_ran":true,"found":0,"research_pending":false})");

  // A body that breaks off cannot be read, whatever its first bytes say: the same answer.
  cloud.vendor.on("POST", kDiscover, HttpReply::cut_short(200, R"({"already_ran":true,"found":12})"));
  EXPECT_EQ(taveno_discover(kId), nothing);
  // With an error status the broken body is still useful: the part that arrived is quoted after
  // the status.
  cloud.vendor.on("POST", kDiscover, HttpReply::cut_short(409, "busy"));
  EXPECT_EQ(error_text([] { taveno_discover(kId); }), "Couldn't start the research run (409 Conflict). busy");
}

TEST_F(ResearchRun, ARefusalQuotesTheStatusAndTwoHundredCharacters) {
  signed_in();
  agent(kId);
  // The two-byte "é" is character 200, so it fills bytes 200 and 201. A cut at 200 bytes would
  // split it; the expected text keeps 199 fillers and the whole "é".
  const std::string body = long_text(500, 199);
  cloud.vendor.on("POST", kDiscover, HttpReply::text(409, body));
  const std::string expect = "Couldn't start the research run (409 Conflict). " + long_text(200, 199);
  EXPECT_EQ(error_text([] { taveno_discover(kId); }), expect);

  cloud.vendor.on("POST", kDiscover, HttpReply::text(599, ""));
  EXPECT_EQ(error_text([] { taveno_discover(kId); }),
            "Couldn't start the research run (599 <unknown status code>). ");
  // The direct call's text ends in a space after the full stop; the dispatcher's reply has that
  // space removed.
  EXPECT_EQ(call("taveno_discover", {{"agentId", kId}}).text,
            quoted("Couldn't start the research run (599 <unknown status code>)."));

  // A refused refresh is the answer as it stands: nothing goes to the vendor site.
  cloud.vendor.clear_requests();
  cloud.agents.on("POST", "/auth/v1/token?grant_type=refresh_token", HttpReply::json(400, "{}"));
  EXPECT_EQ(error_text([] { taveno_discover(kId); }),
            "Your TavenoDesk sign-in needs renewing — open Settings › Agents and sign in again.");
  EXPECT_EQ(cloud.vendor.request_count(), 0u);
}

TEST_F(ResearchRun, ARunThatOutlastsItsLimitEndsWithTheClientsText) {
  signed_in();
  agent(kId);
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.02);  // 330 s pass in 6.6 s; connecting keeps its 15 s
  // The answer is held for 9 s, beyond the scaled limit of 6.6 s, so a run that ignored its limit
  // would succeed and fail this test.
  cloud.vendor.on("POST", kDiscover, HttpReply{200, {}, "{}", 9s, false});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([] { taveno_discover(kId); }),
            "The research run didn't finish: " + timed_out(kDiscover));
  // Guards against an error that comes too early; 6 s leaves some slack below 6.6 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6s);

  cloud.vendor.on("POST", kDiscover, HttpReply::dropped());
  // Asks the client for its own wording under the same script, so the test checks the prefix and
  // the pass-through without fixing the client's text.
  const std::string dropped = vendor_client_text("POST", kDiscover);
  EXPECT_EQ(error_text([] { taveno_discover(kId); }), "The research run didn't finish: " + dropped);
}

TEST(CharterReaders, NewsAndProfileListsFollowTheReadingRules) {
  // A null charter leaves charter_config unset, which stands for an agent without a brief.
  auto row = [](const char* charter) {
    db::AgentRow r{"a1", {}, {}, {}};
    if (charter) r.charter_config = nlohmann::ordered_json::parse(charter);
    return r;
  };
  struct NewsCase {
    const char* charter;
    std::optional<AgentNews> expect;
  };
  // Both fields must be strings and are trimmed before they are judged. The date is checked by
  // length only: "2026-1-31" has nine characters and is refused, while "ten chars!" has ten and
  // passes.
  const std::vector<NewsCase> news = {
      {R"({"news":{"text":"  Fresh harvest  ","until":" 2026-10-31 "}})",
       AgentNews{"Fresh harvest", "2026-10-31"}},
      {R"({"news":{"text":"Fresh harvest","until":"2026-1-31"}})", std::nullopt},
      {R"({"news":{"text":"   ","until":"2026-10-31"}})", std::nullopt},
      {R"({"news":[{"text":"Fresh harvest","until":"2026-10-31"}]})", std::nullopt},
      {R"({"news":{"text":"Fresh harvest"}})", std::nullopt},
      {R"({"news":{"text":7,"until":"2026-10-31"}})", std::nullopt},
      {R"({"news":{"text":"Any","until":"ten chars!"}})", AgentNews{"Any", "ten chars!"}},
      {R"("news")", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const NewsCase& c : news)
    EXPECT_EQ(read_agent_news(row(c.charter)), c.expect) << (c.charter ? c.charter : "-");

  struct ListCase {
    const char* charter;
    std::vector<std::string> expect;
  };
  // Entries that are blank or not strings are dropped one by one without losing the rest. Order
  // and duplicates are kept, so "b","a","b" stays as it is. Trimming also covers the ideographic
  // space U+3000 and the no-break space U+00A0. The list is read only from inside an "icp" object,
  // never from the top level.
  const std::vector<ListCase> lists = {
      {R"({"icp":{"buyer_types":["wine bars","  ",7,"delis "]}})", {"wine bars", "delis"}},
      {R"({"icp":{"buyer_types":["b","a","b",null,{"x":"y"}," \u3000c\u00a0"]}})", {"b", "a", "b", "c"}},
      {R"({"icp":{"buyer_types":"wine bars"}})", {}},
      {R"({"icp":["buyer_types"]})", {}},
      {R"({"buyer_types":["top level"]})", {}},
      {nullptr, {}},
  };
  for (const ListCase& c : lists)
    EXPECT_EQ(read_agent_string_list(row(c.charter), "buyer_types"), c.expect)
        << (c.charter ? c.charter : "-");
  EXPECT_EQ(read_agent_string_list(row(R"({"icp":{"languages":["de"," en"]}})"), "languages"),
            (std::vector<std::string>{"de", "en"}));
}

}  // namespace
}  // namespace taveno::cloud::test
