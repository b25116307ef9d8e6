#pragma once
// The cloud client's tests: an in-memory credential store, the fake cloud with the vendor site
// routed to it, a data folder of the test's own (so the debug log can be read back), and the desk's
// own command table and pool behind call().
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "cloud/sign_in_records.hpp"
#include "db/db.hpp"
#include "db/json_reader.hpp"
#include "db/schema.hpp"
#include "db/vendor_replies.hpp"
#include "net/tls_stream.hpp"
#include "net/vendor_site.hpp"
#include "support/fake_cloud.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::cloud::test {

using testkit::FakeCloud;
using testkit::HttpReply;
using testkit::Project;

inline constexpr const char* kAiService = "TavenoMail-AI";

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts::install_credential_store(store);
    cloud.install();
  }
  void TearDown() override {
    accounts::install_credential_store(nullptr);
    net::set_deadline_scale(1.0);
  }

  // A stored "agents" (or other kind) sign-in whose refresh token the fake accepts.
  db::Conn signed_in(Project project = Project::Agents, std::optional<std::string> password = std::nullopt,
                     const std::string& kind = "agents") {
    const std::string email = project == Project::Agents ? "ann@agents.test" : "eve@engine.test";
    cloud.add_account(project, email, password.value_or("unused-password-Hq2"), "user-1", "org-9");
    db::Conn conn{kind,
                  cloud.url(project),
                  cloud.anon_key(project),
                  cloud.issue_refresh_token(project, email),
                  "user-1",
                  "",
                  email,
                  password};
    store_taveno_conn(conn);
    return conn;
  }

  std::optional<std::string> entry(const std::string& service, const std::string& user) const {
    auto all = store->entries();
    auto it = all.find({service, user});
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> relay_entry() const { return entry(kAiService, "relay"); }
  std::optional<db::Conn> stored(const std::string& user = "tavenoagents") const {
    auto text = entry(kCloudSignInService, user);
    if (!text) return std::nullopt;
    return db::read_json<db::Conn>(*text, db::ErrorPosition::Appended);
  }

  // The desk's store in the test's data folder, published for the commands that declare it.
  db::Db& open_store() {
    db::Connection c = db::open_store(testkit::fresh(data.data_dir()));
    db::init_schema(c);
    desk = std::make_shared<db::Db>(std::move(c));
    EXPECT_TRUE(app->registry.manage(desk));
    return *desk;
  }
  void exec(const std::string& sql) {
    db::lock_db(*desk, [&](db::Connection& c) { c.exec(sql); });
  }

  testkit::Outcome call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return testkit::call_command(name, args, app);
  }

  testkit::TempDataDir data;
  std::shared_ptr<testkit::MemoryCredentialStore> store = std::make_shared<testkit::MemoryCredentialStore>();
  FakeCloud cloud;
  std::shared_ptr<testkit::TestApp> app = std::make_shared<testkit::TestApp>();
  std::shared_ptr<db::Db> desk;
};

// A JSON string's text, for comparing a command's reply with the words a user sees.
inline std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump();
}

}  // namespace taveno::cloud::test
