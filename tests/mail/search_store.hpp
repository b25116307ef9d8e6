#pragma once
// A real store in a private data folder for the search tests, with small write and read helpers.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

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

// Runs `reads` while another thread holds the store lock in the middle of a write transaction
// that ran `write_sql`; the write commits once `reads` has returned. A read that waited for the
// lock would wait for the writer, which waits for it: what passes here reads beside the lock and
// sees only what was committed. A failure of `reads` is thrown again after the writer ended.
template <class Reads>
void while_a_writer_holds_the_lock(db::Db& db, const std::string& write_sql, Reads&& reads) {
  std::promise<void> writing, read;
  std::thread writer([&] {
    db::lock_db(db, [&](db::Connection& conn) {
      db::Transaction tx(conn);
      conn.exec(write_sql);
      writing.set_value();
      read.get_future().wait_for(std::chrono::seconds(60));
      tx.commit();
    });
  });
  writing.get_future().wait();
  std::exception_ptr failed;
  try {
    reads();
  } catch (...) {
    failed = std::current_exception();
  }
  read.set_value();
  writer.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace taveno::mail::search::testing
