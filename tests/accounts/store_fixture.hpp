/*
 * TestStore opens the store once and keeps its connection in a Db. The SQL helpers borrow that
 * connection through db::lock_db for one call at a time, and db() gives the same Db to the code
 * under test, so both see the same data.
 */
#pragma once
// A real store in a fresh data folder for the account tests, with small SQL helpers.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::accounts::testing {

class TestStore {
 public:
  TestStore() {
    std::filesystem::create_directories(dir_.data_dir());
    // The folder must exist by now, and the schema is set up before the connection moves into the
    // Db.
    db::Connection conn = db::open_store(dir_.data_dir());
    db::init_schema(conn);
    db_ = std::make_unique<db::Db>(std::move(conn));
  }
  db::Db& db() { return *db_; }

  void exec(const std::string& sql) {
    db::lock_db(*db_, [&](db::Connection& c) { c.exec(sql); });
  }
  std::int64_t count(const std::string& sql) {
    // The query must yield a row, as SELECT COUNT(*) does.
    return db::lock_db(*db_, [&](db::Connection& c) {
      db::Statement stmt = c.prepare(sql);
      stmt.step();
      return stmt.column_int(0);
    });
  }
  // Every row, its columns joined with "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    return db::lock_db(*db_, [&](db::Connection& c) {
      db::Statement stmt = c.prepare(sql);
      std::vector<std::string> out;
      while (stmt.step()) {
        std::string row;
        for (int i = 0; i < stmt.column_count(); ++i) {
          if (i) row += "|";
          // A row of 1, NULL and x becomes "1|NULL|x".
          auto text = stmt.column_class(i) == db::StorageClass::Null ? std::optional<std::string>()
                      : stmt.column_class(i) == db::StorageClass::Integer
                          ? std::optional<std::string>(std::to_string(stmt.column_int(i)))
                          : stmt.column_optional_text(i);
          row += text ? *text : "NULL";
        }
        out.push_back(row);
      }
      return out;
    });
  }

 private:
  // Declared before db_, so the database closes before the folder object is destroyed.
  testkit::TempDataDir dir_;
  std::unique_ptr<db::Db> db_;
};

}  // namespace taveno::accounts::testing
