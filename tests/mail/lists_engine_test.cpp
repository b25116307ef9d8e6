// The engine link state of a sent message, read from seeded queue rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/dispatch_harness.hpp"
#include "core/app_handle.hpp"
#include "core/command_args.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "mail/lists/engine_mark.hpp"
#include "search_store.hpp"

namespace taveno::mail::lists {
namespace {

using search::testing::SearchStore;

using App = testkit::TestApp;

// The tests reach the queue in two ways: straight through store_, or through the command, which
// has only app_ to find a store with. The app starts without one, so a test that needs an answer
// from the command must first put the store in the registry.
class EngineLink : public ::testing::Test {
 protected:
  void queue(const std::string& id, const std::string& state, std::optional<std::string> result) {
    store_.exec_bound(
        "INSERT INTO engine_link_queue (message_id, args, created_at, next_try_at, state, result) VALUES "
        "(?1, '{}', 1, 1, ?2, ?3)",
        id, state, result);
  }
  nlohmann::json command(const std::string& message_id) {
    core::Args args;
    args.put("messageId", core::ArgKind::Text, message_id);
    // The store argument is left null on purpose, so the command has to get its store from the
    // app's registry.
    core::Ctx ctx("engine_link_for_message", nullptr, app_);
    return engine_link_for_message_command(args, ctx);
  }
  SearchStore store_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

TEST_F(EngineLink, StatesAndRefs) {
  // Only string refs are kept, in their order: the number 7, the object without a ref and the null
  // are skipped, while the empty string stays. That gives "C-1", "", "C-2".
  queue("rec@x", "recorded",
        R"({"matched":[{"ref":"C-1"},{"ref":7},{"name":"n"},null,{"ref":""},{"ref":"C-2"}]})");
  queue("queued@x", "queued", std::nullopt);
  queue("gave@x", "gave_up", std::nullopt);
  queue("unm@x", "unmatched", R"({"matched":[]})");
  // In this row and the two after it the result can't be used: broken JSON, "matched" as an
  // object, and a list at the top. Each still answers its state, with no refs.
  queue("bad@x", "recorded", "not json {");
  queue("nomatch@x", "recorded", R"({"matched":{"ref":"C-9"}})");
  queue("list@x", "recorded", R"([{"ref":"C-9"}])");
  struct Case {
    const char* id;
    std::optional<EngineMark> expected;
  };
  // Ids are looked up without their spaces and angle brackets, as the queue holds them bare. An id
  // with no queue row answers nullopt, not an empty mark.
  const Case cases[] = {
      {"<rec@x>", EngineMark{"recorded", {"C-1", "", "C-2"}}},
      {"  rec@x ", EngineMark{"recorded", {"C-1", "", "C-2"}}},
      {"<queued@x>", EngineMark{"queued", {}}},
      {"gave@x", EngineMark{"gave_up", {}}},
      {"unm@x", EngineMark{"unmatched", {}}},
      {"bad@x", EngineMark{"recorded", {}}},
      {"nomatch@x", EngineMark{"recorded", {}}},
      {"list@x", EngineMark{"recorded", {}}},
      {"<received@x>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_link_for_message(store_.db(), c.id), c.expected) << c.id;
}

TEST_F(EngineLink, TheCommandAnswersTheMarkOrNull) {
  queue("rec@x", "recorded", R"({"matched":[{"ref":"C-1"}]})");
  // The store is not published yet: a blank id is answered before the store is asked for.
  EXPECT_TRUE(command("<>").is_null());
  // A real id does need the store, and asking for it before it is published is an error rather
  // than null.
  EXPECT_THROW(command("<rec@x>"), core::AppError);

  app_->registry.manage(store_.shared());
  EXPECT_EQ(command("<rec@x>"), (nlohmann::json{{"state", "recorded"}, {"refs", {"C-1"}}}));
  EXPECT_TRUE(command("<other@x>").is_null());
}

TEST_F(EngineLink, BlankIdsLeaveTheStoreAlone) {
  // With the lock poisoned, any use of the store would fail: blank ids never reach it.
  EXPECT_THROW(db::lock_db(store_.db(), [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // Brackets and spaces are stripped from nested and spaced forms as well, so "<<>>" and " < > "
  // also end up blank.
  for (const char* id : {"", "   ", "<>", " < > ", "<<>>"}) {
    EXPECT_EQ(engine_link_for_message(store_.db(), id), std::nullopt) << id;
  }
  // Shows that the lock really is poisoned; without this check the loop above would prove nothing.
  EXPECT_THROW(engine_link_for_message(store_.db(), "a@x"), core::AppError);
}

}  // namespace
}  // namespace taveno::mail::lists
