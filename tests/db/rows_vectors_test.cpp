// Stored embeddings, the two scans and the nearest-neighbour ranking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/rows_vectors.hpp"
#include "db/rows_working.hpp"
#include "rows_test_util.hpp"

namespace taveno::db {
namespace {

using testing::SeededStore;

// Checks how embeddings are stored as bytes, how a scan scores them against a query, and how the
// nearest rows are ranked. Small hand-worked cases fix the scores, the skipped rows and the place
// of NaN. After them, randomised tests compare the faster searches with literal_nearest, which
// scores the full scan and sorts it, so that function is the reference the later tests rest on.
// The generators have fixed seeds, so the test data is drawn from the same sequences on each run.
// The last test also measures how long searches hold the store lock while another thread writes.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Starts from an unseeded store, so the only messages are those a test adds. Ids are chosen by the
// tests, because ties are expected in scan order and the expected lists name ids.
class RowsVectors : public ::testing::Test {
 protected:
  SeededStore store{false};
  Connection& conn = store.conn;
  // The message helpers below write account_id 1, so that account is created before each test body
  // runs.
  void SetUp() override { conn.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x')"); }

  // A message with `blob` as its embedding; uid = id.
  void message(std::int64_t id, const std::vector<std::uint8_t>& blob, const char* from = "'x@y'") {
    // from is pasted into the statement as an SQL expression, not bound, so callers pass it with
    // its quotes, as in 'x@y', or as the bare word NULL. ?1 appears twice and gives the row the
    // same id and uid.
    Statement stmt = conn.prepare(std::string("INSERT INTO messages (id, account_id, folder, uid, from_addr, "
                                              "embedding) VALUES (?1, 1, 'INBOX', ?1, ") +
                                  from + ", ?2)");
    stmt.bind_all(id, blob);
    stmt.run();
  }
  // Encodes the floats and hands over to the byte overload, which tests call directly to store
  // malformed lengths.
  void message(std::int64_t id, const std::vector<float>& v, const char* from = "'x@y'") {
    message(id, encode_vector_blob(v), from);
  }
  // Keeps only the ids, in rank order, so a comparison checks order and membership but not scores.
  std::vector<std::int64_t> nearest(const std::vector<float>& q, std::size_t k) {
    std::vector<std::int64_t> ids;
    for (const auto& m : nearest_messages(conn, q, k)) ids.push_back(m.id);
    return ids;
  }
};

TEST(RowsVectorBlob, DecodesLittleEndianAndDropsTrailingBytes) {
  struct Case {
    std::vector<std::uint8_t> blob;
    std::vector<float> expected;
  };
  // Four bytes make one float, and a shorter rest is ignored: 3 bytes give no float, 7 bytes give
  // one with 3 dropped, 10 bytes give two with 2 dropped.
  const Case cases[] = {
      {{}, {}},
      {{0x00, 0x00, 0x80}, {}},
      {{0x00, 0x00, 0x80, 0x3F, 0x01, 0x02, 0x03}, {1.0f}},
      {{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0xAA, 0xBB}, {1.0f, -2.0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_vector_blob(c.blob), c.expected) << c.blob.size();
}

TEST(RowsVectorBlob, RoundTripsBitForBit) {
  std::mt19937 gen(7);
  std::vector<float> v(768);
  // Random bit patterns reach values that arithmetic seldom produces, such as NaNs with different
  // payloads. The cast narrows the generator's result to exactly 32 bits, since bit_cast needs
  // both types to be the same size.
  for (auto& x : v) x = std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
  v[0] = kNaN;
  v[1] = -0.0f;
  v[2] = kInf;
  auto blob = encode_vector_blob(v);
  ASSERT_EQ(blob.size(), 768u * 4);
  auto back = decode_vector_blob(blob);
  ASSERT_EQ(back.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Compared as bits because float equality would mislead both ways: NaN never equals itself,
    // and -0.0 equals 0.0, so a lost sign would pass.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
  }
  // A round trip alone would also succeed if encoder and decoder shared a wrong byte order; a
  // fixed byte sequence rules that out.
  EXPECT_EQ(encode_vector_blob(std::vector<float>{1.0f}),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
}

TEST_F(RowsVectors, EmptyVectorIsStoredAsZeroLengthBlob) {
  message(1, std::vector<float>{});
  // The type is checked along with the length, because a NULL embedding would make the whole
  // concatenation NULL instead of blob0.
  EXPECT_EQ(testing::query_text(conn, "SELECT typeof(embedding) || length(embedding) FROM messages"),
            "blob0");
  // An empty blob counts as an embedding: the only message in the store is not listed as needing
  // one.
  EXPECT_TRUE(query_messages_needing_embedding(conn, 10, 0).empty());
}

TEST_F(RowsVectors, ScanScoresAndPassesOverWhatDoesNotMatch) {
  const std::vector<float> q{3, 4};
  message(1, q);
  message(2, std::vector<float>{3, 4, 0});  // another dimension
  message(3, std::vector<float>{0, 0});     // zero sum of squares
  conn.exec(
      "INSERT INTO messages (id, account_id, folder, uid, embedding) VALUES (4, 1, 'INBOX', 4, 'text')");
  message(5, std::vector<float>{-3, -4}, "NULL");  // no sender at all
  message(6, std::vector<std::uint8_t>{1, 2, 3});
  message(7, std::vector<float>{6, 8});
  // Message 6 above has three bytes, which decode to no floats and so do not fit the query's two.
  // Message 8 has the eight bytes of a two-float vector but also a snoozed row, and that row hides
  // it even though its until_ts of 1 is long past.
  conn.exec(
      "INSERT INTO messages (id, account_id, folder, uid, embedding) VALUES (8, 1, 'INBOX', 8, "
      "X'0000404000008040');"
      "INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, 'INBOX', 8, 1)");

  Statement scan = conn.prepare(message_scan_query());
  std::vector<std::pair<std::int64_t, float>> got;
  while (auto m = read_embedding_row(scan, q, vector_norm(q))) got.emplace_back(m->message.id, m->score);
  // The query has norm 5. Message 1 scores 25 / (5 * 5) = 1, message 5 scores -25 / 25 = -1, and
  // message 7, twice as long, scores 50 / (5 * 10) = 1. These values are exact in float, so plain
  // equality works.
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, float>>{{1, 1.0f}, {5, -1.0f}, {7, 1.0f}}));

  // Ties keep scan order, the negation comes last; the sender-less message reads with name ''.
  EXPECT_EQ(nearest(q, 10), (std::vector<std::int64_t>{1, 7, 5}));
  auto last = nearest_messages(conn, q, 3).back();
  EXPECT_EQ(last.name, "");
  EXPECT_EQ(last.from_addr, "");
  // Messages 1 and 7 tie at the cut, and the earlier one in the scan is kept.
  EXPECT_EQ(nearest(q, 1), (std::vector<std::int64_t>{1}));
  // A k of zero, an empty query and a query of zero length each give no result, where dividing by
  // a zero norm would otherwise give NaN scores.
  EXPECT_TRUE(nearest(q, 0).empty());
  EXPECT_TRUE(nearest({}, 10).empty());
  EXPECT_TRUE(nearest({0, 0}, 10).empty());
}

TEST_F(RowsVectors, NanScoresComeAfterEveryNumberInScanOrder) {
  const std::vector<float> q{1, 1};
  message(1, std::vector<float>{kNaN, 1});
  message(2, std::vector<float>{1, 0});
  message(3, std::vector<float>{kInf, 1});
  message(4, std::vector<float>{1, 1});
  message(5, std::vector<float>{-1, 0});
  message(6, std::vector<float>{1, kNaN});
  message(7, std::vector<float>{0, 1});
  message(8, std::vector<float>{-kInf, kInf});
  // Message 4 scores about 1, messages 2 and 7 both about 0.707 and message 5 about -0.707. The
  // others are NaN: 1 and 6 contain one, 3 divides infinity by infinity, and 8 adds minus infinity
  // to infinity.
  EXPECT_EQ(nearest(q, 100), (std::vector<std::int64_t>{4, 2, 7, 5, 1, 3, 6, 8}));
  // A NaN in the query makes each score NaN, yet the query is not refused like a zero one, because
  // a NaN sum does not compare equal to 0. The result is plain scan order.
  EXPECT_EQ(nearest({kNaN, 1}, 100), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(RowsVectors, MemoriesRankLikeMessages) {
  auto memory = [&](std::int64_t id, const std::vector<std::uint8_t>& blob) {
    // Subjects are derived from the id, so memory 1 has the subject s1.
    Statement stmt = conn.prepare(
        "INSERT INTO memories (id, subject, text, source, embedding) VALUES (?1, 's' || ?1, 't', 'src', ?2)");
    stmt.bind_all(id, blob);
    stmt.run();
  };
  memory(1, encode_vector_blob(std::vector<float>{0, 1}));
  memory(2, encode_vector_blob(std::vector<float>{1, 0}));
  memory(3, encode_vector_blob(std::vector<float>{1, 0, 0}));
  memory(4, encode_vector_blob(std::vector<float>{kNaN, 0}));
  conn.exec(
      "INSERT INTO memories (id, subject, text, embedding) VALUES (5, 's5', 't', 'text');"
      "INSERT INTO memories (id, subject, text, embedding) VALUES (6, 's6', 't', NULL)");
  memory(7, encode_vector_blob(std::vector<float>{2, 0}));
  std::vector<std::int64_t> ids;
  for (const auto& m : nearest_memories(conn, std::vector<float>{1, 0}, 10)) ids.push_back(m.id);
  // Memories 2 and 7 both score 1 and stay in scan order, memory 1 is at right angles and scores
  // 0, and memory 4 is NaN and comes last. Memory 3 has three dimensions, 5 holds text and 6 is
  // NULL, so none of them appears.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 7, 1, 4}));
  EXPECT_EQ(nearest_memories(conn, std::vector<float>{1, 0}, 1)[0].source, "src");
  EXPECT_TRUE(nearest_memories(conn, std::vector<float>{0, 0}, 10).empty());
}

// The literal form: score every row of the full scan, order by score (NaN last, ties in scan
// order), cut to k.
std::vector<std::int64_t> literal_nearest(Connection& conn, const std::vector<float>& q, std::size_t k) {
  // The sum is kept in float, the precision of the stored values, because the rankings are
  // compared exactly and a slightly different norm could alter a score.
  float sum = 0;
  for (float v : q) sum += v * v;
  if (q.empty() || sum == 0.0f) return {};
  Statement scan = conn.prepare(message_scan_query());
  std::vector<MessageMatch> all;
  while (auto m = read_embedding_row(scan, q, std::sqrt(sum))) all.push_back(std::move(*m));
  // The sort must be stable, since scan order is the tie rule and equal scores carry nothing else
  // to order them by.
  std::stable_sort(all.begin(), all.end(), [](const MessageMatch& a, const MessageMatch& b) {
    // NaN is handled before the comparison below. With a plain greater-than, a NaN would count as
    // equal to each number while the numbers differ among themselves, which is not a valid
    // ordering for a sort. Here 0.5 goes before NaN, NaN never goes before 0.5, and two NaNs tie.
    if (std::isnan(a.score) || std::isnan(b.score)) return !std::isnan(a.score) && std::isnan(b.score);
    return a.score > b.score;
  });
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < std::min(k, all.size()); ++i) ids.push_back(all[i].message.id);
  return ids;
}

TEST_F(RowsVectors, TwoPhaseEqualsTheLiteralScan) {
  constexpr int kDim = 8;
  constexpr int kRows = 400;
  std::mt19937 gen(20261215);
  std::uniform_int_distribution<int> small(-2, 2);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<std::vector<float>> pool;  // few distinct vectors, so that scores tie
  for (int i = 0; i < 12; ++i) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = static_cast<float>(small(gen));
    pool.push_back(v);
  }
  for (int id = 1; id <= kRows; ++id) {
    // One draw from 0 to 99 decides both the vector, by p % 12, and the oddity of the row, by the
    // bands below. Most bands are five wide, so each covers about 20 of the 400 rows; values from
    // 42 up leave the row ordinary.
    int p = pick(gen);
    std::vector<float> v = pool[static_cast<std::size_t>(p % 12)];
    if (p < 5) v[0] = kNaN;
    if (p >= 5 && p < 10) v[1] = -kInf;
    auto blob = encode_vector_blob(v);
    if (p >= 10 && p < 15) blob.push_back(0x7F);  // odd length: still kDim floats
    if (p >= 15 && p < 20)
      blob = encode_vector_blob(std::span<const float>(v).first(kDim - 1));  // another dimension
    if (p >= 20 && p < 25) {
      // Written directly because message() binds a blob and this row needs text in the column.
      conn.exec("INSERT INTO messages (id, account_id, folder, uid, embedding) VALUES (" +
                std::to_string(id) + ", 1, 'INBOX', " + std::to_string(id) + ", 'text')");
      continue;
    }
    message(id, blob);
    if (p >= 25 && p < 30)
      conn.exec("UPDATE messages SET subject = CAST(X'FF' AS TEXT) WHERE id = " + std::to_string(id));
    // This band and the one before it store column values of an unexpected form, a subject that is
    // not valid UTF-8 and a fractional flag. The vectors stay usable, so the searches have to
    // agree on such rows too.
    if (p >= 30 && p < 35) conn.exec("UPDATE messages SET seen = 1.5 WHERE id = " + std::to_string(id));
    if (p >= 35 && p < 42) {
      conn.exec("INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, 'INBOX', " +
                std::to_string(id) + ", 1)");
    }
  }
  std::vector<std::vector<float>> queries{pool[0], pool[5], {1, 0, 0, 0, 0, 0, 0, 0}};
  queries.push_back(std::vector<float>(kDim, 0.5f));
  for (const auto& q : queries) {
    // Covers no result, a single one, a cut that may fall inside a group of ties, and a k larger
    // than the 400 rows.
    for (std::size_t k : {0u, 1u, 8u, 1000u}) {
      EXPECT_EQ(nearest(q, k), literal_nearest(conn, q, k)) << "k " << k;
      // Both entry points are held to the reference: nearest_messages through the helper above,
      // and the two-phase search by its own name.
      std::vector<std::int64_t> two_phase;
      for (const auto& m : nearest_messages_two_phase(conn, q, k)) two_phase.push_back(m.id);
      EXPECT_EQ(two_phase, literal_nearest(conn, q, k)) << "k " << k;
    }
  }
  // Two empty lists would also be equal, so this makes sure that the comparison had real rows to
  // work on.
  EXPECT_GT(literal_nearest(conn, queries[0], 1000).size(), 100u);
}

// The resident copy kept in step with every way the store changes a message's vector: after each
// step of a random script, the search equals the literal full scan, ties and NaN included.
TEST_F(RowsVectors, TheResidentCopyFollowsEveryChangeOfTheStore) {
  std::mt19937 gen(20261216);
  auto roll = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen); };
  std::vector<std::vector<float>> pool;  // few distinct vectors, so that scores tie
  // The third component is 1, so none of these vectors is zero and each one can be scored, as
  // pool[0] and pool[3] must be when they serve as queries.
  for (int i = 0; i < 6; ++i)
    pool.push_back({static_cast<float>(roll(3) - 1), static_cast<float>(roll(3)), 1, 0});
  pool.push_back({kNaN, 1, 0, 0});
  pool.push_back({kInf, 0, 1, 0});
  auto random_blob = [&]() {
    std::vector<float> v = pool[static_cast<std::size_t>(roll(static_cast<int>(pool.size())))];
    // One vector in four changes size, half of those to six floats padded with 0.5 and half to
    // none. The six-float rows are what the six-float query in check finds.
    if (roll(4) == 0) v.resize(roll(2) == 0 ? 6 : 0, 0.5f);  // another dimension, or empty
    auto blob = encode_vector_blob(v);
    if (roll(6) == 0) blob.push_back(0x01);  // odd length
    return blob;
  };
  conn.exec("INSERT INTO accounts (id, name, email) VALUES (2, 'B', 'b@x')");
  std::int64_t next_id = 1;
  const char* folders[] = {"INBOX", "Archive"};
  auto insert = [&](std::int64_t account) {
    const std::int64_t id = next_id++;
    Statement stmt = conn.prepare(
        "INSERT INTO messages (id, account_id, folder, uid, from_addr, embedding) VALUES (?1, ?2, ?3, ?1, "
        "'x@y', "
        "?4)");
    // Fills the first three parameters; the fourth is bound apart because one row in five gets
    // NULL instead of a blob.
    stmt.bind_all(id, account, folders[roll(2)]);
    if (roll(5) == 0) {
      stmt.bind(4, nullptr);
    } else {
      stmt.bind(4, random_blob());
    }
    stmt.run();
  };
  // Draws from 1 to next_id, which is itself not used yet, and earlier rows may be deleted. A
  // statement may therefore match no row, so changes without effect are part of the script.
  auto some_id = [&]() { return std::to_string(1 + roll(static_cast<int>(next_id))); };
  auto store_vector = [&](const std::string& id) {
    Statement stmt = conn.prepare("UPDATE messages SET embedding = ?1 WHERE id = ?2");
    stmt.bind_all(random_blob(), static_cast<std::int64_t>(std::stoll(id)));
    stmt.run();
  };
  // Runs the queries at two cuts, 3 and 1000, after a step. A failed ASSERT leaves only this
  // lambda, so the remaining queries of that step are skipped while the script goes on.
  auto check = [&](int step, const std::string& what) {
    for (const std::vector<float>& q : {pool[0], pool[3], std::vector<float>{1, 0, 0, 0},
                                        std::vector<float>(6, 1.0f), std::vector<float>{kNaN, 0, 0, 1}}) {
      for (std::size_t k : {3u, 1000u}) {
        ASSERT_EQ(nearest(q, k), literal_nearest(conn, q, k))
            << "step " << step << " (" << what << ") k " << k;
      }
    }
  };

  for (int i = 0; i < 40; ++i) insert(1 + roll(2));
  // This search comes before the first change, so the steps that follow alter a store that has
  // already been searched.
  check(0, "fill");
  for (int step = 1; step <= 300; ++step) {
    std::string what;
    switch (roll(12)) {
      case 0:
        what = "insert";
        insert(1 + roll(2));
        break;
      case 1:
      case 2:
        what = "store";
        store_vector(some_id());
        break;
      case 3:
        what = "text or null";
        conn.exec("UPDATE messages SET embedding = " + std::string(roll(2) ? "'text'" : "NULL") +
                  " WHERE id = " + some_id());
        break;
      case 4:
        what = "delete";
        conn.exec("DELETE FROM messages WHERE id = " + some_id());
        break;
      case 5:
        what = "account delete";
        // The account is created again at once, because later inserts still use account 2, and
        // five new messages give it content.
        conn.exec(
            "DELETE FROM accounts WHERE id = 2; INSERT INTO accounts (id, name, email) VALUES (2, 'B', "
            "'b@x')");
        for (int j = 0; j < 5; ++j) insert(2);
        break;
      case 6:
        what = "folder wipe";
        conn.exec("DELETE FROM messages WHERE account_id = 1 AND folder = 'Archive'");
        break;
      case 7: {
        what = "rolled back";
        // Never committed, so leaving the case block undoes the changes before the check after the
        // switch. next_id is not wound back, so the id used here is not handed out again.
        Transaction tx(conn);
        store_vector(some_id());
        conn.exec("DELETE FROM messages WHERE id = " + some_id());
        insert(1);
        // Half of the time a search sees the uncommitted rows first. The check after the rollback
        // then proves that nothing read inside the transaction lingers.
        if (roll(2)) check(step, "inside the transaction");
        break;  // rolled back by the guard
      }
      case 8:
        what = "savepoint";
        conn.exec("SAVEPOINT s");
        store_vector(some_id());
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE closes it.
        conn.exec("ROLLBACK TO s; RELEASE s");
        break;
      case 9:
        what = "snooze";
        conn.exec(
            "INSERT OR IGNORE INTO snoozed (account_id, folder, uid, until_ts) SELECT account_id, folder, "
            "uid, 1 "
            "FROM messages WHERE id = " +
            some_id());
        break;
      case 10:
        what = "wake";
        // The id can be used as a uid because inserts give both the same value, and the new id
        // step below changes them together.
        conn.exec("DELETE FROM snoozed WHERE uid = " + some_id());
        break;
      case 11: {
        what = "new id";
        const std::int64_t id = next_id++;
        conn.exec("UPDATE OR IGNORE messages SET id = " + std::to_string(id) +
                  ", uid = " + std::to_string(id) + " WHERE id = " + some_id());
        break;
      }
    }
    check(step, what);
  }
  EXPECT_GT(literal_nearest(conn, pool[0], 1000).size(), 5u);
}

// The search as the command runs it, over a store large enough that building the copy under one
// hold of the store lock took over 50 ms in the debug build: the first search, one after many
// changes (re-read beside the lock), one after a few (re-read under it) and searches while
// another thread writes vectors, each equal to the literal scan, and no hold near 50 ms.
TEST(ResidentVectorsBesideTheLock, NoSearchHoldsTheStoreLockLong) {
  constexpr std::size_t kDim = 384;
  constexpr int kRows = 30'000;
  testing::StoreDir dir;
  Db store(dir.open_upgraded());
  std::mt19937 gen(20261218);
  auto vector = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = static_cast<float>(std::uniform_int_distribution<int>(-3, 3)(gen));
    return v;
  };
  // Writes fresh vectors for the ids from from up to but not including to, in one transaction
  // under one hold of the lock. The SQL must take the blob as ?1 and the id as ?2.
  auto write = [&](const std::string& sql, int from, int to) {
    lock_db(store, [&](Connection& c) {
      Transaction tx(c);
      Statement stmt = c.prepare(sql);
      for (int id = from; id < to; ++id) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        stmt.reset();
        stmt.bind_all(encode_vector_blob(vector()), static_cast<std::int64_t>(id));
        stmt.run();
      }
      tx.commit();
    });
  };
  lock_db(store,
          [](Connection& c) { c.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x')"); });
  // The embedding is listed first so that insert and update share one parameter order and both fit
  // write.
  const char* kInsert =
      "INSERT INTO messages (embedding, id, account_id, folder, uid, from_addr) VALUES (?1, ?2, 1, 'INBOX', "
      "?2, 'x@y')";
  const char* kStore = "UPDATE messages SET embedding = ?1 WHERE id = ?2";
  for (int from = 1; from <= kRows; from += 2000) write(kInsert, from, std::min(from + 2000, kRows + 1));
  lock_db(store, [](Connection& c) {
    c.exec(
        "INSERT INTO snoozed (account_id, folder, uid, until_ts) SELECT 1, 'INBOX', uid, 1 FROM messages "
        "WHERE id % 97 = 0");
  });
  const std::vector<float> q = vector();
  FileHolds longest;
  // Keeps the record with the longest single hold across the watched searches, so the last line
  // can also name where it happened.
  auto note = [&](const HoldWatch& watch) {
    if (watch.holds().longest > longest.longest) longest = watch.holds();
  };
  auto search_matches_the_literal_scan = [&](const std::string& after) {
    for (std::size_t k : {10u, 3000u}) {
      std::vector<std::int64_t> ids;
      {
        // The watch lives in an inner block so that the literal scan below, which keeps the lock
        // for its full length, is not counted as a hold of the search.
        const HoldWatch watch;
        for (const MessageDto& m : nearest_messages(store, q, k)) ids.push_back(m.id);
        note(watch);
      }
      EXPECT_EQ(ids, lock_db(store, [&](Connection& c) { return literal_nearest(c, q, k); }))
          << after << ", k " << k;
    }
  };

  search_matches_the_literal_scan("the first search");
  write(kStore, 1, 3001);
  lock_db(store, [](Connection& c) {
    // Removes the 30 rows 7, 1007 and so on up to 29007, and turns message 8 into one without a
    // usable vector, so the next search must drop rows as well as update them.
    c.exec("DELETE FROM messages WHERE id % 1000 = 7; UPDATE messages SET embedding = 'text' WHERE id = 8");
  });
  write(kInsert, kRows + 1, kRows + 51);
  search_matches_the_literal_scan("3,000 vectors stored anew");
  write(kStore, 5000, 5005);
  search_matches_the_literal_scan("five vectors stored anew");

  std::atomic<bool> searched{false};
  std::thread writer([&] {
    // The writer has generators of its own, since a generator must not be used from two threads
    // without a lock.
    std::mt19937 ids(7);
    std::mt19937 values(8);
    while (!searched.load()) {
      const std::int64_t id = std::uniform_int_distribution<std::int64_t>(1, kRows)(ids);
      std::vector<float> v(kDim, static_cast<float>(std::uniform_int_distribution<int>(-3, 3)(values)));
      lock_db(store, [&](Connection& c) {
        Statement stmt = c.prepare(kStore);
        stmt.bind_all(encode_vector_blob(v), id);
        stmt.run();
      });
    }
  });
  for (int i = 0; i < 5; ++i) {
    const HoldWatch watch;
    // The result is not compared here: the writer may change the store between this search and a
    // literal scan. The comparison waits until the thread has ended.
    nearest_messages(store, q, 10);
    note(watch);
  }
  // Must be set before join, which otherwise would wait for a loop that never ends.
  searched = true;
  writer.join();
  search_matches_the_literal_scan("searches beside a writer");
  EXPECT_LT(longest.longest, kHoldGoal) << longest.longest_site;
}

}  // namespace
}  // namespace taveno::db
