// The message commands as the page reaches them: each is registered in the desk's real command
// table with its arguments, and the move, copy, archive, delete and spam commands go through the
// dispatcher's argument check and the command pool to a private Dovecot and the store.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/dispatch_harness.hpp"
#include "app/dispatcher.hpp"
#include "core/elastic_pool.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "support/dovecot.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail {
namespace {

using core::ArgKind;
using sync::testing::SyncStore;
using testkit::Dovecot;

TEST(MessageCommands, AreRegisteredWithTheirArguments) {
  struct Param {
    std::string_view key;
    ArgKind kind;
    bool operator==(const Param&) const = default;
  };
  enum class Gets { Db, App };
  struct Case {
    std::string_view name;
    std::vector<Param> keyed;
    Gets gets;
  };
  const std::vector<Param> one_message = {
      {"accountId", ArgKind::Int}, {"folder", ArgKind::Text}, {"uid", ArgKind::Int}};
  const Case cases[] = {
      {"get_message", {{"id", ArgKind::Int}, {"ahead", ArgKind::OptBool}}, Gets::Db},
      {"preview_attachment", {{"filename", ArgKind::Text}, {"dataB64", ArgKind::Text}}, Gets::App},
      {"read_attachment_text", one_message, Gets::Db},
      {"move_to_folder", {{"refs", ArgKind::Records}, {"to", ArgKind::Text}}, Gets::App},
      {"copy_to_folder", {{"refs", ArgKind::Records}, {"to", ArgKind::Text}}, Gets::App},
      {"move_to_inbox_bulk", {{"refs", ArgKind::Records}}, Gets::App},
      {"archive_message", one_message, Gets::App},
      {"delete_message", one_message, Gets::App},
      {"mark_spam", one_message, Gets::App},
      {"search_messages",
       {{"query", ArgKind::Text},
        {"limit", ArgKind::OptInt},
        {"offset", ArgKind::OptInt},
        {"direction", ArgKind::OptText},
        {"wholeWord", ArgKind::OptBool}},
       Gets::Db},
      {"search_messages_total",
       {{"query", ArgKind::Text}, {"direction", ArgKind::OptText}, {"wholeWord", ArgKind::OptBool}},
       Gets::Db},
      {"list_messages",
       {{"accountId", ArgKind::OptInt}, {"folder", ArgKind::Text}, {"limit", ArgKind::OptInt}},
       Gets::Db},
      {"thread_messages", {{"accountId", ArgKind::Int}, {"threadKey", ArgKind::Text}}, Gets::Db},
      {"count_inbox_unread", {}, Gets::Db},
      {"spam_local_count", {}, Gets::Db},
      {"list_snoozed", {}, Gets::Db},
      {"unsnooze_message", one_message, Gets::Db},
      {"contact_history", {{"emails", ArgKind::Texts}}, Gets::Db},
      {"engine_link_for_message", {{"messageId", ArgKind::Text}}, Gets::App},
  };
  for (const Case& c : cases) {
    const app::CommandSpec* def = app::find_command(app::command_table(), c.name);
    ASSERT_NE(def, nullptr) << c.name;
    EXPECT_NE(def->handler, &app::not_available) << c.name;
    EXPECT_EQ(def->mode, app::Mode::Task) << c.name;
    EXPECT_EQ(def->declares_db(), c.gets == Gets::Db) << c.name;
    EXPECT_EQ(def->declares_app(), c.gets == Gets::App) << c.name;
    std::vector<Param> keyed;
    for (const app::ParamSpec& p : def->params) {
      if (p.sort != app::ParamSort::Keyed) continue;
      keyed.push_back({p.key, p.kind});
      if (p.kind == ArgKind::Records) {
        EXPECT_EQ(p.record, app::RecordType::MsgRef) << c.name;
      }
    }
    EXPECT_TRUE(keyed == c.keyed) << c.name;
  }
}

class MessageCommandCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
  }
  void TearDown() override {
    drop_account_connections(1);
    forget_folder_roles(1);
  }

  testkit::Outcome call(const std::string& name, const nlohmann::json& args) {
    auto box = std::make_shared<testkit::ReplyBox>();
    testkit::Outcome out;
    out.handled =
        app::dispatch_command(app::command_table(), core::command_pool(),
                              app::CommandCall{name, args.dump(), testkit::channel_into(box, name), app_});
    EXPECT_TRUE(box->wait()) << name;
    std::lock_guard<std::mutex> g(box->m);
    out.ok = box->ok;
    out.text = box->text;
    return out;
  }
  std::string answer(const std::string& name, const nlohmann::json& args) {
    const testkit::Outcome out = call(name, args);
    EXPECT_TRUE(out.handled && out.ok) << name << ": " << out.text;
    return out.text;
  }
  std::string refused(const std::string& name, const nlohmann::json& args) {
    const testkit::Outcome out = call(name, args);
    EXPECT_TRUE(out.handled) << name;
    EXPECT_FALSE(out.ok) << name << ": " << out.text;
    return out.text;
  }

  // The uid of the synchronised INBOX row with `subject`, -1 when it has none.
  std::int64_t uid_of(const std::string& subject) {
    return store_.query_int("SELECT uid FROM messages WHERE folder='INBOX' AND subject=?1", subject);
  }
  std::int64_t rows(const std::string& folder) {
    return store_.query_int("SELECT COUNT(*) FROM messages WHERE folder=?1", folder);
  }
  // The subjects on the server in `folder`, in UID order.
  std::vector<std::string> subjects(const std::string& folder) {
    std::vector<std::string> out;
    for (std::uint32_t uid : server_.uids(folder)) {
      const std::string text = server_.text(folder, uid);
      const std::size_t at = text.find("Subject: ");
      out.push_back(at == std::string::npos ? std::string()
                                            : text.substr(at + 9, text.find_first_of("\r\n", at) - at - 9));
    }
    return out;
  }
  static nlohmann::json ref(const std::string& folder, std::int64_t uid) {
    return {{"account_id", 1}, {"folder", folder}, {"uid", uid}};
  }
  static nlohmann::json one(std::int64_t uid) {
    return {{"accountId", 1}, {"folder", "INBOX"}, {"uid", uid}};
  }

  Dovecot server_;
  SyncStore store_;
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

using Subjects = std::vector<std::string>;

TEST_F(MessageCommandCalls, MovesCopiesArchivesDeletesAndSpamReachTheServerAndTheStore) {
  ASSERT_EQ(server_.doveadm({"mailbox", "create", "-u", Dovecot::user(), "Projects"}).status, 0);
  for (const char* subject : {"moved", "copied", "archived", "deleted", "spam", "stays"})
    server_.save("INBOX", testkit::sample_message(subject));
  server_.save("Junk", testkit::sample_message("not spam"));
  ASSERT_EQ(answer("sync_account", {{"accountId", 1}, {"folder", "INBOX"}}), "6");
  store_.add_message(1, "SPAM", server_.uids("Junk").back(), false);

  // Refused by the argument check, before any handler runs: nothing reaches the server.
  EXPECT_EQ(refused("move_to_folder", {{"refs", {ref("INBOX", uid_of("moved"))}}})
                .rfind("\"invalid argument `to`", 0),
            0u);
  EXPECT_EQ(
      refused("move_to_folder", {{"refs", {{{"account_id", 1}, {"folder", "INBOX"}}}}, {"to", "Projects"}})
          .rfind("\"invalid argument `refs`", 0),
      0u);
  EXPECT_EQ(refused("archive_message", {{"accountId", 1}, {"folder", "INBOX"}})
                .rfind("\"invalid argument `uid`", 0),
            0u);
  EXPECT_EQ(refused("move_to_folder", {{"refs", {ref("INBOX", uid_of("moved"))}}, {"to", " "}}),
            R"("No destination folder was given.")");
  EXPECT_EQ(refused("archive_message", {{"accountId", 9}, {"folder", "INBOX"}, {"uid", uid_of("archived")}}),
            R"("database error: Query returned no rows")");
  EXPECT_EQ(server_.uids("INBOX").size(), 6u);
  EXPECT_EQ(rows("INBOX"), 6);

  EXPECT_EQ(answer("move_to_folder", {{"refs", {ref("INBOX", uid_of("moved"))}}, {"to", "Projects"}}), "1");
  EXPECT_EQ(subjects("Projects"), Subjects{"moved"});
  EXPECT_EQ(uid_of("moved"), -1);

  // A copy leaves its row; a uid given twice counts twice.
  const std::int64_t copied = uid_of("copied");
  EXPECT_EQ(
      answer("copy_to_folder", {{"refs", {ref("INBOX", copied), ref("INBOX", copied)}}, {"to", "Projects"}}),
      "2");
  EXPECT_EQ(subjects("Projects").back(), "copied");
  EXPECT_EQ(uid_of("copied"), copied);

  EXPECT_EQ(answer("archive_message", one(uid_of("archived"))), "null");
  EXPECT_EQ(subjects("Archive"), Subjects{"archived"});
  EXPECT_EQ(answer("delete_message", one(uid_of("deleted"))), "null");
  EXPECT_EQ(subjects("Trash"), Subjects{"deleted"});
  EXPECT_EQ(answer("mark_spam", one(uid_of("spam"))), "null");
  EXPECT_EQ(subjects("Junk"), (Subjects{"not spam", "spam"}));
  EXPECT_EQ(subjects("INBOX"), (Subjects{"copied", "stays"}));
  EXPECT_EQ(rows("INBOX"), 2);

  // Back to the inbox: the INBOX reference in the selection is neither moved nor counted.
  EXPECT_EQ(answer("move_to_inbox_bulk",
                   {{"refs", {ref("SPAM", server_.uids("Junk").front()), ref("INBOX", uid_of("stays"))}}}),
            "1");
  EXPECT_EQ(subjects("Junk"), Subjects{"spam"});
  EXPECT_EQ(subjects("INBOX"), (Subjects{"copied", "stays", "not spam"}));
  EXPECT_EQ(rows("SPAM"), 0);
  EXPECT_EQ(rows("INBOX"), 2);
}

}  // namespace
}  // namespace taveno::mail
