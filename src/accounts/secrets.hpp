#pragma once
// The mail-password entries of the credential store and the process-wide store they go to.
// Every call opens the entry afresh, so a change made by one call is seen by the next. The calls
// block on the platform's store: never make them under the store lock.
#include <memory>
#include <string>

#include "platform/credential_store.hpp"

namespace taveno::accounts {

// The service under which the mail passwords, the CalDAV passwords ("caldav-" + account id) and
// the passwords under test ("__test__" + address) are kept.
inline constexpr const char* kMailSecretService = "TavenoMail";
inline constexpr const char* kNoEntryText = "No matching entry found in secure storage";

// The store every account secret goes to: the Secret Service unless one was installed.
platform::CredentialStore& credential_store();
// Replaces the process-wide store (tests install an in-memory one); null puts the default back.
void install_credential_store(std::shared_ptr<platform::CredentialStore> store);

// The secret of `user`; a missing entry is AppError Keyring kNoEntryText.
std::string read_account_secret(const std::string& user);
// Creates the entry or replaces its secret, stored exactly as given.
void store_account_secret(const std::string& user, const std::string& secret);
// Removes the entry; a missing one counts as removed.
void delete_account_secret(const std::string& user);

}  // namespace taveno::accounts
