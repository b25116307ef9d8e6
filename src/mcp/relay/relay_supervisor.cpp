/*
 * Keeps one websocket to the realtime service joined to the account's channel and hands each
 * request that arrives to the command pool for an answer. RelaySupervisor::run() repeats pass(),
 * which checks the switch and the channel, runs one RelayConnection to its end on the calling
 * thread, and then backs off. The connection signs in, opens, joins, and from then on lives on its
 * timers and a chain of reads. Broadcast requests and requests fetched after the join both go
 * through remember_answered_request, whose process-wide id record lets each held id through once.
 * Only stop() is meant to reach a running connection from another thread, and it does so by
 * posting.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cloud/access_tokens.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/relay_credential.hpp"
#include "cloud/sign_in_records.hpp"
#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/elastic_pool.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/json_reader.hpp"
#include "mcp/relay/relay.hpp"
#include "mcp/relay_state.hpp"
#include "net/websocket_client.hpp"

namespace taveno::mcp {
namespace asio = boost::asio;
using nlohmann::json;
using Millis = std::chrono::milliseconds;

namespace {

core::PoisonableMutex g_answered_lock;
// The record outlives each connection, so a request that was broadcast before a drop and is
// fetched again after the reconnect is not answered twice. It holds 500 ids by default: the 501st
// new one pushes out the oldest, which would then count as new again.
AnsweredIds g_answered_ids;  // guarded by g_answered_lock: answered_relay_ids
// Set by the first failed report and cleared only for tests, so a success in between does not make
// a later failure logged again.
std::atomic<bool> g_presence_failure_logged{false};

// A failed REST call's text: the client's own words when no answer came, the whole error else.
std::string call_failure_text(const core::AppError& e) {
  return e.kind() == core::ErrorKind::Http ? e.detail() : e.text();
}

// The member `key` of an object, or nullptr.
const json* member(const json* value, const char* key) {
  // A null `value` is accepted so that lookups can be nested without a check at each level. The
  // pointer returned points into `value` and must not outlive it.
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

bool is_text(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

// Only a text id is required, since without one the request can be neither recorded nor answered.
// A missing or non-text method leaves the field at its default, and params are copied whatever
// their type, so {"id":"a1","method":5} still gives a request.
std::optional<RelayRequest> read_relay_request(const json& row) {
  const json* id = member(&row, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  RelayRequest request;
  request.id = id->get<std::string>();
  if (const json* method = member(&row, "method"); method != nullptr && method->is_string())
    request.method = method->get<std::string>();
  if (const json* params = member(&row, "params")) request.params = *params;
  return request;
}

namespace {

// Stores the text that tells how the relay stands: off, waiting, connected, or reconnecting with
// the reason. Without a store it does nothing, which lets pass() call it before it knows that
// there is one.
void save_state(const std::shared_ptr<db::Db>& db, std::string_view text) {
  if (db) db::save_setting(*db, "mcp_relay_state", text);
}

// The requests that arrived while no connection was joined, each handed over as if announced.
void fetch_missed_requests(const std::shared_ptr<core::AppHandle>& app, const RelayOptions& options,
                           const db::Conn& conn, const std::string& token) {
  cloud::CloudCall call;
  // The current time goes into the query, so requests that have already expired are not asked for.
  call.path = missed_requests_target(core::clock().now_millis());
  call.bearer = token;
  call.limit = options.timing.missed_fetch_limit;
  cloud::CloudReply reply;
  const std::string prefix = "relay: could not read the requests missed while away: ";
  try {
    reply = cloud::project_request(conn, call);
  } catch (const core::AppError& e) {
    core::append_debug_log(prefix + call_failure_text(e) + " (expected, they expire)");
    // A failed fetch is logged and dropped; the joined connection goes on and still takes new
    // broadcasts.
    return;
  }
  if (!reply.success()) {
    core::append_debug_log(prefix + cloud::status_text(reply.status) + " (expected, they expire)");
    return;
  }
  // Each row is read on its own, so one that does not read (nested too deep, say) is passed over
  // and the others are still answered.
  std::vector<std::string_view> rows;
  try {
    // Only the array is split here, leaving every element as raw text that points into reply.body,
    // so the reply must live until the loop below has ended.
    rows = db::outside_array_elements(reply.body);
  } catch (const db::JsonReadError&) {
    return;
  }
  if (rows.empty()) return;
  // The number counts the rows received, before unreadable ones are passed over and ids already
  // taken are dropped.
  core::append_debug_log("relay: answering " + std::to_string(rows.size()) +
                         " request(s) that arrived while it was away");
  for (std::string_view row : rows) {
    const std::optional<json> value = db::read_outside_json_or_none(row);
    if (!value) continue;
    if (std::optional<RelayRequest> request = read_relay_request(*value))
      remember_answered_request(app, options, conn, token, std::move(*request));
  }
}

}  // namespace

// Loads the stored connection and obtains an access token for it. Throws core::AppError when there
// is no sign-in, so each caller decides what that means: a failed connection, a failed refresh, or
// nobody to tell that the relay is off.
RelaySession open_relay_session() {
  std::optional<db::Conn> conn = cloud::load_taveno_conn("agents");
  if (!conn) throw core::AppError::other("not signed in to TavenoDesk");
  // The token is taken while `conn` still holds its value; the next line moves it away.
  std::string token = cloud::taveno_refresh_session(*conn);
  return RelaySession{std::move(*conn), std::move(token)};
}

void forget_relay_run_for_tests() {
  g_answered_lock.with_lock([] { g_answered_ids = AnsweredIds(); });
  g_presence_failure_logged = false;
}

// Tells the server whether the relay is on. A failed call or a refusing status ends in the log at
// most, so a presence report cannot end the connection that makes it.
void report_relay_presence(const db::Conn& conn, const std::string& access_token, bool on,
                           const RelayOptions& options) {
  cloud::CloudCall call;
  call.method = "POST";
  call.path = "/rest/v1/rpc/mcp_relay_heartbeat";
  call.bearer = access_token;
  call.json_body = json{{"p_on", on}}.dump();
  call.limit = options.timing.presence_limit;
  std::string failure;
  try {
    const cloud::CloudReply reply = cloud::project_request(conn, call);
    if (reply.success()) return;
    failure = cloud::status_text(reply.status) + ": " + cloud::body_excerpt(reply.body, reply.body.size());
  } catch (const core::AppError& e) {
    failure = call_failure_text(e);
  }
  // A backend without the function answers every report the same way: saying it once is enough.
  if (g_presence_failure_logged.exchange(true)) return;
  // exchange() returns the value from before, so only the caller that turned the flag from false
  // to true gets here, even when two reports fail at once.
  core::append_debug_log("relay: could not report presence to the server: " + failure +
                         " (expected; until the server is updated, said once)");
}

// The single way in for broadcast and fetched requests. It records the id, then leaves the answer
// to the command pool, so the connection's loop is not held while the answer is made.
void remember_answered_request(const std::shared_ptr<core::AppHandle>& app, const RelayOptions& options,
                               const db::Conn& conn, const std::string& access_token, RelayRequest request) {
  bool fresh = false;
  try {
    // The id is recorded before any work starts and is not taken back if the answer fails. A
    // second delivery is therefore dropped even while the first is still being worked on.
    fresh = g_answered_lock.with_lock([&] { return g_answered_ids.take(request.id); });
  } catch (const core::AppError&) {
    return;  // a poisoned record answers nothing rather than risk answering twice
  }
  if (!fresh) return;
  std::shared_ptr<RelayAnswerTasks> tasks = options.answer_tasks;
  // Counted before the submit, so a waiter cannot miss a task that is queued but has not begun.
  if (tasks) ++tasks->started;
  // The job owns copies of all it needs, because the connection that took the request may be gone
  // by the time the pool runs it.
  struct Job {
    std::shared_ptr<core::AppHandle> app;
    RelayOptions options;
    db::Conn conn;
    std::string access_token;
    RelayRequest request;
  };
  auto job = std::make_shared<Job>(Job{app, options, conn, access_token, std::move(request)});
  core::command_pool().submit([job = std::move(job), tasks = std::move(tasks)]() mutable {
    // The task counts as ended only once it holds nothing of the desk any more, whichever way it
    // leaves: a waiter may then tear down the store and the handle the answer used.
    struct EndMark {
      RelayAnswerTasks* tasks;
      ~EndMark() {
        if (tasks) tasks->pass_ended();
      }
    } mark{tasks.get()};
    // Moving the job out of the closure leaves `mine` as its owner. Locals are destroyed in
    // reverse order, so `mine` lets go of the store and the handle before `mark` reports the end;
    // declaring them the other way round would report too early.
    const std::shared_ptr<Job> mine = std::move(job);
    write_relay_answer(mine->app, mine->options, mine->conn, mine->access_token, mine->request);
  });
}

// The running connection as the supervisor's stop() reaches it.
struct RelaySupervisor::Live {
  asio::io_context* ioc = nullptr;
  // Set by run_relay_connection and called by stop() while live_lock_ is held.
  std::function<void()> stop;
};

namespace {

// One websocket to the realtime service, joined to the account's channel, and its five timers,
// all on one private io_context run by the supervisor's thread. Presence reports, the fetch of
// missed requests and the token refresh run inline and hold the loop: ticks missed meanwhile
// come one after another once it runs again.
class RelayConnection {
 public:
  // Keeps `options` and `supervisor_joined` by reference, so both must outlive the connection. The
  // supervisor's own options and a local of pass() do.
  RelayConnection(std::shared_ptr<core::AppHandle> app, std::shared_ptr<db::Db> db,
                  const RelayOptions& options, std::string channel, std::atomic<bool>& supervisor_joined)
      : app_(std::move(app)),
        db_(std::move(db)),
        options_(options),
        timing_(options.timing),
        channel_(std::move(channel)),
        topic_("realtime:" + channel_),
        supervisor_joined_(supervisor_joined) {}

  asio::io_context& context() { return ioc_; }

  // From the io_context's thread only.
  void finish(std::optional<std::string> end) {
    // The first reason stands. Shutting the websocket can make pending operations fail, and their
    // calls to finish() must not replace the real cause.
    if (finished_) return;
    finished_ = true;
    end_ = std::move(end);
    // The io_context runs for as long as a timer is waiting, so one left armed would hold run()
    // until it fired, up to 45 minutes for the token refresh.
    for (auto* timer : {&heartbeat_, &refresh_, &switch_check_, &heartbeat_check_, &presence_})
      timer->cancel();
    ws_.shut();
  }

  // Signs in, opens the websocket and blocks until the io_context has no work left. The result is
  // the reason for a failure, or nullopt when the relay was switched off, which the supervisor
  // does not treat as a failure.
  std::optional<std::string> run() {
    try {
      RelaySession session = open_relay_session();
      conn_ = std::move(session.conn);
      token_ = std::move(session.access_token);
    } catch (const core::AppError& e) {
      return e.text();
    }
    ws_.async_open(relay_websocket_address(conn_.url, conn_.anon_key),
                   net::scaled_deadline(timing_.open_limit, net::DeadlinePhase::Connect),
                   [this](std::optional<net::WebSocketOpenError> error) {
                     // A stop posted during the opening may already have ended the connection, and
                     // then no join may be sent.
                     if (finished_) return;
                     if (error) {
                       finish(error->timed_out ? std::string("the relay connection timed out")
                                               : "the relay connection failed: " + error->text);
                       return;
                     }
                     opened();
                   });
    ioc_.run();
    // Separates a switch-off, where end_ is deliberately empty, from a loop that ran out of work
    // without any recorded end.
    return finished_ ? end_ : std::optional<std::string>("the relay connection closed");
  }

 private:
  // `failure_prefix` names the message that could not be sent, and a failure to send ends the
  // whole connection.
  void send(const json& message, std::string failure_prefix) {
    ws_.async_send_text(message.dump(), [this, failure_prefix](std::optional<std::string> error) {
      if (error) finish(failure_prefix + *error);
    });
  }

  // The join goes out with ref "1", the starting value, so the first message after it carries "2".
  std::string next_ref() { return std::to_string(++ref_); }

  void opened() {
    json config = {{"broadcast", {{"ack", false}, {"self", false}}},
                   {"postgres_changes", json::array()},
                   {"presence", {{"key", ""}}},
                   {"private", true}};
    send({{"event", "phx_join"},
          {"payload", {{"access_token", token_}, {"config", std::move(config)}}},
          {"ref", std::to_string(ref_)},
          {"topic", topic_}},
         "join not sent: ");
    // All timers count from this one instant, before the join is accepted. With the default
    // periods the first heartbeat goes out after 25 s and the first presence tick comes after 30
    // s, which is why that tick checks joined_ itself.
    const auto now = std::chrono::steady_clock::now();
    every(heartbeat_, now, timing_.heartbeat_period, [this] { send_heartbeat(); });
    every(refresh_, now, timing_.token_refresh_period, [this] { refresh_token(); });
    every(switch_check_, now, timing_.switch_check_period, [this] { check_switch(); });
    every(heartbeat_check_, now, timing_.heartbeat_check_period, [this] { check_heartbeat(); });
    every(presence_, now, timing_.presence_period, [this] {
      if (joined_) report_relay_presence(conn_, token_, true, options_);
    });
    read();
  }

  // Each deadline is the previous one plus the period, so a tick missed while the loop was held
  // is delivered as soon as it runs again.
  template <class F>
  void every(asio::steady_timer& timer, std::chrono::steady_clock::time_point from,
             std::chrono::milliseconds period, F tick) {
    timer.expires_at(from + period);
    timer.async_wait([this, &timer, period, tick](const boost::system::error_code& ec) {
      // A wait that had already expired when finish() cancelled it still arrives without an error,
      // so finished_ is checked as well as `ec`.
      if (ec || finished_) return;
      tick();
      // The tick itself may have ended the connection; arming the timer again would keep the loop
      // alive after the end.
      if (!finished_) every(timer, timer.expiry(), period, tick);
    });
  }

  // Monotonic time, so a change of the system clock cannot make a heartbeat look overdue or fresh.
  static std::int64_t steady_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void send_heartbeat() {
    const std::string ref = next_ref();
    send({{"event", "heartbeat"}, {"payload", json::object()}, {"ref", ref}, {"topic", "phoenix"}},
         "heartbeat not sent: ");
    // Keeps the time of the oldest unanswered heartbeat. If each new one replaced it, the wait
    // would restart every 25 s and never reach the 35 s limit.
    if (!pending_heartbeat_) pending_heartbeat_ = steady_millis();
  }

  // With the default timing, a heartbeat sent at 25 s and never answered has waited about 35 s at
  // the check near 60 s. Exactly 35 s is still in time, so the connection ends there or at the
  // check near 65 s.
  void check_heartbeat() {
    if (pending_heartbeat_ &&
        heartbeat_overdue(*pending_heartbeat_, steady_millis(), timing_.heartbeat_limit))
      finish("the relay stopped answering its heartbeat");
  }

  void check_switch() {
    if (db_ && relay_enabled(*db_)) return;
    // Switched off: say goodbye without a status, and end as a switch-off, not a failure.
    finished_ = true;
    // The end is recorded here and not through finish(), which would shut the websocket before the
    // goodbye could go out. With finished_ already true, a read that fails during the close cannot
    // turn the switch-off into an error.
    end_ = std::nullopt;
    for (auto* timer : {&heartbeat_, &refresh_, &switch_check_, &heartbeat_check_, &presence_})
      timer->cancel();
    save_state(db_, "off");
    ws_.async_close_without_status(net::scaled_deadline(std::chrono::seconds(2)), [] {});
  }

  void refresh_token() {
    try {
      // Only the token is taken from the new session; conn_ stays as it was. Later presence
      // reports and answers use the new token, and the message below passes it to the channel that
      // is already open.
      token_ = open_relay_session().access_token;
    } catch (const core::AppError& e) {
      finish("could not refresh the sign-in: " + e.text());
      return;
    }
    send({{"event", "access_token"},
          {"payload", {{"access_token", token_}}},
          {"ref", next_ref()},
          {"topic", topic_}},
         "token refresh not sent: ");
  }

  // One read is outstanding at a time, and the next starts only after the message has been
  // handled. A missed-requests fetch inside on_message therefore delays further reading.
  void read() {
    ws_.async_read([this](net::WebSocketRead frame) {
      if (finished_) return;
      switch (frame.event) {
        case net::WebSocketEvent::Ended:
          return finish("the relay connection closed");
        case net::WebSocketEvent::Failed:
          return finish("relay read failed: " + frame.data);
        case net::WebSocketEvent::Closed:
          return finish("the relay closed the connection");
        case net::WebSocketEvent::Binary:
          break;
        case net::WebSocketEvent::Text:
          // A frame that does not read within the bounds is dropped; the channel goes on.
          if (const std::optional<json> message = db::read_outside_json_or_none(frame.data))
            on_message(*message);
          break;
      }
      if (!finished_) read();
    });
  }

  void on_message(const json& message) {
    const json* event = member(&message, "event");
    if (event == nullptr || !event->is_string()) return;
    const std::string& name = event->get_ref<const std::string&>();
    const json* payload = member(&message, "payload");
    if (name == "phx_reply") {
      if (is_text(member(&message, "topic"), "phoenix")) {
        pending_heartbeat_.reset();  // the reply's ref is not compared
      } else if (!joined_) {
        if (is_text(member(payload, "status"), "ok")) return join_accepted();
        const json* response = member(payload, "response");
        finish("the relay refused the channel: " + (response ? response->dump() : std::string()));
      }
    } else if (name == "phx_error" || name == "phx_close") {
      finish("the relay channel closed");
    } else if (name == "broadcast") {
      if (!is_text(member(payload, "event"), "request")) return;
      const json* inner = member(payload, "payload");
      if (inner == nullptr) return;
      if (std::optional<RelayRequest> request = read_relay_request(*inner))
        remember_answered_request(app_, options_, conn_, token_, std::move(*request));
    }
  }

  // The fetch comes after the join on purpose. A request stored between a fetch and a later join
  // would be seen by neither, whereas one that arrives both ways in this order is caught by the id
  // record.
  void join_accepted() {
    joined_ = true;
    // Read by pass() once the connection is over, to reset the back-off and to remember that the
    // server was told the relay is on.
    supervisor_joined_ = true;
    relay_connected_at = core::unix_seconds_now();
    save_state(db_, "connected");
    core::append_debug_log("relay: joined " + channel_);
    report_relay_presence(conn_, token_, true, options_);
    fetch_missed_requests(app_, options_, conn_, token_);
  }

  std::shared_ptr<core::AppHandle> app_;
  std::shared_ptr<db::Db> db_;
  const RelayOptions& options_;
  const RelayTiming& timing_;
  // Must stay declared before topic_, whose initialiser reads it; members are initialised in the
  // order of declaration.
  std::string channel_;
  std::string topic_;
  std::atomic<bool>& supervisor_joined_;

  // Declared before the websocket and the timers, which refer to it, so it is built before them
  // and destroyed after them.
  asio::io_context ioc_;
  net::WebSocketClient ws_{ioc_};
  asio::steady_timer heartbeat_{ioc_};
  asio::steady_timer refresh_{ioc_};
  asio::steady_timer switch_check_{ioc_};
  asio::steady_timer heartbeat_check_{ioc_};
  asio::steady_timer presence_{ioc_};

  db::Conn conn_;
  std::string token_;
  std::uint64_t ref_ = 1;
  bool joined_ = false;
  std::optional<std::int64_t> pending_heartbeat_;  // when the unanswered heartbeat went out
  bool finished_ = false;
  std::optional<std::string> end_;
};

}  // namespace

RelaySupervisor::RelaySupervisor(std::shared_ptr<core::AppHandle> app, RelayOptions options)
    : app_(std::move(app)), options_(std::move(options)), backoff_(options_.timing.backoff_first) {}

RelaySupervisor::~RelaySupervisor() = default;

void RelaySupervisor::stop() {
  // The flag is set before live_ is looked at, while run_relay_connection publishes live_ before
  // it looks at the flag. Whichever comes first, one side sees the other and no stop is lost.
  stopping_ = true;
  std::lock_guard<std::mutex> g(live_lock_);
  if (live_ && live_->stop) live_->stop();
}

void RelaySupervisor::sleep(std::chrono::milliseconds d) {
  core::clock().sleep_for(d);
}

std::optional<std::string> RelaySupervisor::run_relay_connection(const std::string& channel,
                                                                 std::atomic<bool>& joined) {
  RelayConnection connection(app_, app_->state().get<db::Db>(), options_, channel, joined);
  {
    auto live = std::make_shared<Live>();
    live->ioc = &connection.context();
    live->stop = [&connection] {
      // Posted, because finish() belongs to the io_context's thread. A stop posted before the loop
      // runs waits in the queue until run() gets there.
      asio::post(connection.context(), [&connection] { connection.finish("the relay was stopped"); });
    };
    std::lock_guard<std::mutex> g(live_lock_);
    live_ = std::move(live);
  }
  if (stopping_) {
    std::lock_guard<std::mutex> g(live_lock_);
    live_.reset();
    return "the relay was stopped";
  }
  std::optional<std::string> end = connection.run();
  // live_ is cleared under the lock before `connection` is destroyed, so stop() cannot call into a
  // connection that is gone.
  std::lock_guard<std::mutex> g(live_lock_);
  live_.reset();
  return end;
}

void RelaySupervisor::run() {
  while (!stopping_) pass();
}

// One round of the supervisor: off, waiting for a channel, or one connection from start to end.
// Each outcome except a switch-off or a stop sleeps before returning, so run() does not spin.
void RelaySupervisor::pass() {
  const std::shared_ptr<db::Db> db = app_->state().get<db::Db>();
  // Saved before the setting is read further down, so a newly handed over channel is used in this
  // same round.
  if (std::optional<std::string> channel = cloud::take_pending_relay_channel(); channel && db)
    db::save_setting(*db, "mcp_relay_channel", *channel);

  if (!db || !relay_enabled(*db)) {
    relay_connected_at = 0;
    save_state(db, "off");
    if (presence_reported_) {
      try {
        const RelaySession session = open_relay_session();
        report_relay_presence(session.conn, session.access_token, false, options_);
      } catch (const core::AppError&) {
        // Without a sign-in there is no one to tell; the backend's presence runs out by itself.
      }
      // Cleared even when the report could not be made, so the server is told at most once after
      // each spell of being joined.
      presence_reported_ = false;
    }
    sleep(options_.timing.off_sleep);
    return;
  }

  const std::optional<std::string> channel = read_relay_setting(*db, "mcp_relay_channel");
  if (!channel || !channel->starts_with("mcp:")) {
    save_state(db, kRelayWaitingText);
    sleep(options_.timing.waiting_sleep);
    return;
  }

  std::atomic<bool> joined{false};
  const std::optional<std::string> end = run_relay_connection(*channel, joined);
  if (joined) {
    presence_reported_ = true;
    // A connection that got as far as joining starts the waits afresh. Repeated failures without a
    // join wait 2, 4, 8, 16 and then 30 s, the last being 32 cut to the maximum.
    backoff_ = options_.timing.backoff_first;
  }
  relay_connected_at = 0;
  // After a switch-off there is nothing to wait for: the next round finds the switch off and
  // reports it to the server.
  if (!end || stopping_) return;
  save_state(db, "reconnecting: " + *end);
  // Whole seconds, cut and not rounded: 2000 ms is written as 2s, and a wait shortened to 500 ms
  // as 0s.
  core::append_debug_log("relay: " + *end + " (expected) \u2014 retrying in " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(backoff_).count()) +
                         "s");
  sleep(backoff_);
  backoff_ = next_backoff(backoff_, options_.timing.backoff_max);
}

void run_mcp_relay(std::shared_ptr<core::AppHandle> app) {
  RelaySupervisor supervisor(std::move(app));
  supervisor.run();
}

}  // namespace taveno::mcp
