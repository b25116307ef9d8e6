// The loopback server over real sockets: every refusal in its order, the JSON-RPC envelope, the
// framing of replies, and the server state file it writes at each start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clean_exit.hpp"
#include "core/private_file.hpp"
#include "mcp/sdk_harness.hpp"
#include "mcp/server_fixture.hpp"
#include "mcp/server_state.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
using testing::exchange;
using testing::parse_reply;
using testing::ServerDesk;

// Talks to the server as a client would, in raw request text, and compares status and body
// exactly. Typically a test starts a ServerDesk, builds a request from its secret and port, sends
// it with exchange() and reads the answer with parse_reply(). Refusals go through
// expect_refused(), which also compares the tool counter and the store before and after, so a
// refused request must leave no trace. Staller holds connections open for the tests of time limits
// and of the number of connections. The last tests follow the state file from start to exit and
// through a start that cannot write it.
const std::string kCount = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"count"}})";

// What a refusal must look like; the body is compared as exact text, so the order of its keys
// matters.
struct Expect {
  int status;
  std::string body;
};

// Sends `request` and checks the reply, that the counting tool never ran and that the store's
// settings are as they were (so no mcp_last_request either).
void expect_refused(ServerDesk& t, const std::string& what, const std::string& request, const Expect& e) {
  // Taken before sending, so the function also works on a desk that has already answered good
  // requests and changed its settings.
  const auto before = t.desk.rows();
  // Compared with its value before the request and not with zero, for the same reason.
  const int calls = testing::g_counted_calls;
  const testing::HttpReply r = parse_reply(exchange(t.port(), request));
  EXPECT_EQ(r.status, e.status) << what;
  EXPECT_EQ(r.body, e.body) << what;
  EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << what;
  EXPECT_EQ(testing::g_counted_calls, calls) << what;
  EXPECT_EQ(t.desk.rows(), before) << what;
}

TEST(McpHttpServer, SecretChecks) {
  ServerDesk t;
  const std::string s = t.secret();
  std::string last_changed = s;
  // Changes one character and keeps the length, so only a comparison that reaches the last byte
  // refuses it. An "a" becomes "b" and anything else becomes "a".
  last_changed.back() = last_changed.back() == 'a' ? 'b' : 'a';
  std::string previous_secret;
  {
    // A server of its own that lives just for this block. Its secret has the right form but
    // belongs to another start than that of t.
    ServerDesk earlier;
    previous_secret = earlier.secret();
  }
  // Takes whole header lines, each with its line end, so a case can send none, one or two of them.
  const auto with_auth = [&](const std::string& headers) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(kCount.size()) + "\r\n\r\n" + kCount;
  };
  const Expect unauthorised{401, R"({"error":"unauthorised"})"};
  const std::pair<const char*, std::string> cases[] = {
      {"no Authorization", with_auth("")},
      {"last byte changed", with_auth("Authorization: Bearer " + last_changed + "\r\n")},
      {"one byte short", with_auth("Authorization: Bearer " + s.substr(0, s.size() - 1) + "\r\n")},
      {"one byte long", with_auth("Authorization: Bearer " + s + "0\r\n")},
      {"lower-case scheme", with_auth("Authorization: bearer " + s + "\r\n")},
      {"Basic scheme", with_auth("Authorization: Basic " + s + "\r\n")},
      {"two headers, the last wrong",
       with_auth("Authorization: Bearer " + s + "\r\nauthorization: Bearer " + last_changed + "\r\n")},
      {"the previous start's secret", with_auth("Authorization: Bearer " + previous_secret + "\r\n")},
  };
  // Each case gets the same 401 body, so the reply does not tell which part was wrong. The case
  // with two headers also shows that a lower-case header name counts.
  for (const auto& [what, request] : cases) expect_refused(t, what, request, unauthorised);
  // Of two headers only the last counts, so the right one last is let in.
  const auto ok = parse_reply(exchange(t.port(), with_auth("Authorization: Bearer " + last_changed +
                                                           "\r\nAuthorization: Bearer " + s + "\r\n")));
  // The counterpart of the refused pair: the wrong secret comes first here and the right one last.
  EXPECT_EQ(ok.status, 200);
}

TEST(McpHttpServer, BrowserAndRebindingChecks) {
  ServerDesk t;
  const std::string port = std::to_string(t.port());
  // The right secret is included, so a 403 here comes from the Origin or Host line and not from
  // the secret.
  const auto request = [&](const std::string& headers) {
    return "POST /rpc HTTP/1.1\r\n" + headers + t.bearer() +
           "Content-Length: " + std::to_string(kCount.size()) + "\r\n\r\n" + kCount;
  };
  const Expect browser{403, R"({"error":"browser requests are refused"})"};
  const Expect loopback{403, R"({"error":"loopback only"})"};
  expect_refused(t, "Origin evil", request("Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n"), browser);
  // A browser may send the word null as its origin; the presence of the header is what refuses the
  // request, whatever its value.
  expect_refused(t, "Origin null", request("Origin: null\r\nHost: 127.0.0.1\r\n"), browser);
  expect_refused(t, "Host evil with port", request("Host: evil.example:" + port + "\r\n"), loopback);
  expect_refused(t, "Host evil", request("Host: evil.example\r\n"), loopback);
  // The address is right but the port is not the server's own, and that is enough to refuse it.
  expect_refused(t, "loopback host, another port", request("Host: 127.0.0.1:1\r\n"), loopback);
  // A good first Host does not cover for a bad second one.
  expect_refused(t, "a second Host that is not loopback",
                 request("Host: localhost\r\nHost: evil.example\r\n"), loopback);
  // Accepted with the server's port or with none, and without regard to case.
  for (const std::string& host : std::vector<std::string>{"127.0.0.1", "127.0.0.1:" + port, "localhost",
                                                          "LocalHost:" + port, "[::1]", "[::1]:" + port}) {
    const auto r = parse_reply(exchange(t.port(), request("Host: " + host + "\r\n")));
    EXPECT_EQ(r.status, 200) << host;
  }
  // A request without a Host line is let in, so the check applies just to a Host that was sent.
  const auto r = parse_reply(exchange(t.port(), request("")));
  EXPECT_EQ(r.status, 200) << "no Host";
}

TEST(McpHttpServer, PeerMustBeThisComputer) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.0.0.2", true},  {"127.255.255.254", true},   {"::1", true},
      {"10.0.0.1", false}, {"128.0.0.1", false}, {"::ffff:127.0.0.1", false}, {"fe80::1", false},
      {"", false},         {"localhost", false}};
  // The address is judged as text: the whole 127 range and ::1 pass, while an IPv4 address written
  // in IPv6 form, an empty text and the name localhost do not.
  for (const Case& c : cases) EXPECT_EQ(is_loopback_peer(c.address), c.loopback) << c.address;
  ServerDesk t;
  const auto r = parse_reply(exchange(t.port(), t.post(kCount), "127.0.0.2"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(testing::g_counted_calls, 1);
}

TEST(McpHttpServer, WrongTargetsAre404BeforeTheSecret) {
  ServerDesk t;
  const std::string port = std::to_string(t.port());
  const Expect not_found{404, R"({"error":"not found"})"};
  // The target must be exactly /rpc with POST: a query, a trailing slash, other case, a
  // percent-encoded letter and the full URL form each miss it, and so does GET.
  for (const std::string& line :
       std::vector<std::string>{"GET /rpc", "POST /rpc/", "POST /rpc?x=1", "POST /%72pc", "POST /RPC",
                                "POST http://127.0.0.1:" + port + "/rpc"}) {
    // These requests carry no Authorization, so a 404 instead of a 401 shows that the target is
    // checked first.
    expect_refused(t, line,
                   line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kCount.size()) +
                       "\r\n\r\n" + kCount,
                   not_found);
  }
}

TEST(McpHttpServer, BodySizeAndEncoding) {
  McpServerOptions options;
  options.discard_for = std::chrono::milliseconds(500);
  // The body cut short is waited for this long.
  options.body_deadline = std::chrono::seconds(3);
  ServerDesk t(options);
  const Expect too_large{413, R"({"error":"too large"})"};
  const Expect unreadable{400, R"({"error":"unreadable body"})"};
  // The sender writes its whole 5 MiB body and still reads the refusal.
  expect_refused(t, "declared one byte too many", t.post(std::string(kMaxRequestBody + 1, ' ')), too_large);
  // Here the client announces that it will wait for a go-ahead before the body; the refusal is the
  // same.
  expect_refused(t, "declared with Expect",
                 t.post(std::string(kMaxRequestBody + 1, ' '), "Expect: 100-continue\r\n"), too_large);
  // Builds a body that declares no total length, so the server can find out its size only while
  // reading.
  const auto chunked = [&](const std::string& body) {
    std::string out =
        "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + t.bearer() + "Transfer-Encoding: chunked\r\n\r\n";
    // A body of one byte over 5 MiB, 5,242,881 bytes, becomes five pieces of 1,000,000 and one of
    // 242,881.
    for (std::size_t at = 0; at < body.size(); at += 1'000'000) {
      const std::string piece = body.substr(at, 1'000'000);
      char size[32];
      // Chunk sizes are written in hexadecimal: 1,000,000 is sent as f4240.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    // A chunk of size zero ends the body.
    return out + "0\r\n\r\n";
  };
  // Too large as well, but answered with 400 and not 413, since no length was declared that could
  // be refused up front.
  expect_refused(t, "chunked one byte too many", chunked(std::string(kMaxRequestBody + 1, ' ')), unreadable);
  // The byte ff cannot occur in UTF-8. The body is refused before it counts as JSON, so the answer
  // is an HTTP 400 and not a JSON-RPC parse error.
  expect_refused(t, "invalid UTF-8", t.post("{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}"), unreadable);
  // Promises 10 bytes and sends 2, so the answer comes once the server gives up on the other 8.
  expect_refused(t, "body shorter than declared",
                 "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + t.bearer() + "Content-Length: 10\r\n\r\n{}",
                 unreadable);

  // Exactly the limit is read: a JSON string of 5 MiB has no id, so 204.
  const std::string at_limit = "\"" + std::string(kMaxRequestBody - 2, 'a') + "\"";
  // The two quotes count towards the size, hence the minus 2. The limit itself is allowed in each
  // of the three ways to send a body.
  EXPECT_EQ(parse_reply(exchange(t.port(), t.post(at_limit))).status, 204);
  EXPECT_EQ(parse_reply(exchange(t.port(), t.post(at_limit, "Expect: 100-continue\r\n"))).status, 204);
  EXPECT_EQ(parse_reply(exchange(t.port(), chunked(at_limit))).status, 204);
}

TEST(McpHttpServer, JsonRpcEnvelope) {
  ServerDesk t;
  std::string deep_id = R"({"jsonrpc":"2.0","method":"ping","id":)";
  // Nesting this deep must end in an ordinary parse error and not exhaust the stack.
  deep_id += std::string(100'000, '[') + std::string(100'000, ']') + "}";
  struct Case {
    const char* what;
    std::string body;
    std::string reply;
  };
  const Case refused[] = {
      {"empty batch", "[]",
       R"({"error":{"code":-32600,"message":"batches are not supported"},"id":null,"jsonrpc":"2.0"})"},
      {"batch of a call", "[" + kCount + "]",
       R"({"error":{"code":-32600,"message":"batches are not supported"},"id":null,"jsonrpc":"2.0"})"},
      {"incomplete JSON", R"({"id":1)",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"100,000 nested arrays as id", deep_id,
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
  };
  // These are errors of JSON-RPC and not of HTTP, so the status is 200. They still leave the store
  // unchanged, and the call inside the batch does not run.
  for (const Case& c : refused) expect_refused(t, c.what, t.post(c.body), {200, c.reply});

  // Replies have their keys in alphabetical order, which is why id or error comes before jsonrpc.
  // An id of null is answered like any other, unlike a missing id. The 127 arrays and the object
  // round them make the 128 levels, and a method that is not text is reported as an empty name.
  const Case answered[] = {
      {"ping", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {"no jsonrpc member", R"({"id":2,"method":"ping","params":{"x":1}})",
       R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {"id null is a request", R"({"id":null,"method":"ping"})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"128 levels of id kept",
       std::string(R"({"method":"ping","id":)") + std::string(127, '[') + std::string(127, ']') + "}",
       R"({"id":)" + std::string(127, '[') + std::string(127, ']') + R"(,"jsonrpc":"2.0","result":{}})"},
      {"capital letter", R"({"id":3,"method":"Tools/list"})",
       R"({"error":{"code":-32601,"message":"method not found: Tools/list"},"id":3,"jsonrpc":"2.0"})"},
      {"resources", R"({"id":4,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":4,"jsonrpc":"2.0"})"},
      {"method not a string", R"({"id":5,"method":7})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":5,"jsonrpc":"2.0"})"},
      {"a tool", kCount,
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"counted","type":"text"}],"isError":false}})"},
  };
  for (const Case& c : answered) {
    const auto r = parse_reply(exchange(t.port(), t.post(c.body)));
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << c.what;
  }
}

TEST(McpHttpServer, MessagesWithoutIdAre204AndStillCountAsRequests) {
  for (const std::string& body :
       {std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), std::string("5"),
        std::string(R"({"method":"tools/call","params":{"name":"count"}})")}) {
    // A new desk for each body, so neither the counter nor the time of the last request can be
    // left over from the one before.
    ServerDesk t;
    const auto r = parse_reply(exchange(t.port(), t.post(body)));
    EXPECT_EQ(r.status, 204) << body;
    EXPECT_EQ(r.body, "") << body;
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << body;
    // The third body names the counting tool, but without an id it is not run.
    EXPECT_EQ(testing::g_counted_calls, 0) << body;
    // Unlike a refused request, one that is accepted without an answer does record its time.
    const auto stamp = t.read("mcp_last_request");
    ASSERT_TRUE(stamp) << body;
    EXPECT_TRUE(std::regex_match(*stamp, std::regex("[0-9]+"))) << *stamp;
  }
}

TEST(McpHttpServer, LargeRepliesAreChunkedToHttp11AndFramedByLengthToHttp10) {
  ServerDesk t;
  const std::string call = R"({"id":9,"method":"tools/call","params":{"name":"large"}})";
  const auto r = parse_reply(exchange(t.port(), t.post(call)));
  EXPECT_NE(r.head.find("Transfer-Encoding: chunked"), std::string::npos);
  // The body parses as JSON, so the chunk framing has been taken off, and the text is complete at
  // 40,000 characters.
  EXPECT_EQ(json::parse(r.body).at("result").at("content")[0].at("text").get<std::string>().size(), 40'000u);
  std::string old = t.post(call);
  // The old and new version texts are both 8 characters, so the rest of the request stays as it
  // was.
  old.replace(old.find("HTTP/1.1"), 8, "HTTP/1.0");
  const auto r10 = parse_reply(exchange(t.port(), old));
  EXPECT_EQ(r10.head.find("Transfer-Encoding"), std::string::npos);
  // HTTP/1.0 has no chunked encoding, so the client depends on this length to know where the body
  // ends.
  EXPECT_NE(r10.head.find("Content-Length: " + std::to_string(r10.body.size())), std::string::npos);
  EXPECT_EQ(json::parse(r10.body).at("id"), 9);
}

// A connection the test holds open and feeds as a stalling client would.
class Staller {
 public:
  // SOCK_CLOEXEC keeps the node process started during a test from inheriting the connection,
  // which would otherwise stay open in it.
  explicit Staller(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ADD_FAILURE() << "connect";
    // Noted after connect returns, so times measured from here can come out slightly shorter than
    // the server's own count.
    opened_ = std::chrono::steady_clock::now();
  }
  // The order matters: the thread is told to stop and joined before the socket is closed, so it
  // cannot write to a closed descriptor. The join takes at most about one pause of 300 ms.
  ~Staller() {
    stop_ = true;
    if (dripping_.joinable()) dripping_.join();
    ::close(fd_);
  }
  // MSG_NOSIGNAL makes writing to a closed connection return an error; without it the signal would
  // end the whole test program. The result is ignored, since the server may close at any time.
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Sends `bytes` one at a time, a pause after each, until they are sent, the server closes or
  // the test ends.
  void drip(std::string bytes) {
    // To be called at most once per object: assigning to a thread that is still joinable would end
    // the program.
    dripping_ = std::thread([this, bytes = std::move(bytes)] {
      for (std::size_t i = 0; i < bytes.size() && !stop_; ++i) {
        if (::send(fd_, &bytes[i], 1, MSG_NOSIGNAL) != 1) return;
        // The client's own slowness, not a wait of the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
  }
  // True while the server has neither answered nor closed this connection.
  bool untouched() const {
    pollfd p{fd_, POLLIN, 0};
    // With a timeout of zero this looks without waiting. A closed connection also counts as
    // readable, so it gives false just as an answer does.
    return ::poll(&p, 1, 0) == 0;
  }
  // Everything the server sends until it closes, and how long after the connect it closed.
  std::pair<std::string, std::chrono::steady_clock::duration> until_closed() {
    std::string got;
    char buf[4096];
    // Blocks until the server closes. Zero means an orderly close and a negative result an error
    // such as a reset; both end the loop.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return {got, std::chrono::steady_clock::now() - opened_};
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point opened_;
  // Set by the destructor and read by the dripping thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread dripping_;
};

// Clients that stall, each in its own way, hold up only their own connection: a good request is
// answered beside them within a second of what it takes alone, and each of them still meets its
// own limit afterwards.
TEST(McpHttpServer, StalledConnectionsHoldUpNobodyElse) {
  McpServerOptions options;
  // Shorter than the ten seconds for a head, so the stalled body reaches its limit first.
  options.body_deadline = std::chrono::seconds(4);
  ServerDesk t(options);
  const std::string ping = t.post(R"({"id":1,"method":"ping"})");
  const auto answered_in = [&] {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(parse_reply(exchange(t.port(), ping)).status, 200);
    return std::chrono::steady_clock::now() - began;
  };
  // The same request with nobody else connected: the slowest of three.
  std::chrono::steady_clock::duration alone{0};
  // The slowest is taken so that an ordinary swing in speed does not fail the comparison below.
  for (int i = 0; i < 3; ++i) alone = std::max(alone, answered_in());

  std::vector<std::unique_ptr<Staller>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<Staller>(t.port()));
  Staller half_head(t.port());
  // Whole header lines, but without the empty line that ends a head.
  half_head.send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  Staller dripping(t.port());
  // 92 bytes at 300 ms each take about 27 seconds, far beyond the ten allowed for a head. A client
  // that keeps sending therefore gets no more time than a silent one.
  dripping.drip("POST /rpc HTTP/1.1\r\nX-Slow: " + std::string(64, 'a'));
  Staller stalled_body(t.port());
  // The head is complete and carries the right secret, but only 8 of the 100 promised bytes
  // follow, so it is the body's time limit that applies.
  stalled_body.send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + t.bearer() +
                    "Content-Length: 100\r\n\r\n{\"id\":1,");
  // Every staller is connected and has sent what it sends before the good request goes.
  EXPECT_LT(answered_in(), alone + std::chrono::seconds(1));
  // Shows that the stallers were still being waited for when the good request was answered, so it
  // did not just get through after they were dropped.
  for (const auto& c : idle) EXPECT_TRUE(c->untouched());
  EXPECT_TRUE(half_head.untouched());
  EXPECT_TRUE(dripping.untouched());
  // An AI client's own SDK gets through beside them too.
  const testing::ClientHome home(t.desk.dir);
  const auto lines = testing::run_node(
      {"client.mjs", "http", "http://127.0.0.1:" + std::to_string(t.port()) + "/rpc", t.secret()},
      R"([{"op":"ping"}])", home.home);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"ok":true,"result":{}})");

  // Each meets its own limit: the body that never came whole is unreadable; a head that never
  // came whole ends its connection without a word, ten seconds after it opened.
  const auto [body_reply, body_after] = stalled_body.until_closed();
  EXPECT_EQ(parse_reply(body_reply).status, 400);
  EXPECT_EQ(parse_reply(body_reply).body, R"({"error":"unreadable body"})");
  // They are read one after another, and the time is taken when the reading ends, so a later one
  // can only measure longer. That is why just a lower bound is checked.
  for (Staller* c : {idle.front().get(), idle.back().get(), &half_head, &dripping}) {
    const auto [reply, after] = c->until_closed();
    EXPECT_EQ(reply, "");
    // Half a second below the limit, as the stallers note their opening a little after the server
    // may have begun to count.
    EXPECT_GE(after, std::chrono::milliseconds(9'500));
  }
  EXPECT_EQ(parse_reply(exchange(t.port(), ping)).status, 200);
}

// More stalled connections than the server keeps open: the ones that have waited longest for
// their head make room, and a good request is still answered.
TEST(McpHttpServer, AFloodOfSilentConnectionsMakesRoomForAGoodOne) {
  ServerDesk t;
  std::vector<std::unique_ptr<Staller>> idle;
  // Opened one after another, so a lower index means a longer wait.
  for (int i = 0; i < 70; ++i) idle.push_back(std::make_unique<Staller>(t.port()));
  const auto r = parse_reply(exchange(t.port(), t.post(R"({"id":1,"method":"ping"})")));
  EXPECT_EQ(r.status, 200);
  // 70 silent ones and the good one: the seven oldest were closed to keep 64 open.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(idle[i]->until_closed().first, "") << i;
  // These must be checked soon after opening: once the ten seconds for a head are over, the server
  // would close them as well.
  for (int i = 7; i < 70; ++i) EXPECT_TRUE(idle[i]->untouched()) << i;
}

TEST(McpHttpServer, MalformedHttpIsDroppedAndTheServerServesOn) {
  ServerDesk t;
  // Neither malformed request gets a status line, not even a 400: the connection closes without a
  // word.
  EXPECT_EQ(exchange(t.port(), "\x16\x03\x01 not http at all\r\n\r\n", "127.0.0.1", true), "");
  EXPECT_EQ(exchange(t.port(), "POST /rpc HTTP/1.1\r\nHost", "127.0.0.1", true), "");
  EXPECT_EQ(parse_reply(exchange(t.port(), t.post(R"({"id":1,"method":"ping"})"))).status, 200);
}

TEST(McpHttpServer, StartWritesAPrivateStateFileAndLogsThePort) {
  ::umask(022);
  // Under the umask set above, files and directories made in the ordinary way would be readable by
  // others, so the modes below must come from the server itself.
  ServerDesk t;
  const auto file = server_state_path();
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
  // The mask drops the bits for the kind of file and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto state = parse_server_state(text);
  ASSERT_TRUE(state);
  // Compares the whole text, so the order of the keys and the absence of spaces count too. The
  // start time cannot be known beforehand and is taken from the parsed file.
  EXPECT_EQ(text, R"({"port":)" + std::to_string(t.port()) + R"(,"secret":")" + t.secret() + R"(","pid":)" +
                      std::to_string(::getpid()) + R"(,"started_at":)" + std::to_string(state->started_at) +
                      "}");
  // Two version-4 UUIDs, hex without hyphens.
  EXPECT_TRUE(std::regex_match(t.secret(), std::regex("([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}){2}")))
      << t.secret();
  EXPECT_EQ(mcp_server_port(), t.port());
  // The line end is part of the search, so a longer number that begins with the same digits would
  // not match.
  EXPECT_NE(testkit::debug_log_text().find("mcp: listening on 127.0.0.1:" + std::to_string(t.port()) + "\n"),
            std::string::npos);
  // The secret belongs in the state file and must not reach the log.
  EXPECT_EQ(testkit::debug_log_text().find(t.secret()), std::string::npos);
}

// A desk that quits takes its state file with it, and only its own: a file another run wrote
// meanwhile stays.
TEST(McpHttpServer, ACleanExitTakesItsOwnStateFileAway) {
  ServerDesk t;
  const auto file = server_state_path();
  ASSERT_TRUE(file && std::filesystem::exists(*file));
  core::run_clean_exit_steps();
  EXPECT_FALSE(std::filesystem::exists(*file));

  // A second server on the same app, which puts a state file in place again after the first was
  // removed.
  testing::RunningServer again(t.desk.app, {});
  // A valid state with another port, secret and process id, as a different run would write it.
  const std::string other = server_state_json(ServerState{1, std::string(64, 'd'), 1, 0});
  // The call returns an error, so false means that the file was written.
  ASSERT_FALSE(core::write_private_file_atomic(*file, other));
  core::run_clean_exit_steps();
  std::ifstream in(*file);
  // The file is compared byte for byte, so it must be neither removed nor rewritten.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), other);
}

TEST(McpHttpServer, AReaderNeverSeesAPartialStateFileThroughRestarts) {
  // A desk without a server, so the reader may begin before there is a state file at all.
  testing::McpDesk t;
  const auto file = server_state_path();
  ASSERT_TRUE(file);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, partial{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(*file);
      // No file is not a partial file: before the first start there may be none, and such a round
      // is not counted.
      if (!in) continue;
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ++reads;
      // A file caught half written or empty would fail to parse and be counted here.
      if (!parse_server_state(text)) ++partial;
    }
  });
  std::vector<std::uint16_t> ports;
  // Each round starts a server and stops it again at the end of the block, so the file is written
  // fifty times while the reader runs.
  for (int i = 0; i < 50; ++i) {
    testing::RunningServer s(t.desk.app, {});
    ports.push_back(s.port());
  }
  // Must come before the join, because the reader ends only when it sees this.
  done = true;
  reader.join();
  // Without at least one read, finding no partial file would mean nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(partial, 0);
}

TEST(McpHttpServer, AFileThatCannotBeWrittenLeavesTheServerOff) {
  testing::McpDesk t;
  // A directory with something in it stands under the state file's own name, so no file can be put
  // in its place.
  std::filesystem::create_directories(t.desk.dir.data_dir() / kServerStateFile / "in-the-way");
  // The failure is reported by a null pointer and not by an exception, and the server does not run
  // without its state file.
  EXPECT_EQ(McpHttpServer::start(t.desk.app, {}), nullptr);
  // Zero means that no server is running.
  EXPECT_EQ(mcp_server_port(), 0);
  EXPECT_NE(testkit::debug_log_text().find("mcp: could not write mcp.json: "), std::string::npos);
  // The three bytes are a dash in UTF-8. The space after them also ends the last escape: a "b"
  // directly behind it would be read as another hexadecimal digit.
  EXPECT_NE(testkit::debug_log_text().find(" \xe2\x80\x94 bridge cannot connect"), std::string::npos);
}

}  // namespace
}  // namespace taveno::mcp
