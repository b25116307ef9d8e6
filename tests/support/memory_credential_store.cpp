/*
 * Backs the credential store interface with a map and a call log, both guarded by one mutex. Get,
 * set and remove pass through log_and_check, which records the call before it can throw, so a test
 * also sees the attempts that failed. The write switch is looked at after that step and before the
 * map is touched. Tests flip the switches and take copies of the log and the map under the same
 * lock.
 */
#include "memory_credential_store.hpp"

#include "core/app_error.hpp"

namespace taveno::testkit {

// The caller must already hold m_. The mutex is not recursive, so locking it again here would
// deadlock.
void MemoryCredentialStore::log_and_check(Op op, const std::string& service, const std::string& user) {
  calls_.push_back({op, service, user});
  if (unavailable_) throw core::AppError::keyring(kUnavailableText);
}

std::optional<std::string> MemoryCredentialStore::get(const std::string& service, const std::string& user) {
  std::lock_guard<std::mutex> g(m_);
  log_and_check(Op::Get, service, user);
  auto it = entries_.find({service, user});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::set(const std::string& service, const std::string& user,
                                const std::string& secret) {
  std::lock_guard<std::mutex> g(m_);
  log_and_check(Op::Set, service, user);
  if (writes_failing_) throw core::AppError::keyring(kUnavailableText);
  entries_[{service, user}] = secret;
}

void MemoryCredentialStore::remove(const std::string& service, const std::string& user) {
  std::lock_guard<std::mutex> g(m_);
  log_and_check(Op::Remove, service, user);
  if (writes_failing_) throw core::AppError::keyring(kUnavailableText);
  // Erasing a key that isn't there does nothing, so removing a missing secret succeeds.
  entries_.erase({service, user});
}

void MemoryCredentialStore::set_unavailable(bool unavailable) {
  std::lock_guard<std::mutex> g(m_);
  unavailable_ = unavailable;
}

void MemoryCredentialStore::set_writes_failing(bool failing) {
  std::lock_guard<std::mutex> g(m_);
  writes_failing_ = failing;
}

std::vector<MemoryCredentialStore::Call> MemoryCredentialStore::calls() const {
  std::lock_guard<std::mutex> g(m_);
  return calls_;
}

void MemoryCredentialStore::clear_calls() {
  std::lock_guard<std::mutex> g(m_);
  calls_.clear();
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard<std::mutex> g(m_);
  return entries_;
}

void MemoryCredentialStore::put(const std::string& service, const std::string& user,
                                const std::string& secret) {
  std::lock_guard<std::mutex> g(m_);
  entries_[{service, user}] = secret;
}

}  // namespace taveno::testkit
