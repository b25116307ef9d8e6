// The trust hook end to end: libcurl, with its usual certificate and host-name checks, against
// the fake HTTPS server serving leaves of the test CA.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "net/trust.hpp"
#include "support/fake_https_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::net {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHttpsServer;
using testkit::HttpReply;
using testkit::TestCa;

struct Result {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string error;  // libcurl's error buffer
};

struct Request {
  explicit Request(std::string u, std::string m = "GET") : url(std::move(u)), method(std::move(m)) {}
  std::string url;
  std::string method;
  std::string body;
  std::vector<std::string> headers;
  std::string resolve;  // "host:port:127.0.0.1" to reach the server under another name
  long timeout_ms = 10000;
};

Result perform(const Request& r) {
  CURL* curl = curl_easy_init();
  Result out;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (!r.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!r.resolve.empty()) {
    resolve = curl_slist_append(nullptr, r.resolve.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A client that announced its body waits for the interim answer longer than the whole
  // transfer may take, so a server that never sends one fails the request instead of slowing it.
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  install_curl_trust(curl);  // and nothing that loosens verification
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  out.error = errbuf;
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return out;
}

Result get(const std::string& url) {
  return perform(Request(url));
}

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_trust_anchors();
    TestCa::instance().install_trust();
  }
  void TearDown() override { clear_trust_anchors(); }
};

TEST_F(Https, GetSucceedsThroughTheTrustHookForLoopbackNames) {
  FakeHttpsServer server;
  server.on("GET", "/hello", HttpReply::text(200, "hi"));
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const Result r = get(server.url("/hello", host));
    EXPECT_EQ(r.code, CURLE_OK) << host << ": " << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi");
  }
}

TEST_F(Https, WithoutTheCaTheCertificateIsRefused) {
  FakeHttpsServer server;
  server.on("GET", "/hello", HttpReply::text(200, "hi"));
  clear_trust_anchors();
  const Result r = get(server.url("/hello"));
  EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
  EXPECT_EQ(server.request_count(), 0u);  // nothing was sent over the untrusted connection
}

TEST_F(Https, ALeafForAnotherHostNameFailsOnlyTheHostNameCheck) {
  FakeHttpsServer server(FakeHttpsServer::Mode::Https, TestCa::instance().issue({"mail.example.test"}));
  server.on("GET", "/hello", HttpReply::text(200, "hi"));

  const Result wrong = get(server.url("/hello"));
  EXPECT_EQ(wrong.code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_NE(wrong.error.find("match"), std::string::npos) << wrong.error;
  EXPECT_EQ(server.request_count(), 0u);

  // The same leaf under its own name passes, so the chain was fine and only the name failed.
  const std::string port = std::to_string(server.port());
  Request right_name(server.url("/hello", "mail.example.test"));
  right_name.resolve = "mail.example.test:" + port + ":127.0.0.1";
  const Result right = perform(right_name);
  EXPECT_EQ(right.code, CURLE_OK) << right.error;
  EXPECT_EQ(right.body, "hi");
}

TEST_F(Https, ACertificateSwapAppliesToNewConnections) {
  FakeHttpsServer server;
  server.on("GET", "/", HttpReply::text(200, "ok"));
  EXPECT_EQ(get(server.url("/")).code, CURLE_OK);
  server.set_certificate(TestCa::instance().issue({"elsewhere.test"}));
  EXPECT_EQ(get(server.url("/")).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(Https, TheRecordKeepsMethodRawTargetHeadersAndBody) {
  FakeHttpsServer server;
  const std::string target = "/v1/search?q=a%20b&x=1&x=2&empty=&plus=a+b";
  server.on("POST", target, HttpReply::json(201, R"({"ok":true})"));
  Request post(server.url(target), "POST");
  post.body = R"({"name":"x"})";
  post.headers = {"X-Trace: abc", "Content-Type: application/json"};
  const Result r = perform(post);
  EXPECT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"ok":true})");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, target);
  EXPECT_EQ(reqs[0].path(), "/v1/search");
  EXPECT_EQ(reqs[0].body, R"({"name":"x"})");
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
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  for (const char* expect : {"Expect: 100-continue", "Expect:"}) {  // "Expect:" removes the header
    Request put(server.url("/upload"), "PUT");
    put.body = big;
    put.headers = {expect};
    const Result r = perform(put);
    EXPECT_EQ(r.code, CURLE_OK) << expect << ": " << r.error;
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
    const Result r = perform(Request(server.url(c.target), c.method));
    EXPECT_EQ(r.code, CURLE_OK) << c.method << " " << c.target << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  server.set_fallback(HttpReply::text(418, "teapot"));
  EXPECT_EQ(get(server.url("/nothing")).status, 418);
}

TEST_F(Https, SequencesHandlersDelaysAndDrops) {
  FakeHttpsServer server;
  server.on_sequence("GET", "/token", {HttpReply::text(401, "no"), HttpReply::text(200, "yes")});
  server.on_path("GET", "/echo", [](const testkit::RecordedRequest& req) {
    return HttpReply::text(200, req.target + "|" + req.header("X-Id").value_or("-"));
  });
  server.on("GET", "/slow", HttpReply{200, {}, "late", 10000ms, false});
  server.on("GET", "/drop", HttpReply::dropped());

  EXPECT_EQ(get(server.url("/token")).status, 401);
  EXPECT_EQ(get(server.url("/token")).status, 200);
  EXPECT_EQ(get(server.url("/token")).status, 200);  // the last reply repeats

  Request echo(server.url("/echo?z=9"));
  echo.headers = {"X-Id: 7"};
  EXPECT_EQ(perform(echo).body, "/echo?z=9|7");

  Request slow(server.url("/slow"));
  slow.timeout_ms = 1500;  // long enough for a handshake under the sanitizers
  EXPECT_EQ(perform(slow).code, CURLE_OPERATION_TIMEDOUT);

  EXPECT_EQ(get(server.url("/drop")).code, CURLE_GOT_NOTHING);
  EXPECT_EQ(server.request_count(), 6u);  // dropped and timed-out requests were still read
}

TEST_F(Https, ReplyHeadersReplaceOursAndRepeat) {
  FakeHttpsServer server;
  server.on(
      "GET", "/h",
      HttpReply{302, {{"Location", "/next"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "", {}, false});
  CURL* curl = curl_easy_init();
  std::string head;
  const std::string url = server.url("/h");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  install_curl_trust(curl);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  EXPECT_NE(head.find("HTTP/1.1 302"), std::string::npos) << head;
  EXPECT_NE(head.find("Location: /next\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos) << head;
}

TEST(PlainHttp, ServesWithoutTls) {
  FakeHttpsServer server(FakeHttpsServer::Mode::Http);
  server.on("GET", "/p?q=1", HttpReply::text(200, "plain"));
  EXPECT_EQ(server.url("/p?q=1").rfind("http://127.0.0.1:", 0), 0u);
  const Result r = get(server.url("/p?q=1"));
  EXPECT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "plain");
  ASSERT_TRUE(server.wait_for_requests(1, 1s));
  EXPECT_EQ(server.requests()[0].target, "/p?q=1");
}

}  // namespace
}  // namespace taveno::net
