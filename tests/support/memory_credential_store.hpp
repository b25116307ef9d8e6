#pragma once
// An in-memory credential store for tests. A switch makes every call fail the way an unreachable
// Secret Service does (AppError Keyring), and every call is logged so a test can check what the
// code under test asked for, e.g. that a secret was removed with its account.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store.hpp"

namespace taveno::testkit {

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  enum class Op { Get, Set, Remove };
  struct Call {
    Op op;
    std::string service;
    std::string user;
    bool operator==(const Call&) const = default;
  };

  // The detail of the failure every call throws while unavailable.
  static constexpr const char* kUnavailableText =
      "The name org.freedesktop.secrets was not provided by any .service files";

  std::optional<std::string> get(const std::string& service, const std::string& user) override;
  void set(const std::string& service, const std::string& user, const std::string& secret) override;
  void remove(const std::string& service, const std::string& user) override;

  // While true, every call is logged and then throws AppError Keyring kUnavailableText, and the
  // stored entries are left untouched.
  void set_unavailable(bool unavailable);
  // While true, only writes (set and remove) fail that way; reads go on working.
  void set_writes_failing(bool failing);

  std::vector<Call> calls() const;
  void clear_calls();
  // Direct access to the entries, bypassing the log and the unavailable switch.
  std::map<std::pair<std::string, std::string>, std::string> entries() const;
  void put(const std::string& service, const std::string& user, const std::string& secret);

 private:
  void log_and_check(Op op, const std::string& service, const std::string& user);

  mutable std::mutex m_;
  bool unavailable_ = false;
  bool writes_failing_ = false;
  std::vector<Call> calls_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace taveno::testkit
