// Statements over id lists cut into pieces: every id reached once, the leading parameters bound
// in each piece, and the placeholders SQLite's parameter bound needs.
#include "db/chunked_in.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "store_test_util.hpp"

namespace taveno::db {
namespace {

using testing::query_rows;

TEST(ChunkedIn, EveryIdIsReachedOnceWhateverThePieceSize) {
  EXPECT_EQ(in_placeholders(0), "()");
  EXPECT_EQ(in_placeholders(1), "(?)");
  EXPECT_EQ(in_placeholders(3), "(?,?,?)");
  for (const std::size_t count : {0u, 1u, 3u, 4u, 7u, 9u}) {
    SCOPED_TRACE(count);
    Connection conn = Connection::open(":memory:", kStoreOpenFlags);
    conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, tag TEXT, hits INTEGER DEFAULT 0)");
    for (int id = 1; id <= 12; ++id) conn.exec("INSERT INTO t (id) VALUES (" + std::to_string(id) + ")");
    std::vector<std::int64_t> ids(count);
    std::iota(ids.begin(), ids.end(), 2);  // 2, 3, … so that id 1 stays out
    int pieces = 0;
    run_chunked_in(conn, "UPDATE t SET tag = ?1, hits = hits + ?2 WHERE id IN ", ids, 3, 3,
                   [&](Statement& stmt) {
                     ++pieces;
                     stmt.bind(1, "piece " + std::to_string(pieces));
                     stmt.bind(2, 1);
                   });
    EXPECT_EQ(pieces, static_cast<int>((count + 2) / 3));
    std::vector<std::string> want;
    for (int id = 1; id <= 12; ++id) {
      const bool in = id >= 2 && id < 2 + static_cast<int>(count);
      want.push_back(std::to_string(id) + "|" + (in ? "piece " + std::to_string((id - 2) / 3 + 1) : "NULL") +
                     "|" + (in ? "1" : "0"));
    }
    EXPECT_EQ(query_rows(conn, "SELECT id, tag, hits FROM t ORDER BY id"), want);
  }
}

}  // namespace
}  // namespace taveno::db
