#pragma once
// The Google calendar credentials kept in the credential store under "TavenoMail-GCal".
#include <string>

#include "platform/credential_store.hpp"

namespace taveno::calendar {

inline constexpr const char* kGoogleSecretService = "TavenoMail-GCal";

// The entry `name` ("refresh_token", "client_id", "client_secret"). A missing entry is AppError
// Calendar "Google Calendar isn't connected (<name> missing)"; a store failure is its own
// AppError Keyring.
std::string read_google_secret(platform::CredentialStore& store, const std::string& name);

// Deletes the entry `name`; a missing entry or a store failure is ignored.
void delete_google_secret(platform::CredentialStore& store, const std::string& name);

// Deletes "refresh_token", "client_id" and "client_secret", one after the other; failures are
// ignored so that one unreadable entry does not keep the others.
void forget_google_secrets(platform::CredentialStore& store);

}  // namespace taveno::calendar
