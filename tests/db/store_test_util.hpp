#pragma once
// Helpers for the store tests: a real store file in a fresh data folder, small query helpers
// and the debug log's lines.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support/temp_data_dir.hpp"
#include "support/build_paths.hpp"

namespace taveno::db::testing {

// A fresh data folder with the store opened in it (not yet upgraded).
struct StoreDir {
  testkit::TempDataDir dir;
  StoreDir() { std::filesystem::create_directories(dir.data_dir()); }
  std::filesystem::path file() const { return dir.data_dir() / kStoreFileName; }
  Connection open() const { return open_store(dir.data_dir()); }
  // Opens the store and runs init_schema on it.
  Connection open_upgraded() const {
    Connection conn = open();
    init_schema(conn);
    return conn;
  }
};

inline std::int64_t query_int(Connection& conn, const std::string& sql) {
  Statement stmt = conn.prepare(sql);
  if (!stmt.step()) throw std::runtime_error("no row: " + sql);
  return stmt.column_int(0);
}

inline std::string query_text(Connection& conn, const std::string& sql) {
  Statement stmt = conn.prepare(sql);
  if (!stmt.step()) throw std::runtime_error("no row: " + sql);
  return stmt.column_text(0);
}

// Every row of a query, its columns joined with "|" (NULL as "NULL").
inline std::vector<std::string> query_rows(Connection& conn, const std::string& sql) {
  Statement stmt = conn.prepare(sql);
  std::vector<std::string> rows;
  while (stmt.step()) {
    std::string row;
    for (int i = 0; i < stmt.column_count(); ++i) {
      if (i) row += "|";
      switch (stmt.column_class(i)) {
        case StorageClass::Null:
          row += "NULL";
          break;
        case StorageClass::Integer:
          row += std::to_string(stmt.column_int(i));
          break;
        case StorageClass::Text:
          row += stmt.column_text(i);
          break;
        default:
          row += "?";
          break;
      }
    }
    rows.push_back(row);
  }
  return rows;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The messages of the debug log, without their time stamps.
inline std::vector<std::string> debug_log_messages() {
  std::vector<std::string> lines;
  auto path = core::debug_log_path();
  if (!path) return lines;
  std::istringstream in(read_file(*path));
  for (std::string line; std::getline(in, line);) {
    auto blank = line.find(' ');
    lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return lines;
}

inline std::string fixture_sql(const std::string& name) {
  return read_file(std::filesystem::path(TAVENO_DB_FIXTURES) / name);
}

}  // namespace taveno::db::testing
