/*
 * Exercises the SQLite wrapper: typed column reads, binds, batches, change counters, transactions,
 * and SQL time taken from a replaceable clock. Each test opens its own StoreDir, and where tables
 * are needed most tests create a small one themselves; only the clock test needs the upgraded
 * schema. Failures are expected as core::AppError, whose text is "database error: " followed by
 * the detail.
 */
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "store_test_util.hpp"
#include "support/fake_clock.hpp"

namespace taveno::db {
namespace {

using testing::query_int;
using testing::query_text;
using testing::StoreDir;

enum class Read { Int, Text, OptInt, OptText, Blob };

// The value read is thrown away, since the caller only wants to know whether the read throws. It
// lets the table of cases name a read as data.
void read_as(const Statement& stmt, Read kind, int index) {
  switch (kind) {
    case Read::Int:
      (void)stmt.column_int(index);
      break;
    case Read::Text:
      (void)stmt.column_text(index);
      break;
    case Read::OptInt:
      (void)stmt.column_optional_int(index);
      break;
    case Read::OptText:
      (void)stmt.column_optional_text(index);
      break;
    case Read::Blob:
      (void)stmt.column_blob(index);
      break;
  }
}

// The index counts columns from 0, and detail is the message without its "database error: "
// prefix.
struct ReadFailureCase {
  const char* query;
  Read kind;
  int index;
  const char* detail;
};

TEST(StatementReads, RefuseWrongStorageClassesWithPinnedTexts) {
  StoreDir store;
  Connection conn = store.open();
  // The cast keeps the byte FF but labels it as text. The value therefore passes the type check
  // and fails on its encoding, which is a different error.
  conn.exec(
      "CREATE TABLE t (id INTEGER, n INTEGER, name TEXT, subject TEXT);"
      "INSERT INTO t VALUES (1, 7, NULL, CAST(X'FF' AS TEXT));");
  // SQLite's own column functions would convert, giving 12 for '12' and 1 for 1.5; these reads
  // must refuse instead. The optional reads allow NULL in addition but are just as strict about
  // other types. For a column without an alias, the name in the message is the expression as
  // written in the query.
  const ReadFailureCase cases[] = {
      {"SELECT id, n, COALESCE(name,NULL) FROM t", Read::Text, 2,
       "invalid column type Null at index: 2, name: COALESCE(name,NULL)"},
      {"SELECT name FROM t", Read::Int, 0, "invalid column type Null at index: 0, name: name"},
      {"SELECT 1.5 AS r", Read::Int, 0, "invalid column type Real at index: 0, name: r"},
      {"SELECT 1.5 AS r", Read::OptInt, 0, "invalid column type Real at index: 0, name: r"},
      {"SELECT '12' AS t", Read::Int, 0, "invalid column type Text at index: 0, name: t"},
      {"SELECT n FROM t", Read::Text, 0, "invalid column type Integer at index: 0, name: n"},
      {"SELECT n FROM t", Read::OptText, 0, "invalid column type Integer at index: 0, name: n"},
      {"SELECT X'00' AS b", Read::OptText, 0, "invalid column type Blob at index: 0, name: b"},
      {"SELECT 'x' AS b", Read::Blob, 0, "invalid column type Text at index: 0, name: b"},
      {"SELECT id, n, name, subject FROM t", Read::Text, 3, "invalid UTF-8 text at index: 3, name: subject"},
      {"SELECT id, n, name, subject FROM t", Read::OptText, 3,
       "invalid UTF-8 text at index: 3, name: subject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Statement stmt = conn.prepare(c.query);
    ASSERT_TRUE(stmt.step());
    try {
      read_as(stmt, c.kind, c.index);
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "read succeeded";
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::Db);
      EXPECT_EQ(e.detail(), c.detail);
      EXPECT_EQ(e.text(), std::string("database error: ") + c.detail);
    }
  }
}

TEST(StatementReads, ReadPresentAndAbsentValues) {
  StoreDir store;
  Connection conn = store.open();
  // 9000000000 does not fit in 32 bits, so it shows that integers are read at full width.
  Statement stmt = conn.prepare("SELECT -5, 'Grüße', NULL, NULL, 9000000000, 'x', X'0102', NULL");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_int(0), -5);
  EXPECT_EQ(stmt.column_text(1), "Grüße");
  EXPECT_EQ(stmt.column_optional_int(2), std::nullopt);
  EXPECT_EQ(stmt.column_optional_text(3), std::nullopt);
  EXPECT_EQ(stmt.column_optional_int(4), 9000000000);
  EXPECT_EQ(stmt.column_optional_text(5), "x");
  EXPECT_EQ(stmt.column_blob(6), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(stmt.column_optional_blob(7), std::nullopt);
  EXPECT_FALSE(stmt.step());
}

// Text read replacing: each byte that starts no UTF-8 sequence becomes U+FFFD, valid text and
// NULL stay as they are, and a value of another class still fails.
TEST(StatementReads, ReplacingReadsShowBadBytesAsReplacementCharacters) {
  StoreDir store;
  Connection conn = store.open();
  // In the first value FF can never occur in UTF-8, and E9 opens a three-byte sequence but is
  // followed by a space. Each becomes one U+FFFD and the space survives. The final e is joined on
  // separately because C++ would read it as part of the escape \x9f.
  Statement stmt = conn.prepare(
      "SELECT CAST(X'4361FFE92066' AS TEXT), 'Gr\xc3\xbc\xc3\x9f' || 'e', NULL, CAST(X'C3' AS TEXT), 7");
  ASSERT_TRUE(stmt.step());
  constexpr TextReading kReplacing = TextReading::Replacing;
  EXPECT_EQ(stmt.column_text(0, kReplacing), "Ca\xef\xbf\xbd\xef\xbf\xbd f");
  EXPECT_EQ(stmt.column_text(1, kReplacing),
            "Gr\xc3\xbc\xc3\x9f"
            "e");
  EXPECT_EQ(stmt.column_optional_text(2, kReplacing), std::nullopt);
  EXPECT_EQ(stmt.column_optional_text(3, kReplacing), "\xef\xbf\xbd");
  EXPECT_THROW(stmt.column_text(4, kReplacing), core::AppError);
  EXPECT_THROW(stmt.column_text(0), core::AppError);  // the strict read is unchanged
}

TEST(StatementBinds, EmptyBlobAndEmptyTextStayValuesNotNull) {
  StoreDir store;
  Connection conn = store.open();
  conn.exec("CREATE TABLE t (b BLOB, s TEXT)");
  {
    Statement stmt = conn.prepare("INSERT INTO t (b, s) VALUES (?1, ?2)");
    // An empty span and an empty string_view made this way hold a null pointer, which SQLite's
    // bind functions would store as NULL. The bind has to treat them as values of length zero.
    stmt.bind(1, std::span<const std::uint8_t>{});
    stmt.bind(2, std::string_view{});
    stmt.run();
  }
  EXPECT_EQ(query_text(conn, "SELECT typeof(b) || ',' || length(b) || ',' || typeof(s) FROM t"),
            "blob,0,text");
  Statement stmt = conn.prepare("SELECT b FROM t");
  ASSERT_TRUE(stmt.step());
  // An absent value would not equal an empty vector, so this tells the two apart.
  EXPECT_EQ(stmt.column_optional_blob(0), std::vector<std::uint8_t>{});
}

TEST(StatementBinds, PositionalValuesOfEveryKind) {
  StoreDir store;
  Connection conn = store.open();
  Statement stmt = conn.prepare("SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5), ?6");
  std::optional<std::int64_t> none;
  std::optional<std::string> some = "opt";
  // Values go to ?1, ?2 and so on in argument order. An empty optional binds NULL and a filled one
  // binds its content.
  stmt.bind_all(std::int64_t{3}, 2.5, "text", std::vector<std::uint8_t>{1}, none, some);
  ASSERT_TRUE(stmt.step());
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) got.push_back(stmt.column_text(i));
  EXPECT_EQ(got, (std::vector<std::string>{"integer", "real", "text", "blob", "null", "opt"}));
}

TEST(Connection, ExecStopsAtFirstFailingStatementWithSqliteMessage) {
  StoreDir store;
  Connection conn = store.open();
  conn.exec("CREATE TABLE t (a INTEGER UNIQUE)");
  try {
    // The batch has no transaction around it, so the first insert stays, the second fails and the
    // third is never run. That gives one row; carrying on would give two, and undoing the batch
    // none.
    conn.exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
    FAIL() << "batch succeeded";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.text(), "database error: UNIQUE constraint failed: t.a");
  }
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 1);
  EXPECT_THROW(conn.prepare("SELEC 1"), core::AppError);
}

TEST(Connection, CountsChangesAndRowIds) {
  StoreDir store;
  Connection conn = store.open();
  conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  std::int64_t before = conn.total_changes();
  conn.exec("INSERT INTO t (a) VALUES (1), (1), (2)");
  EXPECT_EQ(conn.last_insert_rowid(), 3);
  conn.exec("UPDATE t SET a = 5 WHERE a = 1");
  EXPECT_EQ(conn.changes(), 2);
  // Three inserted rows plus two updated ones make 5, while changes() above covers just the last
  // statement.
  EXPECT_EQ(conn.total_changes() - before, 5);
}

TEST(TransactionGuard, RollsBackUnlessCommitted) {
  StoreDir store;
  Connection conn = store.open();
  conn.exec("CREATE TABLE t (a INTEGER)");
  try {
    Transaction tx(conn);
    conn.exec("INSERT INTO t VALUES (1)");
    // Leaving the block by exception destroys tx before the handler is entered, and that
    // destructor does the rollback.
    throw std::runtime_error("midway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 0);
  {
    Transaction tx(conn);
    conn.exec("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 1);
}

TEST(ClockVfs, SqlNowFollowsTheInstalledClock) {
  // Given in milliseconds, so SQL sees 1,700,000,000 seconds. Declared first so that the clock
  // outlives the connection that reads it.
  testkit::InstalledFakeClock clock(1'700'000'000'000);
  StoreDir store;
  Connection conn = store.open_upgraded();
  EXPECT_EQ(query_text(conn, "SELECT strftime('%s','now')"), "1700000000");
  conn.exec("INSERT INTO leads (email) VALUES ('a@b.example')");
  EXPECT_EQ(query_int(conn, "SELECT created_at FROM leads"), 1'700'000'000);
  clock->advance(std::chrono::hours(24));
  EXPECT_EQ(query_text(conn, "SELECT date('now')"), "2023-11-15");
  // 2440587.5 is the Julian day of the Unix epoch. julianday returns a fraction of days as a
  // floating-point number, so the product is rounded before the cast, which would otherwise cut it
  // down. One day adds 86,400 seconds.
  EXPECT_EQ(query_int(conn, "SELECT CAST(ROUND((julianday('now') - 2440587.5) * 86400) AS INTEGER)"),
            1'700'086'400);
}

}  // namespace
}  // namespace taveno::db
