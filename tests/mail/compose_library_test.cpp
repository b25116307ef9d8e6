// Signatures, templates and pinned files through the desk's command table over a real store:
// the answers of saves and deletes, the list orders, the sizes of pinned files and a pinned
// file handed back byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "app/command_table.hpp"
#include "compose_store.hpp"

namespace taveno::mail::compose {
namespace {

using json = nlohmann::json;

class Library : public testing::ComposeStore {};

TEST_F(Library, Signatures) {
  // Foreign keys are enforced, so account 2 must exist before a signature can name it.
  add_account(2);
  // The shape of a store upgraded from before languages: lang may be NULL there.
  exec("DROP TABLE signatures");
  // With no NOT NULL on lang, the UPDATE to NULL below is accepted; the reference to accounts is
  // kept for the refusal of account 77.
  exec(
      "CREATE TABLE signatures (id INTEGER PRIMARY KEY, account_id INTEGER REFERENCES accounts(id) ON DELETE "
      "CASCADE, name TEXT NOT NULL, html TEXT NOT NULL, images_json TEXT NOT NULL DEFAULT '[]', is_default "
      "INTEGER "
      "NOT NULL DEFAULT 0, lang TEXT DEFAULT 'en')");
  const json mine = {{"account_id", 2}, {"lang", "fr"}, {"name", "Work"}, {"html", "<b>A</b>"}};
  // Without an account_id the signature is stored with a null one. The unknown key "extra" does
  // not make the save fail.
  const json everyone = {{"lang", "en"}, {"name", "All"}, {"html", "<i>B</i>"}, {"extra", 1}};
  const auto a = answer("save_signature", {{"input", mine}}).get<std::int64_t>();
  const auto b = answer("save_signature", {{"input", everyone}}).get<std::int64_t>();
  // The same input without an id is a new signature each time, not an update of the first.
  const auto c = answer("save_signature", {{"input", everyone}}).get<std::int64_t>();
  EXPECT_NE(b, c);
  exec("UPDATE signatures SET lang=NULL WHERE id=" + std::to_string(c));
  const auto list = answer("list_signatures");
  ASSERT_EQ(list.size(), 3u);
  // Signatures without an account come first, so the order is c, b, a although they were saved as
  // a, b, c.
  EXPECT_TRUE(list[0]["account_id"].is_null());
  EXPECT_TRUE(list[1]["account_id"].is_null());
  EXPECT_EQ(list[2]["id"], a);
  EXPECT_EQ(list[0]["id"], c);  // NULL sorts before 'en', and reads as 'en'
  EXPECT_EQ(list[0]["lang"], "en");
  // Comparing the dumped text fixes the order of the keys as well as the values, and that
  // is_default is a boolean although its column is an integer.
  EXPECT_EQ(list[2].dump(),
            R"({"id":)" + std::to_string(a) +
                R"(,"account_id":2,"lang":"fr","name":"Work","html":"<b>A</b>","is_default":false})");

  // The name is missing. rfind with position 0 tests for a prefix, which leaves the rest of the
  // message free to change.
  EXPECT_EQ(refused("save_signature", {{"input", {{"lang", "en"}, {"html", "x"}}}})
                .rfind("invalid args `input`", 0),
            0u);
  EXPECT_EQ(refused("save_signature",
                    {{"input", {{"account_id", 77}, {"lang", "en"}, {"name", "n"}, {"html", "x"}}}}),
            "database error: FOREIGN KEY constraint failed");
  // An id that matches no row is handed back as if saved, but no row is made: the count stays at
  // 3.
  const json unknown = {{"id", 9999}, {"lang", "en"}, {"name", "n"}, {"html", "x"}};
  EXPECT_EQ(answer("save_signature", {{"input", unknown}}), 9999);
  EXPECT_EQ(count("SELECT COUNT(*) FROM signatures"), 3);

  // A logo inline as a data: URI of half a megabyte comes back unchanged.
  const std::string logo = "<img src=\"data:image/png;base64," + std::string(500 * 1024, 'A') + "\">";
  json big = everyone;
  big["html"] = logo;
  const auto d = answer("save_signature", {{"input", big}}).get<std::int64_t>();
  for (const auto& s : answer("list_signatures"))
    if (s["id"] == d) {
      EXPECT_EQ(s["html"], logo);
    }

  // Deleting a signature that is already gone answers null like the first delete, and touches no
  // other row.
  EXPECT_TRUE(answer("delete_signature", {{"id", d}}).is_null());
  EXPECT_TRUE(answer("delete_signature", {{"id", d}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM signatures"), 3);
}

TEST_F(Library, Templates) {
  // An id of 0, a negative id and no id at all each insert a new row under an id of the store's
  // choosing.
  const auto zero = answer("save_template", {{"id", 0}, {"name", "cherry"}, {"subject", ""}, {"body", "c"}});
  const auto negative =
      answer("save_template", {{"id", -3}, {"name", "Banana"}, {"subject", "b"}, {"body", "b"}});
  const auto absent = answer("save_template", {{"name", "apple"}, {"subject", "a"}, {"body", "a"}});
  EXPECT_GT(zero.get<std::int64_t>(), 0);
  EXPECT_NE(zero, negative);
  // Names sort without regard to case: by bytes, "Banana" would come before "apple". The rows were
  // saved in the reverse order, so insertion order cannot pass for it.
  EXPECT_EQ(answer("list_templates").dump(),
            R"([{"id":)" + absent.dump() + R"(,"name":"apple","subject":"a","body":"a"},{"id":)" +
                negative.dump() + R"(,"name":"Banana","subject":"b","body":"b"},{"id":)" + zero.dump() +
                R"(,"name":"cherry","subject":"","body":"c"}])");

  // updated_at is taken from the test clock, which stood at 1700000000; 90 seconds on, the update
  // must store 1700000090.
  clock_.advance(std::chrono::seconds(90));
  EXPECT_EQ(answer("save_template", {{"id", zero}, {"name", "cherry 2"}, {"subject", "s"}, {"body", "x"}}),
            zero);
  EXPECT_EQ(rows("SELECT name, updated_at FROM templates WHERE id=" + zero.dump()),
            (std::vector<std::string>{"cherry 2|1700000090"}));
  // As with signatures, an unknown id is echoed and nothing is inserted.
  EXPECT_EQ(answer("save_template", {{"id", 5000}, {"name", "n"}, {"subject", ""}, {"body", ""}}), 5000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 3);
  EXPECT_TRUE(answer("delete_template", {{"id", zero}}).is_null());
  EXPECT_TRUE(answer("delete_template", {{"id", zero}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 2);
}

TEST_F(Library, PinnedFiles) {
  struct Case {
    std::string name;
    std::string data;
    std::int64_t size;
  } cases[] = {
      {"b.pdf", "", 0}, {"A.pdf", "AAAAAAAAAAAAAAAA", 12}, {"c.pdf", "AA==", 3}, {"c.pdf", "not base64!", 8}};
  // Filled in the order of cases, so ids[1] is A.pdf, ids[2] the c.pdf holding "AA==" and ids[3]
  // the one holding "not base64!".
  std::vector<std::int64_t> ids;
  for (const Case& c : cases)
    ids.push_back(
        answer("pin_file", {{"filename", c.name}, {"mime", "application/pdf"}, {"dataB64", c.data}}));
  exec("UPDATE pinned_files SET added_by='ai', mime='' WHERE id=" + std::to_string(ids[2]));
  const auto list = answer("list_pinned_files");
  ASSERT_EQ(list.size(), 4u);
  // A.pdf was pinned second but lists first, ahead of b.pdf. Its size is that of the decoded
  // content: 16 base64 characters are 16 * 3 / 4 = 12 bytes.
  EXPECT_EQ(list[0].dump(), R"({"id":)" + std::to_string(ids[1]) +
                                R"(,"filename":"A.pdf","mime":"application/pdf","size":12,"added_by":""})");
  EXPECT_EQ(list[1]["filename"], "b.pdf");
  EXPECT_EQ(list[1]["size"], 0);
  // Two files may share a name; neither pin replaces the other.
  EXPECT_EQ(list[2]["filename"], "c.pdf");
  EXPECT_EQ(list[3]["filename"], "c.pdf");
  // The list leaves the content out; it takes get_pinned_file to fetch it.
  EXPECT_FALSE(list[0].contains("data_b64"));

  // Fetched whole for attaching, the text as stored; an AI's file like the person's own.
  const testkit::Outcome got = call("get_pinned_file", {{"id", ids[2]}});
  EXPECT_EQ(got.text, R"({"filename":"c.pdf","mime":"","data_b64":"AA=="})");
  // The text was never valid base64, yet it was accepted when pinned and comes back unchanged, so
  // neither step decodes and re-encodes it.
  EXPECT_EQ(answer("get_pinned_file", {{"id", ids[3]}})["data_b64"], "not base64!");
  EXPECT_TRUE(answer("unpin_file", {{"id", ids[2]}}).is_null());
  EXPECT_TRUE(answer("unpin_file", {{"id", ids[2]}}).is_null());
  // Unpinning a missing file is quietly accepted, but fetching one is an error.
  EXPECT_EQ(refused("get_pinned_file", {{"id", ids[2]}}), "database error: Query returned no rows");
  EXPECT_EQ(refused("pin_file", {{"filename", "x"}, {"mime", "y"}}).rfind("invalid args `dataB64`", 0), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pinned_files"), 3);
}

}  // namespace
}  // namespace taveno::mail::compose

namespace taveno::mail::compose {
namespace {

// Looks at the command table alone, so it needs no store and runs no command.
TEST(ComposeCommands, EveryRowAnswersThroughItsHandler) {
  for (const std::string_view name : {"cancel_outbox",       "delete_auto_draft", "delete_draft",
                                      "delete_signature",    "delete_template",   "documents",
                                      "get_draft",           "get_draft_text",    "get_draft_attachments",
                                      "list_auto_drafts",    "list_drafts",       "list_outbox",
                                      "list_pinned_files",   "list_signatures",   "list_templates",
                                      "message_attachments", "pin_file",          "save_attachment",
                                      "save_auto_draft",     "save_draft",        "save_signature",
                                      "save_template",       "schedule_message",  "set_open_drafts",
                                      "get_pinned_file",     "unpin_file"}) {
    const app::CommandSpec* def = app::find_command(app::command_table(), name);
    // A missing name ends the test here, because the next check reads through the pointer. A row
    // that still has the not_available handler is reported, and the loop goes on.
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->handler, &app::not_available) << name;
  }
}

}  // namespace
}  // namespace taveno::mail::compose
