// The conversation list and the address autocomplete over a seeded store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "mail/sync/conversations.hpp"
#include "mail/sync/message_commands.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::SyncStore;

// These tests seed a store with message rows and check what the conversation list, the address
// autocomplete and the small walks behind them return. The fixture creates two accounts, add()
// writes rows straight into the messages table without a sync pass, and keys() flattens the listed
// rows so that one comparison covers order, grouping and counts. GoogleTest builds a new fixture
// for each test, so uids can repeat between tests. The people filter needs no store and runs on
// plain vectors.
class Conversations : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.exec_bound("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x'), (2, 'B', 'b@x')");
  }
  // An empty message_id or thread is stored as NULL, which lets a test reach the fallbacks for a
  // missing key. Subject and sender address derive from the uid: uid 2 gives 's2' and 'f2@x'.
  void add(std::int64_t account, const std::string& folder, std::int64_t uid, const char* message_id,
           const char* thread, std::int64_t date, int seen = 1, int flagged = 0) {
    store_.exec_bound(
        "INSERT INTO messages (account_id, folder, uid, message_id, thread_key, date_ts, seen, flagged, "
        "subject, from_name, from_addr) VALUES (?1, ?2, ?3, NULLIF(?4,''), NULLIF(?5,''), ?6, ?7, ?8, "
        "'s' || ?3, '', 'f' || ?3 || '@x')",
        account, folder, uid, std::string(message_id), std::string(thread), date, seen, flagged);
  }
  // Each row becomes account/thread key/uid/thread count, where the uid is that of the message
  // representing the thread.
  std::vector<std::string> keys(const std::vector<db::MessageDto>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      out.push_back(std::to_string(r.account_id) + "/" + r.thread_key + "/" + std::to_string(r.uid) + "/" +
                    std::to_string(r.thread_count));
    }
    return out;
  }
  SyncStore store_;
};

TEST_F(Conversations, OneRowPerThreadOfOneAccount) {
  add(1, "INBOX", 1, "<t1@x>", "<t1@x>", 100, 0);
  add(1, "INBOX", 2, "<t2@x>", "<t1@x>", 300, 1, 1);
  add(1, "INBOX", 3, "<t3@x>", "<t1@x>", 200);
  add(1, "INBOX", 4, "<same@x>", "", 50);
  add(2, "INBOX", 1, "<same@x>", "", 40);
  add(1, "INBOX", 5, "", "", 10);
  // Newest first: the thread dated 300, then 50, 40 and 10. Uid 2 represents its thread because it
  // is the latest of three. Without a thread key the Message-ID groups, and without either the uid
  // does. The shared <same@x> stays two rows because accounts never merge.
  const auto rows = list_conversations(store_.db(), "INBOX", std::nullopt, kDefaultConversationLimit);
  EXPECT_EQ(keys(rows),
            (std::vector<std::string>{"1/<t1@x>/2/3", "1/<same@x>/4/1", "2/<same@x>/1/1", "1/uid:5/5/1"}));
  // Uid 2 itself is read; the older unread uid 1 makes the whole conversation unread.
  EXPECT_FALSE(rows[0].seen);
  EXPECT_TRUE(rows[0].flagged);
  EXPECT_EQ(rows[0].name, "f2@x");  // an empty sender name falls back to the address

  // Snoozing the newest message removes it from the thread, so uid 3, dated 200, now represents it
  // and the count drops from 3 to 2.
  snooze_message(store_.db(), 1, "INBOX", 2, std::nullopt, 9999999999);
  EXPECT_EQ(keys(list_conversations(store_.db(), "INBOX", 1, -1))[0], "1/<t1@x>/3/2");
  EXPECT_EQ(list_conversations(store_.db(), "INBOX", std::nullopt, 2).size(), 2u);
  EXPECT_EQ(list_conversations(store_.db(), "INBOX", std::nullopt, -1).size(), 4u);

  // A row with neither sender name nor address is listed with an empty name among the others.
  store_.exec_bound(
      "INSERT INTO messages (account_id, folder, uid, subject, date_ts) VALUES (1, 'INBOX', 6, 'nobody', 5)");
  const auto with_anonymous = list_conversations(store_.db(), "INBOX", std::nullopt, -1);
  ASSERT_EQ(with_anonymous.size(), 5u);
  EXPECT_EQ(with_anonymous.back().uid, 6);
  EXPECT_EQ(with_anonymous.back().name, "");
}

TEST_F(Conversations, TheDefaultLimitAndTheSentFolderName) {
  // With neither Message-ID nor thread key, each of the 205 messages is its own conversation,
  // enough to exceed the default limit.
  for (int uid = 1; uid <= 205; ++uid) add(1, "INBOX", uid, "", "", uid);
  EXPECT_EQ(list_conversations(store_.db(), "INBOX", std::nullopt, kDefaultConversationLimit).size(), 200u);
  add(1, "SENT", 1, "<s@x>", "", 1);
  add(1, "Gesendet", 1, "<g@x>", "", 1);
  store_.exec_bound("INSERT INTO settings (key, value) VALUES ('sent_folder:1', 'Gesendet')");
  // The sent_folder setting belongs to one account, so naming account 1 turns "Gesendet" into the
  // stored key "SENT". Without an account the name is taken literally.
  EXPECT_EQ(list_conversations(store_.db(), "Gesendet", 1, -1).at(0).message_id, "<s@x>");
  EXPECT_EQ(list_conversations(store_.db(), "Gesendet", std::nullopt, -1).at(0).message_id, "<g@x>");
}

TEST_F(Conversations, ContactsMatchSendersAndRecipientTexts) {
  store_.exec_bound(
      "INSERT INTO messages (account_id, folder, uid, from_name, from_addr, to_addrs) VALUES "
      "(1, 'INBOX', 1, 'Ann', 'ann@x', 'me@x, you@x'), (1, 'INBOX', 2, NULL, 'a_b@x', NULL), "
      "(1, 'INBOX', 3, '', 'axb@x', ''), (1, 'INBOX', 4, NULL, 'n50@x', NULL), "
      "(1, 'INBOX', 5, 'Ann', 'ann@x', NULL)");
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // Equal senders collapse into one entry, and a recipient text is offered whole, not split at its
  // commas. A typed % or _ acts as a wildcard: "a_b" also finds axb@x.
  const Case cases[] = {
      {"", {"Ann <ann@x>", "a_b@x", "axb@x", "me@x, you@x", "n50@x"}},
      {"50%", {"n50@x"}},
      {"a_b", {"a_b@x", "axb@x"}},
      {"ANN", {"Ann <ann@x>"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(contacts(store_.db(), c.query, kDefaultContactLimit), c.expected) << c.query;
  EXPECT_EQ(contacts(store_.db(), "", 2).size(), 2u);
}

TEST_F(Conversations, AccountWalkSkipsWhatDoesNotLoadAndAddressesAreNormalised) {
  std::vector<std::int64_t> ids;
  db::lock_db(store_.db(), [&](db::Connection& conn) {
    // Account 9 does not exist; the walk passes over it and keeps the order of the ids given.
    SearchableAccounts walk(conn, {2, 9, 1});
    while (auto account = walk.next_searchable_account()) ids.push_back(account->id);
  });
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 1}));

  // Blank entries are skipped without ending the walk. Only ASCII letters are lower-cased, so the
  // accented capital survives while X becomes x.
  const std::vector<std::string> texts{"  Ann@Example.ORG\t", "", " \n ", "b@x", "\u00C9t\u00E9@X"};
  ParsedAddresses parsed(texts);
  std::vector<std::string> out;
  while (auto address = parsed.next_parsed_address()) out.push_back(*address);
  EXPECT_EQ(out, (std::vector<std::string>{"ann@example.org", "b@x", "\u00C9t\u00E9@x"}));
}

TEST(PeopleFilter, DropsOwnHiddenAndAutomatedAddressesAndMatchesTheQuery) {
  const std::vector<Correspondent> gathered{
      {"me@x", "Me", 9, 9, 1}, {"gone@x", "Hidden Harry", 3, 0, 2},   {"noreply@shop.x", "Shop", 4, 0, 3},
      {"ann@x", "", 2, 3, 40}, {"bob@y", "\u00C9mile Bob", 1, 0, 50},
  };
  const std::set<std::string> own{"me@x"};
  const std::set<std::string> hidden{"gone@x"};
  struct Case {
    const char* query;
    std::vector<db::PersonDto> expected;
  };
  // The count adds both tallies, 2 + 3 = 5 for ann@x, and an empty name is replaced by the
  // address. The last three queries match only dropped entries, so a query cannot bring one back.
  const Case cases[] = {
      {"", {{"ann@x", "ann@x", 5, 40}, {"\u00C9mile Bob", "bob@y", 1, 50}}},
      {"\u00E9mile", {{"\u00C9mile Bob", "bob@y", 1, 50}}},  // the name is matched lower-cased
      {"@x", {{"ann@x", "ann@x", 5, 40}}},
      {"harry", {}},
      {"shop", {}},
      {"me@", {}},
  };
  for (const Case& c : cases) {
    PersonCandidates walk(gathered, own, hidden, c.query);
    std::vector<db::PersonDto> out;
    while (auto person = walk.next_person_candidate()) out.push_back(*person);
    EXPECT_EQ(out, c.expected) << c.query;
  }
  // Comparing the dumped text pins the key order too; a default nlohmann object would sort its
  // keys and print count first.
  EXPECT_EQ(db::to_json(db::PersonDto{"Ann", "ann@x", 5, 40}).dump(),
            R"({"name":"Ann","email":"ann@x","count":5,"last_ts":40})");
}

}  // namespace
}  // namespace taveno::mail::sync
