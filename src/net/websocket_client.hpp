#pragma once
// A WebSocket client over TLS (wss:// addresses only) for the vendor's realtime service. It runs
// on an io_context its owner drives, so one loop can wait on the socket and on its own timers at
// once; every handler runs on the thread that runs that io_context. Certificates are checked
// against the system store plus the extra anchors of net/trust.hpp, and against the host name or
// IP address; SNI names the host. Nothing turns those checks off.
//
// Pings from the peer are answered inside reads with a pong that carries the same data. Error
// texts are the libraries' own; none of them carries the address (its query may hold a key).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/tls_stream.hpp"

namespace boost::asio {
class io_context;
}

namespace taveno::net {

struct WebSocketOpenError {
  bool timed_out = false;  // the deadline passed before the upgrade was accepted
  std::string text;        // the library's text when it did not time out
};

enum class WebSocketEvent {
  Text,    // a whole text message (valid UTF-8: the library refuses any other)
  Binary,  // a whole binary message
  Closed,  // the peer sent a close frame (answered); data holds its reason text, if any
  Ended,   // the stream ended cleanly without a close frame
  Failed,  // reading failed; data holds the library's text
};

struct WebSocketRead {
  WebSocketEvent event = WebSocketEvent::Failed;
  std::string data;
};

class WebSocketClient {
 public:
  using OpenHandler = std::function<void(std::optional<WebSocketOpenError>)>;
  using ReadHandler = std::function<void(WebSocketRead)>;
  // Gets none once the message is written, else the library's text.
  using SendHandler = std::function<void(std::optional<std::string>)>;

  explicit WebSocketClient(boost::asio::io_context& ioc);
  // Closes the socket; handlers still pending never run after the io_context stops.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Resolves, connects, runs the TLS handshake and the upgrade for "wss://host[:port]/path?query".
  // Use once per client.
  void async_open(const std::string& url, SteadyTime deadline, OpenHandler handler);
  // Reads the next message (one read at a time). Pings and pongs are handled inside it.
  void async_read(ReadHandler handler);
  // Queues one text message; messages go out in the order queued.
  void async_send_text(std::string text, SendHandler handler);
  // Sends a close frame without a status code and waits for the peer's answer until `deadline`;
  // `done` runs either way.
  void async_close_without_status(SteadyTime deadline, std::function<void()> done);
  // Ends every pending operation (their handlers see a failure) and closes the socket; never
  // blocks, never throws.
  void shut() noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace taveno::net
