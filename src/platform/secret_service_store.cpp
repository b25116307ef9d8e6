#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <cassert>

#include "core/app_error.hpp"
#include "core/store_lock_marker.hpp"

namespace taveno::platform {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"com.tavenolabs.tavenomail.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// A bus or service that cannot be reached is told apart from a refusal by the service itself
// (a locked collection, a dismissed prompt), so the user knows whether a keyring is running.
[[noreturn]] void throw_keyring(GError* error) {
  std::string message = error->message ? error->message : "";
  const bool unreachable =
      error->domain == G_DBUS_ERROR || (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED);
  g_error_free(error);
  throw core::AppError::keyring(unreachable ? "Couldn't access platform secure storage: " + message
                                            : "Platform secure storage failure: " + message);
}

void assert_no_store_lock() {
  assert(!core::holds_store_lock() && "credential store called under the store lock");
}

}  // namespace

std::optional<std::string> SecretServiceStore::get(const std::string& service, const std::string& user) {
  assert_no_store_lock();
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service",
                                              service.c_str(), "user", user.c_str(), nullptr);
  if (error) {
    if (secret) secret_password_free(secret);
    throw_keyring(error);
  }
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

void SecretServiceStore::set(const std::string& service, const std::string& user, const std::string& secret) {
  assert_no_store_lock();
  GError* error = nullptr;
  const std::string label = user + " (" + service + ")";
  secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                             nullptr, &error, "service", service.c_str(), "user", user.c_str(), nullptr);
  if (error) throw_keyring(error);
}

void SecretServiceStore::remove(const std::string& service, const std::string& user) {
  assert_no_store_lock();
  GError* error = nullptr;
  // False without an error means there was nothing to remove, which is no failure.
  secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service.c_str(), "user",
                             user.c_str(), nullptr);
  if (error) throw_keyring(error);
}

}  // namespace taveno::platform
