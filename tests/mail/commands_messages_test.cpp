// The message commands as the page reaches them: each is registered in the desk's real command
// table with its arguments, and the move, copy, archive, delete and spam commands go through the
// dispatcher's argument check and the command pool to a private Dovecot and the store.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "platform/downloaded_files.hpp"
#include "platform/shell.hpp"
#include "support/dovecot.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail {
namespace {

using core::ArgKind;
using sync::testing::SyncStore;
using testkit::Dovecot;

// Checks the message commands at two levels: first their entries in the command table, then real
// calls through call_command. DeskCalls holds the store and the application handle, and its answer
// and refused helpers turn a call into the reply text while checking whether it succeeded.
// MessageCommandCalls adds a private Dovecot, and its tests compare the server's folders with the
// store's rows after each command. StoreCommandCalls fills the tables directly and reads them back
// through the commands. Rows must be synchronised or inserted before a test looks up their uids.
TEST(MessageCommands, AreRegisteredWithTheirArguments) {
  // The defaulted comparison covers key and kind, so two lists are equal only with the same
  // parameters in the same order.
  struct Param {
    std::string_view key;
    ArgKind kind;
    bool operator==(const Param&) const = default;
  };
  // Which of the two a command declares. Both declarations are checked for each case, so a command
  // that declared both or neither would fail.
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
    // Fatal because the lines below dereference def.
    ASSERT_NE(def, nullptr) << c.name;
    // A name can be in the table and still point at the not_available handler, so finding the
    // entry is not enough.
    EXPECT_NE(def->handler, &app::not_available) << c.name;
    EXPECT_EQ(def->mode, app::Mode::Task) << c.name;
    EXPECT_EQ(def->declares_db(), c.gets == Gets::Db) << c.name;
    EXPECT_EQ(def->declares_app(), c.gets == Gets::App) << c.name;
    std::vector<Param> keyed;
    for (const app::ParamSpec& p : def->params) {
      // Parameters of another sort are left out, so that the list holds just those passed by key
      // and can be compared with the case.
      if (p.sort != app::ParamSort::Keyed) continue;
      keyed.push_back({p.key, p.kind});
      // Records alone does not say what each record holds, so the record type is checked as well.
      if (p.kind == ArgKind::Records) {
        EXPECT_EQ(p.record, app::RecordType::MsgRef) << c.name;
      }
    }
    EXPECT_TRUE(keyed == c.keyed) << c.name;
  }
}

// Calls through the desk's table, the dispatcher's argument check and the command pool, over a
// store in a private data folder published to the application handle.
class DeskCalls : public ::testing::Test {
 protected:
  // EXPECT and not ASSERT, because ASSERT returns from the function and gtest does not allow that
  // in a constructor. The members below are already built when this body runs.
  DeskCalls() { EXPECT_TRUE(app_->registry.manage(store_.shared_db())); }

  testkit::Outcome call(const std::string& name, const nlohmann::json& args) {
    return testkit::call_command(name, args, app_);
  }
  // A failed expectation here does not stop the test; the text is returned all the same, and the
  // caller's own comparison then shows what came back.
  std::string answer(const std::string& name, const nlohmann::json& args) {
    const testkit::Outcome out = call(name, args);
    EXPECT_TRUE(out.handled && out.ok) << name << ": " << out.text;
    return out.text;
  }
  // The call must be handled and yet not ok, so a command that nobody handled does not pass for a
  // refusal.
  std::string refused(const std::string& name, const nlohmann::json& args) {
    const testkit::Outcome out = call(name, args);
    EXPECT_TRUE(out.handled) << name;
    EXPECT_FALSE(out.ok) << name << ": " << out.text;
    return out.text;
  }

  SyncStore store_;
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

// Gives account 1 a Dovecot of its own for each test. Both the connections and the folder roles
// are remembered by account id, and the next test uses id 1 again with a new server, so TearDown
// clears the two.
class MessageCommandCalls : public DeskCalls {
 protected:
  void SetUp() override { store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password()); }
  void TearDown() override {
    drop_account_connections(1);
    forget_folder_roles(1);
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
      // "Subject: " is 9 characters long, so the value starts at at + 9 and its length is the line
      // end minus at minus 9. With at 40 and the line ending at 54, five characters are taken, as
      // for "moved". A message without the field adds an empty string, which keeps one entry for
      // each uid.
      const std::size_t at = text.find("Subject: ");
      out.push_back(at == std::string::npos ? std::string()
                                            : text.substr(at + 9, text.find_first_of("\r\n", at) - at - 9));
    }
    return out;
  }
  // One entry of a `refs` list, which spells its key account_id. The commands for a single message
  // take accountId instead, as built by one() below.
  static nlohmann::json ref(const std::string& folder, std::int64_t uid) {
    return {{"account_id", 1}, {"folder", folder}, {"uid", uid}};
  }
  static nlohmann::json one(std::int64_t uid) {
    return {{"accountId", 1}, {"folder", "INBOX"}, {"uid", uid}};
  }

  Dovecot server_;
};

using Subjects = std::vector<std::string>;

// Stands in for the desktop's opener: it opens nothing and keeps each URI, so a test can tell what
// was handed over and how often.
class RecordingOpener final : public platform::Opener {
 public:
  void open(const std::string& uri) override { uris.push_back(uri); }
  std::vector<std::string> uris;
};

// A plain text body followed by a text attachment. The two texts differ, so a test can see which
// part an answer came from.
std::string message_with_notes() {
  return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: notes\r\n"
         "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the notes.\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nMeeting notes\r\n"
         "--b1--\r\n";
}

// Six INBOX messages are used up one by one, each by the command its subject names, while "stays"
// is left for the end. The refused calls come first, so the counts of 6 after them prove that they
// changed nothing.
TEST_F(MessageCommandCalls, MovesCopiesArchivesDeletesAndSpamReachTheServerAndTheStore) {
  ASSERT_EQ(server_.doveadm({"mailbox", "create", "-u", Dovecot::user(), "Projects"}).status, 0);
  for (const char* subject : {"moved", "copied", "archived", "deleted", "spam", "stays"})
    server_.save("INBOX", testkit::sample_message(subject));
  server_.save("Junk", testkit::sample_message("not spam"));
  // The rows must be in the store before uid_of can find them; without this sync it would give -1
  // for each subject.
  ASSERT_EQ(answer("sync_account", {{"accountId", 1}, {"folder", "INBOX"}}), "6");
  // The store files this message under SPAM while the server calls the folder Junk. The two names
  // must lead to the same message when it is moved back later.
  store_.add_message(1, "SPAM", server_.uids("Junk").back(), false);

  // Refused by the argument check, before any handler runs: nothing reaches the server.
  EXPECT_EQ(
      refused("move_to_folder", {{"refs", {ref("INBOX", uid_of("moved"))}}}).rfind("\"invalid args `to`", 0),
      0u);
  // This reference has no uid, so the record is incomplete and the whole `refs` argument is
  // refused.
  EXPECT_EQ(
      refused("move_to_folder", {{"refs", {{{"account_id", 1}, {"folder", "INBOX"}}}}, {"to", "Projects"}})
          .rfind("\"invalid args `refs`", 0),
      0u);
  EXPECT_EQ(
      refused("archive_message", {{"accountId", 1}, {"folder", "INBOX"}}).rfind("\"invalid args `uid`", 0),
      0u);
  // A blank is still a text, so the answer is a sentence of its own and not the `invalid args`
  // form.
  EXPECT_EQ(refused("move_to_folder", {{"refs", {ref("INBOX", uid_of("moved"))}}, {"to", " "}}),
            R"("No destination folder was given.")");
  EXPECT_EQ(refused("archive_message", {{"accountId", 9}, {"folder", "INBOX"}, {"uid", uid_of("archived")}}),
            R"("database error: Query returned no rows")");
  EXPECT_EQ(server_.uids("INBOX").size(), 6u);
  EXPECT_EQ(rows("INBOX"), 6);

  EXPECT_EQ(answer("move_to_folder", {{"refs", {ref("INBOX", uid_of("moved"))}}, {"to", "Projects"}}), "1");
  EXPECT_EQ(subjects("Projects"), Subjects{"moved"});
  // -1 shows that the row went together with the message and did not wait for the next sync.
  EXPECT_EQ(uid_of("moved"), -1);

  // A copy leaves its row; a uid given twice counts twice.
  const std::int64_t copied = uid_of("copied");
  EXPECT_EQ(
      answer("copy_to_folder", {{"refs", {ref("INBOX", copied), ref("INBOX", copied)}}, {"to", "Projects"}}),
      "2");
  // Projects already holds "moved", and a copy gets a higher UID, so it is the last one in the
  // list.
  EXPECT_EQ(subjects("Projects").back(), "copied");
  EXPECT_EQ(uid_of("copied"), copied);

  EXPECT_EQ(answer("archive_message", one(uid_of("archived"))), "null");
  EXPECT_EQ(subjects("Archive"), Subjects{"archived"});
  EXPECT_EQ(answer("delete_message", one(uid_of("deleted"))), "null");
  EXPECT_EQ(subjects("Trash"), Subjects{"deleted"});
  EXPECT_EQ(answer("mark_spam", one(uid_of("spam"))), "null");
  // "not spam" was saved there before the test moved anything, so it has the lower UID and comes
  // first.
  EXPECT_EQ(subjects("Junk"), (Subjects{"not spam", "spam"}));
  // Of the six, four have left: moved, archived, deleted and spam. The copied one stays, as a copy
  // takes nothing away.
  EXPECT_EQ(subjects("INBOX"), (Subjects{"copied", "stays"}));
  EXPECT_EQ(rows("INBOX"), 2);

  // Back to the inbox: the INBOX reference in the selection is neither moved nor counted.
  EXPECT_EQ(answer("move_to_inbox_bulk",
                   {{"refs", {ref("SPAM", server_.uids("Junk").front()), ref("INBOX", uid_of("stays"))}}}),
            "1");
  // front() chose the message with the lowest UID, "not spam", so the one marked as spam earlier
  // is still here.
  EXPECT_EQ(subjects("Junk"), Subjects{"spam"});
  EXPECT_EQ(subjects("INBOX"), (Subjects{"copied", "stays", "not spam"}));
  // Zero although "spam" is still in Junk on the server: marking it removed its INBOX row and left
  // none under SPAM.
  EXPECT_EQ(rows("SPAM"), 0);
  // The server now has three INBOX messages and the store two rows, since the message moved back
  // gets no row from the move itself.
  EXPECT_EQ(rows("INBOX"), 2);
}

TEST_F(MessageCommandCalls, AttachmentTextAndPreviewAnswerThroughTheDispatcher) {
  server_.save("INBOX", message_with_notes());
  ASSERT_EQ(answer("sync_account", {{"accountId", 1}, {"folder", "INBOX"}}), "1");
  // Only the attachment is returned, under a heading with its file name; the body text "See the
  // notes." is not part of the answer.
  EXPECT_EQ(answer("read_attachment_text", one(uid_of("notes"))),
            R"("\n\n[Attachment: notes.txt]\nMeeting notes")");

  auto opener = std::make_shared<RecordingOpener>();
  // The opener has to be registered before the call, because preview_attachment works through the
  // application handle.
  ASSERT_TRUE(app_->registry.manage<platform::Opener>(opener));
  // "%PDF-1.4" in Base64: named after its content, written, and handed to the opener.
  const std::string reply = answer("preview_attachment", {{"filename", "scan"}, {"dataB64", "JVBERi0xLjQ="}});
  const std::filesystem::path path = nlohmann::json::parse(reply).get<std::string>();
  // The given name has no extension; .pdf comes from the content, which begins with %PDF.
  EXPECT_EQ(path.filename(), "scan.pdf");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.4");
  // Fatal, as the next line reads the first element.
  ASSERT_EQ(opener->uris.size(), 1u);
  EXPECT_EQ(opener->uris[0], platform::file_uri(path));
  std::error_code ec;
  // Removes the folder that held the written file. The overload with an error code does not throw,
  // so a failed clean-up does not fail the test.
  std::filesystem::remove_all(path.parent_path(), ec);

  EXPECT_EQ(refused("preview_attachment", {{"filename", "tool.exe"}, {"dataB64", "TVo="}}),
            R"("TavenoDesk will not open this kind of file, because it can run programs on your computer.")");
  // Still the one URI from before, so the refused file never reached the opener.
  EXPECT_EQ(opener->uris.size(), 1u);
}

// The store-only commands answer through the dispatcher with what their handlers read from the
// arguments the table declares; no mail server is contacted (the account's port is closed).
class StoreCommandCalls : public DeskCalls {
 protected:
  void SetUp() override {
    store_.add_account(1, "me@x.com", 1, "pw");
    // Each row comes from the same sender to the account's own address, and later uids have later
    // dates. Uids 1 and 2 share a thread; only uid 3 is read.
    const auto add = [&](const char* folder, std::int64_t uid, const char* subject, const char* thread,
                         std::int64_t date, int seen) {
      store_.exec_bound(
          "INSERT INTO messages (account_id, folder, uid, message_id, thread_key, subject, from_name, "
          "from_addr, to_addrs, date_ts, body_text, unsubscribe, snippet, seen) "
          "VALUES (1, ?1, ?2, ?3, ?4, ?5, 'Ann', 'ann@x.com', 'me@x.com', ?6, 'Cached.', '', 's', ?7)",
          folder, uid, "<m" + std::to_string(uid) + "@x>", thread, subject, date, seen);
    };
    add("INBOX", 1, "quarterly report", "<t@x>", 100, 0);
    add("INBOX", 2, "re: quarterly report", "<t@x>", 200, 0);
    add("INBOX", 3, "lunch", "<l@x>", 300, 1);
    add("SPAM", 4, "prize", "<p@x>", 400, 0);
    // Snoozes uid 2, an unread message, so that its absence shows both in the list and in the
    // unread count.
    store_.exec_bound("INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, 'INBOX', 2, 5000)");
    // The queue stores the message id without angle brackets, while the message itself carries
    // <m3@x>.
    store_.exec_bound(
        "INSERT INTO engine_link_queue (message_id, args, created_at, next_try_at, state, result) "
        "VALUES ('m3@x', '{}', 1, 1, 'recorded', ?1)",
        std::string(R"({"matched":[{"ref":"C-1"}]})"));
  }
  static std::vector<std::string> subjects_of(const std::string& answer) {
    std::vector<std::string> out;
    // at() throws when a row has no subject, so a malformed answer fails the test instead of
    // yielding an empty name.
    for (const nlohmann::json& row : nlohmann::json::parse(answer)) out.push_back(row.at("subject"));
    return out;
  }
};

TEST_F(StoreCommandCalls, ListsSearchCountsSnoozesContactsAndEngineState) {
  // Both matches come back newest first: the reply is dated 200 and the first report 100.
  EXPECT_EQ(subjects_of(answer("search_messages", {{"query", "quarterly"}})),
            (Subjects{"re: quarterly report", "quarterly report"}));
  // Two messages match; skipping one and taking at most one leaves one.
  EXPECT_EQ(
      subjects_of(answer("search_messages", {{"query", "quarterly"}, {"limit", 1}, {"offset", 1}})).size(),
      1u);
  EXPECT_EQ(answer("search_messages_total", {{"query", "quarterly"}, {"direction", "received"}}), "2");
  EXPECT_EQ(answer("search_messages_total", {{"query", "quarterly"}, {"direction", "sent"}}), "0");

  // The snoozed message leaves the list and the unread count but stays in its thread.
  EXPECT_EQ(subjects_of(answer("list_messages", {{"folder", "INBOX"}})),
            (Subjects{"lunch", "quarterly report"}));
  EXPECT_EQ(subjects_of(answer("list_messages", {{"folder", "INBOX"}, {"accountId", 1}, {"limit", 1}})),
            Subjects{"lunch"});
  // Both messages of the thread, including the snoozed uid 2.
  EXPECT_EQ(subjects_of(answer("thread_messages", {{"accountId", 1}, {"threadKey", "<t@x>"}})).size(), 2u);
  // Uids 1, 2 and 4 are unread, but 2 is snoozed and 4 lies in SPAM, which leaves 1.
  EXPECT_EQ(answer("count_inbox_unread", nlohmann::json::object()), "1");
  EXPECT_EQ(answer("spam_local_count", nlohmann::json::object()), "1");

  const nlohmann::json snoozed = nlohmann::json::parse(answer("list_snoozed", nlohmann::json::object()));
  ASSERT_EQ(snoozed.size(), 1u);
  EXPECT_EQ(snoozed[0]["subject"], "re: quarterly report");
  EXPECT_EQ(snoozed[0]["until_ts"], 5000);
  // Removing the snooze brings uid 2 back, so the list of snoozed messages empties and the unread
  // count rises from 1 to 2.
  EXPECT_EQ(answer("unsnooze_message", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 2}}), "null");
  EXPECT_EQ(answer("list_snoozed", nlohmann::json::object()), "[]");
  EXPECT_EQ(answer("count_inbox_unread", nlohmann::json::object()), "2");

  const nlohmann::json history =
      nlohmann::json::parse(answer("contact_history", {{"emails", {"ann@x.com", " "}}}));
  // Two entries were asked for, but the blank one yields no history row.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["email"], "ann@x.com");
  // All four rows count, the snoozed one and the one in SPAM included; the latest date, 400, is
  // that of the SPAM message.
  EXPECT_EQ(history[0]["received_count"], 4);
  EXPECT_EQ(history[0]["last_received_ts"], 400);

  // The id is given with its brackets and still finds the row stored without them. The refs are
  // taken from the `matched` list in the stored result.
  EXPECT_EQ(nlohmann::json::parse(answer("engine_link_for_message", {{"messageId", "<m3@x>"}})),
            (nlohmann::json{{"state", "recorded"}, {"refs", {"C-1"}}}));
  EXPECT_EQ(answer("engine_link_for_message", {{"messageId", "<none@x>"}}), "null");

  // A cached body with its header fields is served without the server.
  const std::int64_t id = store_.query_int("SELECT id FROM messages WHERE uid=3");
  // The account's server cannot be reached, so the body can only come from the row inserted in
  // SetUp.
  const nlohmann::json message = nlohmann::json::parse(answer("get_message", {{"id", id}}));
  EXPECT_EQ(message["subject"], "lunch");
  EXPECT_EQ(message["body_text"], "Cached.");
  // No row has id 99, and the error carries that id after the colon.
  EXPECT_EQ(refused("get_message", {{"id", 99}}), R"("message_gone:99")");

  // Wrong kinds are refused by the argument check, before any handler runs.
  for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"thread_messages", {{"accountId", "1"}, {"threadKey", "<t@x>"}}},
           {"contact_history", {{"emails", "ann@x.com"}}},
           {"search_messages", {{"query", "quarterly"}, {"wholeWord", "yes"}}},
           {"unsnooze_message", {{"accountId", 1}, {"folder", "INBOX"}}},
       })
    EXPECT_EQ(refused(name, args).rfind("\"invalid args `", 0), 0u) << name;
}

}  // namespace
}  // namespace taveno::mail
