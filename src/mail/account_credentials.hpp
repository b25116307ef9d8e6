#pragma once
// The one credential read of the mail side: every IMAP connection (the Sent copy's included) and
// every SMTP send asks here for the secret it signs in with.
#include <memory>
#include <stdexcept>
#include <string>

#include "mail/mail_account.hpp"
#include "net/tls_stream.hpp"

namespace taveno::mail {

class AccountCredentials {
 public:
  virtual ~AccountCredentials() = default;
  // The stored password of the account's secret_ref; AppError Keyring when missing or unreadable.
  virtual std::string password(const MailAccount& account) = 0;
  // A fresh Microsoft access token for the account's address, its request ending by `deadline`.
  virtual std::string microsoft_access_token(const MailAccount& account, net::SteadyTime deadline) = 0;
};

// The credentials in use: the desk's own (the credential store and Microsoft's token endpoint)
// unless one was installed. Null puts the desk's own back.
void install_account_credentials(std::shared_ptr<AccountCredentials> credentials);
std::shared_ptr<AccountCredentials> account_credentials();

// A credential read still unanswered at its deadline: the caller words it as its own time limit.
class CredentialTimeout : public std::runtime_error {
 public:
  CredentialTimeout() : std::runtime_error("the credential read did not finish in time") {}
};

// The access token for kOutlookAuthKind, else the password. The read runs on a thread of its own
// and the caller stops waiting at `deadline` (CredentialTimeout): a hung credential store cannot
// hold a connection past its limit. The abandoned read ends, or stays blocked, on its thread.
// net::SteadyTime::max() waits as long as the read takes.
std::string sign_in_secret(const MailAccount& account, net::SteadyTime deadline);

}  // namespace taveno::mail
