#pragma once
// --http-route=HOST=PORT of the desk's test build: the journeys' stand-ins for the vendor's
// services listen on loopback ports, so the test build may send every request for HOST to
// 127.0.0.1:PORT before anything connects. TLS still checks the certificate against HOST; the
// desk users run never reads the flag.
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_client.hpp"

namespace taveno::app {

struct HttpRoute {
  std::string host;
  std::uint16_t port = 0;
};

// HOST=PORT with a host of letters, digits, dots and hyphens and a port from 1 to 65535.
inline std::optional<HttpRoute> parse_http_route(std::string_view value) {
  const std::size_t eq = value.rfind('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) return std::nullopt;
  const std::string_view host = value.substr(0, eq);
  for (const char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  const std::string_view digits = value.substr(eq + 1);
  unsigned port = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (err != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return std::nullopt;
  return HttpRoute{std::string(host), static_cast<std::uint16_t>(port)};
}

// Routes every --http-route=HOST=PORT in argv when `kTestBuild`; answers the message that stops
// the start at a malformed value, else nothing. `route` is the HTTP client's test seam.
template <bool kTestBuild>
std::optional<std::string> apply_http_route_flags(
    int argc, char** argv,
    const std::function<void(const std::string&, std::uint16_t)>& route =
        [](const std::string& host, std::uint16_t port) { net::set_http_test_route(host, port); }) {
  if constexpr (!kTestBuild) {
    return std::nullopt;
  } else {
    constexpr std::string_view kFlag = "--http-route=";
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg(argv[i]);
      if (arg.substr(0, kFlag.size()) != kFlag) continue;
      const std::optional<HttpRoute> parsed = parse_http_route(arg.substr(kFlag.size()));
      if (!parsed) return "the route " + std::string(arg.substr(kFlag.size())) + " is not HOST=PORT";
      route(parsed->host, parsed->port);
    }
    return std::nullopt;
  }
}

}  // namespace taveno::app
