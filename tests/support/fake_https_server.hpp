#pragma once
// A scripted HTTP(S) server on 127.0.0.1 for the outside services we only ever reach over HTTPS
// (the vendor's cloud, relay and engine, Google, Microsoft). It answers from a script keyed by
// method and raw target, records every request it reads, and runs on its own thread.
// TLS by default, with a leaf from the test CA for 127.0.0.1 and localhost; a test may serve
// another leaf (for another host name) or speak plain HTTP.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace taveno::testkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 200;
  HeaderList headers;  // sent as given, after Content-Length; a header named here replaces ours
  std::string body;
  std::chrono::milliseconds delay{0};  // real time to wait before answering (or dropping)
  bool drop = false;                   // close the connection without an answer
  bool close_after = false;            // close the connection once the answer is written
  // When set, the status line and headers go out at once and the body one byte at a time, this
  // much real time apart: a server that keeps a connection alive without ever finishing.
  std::chrono::milliseconds trickle{0};

  static HttpReply json(int status, std::string body);
  static HttpReply text(int status, std::string body);
  static HttpReply dropped();
  // A JSON answer whose Content-Length promises more than the body, after which the connection
  // closes: a reply cut short.
  static HttpReply cut_short(int status, std::string body);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // exactly as sent, query included
  HeaderList headers;  // in the order received, names as sent
  std::string body;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

// One message or control frame a WebSocket peer sent to the server.
struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;    // the message, the control frame's payload, or a close frame's reason
  int close_code = 0;  // for Close: the status code, 0 when the frame carried none
  std::chrono::steady_clock::time_point at{};  // when the server read it
};

// The server's side of one accepted WebSocket connection. Every call may come from any thread;
// the work runs on the server thread in the order called.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  virtual void send_ping(std::string payload) = 0;
  // A close frame with the status "normal".
  virtual void send_close() = 0;
  // Bytes as they are, on the stream under the WebSocket (a broken or unchecked frame).
  virtual void send_raw(std::string bytes) = 0;
  // Closes the TCP connection at once: no close frame, no TLS close.
  virtual void drop() = 0;
  // Ends the TLS stream cleanly, then the TCP connection, without a close frame.
  virtual void end_stream() = 0;
  // Runs `f` on the server thread after `delay` of real time, while the connection lives.
  virtual void later(std::chrono::milliseconds delay, std::function<void()> f) = 0;
};

struct WsRoute {
  // Decides an upgrade request: none accepts it; a reply answers it instead (a refusal, a drop,
  // or a long delay for a server that never answers).
  std::function<std::optional<HttpReply>(const RecordedRequest&)> upgrade;
  // Called once the upgrade is answered; the connection stays usable while the test keeps it.
  std::function<void(std::shared_ptr<WsConnection>)> opened;
  // Every frame read, pings and pongs included, in the order read. A Close frame is the last.
  std::function<void(WsConnection&, const WsFrame&)> frame;
};

class FakeHttpsServer {
 public:
  enum class Mode { Https, Http };
  using Handler = std::function<HttpReply(const RecordedRequest&)>;

  // Starts listening at once on 127.0.0.1 with a port the system chose. With no certificate
  // given, serves TestCa::instance().issue_loopback().
  explicit FakeHttpsServer(Mode mode = Mode::Https, std::optional<TestCert> cert = std::nullopt);
  // Stops the thread and closes every connection.
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" (or http://, or with another host) followed by `target`.
  std::string url(std::string_view target = "", std::string_view host = "127.0.0.1") const;

  // Scripts the answer for `method` + `target`. The target is matched against the raw request
  // target exactly, query included; a target without "?" given to on_path matches any query.
  // A later script for the same key replaces the earlier one.
  void on(std::string method, std::string target, HttpReply reply);
  // Answers in turn; the last reply repeats once the list is used up ("first 401, then 200").
  void on_sequence(std::string method, std::string target, std::vector<HttpReply> replies);
  // Computes the answer from the request (runs on the server thread).
  void on_handler(std::string method, std::string target, Handler handler);
  // As on() and on_handler(), but matching the request's path whatever its query; an exact
  // script for the same request comes first.
  void on_path(std::string method, std::string path, HttpReply reply);
  void on_path(std::string method, std::string path, Handler handler);
  // The next `n` requests with exactly this raw target, whatever their method, lose their
  // connection before any answer (recorded all the same); 0 ends an earlier call's drops.
  void drop_next(std::string target, int n);
  // The answer for requests no script matches; 404 with an empty body unless set.
  void set_fallback(HttpReply reply);
  // Computes the answer for requests no script matches (a service with routes of its own).
  void set_fallback(Handler handler);
  // Upgrades requests for `path` (any query) to WebSocket connections. The upgrade request is
  // recorded like any other.
  void on_websocket(std::string path, WsRoute route);
  // Serves `cert` on connections accepted from now on.
  void set_certificate(TestCert cert);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Requests matching method and raw target exactly.
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view target) const;
  // Waits (in real time) until at least n requests have been read; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taveno::testkit
