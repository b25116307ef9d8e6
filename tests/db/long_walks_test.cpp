// A walk's snapshot: one state of the store for the whole read, on a connection beside the
// store's own, so commands take the store lock and write while it reads; a store in memory
// reads under the lock instead.
#include "db/long_walks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store_lock_marker.hpp"
#include "db/schema.hpp"
#include "store_test_util.hpp"

namespace taveno::db {
namespace {

using testing::query_int;
using testing::StoreDir;

TEST(ReadSnapshot, OneStateWhileACommandWritesBesideIt) {
  StoreDir dir;
  Db store(dir.open_upgraded());
  lock_db(store, [](Connection& c) { c.exec("INSERT INTO settings (key, value) VALUES ('a', '1')"); });
  const std::vector<std::int64_t> seen = read_snapshot(store, [&](Connection& reader) {
    EXPECT_FALSE(core::holds_store_lock());
    std::vector<std::int64_t> counts{query_int(reader, "SELECT COUNT(*) FROM settings")};
    // Another command, mid-walk: it gets the lock and its write is committed.
    lock_db(store, [](Connection& c) { c.exec("INSERT INTO settings (key, value) VALUES ('b', '2')"); });
    counts.push_back(query_int(reader, "SELECT COUNT(*) FROM settings"));
    return counts;
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(lock_db(store, [](Connection& c) { return query_int(c, "SELECT COUNT(*) FROM settings"); }),
            seen[0] + 1);
}

TEST(ReadSnapshot, AStoreInMemoryReadsUnderTheLock) {
  Db store(Connection::open(":memory:", kStoreOpenFlags));
  EXPECT_EQ(store_file(store), std::nullopt);
  EXPECT_TRUE(read_snapshot(store, [](Connection&) { return core::holds_store_lock(); }));
}

}  // namespace
}  // namespace taveno::db
