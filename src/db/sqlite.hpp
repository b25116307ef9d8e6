#pragma once
// The desk's own thin layer over SQLite's C API: a connection, prepared statements with
// positional parameters and strict typed column reads, and a transaction guard.
//
// Every SQLite failure is thrown as AppError Db carrying SQLite's own message, read right
// after the failing call.
//
// Column reads are strict: a NULL, a value of another storage class or text that is not
// valid UTF-8 is a read failure (AppError Db), never a silent 0 or "". The failure names the
// column: "invalid column type Null at index: 2, name: COALESCE(name,'')" or
// "invalid UTF-8 text at index: 3, name: subject". Row readers and their callers rely on
// these texts.
//
// Writer contract: because reads and the SQL function taveno_word refuse invalid UTF-8,
// everything that stores outside text (sync, parse, compose, imports) must store valid UTF-8,
// replacing invalid sequences before binding.
//
// Statements touch their connection when they are finalized: create and destroy them inside
// the store lock (lock_db), never keep one beyond it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace taveno::db {

// How a text read takes bytes that are not valid UTF-8: as a read failure (the store's rule), or
// with each invalid byte replaced by U+FFFD, for readers that must show every row they find
// (the outside AI's tools read rows the desk did not check on their way in).
enum class TextReading { Strict, Replacing };

// SQLite's storage classes, named as the read-failure texts name them.
enum class StorageClass { Null, Integer, Real, Text, Blob };
const char* storage_class_name(StorageClass c) noexcept;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positional parameters: index 1 is ?1.
  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, double value);
  void bind(int index, std::string_view text);
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  // An empty span binds a zero-length BLOB, not NULL.
  void bind(int index, std::span<const std::uint8_t> blob);
  void bind(int index, const std::vector<std::uint8_t>& blob) {
    bind(index, std::span<const std::uint8_t>(blob));
  }
  void bind(int index, std::nullptr_t);
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind(index, nullptr);
    }
  }
  // Binds the values to ?1, ?2, ... in order.
  template <class... Ts>
  void bind_all(const Ts&... values) {
    int index = 0;
    (bind(++index, values), ...);
  }

  // Runs the statement to its next row: true when a row is ready, false when it is done.
  bool step();
  // Runs the statement until it is done, ignoring any rows.
  void run();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  int column_count() const;
  StorageClass column_class(int index) const;
  // The column's name as the query gives it ("COALESCE(name,'')" for an expression).
  std::string column_name(int index) const;

  // Strict reads of the current row, by 0-based column index.
  std::int64_t column_int(int index) const;
  std::string column_text(int index) const;
  // column_text without the copy, for a loop over many rows: the text stays valid until the
  // statement steps again, is reset or ends.
  std::string_view column_text_view(int index) const;
  std::optional<std::int64_t> column_optional_int(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  // The same reads of text under `reading`; a NULL or another class still fails.
  std::string column_text(int index, TextReading reading) const;
  std::optional<std::string> column_optional_text(int index, TextReading reading) const;
  std::vector<std::uint8_t> column_blob(int index) const;
  std::optional<std::vector<std::uint8_t>> column_optional_blob(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  [[noreturn]] void fail_type(int index, StorageClass found) const;
  std::string checked_text(int index, TextReading reading) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads every row of `stmt` with `reader` (a function of const Statement& giving one record),
// stopping at the first row that fails: its AppError propagates and no rows are returned.
template <class Reader>
auto collect_rows(Statement& stmt, Reader&& reader) {
  std::vector<std::decay_t<decltype(reader(std::as_const(stmt)))>> rows;
  while (stmt.step()) rows.push_back(reader(std::as_const(stmt)));
  return rows;
}

// Reads every row of `stmt` with `reader`, leaving out rows that fail to read; a failure of
// the statement itself ends the list quietly with the rows read so far.
template <class Reader>
auto collect_rows_skipping(Statement& stmt, Reader&& reader) {
  std::vector<std::decay_t<decltype(reader(std::as_const(stmt)))>> rows;
  for (;;) {
    try {
      if (!stmt.step()) break;
    } catch (const core::AppError&) {
      break;
    }
    try {
      rows.push_back(reader(std::as_const(stmt)));
    } catch (const core::AppError&) {
      // A row that does not read is left out by design of these lists.
    }
  }
  return rows;
}

// SQLite's open flags (SQLITE_OPEN_* of sqlite3.h, checked there), to be or-ed for Connection::open.
inline constexpr int kOpenReadOnly = 0x1;
inline constexpr int kOpenReadWrite = 0x2;
inline constexpr int kOpenCreate = 0x4;
inline constexpr int kOpenUri = 0x40;
inline constexpr int kOpenNoMutex = 0x8000;

class Connection {
 public:
  // Opens `path` with SQLite open `flags` through the desk's clock-following file layer, so
  // SQL's 'now' reads core::clock(). Throws AppError Db with SQLite's message on failure.
  static Connection open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements separated by semicolons; stops at the first that fails.
  void exec(const std::string& sql);
  Statement prepare(std::string_view sql);

  void set_busy_timeout(int millis);
  // Rows changed by the last INSERT, UPDATE or DELETE; all rows changed since opening.
  std::int64_t changes() const;
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  // True when the main database was opened read-only.
  bool is_readonly() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // Rolls back an open transaction; never throws (a failure is logged).
  void rollback_if_open() noexcept;

  // The raw handle, for registering SQL functions.
  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A statement prepared at its first use and kept for a run of many rows under one hold of the
// store lock (a sync pass, a chunk of the index fill): preparing costs far more than binding
// and stepping. Each use() hands it back reset, so a statement left on a row by the previous
// use never holds a read snapshot into the next one; finish() resets it once its row is read.
// A failure to prepare is thrown again at the next use, as preparing afresh would.
class ReusedStatement {
 public:
  ReusedStatement(Connection& conn, std::string_view sql) : conn_(conn), sql_(sql) {}
  Statement& use() {
    if (stmt_) {
      stmt_->reset();
    } else {
      stmt_.emplace(conn_.prepare(sql_));
    }
    return *stmt_;
  }
  void finish() {
    if (stmt_) stmt_->reset();
  }

 private:
  Connection& conn_;
  std::string sql_;
  std::optional<Statement> stmt_;
};

// Begins a transaction; rolls it back on destruction unless commit() ran.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace taveno::db
