#pragma once
// The one-shot listener on which a browser sign-in receives its redirect: one connection on a
// loopback port, its request line read, an answer page written, then the connection and the
// port closed. Shared by the Microsoft, engine and Google sign-ins; each caller builds its page
// and its result from the request target.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "net/loopback.hpp"

namespace taveno::net {

// What serve_one throws when no browser connected within the accept limit (ETIMEDOUT), so a
// sign-in can tell "nobody came" from a browser that connected and then stayed silent.
class NoRedirectInTime : public std::system_error {
 public:
  NoRedirectInTime();
};

// What serve_one throws when taking the browser's connection failed (the system's own error),
// as against a failure while reading its request.
class RedirectAcceptFailed : public std::system_error {
 public:
  using std::system_error::system_error;
};

struct RedirectListenerOptions {
  // How long to wait for the redirect, from the start of serve_one (scaled in tests); none waits
  // as long as it takes. Requests answered 404 on the way do not extend it.
  std::optional<std::chrono::milliseconds> accept_limit;
  // How long a connected browser may take to send its request line (scaled in tests).
  std::chrono::milliseconds read_limit{std::chrono::seconds(300)};
  // Which request targets are the redirect; others get 404 and the wait goes on. Empty: any.
  std::function<bool(std::string_view target)> serves;
  // With `serves`: a request whose line could not be read (a failed read, a browser silent past
  // the read limit) counts as the empty target, gets the 404 and the wait goes on.
  bool unread_request_is_other_target = false;
};

class RedirectListener {
 public:
  RedirectListener(LoopbackListener listener, RedirectListenerOptions options = {});
  ~RedirectListener();
  RedirectListener(const RedirectListener&) = delete;
  RedirectListener& operator=(const RedirectListener&) = delete;

  std::uint16_t port() const;

  // Waits for the redirect and answers it with "200 OK" and the HTML page(target) gives; returns
  // the request target (the second field of the request line, "" when there is none), read as
  // UTF-8 with invalid bytes as U+FFFD. Reads up to the first line feed, at most 8,192 bytes.
  // Throws std::system_error with the system's error: an accept failure, a read failure, ETIMEDOUT
  // ("Connection timed out") when the browser stays silent past the read limit (nothing is
  // written then), NoRedirectInTime when none connected within the accept limit, RedirectAcceptFailed when
  // taking the connection failed, ECANCELED after cancel(). The port is closed once a connection is taken (or
  // on any failure), so a second connection is refused.
  std::string serve_one(const std::function<std::string(std::string_view target)>& page);

  // From any thread: ends serve_one at once with ECANCELED.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taveno::net
