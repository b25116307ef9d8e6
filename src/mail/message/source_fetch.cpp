#include "mail/message/source_fetch.hpp"

#include <cassert>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/app_error.hpp"
#include "core/store_lock_marker.hpp"
#include "mail/folder_numbering.hpp"
#include "mail/folder_roles.hpp"
#include "net/tls_stream.hpp"

namespace taveno::mail::message {
namespace {

constexpr int kAttempts = 2;

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  const double ms = static_cast<double>(bound.count()) * net::deadline_scale();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

using FolderWork = std::function<void(imap::ImapClient& client, imap::SteadyTime deadline)>;

// One attempt on a held connection, under one deadline for the folder lookup and the work in it.
// Answers the failure, an Imap error whose text is the detail that is shown, or nullopt when the
// work went through.
std::optional<core::AppError> attempt_once(imap::ImapClient& client, std::chrono::nanoseconds download_limit,
                                           std::int64_t account_id, const std::string& folder,
                                           const FolderWork& work) {
  const imap::SteadyTime deadline =
      net::scaled_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(download_limit));
  try {
    const FolderLister list = [&client, deadline] {
      return core::imap_error_with_causes([&] { return client.list_folders(deadline); });
    };
    const std::string server_folder = find_trash_folder(list, account_id, folder);
    // Selecting a folder the cached connection already has open brings it up to date first, so
    // an empty answer means the message really left.
    client.select(server_folder, deadline);
    check_folder_numbering(client, account_id, server_folder);
    work(client, deadline);
    return std::nullopt;
  } catch (const std::exception& e) {
    // A lookup that ran out of time leaves a broken client whose next call fails at once: the
    // deadline having passed is what counts, not the last error's kind.
    const auto* imap_error = dynamic_cast<const imap::ImapError*>(&e);
    const bool timed_out = (imap_error != nullptr && imap_error->kind() == imap::ImapErrorKind::Timeout) ||
                           std::chrono::steady_clock::now() >= deadline;
    if (timed_out)
      return core::AppError::imap(download_timeout_text(download_limit), core::ErrorReason::Timeout);
    if (const auto* app = dynamic_cast<const core::AppError*>(&e))
      return core::AppError::imap(app->detail(), app->reason());
    return core::AppError::imap(e.what(), core::reason_of(e));
  }
}

// Two attempts, each on the shared connection once its lock is held within the slot's wait; a
// failed attempt forgets that connection. A failed sign-in is answered at once.
void with_shared_attempts(const SharedConnectionSource& source, std::chrono::nanoseconds download_limit,
                          std::int64_t account_id, const std::string& folder, bool slot,
                          const FolderWork& work) {
  assert(!core::holds_store_lock() && "message fetch entered under the store lock");
  const std::chrono::milliseconds lock_wait = scaled(slot ? kSlotTrueLockWait : kSlotFalseLockWait);
  std::optional<core::AppError> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SharedImapHandle shared = source.acquire();
    {
      std::unique_lock<std::timed_mutex> hold(shared->lock, std::defer_lock);
      if (!hold.try_lock_for(lock_wait)) {
        last = core::AppError::imap(kConnectionBusyText, core::ErrorReason::Timeout);
      } else {
        std::optional<core::AppError> failure =
            attempt_once(*shared->client, download_limit, account_id, folder, work);
        if (!failure) return;
        last = std::move(*failure);
      }
    }
    source.drop();
  }
  throw *last;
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
  std::vector<std::string> messages;
  with_shared_attempts(source, download_limit, account_id, folder, slot,
                       [&](imap::ImapClient& client, imap::SteadyTime deadline) {
                         messages = client.fetch_source(uid, deadline);
                       });
  return messages;
}

std::map<std::uint32_t, std::string> fetch_reply_headers(const MailAccount& account,
                                                         const std::string& folder,
                                                         const std::vector<std::uint32_t>& uids) {
  return fetch_reply_headers_on(shared_connection_of(account, true), account.id, folder, uids);
}

std::map<std::uint32_t, std::string> fetch_reply_headers_on(const SharedConnectionSource& source,
                                                            std::int64_t account_id,
                                                            const std::string& folder,
                                                            const std::vector<std::uint32_t>& uids) {
  std::map<std::uint32_t, std::string> headers;
  with_shared_attempts(source, kSourceDownloadLimit, account_id, folder, true,
                       [&](imap::ImapClient& client, imap::SteadyTime deadline) {
                         headers = client.fetch_reply_headers(uids, deadline);
                       });
  return headers;
}

}  // namespace taveno::mail::message
