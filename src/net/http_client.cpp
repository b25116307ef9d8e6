/*
 * Performs one blocking HTTP request with libcurl's multi interface, which lets the waiting thread
 * be woken by a CancelToken and watch a stall limit as well as the deadline. http_request checks
 * the request, sets up one easy handle and drives it in a loop, while the callbacks collect
 * headers and body in a Transfer on the same thread. Failures are put into words by failure_phrase
 * and thrown by fail as a core::AppError, and HttpStop tells the caller how far the answer had
 * come. Test routes, shared by all requests and guarded by a mutex, can send a host to a loopback
 * port instead.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "core/app_error.hpp"
#include "core/store_lock_marker.hpp"
#include "core/text.hpp"
#include "net/trust.hpp"

namespace taveno::net {
namespace {

// curl_global_init has to come before any other use of libcurl, and call_once makes threads that
// arrive together wait for it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex g_routes_mutex;
// (host, port asked for or 0 for any) to the loopback port that answers instead.
std::map<std::pair<std::string, std::uint16_t>, std::uint16_t> g_routes;  // guarded by g_routes_mutex

// CURL and CURLM are both void in libcurl's headers, so each handle kind has its own deleter.
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;
using ListPtr = std::unique_ptr<curl_slist, ListFree>;

// What the callbacks learn about one request. They run inside curl_multi_perform on the requesting
// thread, so no lock is needed.
struct Transfer {
  std::size_t limit = 0;
  bool over_limit = false;
  bool refuse_declared = false;
  bool declared_over = false;
  int answer_status = 0;      // of the status line read last
  bool headers_done = false;  // the final answer's header block is complete
  std::string body;
  HttpHeaders headers;
  // When the last byte went out or came in, for the stall limit.
  SteadyTime last_byte = std::chrono::steady_clock::now();
  curl_off_t sent = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->last_byte = std::chrono::steady_clock::now();
  // A body of exactly the limit still passes: with a limit of 10 and 6 bytes held, 4 more are
  // taken and 5 more end the transfer. The check comes before the append, so the body never grows
  // past the limit.
  if (t->body.size() + len > t->limit) {
    t->over_limit = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Every status line starts a new answer (an interim 100, or the next hop of a redirect); only
  // the final answer's headers are kept.
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();
    const std::size_t blank = line.find(' ');
    // Reads the three characters after the first space, so "HTTP/1.1 404 Not Found" and "HTTP/2
    // 404" both give 404; a line without a space gives 0.
    t->answer_status =
        blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    // An interim answer (100 Continue) is followed by the real one.
    if (t->answer_status >= 200) t->headers_done = true;
    // An empty line closes a header block, and only now are all its headers known. Stopping here
    // saves downloading a body that on_body would refuse later anyway.
    if (t->headers_done && t->refuse_declared) {
      for (const auto& [name, value] : t->headers) {
        if (core::ascii_lower(name) != "content-length") continue;
        const std::string digits(core::trim_white_space(value));
        char* end = nullptr;
        const unsigned long long declared = std::strtoull(digits.c_str(), &end, 10);
        // The whole value must be a number: an empty one or "12x" is ignored here, and the limit
        // is then enforced by on_body as the bytes arrive.
        if (!digits.empty() && end && *end == '\0' && declared > t->limit) {
          t->declared_over = true;
          return 0;  // libcurl ends the transfer before the body
        }
      }
    }
    return len;
  }
  const std::size_t colon = line.find(':');
  // A line without a name before a colon is skipped, not treated as an error; returning its length
  // tells libcurl to go on.
  if (colon == std::string_view::npos || colon == 0) return len;
  t->headers.emplace_back(std::string(line.substr(0, colon)),
                          std::string(core::trim_white_space(line.substr(colon + 1))));
  return len;
}

// Upload progress counts as activity for the stall limit; downloads are seen by the callbacks above.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this regularly even when nothing moves, so only a changed count moves last_byte.
  // Otherwise a stalled upload would never reach the stall limit.
  if (ulnow != t->sent) {
    t->sent = ulnow;
    t->last_byte = std::chrono::steady_clock::now();
  }
  return 0;
}

// Gives "" for a URL libcurl cannot parse. The host comes back as memory owned by the caller, so
// it is copied and then given to curl_free.
std::string url_host(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      curl_free(h);
    }
  }
  if (u) curl_url_cleanup(u);
  return host;
}

// Only the text is lowered, so the prefix must be passed in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && core::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// The reason is worked out from the phrase itself, so a time-out or size failure must use the text
// from http_phrase, with the same byte limit; a phrase worded by hand would carry no reason.
[[noreturn]] void fail(const HttpRequest& request, const std::string& phrase) {
  const core::ErrorReason reason = phrase == http_phrase::kTimedOut ? core::ErrorReason::Timeout
                                   : phrase == http_phrase::too_large(request.max_response_bytes)
                                       ? core::ErrorReason::TooLarge
                                       : core::ErrorReason::None;
  throw core::AppError(core::ErrorKind::Http, request_failure_text(request.url, phrase), reason);
}

// libcurl's error buffer after a TLS failure reads "SSL certificate problem: <reason>" or
// "SSL: <reason>"; the phrase keeps only the reason.
std::string tls_reason(std::string_view errbuf) {
  for (std::string_view prefix : {"SSL certificate problem: ", "SSL: "}) {
    if (errbuf.substr(0, prefix.size()) == prefix) return std::string(errbuf.substr(prefix.size()));
  }
  return std::string(errbuf);
}

// Puts a libcurl result into words. The Transfer is needed because libcurl reports a body over the
// limit as a plain write error, and the easy handle because it holds the system's error number.
std::string failure_phrase(CURLcode code, CURL* easy, const Transfer& t, const HttpRequest& request,
                           const char* errbuf) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return http_phrase::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
      return http_phrase::could_not_resolve(url_host(request.url));
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      // Without a system error number the failure is reported as a refusal; others, such as an
      // unreachable network, are given in the system's own words.
      if (os_errno == 0 || os_errno == ECONNREFUSED) return http_phrase::kRefused;
      return "could not connect: " +
             std::error_code(static_cast<int>(os_errno), std::system_category()).message();
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return http_phrase::certificate_failed(tls_reason(errbuf));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      // The error buffer is empty when libcurl had no details, and its general text for the code
      // stands in.
      return http_phrase::tls_failed(tls_reason(errbuf[0] ? errbuf : curl_easy_strerror(code)));
    case CURLE_WRITE_ERROR:
      // Our callbacks return 0 for both size limits, which arrives here as a write error. One with
      // neither flag set falls through to the general description.
      if (t.over_limit || t.declared_over) return http_phrase::too_large(request.max_response_bytes);
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first URL's scheme was checked before sending, so this is a redirect's.
      return http_phrase::kRedirectRefused;
    case CURLE_TOO_MANY_REDIRECTS:
      return http_phrase::kTooManyRedirects;
    case CURLE_ABORTED_BY_CALLBACK:
      return http_phrase::kCancelled;
    default:
      break;
  }
  // libcurl's own short description; its error buffer may quote parts of the URL.
  return core::ascii_lower(curl_easy_strerror(code));
}

// Never less than 1 ms: libcurl reads a time-out of 0 as no limit, so a deadline that has just
// passed must not turn into an endless request.
std::chrono::milliseconds remaining(SteadyTime deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

void CancelToken::cancel() {
  std::lock_guard<std::mutex> g(mutex_);
  // The flag is set before the wakers run, so a woken thread finds it set when it looks.
  cancelled_.store(true);
  // The wakers run with the mutex held, so they must be short and must not subscribe or
  // unsubscribe on this token, which would deadlock.
  for (auto& [id, wake] : wakers_) wake();
}

// A token that is already cancelled does not call the new waker, so the subscriber has to check
// cancelled() itself, as http_request does on each round of its loop.
std::uint64_t CancelToken::subscribe(std::function<void()> wake) {
  std::lock_guard<std::mutex> g(mutex_);
  const std::uint64_t id = next_id_++;
  wakers_.emplace_back(id, std::move(wake));
  return id;
}

// Waits for a cancel() that is running its wakers. Once this returns the waker is not called
// again, and what it refers to may be destroyed.
void CancelToken::unsubscribe(std::uint64_t id) {
  std::lock_guard<std::mutex> g(mutex_);
  std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
}

// Names are compared without regard to case and the first match wins; for a header that is
// repeated, the others are found only in headers.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = core::ascii_lower(name);
  for (const auto& [key, value] : headers)
    if (core::ascii_lower(key) == wanted) return value;
  return std::nullopt;
}

// The number always comes first: 404 gives "404 Not Found", and a code outside the table, such as
// 299, gives "299 <unknown status code>".
std::string http_status_text(int status) {
  static const std::map<int, const char*> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  return std::to_string(status) + " " + (it == phrases.end() ? "<unknown status code>" : it->second);
}

namespace http_phrase {
std::string could_not_resolve(std::string_view host) {
  return "could not resolve host " + std::string(host);
}
std::string certificate_failed(std::string_view reason) {
  return "certificate verify failed: " + std::string(reason);
}
std::string tls_failed(std::string_view reason) {
  return "TLS handshake failed: " + std::string(reason);
}
std::string too_large(std::size_t limit) {
  return "response larger than " + std::to_string(limit) + " bytes";
}
}  // namespace http_phrase

std::string url_without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string request_failure_text(std::string_view url, std::string_view phrase) {
  return "error sending request for url (" + url_without_query(url) + "): " + std::string(phrase);
}

void set_http_test_route(const std::string& host, std::uint16_t port, std::uint16_t from_port) {
  std::lock_guard<std::mutex> g(g_routes_mutex);
  // The host is stored in lower case, so a second call for the same host and port replaces the
  // first route whatever its spelling.
  g_routes[{core::ascii_lower(host), from_port}] = port;
}

void clear_http_test_routes() {
  std::lock_guard<std::mutex> g(g_routes_mutex);
  g_routes.clear();
}

// For callers that do not need to know how far a failed request came; the failure is thrown just
// the same.
HttpResponse http_request(const HttpRequest& request) {
  HttpStop stop = HttpStop::None;
  return http_request(request, stop);
}

HttpResponse http_request(const HttpRequest& request, HttpStop& stop) {
  // Set before anything can fail, so that each early refusal below is reported as having come
  // before an answer.
  stop = HttpStop::BeforeAnswer;
  assert(!core::holds_store_lock() && "an HTTP request while holding the store lock");
  init_curl_once();
  // Only the default of 60 s is scaled here; a deadline given by the caller is taken as it is,
  // while the stall limit below is scaled.
  const SteadyTime deadline = request.deadline.value_or(scaled_deadline(std::chrono::seconds(60)));
  const std::optional<std::chrono::milliseconds> stall_limit =
      request.stall_limit ? std::optional(std::chrono::duration_cast<std::chrono::milliseconds>(
                                *request.stall_limit * deadline_scale()))
                          : std::nullopt;
  const bool https = starts_with_ci(request.url, "https://");
  if (!https && !starts_with_ci(request.url, "http://")) fail(request, "unsupported URL scheme");
  if (request.cancel && request.cancel->cancelled()) fail(request, http_phrase::kCancelled);
  for (const auto& [name, value] : request.headers) {
    // A line break would end the header and begin another one, and a NUL would cut it short, since
    // libcurl takes these as C strings.
    if (core::holds_line_break_or_nul(name) || core::holds_line_break_or_nul(value))
      fail(request, http_phrase::kHeaderRefused);
  }

  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) fail(request, "could not create the HTTP client");
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.limit = request.max_response_bytes;
  t.refuse_declared = request.refuse_declared_over_limit;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which do not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // 0 means no limit to libcurl, which is what kNoDeadline asks for. Other deadlines are given to
  // libcurl too, besides being checked in the loop below.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   deadline == kNoDeadline ? 0L : static_cast<long>(remaining(deadline).count()));
  if (request.tcp_keepalive) {
    // First probe after 30 s of silence, then every 10 s; the system's probe count ends it.
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 10L);
  }
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress reports are off by default; without this on_progress is never called, and a long
  // upload would look like a stall.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const auto connect_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      request.connect_limit * deadline_scale(DeadlinePhase::Connect));
  // For this option 0 would mean libcurl's own default, so a limit scaled down to nothing becomes
  // 1 ms.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max(connect_limit, std::chrono::milliseconds(1)).count()));
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    // A request that began on https may only be redirected to https; one that began on http may go
    // to either.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  }
  install_curl_trust(c);

  const std::string method = request.method.empty() ? "GET" : request.method;
  // POST, PUT and PATCH send a body even when it is empty, so that the request states a length of
  // 0.
  const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sends_body) {
    // libcurl keeps only the pointer, so request.body must stay unchanged until the transfer is
    // over. The size is given separately because the body may hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (method == "HEAD") {
    // NOBODY tells libcurl not to wait for a body; a custom method named HEAD would leave it
    // expecting the bytes that Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != (sends_body ? "POST" : "GET")) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  bool expect_given = false;
  for (const auto& [name, value] : request.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
    expect_given = expect_given || core::ascii_lower(name) == "expect";
  }
  // A body goes out at once unless the caller asked otherwise; waiting for an interim
  // "100 Continue" only slows small forms.
  if (!expect_given) list = curl_slist_append(list, "Expect:");
  ListPtr header_list(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  // Declared outside the block because libcurl does not copy the list; it has to last until the
  // transfer has ended.
  ListPtr connect_to;
  {
    std::lock_guard<std::mutex> g(g_routes_mutex);
    curl_slist* routes = nullptr;
    // Routes for one port come first: libcurl takes the first entry that matches.
    for (bool specific : {true, false}) {
      for (const auto& [from, port] : g_routes) {
        if ((from.second != 0) != specific) continue;
        const std::string from_port = from.second ? std::to_string(from.second) : "";
        routes = curl_slist_append(
            routes, (from.first + ":" + from_port + ":127.0.0.1:" + std::to_string(port)).c_str());
      }
    }
    connect_to.reset(routes);
  }
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());

  curl_multi_add_handle(multi.get(), c);
  std::uint64_t subscription = 0;
  CURLM* m = multi.get();
  // curl_multi_wakeup is the libcurl call that another thread may make on this handle. A cancel
  // that came just before the subscription is caught by the check in the loop.
  if (request.cancel) subscription = request.cancel->subscribe([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  bool finished = false;
  for (;;) {
    int running = 0;
    // A failure of the multi handle itself leaves finished false, so it is never taken for an
    // answer that merely broke off.
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // Completion is looked at before cancellation and the deadline, so an answer that arrives in
    // the same round as a cancel is still returned.
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      finished = true;
      break;
    }
    if (request.cancel && request.cancel->cancelled()) {
      cancelled = true;
      break;
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    // The stall limit counts from the last byte in either direction, and before the first byte
    // from the moment the Transfer was made. With a limit of 5 s, a download that brings something
    // every 4 s goes on until the deadline.
    if (now >= deadline || (stall_limit && now - t.last_byte >= *stall_limit)) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    // Sleeps at most 1 s, and less when the deadline or the stall limit comes sooner. Socket
    // activity or a cancel ends the sleep early.
    auto wait = std::min(remaining(deadline), std::chrono::milliseconds(1000));
    if (stall_limit) wait = std::min(wait, remaining(t.last_byte + *stall_limit));
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Must come before the multi handle is destroyed, since the waker holds a bare pointer to it.
  if (request.cancel) request.cancel->unsubscribe(subscription);
  curl_multi_remove_handle(m, c);

  // The order matters: a size refusal may also come after complete headers, and the more exact
  // cause has to win. With none of the three, stop keeps BeforeAnswer.
  if (cancelled || !finished || result != CURLE_OK) {
    if (t.declared_over)
      stop = HttpStop::DeclaredTooLarge;
    else if (t.over_limit)
      stop = HttpStop::BodyTooLarge;
    else if (t.headers_done)
      stop = HttpStop::AfterHeaders;
  }
  if (cancelled) fail(request, http_phrase::kCancelled);
  // True only when the transfer ended by itself after the headers. The loop's own time-outs leave
  // finished false, and libcurl's time-out ends with finished true, so it is ruled out by its
  // code.
  const bool broke_off = stop == HttpStop::AfterHeaders && finished && result != CURLE_OPERATION_TIMEDOUT;
  if (!finished || result != CURLE_OK) {
    // A caller that set answer_cut_short gets what arrived instead of an exception. If 100 bytes
    // were announced and the connection closed after 40, the response holds those 40 with
    // cut_short set.
    if (!(broke_off && request.answer_cut_short))
      fail(request, failure_phrase(result, c, t, request, errbuf));
  }
  // Reached for a complete answer and for an accepted partial one, so for the latter cut_short is
  // the only sign.
  stop = HttpStop::None;

  HttpResponse response;
  response.cut_short = result != CURLE_OK;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  return response;
}

}  // namespace taveno::net
