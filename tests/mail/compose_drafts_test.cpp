// Drafts, the drafts open on screen and the assistant's prepared replies, through the desk's
// command table over a real store: never-reused ids, "draft_gone", the author kept, the list's
// cut and count, what a removal records, the two-step open, and a stored attachment list that
// does not read kept rather than overwritten.
#include <gtest/gtest.h>

#include <string>

#include "compose_store.hpp"
#include "db/schema.hpp"
#include "mail/compose/drafts.hpp"
#include "mail/compose/open_drafts.hpp"

namespace taveno::mail::compose {
namespace {

using json = nlohmann::json;

// Each helper drives the same command table the desk uses, while `rows`, `count` and `exec` go to
// the database underneath. A test can therefore compare what a command answers with what was
// really stored.
class Drafts : public testing::ComposeStore {
 protected:
  // Saves through the command and gives back the draft's id. An input without an "id" inserts a
  // new draft; one with an "id" updates that draft and answers the same id.
  std::int64_t save(const json& input) {
    return answer("save_draft", {{"input", input}}).get<std::int64_t>();
  }
  // Reads the column as raw text, past any parsing the commands do. With no such draft, `at(0)`
  // throws and the test fails.
  std::string stored_list(std::int64_t id) {
    return rows("SELECT attachments_json FROM drafts WHERE id=" + std::to_string(id)).at(0);
  }
  std::vector<std::string> log_lines(const std::string& start) {
    std::vector<std::string> out;
    for (const auto& line : db::testing::debug_log_messages())
      if (line.starts_with(start)) out.push_back(line);
    return out;
  }
};

TEST_F(Drafts, AnEmptyInputInsertsAnEmptyDraft) {
  const std::int64_t id = save(json::object());
  // `rows` joins the columns with "|" and prints SQL NULL as "NULL", so an empty string leaves
  // nothing between two bars. Here account_id, cc, html and author are NULL, while to_addrs,
  // subject and body are empty text.
  EXPECT_EQ(
      rows("SELECT account_id, to_addrs, cc, subject, body, html, attachments_json, author FROM drafts"),
      (std::vector<std::string>{"NULL||NULL|||NULL|[]|NULL"}));
  EXPECT_GT(id, 0);
}

TEST_F(Drafts, AnUpdateOfARemovedDraftIsDraftGoneAndIdsAreNeverReused) {
  const std::int64_t older = save({{"subject", "older"}});
  const std::int64_t first = save({{"subject", "one"}});
  // Both drafts are removed, the newest included, so the table is empty. An id chosen as the
  // highest present plus one would then come round again.
  answer("delete_draft", {{"id", older}, {"outcome", "sent"}, {"messageId", "<m@x>"}});
  answer("delete_draft", {{"id", first}, {"outcome", "discarded"}, {"messageId", nullptr}});
  const auto before = rows("SELECT * FROM drafts");

  // An update must not turn into an insert when its row is gone, or a late save would bring back a
  // removed draft. The unchanged rows below show that nothing was written.
  EXPECT_EQ(refused("save_draft", {{"input", {{"id", first}, {"subject", "back"}}}}), "draft_gone");
  EXPECT_EQ(rows("SELECT * FROM drafts"), before);
  const std::int64_t next = save({{"subject", "two"}});
  EXPECT_GT(next, first);
  // drafts_gone is keyed by the old draft id, so a new draft must lie above every recorded one.
  // Otherwise the record of a removed draft would seem to speak of a live one.
  EXPECT_GT(next, count("SELECT MAX(id) FROM drafts_gone"));
}

TEST_F(Drafts, AnUpdateKeepsTheAuthorAndRenewsTheTime) {
  // The row is inserted by SQL to give it an author, which the save below does not mention. Its
  // time of 5 is far from the test clock's 1700000000, so a renewed time shows clearly.
  exec("INSERT INTO drafts (id, subject, updated_at, author) VALUES (7, 'ai', 5, 'mcp')");
  EXPECT_EQ(save({{"id", 7}, {"subject", "edited"}, {"cc", "c@x.test"}}), 7);
  EXPECT_EQ(rows("SELECT subject, cc, author, updated_at FROM drafts WHERE id=7"),
            (std::vector<std::string>{"edited|c@x.test|mcp|1700000000"}));
}

TEST_F(Drafts, TheListCutsSnippetsCountsFilesAndPutsTheNewestFirst) {
  std::string body;
  // "é" takes two bytes in UTF-8, so the body is 1000 characters but 2000 bytes. The expected
  // snippet is 140 characters, or 280 bytes; a cut counted in bytes would end after 70 of them.
  for (int i = 0; i < 1000; ++i) body += "é";
  const std::int64_t long_body = save({{"body", body}});
  // Without this second both drafts would carry the same time, and newest first would not settle
  // their order.
  clock_.advance(std::chrono::seconds(1));
  const std::int64_t damaged = save({{"to", "b@farm.test"}});
  // A list that does not parse counts as no files, and the draft must still appear in the answer.
  exec("UPDATE drafts SET attachments_json='x' WHERE id=" + std::to_string(damaged));

  const auto list = answer("list_drafts");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], damaged);
  EXPECT_EQ(list[0]["attach_count"], 0);
  EXPECT_EQ(list[0]["to"], "b@farm.test");
  EXPECT_EQ(list[1]["id"], long_body);
  std::string expected;
  for (int i = 0; i < 140; ++i) expected += "é";
  EXPECT_EQ(list[1]["snippet"], expected);
}

TEST_F(Drafts, ARemovalRecordsWhatBecameOfTheDraft) {
  // `outcome` and `message_id` are JSON so that a case can send null. `recorded` is the row
  // expected in drafts_gone. Only the exact word "sent" counts as sent: "Sent" and null both
  // become "deleted_by_person", and their message id is dropped. For a sent draft the id is
  // trimmed, so " <m2@x> " is stored as "<m2@x>" and a blank one as NULL.
  struct Case {
    json outcome;
    json message_id;
    std::string recorded;
  } cases[] = {
      {"Sent", "<m1@x>", "deleted_by_person|NULL"},
      {"sent", "  ", "sent|NULL"},
      {"sent", " <m2@x> ", "sent|<m2@x>"},
      {nullptr, "<m3@x>", "deleted_by_person|NULL"},
  };
  for (const Case& c : cases) {
    const std::int64_t id = save({{"subject", "s"}});
    EXPECT_TRUE(
        answer("delete_draft", {{"id", id}, {"outcome", c.outcome}, {"messageId", c.message_id}}).is_null());
    EXPECT_EQ(rows("SELECT outcome, message_id FROM drafts_gone WHERE id=" + std::to_string(id)),
              (std::vector<std::string>{c.recorded}))
        << c.outcome.dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM drafts WHERE id=" + std::to_string(id)), 0);
  }
  // Removing an id that does not exist still answers null, but must leave no record behind.
  const std::int64_t gone = count("SELECT COUNT(*) FROM drafts_gone");
  EXPECT_TRUE(answer("delete_draft", {{"id", 99999}, {"outcome", "sent"}, {"messageId", nullptr}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM drafts_gone"), gone);
}

TEST_F(Drafts, GetDraftAnswersTheWholeDraftInKeyOrder) {
  EXPECT_EQ(refused("get_draft", {{"id", 404}}), "database error: Query returned no rows");
  const std::int64_t id =
      save({{"account_id", nullptr},
            {"to", "b@farm.test"},
            {"subject", "Hi"},
            {"body", "text"},
            {"in_reply_to", "<o@x>"},
            {"attachments", {{{"filename", "a.pdf"}, {"mime", "application/pdf"}, {"data_b64", "JVBE"}}}}});
  // The raw answer text is compared rather than parsed values, so the order of the keys counts
  // too, as does a null for each field that was not given.
  const testkit::Outcome out = call("get_draft", {{"id", id}});
  EXPECT_EQ(out.text,
            "{\"id\":" + std::to_string(id) +
                ",\"account_id\":null,\"to\":\"b@farm.test\",\"cc\":null,\"bcc\":null,\"subject\":\"Hi\","
                "\"body\":\"text\",\"html\":null,\"in_reply_to\":\"<o@x>\",\"attachments\":[{\"filename\":"
                "\"a.pdf\",\"mime\":\"application/pdf\",\"data_b64\":\"JVBE\"}],\"updated_at\":1700000000}");
}

TEST_F(Drafts, TheTextStepAnswersNamesAndSizesOnly) {
  // Sizes are worked out from the base64 text, four characters to three bytes: 8 characters give 6
  // and 12 give 9. The two steps treat an incomplete entry differently: for `[{}]` the text step
  // lists one file with empty names and size 0, while the attachments step answers an empty list.
  struct Case {
    std::string stored;
    std::string attachments;  // of get_draft_text
    int count;
    std::string data;  // of get_draft_attachments
  } cases[] = {
      {R"([{"filename":"a.txt","mime":"text/plain","data_b64":"AAAAAAAA"},{"filename":"b.png","mime":"image/png","data_b64":"AAAAAAAAAAAA"}])",
       R"([{"filename":"a.txt","mime":"text/plain","size":6},{"filename":"b.png","mime":"image/png","size":9}])",
       2,
       R"([{"filename":"a.txt","mime":"text/plain","data_b64":"AAAAAAAA"},{"filename":"b.png","mime":"image/png","data_b64":"AAAAAAAAAAAA"}])"},
      {R"([{}])", R"([{"filename":"","mime":"","size":0}])", 1, "[]"},
      {"not json", "[]", 0, "[]"},
      {"[]", "[]", 0, "[]"},
  };
  for (const Case& c : cases) {
    const std::int64_t id = save({{"subject", "s"}});
    // The list is written straight into the column, so even text that is no JSON at all gets
    // stored exactly as the case gives it.
    db::lock_db(*db_, [&](db::Connection& conn) {
      db::Statement st = conn.prepare("UPDATE drafts SET attachments_json=?1 WHERE id=?2");
      st.bind_all(c.stored, id);
      st.run();
    });
    const auto text = answer("get_draft_text", {{"id", id}});
    EXPECT_EQ(text["attachments"].dump(), c.attachments) << c.stored;
    EXPECT_EQ(text["attach_count"], c.count) << c.stored;
    EXPECT_FALSE(text.contains("data_b64"));
    EXPECT_EQ(answer("get_draft_attachments", {{"id", id}}).dump(), c.data) << c.stored;
  }
  std::vector<std::string> keys;
  const auto empty = answer("get_draft_text", {{"id", save(json::object())}});
  // The keys are gathered in the order they were answered, so the comparison below also fails if a
  // field moves.
  for (const auto& [key, value] : empty.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "account_id", "to", "cc", "bcc", "subject", "body", "html",
                                            "in_reply_to", "attachments", "attach_count", "updated_at"}));
  EXPECT_EQ(refused("get_draft_text", {{"id", 404}}), "database error: Query returned no rows");
  EXPECT_EQ(refused("get_draft_attachments", {{"id", 404}}), "database error: Query returned no rows");
}

TEST_F(Drafts, AnUnreadableStoredListIsKeptUntilThePersonChangesTheFiles) {
  const json file = {{"filename", "a.pdf"}, {"mime", "application/pdf"}, {"data_b64", "JVBE"}};
  // The first list is valid JSON whose entry lacks "mime"; the second is not JSON. Both count as
  // unreadable.
  for (const std::string& damaged :
       {std::string(R"([{"filename":"a.pdf","data_b64":"JVBE"}])"), std::string("x")}) {
    const std::int64_t id = save({{"subject", "s"}});
    db::lock_db(*db_, [&](db::Connection& conn) {
      db::Statement st = conn.prepare("UPDATE drafts SET attachments_json=?1 WHERE id=?2");
      st.bind_all(damaged, id);
      st.run();
    });
    // This save names no files, as an autosave may. The subject is updated, but the stored list
    // stays as it was, since writing an empty one would destroy data nobody chose to remove.
    EXPECT_EQ(save({{"id", id}, {"subject", "autosaved"}}), id);
    EXPECT_EQ(stored_list(id), damaged);
    EXPECT_EQ(rows("SELECT subject FROM drafts WHERE id=" + std::to_string(id)),
              (std::vector<std::string>{"autosaved"}));
    // Comparing the whole vector requires exactly one log line for this draft.
    EXPECT_EQ(
        log_lines("drafts: draft " + std::to_string(id)),
        (std::vector<std::string>{"drafts: draft " + std::to_string(id) +
                                  " has an attachment list that could not be read; it was kept as stored"}));

    // Files given in the input replace even an unreadable list, because now there is something
    // definite to store.
    save({{"id", id}, {"attachments", {file}}});
    EXPECT_EQ(stored_list(id), R"([{"filename":"a.pdf","mime":"application/pdf","data_b64":"JVBE"}])");
  }
  // A readable list and no files in the input: the person removed them.
  const std::int64_t id = save({{"attachments", {file}}});
  save({{"id", id}});
  EXPECT_EQ(stored_list(id), "[]");
}

TEST_F(Drafts, TheGuardMendsAnOlderTableOrMakesANewOne) {
  // The column layout is taken before the table is dropped, so the one made anew can be compared
  // with it at the end.
  const auto shape = rows("SELECT * FROM pragma_table_info('drafts')");
  exec("DROP TABLE drafts");
  exec(
      "CREATE TABLE drafts (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER, to_addrs TEXT NOT NULL "
      "DEFAULT '', cc TEXT, bcc TEXT, subject TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', html "
      "TEXT, "
      "in_reply_to TEXT, attachments_json TEXT NOT NULL DEFAULT '[]', updated_at INTEGER NOT NULL DEFAULT "
      "(strftime('%s','now')))");
  // The table above lacks the author column. Merely listing the drafts has to add it, without a
  // save coming first.
  answer("list_drafts");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('drafts') WHERE name='author'"), 1);

  exec("DROP TABLE drafts");
  save({{"subject", "s"}});
  // AUTOINCREMENT is what stops SQLite from handing out the id of a deleted newest row again, so a
  // table made here without it would break the rule that ids are never reused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='drafts' AND sql LIKE '%AUTOINCREMENT%'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drafts"), 1);
  EXPECT_EQ(rows("SELECT * FROM pragma_table_info('drafts')"), shape);
}

class OpenDrafts : public testing::ComposeStore {
 protected:
  // `is_draft_open` takes only an id and no store, so the set outlives each test's store. It is
  // reset here, or open ids and the poisoned state would carry over into the next test.
  void TearDown() override { compose::testing::reset_open_drafts(); }
};

TEST_F(OpenDrafts, ThePageReplacesTheWholeSet) {
  // The repeated 5 is accepted and counts once as open. The empty list further down closes
  // everything, which shows that a call replaces the set rather than adding to it.
  EXPECT_TRUE(answer("set_open_drafts", {{"ids", {5, 5, 3}}}).is_null());
  EXPECT_TRUE(is_draft_open(3));
  EXPECT_TRUE(is_draft_open(5));
  EXPECT_FALSE(is_draft_open(4));
  answer("set_open_drafts", {{"ids", json::array()}});
  EXPECT_FALSE(is_draft_open(3));
  EXPECT_FALSE(is_draft_open(5));
}

TEST_F(OpenDrafts, BadListsChangeNothingAndAPoisonedSetCountsEveryDraftAsOpen) {
  answer("set_open_drafts", {{"ids", {8}}});
  // One value is a string instead of a list, the other a list holding a fraction. Each is refused
  // while the arguments are read, so the earlier set survives: 8 stays open and 5 stays closed.
  for (const json& bad : {json("5"), json::array({1.5})}) {
    const std::string text = refused("set_open_drafts", {{"ids", bad}});
    EXPECT_TRUE(text.starts_with("invalid args `ids` for command `set_open_drafts`: ")) << text;
    EXPECT_TRUE(is_draft_open(8));
    EXPECT_FALSE(is_draft_open(5));
  }
  // Once poisoned, the set can no longer be changed, and every id asked about counts as open, even
  // 123456, which no call ever named.
  compose::testing::poison_open_drafts();
  EXPECT_EQ(refused("set_open_drafts", {{"ids", {1}}}), "poisoned lock: another task failed inside");
  EXPECT_TRUE(is_draft_open(1));
  EXPECT_TRUE(is_draft_open(123456));
}

class AutoDrafts : public testing::ComposeStore {};

TEST_F(AutoDrafts, OnePreparedReplyPerMessage) {
  EXPECT_EQ(answer("list_auto_drafts").dump(), "[]");
  const json a = {
      {"accountId", 1}, {"folder", "INBOX"}, {"uid", 42}, {"messageId", "<first@x>"}, {"draftText", "A"}};
  EXPECT_TRUE(answer("save_auto_draft", a).is_null());
  clock_.advance(std::chrono::seconds(30));
  json b = a;
  b["messageId"] = "<second@x>";
  b["draftText"] = "B";
  answer("save_auto_draft", b);
  // Account, folder and uid are the same, so the second save overwrites the first row. The text
  // and time are the new ones, 30 seconds on, but the message id stays the one first stored.
  EXPECT_EQ(rows("SELECT message_id, draft_text, created_at FROM auto_drafts"),
            (std::vector<std::string>{"<first@x>|B|1700000030"}));
  EXPECT_EQ(answer("list_auto_drafts").dump(),
            R"([{"account_id":1,"folder":"INBOX","uid":42,"draft_text":"B","created_at":1700000030}])");

  json c = a;
  c["uid"] = 43;
  c["messageId"] = nullptr;
  answer("save_auto_draft", c);
  EXPECT_EQ(rows("SELECT message_id FROM auto_drafts WHERE uid=43"), (std::vector<std::string>{"NULL"}));

  const json where = {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 42}};
  EXPECT_TRUE(answer("delete_auto_draft", where).is_null());
  // The second delete finds nothing and still answers null. The one row left is the reply for uid
  // 43, so the delete went by the full place of the message and not just its folder.
  EXPECT_TRUE(answer("delete_auto_draft", where).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM auto_drafts"), 1);
}

}  // namespace
}  // namespace taveno::mail::compose
