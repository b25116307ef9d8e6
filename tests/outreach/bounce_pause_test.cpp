// The mailbox bounce pause: its thresholds and window, resuming, and its two commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "outreach/bounce_pause.hpp"
#include "outreach/outreach_desk.hpp"

namespace taveno::outreach {
namespace {

using testing::OutreachDesk;
using testing::Rows;

// Tests whether a mailbox with too many bounces is held back from sending, using rows written
// straight into the store. PauseDesk seeds conversations under a fixed clock; its check() asks
// check_mailbox_bounce_pause about one mailbox and turns the answer into "sends" or
// "conversations/bounced", so a test compares one short string. The tests then call the two
// commands, which share that store, and move the clock or the settings row to shift where counting
// begins. Rows pile up within a test, so later expected counts include earlier batches.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

struct PauseDesk : OutreachDesk {
  std::int64_t next_id = 1;
  PauseDesk() { clock->set_wall_seconds(kNow); }
  // `n` conversations, the first `bounced` of them with `kind`, each with one touch sent from
  // every mailbox of `from` at `sent_at`.
  void conversations(int n, int bounced, const std::string& kind, const std::vector<std::string>& from,
                     std::int64_t sent_at = kNow - kDay) {
    // Ids only grow, so "id >= first" below picks just this call's rows. `n` must be at least 1,
    // because the recursive query yields row 0 before it tests its limit.
    const std::int64_t first = next_id;
    next_id += n;
    exec("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " + std::to_string(n) +
         ") INSERT INTO sequences (id, lead_id, pathway, status, bounce_kind) SELECT " +
         std::to_string(first) + " + i, 1, 'p', 'active', CASE WHEN i < " + std::to_string(bounced) +
         " THEN '" + kind + "' END FROM k");
    for (const std::string& mailbox : from) {
      exec(
          "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, sent_at, "
          "sent_from) SELECT id, 1, 0, 's', 'b', 'sent', " +
          std::to_string(sent_at) + ", '" + mailbox +
          "' FROM sequences WHERE id >= " + std::to_string(first));
    }
  }
  std::string check(const std::string& mailbox) {
    const auto counts =
        with_store([&](db::Connection& c) { return check_mailbox_bounce_pause(c, mailbox, kNow); });
    if (!counts) return "sends";
    return std::to_string(counts->conversations) + "/" + std::to_string(counts->bounced);
  }
};

TEST(MailboxBouncePause, ThirtyConversationsAndMoreThanThreePercentBounced) {
  struct Case {
    const char* what;
    int conversations;
    int bounced;
    const char* kind;
    const char* expect;
  };
  // 29 of 29 is too few conversations to judge. 3 of 100 is exactly 3% and still sends, 4 of 100
  // does not. 1 of 30 is 3.3%, which pauses for an unknown bounce but not for a soft one.
  const std::vector<Case> cases = {
      {"29 all bounced", 29, 29, "hard", "sends"},  {"30 with one unknown", 30, 1, "unknown", "30/1"},
      {"30 with one soft", 30, 1, "soft", "sends"}, {"100 with 3 hard", 100, 3, "hard", "sends"},
      {"100 with 4 hard", 100, 4, "hard", "100/4"},
  };
  for (const Case& c : cases) {
    PauseDesk t;
    t.conversations(c.conversations, c.bounced, c.kind, {"sales@desk.test"});
    EXPECT_EQ(t.check("sales@desk.test"), c.expect) << c.what;
  }
  PauseDesk t;
  EXPECT_EQ(t.check("  "), "sends");
}

TEST(MailboxBouncePause, TheWindowIsThirtyDaysOrSinceTheResume) {
  PauseDesk t;
  // Shared by two mailboxes, in mixed case: each counts the conversation.
  t.conversations(30, 0, "hard", {"Sales@Desk.test", "other@desk.test"});
  // Were this one counted, 1 of 31 (3.2%) would already pause the mailbox.
  t.conversations(1, 1, "hard", {"sales@desk.test"}, kNow - 31 * kDay);  // too old to count
  EXPECT_EQ(t.check("sales@desk.test"), "sends");
  t.conversations(1, 1, "hard", {"SALES@desk.test", "other@desk.test"});
  EXPECT_EQ(t.check(" sales@DESK.test "), "31/1");
  EXPECT_EQ(t.check("other@desk.test"), "31/1");

  // In the order the store lists the mailboxes, each record's keys in the page's order.
  nlohmann::ordered_json listed = nlohmann::ordered_json::parse(t.answer("mailbox_bounce_pauses"));
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a["address"] < b["address"]; });
  EXPECT_EQ(listed.dump(), R"([{"address":"other@desk.test","conversations":31,"bounced":1},)"
                           R"({"address":"sales@desk.test","conversations":31,"bounced":1}])");

  // The resume is stamped from the desk's clock, ten seconds before the kNow that check() passes.
  t.clock->set_wall_seconds(kNow - 10);
  EXPECT_EQ(t.ok("resume_mailbox_after_bounces", {{"address", " SALES@desk.test "}}), nullptr);
  EXPECT_EQ(t.select("SELECT key, value FROM settings"),
            Rows{"bounce_pause_resumed:sales@desk.test|" + std::to_string(kNow - 10)});
  EXPECT_EQ(t.check("sales@desk.test"), "sends");
  t.conversations(30, 1, "hard", {"sales@desk.test"}, kNow - 10);  // sent at the resume itself
  EXPECT_EQ(t.check("sales@desk.test"), "30/1");

  // With no readable resume time the full thirty days count again: 30 + 1 + 30 conversations and
  // two bounces, the one 31 days old still left out.
  for (const char* unreadable : {"soon", "12abc", ""}) {
    t.exec(std::string("UPDATE settings SET value='") + unreadable + "'");
    EXPECT_EQ(t.check("sales@desk.test"), "61/2") << unreadable;
  }
  // Surrounding spaces and a plus sign are accepted; the resume then lies after each touch sent,
  // so none is left to count.
  t.exec("UPDATE settings SET value=' +" + std::to_string(kNow) + " '");
  EXPECT_EQ(t.check("sales@desk.test"), "sends");
}

TEST(MailboxBouncePauses, EmptyWithoutRecentOutreachAndErrorsFromTheStore) {
  PauseDesk t;
  t.conversations(40, 40, "hard", {"old@desk.test"}, kNow - 31 * kDay);
  EXPECT_EQ(t.answer("mailbox_bounce_pauses"), "[]");
  t.poison();
  EXPECT_EQ(t.fails("mailbox_bounce_pauses"), "poisoned lock: another task failed inside");
  EXPECT_EQ(t.fails("resume_mailbox_after_bounces", {{"address", "a@b.test"}}),
            "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace taveno::outreach
