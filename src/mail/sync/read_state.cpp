#include "mail/sync/read_state.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/store_lock_marker.hpp"
#include "db/chunked_in.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/connections.hpp"
#include "mail/folder_numbering.hpp"
#include "mail/folder_roles.hpp"
#include "net/tls_stream.hpp"

namespace taveno::mail::sync {
namespace {

constexpr int kFlagStoreSeconds = 12;
constexpr const char* kFlagStoreTimedOut = "IMAP flag update timed out (stale connection)";
// Well under SQLite's limit of 32,766 variables, with room for the folder.
constexpr std::size_t kUidsPerStatement = 10'000;

constexpr const char* kCreateFlagPending =
    "CREATE TABLE IF NOT EXISTS flag_pending (account_id INTEGER NOT NULL, folder TEXT NOT NULL, uid INTEGER "
    "NOT NULL, seen INTEGER NOT NULL, set_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), PRIMARY KEY "
    "(account_id, folder, uid))";

// One attempt on a signed-in shared connection: nothing on success, else the failure as an Imap
// error.
std::optional<core::AppError> attempt_store(const MailAccount& account, SharedImap& shared,
                                            const std::string& folder, const std::vector<std::uint32_t>& uids,
                                            imap::MailFlag flag, bool add) {
  std::unique_lock<std::timed_mutex> hold(shared.lock);
  try {
    const std::string server_folder = find_trash_folder(*shared.client, account.id, folder);
    const imap::SteadyTime deadline = net::scaled_deadline(std::chrono::seconds(kFlagStoreSeconds));
    shared.client->select(server_folder, deadline);
    check_folder_numbering(*shared.client, account.id, server_folder);
    shared.client->store_flag(uids, flag, add, deadline);
    return std::nullopt;
  } catch (const imap::ImapError& e) {
    if (e.kind() == imap::ImapErrorKind::Timeout)
      return core::AppError::imap(kFlagStoreTimedOut, core::ErrorReason::Timeout);
    return core::imap_error_with_causes_dyn(e);
  } catch (const core::AppError& e) {
    return core::AppError::imap(e.detail(), e.reason());
  } catch (const std::exception& e) {
    return core::imap_error_with_causes_dyn(e);
  }
}

struct Group {
  std::int64_t account_id = 0;
  std::string folder;
  std::vector<std::int64_t> uids;
};

std::vector<Group> group_refs(const std::vector<MsgRef>& refs) {
  std::vector<Group> groups;
  for (const MsgRef& ref : refs) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.account_id == ref.account_id && g.folder == ref.folder;
    });
    if (it == groups.end()) {
      groups.push_back({ref.account_id, ref.folder, {}});
      it = std::prev(groups.end());
    }
    it->uids.push_back(ref.uid);
  }
  return groups;
}

// The group's read state in messages, in statements of a bounded number of UIDs inside one
// transaction, so a large group still changes all or nothing.
void update_seen(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                 const std::vector<std::int64_t>& uids, bool seen) {
  db::Transaction tx(conn);
  db::run_chunked_in(conn, "UPDATE messages SET seen=?1 WHERE account_id=?2 AND folder=?3 AND uid IN ", uids,
                     kUidsPerStatement, 4, [&](db::Statement& stmt) {
                       stmt.bind(1, seen ? 1 : 0);
                       stmt.bind(2, account_id);
                       stmt.bind(3, folder);
                     });
  tx.commit();
}

}  // namespace

void flag_pending_mark(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                       std::int64_t uid, bool seen) {
  try {
    conn.exec(kCreateFlagPending);
  } catch (const core::AppError&) {
    // The insert below reports nothing either: a missing row only lets the server's state win.
  }
  try {
    db::Statement stmt = conn.prepare(
        "INSERT INTO flag_pending (account_id, folder, uid, seen) VALUES (?1,?2,?3,?4) ON "
        "CONFLICT(account_id, folder, uid) DO UPDATE SET seen=excluded.seen, set_at=strftime('%s','now')");
    stmt.bind_all(account_id, folder, uid, seen ? 1 : 0);
    stmt.run();
  } catch (const core::AppError&) {
    // Ignored: see above.
  }
  // The queue row goes once the server has accepted the store; the mark stays until a listing
  // shows it, for a server that shows other sessions the change only later.
  mark_pending_set(conn, account_id, folder, uid, imap::MailFlag::Seen, seen);
}

void clear_flag_pending(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                        std::int64_t uid, bool seen) {
  try {
    db::Statement stmt =
        conn.prepare("DELETE FROM flag_pending WHERE account_id=?1 AND folder=?2 AND uid=?3 AND seen = ?4");
    stmt.bind_all(account_id, folder, uid, seen ? 1 : 0);
    stmt.run();
  } catch (const core::AppError&) {
    // A row left behind is replayed by the next sync, which is harmless.
  }
}

const char* mark_name(imap::MailFlag flag) {
  switch (flag) {
    case imap::MailFlag::Seen:
      return "seen";
    case imap::MailFlag::Answered:
      return "answered";
    case imap::MailFlag::Flagged:
      break;
  }
  return "flagged";
}

void mark_pending_set(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                      std::int64_t uid, imap::MailFlag flag, bool value) {
  try {
    db::Statement stmt = conn.prepare(
        "INSERT INTO mark_pending (account_id, folder, uid, flag, value) VALUES (?1,?2,?3,?4,?5) ON "
        "CONFLICT(account_id, folder, uid, flag) DO UPDATE SET value=excluded.value, pushed=0, "
        "set_at=strftime('%s','now')");
    stmt.bind_all(account_id, folder, uid, std::string(mark_name(flag)), value ? 1 : 0);
    stmt.run();
  } catch (const core::AppError&) {
    // Without the row the next sync may show the server's old value, as before the change.
  }
}

void mark_pending_pushed(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                         std::int64_t uid, imap::MailFlag flag, bool value) {
  try {
    db::Statement stmt = conn.prepare(
        "UPDATE mark_pending SET pushed=1 WHERE account_id=?1 AND folder=?2 AND uid=?3 AND flag=?4 AND "
        "value=?5");
    stmt.bind_all(account_id, folder, uid, std::string(mark_name(flag)), value ? 1 : 0);
    stmt.run();
  } catch (const core::AppError&) {
    // Left unpushed, the sync stores it once more, which the server takes as a no-op.
  }
}

void store_imap_flags(const MailAccount& account, const std::string& folder,
                      const std::vector<std::int64_t>& uids, imap::MailFlag flag, bool add) {
  assert(!core::holds_store_lock() && "flag store entered under the store lock");
  const std::vector<std::uint32_t> set = server_uids(uids);
  std::optional<core::AppError> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A failed sign-in is answered at once: a second one would only be refused again.
    SharedImapHandle shared = login_within_limit(account, true);
    last = attempt_store(account, *shared, folder, set, flag, add);
    if (!last) return;
    drop_cached_connection(account.id, true);
  }
  throw *last;
}

void push_flags_to_imap(const MailAccount& account, const std::string& folder, std::int64_t uid,
                        imap::MailFlag flag, bool add) {
  store_imap_flags(account, folder, {uid}, flag, add);
}

void push_seen_flag(const MailAccount& account, const std::string& folder, std::int64_t uid, bool seen) {
  push_flags_to_imap(account, folder, uid, imap::MailFlag::Seen, seen);
}

void push_answered_flag(const MailAccount& account, const std::string& folder, std::int64_t uid) {
  push_flags_to_imap(account, folder, uid, imap::MailFlag::Answered, true);
}

void push_seen_group(const MailAccount& account, const std::string& folder,
                     const std::vector<std::int64_t>& uids, bool seen) {
  if (uids.empty()) return;
  store_imap_flags(account, folder, uids, imap::MailFlag::Seen, seen);
}

std::int64_t mark_read_bulk_apply(db::Db& db, const std::vector<MsgRef>& refs, bool seen) {
  // A uid the server could never take is refused before anything changes, as a single mark is.
  for (const MsgRef& ref : refs) server_uid(ref.uid);
  std::int64_t synced = 0;
  std::vector<std::string> failures;
  for (const Group& group : group_refs(refs)) {
    const MailAccount account =
        db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, group.account_id); });
    db::lock_db(db, [&](db::Connection& conn) {
      update_seen(conn, group.account_id, group.folder, group.uids, seen);
      for (std::int64_t uid : group.uids) flag_pending_mark(conn, group.account_id, group.folder, uid, seen);
    });
    try {
      push_seen_group(account, group.folder, group.uids, seen);
    } catch (const core::AppError& e) {
      core::append_debug_log("mark_read_bulk[" + std::to_string(group.account_id) +
                             "] folder=" + group.folder + " uids=" + std::to_string(group.uids.size()) +
                             " seen=" + (seen ? "true" : "false") +
                             " local OK, IMAP sync FAILED: " + e.text());
      failures.push_back(e.text());
      continue;
    }
    db::lock_db(db, [&](db::Connection& conn) {
      for (std::int64_t uid : group.uids) clear_flag_pending(conn, group.account_id, group.folder, uid, seen);
    });
    synced += static_cast<std::int64_t>(group.uids.size());
  }
  if (synced == 0 && !failures.empty()) {
    std::string joined;
    for (const std::string& text : failures) joined += (joined.empty() ? "" : "; ") + text;
    core::append_debug_log("mark_read_bulk: all groups local-OK, none synced: " + joined);
  }
  return synced;
}

}  // namespace taveno::mail::sync
