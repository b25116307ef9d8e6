#pragma once
// The operating system's credential store: one secret per (service, user).
#include <optional>
#include <string>

namespace taveno::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, or nullopt when there is no entry. Failures throw AppError Keyring.
  virtual std::optional<std::string> get(const std::string& service, const std::string& user) = 0;
  // Creates or replaces the entry. Failures throw AppError Keyring.
  virtual void set(const std::string& service, const std::string& user, const std::string& secret) = 0;
  // Removes the entry; removing an absent entry is no failure. Failures throw AppError Keyring.
  virtual void remove(const std::string& service, const std::string& user) = 0;
};

}  // namespace taveno::platform
