/*
 * Runs the local mail search and its hit count against a real store, mostly on seven seeded
 * messages with known answers. The process-wide flag fts_index_ready chooses between the full-text
 * index and plain LIKE matching, and both roads are expected to give the same rows except where a
 * test records a difference. That flag keeps its last value from one test to the next, so each
 * test that searches sets it first, on a store of its own. Later tests cover refused input,
 * reading beside a writer, a damaged index, database errors, the generated filter SQL and the two
 * commands that wrap the routines.
 */
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/command_args.hpp"
#include "db/lock_timing.hpp"
#include "mail/search/local_search.hpp"
#include "search_store.hpp"
#include "support/fake_clock.hpp"

namespace taveno::mail::search {
namespace {

using testing::SearchStore;

// Seven messages chosen so each case below hits a known set:
//  1 header hit on "budget", older;  2 body-only "budget", newer, unread, "oiled", "freight";
//  3 SENT, holds the LIKE and index syntax characters;  4 from the account's own address,
//  "oil" as a word;  5 "fr" only inside an address;  6 "surexthing", the underscore's near miss;
//  7 no sender name or address at all.
void seed(SearchStore& s) {
  s.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'ME@Mine.org')");
  s.exec(R"SQL(
    INSERT INTO messages (id, account_id, folder, uid, from_name, from_addr, subject, snippet, body_text, to_addrs, cc, date_ts, seen) VALUES
    (1, 1, 'INBOX', 1, 'Ann Lee', 'ann@example.com', 'Quarterly budget', 'common', 'numbers attached', 'me@mine.org', '', 1000, 1),
    (2, 1, 'INBOX', 2, 'Bob', 'bob@example.com', 'hello', 'common', 'the budget is ready, an oiled freight', 'me@mine.org', NULL, 2000, 0),
    (3, 1, 'SENT', 3, 'Me', 'me@other.net', '100% sure_thing a\b "quoted" NEAR(x) a*b ^cc col:d -ee AND', 'common', NULL, 'carl@example.com', NULL, 1500, 1),
    (4, 1, 'INBOX', 4, 'Me', 'me@MINE.org', 'oil report', 'common', NULL, 'dora@example.com', NULL, 3000, 1),
    (5, 1, 'INBOX', 5, 'Eve', 'eve@example.com', 'zz', NULL, NULL, 'bob@shop.fr', NULL, 500, 1),
    (6, 1, 'INBOX', 6, 'Finn', 'finn@example.com', 'misc', NULL, 'surexthing 1000 sure', NULL, NULL, 400, 1),
    (7, 1, 'INBOX', 7, NULL, NULL, 'nameless quarterly', NULL, NULL, NULL, NULL, NULL, 0)
  )SQL");
  // Rebuild fills the index from the messages as they stand now, so it has to come after the
  // insert.
  s.exec("INSERT INTO msg_fts(msg_fts) VALUES('rebuild')");
}

// Declared here because the overlong-word test uses it well before its definition, which sits next
// to the command tests.
core::Args search_args(const std::string& query, std::optional<std::int64_t> limit,
                       std::optional<std::string> direction, std::optional<bool> whole_word,
                       bool with_paging);

// Keeps the order of the rows, so comparing against a list of ids checks the ranking as well as
// the set.
std::vector<std::int64_t> ids(const std::vector<db::MessageDto>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// One row of the table below. A case that leaves out limit and offset gets 100 and 0, which is
// more than the seeded messages can fill, so its page is the complete result.
struct SearchCase {
  const char* name;
  std::string query;
  SearchFilters filters;
  std::vector<std::int64_t> page;  // in order
  std::int64_t limit = 100;
  std::int64_t offset = 0;
};

// This helper and the four after it each set one filter and leave the others at their defaults, so
// a changed result can be put down to that filter alone.
SearchFilters dir(const char* d) {
  SearchFilters f;
  f.direction = d;
  return f;
}
SearchFilters newest() {
  SearchFilters f;
  f.newest_first = true;
  return f;
}
SearchFilters whole() {
  SearchFilters f;
  f.whole_word = true;
  return f;
}
SearchFilters since(std::int64_t t) {
  SearchFilters f;
  f.since = t;
  return f;
}
SearchFilters unread() {
  SearchFilters f;
  f.unread_only = true;
  return f;
}

const std::vector<SearchCase>& cases() {
  // Expected ids follow from the seed. "budget" gives 1 before 2 although 2 is newer, since a
  // header hit outranks a body hit; newest_first turns that round. "100%" must not find message 6,
  // whose "1000 sure" would match if the percent sign worked as a wildcard. "fr" is shorter than
  // the three characters a trigram index needs, yet must be found with the flag on too. Sent
  // "common" is 4, by its sender address, then 3, by its folder.
  static const std::vector<SearchCase> table = {
      {"empty", "", {}, {}},
      {"blank", " \t\u3000 ", {}, {}},
      {"two_chars_inside_words_and_addresses", "fr", {}, {5, 2}},
      {"percent_literal", "100%", {}, {3}},
      {"underscore_literal", "sure_thing", {}, {3}},
      {"backslash_literal", "a\\b", {}, {3}},
      {"double_quote_literal", "\"quoted\"", {}, {3}},
      {"near_syntax", "NEAR(x)", {}, {3}},
      {"star_syntax", "a*b", {}, {3}},
      {"caret_syntax", "^cc", {}, {3}},
      {"column_syntax", "col:d", {}, {3}},
      {"minus_syntax", "-ee", {}, {3}},
      {"and_keyword", "AND", {}, {3}},
      {"ascii_case_ignored", "QUARTERLY", {}, {1, 7}},
      {"header_band_before_newer_body_hit", "budget", {}, {1, 2}},
      {"newest_first", "budget", newest(), {2, 1}},
      {"every_term_must_match", "budget ready", {}, {2}},
      {"limit_negative", "budget", {}, {}, -5},
      {"offset_negative", "budget", {}, {1, 2}, 100, -5},
      {"offset_pages", "budget", {}, {2}, 100, 1},
      {"direction_capital_filters_nothing", "common", dir("Sent"), {4, 2, 3, 1}},
      {"direction_all", "common", dir("all"), {4, 2, 3, 1}},
      {"direction_sent", "common", dir("sent"), {4, 3}},
      {"direction_received", "common", dir("received"), {2, 1}},
      {"substring_oil", "oil", {}, {4, 2}},
      {"whole_word_oil", "oil", whole(), {4}},
      {"since", "common", since(1600), {4, 2}},
      {"unread_only", "common", unread(), {2}},
      {"nameless_sender_reads", "nameless", {}, {7}},
  };
  return table;
}

// The bool is the value for fts_index_ready, so each case runs once on either road.
class SearchTable : public ::testing::TestWithParam<std::tuple<SearchCase, bool>> {};

TEST_P(SearchTable, PageAndCountAgree) {
  const auto& [c, index_ready] = GetParam();
  SearchStore store;
  seed(store);
  fts_index_ready.store(index_ready);
  auto rows = search_mail_rows(store.db(), c.query, c.limit, c.offset, c.filters);
  EXPECT_EQ(ids(rows), c.page);
  // The count knows nothing of paging, so it is compared with a page wide enough for the whole
  // seed. For offset_pages the page holds one id, but the count must be 2.
  std::int64_t expected_count =
      static_cast<std::int64_t>(ids(search_mail_rows(store.db(), c.query, 1000, 0, c.filters)).size());
  EXPECT_EQ(count_search_hits(store.db(), c.query, c.filters), expected_count);
  // With default paging the table gives the full result, which catches a search and a count that
  // agree on the same wrong number.
  if (c.limit == 100 && c.offset == 0) {
    EXPECT_EQ(expected_count, static_cast<std::int64_t>(c.page.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Search, SearchTable,
                         ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
                         [](const auto& info) {
                           // The suffix keeps the names of the two runs of a case apart, since
                           // test names within a suite must be unique.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_index" : "_like");
                         });

TEST(Search, SeventhWordIsIgnored) {
  SearchStore store;
  seed(store);
  for (bool ready : {false, true}) {
    fts_index_ready.store(ready);
    auto six = search_mail_rows(store.db(), "e e e e e e", 100, 0, {});
    // Message 2 contains an "e" but no "q", so it would drop out of this result if the seventh
    // word were applied.
    auto seven = search_mail_rows(store.db(), "e e e e e e q", 100, 0, {});
    EXPECT_FALSE(six.empty());
    EXPECT_EQ(ids(six), ids(seven));
    EXPECT_EQ(count_search_hits(store.db(), "e e e e e e q", {}), static_cast<std::int64_t>(six.size()));
  }
}

// A word past 256 characters would be matched against every row for as long as its length
// makes it take; it is refused before the store is asked, by the routines and both commands.
TEST(Search, AnOverlongWordIsRefusedBeforeTheStore) {
  SearchStore store;
  seed(store);
  const std::string e_acute = "\xc3\xa9";
  std::string accented;
  // Makes 256 letters in 512 bytes, so a limit that counted bytes instead of characters would
  // refuse this word.
  for (int i = 0; i < 256; ++i) accented += e_acute;
  struct Case {
    const char* what;
    std::string query;
    bool refused;
  };
  // The seventh-word case pins the order of the rules: words beyond the sixth are dropped before
  // lengths are judged, so an overlong one there does no harm.
  const Case cases[] = {
      {"256 letters", std::string(256, 'q'), false},
      {"256 two-byte letters", accented, false},
      {"257 letters", std::string(257, 'q'), true},
      {"257 as the sixth word", "a b c d e " + std::string(257, 'q'), true},
      {"257 as the seventh word, not searched", "a b c d e f " + std::string(257, 'q'), false},
      {"one word of 5 MB", std::string(5'000'000, 'q'), true},
  };
  core::Ctx ctx("search_messages", store.shared(), nullptr);
  for (bool ready : {false, true}) {
    fts_index_ready.store(ready);
    for (const Case& c : cases) {
      const auto before = db::longest_hold_in("src/mail/search/local_search.cpp");
      // The two routines and the two commands go through the same checks, so a refusal has to
      // reach the caller with the same text from all four.
      const std::vector<std::function<void()>> calls = {
          [&] { search_mail_rows(store.db(), c.query, 100, 0, {}); },
          [&] { count_search_hits(store.db(), c.query, {}); },
          [&] { search_messages_command(search_args(c.query, 100, std::nullopt, std::nullopt, true), ctx); },
          [&] {
            search_messages_total_command(search_args(c.query, {}, std::nullopt, std::nullopt, false), ctx);
          },
      };
      for (const auto& call : calls) {
        if (!c.refused) {
          EXPECT_NO_THROW(call()) << c.what;
          continue;
        }
        try {
          call();
          ADD_FAILURE() << c.what << ": no refusal";
        } catch (const core::AppError& e) {
          EXPECT_EQ(e.text(), kOverlongSearchTermText) << c.what;
        }
      }
      // A refused query never reached the store.
      if (c.refused) {
        EXPECT_EQ(db::longest_hold_in("src/mail/search/local_search.cpp"), before) << c.what;
      }
    }
  }
}

// A search and its count read on their own connection: they answer while another thread holds
// the store lock in the middle of a write, from the store as last committed, and take no hold.
TEST(Search, AnswersBesideAWriterHoldingTheStoreLock) {
  SearchStore store;
  seed(store);
  // The writer waits at most 60 seconds for the reads. A search that needed the lock would
  // therefore get through in the end, but find message 8 committed and fail the comparison instead
  // of hanging.
  testing::while_a_writer_holds_the_lock(
      store.db(),
      "INSERT INTO messages (id, account_id, folder, uid, subject, date_ts) VALUES "
      "(8, 1, 'INBOX', 8, 'budget "
      "again', 5000)",
      [&] {
        for (const bool ready : {false, true}) {
          fts_index_ready.store(ready);
          EXPECT_EQ(ids(search_mail_rows(store.db(), "budget", 100, 0, {})),
                    (std::vector<std::int64_t>{1, 2}));
          EXPECT_EQ(count_search_hits(store.db(), "budget", {}), 2);
          // The whole-word filter calls taveno_word, and SQLite registers such functions per
          // connection, so this also shows that the reading connection has it.
          EXPECT_EQ(ids(search_mail_rows(store.db(), "oil", 100, 0, whole())),
                    (std::vector<std::int64_t>{4}));
        }
      });
  fts_index_ready.store(false);
  // Once committed, message 8 leads: its subject makes it a header hit, and its date of 5000 is
  // newer than the 1000 of message 1. Message 2 stays last as a body hit.
  EXPECT_EQ(ids(search_mail_rows(store.db(), "budget", 100, 0, {})), (std::vector<std::int64_t>{8, 1, 2}));
  EXPECT_EQ(db::holds_in("src/mail/search/local_search.cpp").holds, 0);
}

TEST(Search, FullRowsComeWithEachHit) {
  SearchStore store;
  seed(store);
  fts_index_ready.store(true);
  auto rows = search_mail_rows(store.db(), "freight", 100, 0, {});
  // Stops the test here on a wrong size, since the next lines read the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body_text, std::optional<std::string>("the budget is ready, an oiled freight"));
  EXPECT_EQ(rows[0].name, "Bob");
}

// The trigram index folds case beyond ASCII; LIKE folds ASCII only. Recorded as it is.
TEST(Search, IndexFoldsUnicodeCaseWhereLikeDoesNot) {
  SearchStore store;
  store.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'me@mine.org')");
  store.exec(
      "INSERT INTO messages (id, account_id, folder, uid, subject) VALUES (1, 1, 'INBOX', 1, 'ÄRGER im "
      "Büro')");
  store.exec("INSERT INTO msg_fts(msg_fts) VALUES('rebuild')");
  fts_index_ready.store(true);
  EXPECT_EQ(count_search_hits(store.db(), "ärger", {}), 1);
  fts_index_ready.store(false);
  EXPECT_EQ(count_search_hits(store.db(), "ärger", {}), 0);
}

TEST(Search, DamagedIndexFallsBackToLikeWithOneThrottledLine) {
  // The clock is declared before the store so that it outlives it, and time moves only when the
  // test advances it.
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  seed(store);
  // Removes one of the tables FTS5 keeps its index in, so index queries fail while the messages
  // themselves stay readable.
  store.exec("DROP TABLE msg_fts_idx");
  fts_index_ready.store(true);
  EXPECT_EQ(ids(search_mail_rows(store.db(), "budget", 100, 0, {})), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(count_search_hits(store.db(), "budget", {}), 2);
  // One minute is still inside the throttle's interval, so the three calls together leave a single
  // line in the log.
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(ids(search_mail_rows(store.db(), "budget", 100, 0, {})), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(SearchStore::count_of(store.debug_log(), "fts search fell back to LIKE: "), 1u);
}

TEST(Search, LikeFailureIsADatabaseError) {
  SearchStore store;
  seed(store);
  // In SQLite joining two blobs with || gives text, so the subject becomes "x" followed by the
  // byte FF, which is not valid UTF-8. Message 1 still has "common" in its snippet and so remains
  // a candidate for the search.
  store.exec("UPDATE messages SET subject = CAST('x' AS BLOB) || X'FF' WHERE id = 1");
  // Starting on the LIKE road leaves nothing to fall back to, so the failure has to surface as an
  // error.
  fts_index_ready.store(false);
  SearchFilters f = whole();
  try {
    search_mail_rows(store.db(), "common", 100, 0, f);
    FAIL() << "no error";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::Db);
    EXPECT_EQ(e.text().rfind("database error: ", 0), 0u) << e.text();
  }
}

TEST(Search, FilterFragmentShapes) {
  SearchFilters f;
  f.direction = "received";
  f.since = -7;
  f.unread_only = true;
  f.whole_word = true;
  std::vector<std::string_view> terms{"a", "b"};
  FilterFragment frag = build_search_filters("mm", f, terms);
  // Searching backwards from position 0 makes this a prefix test; the rest of the word expression
  // is left open. The COALESCE around from_addr matters: with a NULL address the IN test would be
  // NULL, its negation too, and a message without a sender would vanish from "received".
  EXPECT_EQ(
      frag.sql.rfind(
          " AND NOT (mm.folder = 'SENT' OR lower(COALESCE(mm.from_addr,'')) IN (SELECT lower(email) "
          "FROM accounts)) AND COALESCE(mm.date_ts,0) >= CAST(? AS INTEGER) AND COALESCE(mm.seen,0) = 0 "
          "AND taveno_word((COALESCE(mm.from_name,'') || ' ' || ",
          0),
      0u)
      << frag.sql;
  // Parameters follow the order of the placeholders: the date first, then one per term. As they
  // are all bound as text, the SQL casts the date; SQLite sorts any integer below any text, so an
  // uncast comparison would match no row.
  EXPECT_EQ(frag.params, (std::vector<std::string>{"-7", "a", "b"}));
  // An unknown direction adds no condition, and the terms add none either unless whole_word is
  // set.
  EXPECT_TRUE(build_search_filters("messages", dir("Sent"), terms).sql.empty());
}

core::Args search_args(const std::string& query, std::optional<std::int64_t> limit,
                       std::optional<std::string> direction, std::optional<bool> whole_word,
                       bool with_paging) {
  core::Args args;
  args.put("query", core::ArgKind::Text, std::string(query));
  // The total command is called without paging arguments, so they are left out altogether there,
  // not passed as empty.
  if (with_paging) {
    args.put("limit", core::ArgKind::OptInt, limit);
    args.put("offset", core::ArgKind::OptInt, std::optional<std::int64_t>());
  }
  args.put("direction", core::ArgKind::OptText, direction);
  args.put("wholeWord", core::ArgKind::OptBool, whole_word);
  return args;
}

TEST(SearchCommands, DefaultsAndLimits) {
  SearchStore store;
  seed(store);
  fts_index_ready.store(false);
  core::Ctx ctx("search_messages", store.shared(), nullptr);
  // With all optional arguments unset the search starts at the first hit and matches inside words,
  // so "oiled" in message 2 counts next to "oil" in message 4.
  auto page =
      search_messages_command(search_args("oil", std::nullopt, std::nullopt, std::nullopt, true), ctx);
  ASSERT_TRUE(page.is_array());
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], 4);
  // An explicit limit of 0 is not the same as no limit: it gives an empty array, not the default
  // page.
  EXPECT_EQ(search_messages_command(search_args("oil", 0, std::nullopt, std::nullopt, true), ctx),
            nlohmann::json::array());
  EXPECT_EQ(search_messages_total_command(search_args("oil", {}, std::nullopt, std::nullopt, false), ctx), 2);
  // Whole-word matching drops "oiled", which takes the total from 2 to 1.
  EXPECT_EQ(search_messages_total_command(search_args("oil", {}, std::nullopt, true, false), ctx), 1);
  EXPECT_EQ(search_messages_total_command(search_args("common", {}, "received", std::nullopt, false), ctx),
            2);
}

}  // namespace
}  // namespace taveno::mail::search
