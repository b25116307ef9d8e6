#pragma once
// The language-model relay for the assistant's tests: the vendor site of the cloud's fake, where
// each test scripts "/api/relay/chat" and "/api/relay/embed", the relay credential in an
// in-memory credential store, and a stand-in for the cloud's collector of a fresh credential that
// counts its calls and either stores a new credential or fails with a given error.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "assistant/ai_credentials.hpp"
#include "assistant/assistant_desk.hpp"
#include "core/app_error.hpp"
#include "support/fake_cloud.hpp"
#include "support/memory_credential_store.hpp"

namespace taveno::assistant::testing {

inline constexpr const char* kChatPath = "/api/relay/chat";
inline constexpr const char* kEmbedPath = "/api/relay/embed";

struct StandInCollector {
  std::atomic<int> calls{0};
  std::string fresh = "tok-2";            // stored under "relay" by each call
  std::optional<core::AppError> failure;  // thrown instead, when set
};

struct RelayDesk : AssistantDesk {
  std::shared_ptr<testkit::MemoryCredentialStore> store = std::make_shared<testkit::MemoryCredentialStore>();
  std::shared_ptr<StandInCollector> collector = std::make_shared<StandInCollector>();
  testkit::FakeCloud cloud;

  RelayDesk() {
    cloud.install();
    accounts::install_credential_store(store);
    store->put(kAiSecretService, kRelayProvider, "tok-1");
    install_stand_in();
  }
  ~RelayDesk() {
    install_relay_credential_collector(nullptr);
    accounts::install_credential_store(nullptr);
  }

  void install_stand_in() {
    install_relay_credential_collector([c = collector, s = store] {
      ++c->calls;
      if (c->failure) throw *c->failure;
      s->put(kAiSecretService, kRelayProvider, c->fresh);
    });
  }
  void no_relay_entry() { store->remove(kAiSecretService, kRelayProvider); }

  testkit::FakeHttpsServer& server() { return cloud.vendor; }
  std::size_t posts(const char* path = kChatPath) { return server().requests_to("POST", path).size(); }
  int collections() const { return collector->calls.load(); }

  // A chat request as the page sends it, with `extra` merged over it.
  static nlohmann::json chat_request(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json req = {{"provider", "relay"},
                          {"model", "moxel-1"},
                          {"messages", {{{"role", "user"}, {"content", "Hello"}}}}};
    req.update(extra);
    return req;
  }
  testkit::Outcome chat(const nlohmann::json& req = chat_request()) {
    return desk.call("ai_chat", {{"req", req}});
  }
  testkit::Outcome embed(const std::vector<std::string>& texts, const std::string& provider = "relay") {
    return desk.call("ai_embed", {{"provider", provider}, {"texts", texts}});
  }

  // The page's text of a failed outcome.
  static std::string error_text(const testkit::Outcome& out) {
    EXPECT_FALSE(out.ok) << out.text;
    const nlohmann::json text = nlohmann::json::parse(out.text, nullptr, false);
    return text.is_string() ? text.get<std::string>() : out.text;
  }

  static std::string log() { return testkit::debug_log_text(); }
};

}  // namespace taveno::assistant::testing
