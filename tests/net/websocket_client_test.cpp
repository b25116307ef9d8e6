// The WebSocket client against the fake HTTPS server's upgrade route: what it reads and writes,
// the checks of the peer's certificate, and how an opening fails.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/trust.hpp"
#include "net/websocket_client.hpp"
#include "support/fake_https_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::net {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHttpsServer;
using testkit::HttpReply;
using testkit::TestCa;
using testkit::WsConnection;
using testkit::WsFrame;

// A route that records every frame and answers each text "ping-me" with a ping "abc" followed
// by a text and a binary message.
struct Peer {
  // Guards frames, which the server's callback fills while a test reads them through seen().
  std::mutex m;
  std::vector<WsFrame> frames;
  // Empty lets the upgrade go ahead; a reply here is sent in its place. The route looks at it on
  // each request, so a test can change it between openings without registering a new route.
  std::optional<HttpReply> refusal;

  testkit::WsRoute route() {
    testkit::WsRoute r;
    r.upgrade = [this](const testkit::RecordedRequest&) { return refusal; };
    r.frame = [this](WsConnection& ws, const WsFrame& f) {
      {
        std::lock_guard<std::mutex> g(m);
        frames.push_back(f);
      }
      // The lock is released by now, so sending does not hold up seen().
      if (f.kind == WsFrame::Kind::Text && f.data == "ping-me") {
        ws.send_ping("abc");
        ws.send_text("hello");
        // The length is given because the first byte is zero and would end a plain literal.
        ws.send_binary(std::string("\x00\x01", 2));
      }
    };
    return r;
  }
  std::vector<WsFrame> seen() {
    std::lock_guard<std::mutex> g(m);
    return frames;
  }
};

std::optional<WebSocketOpenError> open(WebSocketClient& ws, boost::asio::io_context& ioc,
                                       const std::string& url, std::chrono::milliseconds limit = 5s) {
  // Starts as a failure, so that a handler that is never called cannot pass for success, which is
  // an empty optional.
  std::optional<WebSocketOpenError> error{WebSocketOpenError{false, "never finished"}};
  ws.async_open(url, std::chrono::steady_clock::now() + limit,
                [&](std::optional<WebSocketOpenError> e) { error = std::move(e); });
  // run() drives the opening to its end on this thread, and restart() makes the context usable for
  // the caller's next run().
  ioc.run();
  ioc.restart();
  return error;
}

class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCa::instance().install_trust(); }
  void TearDown() override { clear_trust_anchors(); }

  std::string url() const { return "wss://127.0.0.1:" + std::to_string(server.port()) + "/socket?key=K"; }

  FakeHttpsServer server;
  Peer peer;
};

TEST_F(WebSocketClientTest, ReadsMessagesAnswersPingsAndClosesWithoutStatus) {
  server.on_websocket("/socket", peer.route());
  boost::asio::io_context ioc;
  WebSocketClient ws(ioc);
  ASSERT_EQ(open(ws, ioc, url()), std::nullopt);
  EXPECT_EQ(server.requests().at(0).target, "/socket?key=K");

  std::vector<WebSocketRead> reads;
  std::optional<std::string> sent{"never"};
  ws.async_send_text("ping-me", [&](std::optional<std::string> e) { sent = e; });
  // Each read handler asks for the next message until there are two; with no third read waiting,
  // run() can return. The server's ping does not show up among the reads, yet the client must
  // answer it while reading.
  std::function<void(WebSocketRead)> on_read = [&](WebSocketRead r) {
    reads.push_back(r);
    if (reads.size() < 2) ws.async_read(on_read);
  };
  ws.async_read(on_read);
  ioc.run();
  ioc.restart();
  EXPECT_EQ(sent, std::nullopt);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].event, WebSocketEvent::Text);
  EXPECT_EQ(reads[0].data, "hello");
  EXPECT_EQ(reads[1].event, WebSocketEvent::Binary);
  EXPECT_EQ(reads[1].data, std::string("\x00\x01", 2));

  bool closed = false;
  ws.async_close_without_status(std::chrono::steady_clock::now() + 5s, [&] { closed = true; });
  ioc.run();
  EXPECT_TRUE(closed);
  // The server records frames in its own time, so the test polls for them, at most 200 times 10 ms
  // or about 2 s.
  for (int i = 0; i < 200 && peer.seen().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  const std::vector<WsFrame> frames = peer.seen();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, "ping-me");
  EXPECT_EQ(frames[1].kind, WsFrame::Kind::Pong);
  EXPECT_EQ(frames[1].data, "abc");
  EXPECT_EQ(frames[2].kind, WsFrame::Kind::Close);
  // A code of 0 stands for a Close frame that carries no status.
  EXPECT_EQ(frames[2].close_code, 0);
}

TEST_F(WebSocketClientTest, OpeningFailuresAreTheLibrarysTextsOrATimeOut) {
  server.on_websocket("/socket", peer.route());
  {
    peer.refusal = HttpReply::text(403, "no");
    boost::asio::io_context ioc;
    WebSocketClient ws(ioc);
    const auto error = open(ws, ioc, url());
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->timed_out);
    EXPECT_EQ(error->text, "The WebSocket handshake was declined by the remote peer");
  }
  {
    HttpReply never = HttpReply::text(500, "");
    // The reply waits an hour and the limit is 300 ms, so the opening can end only by its
    // deadline.
    never.delay = 1h;
    peer.refusal = never;
    boost::asio::io_context ioc;
    WebSocketClient ws(ioc);
    const auto error = open(ws, ioc, url(), 300ms);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->timed_out);
  }
  {
    // A leaf of the test CA for another name: the host-name check refuses it.
    server.set_certificate(TestCa::instance().issue({"other.example.test"}));
    // With no refusal the upgrade itself would go ahead, which leaves the certificate as the cause
    // of the failure.
    peer.refusal.reset();
    boost::asio::io_context ioc;
    WebSocketClient ws(ioc);
    const auto error = open(ws, ioc, url());
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->timed_out);
    EXPECT_NE(error->text.find("certificate verify failed"), std::string::npos) << error->text;
    // The address carries a key in its query, and that must not end up in an error text.
    EXPECT_EQ(error->text.find("key=K"), std::string::npos);
  }
  {
    // Without the test CA among the anchors, its leaves are not trusted.
    server.set_certificate(TestCa::instance().issue_loopback());
    clear_trust_anchors();
    boost::asio::io_context ioc;
    WebSocketClient ws(ioc);
    const auto error = open(ws, ioc, url());
    ASSERT_TRUE(error);
    EXPECT_NE(error->text.find("certificate verify failed"), std::string::npos) << error->text;
  }
  {
    boost::asio::io_context ioc;
    WebSocketClient ws(ioc);
    // The expected text is about the scheme and not about a failed connection.
    const auto error = open(ws, ioc, "ws://127.0.0.1:1/socket");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "not a wss:// address");
  }
}

}  // namespace
}  // namespace taveno::net
