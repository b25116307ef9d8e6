/*
 * Gives a test one initialised database, a credential store held in memory, and short ways to
 * insert rows and read back single values. The constructor installs trust and credentials first,
 * then creates the folder, opens the connection, builds the schema and moves the connection into
 * the shared Db. An account lives in two places, its row in the database and its password in the
 * credential store, joined by the email address. Inserts and queries go through db::lock_db on
 * that one Db, which code under test can hold too through shared_db().
 */
#pragma once
// A store in a private data folder with mail accounts pointing at loopback servers, and the
// helpers the synchronisation tests read the store and the debug log with.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "accounts/secrets.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::sync::testing {

class SyncStore {
 public:
  SyncStore() {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    std::filesystem::create_directories(dir_.data_dir());
    db::Connection conn = db::open_store(dir_.data_dir());
    db::init_schema(conn);
    // The connection moves into the Db only after init_schema, so there is no moment when a Db
    // without tables can be locked.
    db_ = std::make_shared<db::Db>(std::move(conn));
  }
  // The credential store is installed through a global function, so it has to be taken out again
  // or it would outlast this object.
  ~SyncStore() { accounts::install_credential_store(nullptr); }
  SyncStore(const SyncStore&) = delete;
  SyncStore& operator=(const SyncStore&) = delete;

  db::Db& db() { return *db_; }
  const std::shared_ptr<db::Db>& shared_db() { return db_; }

  // An account row signing in as `email` with `password` at 127.0.0.1:port.
  MailAccount add_account(std::int64_t id, const std::string& email, std::uint16_t port,
                          const std::string& password) {
    // The password is filed under the email, and the insert below binds ?3 to both email and
    // secret_ref, so the row points at this entry.
    secrets_->put(accounts::kMailSecretService, email, password);
    return db::lock_db(*db_, [&](db::Connection& conn) {
      db::Statement stmt = conn.prepare(
          "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, secret_ref) "
          "VALUES (?1, ?2, ?3, '127.0.0.1', ?4, '127.0.0.1', ?3)");
      stmt.bind_all(id, "Account " + std::to_string(id), email, static_cast<std::int64_t>(port));
      stmt.run();
      return load_account(conn, id);
    });
  }

  void add_message(std::int64_t account_id, const std::string& folder, std::int64_t uid, bool seen,
                   const std::string& message_id = {}) {
    exec_bound(
        "INSERT INTO messages (account_id, folder, uid, message_id, subject, snippet, seen) "
        "VALUES (?1, ?2, ?3, ?4, 's', 's', ?5)",
        account_id, folder, uid, message_id, seen ? 1 : 0);
  }

  template <class... Ts>
  void exec_bound(const std::string& sql, const Ts&... values) {
    db::lock_db(*db_, [&](db::Connection& conn) {
      db::Statement stmt = conn.prepare(sql);
      stmt.bind_all(values...);
      stmt.run();
    });
  }

  // The first column of the first row as an integer, -1 when there is no row.
  template <class... Ts>
  std::int64_t query_int(const std::string& sql, const Ts&... values) {
    return db::lock_db(*db_, [&](db::Connection& conn) -> std::int64_t {
      db::Statement stmt = conn.prepare(sql);
      stmt.bind_all(values...);
      return stmt.step() ? stmt.column_int(0) : -1;
    });
  }

  template <class... Ts>
  std::string query_text(const std::string& sql, const Ts&... values) {
    return db::lock_db(*db_, [&](db::Connection& conn) -> std::string {
      db::Statement stmt = conn.prepare(sql);
      stmt.bind_all(values...);
      // The words "(no row)" keep a missing row apart from a stored empty text.
      return stmt.step() ? stmt.column_text(0) : std::string("(no row)");
    });
  }

  std::int64_t seen_of(std::int64_t account_id, const std::string& folder, std::int64_t uid) {
    return query_int("SELECT seen FROM messages WHERE account_id=?1 AND folder=?2 AND uid=?3", account_id,
                     folder, uid);
  }
  // A result of -1 means flag_pending has no row for this message, which differs from a row that
  // holds 0.
  std::int64_t pending_seen(std::int64_t account_id, const std::string& folder, std::int64_t uid) {
    return query_int("SELECT seen FROM flag_pending WHERE account_id=?1 AND folder=?2 AND uid=?3", account_id,
                     folder, uid);
  }
  std::int64_t pending_count() { return query_int("SELECT COUNT(*) FROM flag_pending"); }

  // Everything the debug log holds so far ("" before its first line).
  static std::string debug_log() {
    const auto path = core::debug_log_path();
    if (!path) return {};
    std::ifstream in(*path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aaa" holds "aa" twice.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

 private:
  // Members are destroyed in reverse order, so this object lets go of db_ before the folder object
  // goes away.
  testkit::TempDataDir dir_;
  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  std::shared_ptr<db::Db> db_;
};

}  // namespace taveno::mail::sync::testing
