/*
 * Holds the one process-wide credential store and reads, writes and removes mail secrets through
 * it. The store is created on first use unless one was installed before.
 */
#include "accounts/secrets.hpp"

#include <mutex>

#include "core/app_error.hpp"
#include "platform/secret_service_store.hpp"

namespace taveno::accounts {
namespace {

std::mutex g_store_mutex;
std::shared_ptr<platform::CredentialStore> g_store;

std::shared_ptr<platform::CredentialStore> current_store() {
  // The lock covers both the test and the creation, so two first callers get the same store.
  std::lock_guard<std::mutex> g(g_store_mutex);
  if (!g_store) g_store = std::make_shared<platform::SecretServiceStore>();
  return g_store;
}

}  // namespace

// The reference carries no ownership; do not keep it across install_credential_store, which may
// destroy the old store.
platform::CredentialStore& credential_store() {
  // The installed store lives for the process (a test swaps it only between cases).
  return *current_store();
}

void install_credential_store(std::shared_ptr<platform::CredentialStore> store) {
  std::lock_guard<std::mutex> g(g_store_mutex);
  g_store = std::move(store);
}

std::string read_account_secret(const std::string& user) {
  // The shared pointer lasts for the whole call, so a swap meanwhile cannot destroy this store.
  std::optional<std::string> secret = current_store()->get(kMailSecretService, user);
  if (!secret) throw core::AppError::keyring(kNoEntryText);
  return *secret;
}

void store_account_secret(const std::string& user, const std::string& secret) {
  current_store()->set(kMailSecretService, user, secret);
}

void delete_account_secret(const std::string& user) {
  current_store()->remove(kMailSecretService, user);
}

}  // namespace taveno::accounts
