/*
 * Reads, writes and removes one secret per provider in the credential store, and keeps the
 * process-wide hook that obtains a fresh relay secret. Nothing is cached here, so each check or
 * load asks the store again. The hook is shared state behind a mutex, and until one is installed
 * collecting throws.
 */
#include "assistant/ai_credentials.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "core/text.hpp"

namespace taveno::assistant {
namespace {

std::mutex g_collector_mutex;
std::function<void()> g_collector;  // guarded by g_collector_mutex

}  // namespace

bool has_ai_key(const std::string& provider) {
  try {
    // Presence is judged by the optional, not by the text inside it.
    return accounts::credential_store().get(kAiSecretService, provider).has_value();
  } catch (const core::AppError&) {
    return false;
  }
}

std::string load_ai_credential(const std::string& provider) {
  // A throwing get is a store that could not be reached: its Keyring error passes through.
  std::optional<std::string> secret = accounts::credential_store().get(kAiSecretService, provider);
  if (!secret) throw core::AppError::llm("no credentials configured for " + provider);
  return std::move(*secret);
}

void store_ai_credential(const std::string& provider, const std::string& value) {
  // Checked ahead of both store calls, so a refused value leaves the earlier secret in place.
  if (core::holds_line_break_or_nul(value)) throw core::AppError::other(kLineBreakCredentialText);
  if (value.empty()) {
    accounts::credential_store().remove(kAiSecretService, provider);
  } else {
    accounts::credential_store().set(kAiSecretService, provider, value);
  }
}

void install_relay_credential_collector(std::function<void()> collector) {
  std::lock_guard<std::mutex> g(g_collector_mutex);
  g_collector = std::move(collector);
}

void collect_relay_credential() {
  std::function<void()> collector;
  {
    std::lock_guard<std::mutex> g(g_collector_mutex);
    // Working on a copy keeps the function alive if another thread replaces it meanwhile, and lets
    // a collector call install_relay_credential_collector itself without locking the same
    // non-recursive mutex twice.
    collector = g_collector;
  }
  // The collection goes to the network; the lock is not held across it.
  if (!collector) throw core::AppError::other(kSignInForAssistantText);
  collector();
}

nlohmann::ordered_json ai_has_key_command(const core::Args& args, core::Ctx&) {
  return has_ai_key(args.text("provider"));
}

nlohmann::ordered_json ai_set_key_command(const core::Args& args, core::Ctx&) {
  store_ai_credential(args.text("provider"), args.text("key"));
  return nullptr;
}

}  // namespace taveno::assistant
