#include "mail/moves/server_moves.hpp"

#include <cassert>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/store_lock_marker.hpp"
#include "core/text.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/imap/client.hpp"
#include "mail/imap/imap_error.hpp"
#include "mail/message/source_fetch.hpp"
#include "net/tls_stream.hpp"

namespace taveno::mail::moves {
namespace {

using std::chrono::seconds;

constexpr seconds kLockWait{15};
constexpr seconds kWorkLimit{20};
constexpr int kAttempts = 2;

constexpr const char* kRefusedFolderName = "refusing a folder name with a line break or NUL character";

// The work of an attempt ran past its limit. Not an AppError, so that a folder lookup, which
// answers the canonical name when its listing fails, cannot hide the time-out.
struct WorkTimedOut {};
// The account has no Archive folder: answered at once, the connection kept.
struct NoArchive {};
// The sign-in's own error, passed on unchanged; its type tells the move's check that no
// connection could be made, so that it does not sign in once more only to fail the same way.
struct SignInFailed : core::AppError {
  explicit SignInFailed(const core::AppError& e) : core::AppError(e) {}
};

bool same_ascii_case(std::string_view a, std::string_view b) {
  return core::ascii_lower(a) == core::ascii_lower(b);
}

// A folder name holding CR, LF or NUL would end the command line early; it is refused before
// any connection is made, so nothing of it reaches the server.
void check_folder_name(const std::string& name) {
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw core::AppError::imap(kRefusedFolderName);
}

// The server's UIDs are 32-bit; a value outside that range would name another message once cut.
std::vector<std::uint32_t> server_uids(const UidSet& uids) {
  std::vector<std::uint32_t> out;
  out.reserve(uids.size());
  for (std::int64_t uid : uids) {
    if (uid < 1 || uid > 0xFFFFFFFFLL)
      throw core::AppError::imap("refusing a message uid outside the server's range: " + std::to_string(uid));
    out.push_back(static_cast<std::uint32_t>(uid));
  }
  return out;
}

// Runs a client call of the work: its time-out becomes WorkTimedOut, its other failures an Imap
// error with the client's own text.
template <class F>
decltype(auto) client_step(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (const imap::ImapError& e) {
    if (e.kind() == imap::ImapErrorKind::Timeout) throw WorkTimedOut{};
    throw core::AppError::imap(e.what());
  }
}

// The account's folders, listed at most once per attempt and under the attempt's deadline.
FolderLister listing_until(imap::ImapClient& client, imap::SteadyTime deadline) {
  auto listed = std::make_shared<std::optional<std::vector<imap::Folder>>>();
  return [&client, deadline, listed] {
    if (!*listed) *listed = client_step([&] { return client.list_folders(deadline); });
    return **listed;
  };
}

using Work = std::function<void(imap::ImapClient& client, imap::SteadyTime deadline)>;

// Two attempts on the account's shared connection of slot true. Each waits for the connection's
// lock, then runs `work` under a deadline of `limit` from that moment. A busy connection, a
// time-out or any failure drops the connection from the map so the next attempt signs in afresh.
void on_shared_connection(const MailAccount& account, seconds limit, const std::string& timed_out_text,
                          const Work& work) {
  assert(!core::holds_store_lock() && "server move entered under the store lock");
  std::string last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A failed sign-in is answered at once: a second one would only be refused again.
    SharedImapHandle shared;
    try {
      shared = login_within_limit(account, true);
    } catch (const core::AppError& e) {
      throw SignInFailed(e);
    }
    std::unique_lock<std::timed_mutex> hold(shared->lock, std::defer_lock);
    if (!hold.try_lock_until(net::scaled_deadline(kLockWait))) {
      last = kConnectionBusy;
    } else {
      const imap::SteadyTime deadline = net::scaled_deadline(limit);
      try {
        work(*shared->client, deadline);
        return;
      } catch (const NoArchive&) {
        throw core::AppError::imap(kNoArchiveFolder);
      } catch (const WorkTimedOut&) {
        last = timed_out_text;
      } catch (const core::AppError& e) {
        last = e.detail();
      } catch (const imap::ImapError& e) {
        last = e.kind() == imap::ImapErrorKind::Timeout ? timed_out_text : e.what();
      } catch (const std::exception& e) {
        last = e.what();
      }
      hold.unlock();
    }
    drop_cached_connection(account.id, true);
  }
  throw core::AppError::imap(last);
}

// The target of a move or copy on the server. "ARCHIVE" is searched here rather than through
// find_trash_folder, which would hide a missing Archive folder behind the canonical name.
std::string resolve_target(const FolderLister& list, std::int64_t account_id, const std::string& target) {
  if (!same_ascii_case(target, "ARCHIVE")) return find_trash_folder(list, account_id, target);
  if (std::optional<std::string> cached = cached_folder_role(account_id, "ARCHIVE")) return *cached;
  std::string found;
  try {
    found = find_archive_folder(list);
  } catch (const core::AppError& e) {
    if (e.kind() == core::ErrorKind::Imap && e.detail() == kNoArchiveFolder) throw NoArchive{};
    throw;
  }
  remember_folder_role(account_id, "ARCHIVE", found);
  return found;
}

// Opens `folder`; on a shared connection that had it open already, selecting again brings the
// session's view up to date with what other clients added or removed there.
void open_fresh(imap::ImapClient& client, const std::string& folder, imap::SteadyTime deadline) {
  client_step([&] { client.select(folder, deadline); });
}

// Whether the trash folder the resolver answered is one the server lists: when there is none,
// the resolver hands back the canonical "TRASH" itself. A server folder that is really named
// "Trash" must not be taken for that fallback, or deleting would expunge instead of moving.
bool listed(const FolderLister& list, const std::string& name) {
  try {
    for (const imap::Folder& folder : list())
      if (folder.name == name) return true;
  } catch (const core::AppError&) {
    // Unlisted: the resolver fell back for the same reason.
  }
  return false;
}

}  // namespace

void imap_move_or_copy(const MailAccount& account, const std::string& source, const std::string& target,
                       const UidSet& uids, bool copy) {
  check_folder_name(source);
  check_folder_name(target);
  const std::vector<std::uint32_t> set = server_uids(uids);
  const std::string operation = copy ? "copy" : "move";
  on_shared_connection(account, kWorkLimit, "IMAP " + operation + " timed out (stale connection)",
                       [&](imap::ImapClient& client, imap::SteadyTime deadline) {
                         const FolderLister list = listing_until(client, deadline);
                         const std::string from = find_trash_folder(list, account.id, source);
                         const std::string to = resolve_target(list, account.id, target);
                         open_fresh(client, from, deadline);
                         // Most servers refuse a move or copy of messages that are gone; some answer OK with
                         // nothing done, which would pass for a move that happened.
                         if (client_step([&] { return client.present_uids(set, deadline); }).empty())
                           throw core::AppError::imap("none of the messages is in " + from + " any more");
                         if (copy) {
                           client_step([&] { client.copy(set, to, deadline); });
                         } else {
                           client_step([&] { client.move(set, to, deadline); });
                         }
                       });
}

void imap_move_refs(const MailAccount& account, const std::string& source, const std::string& target,
                    const std::vector<std::int64_t>& uids) {
  if (uids.empty()) return;
  imap_move_or_copy(account, source, target, uids, false);
}

void imap_move_message(const MailAccount& account, const std::string& folder, std::int64_t uid,
                       const std::string& target) {
  check_folder_name(folder);
  check_folder_name(target);
  try {
    imap_move_or_copy(account, folder, target, {uid}, false);
  } catch (const SignInFailed&) {
    throw;
  } catch (const core::AppError& e) {
    if (e.kind() == core::ErrorKind::Imap && e.detail() == kNoArchiveFolder) throw;
    bool gone = false;
    try {
      gone = message::fetch_message_source(message::kSourceDownloadLimit, account, folder,
                                           server_uids({uid}).front(), true)
                 .empty();
    } catch (const core::AppError&) {
      // Unknown whether it left: the move's own failure is the answer.
    }
    if (gone) {
      throw core::AppError::imap("message_moved: uid " + std::to_string(uid) + " is not in " + folder +
                                 " any more (expected)");
    }
    throw;
  }
}

void imap_move_to_spam(const MailAccount& account, const std::string& folder, std::int64_t uid) {
  imap_move_message(account, folder, uid, "SPAM");
}

void imap_delete_messages(const MailAccount& account, const std::string& folder, const UidSet& uids) {
  check_folder_name(folder);
  const std::vector<std::uint32_t> set = server_uids(uids);
  on_shared_connection(account, kWorkLimit, "IMAP delete timed out (stale connection)",
                       [&](imap::ImapClient& client, imap::SteadyTime deadline) {
                         const FolderLister list = listing_until(client, deadline);
                         const std::string from = find_trash_folder(list, account.id, folder);
                         const std::string trash = find_trash_folder(list, account.id, "TRASH");
                         const bool no_trash = same_ascii_case(trash, "TRASH") && !listed(list, trash);
                         open_fresh(client, from, deadline);
                         if (no_trash || same_ascii_case(trash, from)) {
                           client_step([&] { client.delete_in_place(set, deadline); });
                         } else {
                           client_step([&] { client.move(set, trash, deadline); });
                         }
                       });
}

void trash_message_task(const MailAccount& account, const std::string& folder, std::int64_t uid) {
  imap_delete_messages(account, folder, {uid});
}

}  // namespace taveno::mail::moves
