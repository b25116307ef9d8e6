/*
 * Turns the text of a lead's answer into a plan by searching phrase tables in a fixed order:
 * refusal, then a named time, then interest. The first rule that matches decides, and within a
 * table the earlier entry wins, wherever it stands in the reply. A time phrase becomes a local day
 * and then a single Unix instant at 09:00, which relies on the tzset at the start of
 * classify_reply. The command adds the current time and the JSON form.
 */
#include "outreach/reply_classifier.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/mail_text.hpp"
#include "core/text.hpp"

namespace taveno::outreach {

namespace {

constexpr std::string_view kNotInterestedSummary = "Not interested — and no further outreach to them";
constexpr std::string_view kNotNowSummary = "Not now — parked, with a reminder for when they asked";
constexpr std::string_view kNamedTimeSummary = "They named a time — set a reminder for it";
constexpr std::string_view kInterestedSummary = "Interested — worth taking over yourself";

// Compared with the whole reply, not searched inside it.
constexpr std::array<std::string_view, 5> kStopAnswers = {"stop", "stop please", "please stop", "stop it",
                                                          "توقف"};

// Entries must be lower-case, because the reply is lowered before the search. The array size must
// equal the number of phrases, here and in the other searched tables: a larger size leaves empty
// entries, and an empty phrase is found in every reply.
constexpr std::array<std::string_view, 30> kNotInterested = {
    "not interested",
    "no thank you",
    "no thanks",
    "please remove me",
    "remove me from",
    "do not contact",
    "don't contact",
    "unsubscribe",
    "stop emailing",
    "not for us",
    "not a fit",
    "take me off",
    "pas intéressé",
    "pas interesse",
    "désabonner",
    "ne plus me contacter",
    "ne pas me contacter",
    "retirez-moi",
    "merci de me retirer",
    "ne nous intéresse pas",
    "ne m'intéresse pas",
    "غير مهتم",
    "لسنا مهتمين",
    "لست مهتم",
    "لا شكرا",
    "لا شكراً",
    "إلغاء الاشتراك",
    "الرجاء عدم التواصل",
    "لا تراسلني",
    "توقفوا عن",
};

// These give no plan by themselves; they only turn a named time into "not_now". "Too early, ask me
// again next month" gets a day 30 days on, while "too early" alone matches no rule.
constexpr std::array<std::string_view, 18> kNotNow = {
    "at this present time",   "at the moment",    "at present",         "right now",  "cannot take on",
    "can't take on",          "not taking on",    "no capacity",        "too early",  "not the right time",
    "come back to",           "contact me again", "get in touch again", "check back", "revisit",
    "may well be interested", "circle back",      "ask me again",
};

constexpr std::array<std::string_view, 4> kNewYear = {"in the new year", "the new year", "next year",
                                                      "early next year"};

// Calendar order matters: the index plus one is used as the month number.
constexpr std::array<std::string_view, 12> kMonths = {"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};
// A month counts only after one of these, so the verb in "we may order" is not taken for May.
constexpr std::array<std::string_view, 6> kMonthLeadIns = {"in ",     "come ", "after ",
                                                           "during ", "by ",   "from "};

// Days added to now, with months as fixed counts. Table order decides between two phrases: "next
// week or in two months" gives 61 days, not 7.
constexpr std::array<std::pair<std::string_view, int>, 17> kRelative = {{
    {"in six months", 182},
    {"in 6 months", 182},
    {"in three months", 91},
    {"in 3 months", 91},
    {"next quarter", 91},
    {"in a few months", 91},
    {"in two months", 61},
    {"in 2 months", 61},
    {"in a month", 30},
    {"in one month", 30},
    {"next month", 30},
    {"in a few weeks", 21},
    {"in two weeks", 14},
    {"in 2 weeks", 14},
    {"in a couple of weeks", 14},
    {"next week", 7},
    {"in a week", 7},
}};

// The longer form stands before the shorter one it contains, "samples" before "sample", so the
// quote shows the word as written.
constexpr std::array<std::string_view, 15> kInterested = {
    "send me",      "price list", "pricing", "a quote",   "samples",   "sample",      "catalogue", "catalog",
    "tell me more", "happy to",   "moq",     "intéressé", "interesse", "échantillon", "devis",
};

template <std::size_t N>
std::optional<std::string_view> first_contained(std::string_view reply,
                                                const std::array<std::string_view, N>& phrases) {
  for (const std::string_view phrase : phrases) {
    if (reply.find(phrase) != std::string_view::npos) return phrase;
  }
  return std::nullopt;
}

// The reply with every trailing "!", "." and white-space character removed.
std::string_view without_trailing_marks(std::string_view text) {
  // White space and marks can alternate, so each round removes one kind and looks again: "stop. !"
  // becomes "stop. ", then "stop.", then "stop", where neither is left and the loop ends.
  while (!text.empty()) {
    const std::string_view trimmed = core::trim_white_space_end(text);
    if (trimmed.size() != text.size()) {
      text = trimmed;
    } else if (text.back() == '!' || text.back() == '.') {
      text.remove_suffix(1);
    } else {
      break;
    }
  }
  return text;
}

std::tm local_tm(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm out{};
  // Fills the caller's own struct, so threads share no buffer. It need not reread the zone setting
  // itself, which is why classify_reply calls tzset first.
  localtime_r(&t, &out);
  return out;
}

// 09:00:00 local time on year/month(1-12)/day, or nothing when that local time does not exist,
// or exists twice, on that day.
std::optional<std::int64_t> nine_o_clock(int year, int month, int day) {
  std::vector<std::int64_t> found;
  // Both readings of 09:00 are tried, standard and summer time. A flag that is wrong for the day
  // makes mktime shift the hour: 09:00 summer time on a winter day can read back as 08:00 and is
  // dropped below. An hour skipped by a clock change leaves no instant, a repeated one leaves two,
  // and both give nothing.
  for (const int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 9;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    const std::tm back = local_tm(t);
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != 9 ||
        back.tm_min != 0 || back.tm_sec != 0) {
      continue;
    }
    // Where both flags lead to the same instant it counts once, or an ordinary day would look like
    // a repeated hour.
    if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

struct NamedTime {
  std::string quote;
  std::optional<std::int64_t> when;  // nothing: the day was named but its 09:00 is not one instant
};

// An empty answer means no time phrase was found; a NamedTime without `when` means one was found
// but its day has no single 09:00. The new year is tried first, then months, then relative
// phrases.
std::optional<NamedTime> named_time(std::string_view reply, std::int64_t now) {
  const std::tm today = local_tm(now);
  const int year = today.tm_year + 1900;
  const int month = today.tm_mon + 1;
  if (const std::optional<std::string_view> phrase = first_contained(reply, kNewYear)) {
    return NamedTime{std::string(*phrase), nine_o_clock(year + 1, 1, 15)};
  }
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    for (const std::string_view lead_in : kMonthLeadIns) {
      std::string text(lead_in);
      text += kMonths[m];
      if (reply.find(text) == std::string_view::npos) continue;
      const int named = static_cast<int>(m) + 1;
      // Only a month later than the current one falls in this year. In October, "in november"
      // gives 1 November this year; "in march" and "in october" give the first of that month next
      // year.
      return NamedTime{std::move(text), nine_o_clock(month < named ? year : year + 1, named, 1)};
    }
  }
  for (const auto& [phrase, days] : kRelative) {
    if (reply.find(phrase) == std::string_view::npos) continue;
    // Only the date of the shifted moment is kept: "next week" written on 10 June at 17:30 gives
    // 17 June at 09:00.
    const std::tm day = local_tm(now + static_cast<std::int64_t>(days) * 86400);
    return NamedTime{std::string(phrase), nine_o_clock(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday)};
  }
  return std::nullopt;
}

ReplyPlan plan(std::string_view outcome, std::optional<std::int64_t> when, std::string_view quote,
               std::string_view summary) {
  return ReplyPlan{std::string(outcome), when, std::string(quote), std::string(summary)};
}

}  // namespace

nlohmann::ordered_json to_json(const ReplyPlan& p) {
  nlohmann::ordered_json out;
  out["outcome"] = p.outcome;
  // The key is written even without a time, as null.
  out["when"] = p.when ? nlohmann::ordered_json(*p.when) : nlohmann::ordered_json(nullptr);
  out["quote"] = p.quote;
  out["summary"] = p.summary;
  return out;
}

std::optional<ReplyPlan> classify_reply(std::string_view text, std::int64_t now) {
  // The zone may have changed since the last call (TZ or the system's own setting).
  tzset();
  // Quoted history goes first, or a word such as "pricing" in the mail being answered could
  // decide. `reply` and `bare` are views into `lowered`, which must outlive them; plan() copies
  // the quote.
  const std::string lowered = core::unicode_lower(core::strip_quoted_history(text));
  const std::string_view reply = core::trim_white_space(lowered);
  if (reply.empty()) return std::nullopt;

  const std::string_view bare = without_trailing_marks(reply);
  for (const std::string_view stop : kStopAnswers) {
    // "Stop!" matches once its mark is gone, while "stop by our stand" does not.
    if (bare == stop) return plan("not_interested", std::nullopt, bare, kNotInterestedSummary);
  }
  // Refusals must come before the other rules: "pas intéressé" contains "intéressé" from
  // kInterested, and "not interested, maybe next year" must not set a reminder.
  if (const std::optional<std::string_view> phrase = first_contained(reply, kNotInterested)) {
    return plan("not_interested", std::nullopt, *phrase, kNotInterestedSummary);
  }
  const bool not_now = first_contained(reply, kNotNow).has_value();
  if (const std::optional<NamedTime> named = named_time(reply, now)) {
    if (named->when) {
      return not_now ? plan("not_now", named->when, named->quote, kNotNowSummary)
                     : plan("", named->when, named->quote, kNamedTimeSummary);
    }
    // The named day has no single 09:00: no time, and no later rule names one either.
  }
  // Reached also when a time was named without a usable 09:00, and when only a not-now phrase was
  // found: "not at the moment, but send me a price list" is "interested".
  if (const std::optional<std::string_view> phrase = first_contained(reply, kInterested)) {
    return plan("interested", std::nullopt, *phrase, kInterestedSummary);
  }
  return std::nullopt;
}

nlohmann::ordered_json suggest_reply_plan_command(const core::Args& args, core::Ctx&) {
  // The clock is read here and passed in, so classify_reply itself depends on the moment it is
  // given.
  const std::int64_t now = core::unix_seconds_now();
  const std::optional<ReplyPlan> found = classify_reply(args.text("body"), now);
  if (!found) return nullptr;
  return to_json(*found);
}

}  // namespace taveno::outreach
