#include "db/taveno_word.hpp"

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "store_test_util.hpp"

namespace taveno::db {
namespace {

using testing::StoreDir;

struct WordCase {
  const char* text;
  const char* word;
  int expected;
};

class TavenoWord : public ::testing::Test {
 protected:
  StoreDir store;
  Connection conn = store.open_upgraded();

  int call(const std::string& args) {
    Statement stmt = conn.prepare("SELECT taveno_word(" + args + ")");
    EXPECT_TRUE(stmt.step());
    return static_cast<int>(stmt.column_int(0));
  }
  std::string error_of(const std::string& args) {
    try {
      call(args);
    } catch (const core::AppError& e) {
      return e.text();
    }
    return "(no error)";
  }
};

TEST_F(TavenoWord, MatchesWholeWordsIgnoringCase) {
  const WordCase cases[] = {
      {"Fresh bread daily", "BREAD", 1},
      {"breadcrumbs", "bread", 0},
      {"bread_and_butter", "bread", 1},
      {"12 kg", "12", 1},
      {"12kg", "12", 0},
      {"2x", "x", 0},
      {"aa a", "a", 1},
      {"Café Olé", "CAFÉ", 1},
      {"caféx", "café", 0},
      {"cafés", "caf", 0},
      {"new york office", "  New York ", 1},
      {"some text", "", 0},
      {"some text", " \t ", 0},
      {"", "a", 0},
      {"ÉCOLE Ölmühle", "ölmühle", 1},
      {"it's here", "it", 1},
      {"co-op", "op", 1},
      {"mail@bakery.example", "bakery", 1},
      // White_Space beyond ASCII is trimmed from the word only.
      {"fresh bread", "\u00a0bread\u3000", 1},
      // Numbers of every kind are word characters: superscript two (No), roman twelve (Nl).
      {"x\u00b2", "x", 0},
      {"\u216bx", "x", 0},
      // A letter outside the basic plane is a word character, a symbol is not.
      {"\U0001D400bread", "bread", 0},
      {"\U0001F35Edbread", "bread", 0},
      {"\U0001F35E bread", "bread", 1},
      // Full lower-casing: the capital sharp s lowers to the small one.
      {"GROSSE STRA\u1E9EE", "stra\u00dfe", 1},
      {"\u0130stanbul", "i\u0307stanbul", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.word);
    Statement stmt = conn.prepare("SELECT taveno_word(?1, ?2)");
    stmt.bind_all(c.text, c.word);
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_int(0), c.expected);
    EXPECT_EQ(taveno_word_matches(c.text, c.word), c.expected == 1);
  }
}

TEST_F(TavenoWord, NullArgumentsGiveZero) {
  EXPECT_EQ(call("NULL, 'a'"), 0);
  EXPECT_EQ(call("'a', NULL"), 0);
  EXPECT_EQ(call("NULL, NULL"), 0);
}

TEST_F(TavenoWord, ValuesOfOtherKindsFailTheStatement) {
  EXPECT_EQ(error_of("'12 kg', 12"), "database error: taveno_word: argument 2 must be text, not integer");
  EXPECT_EQ(error_of("1.5, 'a'"), "database error: taveno_word: argument 1 must be text, not real");
  EXPECT_EQ(error_of("X'61', 'a'"), "database error: taveno_word: argument 1 must be text, not blob");
  EXPECT_EQ(error_of("CAST(X'FF' AS TEXT), 'a'"),
            "database error: taveno_word: argument 1 is not valid UTF-8");
  EXPECT_EQ(error_of("'a', CAST(X'EDA080' AS TEXT)"),
            "database error: taveno_word: argument 2 is not valid UTF-8");
  // A bad argument fails even when the other one is NULL.
  EXPECT_EQ(error_of("NULL, 7"), "database error: taveno_word: argument 2 must be text, not integer");
}

TEST_F(TavenoWord, RegisteredAsDeterministicWithTwoArguments) {
  EXPECT_EQ(testing::query_rows(
                conn, "SELECT narg, enc, flags & 0x800 FROM pragma_function_list WHERE name = 'taveno_word'"),
            (std::vector<std::string>{"2|utf8|2048"}));
  // Deterministic functions may appear in index expressions.
  conn.exec("CREATE TABLE t (s TEXT); CREATE INDEX t_word ON t(taveno_word(s, 'x'))");
}

}  // namespace
}  // namespace taveno::db
