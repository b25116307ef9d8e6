/*
 * Cuts URLs into pieces by plain text searches; nothing is decoded or looked up. The two functions
 * work independently and differ in strictness: split_url returns nothing for a form it does not
 * accept, while url_host only needs a "://" and cuts as well as it can. User info shows the
 * difference: split_url refuses it, url_host skips it.
 */
#include "net/url_parts.hpp"

#include "core/text.hpp"

namespace taveno::net {

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = core::ascii_lower(url.substr(0, sep));
  for (char c : parts.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const std::size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // "/a?b#c" leaves "/a"; a rest that starts with "?" leaves an empty path.
  path = path.substr(0, path.find_first_of("?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    // Kept as text, so a leading zero survives.
    parts.port = std::string(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  // With a signed char, UTF-8 bytes from 0x80 up would be negative and count as control
  // characters.
  for (unsigned char c : authority)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  parts.host = core::ascii_lower(authority);
  parts.path = std::string(path);
  return parts;
}

std::string url_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // Brackets come before the colon cut, which would otherwise stop inside an IPv6 literal:
  // "[::1]:993" gives "::1".
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    return core::ascii_lower(
        rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return core::ascii_lower(rest.substr(0, rest.find(':')));
}

}  // namespace taveno::net
