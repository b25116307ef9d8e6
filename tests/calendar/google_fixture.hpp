#pragma once
// The desk as the Google tests meet it: a loopback Google, an in-memory credential store, a
// fake clock, a fresh store, and the commands called through the desk's own table.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "calendar/fake_google.hpp"
#include "calendar/google_secrets.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/store_test_util.hpp"
#include "net/tls_stream.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace taveno::calendar {

// 2025-03-14T09:50:00Z.
inline constexpr std::int64_t kGoogleNow = 1'741'945'800;

// The directory must exist before the store is opened, and the schema is set up before the
// connection moves into the shared Db.
inline std::shared_ptr<db::Db> open_fresh_store(const testkit::TempDataDir& dir) {
  std::filesystem::create_directories(dir.data_dir());
  db::Connection conn = db::open_store(dir.data_dir());
  db::init_schema(conn);
  return std::make_shared<db::Db>(std::move(conn));
}

class GoogleDesk : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the installed pointers refer to live
  // objects.
  GoogleDesk() {
    accounts::install_credential_store(secrets_);
    core::install_clock(&clock_);
    EXPECT_TRUE(app_->registry.manage(store_));
  }
  // The installed clock points at a member, so it is removed before that member is destroyed. The
  // deadline scale goes back to 1.0 for tests that follow.
  ~GoogleDesk() override {
    net::set_deadline_scale(1.0);
    core::install_clock(nullptr);
    accounts::install_credential_store(nullptr);
  }

  // Signed in: the refresh token is stored and Google honours it.
  void connect(const std::string& refresh_token = "rt-1") {
    secrets_->put(kGoogleSecretService, "refresh_token", refresh_token);
    google_.accept_refresh_token(refresh_token);
  }

  testkit::Outcome call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return testkit::call_command(name, args, app_);
  }
  // The command's answer; a failure fails the test.
  nlohmann::json answer(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const testkit::Outcome out = call(name, args);
    EXPECT_TRUE(out.handled && out.ok) << name << ": " << out.text;
    return out.ok ? nlohmann::json::parse(out.text) : nlohmann::json();
  }
  // The command's error text; success fails the test.
  std::string refusal(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const testkit::Outcome out = call(name, args);
    EXPECT_TRUE(out.handled && !out.ok) << name << ": " << out.text;
    // Parsing without exceptions lets an error text that is not a JSON string fall through and be
    // returned as it is.
    const nlohmann::json text = nlohmann::json::parse(out.text, nullptr, false);
    return text.is_string() ? text.get<std::string>() : out.text;
  }

  std::vector<std::string> rows(const std::string& sql) {
    return db::lock_db(*store_, [&](db::Connection& c) { return db::testing::query_rows(c, sql); });
  }
  void exec(const std::string& sql) {
    db::lock_db(*store_, [&](db::Connection& c) { c.exec(sql); });
  }
  std::string entry(const std::string& user) {
    auto entries = secrets_->entries();
    auto it = entries.find({kGoogleSecretService, user});
    return it == entries.end() ? "(none)" : it->second;
  }

  // Order matters: store_ is opened inside dir_, so dir_ is declared first and destroyed after it.
  testkit::FakeGoogle google_;
  testkit::TempDataDir dir_;
  std::shared_ptr<db::Db> store_ = open_fresh_store(dir_);
  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  // The fake clock takes milliseconds, while kGoogleNow is in seconds.
  testkit::FakeClock clock_{kGoogleNow * 1000};
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

}  // namespace taveno::calendar
