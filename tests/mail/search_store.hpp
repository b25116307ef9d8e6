#pragma once
// A real store in a private data folder for the search tests, with small write and read helpers.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::mail::search::testing {

class SearchStore {
 public:
  SearchStore() {
    std::filesystem::create_directories(dir_.data_dir());
    db::Connection conn = db::open_store(dir_.data_dir());
    db::init_schema(conn);
    db_ = std::make_shared<db::Db>(std::move(conn));
  }

  db::Db& db() { return *db_; }
  // A new connection to the same store file, as the next launch would open it.
  void reopen() { db_ = std::make_shared<db::Db>(db::open_store(dir_.data_dir())); }
  std::shared_ptr<db::Db> shared() { return db_; }

  void exec(const std::string& sql) {
    db::lock_db(*db_, [&](db::Connection& conn) { conn.exec(sql); });
  }

  template <class... Ts>
  void exec_bound(const std::string& sql, const Ts&... values) {
    db::lock_db(*db_, [&](db::Connection& conn) {
      db::Statement stmt = conn.prepare(sql);
      stmt.bind_all(values...);
      stmt.run();
    });
  }

  std::int64_t query_int(const std::string& sql) {
    return db::lock_db(*db_, [&](db::Connection& conn) -> std::int64_t {
      db::Statement stmt = conn.prepare(sql);
      return stmt.step() ? stmt.column_int(0) : -1;
    });
  }

  std::string debug_log() {
    std::ifstream in(dir_.data_dir() / "tavenomail-debug.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
    return n;
  }

 private:
  testkit::TempDataDir dir_;
  std::shared_ptr<db::Db> db_;
};

}  // namespace taveno::mail::search::testing
