#include "accounts/aliases.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_accounts.hpp"
#include "db/sqlite.hpp"

namespace taveno::accounts {

nlohmann::ordered_json list_aliases(db::Db& db) {
  std::vector<db::AliasDto> rows =
      db::lock_db(db, [](db::Connection& conn) { return db::query_aliases(conn); });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(db::write_json_record(row));
  return out;
}

std::int64_t save_alias(db::Db& db, const db::AliasDto& input) {
  const std::string address = core::unicode_lower(core::trim_white_space(input.email));
  if (address.find('@') == std::string::npos || address.front() == '@' || address.back() == '@') {
    throw core::AppError::other(kNotAnAddressText);
  }
  const std::string name(core::trim_white_space(input.name));
  // The inbox check and the write run under one hold of the lock, so both see the same accounts.
  return db::lock_db(db, [&](db::Connection& conn) -> std::int64_t {
    {
      // SQLite's LOWER folds A-Z only; account addresses with other capitals are not matched.
      db::Statement stmt = conn.prepare("SELECT COUNT(*) FROM accounts WHERE LOWER(email) = ?1");
      stmt.bind(1, address);
      if (stmt.step() && stmt.column_int(0) >= 1) throw core::AppError::other(kAlreadyAnInboxText);
    }
    if (input.id) {
      db::Statement stmt = conn.prepare("UPDATE aliases SET email = ?1, name = ?2 WHERE id = ?3");
      stmt.bind_all(address, name, *input.id);
      stmt.run();
      return *input.id;
    }
    {
      db::Statement stmt = conn.prepare(
          "INSERT INTO aliases (account_id, email, name) VALUES (?1, ?2, ?3) ON CONFLICT(account_id, email) "
          "DO "
          "UPDATE SET name = excluded.name");
      stmt.bind_all(input.account_id, address, name);
      stmt.run();
    }
    // After an upsert that only renamed, the last insert id is not this row's: read it back.
    db::Statement stmt = conn.prepare("SELECT id FROM aliases WHERE account_id = ?1 AND email = ?2");
    stmt.bind_all(input.account_id, address);
    if (!stmt.step()) throw core::AppError::db("Query returned no rows");
    return stmt.column_int(0);
  });
}

void delete_alias(db::Db& db, std::int64_t id) {
  db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare("DELETE FROM aliases WHERE id = ?1");
    stmt.bind(1, id);
    stmt.run();
  });
}

}  // namespace taveno::accounts
