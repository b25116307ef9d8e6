#pragma once
// The credential store on the Secret Service (libsecret): one item per (service, user) in the
// default collection, found by the string attributes "service" and "user". Every call goes to
// the service afresh; nothing is kept in the process. The calls block and run on the calling
// worker thread; never call them under the store lock.
#include <optional>
#include <string>

#include "platform/credential_store.hpp"

namespace taveno::platform {

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> get(const std::string& service, const std::string& user) override;
  void set(const std::string& service, const std::string& user, const std::string& secret) override;
  void remove(const std::string& service, const std::string& user) override;
};

}  // namespace taveno::platform
