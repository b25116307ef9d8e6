// The people view through the desk's real command table, on a real store and a fake clock: when
// the cache is rebuilt, who is never listed, the limit, the search text and the counting rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "core/state_registry.hpp"
#include "db/lock_timing.hpp"
#include "mail/lists/people.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_clock.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::lists {
namespace {

using sync::testing::SyncStore;
using namespace std::chrono_literals;

// Calls the people command on a store filled with handmade mail and checks who is listed, in what
// order and with which counts. The answer comes from the people_cache table, and the build time
// kept in settings decides whether a call reuses that table or counts the mail again. Tests
// therefore add mail, move the fake clock and read the stamp to tell a cached answer from a
// rebuilt one. The clock starts at this second, so expected stamps are written as offsets from it.
constexpr std::int64_t kStart = 1'700'000'000;

class People : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    store_.exec_bound("INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'Me@Mine.example')");
  }

  // The answer's entries as "name|email|count|last_ts".
  std::vector<std::string> list(const nlohmann::json& args = nlohmann::json::object()) {
    const testkit::Outcome out = testkit::call_command("people", args, app_);
    EXPECT_TRUE(out.ok) << out.text;
    std::vector<std::string> rows;
    // The ordered parser keeps the keys as they were sent, where the plain one would sort count to
    // the front. That lets the next check require name as the first key.
    for (const auto& p : nlohmann::ordered_json::parse(out.text)) {
      EXPECT_EQ(p.dump().substr(0, 8), R"({"name":)");
      rows.push_back(p["name"].get<std::string>() + "|" + p["email"].get<std::string>() + "|" +
                     std::to_string(p["count"].get<std::int64_t>()) + "|" +
                     std::to_string(p["last_ts"].get<std::int64_t>()));
    }
    return rows;
  }
  std::vector<std::string> emails(const nlohmann::json& args = nlohmann::json::object()) {
    std::vector<std::string> out;
    for (const std::string& row : list(args))
      out.push_back(row.substr(row.find('|') + 1, row.find('|', row.find('|') + 1) - row.find('|') - 1));
    return out;
  }
  // The UID is one above the highest in the whole table, across folders, so calls can be mixed
  // with direct inserts without a clash.
  void mail(const std::string& folder, const std::string& from, const std::string& name,
            const std::string& to, std::int64_t date) {
    store_.exec_bound(
        "INSERT INTO messages (account_id, folder, uid, subject, snippet, from_addr, from_name, to_addrs, "
        "date_ts) "
        "VALUES (1, ?1, (SELECT COALESCE(MAX(uid),0)+1 FROM messages), 's', 's', ?2, ?3, ?4, ?5)",
        folder, from, name, to, date);
  }
  std::string stamp() {
    return store_.query_text("SELECT value FROM settings WHERE key = 'people_cache_built_at'");
  }

  // The clock counts milliseconds while the stamp is in seconds, hence the factor. It must be
  // declared before the scope that installs it.
  testkit::FakeClock clock_{kStart * 1000};
  testkit::ScopedClock scoped_{clock_};
  SyncStore store_;
  std::shared_ptr<testkit::RecordingApp> app_ = std::make_shared<testkit::RecordingApp>();
};

TEST_F(People, AnEmptyCacheIsRebuiltOnEveryCall) {
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(stamp(), std::to_string(kStart));
  clock_.advance(5s);
  EXPECT_TRUE(list().empty());
  // Five seconds is well inside the cache's lifetime, so the moved stamp shows that an empty table
  // does not count as a valid cache.
  EXPECT_EQ(stamp(), std::to_string(kStart + 5));
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_people_cache_name'"), 1);
}

TEST_F(People, TheCacheServesForTenMinutesAndAnUnreadableStampRebuilds) {
  mail("INBOX", "ann@x.example", "Ann", "", 10);
  EXPECT_EQ(list(), std::vector<std::string>{"Ann|ann@x.example|1|10"});
  mail("INBOX", "bob@x.example", "Bob", "", 20);
  // At 599 seconds Bob's mail is still unseen; at exactly 600 the cache is stale and he appears,
  // first because his mail is the newer one.
  clock_.advance(599s);
  EXPECT_EQ(emails(), std::vector<std::string>{"ann@x.example"});
  clock_.advance(1s);
  EXPECT_EQ(emails(), (std::vector<std::string>{"bob@x.example", "ann@x.example"}));

  mail("INBOX", "cy@x.example", "", "", 30);
  // The clock has not moved since the last rebuild, so only the unreadable stamp can bring Cy into
  // the list.
  store_.exec_bound("UPDATE settings SET value = '12x' WHERE key = 'people_cache_built_at'");
  EXPECT_EQ(emails().size(), 3u);
  EXPECT_EQ(stamp(), std::to_string(kStart + 600));
}

TEST_F(People, OwnHiddenAndAutomatedAddressesAreDroppedAsTheListIsRead) {
  // Five mails each put these addresses ahead of Ann with two and Bob with one. A limit of 1 must
  // still return Ann, so dropped entries may not use up the limit.
  for (int i = 0; i < 5; ++i) {
    mail("INBOX", "noreply@shop.example", "", "", 100 + i);
    mail("INBOX", "newsletter@shop.example", "", "", 100 + i);
    mail("INBOX", "me@mine.example", "Me", "", 100 + i);
  }
  mail("INBOX", "ann@x.example", "Ann", "", 5);
  mail("INBOX", "ann@x.example", "Ann", "", 6);
  mail("INBOX", "bob@x.example", "Bob", "", 7);
  store_.exec_bound("CREATE TABLE IF NOT EXISTS hidden_people (email TEXT PRIMARY KEY, created_at INTEGER)");
  store_.exec_bound("INSERT INTO hidden_people (email, created_at) VALUES ('bob@x.example', 1)");
  EXPECT_EQ(emails({{"limit", 1}}), std::vector<std::string>{"ann@x.example"});
  EXPECT_EQ(emails(), std::vector<std::string>{"ann@x.example"});
  // Moves the clock within the cache's lifetime, so that a rebuild would show as a changed stamp.
  clock_.advance(10s);
  store_.exec_bound("DELETE FROM hidden_people");
  EXPECT_EQ(emails(), (std::vector<std::string>{"ann@x.example", "bob@x.example"}));
  EXPECT_EQ(stamp(), std::to_string(kStart));  // back without a rebuild
}

TEST_F(People, LimitsAndSearchText) {
  // Creates p1 to p310, which with Ann and Axn makes 312 people, more than the default limit of
  // 300.
  store_.exec_bound(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 310) "
      "INSERT INTO messages (account_id, folder, uid, subject, snippet, from_addr, from_name, date_ts) "
      "SELECT 1, 'INBOX', i, 's', 's', 'p' || i || '@x.example', '', i FROM n");
  mail("INBOX", "ann@x.example", "Ann Smith", "", 3);
  mail("INBOX", "axn@x.example", "", "", 2);
  struct Case {
    nlohmann::json args;
    std::size_t size;
  };
  // A null limit or query acts like a missing one, zero and negative limits give an empty list,
  // and 400 returns all 312, so 300 is a default and not a ceiling. The percent sign works as a
  // wildcard, since no address here contains one.
  const Case cases[] = {
      {nlohmann::json::object(), 300},
      {{{"limit", nullptr}}, 300},
      {{{"limit", 0}}, 0},
      {{{"limit", -1}}, 0},
      {{{"limit", 8}}, 8},
      {{{"query", "%"}}, 300},
      {{{"query", nullptr}, {"limit", 400}}, 312},
  };
  for (const Case& c : cases) EXPECT_EQ(list(c.args).size(), c.size) << c.args.dump();
  EXPECT_EQ(emails({{"query", "ANN"}}), emails({{"query", "ann"}}));
  EXPECT_EQ(emails({{"query", "smith"}}), std::vector<std::string>{"ann@x.example"});
  // The underscore stands for any one character, so it finds both ann and axn.
  EXPECT_EQ(emails({{"query", "a_n"}}), (std::vector<std::string>{"ann@x.example", "axn@x.example"}));
}

TEST_F(People, CountingRules) {
  // The same address twice in one mail counts as two.
  mail("SENT", "me@mine.example", "", "Dee <dee@x.example>, dee@x.example", 50);
  mail("SENT", "me@mine.example", "", "eve@x.example", 60);  // never named
  // Someone who is only in copy is not counted, so this address must be absent from the list
  // below.
  store_.exec_bound(
      "INSERT INTO messages (account_id, folder, uid, subject, snippet, from_addr, to_addrs, cc, date_ts) "
      "VALUES (1, 'SENT', 900, 's', 's', 'me@mine.example', '', 'cc-only@x.example', 70)");
  // Neither archived nor spam mail adds a person, and a sender without an at sign is left out even
  // in the Inbox.
  mail("ARCHIVE", "arch@x.example", "", "", 80);
  mail("SPAM", "spam@x.example", "", "", 80);
  mail("INBOX", "no-at-sign", "", "", 80);
  mail("INBOX", "Fay@X.example", "Fay", "", 40);
  mail("INBOX", "gus@x.example", "Gus", "", 45);
  // Dee leads with two although Eve's mail is newer; those with one follow newest first, at 60, 45
  // and 40. Eve has no name, so her address fills in, and Fay's address is folded to lower case.
  EXPECT_EQ(list(), (std::vector<std::string>{"Dee|dee@x.example|2|50", "eve@x.example|eve@x.example|1|60",
                                              "Gus|gus@x.example|1|45", "Fay|fay@x.example|1|40"}));
}

// A stale cache over a large store: 20,000 Inbox messages from 4,000 people and 2,000 sent ones.
// The counting runs beside the store lock and the writes in short slices, so no hold of the
// view reaches 50 ms by the store's own figures; the list is the one the whole rebuild in one go
// gives, with the people no mail names any more gone.
TEST_F(People, ALargeStaleCacheIsRebuiltInShortHoldsToTheSameList) {
  // Sender numbers run from 0 to 3999 with five mails each.
  store_.exec_bound(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO messages (account_id, folder, uid, subject, snippet, from_addr, from_name, date_ts) "
      "SELECT 1, 'INBOX', i, 's', 's', 'p' || (i % 4000) || '@x.example', 'P' || (i % 4000), i FROM n");
  // Sent mail i names p(i) and q(i), for i from 1 to 2000. The p addresses already exist, so only
  // 2,000 people are new and the total is 6,000.
  store_.exec_bound(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO messages (account_id, folder, uid, subject, snippet, from_addr, to_addrs, date_ts) "
      "SELECT 1, 'SENT', 20000 + i, 's', 's', 'me@mine.example', 'P <p' || (i % 3000) || '@x.example>, q' || "
      "i "
      "|| '@y.example', 20000 + i FROM n");
  EXPECT_EQ(list({{"limit", 100'000}}).size(), 6'000u);

  // Ten minutes on: mail from and to some of them is gone, and the cache holds someone no mail
  // ever named.
  store_.exec_bound("DELETE FROM messages WHERE folder = 'INBOX' AND uid % 4000 < 100");
  // Leaves sent mails 1 to 1500. The Inbox deletion took the mail of p0 to p99, but p1 to p99 are
  // still named here, so of the p addresses only p0 disappears.
  store_.exec_bound("DELETE FROM messages WHERE folder = 'SENT' AND uid > 21500");
  // A rebuild that only added or updated rows would leave this one behind.
  store_.exec_bound(
      "INSERT INTO people_cache (email, name, received, sent, last_ts) VALUES "
      "('ghost@x.example', 'Ghost', 9, 0, 1)");
  clock_.advance(600s);
  std::vector<std::string> sliced = list({{"limit", 100'000}});
  EXPECT_EQ(stamp(), std::to_string(kStart + 600));
  // Read before the direct rebuild below, so that its single long hold cannot enter these figures.
  const db::FileHolds holds = db::holds_in("src/mail/lists/people.cpp");
  EXPECT_LT(holds.longest, db::kHoldGoal) << holds.longest_site;
  // Several holds show that the work really was split up, which a short longest hold alone would
  // not.
  EXPECT_GT(holds.holds, 2);

  // Uses the same build time as the sliced run, so the next call finds the cache fresh and reads
  // what this wrote.
  db::lock_db(store_.db(), [&](db::Connection& conn) { rebuild_people_cache(conn, kStart + 600); });
  std::vector<std::string> whole = list({{"limit", 100'000}});
  ASSERT_EQ(sliced.size(), 5'499u);  // p1 … p3999 and q1 … q1500
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM people_cache"), 5'499);
  // The leader is compared before sorting: p1500, with five received, one sent and the latest date
  // among those with six. Further down p1 and q1 tie on count and date, so the rest is compared
  // without regard to order.
  EXPECT_EQ(sliced.front(), whole.front());
  std::sort(sliced.begin(), sliced.end());
  std::sort(whole.begin(), whole.end());
  EXPECT_EQ(sliced, whole);
}

// SQL's LOWER folds only A-Z, so a name starting with an accented capital was never found.
TEST_F(People, NamesMatchWhateverTheirLetterCase) {
  // The address has a plain e and the next one a plain o, so the accented queries can match only
  // through the name.
  mail("INBOX", "emile@x.example", "Émile Zola", "", 1);
  mail("INBOX", "info@ozil.example", "ÖZIL GmbH", "", 2);
  mail("INBOX", "plain@x.example", "Plain Name", "", 3);
  struct Case {
    const char* query;
    std::vector<std::string> found;
  };
  // Covers capitals on either side, a partial word, and a match in the middle of a name.
  const Case cases[] = {
      {"émile", {"emile@x.example"}},  {"ÉMI", {"emile@x.example"}},     {"özil", {"info@ozil.example"}},
      {"gmbh", {"info@ozil.example"}}, {"PLAIN N", {"plain@x.example"}}, {"zola", {"emile@x.example"}},
  };
  for (const Case& c : cases) EXPECT_EQ(emails({{"query", c.query}}), c.found) << c.query;
}

}  // namespace
}  // namespace taveno::mail::lists
