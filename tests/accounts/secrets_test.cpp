/*
 * Runs the account secret functions against an installed credential store and checks what they
 * return and which error text they raise. One shared routine holds the rules, and both the
 * in-memory store and the Secret Service store must pass it. Each test installs its own
 * stack-allocated store and removes it again before that store goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "core/env_guard.hpp"
#include "platform/secret_service_store.hpp"
#include "support/keyring.hpp"
#include "support/memory_credential_store.hpp"

namespace taveno::accounts {
namespace {

// Returns the error text, or a marker that matches no expected message when nothing was thrown.
// Exceptions other than AppError pass through to the test.
std::string keyring_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::Keyring);
    return e.text();
  }
  return "(no error)";
}

// The behaviour every credential store must show to the account code.
void check_entry_rules(platform::CredentialStore& store) {
  // The empty deleter is needed because the caller owns the store.
  install_credential_store(std::shared_ptr<platform::CredentialStore>(&store, [](auto*) {}));

  EXPECT_EQ(keyring_text([] { read_account_secret("nobody@example.org"); }),
            "keychain error: No matching entry found in secure storage");
  // Unlike a read, deleting a missing entry succeeds.
  EXPECT_NO_THROW(delete_account_secret("nobody@example.org"));

  store_account_secret("ann@example.org", "first");
  store_account_secret("ann@example.org", "second");
  EXPECT_EQ(read_account_secret("ann@example.org"), "second");

  // The user name is kept as given: another letter case is another entry.
  store_account_secret("Ann@Shop.com", "mixed");
  EXPECT_EQ(read_account_secret("Ann@Shop.com"), "mixed");
  EXPECT_EQ(keyring_text([] { read_account_secret("ann@shop.com"); }),
            "keychain error: No matching entry found in secure storage");

  // The piece is 16 bytes in UTF-8, so 256 rounds give exactly 4096 bytes.
  std::string long_secret;
  while (long_secret.size() < 4096) long_secret += "Grüße, 秘密 ";
  store_account_secret("long@example.org", long_secret);
  EXPECT_EQ(read_account_secret("long@example.org"), long_secret);

  // The same user under another service is a separate entry.
  store.set("TavenoDesk-Microsoft", "ann@example.org", "token");
  EXPECT_EQ(read_account_secret("ann@example.org"), "second");
  delete_account_secret("ann@example.org");
  // Asks the store directly, since the account functions take no service name.
  EXPECT_EQ(store.get("TavenoDesk-Microsoft", "ann@example.org"), std::optional<std::string>("token"));
  EXPECT_EQ(keyring_text([] { read_account_secret("ann@example.org"); }),
            "keychain error: No matching entry found in secure storage");

  install_credential_store(nullptr);
}

TEST(AccountSecrets, EntryRulesInMemory) {
  testkit::MemoryCredentialStore store;
  check_entry_rules(store);
}

TEST(AccountSecrets, EntryRulesOnGnomeKeyring) {
  testkit::Keyring keyring;
  platform::SecretServiceStore store;
  check_entry_rules(store);
}

TEST(AccountSecrets, UnreachableSessionBusIsReported) {
  core::test::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/taveno-test-bus");
  platform::SecretServiceStore store;
  install_credential_store(std::shared_ptr<platform::CredentialStore>(&store, [](auto*) {}));
  const std::string text = keyring_text([] { read_account_secret("ann@example.org"); });
  // Only the start is fixed; the rest describes the underlying failure.
  EXPECT_EQ(text.rfind("keychain error: Couldn't access platform secure storage: ", 0), 0u) << text;
  install_credential_store(nullptr);
}

}  // namespace
}  // namespace taveno::accounts
