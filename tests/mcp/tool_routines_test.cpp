// The readers, answers and text routines every tool shares, against the lenient reading the
// AI is promised: wrong kinds count as absent, limits are clamped, cursors and times are exact.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "mcp/tools/routines.hpp"

namespace taveno::mcp::tools {
namespace {

using nlohmann::json;

TEST(ToolArguments, LimitIsClampedAndWrongKindsGiveTwenty) {
  // Whole numbers are clamped into 1 to 50, so -5 gives 1 and 1000 gives 50. A fraction, a numeric
  // string or null is a wrong kind and gives 20 instead of being converted.
  const struct {
    json limit;
    std::int64_t expect;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {51, 50}, {1000, 50}, {2.5, 20}, {"10", 20}, {nullptr, 20}, {7, 7}};
  for (const auto& c : cases) EXPECT_EQ(limit_argument(json{{"limit", c.limit}}), c.expect) << c.limit;
  EXPECT_EQ(limit_argument(json::array()), 20);
  // This is 2^64 - 1, which an int64 cannot hold. It gives the default 20 and not the ceiling of
  // 50, so it counts as a wrong kind.
  EXPECT_EQ(limit_argument(json{{"limit", 18446744073709551615ull}}), 20);
}

TEST(ToolArguments, TextAndCursorAreTrimmedStrings) {
  EXPECT_EQ(text_argument(json{{"q", "  offer \n"}}, "q"), "offer");
  EXPECT_EQ(text_argument(json{{"q", 5}}, "q"), "");
  // The arguments themselves are a string here, so the reader must cope with a value that has no
  // keys to look up.
  EXPECT_EQ(text_argument(json("q"), "q"), "");
  EXPECT_EQ(cursor_argument(json{{"cursor", " s:40 "}}), "s:40");
  EXPECT_EQ(cursor_argument(json{{"cursor", "   "}}), std::nullopt);
  EXPECT_EQ(cursor_argument(json{{"cursor", 40}}), std::nullopt);
}

TEST(ToolArguments, SearchCursorTakesOnlyNonNegativeOffsets) {
  // Trimming belongs to cursor_argument, which hands the parser "s:40". The parser itself accepts
  // no blank, as "s: 40" below shows.
  EXPECT_EQ(parse_search_cursor(*cursor_argument(json{{"cursor", " s:40 "}})), 40);
  EXPECT_EQ(parse_search_cursor("s:+40"), 40);
  EXPECT_EQ(parse_search_cursor("s:0"), 0);
  // One plus sign is allowed but not a second sign, the prefix is case-sensitive, and an offset
  // too large for the integer is refused instead of wrapping.
  for (const char* bad :
       {"s: 40", "s:-1", "s:", "40", "s:4x", "s:++4", "s:+-4", "S:4", "s:99999999999999999999"}) {
    try {
      parse_search_cursor(bad);
      ADD_FAILURE() << bad;
    } catch (const ToolRefusal& r) {
      EXPECT_EQ(r.text(), kSearchCursorRefusal) << bad;
    }
  }
}

TEST(ToolArguments, SinceReadsTimesDatesAndSeconds) {
  // The times build on 1790208000, midnight UTC of 2026-09-24. 17:00 at +02:00 is 15:00 UTC, hence
  // 15 * 3600; 17:00 at -00:30 is 17:30 UTC, hence the extra 1800. Fractions of a second are
  // dropped.
  const struct {
    json since;
    std::optional<std::int64_t> expect;
  } cases[] = {
      {"2026-09-24", 1790208000},
      {"2026-09-24T17:00:00+02:00", 1790208000 + 15 * 3600},
      {"2026-09-24t17:00:00.123456789z", 1790208000 + 17 * 3600},
      {"2026-09-24T17:00:00-00:30", 1790208000 + 17 * 3600 + 1800},
      {1700000000, 1700000000},
      {-5, -5},
      {"1700000000", 1700000000},
      {" 1700000000 ", 1700000000},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {nullptr, std::nullopt},
      {2.5, std::nullopt},
      {true, std::nullopt},
      {json::array({1}), std::nullopt},
      {18446744073709551615ull, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_since(json{{"since", c.since}}), c.expect) << c.since;
  EXPECT_EQ(parse_since(json::object()), std::nullopt);
  // A wrong kind counts as absent, but a string that cannot be read is refused. A time needs its
  // offset, the offset needs two-digit hours, and a dot needs digits after it.
  for (const char* bad : {"yesterday", "2026-02-30", "2026-09-24T25:00:00Z", "2026-09-24T17:00:00",
                          "2026-09-24T17:00:00+2:00", "2026-09-24T17:00:00.Z", "99999999999999999999"}) {
    try {
      parse_since(json{{"since", bad}});
      ADD_FAILURE() << bad;
    } catch (const ToolRefusal& r) {
      EXPECT_EQ(r.text(), std::string(kSinceRefusal) + "\"" + bad + "\"");
    }
  }
}

TEST(ToolArguments, IntegerItemsSkipEverythingElse) {
  // 9223372036854775808 is 2^63, one past the int64 maximum, and is left out instead of wrapping
  // to a negative. Order and duplicates survive.
  EXPECT_EQ(integer_items(json::array({5, 5, "6", 7.5, 8, nullptr, 9223372036854775808ull, -1})),
            (std::vector<std::int64_t>{5, 5, 8, -1}));
  EXPECT_TRUE(integer_items(json("5")).empty());
}

TEST(ToolAnswers, PagesCarryCursorAndNoteTogether) {
  // Without a total and a cursor their keys and the note are left out, not printed as null.
  EXPECT_EQ(page_answer("drafts", json::array(), 0, std::nullopt, std::nullopt),
            "{\n  \"drafts\": [],\n  \"showing\": 0\n}");
  EXPECT_EQ(
      json::parse(page_answer("messages", json::array({1}), 1, 9, "s:1")),
      (json{{"messages", {1}}, {"next_cursor", "s:1"}, {"note", kMoreNote}, {"showing", 1}, {"total", 9}}));
}

TEST(ToolAnswers, SummaryPrintsSortedInListsAndDeclaredAtTheHead) {
  db::MessageDto m;
  m.id = 3;
  m.account_id = 1;
  m.folder = "INBOX";
  m.date_ts = 0;
  m.name = "Ann";
  m.from_addr = "ann@example.org";
  m.subject = "Hi";
  const Summary s = build_mail_summary(m);
  EXPECT_EQ(s.date, "1970-01-01T00:00:00Z");
  std::string keys;
  const json sorted = summary_json(s);
  // json iterates its keys in sorted order and ordered_json in the order they were added, so the
  // two key strings differ for the same summary.
  for (const auto& [key, value] : sorted.items()) keys += key + " ";
  EXPECT_EQ(keys, "account_id cc date folder from from_name has_attachment id seen snippet subject to ");
  keys.clear();
  const nlohmann::ordered_json declared = summary_ordered_json(s);
  for (const auto& [key, value] : declared.items()) keys += key + " ";
  EXPECT_EQ(keys, "id account_id folder date from_name from to cc subject snippet seen has_attachment ");
}

TEST(ToolText, LikeHtmlSubjectAndTimeRoutines) {
  EXPECT_EQ(core::escape_like_pattern("\\"), "%\\\\%");
  EXPECT_EQ(core::escape_like_pattern("50%_off"), "%50\\%\\_off%");
  EXPECT_EQ(normalize_subject("RE: Fwd: Offer"), "offer");
  EXPECT_EQ(normalize_subject("Re: RE: re:"), "");
  // A prefix must match whole: "Réf:" is lower-cased with the rest but not stripped.
  EXPECT_EQ(normalize_subject("Réf: x"), "réf: x");
  EXPECT_EQ(normalize_subject("  AW:WG:  tr: Angebot "), "angebot");
  EXPECT_EQ(escape_html_text("a&b <c> \"d\" it's"), "a&amp;b &lt;c&gt; &quot;d&quot; it's");
  // This is the first second of the year 10000, which no longer fits a four-digit year, so the
  // plain number comes back. One second less still prints as a time.
  EXPECT_EQ(rfc3339_or_number(253402300800), "253402300800");
  EXPECT_EQ(rfc3339_or_number(253402300799), "9999-12-31T23:59:59Z");
  db::BatchItem sent, pending;
  sent.state = "sent";
  pending.state = "pending";
  EXPECT_EQ(count_items_in_state({sent, pending, sent}, "sent"), 2);
  EXPECT_EQ(count_items_in_state({sent}, "Sent"), 0);
}

}  // namespace
}  // namespace taveno::mcp::tools
