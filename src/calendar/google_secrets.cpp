/*
 * Reads and deletes the Google entries in a credential store that the caller passes in, turning an
 * absent entry into an error on reading and into nothing on deleting.
 */
#include "calendar/google_secrets.hpp"

#include "core/app_error.hpp"

namespace taveno::calendar {

std::string read_google_secret(platform::CredentialStore& store, const std::string& name) {
  std::optional<std::string> v = store.get(kGoogleSecretService, name);
  // Only an absent entry counts as missing; one holding "" is returned as it is.
  if (!v) throw core::AppError::calendar("Google Calendar isn't connected (" + name + " missing)");
  return *v;
}

void delete_google_secret(platform::CredentialStore& store, const std::string& name) {
  try {
    store.remove(kGoogleSecretService, name);
  } catch (const std::exception&) {
    // Ignored by design: the next sign-in replaces whatever is left.
  }
}

void forget_google_secrets(platform::CredentialStore& store) {
  for (const char* name : {"refresh_token", "client_id", "client_secret"}) delete_google_secret(store, name);
}

}  // namespace taveno::calendar
