/*
 * Fetches the secret an account signs in with on a detached thread and hands the answer back
 * through a promise. The source of secrets is one shared object behind a mutex. Each read holds
 * its own reference to it, so installing another in the meantime does not destroy the one in use.
 */
#include "mail/account_credentials.hpp"

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "accounts/microsoft_tokens.hpp"
#include "accounts/secrets.hpp"

namespace taveno::mail {
namespace {

class DeskCredentials final : public AccountCredentials {
 public:
  std::string password(const MailAccount& account) override {
    return accounts::read_account_secret(account.secret_ref);
  }
  std::string microsoft_access_token(const MailAccount& account, net::SteadyTime deadline) override {
    std::optional<net::SteadyTime> bound;
    // The token call takes an optional limit, so max(), which stands for no limit, is passed on as
    // an empty one.
    if (deadline != net::SteadyTime::max()) bound = deadline;
    return accounts::microsoft_access_token(account.email, bound);
  }
};

std::mutex g_mutex;
std::shared_ptr<AccountCredentials> g_installed;  // guarded by g_mutex

}  // namespace

void install_account_credentials(std::shared_ptr<AccountCredentials> credentials) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_installed = std::move(credentials);
}

std::shared_ptr<AccountCredentials> account_credentials() {
  std::lock_guard<std::mutex> g(g_mutex);
  // Built on first use, and again on the next call after a null was installed.
  if (!g_installed) g_installed = std::make_shared<DeskCredentials>();
  return g_installed;
}

std::string sign_in_secret(const MailAccount& account, net::SteadyTime deadline) {
  std::shared_ptr<AccountCredentials> credentials = account_credentials();
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = result->get_future();
  // The thread owns everything it touches, so it may outlive this call when the store hangs.
  std::thread([credentials, account, deadline, result] {
    try {
      result->set_value(account.auth_kind == kOutlookAuthKind
                            ? credentials->microsoft_access_token(account, deadline)
                            : credentials->password(account));
    } catch (...) {
      // An exception leaving a thread function ends the process; kept in the promise, it is thrown
      // again by answer.get() in the caller.
      result->set_exception(std::current_exception());
    }
  }).detach();
  if (deadline == net::SteadyTime::max()) {
    answer.wait();
  } else if (answer.wait_until(deadline) != std::future_status::ready) {
    throw CredentialTimeout();
  }
  return answer.get();
}

}  // namespace taveno::mail
