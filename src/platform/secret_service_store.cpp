/*
 * Keeps passwords in the desktop's Secret Service through libsecret, each found again by its
 * service and user attributes. The three store methods first assert that the store lock is not
 * held, then make a blocking call and turn a GError into a keyring AppError. A failed save gets
 * one more look at the bus, so that a keyring without a default collection is reported with advice
 * instead of the raw error.
 */
#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <cassert>

#include "core/app_error.hpp"
#include "core/store_lock_marker.hpp"

namespace taveno::platform {
namespace {

// Static because libsecret gets a pointer to it on each call. With SECRET_SCHEMA_NONE the schema
// name is matched as well as the attributes, so changing the name or an attribute key would leave
// passwords already saved unfound. The entry with a null name ends the attribute list.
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
  // Takes ownership of `error`: text and domain are read before it is freed, and callers must not
  // touch it afterwards. A cancelled G_IO_ERROR counts as a refusal, any other G_IO_ERROR as
  // unreachable.
  std::string message = error->message ? error->message : "";
  const bool unreachable =
      error->domain == G_DBUS_ERROR || (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED);
  g_error_free(error);
  throw core::AppError::keyring(unreachable ? "Couldn't access platform secure storage: " + message
                                            : "Platform secure storage failure: " + message);
}

constexpr const char* kNoDefaultCollectionText =
    "The system keyring has no default collection to keep the password in; unlocking or creating the "
    "login keyring (in Passwords and Keys, for example) mends this.";

// A keyring started without a login keyring answers a save into the default collection with
// the bus path of a collection that is not there. Asked directly, its default alias names no
// collection it has: that is the case the user can mend.
bool default_collection_missing() {
  // Runs after a save has failed, so its own failures are swallowed: no service or no answer to
  // either call gives false, and the caller then reports the error of the save itself.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    g_clear_error(&error);
    return false;
  }
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
  const gchar* name = g_dbus_proxy_get_name(proxy);
  const gchar* object = g_dbus_proxy_get_object_path(proxy);
  GVariant* alias = g_dbus_connection_call_sync(
      bus, name, object, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  GVariant* listed =
      g_dbus_connection_call_sync(bus, name, object, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  bool missing = false;
  if (alias && listed) {
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    GVariant* collections = nullptr;
    g_variant_get(listed, "(v)", &collections);
    // Missing until a listed collection has the alias's path. An unset alias reads as "/", which
    // no collection has, so the answer stays true, as it does for an empty list. `path` and `each`
    // borrow from the variants, which are therefore released only after the loop.
    missing = true;
    GVariantIter iter;
    g_variant_iter_init(&iter, collections);
    const gchar* each = nullptr;
    while (g_variant_iter_next(&iter, "&o", &each))
      if (g_strcmp0(each, path) == 0) missing = false;
    g_variant_unref(collections);
  }
  if (alias) g_variant_unref(alias);
  if (listed) g_variant_unref(listed);
  g_object_unref(service);
  return missing;
}

void assert_no_store_lock() {
  // The calls that follow can block for as long as the keyring waits for the user to unlock it.
  // Checked only in builds that keep assert.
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
  // No error and no secret means that nothing is stored for this pair, which callers can tell from
  // a failure.
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

void SecretServiceStore::set(const std::string& service, const std::string& user, const std::string& secret) {
  assert_no_store_lock();
  GError* error = nullptr;
  // Only a name for people browsing the keyring, such as "ann (mail)" for user "ann" and service
  // "mail"; lookups go by the attributes. Saving again under the same pair replaces the stored
  // password.
  const std::string label = user + " (" + service + ")";
  secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                             nullptr, &error, "service", service.c_str(), "user", user.c_str(), nullptr);
  // The extra bus calls are made only once a save has failed. This branch frees `error` itself
  // because it throws its own text instead of passing the error to throw_keyring.
  if (error && default_collection_missing()) {
    g_error_free(error);
    throw core::AppError::keyring(kNoDefaultCollectionText);
  }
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
