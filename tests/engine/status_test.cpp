// The engine status and the disconnect, alone and through the desk's command table, and one
// grant kept in and removed from a real Secret Service (gnome-keyring).
#include <gtest/gtest.h>

#include "app/dispatch_harness.hpp"
#include "engine/grant.hpp"
#include "engine/link_status.hpp"
#include "engine/worker_fixture.hpp"
#include "support/error_text.hpp"
#include "support/keyring.hpp"

namespace taveno::engine {
namespace {

using testing::EngineDesk;

// Adds to EngineDesk's real store and fake engine world the one thing these tests need, which is
// rows in a state other than queued.
class EngineStatusTest : public EngineDesk {
 protected:
  // Goes through queue() and then overwrites only the state, so the attempts and times stay those
  // of a fresh row. Both values are pasted into the SQL, so neither may hold a single quote.
  void queue_in(const std::string& id, const std::string& state) {
    queue(id);
    exec("UPDATE engine_link_queue SET state = '" + state + "' WHERE message_id = '" + id + "'");
  }
};

TEST_F(EngineStatusTest, CountsAndSettings) {
  // The dumped text is compared whole, which fixes the key order and that absent values appear as
  // null instead of being left out.
  EXPECT_EQ(to_json(engine_status_parts(*store)).dump(),
            R"({"connected":false,"email":null,"problem":null,"tool":null,"waiting":0,"recorded":0,"gave_up":0})");

  // A problem left behind without a grant is not shown; the tool answer is.
  exec("INSERT INTO settings (key, value) VALUES ('engine_problem', 'p'), ('engine_account', 'a@x'), "
       "('engine_tool', 'yes')");
  EXPECT_EQ(to_json(engine_status_parts(*store)).dump(),
            R"({"connected":false,"email":null,"problem":null,"tool":"yes","waiting":0,"recorded":0,"gave_up":0})");

  // From here a grant exists, so the account and problem inserted above begin to show.
  world.connect();
  queue_in("a@x", "queued");
  queue_in("b@x", "queued");
  queue_in("c@x", "unmatched");
  queue_in("d@x", "recorded");
  queue_in("e@x", "gave_up");
  // Five rows go in but only four are counted: a@x and b@x make waiting 2, d@x is recorded, e@x
  // gave up, and the unmatched c@x is in none of the three counts.
  EXPECT_EQ(engine_status_parts(*store), (EngineStatus{true, "a@x", "p", "yes", 2, 1, 1}));

  // Disconnecting drops the grant and the two settings tied to it. The tool answer and the queue
  // counts stay, so waiting rows are still there for a later connection.
  const EngineStatus after = engine_disconnect(*store);
  EXPECT_EQ(after, (EngineStatus{false, std::nullopt, std::nullopt, "yes", 2, 1, 1}));
  EXPECT_FALSE(setting("engine_account"));
  EXPECT_FALSE(setting("engine_problem"));
  EXPECT_EQ(engine_lines(), std::vector<std::string>{"engine: disconnected from TavenoEngine"});
  EXPECT_EQ(testkit::error_text([] { engine_access_token(); }), "auth error: not connected");
}

TEST_F(EngineStatusTest, DisconnectFailures) {
  world.connect();
  // A removal counts as a write here. The disconnect does not throw when it fails; the status it
  // returns reports the grant that is still held.
  world.secrets->set_writes_failing(true);
  EXPECT_TRUE(engine_disconnect(*store).connected);  // the keychain kept the grant

  world.secrets->set_writes_failing(false);
  // An exception leaving a lock_db callback poisons the store and still reaches the caller, so it
  // is swallowed here. Every later lock_db on this store fails, the fixture's setting() and rows()
  // included.
  try {
    db::lock_db(*store, [](db::Connection&) -> int { throw std::runtime_error("a fault inside"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(testkit::error_text([this] { engine_disconnect(*store); }),
            "poisoned lock: another task failed inside");
  // The grant is gone although the disconnect threw, so its removal does not depend on the store
  // being usable.
  EXPECT_FALSE(has_engine_grant());
}

TEST_F(EngineStatusTest, CommandsThroughTheDeskTable) {
  auto app = std::make_shared<testkit::TestApp>();
  // The commands take no store argument; they find it in the app's registry, so it has to be there
  // before the first call.
  app->registry.manage(store);
  world.connect();
  testkit::Outcome status = testkit::call_command("engine_status", nlohmann::json::object(), app);
  EXPECT_TRUE(status.ok) << status.text;
  EXPECT_EQ(status.text, R"({"connected":true,"email":null,"problem":null,"tool":null,"waiting":0,"recorded":0,"gave_up":0})");
  testkit::Outcome gone = testkit::call_command("engine_disconnect", nlohmann::json::object(), app);
  EXPECT_TRUE(gone.ok) << gone.text;
  EXPECT_EQ(nlohmann::json::parse(gone.text)["connected"], false);
  // The sign-in through the table with a browser that cannot open: the command's error text.
  struct NoBrowser final : platform::Opener {
    void open(const std::string&) override { throw std::runtime_error("no browser is installed"); }
  };
  // The explicit template argument registers the object under the interface rather than as
  // NoBrowser.
  app->registry.manage<platform::Opener>(std::make_shared<NoBrowser>());
  // These three replies carry the sign-in up to the browser: the resource names its authorization
  // server, that server names its endpoints, and registration hands out a client id. Were one
  // missing, the command would fail earlier and with another text.
  world.engine_server.on("GET", "/.well-known/oauth-protected-resource",
                         testkit::HttpReply::json(200, R"({"resource":"https://engine.test/api/mcp","authorization_servers":["https://auth.test"]})"));
  world.auth.on("GET", "/.well-known/oauth-authorization-server",
                testkit::HttpReply::json(200, R"({"authorization_endpoint":"https://auth.test/a","token_endpoint":"https://auth.test/token","registration_endpoint":"https://auth.test/r"})"));
  world.auth.on("POST", "/r", testkit::HttpReply::json(201, R"({"client_id":"c"})"));
  testkit::Outcome connect = testkit::call_command("engine_connect", nlohmann::json::object(), app);
  EXPECT_FALSE(connect.ok);
  // A failed command's text is itself JSON, a quoted string, hence the quotes inside the raw
  // literal.
  EXPECT_EQ(connect.text, R"("auth error: couldn't open the browser: no browser is installed")");
}

// A plain TEST without EngineDesk, so that fixture's fake secrets play no part.
TEST(EngineGrantKeyring, StoreLoadAndDisconnect) {
  testkit::TempDataDir dir;
  testkit::Keyring keyring;
  accounts::install_credential_store(nullptr);
  const Grant grant{"client-1", "rt-0", "https://auth.test/token"};
  store_engine_grant(grant);
  // Comparing whole grants shows that all three fields survive the trip through the keyring.
  EXPECT_EQ(load_engine_grant(), grant);
  forget_engine_grant();
  EXPECT_FALSE(load_engine_grant());
  EXPECT_FALSE(has_engine_grant());
}

}  // namespace
}  // namespace taveno::engine
