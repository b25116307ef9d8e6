#pragma once
// The cloud relay: outside AI clients that do not run on this computer reach the desk's MCP tools
// through the vendor's hosted backend project. It keeps requests in its table
// mcp_relay_requests and announces each one as a broadcast on the account's realtime channel.
// The supervisor keeps one websocket joined to that channel, hands every announced request (and,
// after each join, every request that came while it was away) to an answer task, and tells the
// backend through mcp_relay_heartbeat that the desk is there. The answer goes back into the
// request's row, never over the websocket.
//
// No access token or publishable key ever enters a log line, a status text or a setting.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/pass_ends.hpp"
#include "db/vendor_replies.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/relay/relay_rules.hpp"

namespace taveno::core {
class AppHandle;
}

namespace taveno::mcp {

inline constexpr const char* kRelayWaitingText =
    "waiting: TavenoDesk has not been told this account's relay channel yet. Sign in again on the "
    "Profile tab.";

// For tests: the answer tasks started and ended. A task is started on the connection's thread,
// in the order the requests came, and ends once its write (and any log line) is done, so a test
// that saw a later request taken waits here for every earlier one before it counts the writes.
class RelayAnswerTasks : public core::PassEnds {
 public:
  std::atomic<std::uint64_t> started{0};
};

// How the relay runs: its periods and limits, and the tools a relayed call reaches.
struct RelayOptions {
  RelayTiming timing;
  const ToolTable* tools = nullptr;                // none: the desk's own tools
  std::shared_ptr<RelayAnswerTasks> answer_tasks;  // none in the desk
};

// One relayed request as announced or fetched.
struct RelayRequest {
  std::string id;
  std::string method;
  nlohmann::json params = nlohmann::json::object();
};

// The request in a broadcast's inner payload or a fetched row: none unless its `id` is a JSON
// text; `method` is empty unless a text; `params` is an empty object when missing (null stays).
std::optional<RelayRequest> read_relay_request(const nlohmann::json& row);

// The "agents" sign-in and a fresh access token for it.
struct RelaySession {
  db::Conn conn;
  std::string access_token;
};

// AppError Other "not signed in to TavenoDesk" without a stored "agents" sign-in; a failed
// refresh passes its error through.
RelaySession open_relay_session();

// One presence call with p_on = on. A failure is logged once per process run and never raised.
void report_relay_presence(const db::Conn& conn, const std::string& access_token, bool on,
                           const RelayOptions& options = {});

// Records the id and, when it is new, starts its answer task on the command pool with the
// sign-in and the token current now. A request taken before in this process run is dropped.
void remember_answered_request(const std::shared_ptr<core::AppHandle>& app, const RelayOptions& options,
                               const db::Conn& conn, const std::string& access_token, RelayRequest request);

// The answer task: dispatches the request and writes its outcome into the request's row. A 401
// (a token that expired while the call ran) is met with one fresh sign-in and one more write.
void write_relay_answer(const std::shared_ptr<core::AppHandle>& app, const RelayOptions& options,
                        const db::Conn& conn, const std::string& access_token, const RelayRequest& request);

// Only tools/list and tools/call travel over the relay; mcp_relay_last_request records each
// call handed to the dispatcher.
McpOutcome answer_relay_mcp_request(core::AppHandle& app, const std::string& method,
                                    const nlohmann::json& params, const ToolTable& tools);

// For tests: forgets the request ids taken and whether a presence failure was logged, as a new
// process run starts without either; a desk that runs one test after another in one process
// would otherwise drop a later test's request for an id an earlier one used.
void forget_relay_run_for_tests();

// The supervisor's passes. run() goes on until stop(); the desk never stops it.
class RelaySupervisor {
 public:
  explicit RelaySupervisor(std::shared_ptr<core::AppHandle> app, RelayOptions options = {});
  ~RelaySupervisor();
  RelaySupervisor(const RelaySupervisor&) = delete;
  RelaySupervisor& operator=(const RelaySupervisor&) = delete;

  void run();
  // From any thread: ends the running connection at once and the passes after the current
  // sleep (which runs on core::clock()).
  void stop();

  // One connection from sign-in to its end: none when it ended because the relay was switched
  // off, else the text the status shows after "reconnecting: ". `joined` is set once the
  // channel join is accepted.
  std::optional<std::string> run_relay_connection(const std::string& channel, std::atomic<bool>& joined);

  struct Live;

 private:
  void pass();
  void sleep(std::chrono::milliseconds d);

  std::shared_ptr<core::AppHandle> app_;
  RelayOptions options_;
  std::atomic<bool> stopping_{false};
  std::mutex live_lock_;
  std::shared_ptr<Live> live_;  // guarded by live_lock_: the running connection, if any
  std::chrono::milliseconds backoff_;
  bool presence_reported_ = false;
};

// The desk's relay supervisor, bound to the desk; never returns.
void run_mcp_relay(std::shared_ptr<core::AppHandle> app);

}  // namespace taveno::mcp
