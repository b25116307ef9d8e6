#pragma once
// An AccountCredentials for mail tests: answers from the test's own functions and counts what
// the code under test asked for. Installed for the object's lifetime; the desk's own come back
// after it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/app_error.hpp"
#include "mail/account_credentials.hpp"

namespace taveno::testkit {

class RecordingCredentials final : public mail::AccountCredentials {
 public:
  using Answer = std::function<std::string(const mail::MailAccount&)>;

  std::string password(const mail::MailAccount& account) override {
    ++password_calls;
    if (!on_password) throw core::AppError::keyring("No matching entry found in secure storage");
    return on_password(account);
  }
  std::string microsoft_access_token(const mail::MailAccount& account, net::SteadyTime) override {
    ++token_calls;
    if (!on_token) throw core::AppError::auth("no token in this test");
    return on_token(account);
  }

  Answer on_password;
  Answer on_token;
  std::atomic<int> password_calls{0};
  std::atomic<int> token_calls{0};
};

// Installs a RecordingCredentials while it lives.
class ScopedCredentials {
 public:
  ScopedCredentials() : credentials_(std::make_shared<RecordingCredentials>()) {
    mail::install_account_credentials(credentials_);
  }
  ~ScopedCredentials() { mail::install_account_credentials(nullptr); }
  ScopedCredentials(const ScopedCredentials&) = delete;
  ScopedCredentials& operator=(const ScopedCredentials&) = delete;

  RecordingCredentials& operator*() const { return *credentials_; }
  RecordingCredentials* operator->() const { return credentials_.get(); }

 private:
  std::shared_ptr<RecordingCredentials> credentials_;
};

}  // namespace taveno::testkit
