// The embedding commands through the desk's dispatcher on a store with the full schema: vectors
// stored and searched, the backlog of messages and memories without one, and the progress.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "assistant/assistant_desk.hpp"
#include "db/db.hpp"
#include "db/rows_vectors.hpp"

namespace taveno::assistant {
namespace {

using nlohmann::json;
using testing::AssistantDesk;
using testing::Rows;

// Drives the embedding commands: vectors go in through set_message_embedding or
// set_memory_embedding and come back out as search hits, while rows without one are listed with
// the text to embed. The helpers reduce answers to message ids in answer order, so the tests can
// compare ranking and paging directly. Storing a message's vector takes it off the backlog, even
// when the vector is empty and can never match a search.
struct VectorDesk : AssistantDesk {
  void message(std::int64_t id, std::int64_t date_ts, const std::string& subject = "S",
               const std::string& body = "body") {
    // The id is used as the uid too, so a test can snooze message 3 by naming uid 3.
    exec(
        "INSERT INTO messages (id, account_id, folder, uid, subject, from_name, from_addr, date_ts, "
        "body_text) "
        "VALUES (" +
        std::to_string(id) + ", 1, 'INBOX', " + std::to_string(id) + ", '" + subject +
        "', 'Ann', 'ann@x.test', " + std::to_string(date_ts) + ", '" + body + "')");
  }
  void embed(std::int64_t id, const json& vector) {
    EXPECT_EQ(answer("set_message_embedding", {{"id", id}, {"vector", vector}}), "null");
  }
  std::vector<std::int64_t> found(const json& query, std::uint64_t k = 10) {
    std::vector<std::int64_t> ids;
    for (const json& m : ok("search_messages_vector", {{"query", query}, {"k", k}})) ids.push_back(m["id"]);
    return ids;
  }
  std::vector<std::int64_t> needing(const json& args) {
    std::vector<std::int64_t> ids;
    for (const json& pair : ok("messages_needing_embedding", args)) ids.push_back(pair[0]);
    return ids;
  }
};

TEST(Vectors, A768FloatVectorIsStoredBitForBit) {
  VectorDesk t;
  t.message(1, 100);
  std::mt19937 gen(3);
  std::vector<float> v(768);
  for (float& x : v) {
    do {
      // Random bit patterns cover the whole float range, and the fixed seed makes them the same on
      // each run. NaN and infinity are drawn again since JSON has no number for them.
      x = std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
    } while (!std::isfinite(x));
  }
  json numbers = json::array();
  // Widening a float to double is exact, so narrowing it back must give the same bits.
  for (float x : v) numbers.push_back(static_cast<double>(x));
  t.embed(1, numbers);
  const auto blob = db::lock_db(*t.desk.store, [](db::Connection& c) {
    db::Statement s = c.prepare("SELECT embedding FROM messages WHERE id = 1");
    s.step();
    return s.column_blob(0);
  });
  ASSERT_EQ(blob.size(), 3072u);
  const std::vector<float> back = db::decode_vector_blob(blob);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Comparing bits tells -0.0 from 0.0, which == would take as equal.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
  }
  // Many of these values have squares too large for a float, yet the vector must still find its
  // message.
  EXPECT_EQ(t.found(numbers), std::vector<std::int64_t>{1});

  // Integers are floats like any other number.
  t.embed(1, {1, 0, 2});
  EXPECT_EQ(db::decode_vector_blob(db::lock_db(*t.desk.store,
                                               [](db::Connection& c) {
                                                 db::Statement s =
                                                     c.prepare("SELECT embedding FROM messages WHERE id = 1");
                                                 s.step();
                                                 return s.column_blob(0);
                                               })),
            (std::vector<float>{1.0f, 0.0f, 2.0f}));
}

TEST(Vectors, ArgumentsTheBridgeRefusesStoreNothing) {
  VectorDesk t;
  t.message(1, 100);
  // In turn: a null element, a string element, a vector that is no array, a fractional id and a
  // missing id.
  for (const json& args :
       {json{{"id", 1}, {"vector", {1, nullptr}}}, json{{"id", 1}, {"vector", {1, "2"}}},
        json{{"id", 1}, {"vector", 1}}, json{{"id", 1.5}, {"vector", {1}}}, json{{"vector", {1}}}}) {
    EXPECT_FALSE(t.desk.call("set_message_embedding", args).ok) << args.dump();
  }
  EXPECT_EQ(t.select("SELECT COALESCE(embedding, 'none') FROM messages"), Rows{"none"});
  // k has to be given and be a whole number of at least 0.
  for (const json& args :
       {json{{"query", {1}}, {"k", -1}}, json{{"query", {1}}, {"k", 0.5}}, json{{"query", {1}}}}) {
    EXPECT_FALSE(t.desk.call("search_messages_vector", args).ok) << args.dump();
  }
  EXPECT_FALSE(t.desk.call("messages_needing_embedding", json::object()).ok);
  EXPECT_FALSE(t.desk.call("messages_needing_embedding", {{"limit", 1}, {"offset", -1}}).ok);
}

TEST(Vectors, EmptyAndSnoozedVectorsAreCountedButNeverFound) {
  VectorDesk t;
  EXPECT_EQ(t.answer("embedding_progress"), "[0,0]");
  for (int id = 1; id <= 4; ++id) t.message(id, 100 + id);
  // An empty vector counts as stored: progress below is 3 of 4, and message 1 has left the backlog
  // although no search finds it.
  t.embed(1, json::array());
  t.embed(2, {1, 0});
  t.embed(3, {2, 0});
  // Message 3 has a vector and message 4 has none, so one shows that snoozing blocks search and
  // the other that it does not block the backlog.
  t.exec(
      "INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, 'INBOX', 3, 99), (1, 'INBOX', 4, "
      "99)");
  EXPECT_EQ(t.answer("embedding_progress"), "[3,4]");
  EXPECT_EQ(t.needing({{"limit", 10}}), std::vector<std::int64_t>{4});
  EXPECT_EQ(t.found({1, 0}), std::vector<std::int64_t>{2});
  // A zero query, an empty query and a k of 0 each give an empty answer, not an error.
  EXPECT_EQ(t.found({0, 0}), std::vector<std::int64_t>{});
  EXPECT_EQ(t.found(json::array()), std::vector<std::int64_t>{});
  EXPECT_EQ(t.found({1, 0}, 0), std::vector<std::int64_t>{});

  // Waking the message brings it back; the hit is the whole message record.
  t.exec("DELETE FROM snoozed");
  // [1,0] and [2,0] point the same way. A plain dot product would score message 3 at 2 against 1
  // and put it first, so its greater length must not count.
  EXPECT_EQ(t.found({1, 0}), (std::vector<std::int64_t>{2, 3}));
  const json hit = t.ok("search_messages_vector", {{"query", {1, 0}}, {"k", 1}})[0];
  EXPECT_EQ(hit["subject"], "S");
  EXPECT_EQ(hit["body_text"], "body");
  EXPECT_FALSE(hit.contains("embedding"));
  // An id no message has changes nothing and succeeds.
  t.embed(99, {1, 0});
  EXPECT_EQ(t.answer("embedding_progress"), "[3,4]");
}

TEST(Vectors, TheBacklogPagesInAStableOrderWithTheTextToEmbed) {
  VectorDesk t;
  EXPECT_EQ(t.answer("messages_needing_embedding", {{"limit", 5}}), "[]");
  // All share one date, so a stable order between pages rests on the id, highest first.
  for (int id = 1; id <= 300; ++id) t.message(id, 1000);
  t.exec("UPDATE messages SET date_ts = NULL WHERE id = 7");
  std::vector<std::int64_t> all;
  // Five pages at offsets 0 to 256: four of 64 rows and a last one of 44. A row repeated or
  // skipped between pages would show in the set size.
  for (int offset = 0; offset < 320; offset += 64) {
    const auto page = t.needing({{"limit", 64}, {"offset", offset}});
    all.insert(all.end(), page.begin(), page.end());
  }
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), 300u);
  EXPECT_EQ(all.back(), 7);  // an undated message comes after every dated one
  EXPECT_EQ(t.needing({{"limit", 3}}), t.needing({{"limit", 3}, {"offset", 0}}));
  EXPECT_EQ(t.needing({{"limit", 3}, {"offset", nullptr}}), (std::vector<std::int64_t>{300, 299, 298}));
  // The largest unsigned 64-bit value must not wrap to a negative offset, which SQLite treats as 0
  // and would answer with the first rows.
  EXPECT_EQ(t.needing({{"limit", 2}, {"offset", 18446744073709551615u}}), std::vector<std::int64_t>{});
  // The 299 dated rows fill positions 0 to 298, so offset 298 gives message 1 and then the undated
  // 7.
  EXPECT_EQ(t.needing({{"limit", 18446744073709551615u}, {"offset", 298}}),
            (std::vector<std::int64_t>{1, 7}));
}

TEST(Vectors, TheTextToEmbedIsSubjectSenderAndTheStartOfTheBody) {
  VectorDesk t;
  std::string body;
  // 2000 characters of two bytes each, of which 1600 survive, so the cut counts characters and not
  // bytes.
  for (int i = 0; i < 2000; ++i) body += "\u00e9";
  t.message(1, 5, "Price", body);
  // Message 2 has no name and no body, so address and snippet stand in for them. Message 3 has
  // none of these and still yields the separators.
  t.exec(
      "INSERT INTO messages (id, account_id, folder, uid, date_ts, snippet, from_addr) VALUES "
      "(2, 1, 'INBOX', 2, 4, 'just the snippet', 'bob@x.test'), (3, 1, 'INBOX', 3, 3, NULL, NULL)");
  const json pairs = t.ok("messages_needing_embedding", {{"limit", 10}});
  ASSERT_EQ(pairs.size(), 3u);
  std::string cut;
  for (int i = 0; i < 1600; ++i) cut += "\u00e9";
  EXPECT_EQ(pairs[0], json({1, "Price \u2014 Ann: " + cut}));
  EXPECT_EQ(pairs[1], json({2, " \u2014 bob@x.test: just the snippet"}));
  EXPECT_EQ(pairs[2], json({3, " \u2014 : "}));
}

TEST(Vectors, MemoriesHaveTheirOwnBacklogAndSearch) {
  VectorDesk t;
  EXPECT_EQ(
      t.answer(
          "save_memories",
          {{"items",
            {{{"category", "price"}, {"subject", "Oak Farm"}, {"text", "Pays 3.20"}, {"source", "you"}},
             {{"category", "fact"}, {"subject", ""}, {"text", "Closed Mondays"}, {"source", "manual"}}}}}),
      "2");
  const json backlog = t.ok("memories_needing_embedding");
  EXPECT_EQ(backlog, json({{1, "Oak Farm \u2014 Pays 3.20"}, {2, " \u2014 Closed Mondays"}}));
  // Against the query [1,0] memory 1 has a cosine of 1 and memory 2 about 0.71, so a k of 1
  // returns memory 1.
  EXPECT_EQ(t.answer("set_memory_embedding", {{"id", 1}, {"vector", {1, 0}}}), "null");
  EXPECT_EQ(t.answer("set_memory_embedding", {{"id", 2}, {"vector", {1, 1}}}), "null");
  EXPECT_EQ(t.answer("set_memory_embedding", {{"id", 9}, {"vector", {1, 1}}}), "null");
  EXPECT_EQ(t.answer("memories_needing_embedding"), "[]");
  EXPECT_EQ(t.answer("search_memories", {{"query", {1, 0}}, {"k", 1}}),
            R"([{"id":1,"category":"price","subject":"Oak Farm","text":"Pays 3.20","source":"you"}])");
  // Memory 1 is at a right angle to this query and is still returned: a score of 0 does not drop a
  // hit.
  EXPECT_EQ(t.ok("search_memories", {{"query", {0, 1}}, {"k", 5}}).size(), 2u);
  EXPECT_EQ(t.answer("search_memories", {{"query", {0, 0}}, {"k", 5}}), "[]");
}

TEST(Vectors, APoisonedLockIsReported) {
  VectorDesk t;
  t.poison();
  for (const char* name : {"embedding_progress", "memories_needing_embedding"}) {
    EXPECT_EQ(t.fails(name), "poisoned lock: another task failed inside") << name;
  }
  EXPECT_EQ(t.fails("search_messages_vector", {{"query", {1}}, {"k", 1}}),
            "poisoned lock: another task failed inside");
  // An empty query never reaches the store.
  EXPECT_EQ(t.answer("search_messages_vector", {{"query", json::array()}, {"k", 1}}), "[]");
}

}  // namespace
}  // namespace taveno::assistant
