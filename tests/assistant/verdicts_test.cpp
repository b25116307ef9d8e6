// Mail classifications and spam feedback through the desk's command table on a real store whose
// "now" is the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/assistant_desk.hpp"

namespace taveno::assistant {
namespace {

using nlohmann::json;
using testing::AssistantDesk;
using testing::kNow;
using testing::Rows;

// Drives the mail verdict and spam feedback commands by name, then compares the JSON they answer
// and the rows they leave in the store. A test inserts messages with SQL, classifies them through
// the command, and reads back through the lists or a direct SELECT. Messages and verdicts live in
// separate tables keyed by account, folder and uid, so a price request needs a row in both. Time
// comes from the fake clock, which lets stored times be compared exactly with kNow.
struct VerdictDesk : AssistantDesk {
  void message(std::int64_t account, const std::string& folder, std::int64_t uid, std::int64_t date_ts,
               int seen = 0, int answered = 0) {
    exec("INSERT INTO messages (account_id, folder, uid, date_ts, seen, answered) VALUES (" +
         std::to_string(account) + ",'" + folder + "'," + std::to_string(uid) + "," +
         std::to_string(date_ts) + "," + std::to_string(seen) + "," + std::to_string(answered) + ")");
  }
  static json ref(std::int64_t account, const std::string& folder, std::int64_t uid) {
    return {{"accountId", account}, {"folder", folder}, {"uid", uid}};
  }
  void classify(const json& message, const std::string& verdict, const std::string& reason = "",
                const json& message_id = nullptr) {
    // The key is copied before fields are added, so the caller's object stays as it was. With the
    // default arguments, reason goes out as an empty string and messageId as JSON null; both keys
    // are still present.
    json args = message;
    args["verdict"] = verdict;
    args["reason"] = reason;
    args["messageId"] = message_id;
    EXPECT_EQ(answer("save_email_class", args), "null");
  }
  std::vector<std::string> price_requests(const json& args = json::object()) {
    std::vector<std::string> out;
    for (const json& m : ok("list_price_requests", args)) {
      // The account id is left out, so equal folder and uid in two accounts would look alike; the
      // tests use distinct uids.
      out.push_back(m["folder"].get<std::string>() + "/" + std::to_string(m["uid"].get<std::int64_t>()));
    }
    return out;
  }
  void spam(const json& args) { EXPECT_EQ(answer("record_spam_feedback", args), "null"); }
};

TEST(EmailClass, ALaterVerdictReplacesVerdictReasonAndTime) {
  VerdictDesk t;
  EXPECT_EQ(t.answer("list_email_verdicts"), "[]");
  t.classify(VerdictDesk::ref(1, "INBOX", 5), "supplier", "first", "<m1@x.test>");
  t.clock->advance(std::chrono::seconds(90));
  t.classify(VerdictDesk::ref(1, "INBOX", 5), "buyer", "second", "<m2@x.test>");
  // Two saves leave one row. Verdict, reason and created_at come from the second, 90 seconds
  // later, but message_id keeps the m1 value although the second save sent m2.
  EXPECT_EQ(t.select("SELECT verdict, reason, message_id, dismissed, created_at FROM email_class"),
            Rows{"buyer|second|<m1@x.test>|0|" + std::to_string(kNow + 90)});
  EXPECT_EQ(t.answer("list_email_verdicts"),
            R"([{"account_id":1,"folder":"INBOX","uid":5,"verdict":"buyer"}])");
  EXPECT_FALSE(
      t.desk.call("save_email_class", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 5}, {"verdict", "x"}})
          .ok);
}

TEST(EmailClass, PriceRequestsAreUnansweredUndismissedBuyers) {
  VerdictDesk t;
  // The dates do not follow the uids, so the order expected below can come from date_ts: 60, 30,
  // 20, 10 gives uids 5, 2, 6, 1.
  t.message(1, "INBOX", 1, 10);        // buyer, unread
  t.message(2, "SENT", 2, 30, 1);      // buyer, read, another account and folder
  t.message(1, "INBOX", 3, 40, 1, 1);  // buyer, answered
  t.message(1, "INBOX", 4, 50);        // supplier
  t.message(1, "INBOX", 5, 60);        // buyer, then dismissed, then buyer again
  t.message(1, "INBOX", 6, 20);        // buyer, becomes "none"
  for (const json& m :
       {VerdictDesk::ref(1, "INBOX", 1), VerdictDesk::ref(2, "SENT", 2), VerdictDesk::ref(1, "INBOX", 3),
        VerdictDesk::ref(1, "INBOX", 5), VerdictDesk::ref(1, "INBOX", 6)}) {
    t.classify(m, "buyer");
  }
  t.classify(VerdictDesk::ref(1, "INBOX", 4), "supplier");
  // Newest first, across accounts and folders. Uid 2 is listed although it was read; being
  // answered is what removes uid 3.
  EXPECT_EQ(t.price_requests(), (std::vector<std::string>{"INBOX/5", "SENT/2", "INBOX/6", "INBOX/1"}));

  EXPECT_EQ(t.answer("dismiss_price_request", VerdictDesk::ref(1, "INBOX", 5)), "null");
  t.classify(VerdictDesk::ref(1, "INBOX", 5), "buyer");
  t.classify(VerdictDesk::ref(1, "INBOX", 6), "none");
  EXPECT_EQ(t.price_requests(), (std::vector<std::string>{"SENT/2", "INBOX/1"}));
  EXPECT_EQ(t.price_requests({{"limit", 1}}), std::vector<std::string>{"SENT/2"});
  // A dismissal outlives a new buyer verdict: uid 5 is buyer again, yet dismissed stays 1. Uid 6
  // keeps its row with the verdict none.
  EXPECT_EQ(t.select("SELECT uid, verdict, dismissed FROM email_class WHERE uid IN (5, 6) ORDER BY uid"),
            (Rows{"5|buyer|1", "6|none|0"}));
  EXPECT_EQ(t.ok("list_email_verdicts").size(), 6u);

  // Answering takes it off the list; a message never classified gets no row when dismissed.
  t.exec("UPDATE messages SET answered=1 WHERE uid=1");
  EXPECT_EQ(t.price_requests(), std::vector<std::string>{"SENT/2"});
  t.answer("dismiss_price_request", VerdictDesk::ref(1, "INBOX", 99));
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM email_class"), Rows{"6"});
}

TEST(EmailClass, PriceRequestsLimitDefaultsTo500) {
  VerdictDesk t;
  t.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<501) INSERT INTO messages "
      "(account_id, folder, uid, date_ts) SELECT 1, 'INBOX', i, i FROM n");
  t.exec(
      "INSERT INTO email_class (account_id, folder, uid, verdict) SELECT 1, 'INBOX', uid, 'buyer' FROM "
      "messages");
  EXPECT_EQ(t.ok("list_price_requests").size(), 500u);
  // An explicit null falls back to the default of 500, while a negative number lifts the limit, as
  // a negative LIMIT does in SQLite, and returns all 501 rows.
  EXPECT_EQ(t.ok("list_price_requests", {{"limit", nullptr}}).size(), 500u);
  EXPECT_EQ(t.ok("list_price_requests", {{"limit", -1}}).size(), 501u);
}

TEST(SpamFeedback, EveryVerdictIsARowOfItsOwn) {
  VerdictDesk t;
  const json report = {{"accountId", 1},     {"folder", "INBOX"}, {"uid", 7}, {"fromAddr", "Promo@Shop.Test"},
                       {"subject", "Deals"}, {"verdict", "spam"}};
  EXPECT_EQ(t.answer("spam_feedback_count"), "0");
  t.spam(report);
  t.spam(report);
  json rescue = report;
  rescue["verdict"] = "not_spam";
  rescue["messageId"] = "<r@shop.test>";
  t.spam(rescue);
  EXPECT_EQ(t.answer("spam_feedback_count"), "3");
  // The two identical reports are not merged. A report without messageId stores SQL NULL, made
  // visible through COALESCE, and the sender keeps its capitals.
  EXPECT_EQ(
      t.select("SELECT account_id, folder, uid, COALESCE(message_id,'NULL'), from_addr, subject, verdict, "
               "created_at FROM spam_feedback ORDER BY id"),
      (Rows{"1|INBOX|7|NULL|Promo@Shop.Test|Deals|spam|" + std::to_string(kNow),
            "1|INBOX|7|NULL|Promo@Shop.Test|Deals|spam|" + std::to_string(kNow),
            "1|INBOX|7|<r@shop.test>|Promo@Shop.Test|Deals|not_spam|" + std::to_string(kNow)}));
  json no_subject = report;
  no_subject.erase("subject");
  EXPECT_FALSE(t.desk.call("record_spam_feedback", no_subject).ok);
}

TEST(SpamFeedback, AStoreWithoutTheTable) {
  VerdictDesk t;
  t.exec("DROP TABLE spam_feedback");
  EXPECT_EQ(t.answer("spam_feedback_count"), "0");
  // Reading the count recreated the dropped table, or this SELECT would fail. The second drop
  // shows that recording a report recreates it too.
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM spam_feedback"), Rows{"0"});
  t.exec("DROP TABLE spam_feedback");
  t.spam({{"accountId", 1},
          {"folder", "SPAM"},
          {"uid", 1},
          {"fromAddr", "a@b.test"},
          {"subject", ""},
          {"verdict", "x"}});
  EXPECT_EQ(t.answer("spam_feedback_count"), "1");

  // A count that cannot be read shows as none.
  t.exec("DROP TABLE spam_feedback");
  // The view remains but the table behind it is gone, so selecting from it fails, and the command
  // answers 0 in place of an error.
  t.exec("CREATE TABLE gone (x); CREATE VIEW spam_feedback AS SELECT x FROM gone; DROP TABLE gone");
  EXPECT_EQ(t.answer("spam_feedback_count"), "0");
}

TEST(EmailClass, APoisonedStoreLock) {
  VerdictDesk t;
  t.poison();
  // The lock failure is reported as an error even by the count, which elsewhere turns an
  // unreadable table into 0.
  EXPECT_EQ(t.fails("list_email_verdicts"), "poisoned lock: another task failed inside");
  EXPECT_EQ(t.fails("spam_feedback_count"), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace taveno::assistant
