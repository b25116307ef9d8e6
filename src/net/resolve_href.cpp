#include "net/resolve_href.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/text.hpp"

namespace taveno::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  CurlString s;
  if (curl_url_get(url, which, &s.p, flags) != CURLUE_OK || s.p == nullptr) return {};
  return s.p;
}

// Brings an http(s) URL to the standard's serialised form where libcurl keeps the written one.
bool normalise_web_url(CURLU* url) {
  const std::string scheme = core::ascii_lower(part(url, CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return true;
  if (curl_url_set(url, CURLUPART_SCHEME, scheme.c_str(), 0) != CURLUE_OK) return false;
  const std::string host = part(url, CURLUPART_HOST);
  if (!host.empty() && curl_url_set(url, CURLUPART_HOST, core::ascii_lower(host).c_str(), 0) != CURLUE_OK)
    return false;
  const std::string port = part(url, CURLUPART_PORT);
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443"))
    if (curl_url_set(url, CURLUPART_PORT, nullptr, 0) != CURLUE_OK) return false;
  if (part(url, CURLUPART_PATH).empty() && curl_url_set(url, CURLUPART_PATH, "/", 0) != CURLUE_OK)
    return false;
  return true;
}

// The standard's input clean-up, which libcurl does not do: C0 controls and blanks around the
// text go, and tabs and line breaks anywhere are dropped.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool is_web_scheme(CURLU* url) {
  const std::string scheme = core::ascii_lower(part(url, CURLUPART_SCHEME));
  return scheme == "http" || scheme == "https";
}

}  // namespace

std::string resolve_href(std::string_view base, std::string_view href) {
  const std::string link(href);
  if (href.substr(0, 7) == "http://" || href.substr(0, 8) == "https://") return link;
  Url url(curl_url());
  if (!url) return link;
  const std::string base_text = clean_input(base);
  if (curl_url_set(url.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return link;
  std::string reference = clean_input(href);
  if (is_web_scheme(url.get())) {
    // Web URLs treat a backslash before the query as a slash.
    const std::size_t end = std::min(reference.find_first_of("?#"), reference.size());
    for (std::size_t i = 0; i < end; ++i)
      if (reference[i] == '\\') reference[i] = '/';
  }
  if (reference.empty() || reference.front() == '#') {
    // An empty reference names the base itself and a bare fragment the base with that fragment;
    // libcurl would resolve both against the base's folder instead.
    const std::string fragment = reference.empty() ? std::string() : reference.substr(1);
    if (curl_url_set(url.get(), CURLUPART_FRAGMENT, reference.empty() ? nullptr : fragment.c_str(), 0) !=
        CURLUE_OK)
      return link;
  } else if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
             CURLUE_OK) {
    // (Setting a URL on a handle that already holds one resolves it as a reference against it.)
    return link;
  }
  if (!normalise_web_url(url.get())) return link;
  std::string out = part(url.get(), CURLUPART_URL);
  return out.empty() ? link : out;
}

}  // namespace taveno::net
