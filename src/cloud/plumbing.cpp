#include "cloud/plumbing.hpp"

#include "cloud/sign_in_records.hpp"
#include "core/app_error.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/vendor_site.hpp"

namespace taveno::cloud {
namespace {

// A cloud call without a limit of its own may wait as long as answers keep coming; a server that
// goes silent this long ends it, so a sync pass is never held for good.
constexpr std::chrono::seconds kStallLimit{120};

CloudReply send(std::string url, net::HttpHeaders headers, const CloudCall& call) {
  net::HttpRequest request;
  request.method = call.method;
  request.url = std::move(url);
  if (call.bearer) headers.emplace_back("Authorization", "Bearer " + *call.bearer);
  if (call.json_body) {
    headers.emplace_back("Content-Type", "application/json");
    request.body = *call.json_body;
  }
  if (!call.prefer.empty()) headers.emplace_back("Prefer", call.prefer);
  request.headers = std::move(headers);
  if (call.limit) {
    request.deadline = net::scaled_deadline(*call.limit);
  } else {
    request.deadline = net::kNoDeadline;
    request.stall_limit = kStallLimit;
  }
  request.answer_cut_short = call.cut_short_is_answer;
  net::HttpResponse response = net::http_request(request);
  return CloudReply{response.status, std::move(response.body), response.cut_short};
}

}  // namespace

std::string app_api_base() {
  return net::vendor_site_base();
}

CloudReply project_request(std::string_view project_url, std::string_view anon_key, const CloudCall& call) {
  return send(trim_base_url(project_url) + call.path, {{"apikey", std::string(anon_key)}}, call);
}

CloudReply project_request(const db::Conn& conn, const CloudCall& call) {
  return project_request(conn.url, conn.anon_key, call);
}

CloudReply app_api_request(const CloudCall& call) {
  return send(app_api_base() + call.path, {}, call);
}

void project_listing(const db::Conn& conn, CloudCall call,
                     const std::function<std::size_t(const CloudReply&)>& on_page) {
  const std::string listing = call.path;
  std::size_t rows = kListingPageRows;
  std::size_t offset = 0;
  std::string previous;
  for (;;) {
    call.path = listing + "&limit=" + std::to_string(rows) + "&offset=" + std::to_string(offset);
    CloudReply reply;
    try {
      reply = project_request(conn, call);
    } catch (const core::AppError& e) {
      if (e.reason() != core::ErrorReason::TooLarge || rows == 1) throw;
      rows /= 2;
      continue;
    }
    // A server that ignores the paging answers the same page again: the listing has ended.
    if (!previous.empty() && reply.body == previous) return;
    const std::size_t held = on_page(reply);
    if (held != rows) return;
    offset += held;
    previous = std::move(reply.body);
  }
}

std::string status_text(int status) {
  return net::http_status_text(status);
}

std::string body_excerpt(std::string_view body, std::size_t max_chars) {
  // Each byte that is not UTF-8 counts as one character, as its U+FFFD does: cutting first keeps
  // the work to the excerpt, however long the body.
  std::string text;
  for (char32_t cp : core::decode_utf8(core::cut_chars(body, max_chars))) core::append_utf8(text, cp);
  return text;
}

bool is_hex_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

void check_agent_id(std::string_view id) {
  if (!is_hex_id(id)) throw core::AppError::other("refusing a malformed agent id");
}

}  // namespace taveno::cloud
