#pragma once
// The pieces of an absolute URL, read without the network: the strict split of an address the desk
// signs in at, and the host of any link for comparing sites.
#include <optional>
#include <string>
#include <string_view>

namespace taveno::net {

struct UrlParts {
  std::string scheme;               // lower-cased
  std::string host;                 // lower-cased
  std::optional<std::string> port;  // digits only, at most five
  std::string path;                 // without query and fragment; empty when none
};

// scheme "://" host [":" port] [path]; none for anything else: no scheme or host, a scheme of other
// characters than letters, digits, "+", "-" and ".", user info before the host, a port that is not
// one to five digits, blanks or control characters in the host or path.
std::optional<UrlParts> split_url(std::string_view url);

// The host of an absolute URL, lower-cased, without user info, port or IPv6 brackets; empty when
// the text has no "://". Takes any link as it stands, for naming its site and comparing sites.
std::string url_host(std::string_view url);

}  // namespace taveno::net
