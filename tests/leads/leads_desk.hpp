#pragma once
// A fresh store behind the desk's real command table, with the fake clock driving the store's
// 'now', and short ways to call a command, read its refusal and look at the rows it left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "services/settings_harness.hpp"
#include "support/fake_clock.hpp"

namespace taveno::leads::testing {

using Rows = std::vector<std::string>;

struct LeadsDesk {
  testkit::InstalledFakeClock clock;
  testkit::DeskCalls desk;

  // The command's answer as the page receives it, keys in the order they were sent; a failure
  // fails the test.
  std::string answer(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const testkit::Outcome out = desk.call(name, args);
    EXPECT_TRUE(out.ok) << name << " " << args.dump() << ": " << out.text;
    return out.text;
  }

  // The command's answer, read back.
  nlohmann::json ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return nlohmann::json::parse(answer(name, args));
  }

  // The error text the page would show; an answer fails the test.
  std::string fails(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const testkit::Outcome out = desk.call(name, args);
    EXPECT_FALSE(out.ok) << name << " " << args.dump() << " answered " << out.text;
    const nlohmann::json text = nlohmann::json::parse(out.text);
    return text.is_string() ? text.get<std::string>() : out.text;
  }

  void exec(const std::string& sql) { desk.exec(sql); }

  // Every row of `sql`, its columns joined by "|"; NULL reads "NULL", a BLOB "BLOB".
  Rows select(const std::string& sql) {
    return db::lock_db(*desk.store, [&](db::Connection& c) {
      db::Statement s = c.prepare(sql);
      Rows out;
      while (s.step()) {
        std::string row;
        for (int i = 0; i < s.column_count(); ++i) {
          if (i > 0) row += "|";
          switch (s.column_class(i)) {
            case db::StorageClass::Null:
              row += "NULL";
              break;
            case db::StorageClass::Integer:
              row += std::to_string(s.column_int(i));
              break;
            case db::StorageClass::Blob:
              row += "BLOB";
              break;
            default:
              row += s.column_text(i);
              break;
          }
        }
        out.push_back(std::move(row));
      }
      return out;
    });
  }

  // A fault inside the store lock: every later command meets a poisoned lock.
  void poison() {
    EXPECT_THROW(db::lock_db(*desk.store, [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
  }
};

}  // namespace taveno::leads::testing
