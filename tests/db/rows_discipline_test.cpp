// The two reading disciplines: a stopping list fails whole with the first bad row's text; a
// skipping list drops bad rows and ends quietly, with what it has, at a failing step.
#include <gtest/gtest.h>

#include <functional>

#include "db/rows_accounts.hpp"
#include "db/rows_leads.hpp"
#include "db/rows_lists.hpp"
#include "db/rows_records.hpp"
#include "db/rows_working.hpp"
#include "rows_test_util.hpp"

namespace taveno::db {
namespace {

using testing::SeededStore;

struct NumberText {
  std::int64_t n;
  std::string s;
};
NumberText read_number_text(const Statement& row) {
  return {row.column_int(0), row.column_text(1)};
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::Db);
    return e.text();
  }
  return "no failure";
}

class RowsDiscipline : public ::testing::Test {
 protected:
  SeededStore store{false};
  Connection& conn = store.conn;
};

TEST_F(RowsDiscipline, BadRowsStopOrAreSkipped) {
  // Untyped columns keep what was stored: a REAL where an integer is read, bytes that are not
  // UTF-8 where text is read.
  conn.exec(
      "CREATE TABLE t (k INTEGER PRIMARY KEY, n, s);"
      "INSERT INTO t VALUES (1, 1, 'a'), (2, 2.5, 'b'), (3, 3, CAST(X'FF' AS TEXT)), (4, 4, 'd')");
  struct Case {
    const char* where;
    const char* stop_text;
    std::vector<std::int64_t> kept;
  };
  const Case cases[] = {
      {"k <> 3", "database error: invalid column type Real at index: 0, name: n", {1, 4}},
      {"k <> 2", "database error: invalid UTF-8 text at index: 1, name: s", {1, 4}},
      {"1", "database error: invalid column type Real at index: 0, name: n", {1, 4}},
  };
  for (const auto& c : cases) {
    const std::string sql = std::string("SELECT n, s FROM t WHERE ") + c.where + " ORDER BY k";
    EXPECT_EQ(failure_of([&] {
                Statement stmt = conn.prepare(sql);
                collect_rows(stmt, read_number_text);
              }),
              c.stop_text)
        << c.where;
    Statement stmt = conn.prepare(sql);
    std::vector<std::int64_t> kept;
    for (const auto& r : collect_rows_skipping(stmt, read_number_text)) kept.push_back(r.n);
    EXPECT_EQ(kept, c.kept) << c.where;
  }
}

TEST_F(RowsDiscipline, StepErrorEndsSkippingListWithRowsSoFar) {
  conn.exec("CREATE TABLE t (k INTEGER PRIMARY KEY);INSERT INTO t VALUES (1), (2), (3), (4)");
  const char* sql = "SELECT k, json(CASE WHEN k = 3 THEN 'x' ELSE '\"t\"' END) FROM t ORDER BY k";
  Statement stmt = conn.prepare(sql);
  auto rows = collect_rows_skipping(stmt, read_id_and_text_row);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].first, 2);
  EXPECT_EQ(failure_of([&] {
              Statement again = conn.prepare(sql);
              collect_rows(again, read_id_text_row);
            }),
            "database error: malformed JSON");
}

TEST_F(RowsDiscipline, RealStoppingListsFailWhole) {
  conn.exec(testing::fixture_sql("rows_seed.sql"));
  conn.exec("INSERT INTO leads (id, email, created_at) VALUES (9, 'real@lead.test', 1.5)");
  EXPECT_EQ(failure_of([&] { query_leads(conn); }),
            "database error: invalid column type Real at index: 8, name: created_at");
  conn.exec(
      "DELETE FROM leads WHERE id = 9;"
      "INSERT INTO rules (id, name, match_value) VALUES (9, CAST(X'C3' AS TEXT), 'x')");
  EXPECT_EQ(failure_of([&] { query_rules(conn); }),
            "database error: invalid UTF-8 text at index: 1, name: name");
  EXPECT_EQ(query_leads(conn).size(), 2u);
}

TEST_F(RowsDiscipline, RealSkippingListsDropOnlyTheBadRow) {
  conn.exec(
      "INSERT INTO memories (id, subject, text) VALUES (1, 'a', 'one'), (2, 'b', CAST(X'FF' AS TEXT)), "
      "(3, 'c', 'three');"
      "INSERT INTO pinned_files (id, filename, size, data_b64) VALUES (1, 'a', 1, ''), (2, 'b', 2.5, ''), "
      "(3, 'c', 3, '');"
      "INSERT INTO templates (id, name, subject) VALUES (1, 'a', 'x'), (2, 'b', CAST(X'FF' AS TEXT))");
  std::vector<std::int64_t> ids;
  for (const auto& m : query_memories(conn)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 1}));
  ids.clear();
  for (const auto& f : query_pinned_files(conn)) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3}));
  ASSERT_EQ(query_templates(conn).size(), 1u);
  EXPECT_EQ(query_templates(conn)[0].name, "a");
}

}  // namespace
}  // namespace taveno::db
