// The AI credential entries through the desk's commands, on the in-memory store and on a real
// gnome-keyring, and the seam through which the cloud sign-in supplies the relay credential.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "accounts/secrets.hpp"
#include "assistant/ai_credentials.hpp"
#include "assistant/assistant_desk.hpp"
#include "core/app_error.hpp"
#include "platform/secret_service_store.hpp"
#include "support/keyring.hpp"
#include "support/memory_credential_store.hpp"

namespace taveno::assistant {
namespace {

using nlohmann::json;
using testing::AssistantDesk;

core::AppError error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const core::AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return core::AppError::other("(no error)");
}

struct InstalledStore {
  explicit InstalledStore(platform::CredentialStore& store) {
    accounts::install_credential_store(std::shared_ptr<platform::CredentialStore>(&store, [](auto*) {}));
  }
  ~InstalledStore() { accounts::install_credential_store(nullptr); }
};

// What every credential store must show through the two commands and the two readers.
void check_entry_rules(platform::CredentialStore& store) {
  InstalledStore installed(store);
  AssistantDesk t;
  auto has = [&](const std::string& provider) { return t.answer("ai_has_key", {{"provider", provider}}); };
  auto set = [&](const std::string& provider, const std::string& key) {
    EXPECT_EQ(t.answer("ai_set_key", {{"provider", provider}, {"key", key}}), "null");
  };

  // Clearing a name that has no entry succeeds and leaves none.
  set("relay", "");
  EXPECT_EQ(has("relay"), "false");
  EXPECT_FALSE(store.get(kAiSecretService, "relay"));

  core::AppError missing = error_of([] { load_ai_credential("x"); });
  EXPECT_EQ(missing.kind(), core::ErrorKind::Llm);
  EXPECT_EQ(missing.text(), "llm error: no credentials configured for x");

  // The secret is kept exactly: a lone blank is a credential, not an empty one.
  set("relay", " ");
  EXPECT_EQ(has("relay"), "true");
  EXPECT_EQ(load_ai_credential("relay"), " ");

  set("relay", "tok-1");
  set("relay", "tok-2");
  EXPECT_EQ(load_ai_credential("relay"), "tok-2");
  // Another provider name is its own entry; the relay's stays.
  set("legacy", "other");
  EXPECT_EQ(load_ai_credential("legacy"), "other");
  set("legacy", "");
  EXPECT_EQ(has("legacy"), "false");
  EXPECT_EQ(load_ai_credential("relay"), "tok-2");

  // The entry is written under the assistant's service only.
  EXPECT_FALSE(store.get(accounts::kMailSecretService, "relay"));
  set("relay", "");
  EXPECT_EQ(has("relay"), "false");
  EXPECT_EQ(error_of([] { load_ai_credential("relay"); }).text(),
            "llm error: no credentials configured for relay");
}

TEST(AiCredentials, EntryRulesInMemory) {
  testkit::MemoryCredentialStore store;
  check_entry_rules(store);
}

TEST(AiCredentials, EntryRulesOnGnomeKeyring) {
  testkit::Keyring keyring;
  platform::SecretServiceStore store;
  check_entry_rules(store);
}

TEST(AiCredentials, AnUnreachableStoreIsAKeychainErrorOrFalse) {
  testkit::MemoryCredentialStore store;
  store.put(kAiSecretService, "relay", "secret-token");
  store.set_unavailable(true);
  InstalledStore installed(store);
  AssistantDesk t;

  const std::string set_text = t.fails("ai_set_key", {{"provider", "relay"}, {"key", "secret-token-2"}});
  EXPECT_EQ(set_text, std::string("keychain error: ") + testkit::MemoryCredentialStore::kUnavailableText);
  EXPECT_EQ(t.fails("ai_set_key", {{"provider", "relay"}, {"key", ""}}), set_text);
  EXPECT_EQ(t.answer("ai_has_key", {{"provider", "relay"}}), "false");

  core::AppError load = error_of([] { load_ai_credential("relay"); });
  EXPECT_EQ(load.kind(), core::ErrorKind::Keyring);
  EXPECT_EQ(load.text().find("secret-token"), std::string::npos);
  store.set_unavailable(false);
  EXPECT_EQ(store.get(kAiSecretService, "relay"), std::optional<std::string>("secret-token"));
}

// A credential goes out as a header value: one holding a line break or NUL would add header
// lines of its own, so it is refused and the stored one stays.
TEST(AiCredentials, AKeyHoldingALineBreakOrNulIsRefused) {
  testkit::MemoryCredentialStore store;
  store.put(kAiSecretService, "relay", "stored-token");
  InstalledStore installed(store);
  AssistantDesk t;
  for (const std::string& key : {std::string("tok\r\nX-A: 1"), std::string("tok\nX-A: 1"),
                                 std::string("tok\r"), std::string("to\0k", 4)}) {
    EXPECT_EQ(t.fails("ai_set_key", {{"provider", "relay"}, {"key", key}}), kLineBreakCredentialText);
  }
  EXPECT_EQ(store.get(kAiSecretService, "relay"), std::optional<std::string>("stored-token"));
}

TEST(AiCredentials, ArgumentsAreTheBridgesToCheck) {
  AssistantDesk t;
  for (const json& args :
       {json{{"provider", "relay"}}, json{{"provider", 1}, {"key", "k"}}, json::object()}) {
    EXPECT_FALSE(t.desk.call("ai_set_key", args).ok) << args.dump();
  }
  EXPECT_FALSE(t.desk.call("ai_has_key", json::object()).ok);
}

TEST(RelayCredentialCollector, WithoutOneTheDeskAsksForTheSignIn) {
  install_relay_credential_collector(nullptr);
  core::AppError e = error_of([] { collect_relay_credential(); });
  EXPECT_EQ(e.kind(), core::ErrorKind::Other);
  EXPECT_EQ(e.text(), "Sign in to TavenoDesk to use the assistant.");

  int calls = 0;
  install_relay_credential_collector([&] { ++calls; });
  collect_relay_credential();
  collect_relay_credential();
  EXPECT_EQ(calls, 2);
  install_relay_credential_collector([] { throw core::AppError::refused("Your sign-in has expired."); });
  EXPECT_EQ(error_of([] { collect_relay_credential(); }).text(), "Your sign-in has expired.");
  install_relay_credential_collector(nullptr);
  EXPECT_EQ(error_of([] { collect_relay_credential(); }).kind(), core::ErrorKind::Other);
}

}  // namespace
}  // namespace taveno::assistant
