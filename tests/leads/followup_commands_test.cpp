// Follow-ups and hidden people through the desk's command table, the store's "now" driven by the
// fake clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "leads/leads_desk.hpp"

namespace taveno::leads {
namespace {

using nlohmann::json;
using testing::LeadsDesk;
using testing::Rows;

constexpr std::int64_t kNow = 1'900'000'000;
constexpr std::int64_t kDay = 86400;

struct FollowupDesk : LeadsDesk {
  FollowupDesk() {
    clock->set_wall_seconds(kNow);
    exec("INSERT INTO accounts(id, name, email) VALUES (1, 'A', 'a@example.com'), (2, 'B', 'b@example.com')");
  }

  // One message; `answered_at` < 0 leaves it NULL.
  void message(std::int64_t uid, const std::string& from, std::int64_t date_ts, std::int64_t answered_at,
               int answered = 1, std::int64_t account = 1, const std::string& folder = "INBOX") {
    exec(
        "INSERT INTO messages (account_id, folder, uid, from_addr, date_ts, answered, answered_at) VALUES (" +
        std::to_string(account) + ",'" + folder + "'," + std::to_string(uid) + ",'" + from + "'," +
        std::to_string(date_ts) + "," + std::to_string(answered) + "," +
        (answered_at < 0 ? std::string("NULL") : std::to_string(answered_at)) + ")");
  }

  std::vector<std::int64_t> uids(const json& args = json::object()) {
    std::vector<std::int64_t> out;
    for (const json& m : ok("list_followups", args)) out.push_back(m["uid"].get<std::int64_t>());
    return out;
  }
};

using Uids = std::vector<std::int64_t>;

TEST(ListFollowups, QuietPeriodAndWindowBoundsAndTheirDefaults) {
  // Answered d days (plus or minus a second) ago, uid = the case.
  struct Case {
    const char* what;
    json args;
    Uids expect;
  };
  FollowupDesk t;
  const std::vector<std::pair<std::int64_t, std::int64_t>> answered = {
      {1, kNow - 15 * kDay},           // exactly the default quiet period: not yet
      {2, kNow - 15 * kDay - 1},       // just past it
      {3, kNow - 365 * kDay + 1},      // just inside the default window
      {4, kNow - 365 * kDay},          // on the window's edge: out
      {5, kNow - kDay - 1},            // past one day
      {6, kNow - 3650 * kDay + 1},     // inside the widest window
      {7, kNow - 3650 * kDay - kDay},  // beyond it
  };
  for (const auto& [uid, at] : answered) t.message(uid, "s" + std::to_string(uid) + "@x.test", at - 10, at);
  const std::vector<Case> cases = {
      {"no arguments", json::object(), {2, 3}},
      {"nulls are defaults", {{"days", nullptr}, {"limit", nullptr}, {"windowDays", nullptr}}, {2, 3}},
      {"days 0 is one day", {{"days", 0}}, {5, 1, 2, 3}},
      {"negative days is one day", {{"days", -2}}, {5, 1, 2, 3}},
      {"window 5000 is 3650 days", {{"windowDays", 5000}}, {2, 3, 4, 6}},
      {"window 0 is one day", {{"days", 0}, {"windowDays", 0}}, {}},
      {"days not below the window", {{"days", 30}, {"windowDays", 30}}, {}},
      {"limit", {{"days", 0}, {"limit", 2}}, {5, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(t.uids(c.args), c.expect) << c.what;
}

TEST(ListFollowups, OnlyAnsweredInboxMailFromASenderWhoHasNotWrittenSince) {
  FollowupDesk t;
  const std::int64_t old = kNow - 20 * kDay;
  t.message(1, "ann@x.test", old, -1);                // judged by its date
  t.message(2, "bo@x.test", old, old, 0);             // not answered
  t.message(3, "cy@x.test", old, old, 1, 1, "Sent");  // not INBOX
  t.message(4, "", old, old);                         // no sender
  t.message(5, "di@x.test", old, old);                // wrote again on this account
  t.message(6, "di@x.test", old + 5, -1, 0);
  t.message(7, "ed@x.test", old - 9, old - 9);  // wrote again, but to the other account
  t.message(8, "ed@x.test", old + 5, -1, 0, 2);
  t.message(9, "FI@x.test", old - 8, old - 8);  // a newer mail in other capitals is another sender
  t.message(10, "fi@x.test", old + 5, -1, 0);
  EXPECT_EQ(t.uids(), (Uids{1, 9, 7}));
  const json first = t.ok("list_followups")[0];
  EXPECT_EQ(first["from_addr"], "ann@x.test");
  EXPECT_EQ(first["account_id"], 1);
}

TEST(ListFollowups, DismissalsAndSnoozes) {
  FollowupDesk t;
  t.message(1, "ann@x.test", kNow - 20 * kDay, kNow - 20 * kDay);
  t.message(2, "bo@x.test", kNow - 21 * kDay, kNow - 21 * kDay);
  const json one = {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 1}};
  EXPECT_EQ(t.ok("dismiss_followup", one), nullptr);
  EXPECT_EQ(t.uids(), Uids{2});

  json snooze = one;
  snooze["untilTs"] = kNow + 100;
  EXPECT_EQ(t.ok("snooze_followup", snooze), nullptr);  // clears the dismissal
  EXPECT_EQ(t.uids(), Uids{2});
  t.clock->set_wall_seconds(kNow + 99);
  EXPECT_EQ(t.uids(), Uids{2});
  t.clock->set_wall_seconds(kNow + 100);  // the snooze has ended
  EXPECT_EQ(t.uids(), (Uids{1, 2}));

  // A dismissal keeps the snooze time; a snooze in the past lists the message again.
  t.ok("dismiss_followup", one);
  EXPECT_EQ(t.select("SELECT account_id, folder, uid, dismissed, snooze_until FROM followups"),
            Rows{"1|INBOX|1|1|" + std::to_string(kNow + 100)});
  snooze["untilTs"] = kNow - 5;
  t.ok("snooze_followup", snooze);
  EXPECT_EQ(t.uids(), (Uids{1, 2}));
  // A triple that names no message is still written.
  t.ok("dismiss_followup", {{"accountId", 9}, {"folder", "Odd"}, {"uid", 4}});
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM followups"), Rows{"2"});
}

TEST(ListFollowups, TheSenderTestUsesTheSenderIndex) {
  FollowupDesk t;
  const std::string plan = [&] {
    std::string all;
    for (const std::string& row : t.select(
             "EXPLAIN QUERY PLAN SELECT 1 FROM messages m WHERE m.folder='INBOX' AND NOT EXISTS (SELECT 1 "
             "FROM messages n WHERE n.account_id=m.account_id AND n.folder='INBOX' AND "
             "n.from_addr=m.from_addr "
             "AND n.date_ts > m.date_ts)"))
      all += row + "\n";
    return all;
  }();
  EXPECT_NE(plan.find("idx_msg_sender"), std::string::npos) << plan;
}

TEST(HiddenPeople, StoredWithTheStoresAsciiLowerAndHiddenOnce) {
  LeadsDesk t;
  t.clock->set_wall_seconds(kNow);
  EXPECT_EQ(t.ok("hide_person", {{"email", "ANN@X.TEST"}}), nullptr);
  t.clock->set_wall_seconds(kNow + 50);
  t.ok("hide_person", {{"email", "ann@x.test"}});
  t.ok("hide_person", {{"email", " ann@x.test "}});
  t.ok("hide_person", {{"email", "ÉVE@X.TEST"}});
  EXPECT_EQ(t.select("SELECT email, created_at FROM hidden_people ORDER BY created_at, email"),
            (Rows{"ann@x.test|" + std::to_string(kNow), " ann@x.test |" + std::to_string(kNow + 50),
                  "Éve@x.test|" + std::to_string(kNow + 50)}));
  EXPECT_EQ(t.ok("unhide_person", {{"email", "aNn@x.TeSt"}}), nullptr);
  t.ok("unhide_person", {{"email", "nobody@x.test"}});
  EXPECT_EQ(t.select("SELECT email FROM hidden_people ORDER BY email"), (Rows{" ann@x.test ", "Éve@x.test"}));
}

TEST(HiddenPeople, HidingCreatesTheTableWhenItIsMissing) {
  LeadsDesk t;
  t.exec("DROP TABLE hidden_people");
  t.ok("hide_person", {{"email", "a@x.test"}});
  EXPECT_EQ(t.select("SELECT email FROM hidden_people"), Rows{"a@x.test"});
}

}  // namespace
}  // namespace taveno::leads
