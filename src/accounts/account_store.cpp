#include "accounts/account_store.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "accounts/microsoft_tokens.hpp"
#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_accounts.hpp"
#include "db/rows_lists.hpp"
#include "db/sqlite.hpp"

namespace taveno::accounts {
namespace {

constexpr const char* kNoRowsText = "Query returned no rows";
// The auth kind of rows made by the Microsoft sign-in.
constexpr const char* kOutlookAuthKindText = "oauth_outlook";

// Tables that name an account's messages by (account_id, folder, uid) without a foreign key:
// left behind, their rows would attach to the messages of the next account with this id.
constexpr const char* kAccountRowTables[] = {"flag_pending", "snoozed",     "todo_hidden",
                                             "followups",    "auto_drafts", "email_class"};

// Drops the references of `account_id` from every read change; a change left with none goes.
// References are ",<account>|<folder>|<uid>," references; those of other accounts stay in order.
void drop_read_change_refs(db::Connection& conn, std::int64_t account_id) {
  const std::string prefix = std::to_string(account_id) + "|";
  struct Change {
    std::int64_t id;
    std::string refs;
    std::int64_t count;
  };
  std::vector<Change> changes;
  {
    db::Statement stmt = conn.prepare("SELECT id, refs, count FROM read_changes WHERE instr(refs, ?1) > 0");
    stmt.bind(1, "," + prefix);
    while (stmt.step()) changes.push_back({stmt.column_int(0), stmt.column_text(1), stmt.column_int(2)});
  }
  for (const Change& change : changes) {
    std::string kept = ",";
    std::int64_t removed = 0;
    std::int64_t left = 0;
    std::string_view rest(change.refs);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view ref = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (ref.empty()) continue;
      if (ref.substr(0, prefix.size()) == prefix) {
        ++removed;
      } else {
        kept.append(ref).push_back(',');
        ++left;
      }
    }
    if (removed == 0) continue;
    if (left == 0) {
      db::Statement del = conn.prepare("DELETE FROM read_changes WHERE id = ?1");
      del.bind(1, change.id);
      del.run();
    } else {
      db::Statement upd = conn.prepare("UPDATE read_changes SET refs = ?1, count = ?2 WHERE id = ?3");
      upd.bind_all(kept, std::max<std::int64_t>(0, change.count - removed), change.id);
      upd.run();
    }
  }
}

void forget_secret(const std::string& user) {
  try {
    delete_account_secret(user);
  } catch (const core::AppError&) {
    // The account is gone either way; an entry that stays is harmless without its row.
  }
}

}  // namespace

std::string caldav_secret_user(std::int64_t account_id) {
  return "caldav-" + std::to_string(account_id);
}

nlohmann::ordered_json list_accounts(db::Db& db) {
  std::vector<db::AccountDto> rows =
      db::lock_db(db, [](db::Connection& conn) { return db::query_account_summaries(conn); });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(db::to_json(row));
  return out;
}

nlohmann::ordered_json get_account(db::Db& db, std::int64_t account_id) {
  return db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare(
        "SELECT id, name, email, COALESCE(imap_host,''), COALESCE(imap_port,993), COALESCE(smtp_host,''), "
        "COALESCE(smtp_port,587), COALESCE(caldav_url,''), COALESCE(caldav_user,'') FROM accounts WHERE id = "
        "?1");
    stmt.bind(1, account_id);
    if (!stmt.step()) throw core::AppError::db(kNoRowsText);
    nlohmann::ordered_json out;
    out["id"] = stmt.column_int(0);
    out["name"] = stmt.column_text(1);
    out["email"] = stmt.column_text(2);
    out["imap_host"] = stmt.column_text(3);
    out["imap_port"] = stmt.column_int(4);
    out["smtp_host"] = stmt.column_text(5);
    out["smtp_port"] = stmt.column_int(6);
    out["caldav_url"] = stmt.column_text(7);
    out["caldav_user"] = stmt.column_text(8);
    return out;
  });
}

std::int64_t add_account(db::Db& db, const db::NewAccount& input) {
  const std::string& secret_ref = input.email;
  const std::int64_t id = db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare(
        "INSERT INTO accounts (name, email, auth_kind, imap_host, imap_port, smtp_host, smtp_port, "
        "secret_ref) "
        "VALUES (?1, ?2, 'password', ?3, ?4, ?5, ?6, ?7)");
    // A pasted host often carries a blank at either end, which no server name has.
    stmt.bind_all(input.name, input.email, core::trim_white_space(input.imap_host),
                  static_cast<std::int64_t>(input.imap_port), core::trim_white_space(input.smtp_host),
                  static_cast<std::int64_t>(input.smtp_port), secret_ref);
    stmt.run();
    return conn.last_insert_rowid();
  });
  try {
    store_account_secret(secret_ref, input.password);
  } catch (const core::AppError&) {
    // An account without its password would fail every sign-in; take the row back.
    try {
      db::lock_db(db, [&](db::Connection& conn) {
        db::Statement del = conn.prepare("DELETE FROM accounts WHERE id = ?1");
        del.bind(1, id);
        del.run();
      });
    } catch (const core::AppError& undo) {
      core::append_debug_log("add_account: could not remove account " + std::to_string(id) +
                             " after its password was refused: " + undo.text());
    }
    throw;
  }
  return id;
}

void update_account(db::Db& db, std::int64_t account_id, const db::UpdateAccount& input) {
  const std::string key = db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare("SELECT COALESCE(secret_ref, email) FROM accounts WHERE id = ?1");
    stmt.bind(1, account_id);
    if (!stmt.step()) throw core::AppError::db(kNoRowsText);
    return stmt.column_text(0);
  });
  if (input.password && !input.password->empty()) store_account_secret(key, *input.password);
  if (input.caldav_pass && !input.caldav_pass->empty()) {
    store_account_secret(caldav_secret_user(account_id), *input.caldav_pass);
  }
  db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare(
        "UPDATE accounts SET name=?1, imap_host=?2, imap_port=?3, smtp_host=?4, smtp_port=?5, caldav_url=?6, "
        "caldav_user=?7 WHERE id=?8");
    stmt.bind_all(input.name, core::trim_white_space(input.imap_host),
                  static_cast<std::int64_t>(input.imap_port), core::trim_white_space(input.smtp_host),
                  static_cast<std::int64_t>(input.smtp_port), core::trim_white_space(input.caldav_url),
                  core::trim_white_space(input.caldav_user), account_id);
    stmt.run();
  });
}

void delete_account(db::Db& db, std::int64_t account_id) {
  // The Microsoft refresh token of the address, when this is a Microsoft account whose address
  // no other Microsoft account shares once it is gone (the entry's name folds case).
  std::optional<std::string> microsoft_address;
  const std::optional<std::string> key = db::lock_db(db, [&](db::Connection& conn) {
    std::optional<std::string> found;
    try {
      db::Statement stmt = conn.prepare(
          "SELECT COALESCE(secret_ref, email), email, COALESCE(auth_kind, '') FROM accounts WHERE id = ?1");
      stmt.bind(1, account_id);
      if (stmt.step()) {
        found = stmt.column_text(0);
        if (stmt.column_text(2) == kOutlookAuthKindText) microsoft_address = stmt.column_text(1);
      }
      if (microsoft_address) {
        db::Statement others = conn.prepare(
            "SELECT email FROM accounts WHERE auth_kind = 'oauth_outlook' AND id <> ?1 AND email IS NOT "
            "NULL");
        others.bind(1, account_id);
        while (others.step()) {
          if (microsoft_token_user(others.column_text(0)) == microsoft_token_user(*microsoft_address)) {
            microsoft_address.reset();
            break;
          }
        }
      }
    } catch (const core::AppError&) {
      // An unreadable key only means no entry is removed; the row still goes.
      microsoft_address.reset();
    }
    db::Transaction tx(conn);
    for (const char* table : kAccountRowTables) {
      db::Statement stmt = conn.prepare(std::string("DELETE FROM ") + table + " WHERE account_id = ?1");
      stmt.bind(1, account_id);
      stmt.run();
    }
    {
      db::Statement stmt = conn.prepare("DELETE FROM settings WHERE key = ?1 OR key = ?2");
      stmt.bind_all("sent_folder:" + std::to_string(account_id),
                    "sent_backfilled:" + std::to_string(account_id));
      stmt.run();
    }
    {
      // The user's text survives, but no other account may send it.
      db::Statement stmt = conn.prepare("UPDATE drafts SET account_id = NULL WHERE account_id = ?1");
      stmt.bind(1, account_id);
      stmt.run();
    }
    drop_read_change_refs(conn, account_id);
    {
      db::Statement stmt = conn.prepare("DELETE FROM accounts WHERE id = ?1");
      stmt.bind(1, account_id);
      stmt.run();
    }
    tx.commit();
    return found;
  });
  if (microsoft_address) {
    try {
      delete_microsoft_refresh_token(*microsoft_address);
    } catch (const core::AppError&) {
      // As with the password: without its row the token is never used again.
    }
  }
  if (!key) return;
  forget_secret(*key);
  forget_secret(caldav_secret_user(account_id));
}

nlohmann::ordered_json account_stats(db::Db& db) {
  std::vector<db::AccountStat> rows =
      db::lock_db(db, [](db::Connection& conn) { return db::query_account_stats(conn); });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(db::to_json(row));
  return out;
}

}  // namespace taveno::accounts
