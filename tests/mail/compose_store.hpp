#pragma once
// The compose commands as the page reaches them: a store made by init_schema in a private data
// folder, the desk's clock replaced by a hand-driven one (SQL's 'now' follows it), and calls
// through the desk's command table, the dispatcher's argument check and the command pool.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "core/clock.hpp"
#include "db/store_test_util.hpp"
#include "support/fake_clock.hpp"

namespace taveno::mail::compose::testing {

class ComposeStore : public ::testing::Test {
 protected:
  ComposeStore() {
    core::install_clock(&clock_);
    db_ = std::make_shared<db::Db>(store_.open_upgraded());
    EXPECT_TRUE(app_->registry.manage(db_));
  }
  ~ComposeStore() override { core::install_clock(nullptr); }

  testkit::Outcome call(const std::string& name, const nlohmann::json& args) {
    return testkit::call_command(name, args, app_);
  }
  // The answer of a call that must succeed, parsed.
  nlohmann::ordered_json answer(const std::string& name,
                                const nlohmann::json& args = nlohmann::json::object()) {
    const testkit::Outcome out = call(name, args);
    EXPECT_TRUE(out.handled && out.ok) << name << ": " << out.text;
    return nlohmann::ordered_json::parse(out.text);
  }
  // The error text of a call that must fail.
  std::string refused(const std::string& name, const nlohmann::json& args) {
    const testkit::Outcome out = call(name, args);
    EXPECT_TRUE(out.handled) << name;
    EXPECT_FALSE(out.ok) << name << ": " << out.text;
    return nlohmann::json::parse(out.text).get<std::string>();
  }

  void exec(const std::string& sql) {
    db::lock_db(*db_, [&](db::Connection& c) { c.exec(sql); });
  }
  std::vector<std::string> rows(const std::string& sql) {
    return db::lock_db(*db_, [&](db::Connection& c) { return db::testing::query_rows(c, sql); });
  }
  std::int64_t count(const std::string& sql) {
    return db::lock_db(*db_, [&](db::Connection& c) { return db::testing::query_int(c, sql); });
  }
  void add_account(std::int64_t id) {
    exec("INSERT INTO accounts (id, name, email, imap_host, smtp_host) VALUES (" + std::to_string(id) +
         ", 'Ann', 'ann" + std::to_string(id) + "@shop.test', '127.0.0.1', '127.0.0.1')");
  }

  testkit::FakeClock clock_;
  db::testing::StoreDir store_;
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

}  // namespace taveno::mail::compose::testing
