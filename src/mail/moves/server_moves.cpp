#include "mail/moves/server_moves.hpp"

#include <cassert>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/store_lock_marker.hpp"
#include "core/text.hpp"
#include "mail/connections.hpp"
#include "mail/folder_numbering.hpp"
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
// The one message of a single move is no longer in its folder.
struct Gone {};
// The account has no Archive folder: answered at once, the connection kept.
struct NoArchive {};

// A folder name holding CR, LF or NUL would end the command line early; it is refused before
// any connection is made, so nothing of it reaches the server.
void check_folder_name(const std::string& name) {
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw core::AppError::imap(kRefusedFolderName);
}

// A refusal that ends the operation at once, with the connection kept; a sign-in failure is one
// too. Its type tells the single move not to look for the message once more.
struct Definitive : core::AppError {
  explicit Definitive(const core::AppError& e) : core::AppError(e) {}
};

// The server answered a command with NO or BAD: a definitive answer over a working connection,
// which a second attempt would only hear again (and a move without MOVE could copy twice).
bool refused(const core::AppError& e) {
  return e.reason() == core::ErrorReason::Rejected;
}

// Runs a client call of the work: its time-out becomes WorkTimedOut, anything else an Imap error
// with the client's own text and reason (a refusal keeps Rejected).
template <class F>
decltype(auto) client_step(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (const imap::ImapError& e) {
    if (e.kind() == imap::ImapErrorKind::Timeout) throw WorkTimedOut{};
    throw core::AppError::imap(e.what(), e.reason());
  }
}

// The account's folders, listed at most once per attempt and under the attempt's deadline. A
// refused listing is an Imap error like any other here, so the role lookups fall back to the
// canonical name as they do for a failed one.
FolderLister listing_until(imap::ImapClient& client, imap::SteadyTime deadline) {
  auto listed = std::make_shared<std::optional<std::vector<imap::Folder>>>();
  return [&client, deadline, listed] {
    if (!*listed) {
      try {
        *listed = client_step([&] { return client.list_folders(deadline); });
      } catch (const core::AppError& e) {
        if (refused(e)) throw core::AppError::imap(e.detail());
        throw;
      }
    }
    return **listed;
  };
}

using Work = std::function<void(imap::ImapClient& client, imap::SteadyTime deadline)>;

// Two attempts on the account's shared connection of slot true. Each waits for the connection's
// lock, then runs `work` under a deadline of `limit` from that moment. A busy connection, a
// time-out or a broken connection drops it from the map so the next attempt signs in afresh; the
// server's refusal ends the call at once, the connection kept.
void on_shared_connection(const MailAccount& account, seconds limit, const std::string& timed_out_text,
                          const Work& work) {
  assert(!core::holds_store_lock() && "server move entered under the store lock");
  std::optional<core::AppError> last;  // an Imap error; its detail is the text shown
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A failed sign-in is answered at once: a second one would only be refused again.
    SharedImapHandle shared;
    try {
      shared = login_within_limit(account, true);
    } catch (const core::AppError& e) {
      throw Definitive(e);
    }
    std::unique_lock<std::timed_mutex> hold(shared->lock, std::defer_lock);
    if (!hold.try_lock_until(net::scaled_deadline(kLockWait))) {
      last = core::AppError::imap(kConnectionBusy, core::ErrorReason::Timeout);
    } else {
      const imap::SteadyTime deadline = net::scaled_deadline(limit);
      try {
        work(*shared->client, deadline);
        return;
      } catch (const NoArchive&) {
        throw core::AppError::imap(kNoArchiveFolder, core::ErrorReason::MissingFolder);
      } catch (const WorkTimedOut&) {
        last = core::AppError::imap(timed_out_text, core::ErrorReason::Timeout);
      } catch (const core::AppError& e) {
        if (refused(e)) throw Definitive(e);
        last = core::AppError::imap(e.detail(), e.reason());
      } catch (const imap::ImapError& e) {
        last = e.kind() == imap::ImapErrorKind::Timeout
                   ? core::AppError::imap(timed_out_text, core::ErrorReason::Timeout)
                   : core::AppError::imap(e.what(), e.reason());
      } catch (const std::exception& e) {
        last = core::AppError::imap(e.what(), core::reason_of(e));
      }
      hold.unlock();
    }
    drop_cached_connection(account.id, true);
  }
  throw *last;
}

// The target of a move or copy on the server. "ARCHIVE" is searched here rather than through
// find_trash_folder, which would hide a missing Archive folder behind the canonical name.
std::string resolve_target(const FolderLister& list, std::int64_t account_id, const std::string& target) {
  if (!core::ascii_iequals(target, "ARCHIVE")) return find_trash_folder(list, account_id, target);
  if (std::optional<std::string> cached = cached_folder_role(account_id, "ARCHIVE")) return *cached;
  const std::optional<std::string> found = find_archive_folder(list);
  if (!found) throw NoArchive{};
  remember_folder_role(account_id, "ARCHIVE", *found);
  return *found;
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

namespace {

// Those of `set` the open folder still holds, in the caller's order, a uid given twice kept twice.
std::vector<std::uint32_t> still_present(imap::ImapClient& client, const std::vector<std::uint32_t>& set,
                                         imap::SteadyTime deadline) {
  const std::vector<std::uint32_t> found = client_step([&] { return client.present_uids(set, deadline); });
  const std::set<std::uint32_t> here(found.begin(), found.end());
  std::vector<std::uint32_t> out;
  for (std::uint32_t uid : set)
    if (here.count(uid)) out.push_back(uid);
  return out;
}

std::string copied_not_removed(std::size_t count, const std::string& to, const std::string& from,
                               const std::string& why) {
  return std::string(count == 1 ? "the message was copied to " : "the messages were copied to ") + to +
         ", but the mail server would not remove " + (count == 1 ? "it" : "them") + " from " + from + " (" +
         why + ")";
}

std::string not_removed(std::size_t count, const std::string& from, const std::string& why) {
  return std::string("the mail server would not remove ") + (count == 1 ? "the message" : "the messages") +
         " from " + from + " (" + why + ")";
}

std::string kept_after_ok(std::size_t count) {
  return std::string("it answered OK to the expunge and kept ") + (count == 1 ? "it" : "them");
}

// The server would not remove messages from their folder; `kept` are those it still holds.
struct KeptOnServer {
  std::vector<std::uint32_t> kept;
  std::string text;
};

// Of the messages about to be copied and removed, those the target folder holds already (by
// Message-ID, else by Date, From and Subject together): an earlier try copied them and then could
// not remove them. A server may refuse the removal without keeping any \Deleted mark to tell, so
// every message is looked for, and none is copied a second time. Ends with the source folder open
// again.
std::set<std::uint32_t> copies_in_target(imap::ImapClient& client, const std::string& from,
                                         const std::string& to, const std::vector<std::uint32_t>& present,
                                         imap::SteadyTime deadline) {
  std::set<std::uint32_t> held;
  if (present.empty()) return held;
  const std::vector<imap::Envelope> envelopes =
      client_step([&] { return client.envelopes_by_uid(present, deadline); });
  open_fresh(client, to, deadline);
  for (const imap::Envelope& e : envelopes)
    if (!client_step([&] { return client.search_same_message(e, deadline); }).empty()) held.insert(e.uid);
  open_fresh(client, from, deadline);
  return held;
}

enum class Road { Copy, Move, Delete };

// A move, copy or delete. Messages already gone from the source are no error for a set (another
// client moved them; the caller drops their rows as it does for moved ones); for a single move
// they are the message_moved answer. A delete moves to the account's trash folder, or deletes in
// place when there is none or the messages are in it already. On a server without MOVE, once the
// copy has gone through nothing is copied again: a later attempt only removes what is left. A
// server may refuse the removal or answer it OK and keep the messages; either is answered with
// KeptOnServer, the copy and the source staying as the server has them.
void carry_out(const MailAccount& account, const std::string& source, const std::string& target,
               const UidSet& uids, Road road, bool single) {
  check_folder_name(source);
  check_folder_name(target);
  const std::vector<std::uint32_t> set = server_uids(uids);
  const std::string operation = road == Road::Copy ? "copy" : road == Road::Move ? "move" : "delete";
  bool copied = false;
  on_shared_connection(
      account, kWorkLimit, "IMAP " + operation + " timed out (stale connection)",
      [&](imap::ImapClient& client, imap::SteadyTime deadline) {
        const FolderLister list = listing_until(client, deadline);
        const std::string from = find_trash_folder(list, account.id, source);
        std::string to;
        bool in_place = false;
        if (road == Road::Delete) {
          to = find_trash_folder(list, account.id, "TRASH");
          const bool no_trash = core::ascii_iequals(to, "TRASH") && !listed(list, to);
          in_place = no_trash || core::ascii_iequals(to, from);
        } else {
          to = resolve_target(list, account.id, target);
        }
        open_fresh(client, from, deadline);
        check_folder_numbering(client, account.id, from);
        const bool fallback = road != Road::Copy && !in_place && !client.has_capability("MOVE");
        // Some servers answer OK to a move of messages that are gone, with nothing done; asking
        // first keeps that from passing for a move.
        const std::vector<std::uint32_t> present = still_present(client, set, deadline);
        if (present.empty()) {
          if (single && !copied) throw Gone{};
          return;
        }
        if (road == Road::Copy) {
          client_step([&] { client.copy(present, to, deadline); });
          return;
        }
        const auto refusal = [&](const std::string& why) {
          return copied ? copied_not_removed(present.size(), to, from, why)
                        : not_removed(present.size(), from, why);
        };
        try {
          if (copied || in_place) {
            client_step([&] { client.delete_in_place(present, deadline); });
          } else {
            const std::set<std::uint32_t> held =
                fallback ? copies_in_target(client, from, to, present, deadline) : std::set<std::uint32_t>{};
            client_step([&] { client.move(present, to, deadline, &copied, held); });
          }
        } catch (const core::AppError& e) {
          // Refused before anything changed, a delete in place is answered as the server put it.
          if (copied && refused(e)) throw KeptOnServer{present, refusal(e.detail())};
          throw;
        }
        // An expunge answered OK is no proof: a folder without the expunge right keeps the
        // messages, and the next sync would bring them back as new mail.
        if (!fallback && !in_place) return;
        const std::vector<std::uint32_t> kept = still_present(client, present, deadline);
        if (!kept.empty()) throw KeptOnServer{kept, refusal(kept_after_ok(kept.size()))};
      });
}

void answer_kept(const KeptOnServer& k) {
  NotRemoved out(core::AppError::imap(k.text, core::ErrorReason::Rejected));
  for (std::uint32_t uid : k.kept) out.kept.push_back(uid);
  throw out;
}

void move_or_copy(const MailAccount& account, const std::string& source, const std::string& target,
                  const UidSet& uids, Road road, bool single) {
  try {
    carry_out(account, source, target, uids, road, single);
  } catch (const KeptOnServer& k) {
    answer_kept(k);
  }
}

}  // namespace

void imap_move_or_copy(const MailAccount& account, const std::string& source, const std::string& target,
                       const UidSet& uids, bool copy) {
  move_or_copy(account, source, target, uids, copy ? Road::Copy : Road::Move, false);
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
  const std::string moved =
      "message_moved: uid " + std::to_string(uid) + " is not in " + folder + " any more (expected)";
  try {
    move_or_copy(account, folder, target, {uid}, Road::Move, true);
  } catch (const Gone&) {
    throw core::AppError::imap(moved);
  } catch (const NotRemoved&) {
    throw;
  } catch (const Definitive&) {
    throw;
  } catch (const core::AppError& e) {
    if (e.reason() == core::ErrorReason::MissingFolder) throw;
    bool gone = false;
    try {
      gone =
          message::fetch_message_source(message::kSourceDownloadLimit, account, folder, server_uid(uid), true)
              .empty();
    } catch (const core::AppError&) {
      // Unknown whether it left: the move's own failure is the answer.
    }
    if (gone) throw core::AppError::imap(moved);
    throw;
  }
}

void imap_move_to_spam(const MailAccount& account, const std::string& folder, std::int64_t uid) {
  imap_move_message(account, folder, uid, "SPAM");
}

void imap_delete_messages(const MailAccount& account, const std::string& folder, const UidSet& uids) {
  move_or_copy(account, folder, "TRASH", uids, Road::Delete, false);
}

void trash_message_task(const MailAccount& account, const std::string& folder, std::int64_t uid) {
  imap_delete_messages(account, folder, {uid});
}

}  // namespace taveno::mail::moves
