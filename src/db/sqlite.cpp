/*
 * Wraps SQLite's C handles in owning objects and turns its error codes into AppError exceptions. A
 * Connection prepares Statements; a Statement takes its bound values, is stepped to a row and then
 * has its columns read, with each typed read checking the storage class so that SQLite's silent
 * conversions never happen. A Statement also keeps the connection's raw handle to fetch error
 * messages. Transaction brackets work on a Connection and rolls back unless commit succeeded.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

#include "core/debug_log.hpp"
#include "core/step_probe.hpp"
#include "core/text.hpp"
#include "db/clock_vfs.hpp"

namespace taveno::db {

// Callers' flags go straight to sqlite3_open_v2, so a constant that differs from SQLite's own must
// stop the build.
static_assert(kOpenReadOnly == SQLITE_OPEN_READONLY && kOpenReadWrite == SQLITE_OPEN_READWRITE &&
              kOpenCreate == SQLITE_OPEN_CREATE && kOpenUri == SQLITE_OPEN_URI &&
              kOpenNoMutex == SQLITE_OPEN_NOMUTEX);

namespace {

using core::AppError;

// SQLite keeps only the latest error of a connection, so this has to run before another call on
// the same handle replaces the message.
[[noreturn]] void fail(sqlite3* db) {
  throw AppError::db(db ? sqlite3_errmsg(db) : "out of memory");
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) fail(db);
}

StorageClass class_of(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return StorageClass::Integer;
    case SQLITE_FLOAT:
      return StorageClass::Real;
    case SQLITE_TEXT:
      return StorageClass::Text;
    case SQLITE_BLOB:
      return StorageClass::Blob;
    default:
      return StorageClass::Null;
  }
}

// SQLite takes these lengths as int. A size of 2147483648 would typically wrap to a negative
// number, which SQLite reads as "up to the terminator".
int checked_size(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw AppError::db("string or blob too big");
  return static_cast<int>(size);
}

}  // namespace

const char* storage_class_name(StorageClass c) noexcept {
  switch (c) {
    case StorageClass::Null:
      return "Null";
    case StorageClass::Integer:
      return "Integer";
    case StorageClass::Real:
      return "Real";
    case StorageClass::Text:
      return "Text";
    case StorageClass::Blob:
      return "Blob";
  }
  // Reached only by a value outside the enumerators.
  return "Null";
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The statement held so far is finalized before the other's handle is taken over; the self-check
// keeps an object from finalizing the handle it is about to keep.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// After a move the handle is null, which sqlite3_finalize accepts as a no-op.
Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind(int index, double value) {
  check(db_, sqlite3_bind_double(stmt_, index, value));
}

void Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay an empty TEXT value.
  const char* data = text.data() ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
  // before the statement runs.
  check(db_, sqlite3_bind_text(stmt_, index, data, checked_size(text.size()), SQLITE_TRANSIENT));
}

void Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // sqlite3_bind_blob with a null pointer binds NULL, which would read back as "no value"
  // (for an embedding: "needs embedding" for ever); an empty span is a zero-length BLOB.
  if (blob.empty()) {
    check(db_, sqlite3_bind_zeroblob(stmt_, index, 0));
    return;
  }
  check(db_, sqlite3_bind_blob(stmt_, index, blob.data(), checked_size(blob.size()), SQLITE_TRANSIENT));
}

void Statement::bind(int index, std::nullptr_t) {
  check(db_, sqlite3_bind_null(stmt_, index));
}

// True means a row is ready for the column methods, false that the statement has finished; any
// other result, a busy database included, throws. Only statements that may write report to the
// step probe.
bool Statement::step() {
  if (!sqlite3_stmt_readonly(stmt_)) core::reach_step(core::StepKind::StoreWrite);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_);
}

void Statement::run() {
  while (step()) {
  }
}

// The result code is ignored because it repeats the failure of the last step, which step() has
// already thrown. Bound values survive a reset.
void Statement::reset() {
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

StorageClass Statement::column_class(int index) const {
  return class_of(sqlite3_column_type(stmt_, index));
}

std::string Statement::column_name(int index) const {
  // SQLite answers null for an index out of range; the empty name lets fail_type still build its
  // message.
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

void Statement::fail_type(int index, StorageClass found) const {
  throw AppError::db("invalid column type " + std::string(storage_class_name(found)) +
                     " at index: " + std::to_string(index) + ", name: " + column_name(index));
}

// The text is fetched before its byte count, so the count is that of the UTF-8 form. Using the
// count rather than the terminator keeps embedded zero bytes.
std::string Statement::checked_text(int index, TextReading reading) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!core::is_valid_utf8(text)) {
    if (reading == TextReading::Replacing) return core::replace_invalid_utf8(text);
    throw AppError::db("invalid UTF-8 text at index: " + std::to_string(index) +
                       ", name: " + column_name(index));
  }
  return std::string(text);
}

// A REAL 3.0 or a NULL throws here instead of being converted to 3 or 0. The class is asked first
// because SQLite leaves it undefined once a read has converted the value.
std::int64_t Statement::column_int(int index) const {
  StorageClass c = column_class(index);
  if (c != StorageClass::Integer) fail_type(index, c);
  return sqlite3_column_int64(stmt_, index);
}

std::string Statement::column_text(int index) const {
  return column_text(index, TextReading::Strict);
}

// The view points into SQLite's own memory and ends with the next step, reset or finalize. Invalid
// UTF-8 always throws, since a repaired text would need a string of its own.
std::string_view Statement::column_text_view(int index) const {
  StorageClass c = column_class(index);
  if (c != StorageClass::Text) fail_type(index, c);
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!core::is_valid_utf8(text))
    throw AppError::db("invalid UTF-8 text at index: " + std::to_string(index) +
                       ", name: " + column_name(index));
  return text;
}

std::string Statement::column_text(int index, TextReading reading) const {
  StorageClass c = column_class(index);
  if (c != StorageClass::Text) fail_type(index, c);
  return checked_text(index, reading);
}

std::optional<std::int64_t> Statement::column_optional_int(int index) const {
  StorageClass c = column_class(index);
  if (c == StorageClass::Null) return std::nullopt;
  if (c != StorageClass::Integer) fail_type(index, c);
  return sqlite3_column_int64(stmt_, index);
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  return column_optional_text(index, TextReading::Strict);
}

std::optional<std::string> Statement::column_optional_text(int index, TextReading reading) const {
  StorageClass c = column_class(index);
  if (c == StorageClass::Null) return std::nullopt;
  if (c != StorageClass::Text) fail_type(index, c);
  return checked_text(index, reading);
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  StorageClass c = column_class(index);
  if (c != StorageClass::Blob) fail_type(index, c);
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  // SQLite gives a null pointer for a zero-length BLOB, so that value reads as an empty vector,
  // while column_optional_blob keeps nullopt for NULL.
  if (!data || size == 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

std::optional<std::vector<std::uint8_t>> Statement::column_optional_blob(int index) const {
  if (column_class(index) == StorageClass::Null) return std::nullopt;
  return column_blob(index);
}

// ---- Connection ----

Connection Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, clock_vfs_name());
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which must be closed. The message is copied
    // first because closing frees it; without a handle, the text comes from the result code.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw AppError::db(message);
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// sqlite3_close_v2 puts off the real close while statements are unfinalized, so a Statement
// destroyed after its Connection can still be finalized.
Connection::~Connection() {
  sqlite3_close_v2(db_);
}

// Runs every statement in the text and stops at the first failure; earlier ones stay applied
// unless a transaction is open. The probe is reached whatever the SQL does, unlike in step().
void Connection::exec(const std::string& sql) {
  core::reach_step(core::StepKind::StoreWrite);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw AppError::db(message);
  }
}

// Compiles the first statement only and does not look at text after it, so scripts of several
// statements belong in exec.
Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), checked_size(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    fail(db_);
  }
  // Blank text or a lone comment compiles without error to a null statement.
  if (!stmt) throw AppError::db("not an SQL statement");
  return Statement(db_, stmt);
}

void Connection::set_busy_timeout(int millis) {
  check(db_, sqlite3_busy_timeout(db_, millis));
}

// Counts the rows of the latest finished INSERT, UPDATE or DELETE, without those changed by
// triggers, so read it before the next write.
std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t Connection::total_changes() const {
  return sqlite3_total_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

bool Connection::is_readonly() const {
  return sqlite3_db_readonly(db_, "main") != 0;
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

// Some errors, such as a full disk, can make SQLite roll back by itself; a ROLLBACK would then
// fail, hence the check. It calls sqlite3_exec directly because exec() throws on failure, which
// would end the program in a noexcept function.
void Connection::rollback_if_open() noexcept {
  if (!in_transaction()) return;
  char* error = nullptr;
  if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &error) != SQLITE_OK) {
    try {
      core::append_debug_log(std::string("store: rollback failed: ") + (error ? error : sqlite3_errmsg(db_)));
    } catch (...) {
      // Out of memory while logging: the rollback failure itself is what matters, and it
      // surfaces at the next statement on this connection.
    }
    sqlite3_free(error);
  }
}

// ---- Transaction ----

Transaction::Transaction(Connection& conn) : conn_(conn) {
  // IMMEDIATE takes the write lock at once, so a busy store fails here and not at a write halfway
  // through. SQLite refuses a BEGIN inside a transaction, so these do not nest.
  conn_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!done_) conn_.rollback_if_open();
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  // Set only after COMMIT went through: if it throws, the destructor still rolls back. Once set,
  // the destructor leaves alone a later transaction on the same connection.
  done_ = true;
}

}  // namespace taveno::db
