/*
 * Plays the relay on the cloud's agents server: the constructor installs the WebSocket route and
 * the REST routes, whose lambdas run on the server thread, while the test scripts answers through
 * the setters and reads back what was recorded. One mutex guards both the script and the records,
 * and new arrivals signal cv_ so that the waiting calls wake. Client frames pass through on_frame,
 * which remembers the topic of the latest join; broadcasts reuse that topic, so the client must
 * have joined first. Answers sent by PATCH and fetches of missed requests are read from the
 * server's own request log.
 */
#include "support/fake_relay.hpp"

#include <algorithm>

namespace taveno::testkit {
namespace {

using nlohmann::json;

// `ref` is a JSON value rather than a string, so a client's ref goes back with the type it came
// with, and a message the server starts can carry null.
json phoenix(const std::string& event, const std::string& topic, json payload, json ref) {
  return json{{"event", event}, {"payload", std::move(payload)}, {"ref", std::move(ref)}, {"topic", topic}};
}

}  // namespace

FakeRelay::FakeRelay(FakeCloud& cloud) : cloud_(cloud) {
  FakeHttpsServer& server = cloud_.agents;
  WsRoute route;
  route.upgrade = [this](const RecordedRequest&) -> std::optional<HttpReply> {
    std::lock_guard<std::mutex> g(m_);
    // Counted before the mode is looked at, so refused and unanswered upgrades show in upgrades()
    // too.
    ++upgrades_;
    cv_.notify_all();
    if (upgrade_ == Upgrade::Refuse403) return HttpReply::text(403, "forbidden");
    if (upgrade_ == Upgrade::NoAnswer) {
      HttpReply never = HttpReply::text(500, "");
      // The delay outlasts a test, so the client has to give up by its own timeout.
      never.delay = std::chrono::hours(1);
      return never;
    }
    return std::nullopt;
  };
  route.opened = [this](std::shared_ptr<WsConnection> ws) {
    std::lock_guard<std::mutex> g(m_);
    // Held weakly: the fake doesn't keep a closed connection alive, and connection() then waits
    // for the next one. A reconnect simply replaces the pointer.
    newest_ = ws;
    cv_.notify_all();
  };
  route.frame = [this](WsConnection& ws, const WsFrame& frame) { on_frame(ws, frame); };
  server.on_websocket("/realtime/v1/websocket", std::move(route));

  server.on_path("POST", "/rest/v1/rpc/mcp_relay_heartbeat", [this](const RecordedRequest& req) {
    // Must come before the lock below, because refused() takes m_ itself and the mutex is not
    // recursive.
    if (auto refusal = refused(req)) return *refusal;
    // With exceptions off, malformed JSON gives a discarded value that fails is_object(); nothing
    // is recorded then, but the scripted reply still goes out.
    const json body = json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> g(m_);
    if (body.is_object() && body.contains("p_on") && body["p_on"].is_boolean())
      presence_.push_back(body["p_on"]);
    cv_.notify_all();
    return presence_reply_;
  });
  server.on_path("GET", "/rest/v1/mcp_relay_requests", [this](const RecordedRequest& req) {
    if (auto refusal = refused(req)) return *refusal;
    std::lock_guard<std::mutex> g(m_);
    return missed_;
  });
  server.on_path("PATCH", "/rest/v1/mcp_relay_requests", [this](const RecordedRequest& req) {
    if (auto refusal = refused(req)) return *refusal;
    std::function<HttpReply(const RecordedRequest&)> handler;
    {
      std::lock_guard<std::mutex> g(m_);
      // Copied out so that the handler runs without m_ held and may call this fake's own methods
      // without deadlock.
      handler = patch_;
    }
    return handler ? handler(req) : HttpReply::text(204, "");
  });
}

FakeRelay::~FakeRelay() = default;

// Returns the 401 to send, or none when the call may proceed. A missing apikey header compares
// unequal to the key and is refused as well.
std::optional<HttpReply> FakeRelay::refused(const RecordedRequest& req) const {
  if (req.header("apikey") != cloud_.anon_key(Project::Agents))
    return HttpReply::json(401, R"({"message":"No API key found in request"})");
  const std::string bearer = req.header("Authorization").value_or("");
  // "Bearer " is 7 characters, so "Bearer abc" yields "abc". Any other scheme yields an empty
  // token, which fails the prefix test below.
  const std::string token = bearer.rfind("Bearer ", 0) == 0 ? bearer.substr(7) : std::string();
  const std::vector<std::string> issued = cloud_.secrets();
  // Being among the issued secrets is not enough: the token must also carry the agents access
  // prefix.
  const bool known =
      token.rfind("AGENTSACCESS", 0) == 0 && std::find(issued.begin(), issued.end(), token) != issued.end();
  std::lock_guard<std::mutex> g(m_);
  if (!known || refused_tokens_.contains(token)) return HttpReply::json(401, R"({"message":"JWT expired"})");
  return std::nullopt;
}

// Records the frame and picks a reply under the lock, then sends it after the lock is released.
// Joins are answered at once; only heartbeat replies can be delayed.
void FakeRelay::on_frame(WsConnection& ws, const WsFrame& frame) {
  std::optional<std::string> reply;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> g(m_);
    // Stored before any filtering, so control frames and malformed texts also reach frames() and
    // wake the waiters.
    frames_.push_back(frame);
    cv_.notify_all();
    if (frame.kind != WsFrame::Kind::Text) return;
    const json message = json::parse(frame.data, nullptr, false);
    if (!message.is_object() || !message.contains("event") || !message["event"].is_string()) return;
    const std::string event = message["event"];
    const json ref = message.value("ref", json());
    const std::string topic = message.value("topic", std::string());
    if (event == "phx_join") {
      // Remembered even when the join is refused, so a later broadcast still names this topic.
      topic_ = topic;
      reply = (join_refusal_
                   ? phoenix("phx_reply", topic, {{"response", *join_refusal_}, {"status", "error"}}, ref)
                   : phoenix("phx_reply", topic, {{"response", json::object()}, {"status", "ok"}}, ref))
                  .dump();
    } else if (event == "heartbeat") {
      if (heartbeats_ == Heartbeats::Missing) return;
      const json answered = heartbeats_ == Heartbeats::WrongRef ? json("999") : ref;
      reply =
          phoenix("phx_reply", "phoenix", {{"response", json::object()}, {"status", "ok"}}, answered).dump();
      delay = heartbeat_delay_;
    }
  }
  if (!reply) return;
  if (delay.count() > 0) {
    // `later` runs only while the connection lives, which keeps the captured reference valid; the
    // text is copied because `reply` is gone by then.
    ws.later(delay, [&ws, text = *reply] { ws.send_text(text); });
  } else {
    ws.send_text(*reply);
  }
}

void FakeRelay::set_upgrade(Upgrade mode) {
  std::lock_guard<std::mutex> g(m_);
  upgrade_ = mode;
}

void FakeRelay::set_join_refusal(std::optional<json> response) {
  std::lock_guard<std::mutex> g(m_);
  join_refusal_ = std::move(response);
}

void FakeRelay::set_heartbeats(Heartbeats mode, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(m_);
  heartbeats_ = mode;
  heartbeat_delay_ = delay;
}

void FakeRelay::set_missed(HttpReply reply) {
  std::lock_guard<std::mutex> g(m_);
  missed_ = std::move(reply);
}

void FakeRelay::set_presence(HttpReply reply) {
  std::lock_guard<std::mutex> g(m_);
  presence_reply_ = std::move(reply);
}

void FakeRelay::set_patch(std::function<HttpReply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> g(m_);
  patch_ = std::move(handler);
}

void FakeRelay::refuse_token(const std::string& token) {
  std::lock_guard<std::mutex> g(m_);
  refused_tokens_.insert(token);
}

// Returns at once if a connection is already live, and null when the timeout passes without one.
std::shared_ptr<WsConnection> FakeRelay::connection(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait_for(lk, timeout, [&] { return newest_.lock() != nullptr; });
  return newest_.lock();
}

void FakeRelay::broadcast(const json& request) {
  std::string topic;
  {
    std::lock_guard<std::mutex> g(m_);
    // Copied in its own scope because send_event goes through connection(), which locks m_ again.
    topic = topic_;
  }
  send_event("broadcast", topic, {{"event", "request"}, {"payload", request}, {"type", "broadcast"}});
}

// Splices the request in unparsed, so it may be text that no parser would accept. Only the topic
// is quoted and escaped, through json(topic).dump().
void FakeRelay::broadcast_text(const std::string& request) {
  std::string topic;
  {
    std::lock_guard<std::mutex> g(m_);
    topic = topic_;
  }
  if (auto ws = connection())
    ws->send_text(R"({"event":"broadcast","payload":{"event":"request","payload":)" + request +
                  R"(,"type":"broadcast"},"ref":null,"topic":)" + json(topic).dump() + "}");
}

// Sends nothing if no connection turns up within the default timeout of connection().
void FakeRelay::send_event(const std::string& event, const std::string& topic, const json& payload) {
  if (auto ws = connection()) ws->send_text(phoenix(event, topic, payload, nullptr).dump());
}

std::vector<WsFrame> FakeRelay::frames() const {
  std::lock_guard<std::mutex> g(m_);
  return frames_;
}

std::vector<std::string> FakeRelay::texts() const {
  std::vector<std::string> out;
  for (const WsFrame& f : frames())
    if (f.kind == WsFrame::Kind::Text) out.push_back(f.data);
  return out;
}

// `done` is called with m_ held, so it must not call frames(), texts() or other methods here that
// lock it.
bool FakeRelay::wait_frames(const std::function<bool(const std::vector<WsFrame>&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return done(frames_); });
}

std::vector<json> FakeRelay::messages(const std::string& event) const {
  std::vector<json> out;
  for (const std::string& text : texts()) {
    json message = json::parse(text, nullptr, false);
    if (message.is_object() && message.value("event", std::string()) == event)
      out.push_back(std::move(message));
  }
  return out;
}

// Counts from the first frame ever recorded, not from the time of the call: to await a second
// join, pass n = 2. The parsing is repeated here because messages() would lock m_ again.
bool FakeRelay::wait_messages(const std::string& event, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  return wait_frames(
      [&](const std::vector<WsFrame>& frames) {
        std::size_t count = 0;
        for (const WsFrame& f : frames) {
          if (f.kind != WsFrame::Kind::Text) continue;
          json message = json::parse(f.data, nullptr, false);
          if (message.is_object() && message.value("event", std::string()) == event) ++count;
        }
        return count >= n;
      },
      timeout);
}

std::size_t FakeRelay::upgrades() const {
  std::lock_guard<std::mutex> g(m_);
  return upgrades_;
}

std::vector<bool> FakeRelay::presence() const {
  std::lock_guard<std::mutex> g(m_);
  return presence_;
}

// Counts reports of either value, true and false alike.
bool FakeRelay::wait_presence(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return presence_.size() >= n; });
}

// Includes PATCH requests that were refused with 401, since the server records what it reads
// whatever the answer.
std::vector<RecordedRequest> FakeRelay::patches() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : cloud_.agents.requests())
    if (r.method == "PATCH") out.push_back(std::move(r));
  return out;
}

// Polls every 10 ms, as the server's log doesn't signal cv_. The count is checked before the
// deadline, so a zero timeout still succeeds when enough have arrived.
bool FakeRelay::wait_patches(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (patches().size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<RecordedRequest> FakeRelay::missed_fetches() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : cloud_.agents.requests())
    if (r.method == "GET" && r.path() == "/rest/v1/mcp_relay_requests") out.push_back(std::move(r));
  return out;
}

std::string FakeRelay::upgrade_target() const {
  return "/realtime/v1/websocket?apikey=" + cloud_.anon_key(Project::Agents) + "&vsn=1.0.0";
}

}  // namespace taveno::testkit
