#pragma once
// The cloud relay's fixed rules, kept apart from its sockets and calls so each can be checked
// exactly: its periods and limits, the back-off between connections, the addresses and times it
// writes, and the record of request ids already taken in this process run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace taveno::mcp {

// Every period and limit of the relay. The desk runs with these values; tests shorten them.
struct RelayTiming {
  // The connection's five timers.
  std::chrono::milliseconds heartbeat_period{25'000};
  std::chrono::milliseconds token_refresh_period{2'700'000};
  std::chrono::milliseconds switch_check_period{10'000};
  std::chrono::milliseconds heartbeat_check_period{5'000};
  std::chrono::milliseconds presence_period{30'000};
  // A heartbeat unanswered for longer than this ends the connection.
  std::chrono::milliseconds heartbeat_limit{35'000};
  // The websocket must be open within this.
  std::chrono::milliseconds open_limit{20'000};
  // The supervisor's sleeps: switched off, waiting for the channel, and the back-off bounds.
  std::chrono::milliseconds off_sleep{15'000};
  std::chrono::milliseconds waiting_sleep{30'000};
  std::chrono::milliseconds backoff_first{2'000};
  std::chrono::milliseconds backoff_max{30'000};
  // The total limits of the REST calls.
  std::chrono::milliseconds presence_limit{10'000};
  std::chrono::milliseconds missed_fetch_limit{15'000};
  std::chrono::milliseconds answer_limit{15'000};
};

// True when a heartbeat sent at `sent_ms` and still unanswered at `now_ms` (monotonic
// milliseconds) has waited longer than `limit`; exactly the limit is still in time.
bool heartbeat_overdue(std::int64_t sent_ms, std::int64_t now_ms,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(35'000));

// The wait after the one just taken: twice as long, never above `max`.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       std::chrono::milliseconds max = std::chrono::milliseconds(30'000));

// "wss://" + the project's host part + "/realtime/v1/websocket?apikey=" + key + "&vsn=1.0.0". The
// host part is the address without white space at either end, every trailing "/", and a leading
// "https://" or "http://". The key goes in as it is: the realtime service reads it there.
std::string relay_websocket_address(std::string_view project_url, std::string_view anon_key);

// RFC 3339 in UTC with "Z", with ".mmm" only when the milliseconds are not zero.
std::string relay_time_text(std::int64_t unix_millis);

// The request for the requests still unanswered and not yet expired at `now_ms`, oldest first.
std::string missed_requests_target(std::int64_t now_ms);

// The answer's row: "/rest/v1/mcp_relay_requests?id=eq." + the id with every byte outside
// A-Z a-z 0-9 - . _ ~ percent-encoded, so an id can never add to or change the row filter.
std::string relay_answer_target(std::string_view request_id);

// Request ids already taken, oldest first, at most `capacity` of them. Not thread-safe: the
// process-wide record holds it behind its own lock.
class AnsweredIds {
 public:
  explicit AnsweredIds(std::size_t capacity = 500) : capacity_(capacity) {}
  // True when `id` is new (it is recorded, and the oldest ids leave beyond the capacity); false
  // when it was taken before and is still held.
  bool take(const std::string& id);

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

}  // namespace taveno::mcp
