#pragma once
// Microsoft for the sign-in tests: the token endpoint on a FakeHttpsServer reached through the
// HTTP client's route seam under its real host name, and a browser that follows the
// authorization URL back to the desk's loopback listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accounts/build_settings.hpp"
#include "net/http_client.hpp"
#include "net/query_param.hpp"
#include "net/trust.hpp"
#include "platform/shell.hpp"
#include "support/fake_https_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::testkit {

inline constexpr const char* kTokenPath = "/common/oauth2/v2.0/token";

// The host of an https URL of the build settings.
inline std::string host_of(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

struct FakeMicrosoft {
  FakeMicrosoft()
      : server(FakeHttpsServer::Mode::Https,
               TestCa::instance().issue({host_of(accounts::build_settings().microsoft_token_url)})) {
    TestCa::instance().install_trust();
    net::set_http_test_route(host_of(accounts::build_settings().microsoft_token_url), server.port());
  }
  ~FakeMicrosoft() {
    net::clear_http_test_routes();
    net::clear_trust_anchors();
  }
  FakeHttpsServer server;
};

// A connection to 127.0.0.1:port, made once connect() returns (the listener's queue holds it in
// the order made, whether or not it was taken yet). Throws when nothing listens.
inline int loopback_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connection refused");
  }
  return fd;
}

// Reads until the peer closes, then closes `fd`.
inline std::string read_until_closed(int fd) {
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Connects to 127.0.0.1:port, sends each piece as its own write, and reads until the peer closes.
// Throws when nothing listens.
inline std::string loopback_exchange(std::uint16_t port, const std::vector<std::string>& writes,
                                     std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  const int fd = loopback_connect(port);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    if (::send(fd, writes[i].data(), writes[i].size(), MSG_NOSIGNAL) < 0) break;
  }
  return read_until_closed(fd);
}

// Plays the system browser: checks nothing itself, records the URL it was given, and (on its own
// thread, as a browser would) sends the redirect Microsoft would send after the user approved.
class BrowserOpener final : public platform::Opener {
 public:
  ~BrowserOpener() override { join(); }

  void open(const std::string& uri) override {
    std::lock_guard<std::mutex> g(m_);
    urls.push_back(uri);
    if (fail) throw std::runtime_error("no browser is installed");
    const std::string redirect = net::query_param(uri, "redirect_uri").value_or("");
    const std::uint16_t port =
        static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    const std::string state =
        state_override.empty() ? net::query_param(uri, "state").value_or("") : state_override;
    const std::string request =
        "GET /?code=" + code + "&state=" + state + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    opened_.notify_all();
    threads_.emplace_back([this, port, request] {
      {
        std::unique_lock<std::mutex> g(m_);
        opened_.wait_for(g, std::chrono::seconds(20), [this] { return urls.size() >= hold_until_opened; });
      }
      std::string page = loopback_exchange(port, {request});
      std::lock_guard<std::mutex> g(m_);
      pages.push_back(std::move(page));
    });
  }
  void join() {
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> g(m_);
      running.swap(threads_);
    }
    for (auto& t : running) t.join();
  }

  std::string code = "the-code";
  std::string state_override;  // sent in place of the URL's state when not empty
  bool fail = false;
  std::size_t hold_until_opened = 0;  // a browser answers once this many sign-ins have opened theirs
  std::vector<std::string> urls;
  std::vector<std::string> pages;

 private:
  std::mutex m_;
  std::condition_variable opened_;
  std::vector<std::thread> threads_;
};

}  // namespace taveno::testkit
