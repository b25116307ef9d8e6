#include "mail/connections.hpp"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "mail/account_credentials.hpp"
#include "mail/folder_numbering.hpp"
#include "mail/time_limit.hpp"
#include "net/tls_stream.hpp"

namespace taveno::mail {
namespace {

// Thrown by a timed step so that the caller can word its own time-out text.
struct TimedOut {};

// Runs the client work; a time-out of any of its steps becomes TimedOut, every other client
// failure passes on as it is.
void run_timed(const std::function<void(imap::SteadyTime)>& step, imap::SteadyTime deadline) {
  try {
    step(deadline);
  } catch (const CredentialTimeout&) {
    throw TimedOut{};
  } catch (const imap::ImapError& e) {
    if (e.kind() == imap::ImapErrorKind::Timeout) throw TimedOut{};
    throw;
  }
}

imap::SteadyTime deadline_in(int seconds, net::DeadlinePhase phase = net::DeadlinePhase::Work) {
  return net::scaled_deadline(std::chrono::seconds(seconds), phase);
}

ImapConnection connect_raw(const MailAccount& account, imap::SteadyTime deadline) {
  // The credential comes first: without it no connection is attempted. Its read counts
  // against the same deadline.
  const bool outlook = account.auth_kind == kOutlookAuthKind;
  const std::string secret = sign_in_secret(account, deadline);
  auto client = std::make_unique<imap::ImapClient>(imap::ImapOptions{account.imap_host, account.imap_port});
  client->connect(deadline);
  if (outlook) {
    client->login_xoauth2(account.email, secret, deadline);
  } else {
    client->login(account.email, secret, deadline);
  }
  return client;
}

// A client failure as an error of `kind`, with its causes.
core::AppError client_error(core::ErrorKind kind, const std::exception& failure) {
  core::AppError imap = core::imap_error_with_causes_dyn(failure);
  return kind == core::ErrorKind::Imap ? imap : core::AppError(kind, imap.detail(), imap.reason());
}

using Key = std::pair<std::int64_t, bool>;

struct ConnectionMap {
  std::mutex mutex;
  std::map<Key, SharedImapHandle> entries;
};

ConnectionMap& connection_map() {
  static ConnectionMap map;
  return map;
}

}  // namespace

ImapConnection connect_imap(const MailAccount& account, imap::SteadyTime deadline) {
  return core::imap_error_with_causes([&] { return connect_raw(account, deadline); });
}

void with_time_limit(const std::string& label, int seconds, core::ErrorKind kind,
                     const std::function<void(imap::SteadyTime deadline)>& step) {
  try {
    run_timed(step, deadline_in(seconds));
  } catch (const TimedOut&) {
    throw core::AppError(kind, time_limit_text(label, seconds), core::ErrorReason::Timeout);
  } catch (const core::AppError&) {
    throw;
  } catch (const std::exception& failure) {
    throw client_error(kind, failure);
  }
}

ImapConnection open_imap_session(const MailAccount& account, int seconds) {
  ImapConnection connection;
  with_time_limit("the connection to " + account.imap_host, seconds, core::ErrorKind::Imap,
                  [&](imap::SteadyTime deadline) { connection = connect_raw(account, deadline); });
  return connection;
}

ConnectionSettings connection_settings(const MailAccount& account) {
  return {account.email, account.imap_host, account.imap_port, account.auth_kind, account.secret_ref};
}

SharedImapHandle login_within_limit(const MailAccount& account, bool slot) {
  const Key key{account.id, slot};
  const ConnectionSettings settings = connection_settings(account);
  SharedImapHandle stale;  // closed after the map's lock is let go
  {
    ConnectionMap& map = connection_map();
    std::lock_guard<std::mutex> g(map.mutex);
    auto it = map.entries.find(key);
    if (it != map.entries.end()) {
      if (it->second->settings == settings) return it->second;
      stale = std::move(it->second);
      map.entries.erase(it);
    }
  }
  stale.reset();

  // No lock is held while connecting, so a slow server holds up no other account.
  auto handle = std::make_shared<SharedImap>();
  handle->settings = settings;
  try {
    run_timed([&](imap::SteadyTime deadline) { handle->client = connect_raw(account, deadline); },
              deadline_in(kImapSignInSeconds, net::DeadlinePhase::Connect));
  } catch (const TimedOut&) {
    throw core::AppError::imap(
        "couldn't reach " + account.imap_host + " within " + std::to_string(kImapSignInSeconds) +
            "s. The mail server accepted the connection but never finished signing in.",
        core::ErrorReason::Timeout);
  } catch (const core::AppError&) {
    throw;
  } catch (const std::exception& failure) {
    throw core::imap_error_with_causes_dyn(failure);
  }

  SharedImapHandle result;
  {
    ConnectionMap& map = connection_map();
    std::lock_guard<std::mutex> g(map.mutex);
    auto [it, inserted] = map.entries.try_emplace(key, handle);
    if (!inserted && it->second->settings != settings) it->second = handle;
    result = it->second;
  }
  // When another task stored first, its connection wins and ours closes here, outside the lock.
  return result;
}

void drop_cached_connection(std::int64_t account_id, bool slot) {
  SharedImapHandle removed;
  {
    ConnectionMap& map = connection_map();
    std::lock_guard<std::mutex> g(map.mutex);
    auto it = map.entries.find({account_id, slot});
    if (it == map.entries.end()) return;
    removed = std::move(it->second);
    map.entries.erase(it);
  }
}

void drop_account_connections(std::int64_t account_id) {
  forget_uid_validity(account_id);
  std::vector<SharedImapHandle> removed;
  ConnectionMap& map = connection_map();
  std::unique_lock<std::mutex> g(map.mutex, std::try_to_lock);
  if (!g.owns_lock()) return;  // a cached handle of changed settings is refused at its next use
  for (bool slot : {true, false}) {
    auto it = map.entries.find({account_id, slot});
    if (it == map.entries.end()) continue;
    removed.push_back(std::move(it->second));
    map.entries.erase(it);
  }
  g.unlock();
}

std::size_t cached_connection_count() {
  ConnectionMap& map = connection_map();
  std::lock_guard<std::mutex> g(map.mutex);
  return map.entries.size();
}

std::mutex& connection_map_mutex() {
  return connection_map().mutex;
}

}  // namespace taveno::mail
