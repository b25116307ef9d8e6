/*
 * Holds the relay's timing decisions, builds its websocket address and table queries, and
 * remembers which request ids were taken. One time format serves both the missed-requests query
 * and the answers' timestamps. Apart from AnsweredIds the functions keep no state, and callers
 * pass the current time in.
 */
#include "mcp/relay/relay_rules.hpp"

#include <cstdio>

#include "core/text.hpp"
#include "core/time_format.hpp"

namespace taveno::mcp {

// With a limit of 10000 ms, a gap of 10000 is not yet overdue and 10001 is.
bool heartbeat_overdue(std::int64_t sent_ms, std::int64_t now_ms, std::chrono::milliseconds limit) {
  return now_ms - sent_ms > limit.count();
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::chrono::milliseconds max) {
  // Comparing with half the maximum caps the doubling: with a maximum of 60 s, 20 s gives 40 s and
  // 45 s gives 60 s.
  return current >= max / 2 ? max : current * 2;
}

std::string relay_websocket_address(std::string_view project_url, std::string_view anon_key) {
  std::string host(core::trim_white_space(project_url));
  while (!host.empty() && host.back() == '/') host.pop_back();
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (host.starts_with(scheme)) host.erase(0, scheme.size());
  }
  return "wss://" + host + "/realtime/v1/websocket?apikey=" + std::string(anon_key) + "&vsn=1.0.0";
}

std::string relay_time_text(std::int64_t unix_millis) {
  std::int64_t seconds = unix_millis / 1000;
  std::int64_t millis = unix_millis % 1000;
  // Division truncates toward zero, so times before 1970 borrow a second: -1 ms becomes second -1
  // plus 999 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::string text = core::unix_to_rfc3339(seconds);
  if (millis != 0 && !text.empty()) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    text.insert(text.size() - 1, fraction);
  }
  return text;
}

std::string missed_requests_target(std::int64_t now_ms) {
  std::string now;
  for (char c : relay_time_text(now_ms)) {
    // A bare + in a query string can be read as a space.
    if (c == '+')
      now += "%2B";
    else if (c == ':')
      now += "%3A";
    else
      now += c;
  }
  return "/rest/v1/mcp_relay_requests?select=id,method,params&answered_at=is.null&expires_at=gt." + now +
         "&order=created_at.asc";
}

std::string relay_answer_target(std::string_view request_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target = "/rest/v1/mcp_relay_requests?id=eq.";
  for (unsigned char c : request_id) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    // Escaping the rest keeps an id inside its filter value: & (0x26) becomes %26.
    if (plain) {
      target += static_cast<char>(c);
    } else {
      target += '%';
      target += kHex[c >> 4];
      target += kHex[c & 0x0F];
    }
  }
  return target;
}

// set_ and order_ hold the same ids. Past capacity_ the oldest leaves both and would count as new
// again; a repeat does not renew an id's place.
bool AnsweredIds::take(const std::string& id) {
  if (set_.contains(id)) return false;
  set_.insert(id);
  order_.push_back(id);
  while (order_.size() > capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace taveno::mcp
