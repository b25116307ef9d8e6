#include "mail/message/source_fetch.hpp"

#include <cassert>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/app_error.hpp"
#include "core/store_lock_marker.hpp"
#include "mail/folder_roles.hpp"
#include "net/tls_stream.hpp"

namespace taveno::mail::message {
namespace {

constexpr int kAttempts = 2;

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  const double ms = static_cast<double>(bound.count()) * net::deadline_scale();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

struct Attempt {
  std::vector<std::string> messages;
  std::optional<std::string> failure;
};

// One attempt on a held connection, under one deadline for the folder lookup and the fetch.
Attempt fetch_once(imap::ImapClient& client, std::chrono::nanoseconds download_limit, std::int64_t account_id,
                   const std::string& folder, std::uint32_t uid) {
  const imap::SteadyTime deadline =
      net::scaled_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(download_limit));
  try {
    const FolderLister list = [&client, deadline] {
      return core::imap_error_with_causes([&] { return client.list_folders(deadline); });
    };
    const std::string server_folder = find_trash_folder(list, account_id, folder);
    client.select(server_folder, deadline);
    // Selecting a folder the cached connection already has open brings it up to date first, so
    // an empty answer means the message really left.
    std::vector<std::string> messages = client.fetch_source(uid, deadline);
    return {std::move(messages), std::nullopt};
  } catch (const std::exception& e) {
    // A lookup that ran out of time leaves a broken client whose next call fails at once: the
    // deadline having passed is what counts, not the last error's kind.
    const auto* imap_error = dynamic_cast<const imap::ImapError*>(&e);
    const bool timed_out = (imap_error != nullptr && imap_error->kind() == imap::ImapErrorKind::Timeout) ||
                           std::chrono::steady_clock::now() >= deadline;
    if (timed_out) return {{}, download_timeout_text(download_limit)};
    if (const auto* app = dynamic_cast<const core::AppError*>(&e)) return {{}, app->detail()};
    return {{}, std::string(e.what())};
  }
}

}  // namespace

std::string download_timeout_text(std::chrono::nanoseconds download_limit) {
  if (download_limit <= kSourceDownloadLimit) return kStaleConnectionText;
  return "the download did not finish within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(download_limit).count()) +
         "s (the mail server is sending slowly)";
}

SharedConnectionSource shared_connection_of(const MailAccount& account, bool slot) {
  return {[account, slot] { return login_within_limit(account, slot); },
          [id = account.id, slot] { drop_cached_connection(id, slot); }};
}

std::vector<std::string> fetch_message_source(std::chrono::nanoseconds download_limit,
                                              const MailAccount& account, const std::string& folder,
                                              std::uint32_t uid, bool slot) {
  return fetch_message_source_on(shared_connection_of(account, slot), download_limit, account.id, folder, uid,
                                 slot);
}

std::vector<std::string> fetch_message_source_on(const SharedConnectionSource& source,
                                                 std::chrono::nanoseconds download_limit,
                                                 std::int64_t account_id, const std::string& folder,
                                                 std::uint32_t uid, bool slot) {
  assert(!core::holds_store_lock() && "message fetch entered under the store lock");
  const std::chrono::milliseconds lock_wait = scaled(slot ? kSlotTrueLockWait : kSlotFalseLockWait);
  std::string last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A failed sign-in is answered at once: a second one would only be refused again.
    SharedImapHandle shared = source.acquire();
    {
      std::unique_lock<std::timed_mutex> hold(shared->lock, std::defer_lock);
      if (!hold.try_lock_for(lock_wait)) {
        last = kConnectionBusyText;
      } else {
        Attempt result = fetch_once(*shared->client, download_limit, account_id, folder, uid);
        if (!result.failure) return std::move(result.messages);
        last = std::move(*result.failure);
      }
    }
    source.drop();
  }
  throw core::AppError::imap(last);
}

}  // namespace taveno::mail::message
