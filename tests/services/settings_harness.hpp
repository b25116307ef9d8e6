#pragma once
// A fresh store behind the desk's real command table and pool, as the page reaches it: each call
// goes through the dispatcher's argument check and answers with its reply's JSON text.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/command_table.hpp"
#include "app/dispatch_harness.hpp"
#include "app/dispatcher.hpp"
#include "core/elastic_pool.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::testkit {

struct DeskCalls {
  TempDataDir dir;
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  std::shared_ptr<db::Db> store;

  DeskCalls() {
    db::Connection c = db::open_store(fresh(dir.data_dir()));
    db::init_schema(c);
    // The schema's one-shot migration flags live in settings too; a case sees only its own rows.
    c.exec("DELETE FROM settings");
    store = std::make_shared<db::Db>(std::move(c));
    EXPECT_TRUE(app->registry.manage(store));
  }

  Outcome call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return call_command(name, args, app);
  }

  // Runs `sql` on the shared connection, behind the commands' back.
  void exec(const std::string& sql) {
    db::lock_db(*store, [&](db::Connection& c) { c.exec(sql); });
  }

  // Every settings row as "key=value" ("key=NULL" for a NULL value), in key order.
  std::vector<std::string> rows() {
    return db::lock_db(*store, [](db::Connection& c) {
      db::Statement s = c.prepare("SELECT key, COALESCE(value, 'NULL') FROM settings ORDER BY key");
      std::vector<std::string> out;
      while (s.step()) out.push_back(s.column_text(0) + "=" + s.column_text(1));
      return out;
    });
  }
};

}  // namespace taveno::testkit
