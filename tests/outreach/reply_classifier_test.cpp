// The reply classifier over every kind of answer a lead sends, named times across a clock
// change, and suggest_reply_plan through the desk's command table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "leads/leads_desk.hpp"
#include "outreach/local_zone.hpp"
#include "outreach/reply_classifier.hpp"

namespace taveno::outreach {
namespace {

using testing::LocalZone;
using testing::utc;

// The summaries are compared word for word, so rewording one in the classifier means rewording it
// here too.
const std::string kNo = "Not interested — and no further outreach to them";
const std::string kLater = "Not now — parked, with a reminder for when they asked";
const std::string kTime = "They named a time — set a reminder for it";
const std::string kYes = "Interested — worth taking over yourself";

// Plans are compared as JSON text, so a failing case prints both whole.
std::string show(const std::optional<ReplyPlan>& p) {
  return p ? to_json(*p).dump() : "null";
}

// Where a text fits several rules the order decides: "No thanks, maybe next year" is a refusal and
// sets no reminder, and "Not right now, but send me your price list" counts as interest.
TEST(ClassifyReply, EveryRuleInItsOrder) {
  const LocalZone zone("UTC0");
  const std::int64_t jan10 = utc(2026, 1, 10, 12);
  struct Case {
    std::string text;
    std::int64_t now;
    std::optional<ReplyPlan> expect;
  };
  // A bare stop must be the whole message, give or take please and punctuation, so "stop now"
  // gives no plan. Times land at 09:00: next week from 10 January is the 17th. A month already
  // begun means next year's: at midnight on 1 March 2026, "in March" is 1 March 2027. Quoted lines
  // are not read.
  const std::vector<Case> cases = {
      {"Stop.", jan10, ReplyPlan{"not_interested", std::nullopt, "stop", kNo}},
      {"STOP!!!", jan10, ReplyPlan{"not_interested", std::nullopt, "stop", kNo}},
      {"  Please stop! ", jan10, ReplyPlan{"not_interested", std::nullopt, "please stop", kNo}},
      {"stop now", jan10, std::nullopt},
      {"Please stop emailing me", jan10, ReplyPlan{"not_interested", std::nullopt, "stop emailing", kNo}},
      {"No thanks, maybe next year", jan10, ReplyPlan{"not_interested", std::nullopt, "no thanks", kNo}},
      {"We are busy right now, try us in the new year", jan10,
       ReplyPlan{"not_now", utc(2027, 1, 15, 9), "in the new year", kLater}},
      {"Write to me in March", jan10, ReplyPlan{"", utc(2026, 3, 1, 9), "in march", kTime}},
      {"Write to me in March", utc(2026, 2, 28, 23), ReplyPlan{"", utc(2026, 3, 1, 9), "in march", kTime}},
      {"Write to me in March", utc(2026, 3, 1), ReplyPlan{"", utc(2027, 3, 1, 9), "in march", kTime}},
      {"Write to me in March", utc(2026, 11, 1), ReplyPlan{"", utc(2027, 3, 1, 9), "in march", kTime}},
      {"Not at the moment", jan10, std::nullopt},
      {"Not right now, but send me your price list", jan10,
       ReplyPlan{"interested", std::nullopt, "send me", kYes}},
      {"Maybe next week", jan10, ReplyPlan{"", utc(2026, 1, 17, 9), "next week", kTime}},
      {"I am interested in maybe one pallet", jan10, ReplyPlan{"", utc(2026, 5, 1, 9), "in may", kTime}},
      {"Please don’t contact me", jan10, std::nullopt},
      {"PAS INTÉRESSÉ", jan10, ReplyPlan{"not_interested", std::nullopt, "pas intéressé", kNo}},
      {"> not interested\n> at all", jan10, std::nullopt},
      {" \n\t ", jan10, std::nullopt},
      {"Sounds good.\nOn Monday Ann wrote:\n> stop emailing", jan10, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(classify_reply(c.text, c.now)), show(c.expect)) << c.text;
  }
}

TEST(ClassifyReply, ANamedDayWithoutOneNineOClockNamesNoTime) {
  // One hour east of UTC; clocks go forward at 09:00 on the last Sunday of March and back at
  // 10:00 on the last Sunday of October.
  const LocalZone zone("XST-1XDT,M3.5.0/9,M10.5.0/10");
  // Seven days on is Sunday 29 March, when the clock jumps from 09:00 to 10:00, so nine o'clock
  // does not exist.
  EXPECT_EQ(show(classify_reply("Maybe next week", utc(2026, 3, 22, 11))), "null");
  // Sunday 25 October has nine o'clock twice, as the clock goes back from 10:00 to 09:00.
  EXPECT_EQ(show(classify_reply("Maybe next week", utc(2026, 10, 18, 10))), "null");
  // Saturday 28 March is still one hour ahead of UTC, so 09:00 there is 08:00 UTC.
  EXPECT_EQ(show(classify_reply("Maybe next week", utc(2026, 3, 21, 11))),
            show(ReplyPlan{"", utc(2026, 3, 28, 8), "next week", kTime}));
}

TEST(SuggestReplyPlan, AnswersThePlanInKeyOrderOrNull) {
  const LocalZone zone("UTC0");
  leads::testing::LeadsDesk t;
  // The command is given only the body; it counts from the desk's clock.
  t.clock->set_wall_seconds(utc(2026, 1, 10, 12));
  // Next month is thirty days on: 10 January gives 9 February. The answer is compared as text, so
  // key order matters.
  EXPECT_EQ(t.answer("suggest_reply_plan", {{"body", "Happy to see samples next month"}}),
            R"({"outcome":"","when":)" + std::to_string(utc(2026, 2, 9, 9)) +
                R"(,"quote":"next month","summary":"They named a time — set a reminder for it"})");
  EXPECT_EQ(t.answer("suggest_reply_plan", {{"body", "Stop"}}),
            R"({"outcome":"not_interested","when":null,"quote":"stop","summary":")" + kNo + "\"}");
  EXPECT_EQ(t.answer("suggest_reply_plan", {{"body", "Thanks for the note"}}), "null");
}

}  // namespace
}  // namespace taveno::outreach
