#pragma once
// The relay's side of the vendor cloud for tests, on the "agents" project of a FakeCloud (one
// TLS port: the project's address names one host for REST and realtime):
//   GET  /realtime/v1/websocket?apikey=…&vsn=1.0.0  the realtime service, Phoenix v1 JSON; every
//        frame is recorded; joins and heartbeats are answered as scripted;
//   POST /rest/v1/rpc/mcp_relay_heartbeat           records p_on;
//   GET  /rest/v1/mcp_relay_requests?…              the missed requests, as scripted ("[]");
//   PATCH /rest/v1/mcp_relay_requests?id=eq.…       an answer (recorded by the server), 204.
// REST calls need the project's key and an access token the project issued and the test has not
// refused; others get 401. Build it before the code under test runs and keep the FakeCloud alive
// longer than it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.hpp"
#include "support/fake_https_server.hpp"

namespace taveno::testkit {

class FakeRelay {
 public:
  enum class Upgrade { Accept, Refuse403, NoAnswer };
  enum class Heartbeats { OnTime, Missing, WrongRef };

  explicit FakeRelay(FakeCloud& cloud);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  void set_upgrade(Upgrade mode);
  // none: joins are accepted; else refused with this `response` object.
  void set_join_refusal(std::optional<nlohmann::json> response);
  // How heartbeats are answered, and how late (real time).
  void set_heartbeats(Heartbeats mode, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The answers of the three REST routes; a PATCH or presence reply is taken after the token
  // check. A delay or drop works as on any FakeHttpsServer reply.
  void set_missed(HttpReply reply);
  void set_presence(HttpReply reply);
  void set_patch(std::function<HttpReply(const RecordedRequest&)> handler);
  // From now on REST calls carrying this token are refused with 401 "JWT expired".
  void refuse_token(const std::string& token);

  // The newest connection's side, once the upgrade was accepted (waits up to `timeout`).
  std::shared_ptr<WsConnection> connection(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A broadcast of one request on the channel the newest connection joined.
  void broadcast(const nlohmann::json& request);
  // The same with the request as text, for one no JSON value of the test kit can hold.
  void broadcast_text(const std::string& request);
  // Sends one Phoenix message on the newest connection: {event, payload, ref null, topic}.
  void send_event(const std::string& event, const std::string& topic, const nlohmann::json& payload);

  // Every frame the desk sent, over every connection, in order.
  std::vector<WsFrame> frames() const;
  // The text frames only, as received.
  std::vector<std::string> texts() const;
  // Waits (real time) until `done` holds for the frames received so far.
  bool wait_frames(const std::function<bool(const std::vector<WsFrame>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Texts whose event is `event`.
  std::vector<nlohmann::json> messages(const std::string& event) const;
  bool wait_messages(const std::string& event, std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The upgrade requests read so far.
  std::size_t upgrades() const;

  std::vector<bool> presence() const;
  bool wait_presence(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<RecordedRequest> patches() const;
  bool wait_patches(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<RecordedRequest> missed_fetches() const;

  // The key the websocket address carries, and that address's target for this fake.
  std::string upgrade_target() const;

 private:
  void on_frame(WsConnection& ws, const WsFrame& frame);
  std::optional<HttpReply> refused(const RecordedRequest& req) const;

  FakeCloud& cloud_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Upgrade upgrade_ = Upgrade::Accept;
  std::optional<nlohmann::json> join_refusal_;
  Heartbeats heartbeats_ = Heartbeats::OnTime;
  std::chrono::milliseconds heartbeat_delay_{0};
  HttpReply missed_ = HttpReply::json(200, "[]");
  HttpReply presence_reply_ = HttpReply::text(204, "");
  std::function<HttpReply(const RecordedRequest&)> patch_;
  std::set<std::string> refused_tokens_;
  std::weak_ptr<WsConnection> newest_;
  std::string topic_;
  std::vector<WsFrame> frames_;
  std::vector<bool> presence_;
  std::size_t upgrades_ = 0;
};

}  // namespace taveno::testkit
