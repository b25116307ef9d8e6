#pragma once
// The desk's one HTTP client, over libcurl. One request per call, on the calling thread, within
// an absolute deadline; certificates and host names are always checked (plus the extra anchors of
// net/trust.hpp). A transport failure is AppError Http "error sending request for url (URL): "
// followed by one of the phrases below; the URL is written without its query, and no body,
// header value or query string ever enters an error text.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/tls_stream.hpp"

namespace taveno::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request with this deadline waits as long as its connection lives; its connect limit holds.
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

// Ends the requests that carry it. cancel() may come from any thread and ends a running request
// at once (it does not wait for the next progress tick); a request started after it fails at once.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const noexcept { return cancelled_.load(); }

  // For the client: `wake` is called (under the token's lock) when cancel() comes; the returned
  // id removes it again before the request's own state goes away.
  std::uint64_t subscribe(std::function<void()> wake);
  void unsubscribe(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;     // sent when not empty, or always for POST/PUT/PATCH
  // The whole request, answer included, ends by then; 60 s from the call (scaled in tests)
  // when unset, never with kNoDeadline.
  std::optional<SteadyTime> deadline;
  std::chrono::milliseconds connect_limit{15000};  // scaled in tests
  // When set, a transfer that neither sends nor receives a byte for this long ends as timed out
  // (scaled in tests), so a silent server cannot hold a request that has no total limit.
  std::optional<std::chrono::milliseconds> stall_limit;
  std::size_t max_response_bytes = 16 * 1024 * 1024;
  // Redirects are followed only when asked for, at most this many; an https request is never
  // sent on to a plain http address.
  int max_redirects = 0;
  // TCP keep-alive probes on an idle connection, so a peer that vanished without closing ends a
  // request that has no deadline as a transport failure.
  bool tcp_keepalive = false;
  // When set, an answer whose Content-Length is over max_response_bytes ends the request as soon
  // as its headers are in, before any of its body is read.
  bool refuse_declared_over_limit = false;
  // When set, an answer whose body breaks off once its headers are in (the connection closing
  // before all of it came) is returned with cut_short set and what arrived, instead of failing;
  // a time-out, a cancel or an answer over max_response_bytes still fails.
  bool answer_cut_short = false;
  std::shared_ptr<CancelToken> cancel;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer, in the order received
  std::string body;
  bool cut_short = false;  // only with answer_cut_short: the body broke off, this is what came
  // The first header of that name, case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and reads the whole answer, whatever its status. Throws AppError Http on a
// transport failure (see above); a time-out carries ErrorReason::Timeout, an answer over
// max_response_bytes ErrorReason::TooLarge. A header name or value holding CR, LF or NUL is
// refused before anything is sent (http_phrase::kHeaderRefused), so no text can add header lines
// of its own. Never call it while holding the store lock.
HttpResponse http_request(const HttpRequest& request);

// Where a failed request stopped, for callers that answer each case in its own words.
enum class HttpStop {
  None,              // the request did not fail
  BeforeAnswer,      // no complete header block of the final answer arrived
  DeclaredTooLarge,  // its Content-Length was over the limit (refuse_declared_over_limit)
  BodyTooLarge,      // its body passed the limit while being read
  AfterHeaders,      // the headers were in and the body broke off (a time-out included)
};
// The same, with `stop` telling where a thrown failure happened.
HttpResponse http_request(const HttpRequest& request, HttpStop& stop);

// "400 Bad Request": the number, a blank and the standard reason phrase, or
// "<unknown status code>" in place of a phrase we do not know.
std::string http_status_text(int status);

// The phrases of transport failures, kept here so every caller and test words them alike.
namespace http_phrase {
inline constexpr const char* kTimedOut = "operation timed out";
inline constexpr const char* kRefused = "connection refused";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kRedirectRefused = "redirect to a plain http address refused";
inline constexpr const char* kTooManyRedirects = "too many redirects";
inline constexpr const char* kHeaderRefused = "a header holds a line break or NUL";
std::string could_not_resolve(std::string_view host);
std::string certificate_failed(std::string_view reason);
std::string tls_failed(std::string_view reason);
std::string too_large(std::size_t limit);
}  // namespace http_phrase

// The URL as error texts show it: without its query and fragment.
std::string url_without_query(std::string_view url);
// The client's text of a request to `url` that failed: "error sending request for url (" + the URL
// without its query + "): " + the phrase.
std::string request_failure_text(std::string_view url, std::string_view phrase);

// Test seam: every request for `host` (on any port, or only on `from_port` when it is not 0)
// connects to 127.0.0.1:`port` instead; TLS still checks the certificate against `host`. Only the
// test kit calls these.
void set_http_test_route(const std::string& host, std::uint16_t port, std::uint16_t from_port = 0);
void clear_http_test_routes();

}  // namespace taveno::net
