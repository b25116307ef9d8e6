#include "mail/moves/move_commands.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/chunked_in.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"
#include "mail/moves/server_moves.hpp"

namespace taveno::mail::moves {
namespace {

// Far below SQLite's limit on bound variables, whatever the size of a selection.
constexpr std::size_t kUidsPerDelete = 500;

// The uids of one (account, folder) pair, in the order the references came.
struct Group {
  std::int64_t account_id = 0;
  std::string folder;
  std::vector<std::int64_t> uids;
};

// References grouped by (account, folder); those whose folder is `skip` (ASCII case ignored)
// are already where they would go and are left out. An empty `skip` keeps every reference.
std::vector<Group> group_refs(const std::vector<db::MsgRef>& refs, std::string_view skip) {
  std::vector<Group> groups;
  for (const db::MsgRef& ref : refs) {
    if (!skip.empty() && core::ascii_iequals(ref.folder, skip)) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.account_id == ref.account_id && g.folder == ref.folder;
    });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{ref.account_id, ref.folder, {}});
    it->uids.push_back(ref.uid);
  }
  return groups;
}

MailAccount account_of(db::Db& db, std::int64_t account_id) {
  return db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, account_id); });
}

// The rows of a group, in statements of a bounded number of uids inside one transaction, so a
// selection of any size goes all at once or not at all. Under the caller's store lock.
void delete_group_rows_locked(db::Connection& conn, const Group& group) {
  db::Transaction tx(conn);
  db::run_chunked_in(conn,
                     "DELETE FROM messages WHERE account_id=" + std::to_string(group.account_id) +
                         " AND folder=? AND uid IN ",
                     group.uids, kUidsPerDelete, 2, [&](db::Statement& stmt) { stmt.bind(1, group.folder); });
  tx.commit();
}

void delete_group_rows(db::Db& db, const Group& group) {
  db::lock_db(db, [&](db::Connection& conn) { delete_group_rows_locked(conn, group); });
}

// The uids of a group that a removal the server would not finish still left in their folder;
// every uid of the group for any other failure.
std::vector<std::int64_t> still_on_server(const Group& group, const core::AppError& e) {
  const auto* kept = dynamic_cast<const NotRemoved*>(&e);
  if (!kept) return group.uids;
  std::vector<std::int64_t> out;
  for (std::int64_t uid : group.uids)
    if (std::find(kept->kept.begin(), kept->kept.end(), uid) != kept->kept.end()) out.push_back(uid);
  return out;
}

// After a move the server finished for only some of a group, the rows of those it moved go as
// after a success; the others stay as the server has them.
void drop_rows_of_moved(db::Db& db, const Group& group, const core::AppError& e) {
  if (!dynamic_cast<const NotRemoved*>(&e)) return;
  const std::vector<std::int64_t> kept = still_on_server(group, e);
  Group moved{group.account_id, group.folder, {}};
  for (std::int64_t uid : group.uids)
    if (std::find(kept.begin(), kept.end(), uid) == kept.end()) moved.uids.push_back(uid);
  if (moved.uids.empty()) return;
  try {
    delete_group_rows(db, moved);
  } catch (const core::AppError& drop) {
    core::append_debug_log("move[" + std::to_string(group.account_id) + "] folder=" + group.folder +
                           " could not drop the rows of moved messages: " + drop.text());
  }
}

bool no_archive_folder(const core::AppError& e) {
  return e.reason() == core::ErrorReason::MissingFolder;
}

// The end of a failure line: a missing Archive folder is a normal answer of such an account and
// is tagged so that the fault table leaves it out.
std::string failure_tail(const core::AppError& e) {
  return no_archive_folder(e) ? ": " + e.text() + " (expected)" : " FAILED: " + e.text();
}

constexpr const char* kDeleteRowSql =
    "DELETE FROM messages WHERE account_id = ?1 AND folder = ?2 AND uid = ?3";

void delete_row(db::Connection& conn, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  db::Statement stmt = conn.prepare(kDeleteRowSql);
  stmt.bind_all(account_id, folder, uid);
  stmt.run();
}

std::string message_line(const char* command, std::int64_t account_id, const std::string& folder,
                         std::int64_t uid) {
  return std::string(command) + "[" + std::to_string(account_id) + "] folder=" + folder +
         " uid=" + std::to_string(uid);
}

}  // namespace

std::int64_t move_or_copy_refs(db::Db& db, const std::vector<db::MsgRef>& refs, const std::string& to,
                               bool copy) {
  if (core::trim_white_space(to).empty()) throw core::AppError::other(kNoDestination);
  std::int64_t total = 0;
  for (const Group& group : group_refs(refs, to)) {
    const MailAccount account = account_of(db, group.account_id);
    try {
      if (copy) {
        imap_move_or_copy(account, group.folder, to, group.uids, true);
      } else {
        imap_move_refs(account, group.folder, to, group.uids);
      }
    } catch (const core::AppError& e) {
      core::append_debug_log(std::string(copy ? "copy" : "move") + "_to_folder[" +
                             std::to_string(group.account_id) + "] " + group.folder + " -> " + to +
                             " n=" + std::to_string(group.uids.size()) + failure_tail(e));
      drop_rows_of_moved(db, group, e);
      throw;
    }
    if (!copy) delete_group_rows(db, group);
    total += static_cast<std::int64_t>(group.uids.size());
  }
  return total;
}

std::int64_t move_to_inbox_bulk(db::Db& db, const std::vector<db::MsgRef>& refs) {
  std::int64_t total = 0;
  // Mail in INBOX already needs no move: asking the server to move it onto itself would at best
  // drop its rows until a later sync, at worst fail the whole command.
  for (const Group& group : group_refs(refs, "INBOX")) {
    const MailAccount account = account_of(db, group.account_id);
    try {
      imap_move_refs(account, group.folder, "INBOX", group.uids);
    } catch (const core::AppError& e) {
      core::append_debug_log("move_to_inbox_bulk[" + std::to_string(group.account_id) +
                             "] folder=" + group.folder + " n=" + std::to_string(group.uids.size()) +
                             " FAILED: " + e.text());
      drop_rows_of_moved(db, group, e);
      throw;
    }
    delete_group_rows(db, group);
    total += static_cast<std::int64_t>(group.uids.size());
  }
  return total;
}

std::int64_t put_back_held_messages(db::Connection& conn) {
  db::Statement exists =
      conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'held_messages'");
  if (!exists.step()) return 0;
  exists.reset();
  // The columns both tables have: a held table from before a change of the messages table still
  // gives back what it holds. The names are the store's own.
  std::string columns;
  {
    db::Statement info = conn.prepare(
        "SELECT h.name FROM pragma_table_info('held_messages') h JOIN pragma_table_info('messages') m ON "
        "m.name "
        "= h.name ORDER BY h.cid");
    while (info.step()) columns += (columns.empty() ? "\"" : ", \"") + info.column_text(0) + "\"";
  }
  db::Transaction tx(conn);
  std::int64_t restored = 0;
  if (!columns.empty()) {
    conn.exec("INSERT OR IGNORE INTO messages (" + columns + ") SELECT " + columns + " FROM held_messages");
    restored = conn.changes();
  }
  // Made afresh by the next hold, with the columns the messages table has then.
  conn.exec("DROP TABLE held_messages");
  tx.commit();
  return restored;
}

void delete_local_message(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  db::lock_db(db, [&](db::Connection& conn) { delete_row(conn, account_id, folder, uid); });
}

namespace {

// Rows taken out of the lists before their server step, kept whole (every column, their ids
// included) until the server has answered, so a refusal can put them back exactly as they were.
void for_group_rows(db::Connection& conn, const std::string& sql, const Group& group) {
  db::run_chunked_in(conn, sql + " WHERE account_id = ?1 AND folder = ?2 AND uid IN ", group.uids,
                     kUidsPerDelete, 3, [&](db::Statement& stmt) {
                       stmt.bind(1, group.account_id);
                       stmt.bind(2, group.folder);
                     });
}

// Takes the group's rows out of the store, held, in one transaction. Under the caller's store lock.
// The held rows live in an ordinary table of the store, so a desk ended during the server step
// finds them at its next start (put_back_held_messages) instead of the next sync taking the mail
// for new.
void hold_and_delete_locked(db::Connection& conn, const Group& group) {
  db::Transaction tx(conn);
  conn.exec("CREATE TABLE IF NOT EXISTS held_messages AS SELECT * FROM messages WHERE 0");
  for_group_rows(conn, "DELETE FROM held_messages", group);
  for_group_rows(conn, "INSERT INTO held_messages SELECT * FROM messages", group);
  for_group_rows(conn, "DELETE FROM messages", group);
  tx.commit();
}

// Puts the held rows of `restore` back (unless a sync has written the message again meanwhile)
// and forgets every held row of `group`, in one transaction.
void release_held(db::Db& db, const Group& group, const std::vector<std::int64_t>& restore) {
  db::lock_db(db, [&](db::Connection& conn) {
    db::Transaction tx(conn);
    if (!restore.empty())
      for_group_rows(conn, "INSERT OR IGNORE INTO messages SELECT * FROM held_messages",
                     {group.account_id, group.folder, restore});
    for_group_rows(conn, "DELETE FROM held_messages", group);
    tx.commit();
  });
}

// After the server step of held rows: a failure puts back the rows of what the server still
// holds, logging it with `line`, and is thrown on; a success forgets the held rows.
void settle_held(db::Db& db, const Group& group, const std::string& line, const core::AppError* failure) {
  if (!failure) {
    try {
      release_held(db, group, {});
    } catch (const core::AppError&) {
      // A held copy left behind is replaced by the next hold of the same message.
    }
    return;
  }
  try {
    release_held(db, group, still_on_server(group, *failure));
  } catch (const core::AppError& restore) {
    core::append_debug_log(line + " could not put the rows back: " + restore.text());
  }
}

// The local row goes first, so the message leaves the list at once; when the server step fails
// the row comes back as it was and the failure is answered, so the mail neither vanishes while
// it stays on the server nor returns later announced as new.
void delete_first(db::Db& db, const char* command, std::int64_t account_id, const std::string& folder,
                  std::int64_t uid, const std::function<void()>& server_step) {
  const Group group{account_id, folder, {uid}};
  db::lock_db(db, [&](db::Connection& conn) { hold_and_delete_locked(conn, group); });
  const std::string line = message_line(command, account_id, folder, uid);
  try {
    server_step();
  } catch (const core::AppError& e) {
    core::append_debug_log(line + " FAILED: " + e.text());
    settle_held(db, group, line, &e);
    throw;
  }
  settle_held(db, group, line, nullptr);
}

// Moves one message on the server and drops its row only once the server has it, so a failed
// move leaves the message visible where the user last saw it.
void move_one_then_drop(db::Db& db, const char* command, std::int64_t account_id, const std::string& folder,
                        std::int64_t uid, const std::string& target) {
  const MailAccount account = account_of(db, account_id);
  try {
    imap_move_message(account, folder, uid, target);
  } catch (const core::AppError& e) {
    core::append_debug_log(message_line(command, account_id, folder, uid) + failure_tail(e));
    throw;
  }
  db::lock_db(db, [&](db::Connection& conn) { delete_row(conn, account_id, folder, uid); });
}

}  // namespace

void archive_message(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  move_one_then_drop(db, "archive_message", account_id, folder, uid, "ARCHIVE");
}

void move_to_inbox(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  // The message comes back into the local INBOX, under its new uid there, with that folder's
  // next sync.
  move_one_then_drop(db, "move_to_inbox", account_id, folder, uid, "INBOX");
}

std::int64_t delete_bulk(db::Db& db, const std::vector<db::MsgRef>& refs) {
  std::int64_t total = 0;
  for (const Group& group : group_refs(refs, {})) {
    // The rows go first, so the selection leaves the list at once; a group the server then
    // refuses is put back, so its mail is neither announced as new by the next sync nor handed
    // to the inbox rules once more.
    const MailAccount account = db::lock_db(db, [&](db::Connection& conn) {
      MailAccount loaded = load_account(conn, group.account_id);
      hold_and_delete_locked(conn, group);
      return loaded;
    });
    const std::int64_t started = core::clock().monotonic_millis();
    const std::string head = "delete_bulk[" + std::to_string(group.account_id) + "] folder=" + group.folder +
                             " n=" + std::to_string(group.uids.size());
    try {
      imap_delete_messages(account, group.folder, group.uids);
    } catch (const core::AppError& e) {
      core::append_debug_log(head + " FAILED after " +
                             std::to_string(core::clock().monotonic_millis() - started) + "ms: " + e.text());
      settle_held(db, group, head, &e);
      throw;
    }
    settle_held(db, group, head, nullptr);
    core::append_debug_log(head + " in " + std::to_string(core::clock().monotonic_millis() - started) + "ms");
    total += static_cast<std::int64_t>(group.uids.size());
  }
  return total;
}

void delete_message(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  const MailAccount account = account_of(db, account_id);
  delete_first(db, "delete_message", account_id, folder, uid,
               [&] { trash_message_task(account, folder, uid); });
}

void mark_spam(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  const MailAccount account = account_of(db, account_id);
  delete_first(db, "mark_spam", account_id, folder, uid, [&] { imap_move_to_spam(account, folder, uid); });
}

nlohmann::ordered_json move_to_folder_command(const core::Args& args, core::Ctx& ctx) {
  return move_or_copy_refs(*published_store(ctx), args.records<db::MsgRef>("refs"), args.text("to"), false);
}

nlohmann::ordered_json copy_to_folder_command(const core::Args& args, core::Ctx& ctx) {
  return move_or_copy_refs(*published_store(ctx), args.records<db::MsgRef>("refs"), args.text("to"), true);
}

nlohmann::ordered_json move_to_inbox_bulk_command(const core::Args& args, core::Ctx& ctx) {
  return move_to_inbox_bulk(*published_store(ctx), args.records<db::MsgRef>("refs"));
}

nlohmann::ordered_json archive_message_command(const core::Args& args, core::Ctx& ctx) {
  archive_message(*published_store(ctx), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  return nullptr;
}

nlohmann::ordered_json delete_message_command(const core::Args& args, core::Ctx& ctx) {
  delete_message(*published_store(ctx), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  return nullptr;
}

nlohmann::ordered_json mark_spam_command(const core::Args& args, core::Ctx& ctx) {
  mark_spam(*published_store(ctx), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  return nullptr;
}

nlohmann::ordered_json move_to_inbox_command(const core::Args& args, core::Ctx& ctx) {
  move_to_inbox(*published_store(ctx), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  return nullptr;
}

nlohmann::ordered_json delete_bulk_command(const core::Args& args, core::Ctx& ctx) {
  return delete_bulk(*published_store(ctx), args.records<db::MsgRef>("refs"));
}

}  // namespace taveno::mail::moves
