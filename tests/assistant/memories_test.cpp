// The memory commands through the desk's dispatcher on a store with the full schema.
#include <gtest/gtest.h>

#include <string>

#include "assistant/assistant_desk.hpp"

namespace taveno::assistant {
namespace {

using nlohmann::json;
using testing::AssistantDesk;
using testing::Rows;

// Saves, lists, edits and deletes remembered facts, reading the table back after the changes to
// see what was really stored. A fact is identified by its trimmed subject and text together, which
// the table keeps unique; category and source play no part in that. Each row may also carry an
// embedding, which an edit clears so that the row is reported as needing a new one.
json item(const std::string& subject, const std::string& text, const std::string& category = "fact",
          const std::string& source = "you") {
  return {{"category", category}, {"subject", subject}, {"text", text}, {"source", source}};
}

struct MemoryDesk : AssistantDesk {
  std::string save(const json& items) { return answer("save_memories", {{"items", items}}); }
  // A row without a vector shows none and one with a vector shows BLOB, so tests can tell them
  // apart without its bytes.
  Rows rows() {
    return select(
        "SELECT id, category, subject, text, source, COALESCE(embedding, 'none') FROM memories ORDER BY id");
  }
};

TEST(Memories, SavedTrimmedAndCountedOncePerFact) {
  MemoryDesk t;
  EXPECT_EQ(t.save(json::array()), "0");
  EXPECT_EQ(t.answer("list_memories"), "[]");
  // No-break space, ideographic space and a final line feed go; blanks inside stay.
  EXPECT_EQ(t.save({item("\u00a0Oak  Farm ", "Pays 3.20 a case\n", "\u3000price\u3000", " sent-mail "),
                    item("Oak  Farm", "Pays 3.20 a case", "contact"),  // the same fact again
                    item("Mill", " \t\u2028 "),                        // nothing left to remember
                    item("", "Closed Mondays", "fact", "manual")}),
            "2");
  // Of four items two are stored: the second equals the first once trimmed, and the third has no
  // text left. An empty subject is allowed, an empty text is not.
  EXPECT_EQ(t.rows(), (Rows{"1|price|Oak  Farm|Pays 3.20 a case|sent-mail|none",
                            "2|fact||Closed Mondays|manual|none"}));
  // A repeat under another category or source adds nothing and changes nothing.
  EXPECT_EQ(t.save(json::array({item("Oak  Farm", "Pays 3.20 a case", "commitment", "manual")})), "0");
  EXPECT_EQ(t.rows().front(), "1|price|Oak  Farm|Pays 3.20 a case|sent-mail|none");
  // The list runs from the highest id down and leaves the embedding out.
  EXPECT_EQ(
      t.answer("list_memories"),
      R"([{"id":2,"category":"fact","subject":"","text":"Closed Mondays","source":"manual"},)"
      R"({"id":1,"category":"price","subject":"Oak  Farm","text":"Pays 3.20 a case","source":"sent-mail"}])");
}

TEST(Memories, ABadItemRefusesTheWholeBatch) {
  MemoryDesk t;
  const json good = item("a", "b");
  json number_source = item("s", "t");
  number_source["source"] = 1;
  // The good item comes first in each batch, so the empty table at the end proves that nothing is
  // written before the whole batch has been read.
  for (const json& bad :
       {json{{"category", "fact"}, {"subject", "s"}, {"text", "t"}}, number_source, json("text")}) {
    EXPECT_FALSE(t.desk.call("save_memories", {{"items", {good, bad}}}).ok) << bad.dump();
  }
  EXPECT_FALSE(t.desk.call("save_memories", {{"items", good}}).ok);
  // A repeated key has to be sent as raw text, because a json object would keep just one of the
  // two.
  const std::string twice = R"({"items":[{"category":"c","subject":"s","text":"t","text":"u","source":""}]})";
  EXPECT_FALSE(testkit::call_command_text("save_memories", twice, t.desk.app).ok);
  EXPECT_EQ(t.rows(), Rows{});
}

TEST(Memories, AnEditClearsTheVectorAndAClashChangesNothing) {
  MemoryDesk t;
  EXPECT_EQ(t.save({item("Oak Farm", "Pays 3.20"), item("Mill", "Closed Mondays")}), "2");
  t.exec("UPDATE memories SET embedding = X'0000803F'");
  // Even an edit that changes nothing clears the vector, and row 2 keeps its own. Row 1 alone is
  // then listed for embedding, as its subject and text joined by a dash.
  EXPECT_EQ(t.answer("update_memory", {{"id", 1}, {"subject", "Oak Farm"}, {"text", "Pays 3.20"}}), "null");
  EXPECT_EQ(t.rows(), (Rows{"1|fact|Oak Farm|Pays 3.20|you|none", "2|fact|Mill|Closed Mondays|you|BLOB"}));
  EXPECT_EQ(t.ok("memories_needing_embedding"), json({{1, "Oak Farm \u2014 Pays 3.20"}}));

  EXPECT_EQ(t.answer("update_memory", {{"id", 1}, {"subject", " Oak Farm Ltd\n"}, {"text", "Pays 3.40 "}}),
            "null");
  EXPECT_EQ(t.rows().front(), "1|fact|Oak Farm Ltd|Pays 3.40|you|none");
  // The edit would make row 2 equal to row 1, so the unique constraint refuses it and row 2 keeps
  // both its text and its vector.
  EXPECT_EQ(t.fails("update_memory", {{"id", 2}, {"subject", "Oak Farm Ltd"}, {"text", "Pays 3.40"}}),
            "database error: UNIQUE constraint failed: memories.subject, memories.text");
  EXPECT_EQ(t.rows().back(), "2|fact|Mill|Closed Mondays|you|BLOB");

  // Rows that are not there: nothing changes, and both succeed.
  EXPECT_EQ(t.answer("update_memory", {{"id", 9}, {"subject", "x"}, {"text", "y"}}), "null");
  EXPECT_EQ(t.answer("delete_memory", {{"id", 9}}), "null");
  EXPECT_EQ(t.answer("delete_memory", {{"id", 1}}), "null");
  EXPECT_EQ(t.rows(), Rows{"2|fact|Mill|Closed Mondays|you|BLOB"});
  EXPECT_FALSE(t.desk.call("update_memory", {{"id", 2}, {"subject", "x"}}).ok);
}

TEST(Memories, APoisonedLockIsReported) {
  MemoryDesk t;
  t.poison();
  EXPECT_EQ(t.fails("list_memories"), "poisoned lock: another task failed inside");
  EXPECT_EQ(t.fails("save_memories", {{"items", json::array({item("a", "b")})}}),
            "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace taveno::assistant
