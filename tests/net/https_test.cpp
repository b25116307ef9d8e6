// The HTTP client against the fake HTTPS server serving leaves of the test CA: the trust hook with
// its certificate and host-name checks, what goes out, what comes back, and how each transport
// failure is worded.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "net/http_client.hpp"
#include "net/loopback.hpp"
#include "net/trust.hpp"
#include "support/error_text.hpp"
#include "support/fake_https_server.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace taveno::net {
namespace {

using namespace std::chrono_literals;
using testkit::error_text;
using testkit::FakeHttpsServer;
using testkit::HttpReply;
using testkit::TestCa;

// The request's outcome: the answer, or the client's error text.
struct Result {
  // Stays false, with status 0 and no headers, when the request throws, so a test that compares
  // the status also notices a failure.
  bool ok = false;
  long status = 0;
  std::string body;
  HttpHeaders headers;
  std::string error;
};

// Turns the thrown AppError into text, so a test can look at success and failure in the same way.
// Other exceptions pass through and fail the test. Tests that need the error's reason or the
// cut_short flag call http_request directly.
Result perform(const HttpRequest& r) {
  Result out;
  try {
    HttpResponse response = http_request(r);
    out.ok = true;
    out.status = response.status;
    out.body = std::move(response.body);
    out.headers = std::move(response.headers);
  } catch (const core::AppError& e) {
    out.error = e.text();
  }
  return out;
}

// Fills in just the address and the method. Deadline, size cap, redirects and the rest keep the
// client's defaults, which several tests below rely on.
HttpRequest request(std::string url, std::string method = "GET") {
  HttpRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  return r;
}

Result get(const std::string& url) {
  return perform(request(url));
}

// Trust anchors, test routes and the deadline scale are set through free functions and outlive a
// single request, so the fixture sets the trust before each test and resets all three afterwards.
// A test may therefore change them without cleaning up, even when an ASSERT ends it early.
class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears first, so that the test CA is the one anchor in force, whatever ran before.
    clear_trust_anchors();
    TestCa::instance().install_trust();
  }
  void TearDown() override {
    clear_trust_anchors();
    clear_http_test_routes();
    set_deadline_scale(1.0);
  }
};

TEST_F(Https, GetSucceedsThroughTheTrustHookForLoopbackNames) {
  FakeHttpsServer server;
  server.on("GET", "/hello", HttpReply::text(200, "hi"));
  // The server's default leaf has to cover both the address and the name, since the host in the
  // URL is what the certificate is checked against.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const Result r = get(server.url("/hello", host));
    EXPECT_TRUE(r.ok) << host << ": " << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi");
  }
}

TEST_F(Https, WithoutTheCaTheCertificateIsRefused) {
  FakeHttpsServer server;
  server.on("GET", "/hello", HttpReply::text(200, "hi"));
  // SetUp has already installed the CA, so it is taken away again here. The server and its leaf
  // stay the same; only the trust is gone.
  clear_trust_anchors();
  const Result r = get(server.url("/hello"));
  EXPECT_NE(r.error.find("certificate verify failed: "), std::string::npos) << r.error;
  EXPECT_EQ(server.request_count(), 0u);  // nothing was sent over the untrusted connection
}

TEST_F(Https, ALeafForAnotherHostNameFailsOnlyTheHostNameCheck) {
  FakeHttpsServer server(FakeHttpsServer::Mode::Https, TestCa::instance().issue({"mail.example.test"}));
  server.on("GET", "/hello", HttpReply::text(200, "hi"));

  const Result wrong = get(server.url("/hello"));
  EXPECT_NE(wrong.error.find("certificate verify failed: "), std::string::npos) << wrong.error;
  // The word "match" comes from the host-name complaint and tells this failure from one about the
  // chain.
  EXPECT_NE(wrong.error.find("match"), std::string::npos) << wrong.error;
  EXPECT_EQ(server.request_count(), 0u);

  // The same leaf under its own name passes, so the chain was fine and only the name failed.
  set_http_test_route("mail.example.test", server.port());
  // The route leads the name to the local server's port, while the certificate is still checked
  // against the name in the URL.
  const Result right = get(server.url("/hello", "mail.example.test"));
  EXPECT_TRUE(right.ok) << right.error;
  EXPECT_EQ(right.body, "hi");
}

TEST_F(Https, ACertificateSwapAppliesToNewConnections) {
  FakeHttpsServer server;
  server.on("GET", "/", HttpReply::text(200, "ok"));
  EXPECT_TRUE(get(server.url("/")).ok);
  server.set_certificate(TestCa::instance().issue({"elsewhere.test"}));
  // The second request has to make a new handshake to meet the new leaf. A client that kept the
  // first connection for reuse would succeed here and fail the test.
  EXPECT_NE(get(server.url("/")).error.find("certificate verify failed: "), std::string::npos);
}

TEST_F(Https, TheRecordKeepsMethodRawTargetHeadersAndBody) {
  FakeHttpsServer server;
  // Holds an escaped blank, a repeated key, an empty value and a plus sign, so decoding, sorting
  // or re-encoding on either side would change the string.
  const std::string target = "/v1/search?q=a%20b&x=1&x=2&empty=&plus=a+b";
  server.on("POST", target, HttpReply::json(201, R"({"ok":true})"));
  HttpRequest post = request(server.url(target), "POST");
  post.body = R"({"name":"x"})";
  post.headers = {{"X-Trace", "abc"}, {"Content-Type", "application/json"}};
  const Result r = perform(post);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"ok":true})");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, target);
  // path() drops the query, while target and requests_to work with the whole string: "/v1/search"
  // alone finds nothing below.
  EXPECT_EQ(reqs[0].path(), "/v1/search");
  EXPECT_EQ(reqs[0].body, R"({"name":"x"})");
  // Sent as X-Trace and looked up in lower case: header names compare without regard to case.
  EXPECT_EQ(reqs[0].header("x-trace"), "abc");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Absent"), std::nullopt);
  EXPECT_EQ(server.requests_to("POST", target).size(), 1u);
  EXPECT_TRUE(server.requests_to("POST", "/v1/search").empty());
}

TEST_F(Https, LargeBodiesArriveWholeWithOrWithoutAnInterimContinue) {
  FakeHttpsServer server;
  server.on_path("PUT", "/upload", [](const testkit::RecordedRequest& req) {
    return HttpReply::text(200, std::to_string(req.body.size()));
  });
  std::string big(300 * 1024, 'x');
  // Changes every 997th byte, to 'a' at 0, 'j' at 997 (997 % 26 is 9) and 's' at 1994. A lost,
  // repeated or shifted piece then shows up in the comparison of the bodies, which a run of equal
  // bytes could hide.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  for (const char* expect : {"100-continue", ""}) {  // the client sends none unless asked
    HttpRequest put = request(server.url("/upload"), "PUT");
    put.body = big;
    // The empty string stands for leaving the header out, not for sending it with an empty value.
    if (*expect) put.headers = {{"Expect", expect}};
    const Result r = perform(put);
    EXPECT_TRUE(r.ok) << expect << ": " << r.error;
    EXPECT_EQ(r.body, std::to_string(big.size())) << expect;
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Expect"), "100-continue");
  EXPECT_EQ(reqs[1].header("Expect"), std::nullopt);
  for (const auto& req : reqs) EXPECT_EQ(req.body, big);
}

TEST_F(Https, ScriptsMatchMethodAndExactTargetThenPathThenFallBack) {
  FakeHttpsServer server;
  // The exact script wins over the path script for the same request, so "/a?x=1" gives "exact".
  // "/a?x=2" misses it and falls to the script for "/a". DELETE has an exact script alone, so
  // plain "/a" ends in the 404.
  server.on("GET", "/a?x=1", HttpReply::text(200, "exact"));
  server.on_path("GET", "/a", HttpReply::text(200, "any query"));
  server.on("DELETE", "/a?x=1", HttpReply::text(204, ""));
  struct Case {
    const char* method;
    const char* target;
    long status;
    const char* body;
  } cases[] = {
      {"GET", "/a?x=1", 200, "exact"}, {"GET", "/a?x=2", 200, "any query"}, {"GET", "/a", 200, "any query"},
      {"DELETE", "/a?x=1", 204, ""},   {"DELETE", "/a", 404, ""},           {"POST", "/a?x=1", 404, ""},
      {"GET", "/a/b?x=1", 404, ""},
  };
  for (const Case& c : cases) {
    const Result r = perform(request(server.url(c.target), c.method));
    EXPECT_TRUE(r.ok) << c.method << " " << c.target << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // Replaces the 404 that unmatched requests got until now.
  server.set_fallback(HttpReply::text(418, "teapot"));
  EXPECT_EQ(get(server.url("/nothing")).status, 418);
}

TEST_F(Https, SequencesHandlersDelaysAndDrops) {
  FakeHttpsServer server;
  server.on_sequence("GET", "/token", {HttpReply::text(401, "no"), HttpReply::text(200, "yes")});
  server.on_path("GET", "/echo", [](const testkit::RecordedRequest& req) {
    // Answers with the raw target and one header, "-" standing for an absent one, so the reply
    // itself proves what the handler was given.
    return HttpReply::text(200, req.target + "|" + req.header("X-Id").value_or("-"));
  });
  // The answer is held back for 10 s, far beyond the 1.5 s deadline below, so the time-out must
  // come from the client.
  server.on("GET", "/slow", HttpReply{200, {}, "late", 10000ms, false});
  server.on("GET", "/drop", HttpReply::dropped());

  EXPECT_EQ(get(server.url("/token")).status, 401);
  EXPECT_EQ(get(server.url("/token")).status, 200);
  EXPECT_EQ(get(server.url("/token")).status, 200);  // the last reply repeats

  HttpRequest echo = request(server.url("/echo?z=9"));
  echo.headers = {{"X-Id", "7"}};
  EXPECT_EQ(perform(echo).body, "/echo?z=9|7");

  HttpRequest slow = request(server.url("/slow"));
  slow.deadline =
      std::chrono::steady_clock::now() + 1500ms;  // long enough for a handshake under the sanitizers
  EXPECT_NE(perform(slow).error.find("operation timed out"), std::string::npos);

  EXPECT_NE(get(server.url("/drop")).error.find("server returned nothing"), std::string::npos);
  // Three for /token and one each for /echo, /slow and /drop.
  EXPECT_EQ(server.request_count(), 6u);  // dropped and timed-out requests were still read
}

TEST_F(Https, ReplyHeadersReplaceOursAndRepeat) {
  FakeHttpsServer server;
  server.on(
      "GET", "/h",
      HttpReply{302, {{"Location", "/next"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "", {}, false});
  const Result r = get(server.url("/h"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 302);
  // The scripted headers are the last three of the answer, after those the server adds itself.
  // Comparing the list in order also proves that the second Set-Cookie neither replaces nor joins
  // the first.
  const HttpHeaders tail(r.headers.end() - 3, r.headers.end());
  EXPECT_EQ(tail, (HttpHeaders{{"Location", "/next"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
}

TEST_F(Https, PostGoesOutExactlyAndTheAnswerComesBackWhole) {
  // Served under a name of its own through the route seam, as the desk's real hosts are in tests.
  FakeHttpsServer server(FakeHttpsServer::Mode::Https, TestCa::instance().issue({"api.example.test"}));
  set_http_test_route("api.example.test", server.port());
  server.on(
      "POST", "/v1/token?x=1",
      HttpReply{
          201, {{"X-Answer", "yes"}, {"Content-Type", "application/json"}}, R"({"ok":true})", {}, false});
  // The URL names no port, since the route supplies it. That is why the Host header seen by the
  // server is the bare name.
  HttpRequest post = request("https://api.example.test/v1/token?x=1");
  post.method = "POST";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Trace", "a b"}};
  // %2B must arrive as it is: decoded it would be a plus sign, which a form reader takes for a
  // blank.
  post.body = "a=1&b=%2B";

  const HttpResponse response = http_request(post);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"ok":true})");
  EXPECT_EQ(response.header("x-answer"), "yes");
  EXPECT_EQ(response.header("Content-Type"), "application/json");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/token?x=1");
  EXPECT_EQ(reqs[0].body, "a=1&b=%2B");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].header("X-Trace"), "a b");
  EXPECT_EQ(reqs[0].header("Host"), "api.example.test");
  EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
}

TEST_F(Https, DeadlineCancelAndSizeCapEndTheRequest) {
  FakeHttpsServer server;
  // The 20 s delay is longer than any limit used below, so a request that ends sooner was ended by
  // the client.
  server.on("GET", "/slow", HttpReply{200, {}, "late", 20s, false});
  server.on_path("GET", "/big", HttpReply::text(200, std::string(5000, 'x')));
  const std::string slow_url = server.url("/slow");

  // The default 60 s deadline, scaled to 3 s.
  set_deadline_scale(0.05);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { http_request(request(slow_url)); }),
            "network error: error sending request for url (" + slow_url + "): operation timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound allows 100 ms of slack under the 3 s. The upper bound lies well below the 20 s
  // after which the server would answer.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);
  set_deadline_scale(1.0);

  // cancel() from another thread ends the wait at once, long before the answer or the deadline.
  HttpRequest cancelled = request(slow_url);
  cancelled.cancel = std::make_shared<CancelToken>();
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  // The thread holds its own share of the token and refers to server and cancelled_at, so it has
  // to be joined before those go out of scope.
  std::thread canceller([token = cancelled.cancel, &server, &cancelled_at] {
    // The timed-out request above was the first, so a count of two means that the cancelled one
    // has reached the server. The short sleep then lets the client settle into its wait.
    server.wait_for_requests(2, 10s);
    std::this_thread::sleep_for(100ms);
    // Taken before cancel(), so that the measured time covers the whole reaction to it.
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    token->cancel();
  });
  EXPECT_EQ(error_text([&] { http_request(cancelled); }),
            "network error: error sending request for url (" + slow_url + "): cancelled");
  const auto ended = std::chrono::steady_clock::now();
  // Joined before cancelled_at is read, so the value has surely been stored by then.
  canceller.join();
  EXPECT_LT(
      ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelled_at.load())),
      2s);
  // A token already cancelled sends nothing.
  const std::size_t before = server.request_count();
  // The same request is used again: its token stays cancelled and cannot be reset by a new
  // attempt.
  EXPECT_NE(error_text([&] { http_request(cancelled); }).find("): cancelled"), std::string::npos);
  EXPECT_EQ(server.request_count(), before);

  HttpRequest capped = request(server.url("/big?key=secret"));
  capped.max_response_bytes = 4096;
  // The address in the message ends at "/big". The query is cut off, so a key carried in it does
  // not show up in error texts.
  EXPECT_EQ(error_text([&] { http_request(capped); }), "network error: error sending request for url (" +
                                                           server.url("/big") +
                                                           "): response larger than 4096 bytes");
  // The cap is inclusive: a body of exactly 5000 bytes passes a cap of 5000.
  capped.max_response_bytes = 5000;
  EXPECT_EQ(http_request(capped).body.size(), 5000u);
}

// No header name or value can end its line early: whatever a token or key holds, nothing is sent
// that could carry header lines of its own.
TEST_F(Https, AHeaderHoldingALineBreakOrNulIsRefusedBeforeAnythingIsSent) {
  FakeHttpsServer server;
  server.on("GET", "/h", HttpReply::text(200, "ok"));
  const std::string url = server.url("/h");
  // Covers CR LF, a lone LF, a lone CR and NUL in values, and a break inside a name. In the third
  // case the first header is fine, so checking only the first is not enough. The NUL value gives
  // its length of 3, since it would otherwise end after "a".
  const HttpHeaders cases[] = {
      {{"Authorization", "Bearer tok\r\nX-Injected: yes"}},
      {{"Authorization", "Bearer tok\nX-Injected: yes"}},
      {{"apikey", "key"}, {"Authorization", "Bearer tok\r"}},
      {{"X-A", std::string("a\0b", 3)}},
      {{"X-A\r\nX-Injected", "yes"}},
  };
  for (const HttpHeaders& headers : cases) {
    HttpRequest r = request(url);
    r.headers = headers;
    EXPECT_EQ(error_text([&] { http_request(r); }), "network error: error sending request for url (" + url +
                                                        "): a header holds a line break or NUL");
  }
  EXPECT_EQ(server.request_count(), 0u);
  HttpRequest fine = request(url);
  // A tab or a colon inside a value cannot end the line, so the check must let both through.
  fine.headers = {{"X-A", "tabs\tand: colons"}};
  EXPECT_EQ(perform(fine).body, "ok");
}

// An answer whose body breaks off is a failure unless the caller keeps what came; a time-out
// after the headers stays a failure either way, and an answer over the cap says so in its reason.
TEST_F(Https, ACutShortAnswerIsKeptOnlyWhenAskedFor) {
  FakeHttpsServer server;
  server.on("GET", "/cut", HttpReply::cut_short(200, R"({"found":3})"));
  server.on("GET", "/whole", HttpReply::json(200, R"({"found":3})"));
  HttpReply trickled = HttpReply::json(200, std::string(200, 'x'));
  // The body is sent with pauses, so that the 500 ms deadline below falls while it is still
  // arriving, after the headers.
  trickled.trickle = 50ms;
  server.on("GET", "/trickle", trickled);

  HttpRequest r = request(server.url("/cut"));
  // Without the flag the broken body is an error, even though status and headers had arrived.
  EXPECT_FALSE(perform(r).ok);
  r.answer_cut_short = true;
  const HttpResponse cut = http_request(r);
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.cut_short);
  EXPECT_EQ(cut.body, R"({"found":3})");

  HttpRequest whole = request(server.url("/whole"));
  whole.answer_cut_short = true;
  // The flag only permits a short answer. cut_short in the response tells whether it happened, so
  // a caller that sets the flag has to look at it.
  EXPECT_FALSE(http_request(whole).cut_short);

  HttpRequest slow = request(server.url("/trickle"));
  slow.answer_cut_short = true;
  // A partial body is at hand here too, but the time-out wins over answer_cut_short and the
  // request fails.
  slow.deadline = std::chrono::steady_clock::now() + 500ms;
  EXPECT_EQ(perform(slow).error, "network error: error sending request for url (" + server.url("/trickle") +
                                     "): operation timed out");

  server.on("GET", "/big", HttpReply::text(200, std::string(5000, 'x')));
  HttpRequest capped = request(server.url("/big"));
  capped.max_response_bytes = 4096;
  capped.answer_cut_short = true;
  try {
    http_request(capped);
    ADD_FAILURE() << "an answer over the cap was read";
  } catch (const core::AppError& e) {
    // The cap is told apart by its reason, not its wording, so a caller can react to it without
    // reading the text.
    EXPECT_EQ(e.reason(), core::ErrorReason::TooLarge);
  }
}

TEST_F(Https, RedirectsOnlyWhenAskedAndNeverDownToPlainHttp) {
  // A second server without TLS, so that its request count can show whether the redirect was
  // followed.
  FakeHttpsServer plain(FakeHttpsServer::Mode::Http);
  plain.on("GET", "/x", HttpReply::text(200, "plain target"));
  FakeHttpsServer server;
  server.on("GET", "/start", HttpReply{302, {{"Location", "/target"}}, "moved", {}, false});
  server.on("GET", "/target", HttpReply::text(200, "target"));
  server.on("GET", "/down", HttpReply{302, {{"Location", plain.url("/x")}}, "", {}, false});
  server.on("GET", "/loop", HttpReply{302, {{"Location", "/loop"}}, "", {}, false});

  // By default a redirect is not followed: the caller gets the 302 itself, with its Location and
  // body.
  const HttpResponse off = http_request(request(server.url("/start")));
  EXPECT_EQ(off.status, 302);
  EXPECT_EQ(off.header("Location"), "/target");
  EXPECT_EQ(off.body, "moved");

  HttpRequest asked = request(server.url("/start"));
  // The Location is only a path, so the client has to resolve it against the address it came from.
  asked.max_redirects = 5;
  const HttpResponse followed = http_request(asked);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "target");
  EXPECT_EQ(followed.header("Location"), std::nullopt);  // the final answer's headers only

  HttpRequest down = request(server.url("/down"));
  down.max_redirects = 5;
  EXPECT_EQ(error_text([&] { http_request(down); }), "network error: error sending request for url (" +
                                                         server.url("/down") +
                                                         "): redirect to a plain http address refused");
  // The refusal comes before the hop is made, so nothing of the request travels unencrypted.
  EXPECT_EQ(plain.request_count(), 0u);

  HttpRequest loop = request(server.url("/loop"));
  // /loop leads back to itself, so only the limit of 3 can end the chain, and running over it is
  // an error instead of the last 302.
  loop.max_redirects = 3;
  EXPECT_NE(error_text([&] { http_request(loop); }).find("): too many redirects"), std::string::npos);
}

TEST_F(Https, ConnectionFailuresNameTheirCause) {
  FakeHttpsServer other_name(FakeHttpsServer::Mode::Https, TestCa::instance().issue({"elsewhere.test"}));
  const std::string wrong = error_text([&] { http_request(request(other_name.url("/"))); });
  // Only the start is compared, because the explanation after the colon comes from the certificate
  // check.
  EXPECT_EQ(wrong.rfind("network error: error sending request for url (" + other_name.url("/") +
                            "): certificate verify failed: ",
                        0),
            0u)
      << wrong;

  // Binding a port and letting the listener go at the end of the block gives a number that was
  // free a moment ago, so a connection to it is refused.
  std::uint16_t closed_port = 0;
  {
    LoopbackListener listener = bind_loopback_port();
    closed_port = listener.port();
  }
  const std::string refused_url = "https://127.0.0.1:" + std::to_string(closed_port) + "/x";
  EXPECT_EQ(error_text([&] { http_request(request(refused_url)); }),
            "network error: error sending request for url (" + refused_url + "): connection refused");

  // The .invalid ending is reserved and never resolves, so this needs no real host. The query
  // "?b=c" is missing from the message here too.
  EXPECT_EQ(
      error_text([&] { http_request(request("https://nosuchhost.invalid/a?b=c")); }),
      "network error: error sending request for url (https://nosuchhost.invalid/a): could not resolve host "
      "nosuchhost.invalid");
}

TEST_F(Https, WithoutATotalLimitOnlyASilentServerEndsTheRequest) {
  FakeHttpsServer server;
  // The 1.8 s lie between the two scaled limits: longer than the total limit of 60 s * 0.02 = 1.2
  // s, shorter than the stall limit of 120 s * 0.02 = 2.4 s. The outcome thus shows which of them
  // was in force.
  server.on("GET", "/late", HttpReply{200, {}, "late but whole", 1800ms, false});
  server.on("GET", "/silent", HttpReply{200, {}, "never", 20s, false});
  // The default total limit becomes 1.2 s, the stall limit of 120 s becomes 2.4 s.
  set_deadline_scale(0.02);

  HttpRequest late = request(server.url("/late"));
  // Takes away the total limit, which leaves the stall limit as the only thing that can end a
  // silent exchange.
  late.deadline = kNoDeadline;
  late.stall_limit = 120s;
  const Result answered = perform(late);
  EXPECT_TRUE(answered.ok) << answered.error;
  EXPECT_EQ(answered.body, "late but whole");

  // With the default total limit the same answer comes too late.
  EXPECT_NE(get(server.url("/late")).error.find("operation timed out"), std::string::npos);

  HttpRequest silent = request(server.url("/silent"));
  silent.deadline = kNoDeadline;
  silent.stall_limit = 120s;
  const auto start = std::chrono::steady_clock::now();
  // A stall is worded just like a missed deadline, so the text does not tell the two apart. The
  // time measured below does.
  EXPECT_EQ(perform(silent).error, "network error: error sending request for url (" + server.url("/silent") +
                                       "): operation timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2300ms);
  EXPECT_LT(took, 10s);
}

TEST_F(Https, SecretsOfAFailingRequestReachNeitherTheTextNorTheLog) {
  testkit::TempDataDir data;
  FakeHttpsServer server;
  // Scripted by path, since the address carries a query. The delay outlasts the scaled deadline of
  // 1.2 s, so the request fails after it has been sent with its secrets.
  server.on_path("POST", "/token", HttpReply{200, {}, "late", 20s, false});
  set_deadline_scale(0.02);
  HttpRequest post = request(server.url("/token?access_token=QUERYSECRET"));
  post.method = "POST";
  post.headers = {{"Authorization", "Bearer HEADERSECRET"}};
  post.body = "refresh_token=BODYSECRET&code_verifier=VERIFIERSECRET";
  const std::string text = error_text([&] { http_request(post); });
  // Makes sure the request failed as planned; an empty text would pass the search for secrets
  // without proving anything.
  EXPECT_NE(text.find("operation timed out"), std::string::npos) << text;

  std::string log;
  // Without a log path the log stays empty, and the search below then rests on the error text.
  if (auto path = core::debug_log_path()) {
    std::ifstream in(*path);
    std::stringstream all;
    all << in.rdbuf();
    log = all.str();
  }
  // Each part of the request has a marker of its own, so a failure names the place that leaked.
  // "access_token" is the name of the query parameter: not even that may appear.
  for (const char* secret : {"QUERYSECRET", "HEADERSECRET", "BODYSECRET", "VERIFIERSECRET", "access_token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(HttpStatusText, KnownPhrasesAndTheRest) {
  EXPECT_EQ(http_status_text(400), "400 Bad Request");
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  // A code without a known phrase still gets a text, with a fixed placeholder after the number.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

// Runs outside the fixture: without TLS there is no certificate to check and so no CA to install.
TEST(PlainHttp, ServesWithoutTls) {
  FakeHttpsServer server(FakeHttpsServer::Mode::Http);
  server.on("GET", "/p?q=1", HttpReply::text(200, "plain"));
  EXPECT_EQ(server.url("/p?q=1").rfind("http://127.0.0.1:", 0), 0u);
  const Result r = get(server.url("/p?q=1"));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "plain");
  // Waits until the request is on record, and stops the test if it is not, before the first entry
  // is read.
  ASSERT_TRUE(server.wait_for_requests(1, 1s));
  EXPECT_EQ(server.requests()[0].target, "/p?q=1");
}

}  // namespace
}  // namespace taveno::net
