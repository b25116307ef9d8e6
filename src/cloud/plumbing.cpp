#include "cloud/plumbing.hpp"

#include "cloud/sign_in_records.hpp"
#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "net/http_client.hpp"
#include "net/vendor_site.hpp"

namespace taveno::cloud {
namespace {

// A cloud call without a limit of its own ends by then, however its server trickles: a REST page
// of up to the reader's 16 MiB still comes whole over a slow line, and a sync pass is never held
// for good by a server that keeps a request alive byte by byte.
constexpr std::chrono::seconds kCloudRequestLimit{120};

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
  request.deadline = net::scaled_deadline(call.limit.value_or(kCloudRequestLimit));
  if (call.until && *call.until < *request.deadline) request.deadline = call.until;
  // An answer that declares more than may be read is refused before its body comes.
  request.refuse_declared_over_limit = true;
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

ListingEnd project_listing(const db::Conn& conn, CloudCall call,
                           const std::function<std::size_t(const CloudReply&)>& on_page, ListingStart start) {
  const std::string listing = call.path;
  // The table, for the log lines: the path without its query.
  const std::string table = listing.substr(0, listing.find('?'));
  std::size_t rows = kListingPageRows;
  std::size_t offset = start.offset;
  std::string previous;
  for (std::size_t asked = 0;; ++asked) {
    if (asked == kListingPageLimit) {
      core::append_debug_log("taveno: stopped reading " + core::escape_for_log(table) + " after " +
                             std::to_string(kListingPageLimit) + " pages at row " + std::to_string(offset) +
                             "; the next reading goes on from there");
      return ListingEnd{false, offset};
    }
    call.path = listing + "&limit=" + std::to_string(rows) + "&offset=" + std::to_string(offset);
    CloudReply reply;
    try {
      reply = project_request(conn, call);
    } catch (const core::AppError& e) {
      if (e.reason() != core::ErrorReason::TooLarge) throw;
      if (rows > 1) {
        rows /= 2;
        continue;
      }
      // One row alone is more than any answer may hold: it is left out, the others are read.
      core::append_debug_log("taveno: skipped row " + std::to_string(offset) + " of " +
                             core::escape_for_log(table) + ", too large to read (over " +
                             std::to_string(db::kOutsideJsonBytes) + " bytes)");
      ++offset;
      rows = kListingPageRows;
      previous.clear();
      continue;
    }
    // A server that ignores the paging answers the same page again: the listing has ended.
    if (!previous.empty() && reply.body == previous) return ListingEnd{};
    const std::size_t held = on_page(reply);
    if (held != rows) return ListingEnd{};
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
