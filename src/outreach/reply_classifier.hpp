#pragma once
// What a lead's answer to cold outreach asks for: stop for good, park until a time they named,
// a reminder for that time, or a conversation worth taking over. Fixed phrase rules in English,
// French and Arabic over the reply's own words; the same text at the same moment always gives
// the same answer, and only the computer's time zone is read besides the arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"

namespace taveno::outreach {

struct ReplyPlan {
  // "not_interested", "not_now", "interested", or "" when the reply only named a time.
  std::string outcome;
  // 09:00 local time on the day the reply named, in Unix seconds.
  std::optional<std::int64_t> when;
  // The lower-case words that decided.
  std::string quote;
  std::string summary;
  bool operator==(const ReplyPlan&) const = default;
};

// Keys in the order the page reads them: outcome, when, quote, summary.
nlohmann::ordered_json to_json(const ReplyPlan& plan);

// The plan for `text` (a reply as stored, quoted history included) at `now`, or nothing when
// the reply matches no rule. A named day whose 09:00 does not exist exactly once locally (a
// clock change at that hour) names no time.
std::optional<ReplyPlan> classify_reply(std::string_view text, std::int64_t now);

// The plan for `body` at the current time, or null.
nlohmann::ordered_json suggest_reply_plan_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::outreach
