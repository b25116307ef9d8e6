// The chat and embeddings calls through the desk's dispatcher against the vendor site's fake
// relay: the request the relay sees, the reading of its replies, and the collection of a fresh
// relay credential with the one repeat after a refusal.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "assistant/relay.hpp"
#include "assistant/relay_fixture.hpp"
#include "net/http_client.hpp"
#include "net/tls_stream.hpp"
#include "net/trust.hpp"

namespace taveno::assistant {
namespace {

using nlohmann::json;
using testing::kChatPath;
using testing::kEmbedPath;
using testing::RelayDesk;
using testkit::HttpReply;

// Drives ai_chat and ai_embed against scripted relay replies and checks both ends: the text the
// page gets and the requests the fake server recorded. Each RelayDesk starts with the credential
// tok-1 and a collector that stores tok-2, so the authorization header tells whether a request
// went out before or after a collection. The counts of posts and collections show whether a call
// was repeated. Deadline scales are set outside the desk, so a test that changes one has to put it
// back.
const HttpReply kAnswer = HttpReply::json(200, R"({"text":"Hi there","inputTokens":12,"outputTokens":3})");

// A 401 that carries one of the codes bad_token or no_auth makes the caller collect a new
// credential; its message is what the page shows if the call still fails.
HttpReply refusal(const std::string& message, const std::string& code = "bad_token") {
  return HttpReply::json(401, json{{"error", code}, {"message", message}}.dump());
}

TEST(RelayChat, TheRelaySeesTheConversationWithDefaultsFilledIn) {
  struct Case {
    const char* name;
    json extra;
    std::string body;
  };
  const std::string hello = R"("messages":[{"role":"user","content":"Hello"}])";
  // Bodies are compared as exact text, so key order counts, and the provider and model are not
  // part of them. Defaults replace absent and null values but not zeros or an empty feature,
  // whereas a blank agentId is left out. The temperature is written in its short form, 0.7, and
  // maxTokens reaches the largest 32-bit value.
  const std::vector<Case> cases = {
      {"zeros are sent",
       {{"temperature", 0}, {"maxTokens", 0}},
       "{" + hello + R"(,"temperature":0,"maxTokens":0,"feature":"chat"})"},
      {"absent take defaults", json::object(),
       "{" + hello + R"(,"temperature":0.4,"maxTokens":1024,"feature":"chat"})"},
      {"null take defaults",
       {{"temperature", nullptr}, {"maxTokens", nullptr}, {"feature", nullptr}},
       "{" + hello + R"(,"temperature":0.4,"maxTokens":1024,"feature":"chat"})"},
      {"short float",
       {{"temperature", 0.7}, {"maxTokens", 4294967295u}, {"feature", ""}},
       "{" + hello + R"(,"temperature":0.7,"maxTokens":4294967295,"feature":""})"},
      {"blank agent left out",
       {{"feature", "ask"}, {"agentId", "   "}},
       "{" + hello + R"(,"temperature":0.4,"maxTokens":1024,"feature":"ask"})"},
      {"agent kept with its blanks",
       {{"agentId", " a1 "}},
       "{" + hello + R"(,"temperature":0.4,"maxTokens":1024,"feature":"chat","agentId":" a1 "})"},
      {"no messages",
       {{"messages", json::array()}},
       R"({"messages":[],"temperature":0.4,"maxTokens":1024,"feature":"chat"})"},
      {"system turn in place",
       {{"messages",
         {{{"role", "user"}, {"content", "a"}},
          {{"role", "system"}, {"content", "b"}},
          {{"role", "tool"}, {"content", "c"}}}}},
       R"({"messages":[{"role":"user","content":"a"},{"role":"system","content":"b"},{"role":"tool","content":"c"}],)"
       R"("temperature":0.4,"maxTokens":1024,"feature":"chat"})"},
  };
  RelayDesk t;
  t.server().on("POST", kChatPath, kAnswer);
  for (const Case& c : cases) {
    t.server().clear_requests();
    const testkit::Outcome out = t.chat(RelayDesk::chat_request(c.extra));
    ASSERT_TRUE(out.ok) << c.name << ": " << out.text;
    // The reply names no model, so the one in the answer is taken from the request.
    EXPECT_EQ(out.text, R"({"text":"Hi there","model":"moxel-1","inputTokens":12,"outputTokens":3})")
        << c.name;
    const auto requests = t.server().requests_to("POST", kChatPath);
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].body, c.body) << c.name;
  }

  // Our own headers are the credential and the content type, nothing else.
  const testkit::RecordedRequest r = t.server().requests_to("POST", kChatPath).at(0);
  EXPECT_EQ(testkit::own_header_names(r), (std::set<std::string>{"authorization", "content-type"}));
  EXPECT_EQ(r.header("authorization"), std::optional<std::string>("Bearer tok-1"));
  EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(t.collections(), 0);
}

TEST(RelayChat, RepliesAreReadAsTheRelayWroteThem) {
  struct Case {
    HttpReply reply;
    bool ok;
    std::string expect;  // the answer's JSON text, or the page's error text
  };
  const std::string empty = "llm error: the model returned an empty response";
  // An answer needs a text that is a string and not empty, though blanks alone will do. Token
  // counts that are not whole numbers of zero or more become null without failing the call. For a
  // failure, a message that is not blank is shown alone; otherwise the status line is followed by
  // the error value as JSON, or else by the body, cut at 300 characters.
  const std::vector<Case> cases = {
      {HttpReply::json(200, R"({"text":"  "})"), true,
       R"({"text":"  ","model":"moxel-1","inputTokens":null,"outputTokens":null})"},
      {HttpReply::json(200, R"({"answer":"x"})"), false, empty},
      {HttpReply::json(200, R"({"text":null})"), false, empty},
      {HttpReply::json(200, R"({"text":5})"), false, empty},
      {HttpReply::json(200, R"({"text":""})"), false, empty},
      {HttpReply::json(200, R"(["text"])"), false, empty},
      {HttpReply::json(200, R"({"text":"a","inputTokens":-1,"outputTokens":3.5})"), true,
       R"({"text":"a","model":"moxel-1","inputTokens":null,"outputTokens":null})"},
      {HttpReply::json(200, R"({"text":"a","inputTokens":"3","outputTokens":0})"), true,
       R"({"text":"a","model":"moxel-1","inputTokens":null,"outputTokens":0})"},
      {HttpReply::json(401, R"({"error":"no_auth","message":"M","action_url":"https://x.test/fix"})"), false,
       "M"},
      {HttpReply::json(402,
                       R"({"error":"quota","message":"Out of credit.","action_url":"https://x.test/b"})"),
       false, "Out of credit."},
      {HttpReply::json(401, ""), false, "llm error: 401 Unauthorized:"},
      {HttpReply::text(503, "busy"), false, "llm error: 503 Service Unavailable: busy"},
      // A failure's body is quoted, never carried whole into the error text.
      {HttpReply::text(502, std::string(5000, 'x')), false,
       "llm error: 502 Bad Gateway: " + std::string(300, 'x')},
      {HttpReply::json(429, R"({"error":{"message":"slow"}})"), false,
       R"(llm error: 429 Too Many Requests: "slow")"},
      {HttpReply::json(500, R"({"error":"boom","message":"   "})"), false,
       R"(llm error: 500 Internal Server Error: "boom")"},
      {HttpReply::json(599, R"({"detail":1})"), false,
       R"(llm error: 599 <unknown status code>: {"detail":1})"},
  };
  RelayDesk t;
  for (const Case& c : cases) {
    t.server().clear_requests();
    // The same reply also serves the repeat, so the no_auth case is refused twice and ends with
    // its message.
    t.server().on("POST", kChatPath, c.reply);
    const testkit::Outcome out = t.chat();
    EXPECT_EQ(out.ok, c.ok) << c.reply.body;
    EXPECT_EQ(out.ok ? out.text : RelayDesk::error_text(out), c.expect) << c.reply.body;
  }
  // Only the credential refusal was collected again and repeated.
  EXPECT_EQ(t.collections(), 1);
}

TEST(RelayChat, ABrokenReplyFailsOnceWithoutRepeat) {
  RelayDesk t;
  // Makes one chat call and checks what all broken replies share: the error prefix, no credential
  // in the text, and a single post. It clears the recorded requests so that the next case counts
  // from zero.
  auto check = [&](const char* what) {
    const std::string text = RelayDesk::error_text(t.chat());
    EXPECT_EQ(text.rfind("llm error: ", 0), 0u) << what << ": " << text;
    EXPECT_EQ(text.find("tok-1"), std::string::npos) << what;
    EXPECT_EQ(t.posts(), 1u) << what;
    t.server().clear_requests();
    return text;
  };
  t.server().on("POST", kChatPath, HttpReply::text(200, "<html>"));
  EXPECT_EQ(check("not json").rfind("llm error: bad response: ", 0), 0u);
  t.server().on("POST", kChatPath, HttpReply::dropped());
  check("dropped");
  t.server().on("POST", kChatPath, HttpReply::cut_short(200, R"({"text":"Hi)"));
  check("cut short");

  t.server().on("POST", kChatPath, kAnswer);
  // Without trust anchors the TLS handshake fails, so the server never records a request. This
  // comes last because no later call in the test could connect.
  net::clear_trust_anchors();
  EXPECT_NE(RelayDesk::error_text(t.chat()).find("certificate verify failed"), std::string::npos);
  EXPECT_EQ(t.posts(), 0u);
  EXPECT_EQ(t.collections(), 0);
}

// A relay answer nested far past any reader's bound: chat and embeddings answer with their
// "llm error: " text (a failure's detail is then its raw body) and the next call goes through.
TEST(RelayChat, AnAnswerNestedPastTheBoundIsAnLlmError) {
  RelayDesk t;
  // The value is 100,000 arrays deep, so a reader that recursed without a bound could exhaust the
  // stack.
  const std::string deep = R"({"error":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  t.server().on("POST", kChatPath, HttpReply::json(500, deep));
  t.server().on("POST", kEmbedPath, HttpReply::json(500, deep));
  EXPECT_EQ(RelayDesk::error_text(t.chat()), "llm error: 500 Internal Server Error: " + deep.substr(0, 300));
  EXPECT_EQ(RelayDesk::error_text(t.embed({"a"})),
            "llm error: 500 Internal Server Error: " + deep.substr(0, 300));
  t.server().on("POST", kChatPath, HttpReply::json(200, deep));
  // Column 137 is the nine characters of {"error": plus 128 opening brackets, so reading stops
  // there and not at the end of the body.
  EXPECT_EQ(RelayDesk::error_text(t.chat()),
            "llm error: bad response: recursion limit exceeded at line 1 column 137");
  t.server().on("POST", kChatPath, kAnswer);
  EXPECT_TRUE(t.chat().ok);
}

TEST(RelayChat, ASlowAnswerIsAwaitedPastTheClientsDefaultLimit) {
  RelayDesk t;
  // The client's default limit of 60 s becomes 1.5 s; the relay takes 2.5 s.
  net::set_deadline_scale(net::DeadlinePhase::Work, 1.5 / 60);
  // The same scale turns the relay call's own 180 s into 4.5 s, so a delay of 2.5 s lies past the
  // default limit but within the call's own.
  HttpReply slow = kAnswer;
  slow.delay = std::chrono::milliseconds(2500);
  t.server().on("POST", kChatPath, slow);
  const testkit::Outcome out = t.chat();
  // Put back before the check, because the scale would outlast this test and shorten the limits of
  // later ones.
  net::set_deadline_scale(1);
  EXPECT_TRUE(out.ok) << out.text;
}

// A relay that takes the request and never answers, and one whose answer is more than the
// reader takes: each call ends with the client's sentence, the first at the relay call's own
// limit, well before the relay would have answered.
TEST(RelayChat, ASilentRelayEndsTheCallAtItsLimitAndAnOversizedAnswerIsRefused) {
  RelayDesk t;
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.01);  // the relay call's 180 s: 1.8 s
  HttpReply silent = kAnswer;
  silent.delay = std::chrono::seconds(60);
  t.server().on("POST", kChatPath, silent);
  // The page's text, the address taken out as from every error text.
  const std::string url = "error sending request : ";
  EXPECT_EQ(RelayDesk::error_text(t.chat()), "llm error: " + url + "operation timed out");
  // The normal limits must return before the large body is sent, or the transfer could time out
  // and hide the size error.
  net::set_deadline_scale(1);
  // 20 MiB exceeds the 16 MiB the client reads, so its size error replaces the usual text with
  // status 503 and the quoted body.
  t.server().on("POST", kChatPath, HttpReply::text(503, std::string(20 * 1024 * 1024, 'x')));
  EXPECT_EQ(RelayDesk::error_text(t.chat()),
            "llm error: " + url + net::http_phrase::too_large(16 * 1024 * 1024));
  EXPECT_EQ(t.collections(), 0);
}

TEST(RelayChat, TheBridgeRefusesAMalformedRequestBeforeAnythingIsSent) {
  RelayDesk t;
  t.server().on("POST", kChatPath, kAnswer);
  // maxTokens must be written as a whole number from 0 to 4294967295: one more is refused, and so
  // is 1e3, which JSON reads as a floating-point number. The last case is a message without
  // content.
  for (const json& extra :
       {json{{"maxTokens", 1.5}}, json{{"maxTokens", -1}}, json{{"maxTokens", 4294967296}},
        json{{"maxTokens", 1e3}}, json{{"temperature", "x"}}, json{{"model", nullptr}},
        json{{"messages", {{{"role", "user"}}}}}}) {
    EXPECT_FALSE(t.chat(RelayDesk::chat_request(extra)).ok) << extra.dump();
  }
  // The repeated key is refused even though both values agree; it is raw text because a json
  // object cannot hold the key twice.
  const std::string twice = R"({"req":{"provider":"relay","provider":"relay","model":"m","messages":[]}})";
  EXPECT_FALSE(testkit::call_command_text("ai_chat", twice, t.desk.app).ok);
  EXPECT_EQ(t.server().request_count(), 0u);
  EXPECT_EQ(t.collections(), 0);
}

TEST(RelayCollection, TheCredentialIsCollectedWhenMissingAndAfterARefusal) {
  struct Case {
    const char* name;
    std::string provider;
    bool entry;
    std::vector<HttpReply> replies;
    std::optional<core::AppError> collector_failure;
    int collections;
    std::size_t posts;
    bool ok;
    std::string expect;    // the error text, or the answer's text
    std::string log_line;  // a line the debug log must hold
  };
  // A missing credential is collected before the first post, so that case posts once. After a
  // refusal there is one collection and one repeat, and a second refusal is final, with its own
  // message shown. If the collection fails, the page still gets the relay's message and the
  // collector's error goes to the log, its line feed written as a backslash and n so that the
  // entry stays on one line. Another provider name still reaches the relay, but its refusal is not
  // repeated.
  const std::vector<Case> cases = {
      {"missing entry", "relay", false, {kAnswer}, std::nullopt, 1, 1, true, "Hi there", ""},
      {"refused then answered",
       "relay",
       true,
       {refusal("first"), kAnswer},
       std::nullopt,
       1,
       2,
       true,
       "Hi there",
       ""},
      {"refused twice",
       "relay",
       true,
       {refusal("first"), refusal("second", "no_auth")},
       std::nullopt,
       1,
       2,
       false,
       "second",
       ""},
      {"refused and the collection fails",
       "relay",
       true,
       {refusal("first")},
       core::AppError::other("Couldn't reach TavenoDesk.\nforged line"),
       1,
       1,
       false,
       "first",
       "llm: relay refused our token and re-collecting it failed. Couldn't reach TavenoDesk.\\nforged "
       "line\n"},
      {"another provider is not repeated",
       "legacy",
       true,
       {refusal("first")},
       std::nullopt,
       0,
       1,
       false,
       "first",
       "llm: provider 'legacy' is no longer offered \u2014 using TavenoDesk's own AI instead\n"},
  };
  for (const Case& c : cases) {
    RelayDesk t;
    if (!c.entry) t.no_relay_entry();
    t.collector->failure = c.collector_failure;
    t.server().on_sequence("POST", kChatPath, c.replies);
    const testkit::Outcome out = t.chat(RelayDesk::chat_request({{"provider", c.provider}}));
    EXPECT_EQ(t.collections(), c.collections) << c.name;
    EXPECT_EQ(t.posts(), c.posts) << c.name;
    if (c.ok) {
      ASSERT_TRUE(out.ok) << c.name << ": " << out.text;
      EXPECT_EQ(json::parse(out.text)["text"], c.expect) << c.name;
    } else {
      EXPECT_EQ(RelayDesk::error_text(out), c.expect) << c.name;
    }
    // A repeat goes out under the freshly collected credential.
    const auto requests = t.server().requests_to("POST", kChatPath);
    // Cases without a successful collection are skipped, as their requests went out under tok-1.
    if (c.collections > 0 && !c.collector_failure && !requests.empty()) {
      EXPECT_EQ(requests.back().header("authorization"), std::optional<std::string>("Bearer tok-2"))
          << c.name;
    }
    if (!c.log_line.empty()) {
      EXPECT_NE(RelayDesk::log().find(c.log_line), std::string::npos) << c.name << "\n" << RelayDesk::log();
    }
  }
}

TEST(RelayCollection, WithNoEntryAndNoCollectorTheCallFailsOnTheCredential) {
  RelayDesk t;
  t.no_relay_entry();
  install_relay_credential_collector(nullptr);
  t.server().on("POST", kChatPath, kAnswer);
  EXPECT_EQ(RelayDesk::error_text(t.chat()), "llm error: no credentials configured for relay");
  EXPECT_EQ(t.posts(), 0u);
  EXPECT_NE(RelayDesk::log().find(
                "llm: no relay credential and could not collect one. Sign in to TavenoDesk to use "
                "the assistant.\n"),
            std::string::npos)
      << RelayDesk::log();
  // The embeddings call collects for every provider name and words its own line.
  EXPECT_EQ(RelayDesk::error_text(t.embed({}, "legacy")), "llm error: no credentials configured for relay");
  // The batch above was empty and still failed: the credential is sought before the texts are
  // looked at. The error names relay even though the caller asked for legacy.
  EXPECT_NE(RelayDesk::log().find("llm: no relay credential for embedding. Sign in to TavenoDesk"),
            std::string::npos);
}

TEST(RelayCollection, EmbeddingsAreRepeatedAfterARefusalForEveryProvider) {
  RelayDesk t;
  t.server().on_sequence("POST", kEmbedPath,
                         {refusal("first", "no_auth"), HttpReply::json(200, R"({"embeddings":[[1]]})")});
  const testkit::Outcome out = t.embed({"a"}, "legacy");
  EXPECT_EQ(out.text, "[[1]]");
  EXPECT_EQ(t.collections(), 1);
  EXPECT_EQ(t.posts(kEmbedPath), 2u);

  // The second desk installs its own credential store and collector in place of the first one's,
  // so the first is not called again after this.
  RelayDesk u;
  u.collector->failure = core::AppError::other("no sign-in");
  u.server().on("POST", kEmbedPath, refusal("refused"));
  EXPECT_EQ(RelayDesk::error_text(u.embed({"a"})), "refused");
  EXPECT_EQ(u.posts(kEmbedPath), 1u);
  EXPECT_NE(
      RelayDesk::log().find("llm: relay refused our token while embedding and re-collecting it failed. no "
                            "sign-in\n"),
      std::string::npos);
}

TEST(RelayEmbed, TheBatchSucceedsOrFailsWhole) {
  struct Case {
    const char* reply;
    std::string expect;  // the answer, or the page's error text
  };
  const std::string incomplete = "llm error: provider returned an incomplete embedding batch";
  const std::string none = "llm error: no embeddings in the relay response";
  // Three texts need three vectors, none of them empty. Entries that are not numbers are skipped,
  // so [1,"a",2] becomes [1,2], while ["x",null] ends up empty and fails the batch. Values are
  // narrowed to float: 1e39 is out of range and comes out as null, 16777217 rounds to 16777216,
  // and negative zero keeps its sign.
  const std::vector<Case> cases = {
      {R"({"embeddings":[[1,0.5],[2,-0.25],[3,1e-3]],"model":"e"})", "[[1,0.5],[2,-0.25],[3,0.001]]"},
      {R"({"embeddings":[[1],[2]]})", incomplete},
      {R"({"embeddings":[[1],[],[3]]})", incomplete},
      {R"({"embeddings":[[1],"2",[3]]})", incomplete},
      {R"({"embeddings":[[1],[2],[3],[4]]})", incomplete},
      {R"({"embeddings":[[1],[2],["x",null]]})", incomplete},
      {R"({"vectors":[]})", none},
      {R"({"embeddings":{"0":[1]}})", none},
      {R"([[1],[2],[3]])", none},
      {R"({"embeddings":[[1,"a",2],[1e39,-1e39,1],[16777217,0.1,-0.0]]})",
       "[[1,2],[null,null,1],[16777216,0.1,-0]]"},
  };
  RelayDesk t;
  for (const Case& c : cases) {
    t.server().on("POST", kEmbedPath, HttpReply::json(200, c.reply));
    const testkit::Outcome out = t.embed({"a", "b", "c"});
    EXPECT_EQ(out.ok ? out.text : RelayDesk::error_text(out), c.expect) << c.reply;
  }
  // The loop never clears the requests, so this is the one from the first case.
  const auto sent = t.server().requests_to("POST", kEmbedPath).at(0);
  EXPECT_EQ(sent.body, R"({"texts":["a","b","c"],"feature":"embed"})");
  EXPECT_EQ(sent.header("authorization"), std::optional<std::string>("Bearer tok-1"));

  // No texts: nothing is sent, whatever the relay would answer.
  t.server().clear_requests();
  EXPECT_EQ(t.embed({}).text, "[]");
  EXPECT_EQ(t.server().request_count(), 0u);
}

TEST(RelayEmbed, EveryNumberReadsBackAsTheSameFloat) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::vector<float> values;
  // Random bit patterns reach all sizes of float, tiny ones included. Infinities and NaN are
  // passed over because JSON has no number for them.
  while (values.size() < 2000) {
    const float f = std::bit_cast<float>(bits(rng));
    if (std::isfinite(f)) values.push_back(f);
  }
  // The edges are added by hand: negative zero, the smallest and the largest positive float, and
  // 2^24, where whole numbers stop being exact.
  for (float f : {0.4f, 1.0f, -0.0f, 1e-45f, 3.4028235e38f, 16777216.0f, 0.1f}) values.push_back(f);
  // The relay writes each as the double it is, 17 digits.
  std::string reply = R"({"embeddings":[[)";
  // One digit before the point and 16 after make 17, enough to restore any double exactly.
  for (std::size_t i = 0; i < values.size(); ++i) {
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<double>(values[i]),
                             std::chars_format::scientific, 16)
                   .ptr;
    reply += (i ? "," : "") + std::string(buf, end);  // "-0.0000000000000000e+00" keeps its sign
  }
  reply += "]]}";
  RelayDesk t;
  t.server().on("POST", kEmbedPath, HttpReply::json(200, reply));
  const testkit::Outcome out = t.embed({"a"});
  ASSERT_TRUE(out.ok) << out.text.substr(0, 200);
  // Read back by the text itself, as the page and the vector commands read it.
  std::vector<std::string> numbers;
  const std::string inner = out.text.substr(2, out.text.size() - 4);
  for (std::size_t start = 0; start <= inner.size();) {
    // After the last number find returns npos, which min turns into the length; start then passes
    // the end and the loop stops.
    const std::size_t comma = std::min(inner.find(',', start), inner.size());
    numbers.push_back(inner.substr(start, comma - start));
    start = comma + 1;
  }
  ASSERT_EQ(numbers.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    float back = 0;
    std::from_chars(numbers[i].data(), numbers[i].data() + numbers[i].size(), back);
    // Bits are compared because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(values[i])) << numbers[i];
    double as_double = 0;  // as a JavaScript page reads it
    std::from_chars(numbers[i].data(), numbers[i].data() + numbers[i].size(), as_double);
    // Reading as a double and then narrowing rounds twice, which must still land on the same
    // float.
    const float through_double = static_cast<float>(as_double);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(through_double), std::bit_cast<std::uint32_t>(back)) << numbers[i];
    // The float's own shortest form, not that of the double it was read as.
    char buf[64];
    // For 0.1f the expected text is 0.1, where the double holding the same value would need
    // 0.10000000149011612.
    EXPECT_EQ(numbers[i], std::string(buf, std::to_chars(buf, buf + sizeof buf, values[i]).ptr));
  }
}

}  // namespace
}  // namespace taveno::assistant
