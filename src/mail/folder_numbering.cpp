/*
 * Keeps one UIDVALIDITY per account and server folder in a map behind g_mutex. Sync results go in
 * through remember_uid_validity, and check_folder_numbering compares them with what a freshly
 * opened folder reports.
 */
#include "mail/folder_numbering.hpp"

#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "core/app_error.hpp"
#include "mail/imap/client.hpp"

namespace taveno::mail {
namespace {

std::mutex g_mutex;
std::map<std::pair<std::int64_t, std::string>, std::uint32_t> g_validity;

}  // namespace

void remember_uid_validity(std::int64_t account_id, const std::string& server_folder,
                           std::uint32_t validity) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_validity[{account_id, server_folder}] = validity;
}

void forget_uid_validity(std::int64_t account_id) {
  std::lock_guard<std::mutex> g(g_mutex);
  // erase answers the next entry, so the walk stays valid while entries go.
  for (auto it = g_validity.begin(); it != g_validity.end();)
    it = it->first.first == account_id ? g_validity.erase(it) : std::next(it);
}

void check_folder_numbering(const imap::ImapClient& client, std::int64_t account_id,
                            const std::string& server_folder) {
  const std::optional<std::uint32_t> opened = client.uid_validity();
  if (!opened) return;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_validity.find({account_id, server_folder});
    // A folder without an entry passes, so a mismatch can be found only after a value has been
    // remembered. The lock ends with this block, before the error is built.
    if (it == g_validity.end() || it->second == *opened) return;
  }
  throw core::AppError::imap("the mail server has renumbered " + server_folder +
                             " since it was last synced; its messages are read again at the next sync");
}

}  // namespace taveno::mail
