/*
 * Runs the statements declared in the header and turns their rows into JSON for the page. Each
 * command unpacks its arguments, calls the matching function here and wraps the result as an
 * array, a number or null. The statements fix their own parameter numbering, so the order of the
 * bound values must follow the statement, not the C++ signature.
 */
#include "mail/lists/message_lists.hpp"

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/sync/folder_sync.hpp"

namespace taveno::mail::lists {
namespace {

// Takes only statements that yield exactly one row, as COUNT(*) without GROUP BY does even over no
// messages; that is why the result of step() is not looked at.
std::int64_t count_of(db::Db& db, const char* sql) {
  return db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare(sql);
    stmt.step();
    return stmt.column_int(0);
  });
}

template <class Row>
nlohmann::json json_array_of(const std::vector<Row>& rows) {
  nlohmann::json out = nlohmann::json::array();
  // The detour through plain json sorts each row's keys by name, whatever order db::to_json gave
  // them.
  for (const Row& row : rows) out.push_back(nlohmann::json(db::to_json(row)));
  return out;
}

}  // namespace

// Mail text is outside text: a row holding bytes that are not UTF-8 is listed with replacement
// characters, never failing the list it is in.
constexpr db::TextReading kMailText = db::TextReading::Replacing;

// A negative or very large limit reads the whole folder: read beside the store lock, on a
// reading connection, so such a list stalls no other use of the store.
std::vector<db::MessageDto> list_messages(db::Db& db, std::optional<std::int64_t> account_id,
                                          const std::string& folder, std::int64_t limit) {
  return db::read_db(db, [&](db::Connection& conn) {
    if (!account_id) {
      db::Statement stmt = conn.prepare(kListAllAccountsQuery);
      // Here the limit is ?2, while the one-account statement below has the account id there and
      // the limit as ?3; the two argument lists can't be swapped.
      stmt.bind_all(folder, limit);
      return db::collect_message_summary_rows(stmt, kMailText);
    }
    db::Statement stmt = conn.prepare(kListMessagesQuery);
    // The folder is mapped on the same connection that then runs the list, so no second connection
    // or lock is needed inside this one.
    stmt.bind_all(sync::local_folder_name(conn, *account_id, folder), *account_id, limit);
    return db::collect_message_summary_rows(stmt, kMailText);
  });
}

std::vector<db::MessageDto> thread_messages(db::Db& db, std::int64_t account_id,
                                            const std::string& thread_key) {
  return db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare(kThreadMessagesQuery);
    stmt.bind_all(account_id, thread_key);
    return db::collect_thread_rows(stmt, kMailText);
  });
}

std::int64_t count_inbox_unread(db::Db& db) {
  return count_of(db, kInboxUnreadQuery);
}

std::int64_t spam_local_count(db::Db& db) {
  return count_of(db, kSpamCountQuery);
}

std::vector<db::SnoozedDto> list_snoozed(db::Db& db) {
  return db::lock_db(db, [](db::Connection& conn) { return db::query_snoozed(conn); });
}

// The folder is compared as given, without the mapping list_messages does, so it must be the key
// stored in the snooze row. Once that row is gone, the NOT EXISTS tests in the list and unread
// statements let the message through again.
void unsnooze_message(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare("DELETE FROM snoozed WHERE account_id=?1 AND folder=?2 AND uid=?3");
    stmt.bind_all(account_id, folder, uid);
    stmt.run();
  });
}

nlohmann::ordered_json list_messages_command(const core::Args& args, core::Ctx& ctx) {
  // Without an accountId the list spans every account; without a limit it stops at
  // kDefaultListLimit, 200 rows.
  return json_array_of(list_messages(ctx.db(), args.opt_integer("accountId"), args.text("folder"),
                                     args.opt_integer("limit").value_or(kDefaultListLimit)));
}

nlohmann::ordered_json thread_messages_command(const core::Args& args, core::Ctx& ctx) {
  return json_array_of(thread_messages(ctx.db(), args.integer("accountId"), args.text("threadKey")));
}

nlohmann::ordered_json count_inbox_unread_command(const core::Args&, core::Ctx& ctx) {
  return count_inbox_unread(ctx.db());
}

nlohmann::ordered_json spam_local_count_command(const core::Args&, core::Ctx& ctx) {
  return spam_local_count(ctx.db());
}

nlohmann::ordered_json list_snoozed_command(const core::Args&, core::Ctx& ctx) {
  return json_array_of(list_snoozed(ctx.db()));
}

nlohmann::ordered_json unsnooze_message_command(const core::Args& args, core::Ctx& ctx) {
  unsnooze_message(ctx.db(), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  // There is no result to report, so the page gets null whether or not a snooze was removed.
  return nullptr;
}

}  // namespace taveno::mail::lists
