// The assistant's draft log: the pure comparisons as tables, then the four commands through the
// desk's command table on a real store whose "now" is the fake clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/assistant_desk.hpp"
#include "assistant/draft_log.hpp"

namespace taveno::assistant {
namespace {

using nlohmann::json;
using testing::AssistantDesk;
using testing::kNow;
using testing::Rows;

// Scores a draft against the text finally sent, then checks how those scores are averaged, listed
// and stored. The first three tests call the pure functions on pairs of texts. The others go
// through DraftDesk, which either inserts finished rows with a chosen sent_at or runs the record
// and finalize commands, whose times come from the fake clock. Statistics and corrections both
// start from the newest draft, so sent_at decides which rows fall inside a window or a limit.
TEST(DraftComparison, WordAlignment) {
  struct Case {
    const char* what;
    std::string draft, final_text;
    double expect;
  };
  // Alignment is the number of distinct words in both texts divided by the distinct words in
  // either, so order and repeats do not matter. "a b a" against "a c" shares one word of three.
  // Two texts without words count as equal.
  const Case cases[] = {
      {"letter case does not count", "Hello", "hello", 1.0},
      {"punctuation makes another word", "hello!", "hello", 0.0},
      {"full lower case",
       "\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole",
       1.0},
      {"no words at all", " \n", "", 1.0},
      {"an empty draft", "", "Dear Ana", 0.0},
      {"repeats count once", "a b a", "a c", 1.0 / 3.0},
      {"any Unicode white space splits",
       "a\xC2\xA0"
       "b",
       "b  a", 1.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(word_alignment(c.draft, c.final_text), c.expect) << c.what;
}

// The score is ten times the unedited share of the longer text, to one decimal: three edits over
// seven give 10 x (1 - 3/7) = 5.71, shown as 5.7.
TEST(DraftComparison, EditScore) {
  const std::string long_a = std::string(1200, 'a');
  struct Case {
    const char* what;
    std::string draft, final_text;
    double expect;
  };
  // The accented letter is two bytes, so counting bytes would find two edits in five and give 6.0.
  // In the last case trimming must come before the cut at 1200 characters, or the leading spaces
  // would shift the draft and cost edits.
  const Case cases[] = {
      {"identical", "Thanks, see you Monday.", "Thanks, see you Monday.", 10.0},
      {"both empty after trimming", "  \n", "", 10.0},
      {"an empty draft", "", "Dear Ana", 0.0},
      {"equal length, nothing in common", "abcd", "wxyz", 0.0},
      {"one of four characters changed, counted in characters", "caf\xC3\xA9", "cafe", 7.5},
      {"three edits over seven", "kitten", "sitting", 5.7},
      {"differences after 1200 characters of the trimmed texts", "  " + long_a + "tail", long_a + "other end",
       10.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(edit_score(c.draft, c.final_text), c.expect) << c.what;
}

TEST(DraftComparison, MeanOneDecimal) {
  struct Case {
    std::vector<double> values;
    double expect;
  };
  // A half rounds up, so 7.25 becomes 7.3, and an empty list gives 0.0 instead of dividing by
  // zero.
  const Case cases[] = {
      {{}, 0.0},
      {{7.0, 7.5}, 7.3},
      {{10.0, 9.0, 9.0}, 9.3},
      {{0.0, 0.1}, 0.1},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(mean_one_decimal(c.values), c.expect) << c.values.size();
}

struct DraftDesk : AssistantDesk {
  // A finished draft of ten characters whose final text has 10 - score of them replaced, so its
  // edit score is `score`; sent at `sent_at`, which orders the log.
  void finished(int score, std::int64_t sent_at, const std::string& kind = "reply") {
    // The letters are distinct and none is X, so each replaced one costs exactly one edit: score 7
    // gives XXXdefghij. The text is a single word, so any change also drops its alignment to 0. A
    // score outside 0 to 10 would break the length arithmetic.
    const std::string draft = "abcdefghij";
    const std::string final_text =
        std::string(static_cast<std::size_t>(10 - score), 'X') + draft.substr(10 - score);
    stored(kind, draft, final_text, sent_at);
  }
  // Writes a row that is already sent, bypassing record and finalize, so that the test picks
  // sent_at and the final text keeps its quoted history.
  void stored(const std::string& kind, const std::string& draft, const std::string& final_text,
              std::int64_t sent_at) {
    db::lock_db(*desk.store, [&](db::Connection& c) {
      db::Statement s = c.prepare(
          "INSERT INTO moxel_drafts (kind, prompt, draft_text, final_text, sent, sent_at) VALUES (?1, 'p', "
          "?2, ?3, 1, ?4)");
      s.bind_all(kind, draft, final_text, sent_at);
      s.run();
    });
  }
};

TEST(MoxelStats, EmptyLogAnswersZerosAndTheTarget) {
  DraftDesk t;
  // With no drafts the alignment is 0.0, although two texts without words compare as 1.0.
  EXPECT_EQ(t.answer("moxel_stats"),
            R"({"drafts":0,"edited":0,"avg_alignment":0.0,"recent_alignment":0.0,"recent_score":0.0,)"
            R"("prev_score":0.0,"avg_score":0.0,"target_score":6.0})");
  EXPECT_EQ(t.answer("moxel_corrections", {{"limit", 10}}), "[]");
}

TEST(MoxelStats, WindowsOfTheNewestDrafts) {
  struct Case {
    const char* what;
    std::vector<int> scores;  // newest first
    json expect;              // the figures checked
  };
  // Ten nines and a three make 93 / 11 = 8.45, shown as 8.5.
  std::vector<int> eleven(10, 9);
  eleven.push_back(3);
  // The second ten hold 1 to 10, a mean of 5.5; all twenty-five add up to 155, a mean of 6.2.
  std::vector<int> twenty_five(10, 10);
  for (int s = 1; s <= 10; ++s) twenty_five.push_back(s);
  for (int i = 0; i < 5; ++i) twenty_five.push_back(0);
  // The newest 100 hold 50 unchanged and 50 altered drafts, hence 50 edited and a mean alignment
  // of 0.5. The mean score covers the newest 50 alone and stays at 10.0; over 100 it would be 5.0.
  std::vector<int> hundred_twenty(50, 10);
  for (int i = 0; i < 70; ++i) hundred_twenty.push_back(0);
  const Case cases[] = {
      {"ten: no previous window",
       std::vector<int>(10, 8),
       {{"drafts", 10}, {"edited", 10}, {"recent_score", 8.0}, {"prev_score", 0.0}, {"avg_score", 8.0}}},
      {"eleven: the oldest alone",
       eleven,
       {{"drafts", 11}, {"recent_score", 9.0}, {"prev_score", 3.0}, {"avg_score", 8.5}}},
      {"twenty-five: the 11th to 20th",
       twenty_five,
       {{"drafts", 25}, {"recent_score", 10.0}, {"prev_score", 5.5}, {"avg_score", 6.2}}},
      {"120: a hundred counted, fifty scored",
       hundred_twenty,
       {{"drafts", 100},
        {"edited", 50},
        {"avg_alignment", 0.5},
        {"recent_alignment", 1.0},
        {"avg_score", 10.0}}},
  };
  for (const Case& c : cases) {
    DraftDesk t;
    for (std::size_t i = 0; i < c.scores.size(); ++i)
      t.finished(c.scores[i], kNow - static_cast<std::int64_t>(i));
    const json got = t.ok("moxel_stats");
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(got[key], value) << c.what << " " << key;
  }
}

TEST(MoxelStats, QuotedHistoryCountsNowhere) {
  DraftDesk t;
  t.finished(10, kNow - 10);
  // The store's filter sees text here, but without its quoted history nothing is left.
  t.stored("reply", "My draft", "> On Monday Ana wrote:\n> hello", kNow);
  const json stats = t.ok("moxel_stats");
  EXPECT_EQ(stats["drafts"], 1);
  EXPECT_EQ(stats["avg_score"], 10.0);
  EXPECT_EQ(t.answer("moxel_corrections", {{"limit", 10}}), "[]");

  // Finalising with nothing but quoted history marks the draft sent and leaves it unfinished.
  const json id = t.ok("record_moxel_draft", {{"input",
                                               {{"kind", "reply"},
                                                {"provider", "relay"},
                                                {"model", "m"},
                                                {"prompt", ""},
                                                {"thread_text", "t"},
                                                {"draft_text", "Sounds good"}}}});
  EXPECT_EQ(t.answer("finalize_moxel_draft",
                     {{"id", id}, {"finalText", "On Tue, Ana wrote:\n> Sounds good?"}, {"inserted", true}}),
            "null");
  // The final text is an empty string, not null, which this helper would print as NULL.
  EXPECT_EQ(t.select("SELECT final_text, inserted, sent, sent_at FROM moxel_drafts WHERE id=" + id.dump()),
            Rows{"|1|1|" + std::to_string(kNow)});
  EXPECT_EQ(t.ok("moxel_stats")["drafts"], 1);
}

TEST(MoxelCorrections, NewestChangedDraftsWithinTheLimit) {
  DraftDesk t;
  for (int i = 0; i < 40; ++i) t.finished(5, kNow - 100 - i);
  struct Case {
    std::int64_t limit;
    std::size_t expect;
  };
  // The limit is held between 1 and 30: 0 and -5 still give one correction, and 100 gives thirty
  // of the forty.
  for (const Case& c : {Case{0, 1}, Case{-5, 1}, Case{100, 30}, Case{7, 7}}) {
    EXPECT_EQ(t.ok("moxel_corrections", {{"limit", c.limit}}).size(), c.expect) << c.limit;
  }

  // Differences in surrounding white space are no correction, though the store's TRIM keeps the
  // line feed; the sent text comes back without its quoted history.
  t.stored("compose", "Thanks\n", "Thanks", kNow - 1);
  t.stored("compose", "Hi Ana", "Hi Ana, see you then.\n\nOn Mon, Ana wrote:\n> Friday?", kNow);
  // The limit is spent before white space is compared: the two newest rows are read, the Thanks
  // row is dropped, and no older correction takes its place, so one comes back for a limit of two.
  EXPECT_EQ(
      t.ok("moxel_corrections", {{"limit", 2}}),
      json::parse(
          R"([{"kind":"compose","prompt":"p","draft":"Hi Ana","final_text":"Hi Ana, see you then."}])"));
}

TEST(MoxelDraftLog, RecordStoresTheInputAsSentAndFinalizeOverwrites) {
  DraftDesk t;
  const json base = {{"kind", "reply"},   {"provider", "relay"},     {"model", "m1"},
                     {"prompt", " ask "}, {"thread_text", "thread"}, {"draft_text", " draft "}};
  // An absent account and a null one are both stored as NULL, and an unknown key is ignored rather
  // than refused.
  json with_account = base, with_null = base, with_extra = base;
  with_account["account_id"] = 7;
  with_null["account_id"] = nullptr;
  with_extra["recipient"] = "kept out";
  std::vector<std::string> ids;
  for (const json& input : {base, with_account, with_null, with_extra}) {
    ids.push_back(t.answer("record_moxel_draft", {{"input", input}}));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(
      t.select("SELECT COALESCE(account_id,'NULL'), kind, provider, model, prompt, thread_text, draft_text, "
               "final_text, inserted, sent, created_at FROM moxel_drafts ORDER BY id"),
      (Rows{"NULL|reply|relay|m1| ask |thread| draft |NULL|0|0|" + std::to_string(kNow),
            "7|reply|relay|m1| ask |thread| draft |NULL|0|0|" + std::to_string(kNow),
            "NULL|reply|relay|m1| ask |thread| draft |NULL|0|0|" + std::to_string(kNow),
            "NULL|reply|relay|m1| ask |thread| draft |NULL|0|0|" + std::to_string(kNow)}));

  json missing = base;
  missing.erase("kind");
  EXPECT_NE(t.fails("record_moxel_draft", {{"input", missing}}).find("kind"), std::string::npos);
  EXPECT_FALSE(t.desk.call("finalize_moxel_draft", {{"id", 1}, {"finalText", "x"}, {"inserted", 1}}).ok);
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM moxel_drafts"), Rows{"4"});

  t.answer("finalize_moxel_draft", {{"id", 1}, {"finalText", "  First \r\n"}, {"inserted", true}});
  t.clock->advance(std::chrono::seconds(60));
  // A second finalize replaces text, flag and time alike, even turning inserted back to 0. Id 99
  // matches no row, and none is created for it.
  t.answer("finalize_moxel_draft", {{"id", 1}, {"finalText", "Second"}, {"inserted", false}});
  t.answer("finalize_moxel_draft", {{"id", 99}, {"finalText", "Nobody"}, {"inserted", false}});
  EXPECT_EQ(t.select("SELECT final_text, inserted, sent, sent_at FROM moxel_drafts WHERE sent=1"),
            Rows{"Second|0|1|" + std::to_string(kNow + 60)});
}

TEST(MoxelDraftLog, APoisonedStoreLock) {
  DraftDesk t;
  t.poison();
  // moxel_stats needs no limit and ignores the one it gets, so one loop serves both.
  for (const char* name : {"moxel_stats", "moxel_corrections"}) {
    EXPECT_EQ(t.fails(name, {{"limit", 5}}), "poisoned lock: another task failed inside") << name;
  }
}

}  // namespace
}  // namespace taveno::assistant
