// The six synchronisation commands as the page reaches them: through the desk's real command
// table, the dispatcher's argument check and the command pool, against a private Dovecot.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/dispatch_harness.hpp"
#include "app/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "core/elastic_pool.hpp"
#include "core/state_registry.hpp"
#include "mail/connections.hpp"
#include "support/dovecot.hpp"
#include "support/event_recorder.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using core::ArgKind;
using testing::SyncStore;
using testkit::Dovecot;

using DeskApp = testkit::RecordingApp;

// Polls every 50 ms for up to 10 seconds and looks once more after the last pause. It is meant for
// flags on the mail server, which may change only after the command has given its answer.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(SyncCommands, AreRegisteredWithTheirArguments) {
  // The defaulted comparison lets whole lists be compared at once, so a changed order, a missing
  // key or a different kind each fail the test.
  struct Param {
    std::string_view key;
    ArgKind kind;
    bool operator==(const Param&) const = default;
  };
  struct Case {
    std::string_view name;
    std::vector<Param> keyed;
  };
  const Case cases[] = {
      {"sync_account", {{"accountId", ArgKind::Int}, {"folder", ArgKind::Text}}},
      {"list_conversations",
       {{"accountId", ArgKind::OptInt}, {"folder", ArgKind::Text}, {"limit", ArgKind::OptInt}}},
      {"contacts", {{"query", ArgKind::OptText}, {"limit", ArgKind::OptInt}}},
      {"set_flagged",
       {{"accountId", ArgKind::Int},
        {"folder", ArgKind::Text},
        {"uid", ArgKind::Int},
        {"flagged", ArgKind::Bool}}},
      {"mark_reply_sent", {{"accountId", ArgKind::Int}, {"messageId", ArgKind::Text}}},
      {"snooze_message",
       {{"accountId", ArgKind::Int},
        {"folder", ArgKind::Text},
        {"uid", ArgKind::Int},
        {"messageId", ArgKind::OptText},
        {"untilTs", ArgKind::Int}}},
  };
  for (const Case& c : cases) {
    const app::CommandSpec* def = app::find_command(app::command_table(), c.name);
    ASSERT_NE(def, nullptr) << c.name;
    // A name in the table is not enough, because a command may be listed with the placeholder
    // handler. This check tells a working command from a listed one.
    EXPECT_NE(def->handler, &app::not_available) << c.name;
    std::vector<Param> keyed;
    for (const app::ParamSpec& p : def->params) {
      // Parameters of other sorts do not come from the page's JSON, so only the keyed ones are
      // compared.
      if (p.sort == app::ParamSort::Keyed) keyed.push_back({p.key, p.kind});
    }
    EXPECT_TRUE(keyed == c.keyed) << c.name;
  }
}

class SyncCommandCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers find the database through the registry, so it must be there before the first
    // call. It is the same store the tests query directly, which is how they see a command's
    // effect.
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
  }
  void TearDown() override { drop_account_connections(1); }

  testkit::Outcome call(const std::string& name, const nlohmann::json& args) {
    return testkit::call_command(name, args, app_);
  }
  // Checks that the command was found and succeeded, then gives back its JSON text. Calls that
  // should fail use call directly, since this method would report them as test failures.
  std::string answer(const std::string& name, const nlohmann::json& args) {
    const testkit::Outcome out = call(name, args);
    EXPECT_TRUE(out.handled && out.ok) << name << ": " << out.text;
    return out.text;
  }

  Dovecot server_;
  SyncStore store_;
  std::shared_ptr<DeskApp> app_ = std::make_shared<DeskApp>();
};

TEST_F(SyncCommandCalls, EachAnswersItsJson) {
  server_.save("INBOX", testkit::sample_message("first", "Tue, 1 Dec 2026 10:00:00 +0000"));
  server_.save("INBOX", testkit::sample_message("second", "Tue, 1 Dec 2026 11:00:00 +0000"));

  // Two mails arrive in one sync, so the answer is 2, but there is one "new-mail" event carrying
  // the count. The repeated call answers 0 because both are already stored.
  EXPECT_EQ(answer("sync_account", {{"accountId", 1}, {"folder", "INBOX"}}), "2");
  const auto announced = app_->sink.events_named("new-mail");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].payload["count"], 2);
  EXPECT_EQ(answer("sync_account", {{"accountId", 1}, {"folder", "INBOX"}}), "0");
  const testkit::Outcome unknown = call("sync_account", {{"accountId", 9}, {"folder", "INBOX"}});
  EXPECT_FALSE(unknown.ok);
  // Errors reach the page as JSON as well, so the quotation marks belong to the expected text.
  EXPECT_EQ(unknown.text, R"("database error: Query returned no rows")");

  // accountId is left out, which is allowed because it is optional. The newer mail comes first,
  // and its body is null because the sync does not store bodies.
  const std::string listed_text = answer("list_conversations", {{"folder", "INBOX"}});
  const nlohmann::json listed = nlohmann::json::parse(listed_text);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["subject"], "second");
  EXPECT_EQ(listed[0]["name"], "Bob");
  EXPECT_EQ(listed[0]["thread_count"], 1);
  EXPECT_TRUE(listed[0]["body_text"].is_null());
  const std::string second_id = listed[0]["message_id"];
  const std::int64_t second_uid = listed[0]["uid"];

  EXPECT_EQ(answer("contacts", {{"query", "bob"}}), R"(["Bob <bob@example.org>"])");
  EXPECT_EQ(answer("contacts", nlohmann::json::object()),
            R"(["Bob <bob@example.org>","alice@example.test"])");

  EXPECT_EQ(answer("set_flagged", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 1}, {"flagged", true}}),
            "null");
  // The local row is already changed when the command answers, while the flag on the server is
  // waited for.
  EXPECT_EQ(store_.query_int("SELECT flagged FROM messages WHERE uid=1"), 1);
  EXPECT_TRUE(eventually([&] { return server_.flags("INBOX", 1).find("\\Flagged") != std::string::npos; }))
      << server_.flags("INBOX", 1);

  EXPECT_EQ(answer("mark_reply_sent", {{"accountId", 1}, {"messageId", second_id}}), "1");
  EXPECT_TRUE(eventually([&] {
    return server_.flags("INBOX", static_cast<std::uint32_t>(second_uid)) == "\\Answered \\Seen";
  })) << server_.flags("INBOX", static_cast<std::uint32_t>(second_uid));

  // The message id is left out here and must be stored as NULL. The query below wraps it in
  // COALESCE because joining NULL to text with || would give NULL for the whole value.
  EXPECT_EQ(answer("snooze_message",
                   {{"accountId", 1}, {"folder", "INBOX"}, {"uid", second_uid}, {"untilTs", 2'000'000'000}}),
            "null");
  EXPECT_EQ(store_.query_text("SELECT COALESCE(message_id, 'NULL') || '|' || until_ts FROM snoozed"),
            "NULL|2000000000");
  // The time given lies in the future, so the snoozed mail is hidden from the list and only
  // "first" remains of the two.
  EXPECT_EQ(
      nlohmann::json::parse(answer("list_conversations", {{"folder", "INBOX"}, {"accountId", 1}})).size(),
      1u);

  // The dispatcher's argument check answers before any handler runs.
  const testkit::Outcome missing = call("set_flagged", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 1}});
  EXPECT_TRUE(missing.handled);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(store_.query_int("SELECT flagged FROM messages WHERE uid=1"), 1);
}

}  // namespace
}  // namespace taveno::mail::sync
