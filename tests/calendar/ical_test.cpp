// The iCalendar reader, the property look-ups and the REPLY writer, with the zone passed in so
// every row runs the same under any TZ.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "calendar/ical.hpp"

namespace taveno::calendar {
namespace {

// Feeds literal iCalendar text to the reader, the look-ups and the writers, and compares the
// answers with epoch seconds and strings fixed in advance. Whole-file tests go through
// parse_ics_events, where unfolding, unescaping and time reading must work together, while the
// smaller tests pin single calls such as parse_ics_time and ics_mailto. The tests share no state
// and can run in any order. Zone names are looked up in the tz database, and locate_zone throws
// for a name it lacks, so the database must hold the zones used here.
const date::time_zone* zone(const char* name) {
  return date::locate_zone(name);
}

// The end line is appended directly, so a body must finish with its own line break or its last
// property would run into END:VEVENT.
std::string vevent(const std::string& body) {
  return "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
}

TEST(IcsReader, LineEndsFoldsAndCase) {
  // Each continuation line starts with two spaces: the first marks the fold and is dropped, the
  // second belongs to the text. That is how "Quarterly", "  wine" and "  tasting" join to
  // "Quarterly wine tasting".
  const std::string crlf =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:one\r\nSUMMARY:Quarterly\r\n  wine\r\n  tasting\r\n"
      "DTSTART:20250314T095000Z\r\nDTEND:20250314T105000Z\r\nLOCATION:Cellar\\, north\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  const std::vector<IcsEvent> want = {
      {"one", "Quarterly wine tasting", "Cellar, north", 1741945800, 1741949400, false}};
  const auto with = [&](const std::string& end) {
    std::string text = crlf;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 2, "\r\n") == 0) {
        out += end;
        // Steps over the line feed of the pair just replaced; without it the feed would be copied
        // after the new line end.
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  // The doubled break puts an empty line between a property and its continuation, so an empty line
  // must not end a fold.
  for (const std::string& text : {crlf, with("\n"), with("\r"), with("\r\n\r\n")}) {
    EXPECT_EQ(parse_ics_events(text, zone("UTC")), want);
  }
  EXPECT_EQ(
      parse_ics_events("begin:vevent\nUID:one\nsummary:Quarterly wine tasting\nLOCATION:Cellar\\, north\n"
                       "DTSTART:20250314T095000Z\nDtEnd:20250314T105000Z\nEnd:VEvent\n",
                       zone("UTC")),
      want);
}

TEST(IcsReader, DropsWhatCannotBePlacedAndKeepsTheRest) {
  // Three of these survive: a, before1970 and b. A second BEGIN:VEVENT discards the event still
  // open, which is why "unfinished" is lost while b is read whole, and the stray END:VEVENT and
  // the UID after it add nothing. The start of b is written with dashes and colons and is still
  // accepted.
  const std::string text = vevent("UID:a\r\nDTSTART:20250101T100000Z\r\n") +  // kept, ends an hour later
                           vevent("SUMMARY:no uid\r\nDTSTART:20250101T100000Z\r\n") +
                           vevent("UID:short\r\nDTSTART:2025011\r\n") +
                           vevent("UID:feb30\r\nDTSTART:20250230T100000Z\r\n") +
                           vevent("UID:hour24\r\nDTSTART:20250101T240000Z\r\n") +
                           vevent("UID:before1970\r\nDTSTART:19691231T235959Z\r\n") +
                           "BEGIN:VEVENT\r\nUID:unfinished\r\nDTSTART:20250101T100000Z\r\n" +
                           vevent(
                               "UID:b\r\nDTSTART:2025-01-01T11:00:00Z\r\nBEGIN:VALARM\r\nSUMMARY:alarm\r\n"
                               "END:VALARM\r\n") +
                           "END:VEVENT\r\nUID:outside\r\n";
  const std::vector<IcsEvent> got = parse_ics_events(text, zone("UTC"));
  ASSERT_EQ(got.size(), 3u);
  // Without DTEND a timed event lasts one hour: 1735725600 + 3600 = 1735729200. The same rule
  // turns the start of -1 into an end of 3599.
  EXPECT_EQ(got[0], (IcsEvent{"a", "", "", 1735725600, 1735729200, false}));
  // A start before 1970 is a start like any other.
  EXPECT_EQ(got[1], (IcsEvent{"before1970", "", "", -1, 3599, false}));
  // No nesting: the alarm's SUMMARY is read as the event's.
  EXPECT_EQ(got[2], (IcsEvent{"b", "alarm", "", 1735729200, 1735732800, false}));
  EXPECT_TRUE(parse_ics_events("", zone("UTC")).empty());
}

TEST(IcsReader, UnescapesText) {
  // Escapes are resolved in one pass from left to right. Both \n and \N become a space, but a
  // doubled backslash yields one backslash and the n after it stays a letter. An unknown escape
  // such as \x and a lone backslash at the end are kept as they are.
  EXPECT_EQ(ics_unescape_text("a\\,b\\;c\\nd\\Ne\\\\nf\\x\\"), "a,b;c d e\\nf\\x\\");
  // The uid is kept exactly as written.
  const auto got = parse_ics_events(vevent("UID: u\\,1 \r\nDTSTART:20250101T100000Z\r\n"), zone("UTC"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].uid, " u\\,1 ");
}

struct TimeRow {
  const char* zone;
  const char* params;
  const char* value;
  // The pair holds the start in epoch seconds and whether the value is a whole day; nullopt means
  // the value names no possible time.
  std::optional<std::pair<std::int64_t, bool>> want;
};

TEST(IcsTime, ZonesDatesAndImpossibleTimes) {
  using P = std::pair<std::int64_t, bool>;
  // 09:50 in New York on this date is four hours behind UTC, so 1741945800 + 14400 = 1741960200;
  // in Berlin it is one hour ahead, giving 1741942200. The trailing z counts in either case, and a
  // Z on the value outranks the zone passed in.
  const std::vector<TimeRow> rows = {
      {"Europe/Berlin", "", "20250314T095000Z", P{1741945800, false}},
      {"Asia/Kolkata", "", "20250314T095000z", P{1741945800, false}},
      // A zone named on the line wins over the computer's.
      {"Europe/Berlin", "TZID=America/New_York", "20250314T095000", P{1741960200, false}},
      {"UTC", "TZID=\"W. Europe Standard Time\"", "20250314T095000", P{1741942200, false}},
      {"America/New_York", "X-A=1;TZID=Europe/Berlin", "20250314T095000", P{1741942200, false}},
      // An unknown zone name, and no zone at all, are the computer's local time.
      {"Europe/Berlin", "TZID=Mars/Olympus", "20250314T095000", P{1741942200, false}},
      {"America/New_York", "TZID=Mars/Olympus", "20250314T095000", P{1741960200, false}},
      {"Asia/Kolkata", "", "20250314T095000", P{1741926000, false}},
      {"UTC", "", "20250314T095000", P{1741945800, false}},
      // Whole days are the same UTC midnight wherever the computer is.
      {"Europe/Berlin", "VALUE=DATE", "20250501", P{1746057600, true}},
      {"America/New_York", "value=date", "20250501", P{1746057600, true}},
      {"Asia/Kolkata", "", "20250501", P{1746057600, true}},
      {"UTC", "", " 20250501 ", P{1746057600, true}},
      // A wall-clock time that does not exist, or occurs twice, is read as UTC.
      {"Europe/Berlin", "", "20250330T023000", P{1743301800, false}},
      {"Europe/Berlin", "", "20251026T023000", P{1761445800, false}},
      {"UTC", "TZID=Europe/Berlin", "20250330T023000", P{1743301800, false}},
      {"UTC", "", "2025-03-14T09:50:00Z", P{1741945800, false}},
      {"UTC", "", "20250230", std::nullopt},
      {"UTC", "", "20250101T240000", std::nullopt},
      {"UTC", "", "20250101T236000", std::nullopt},
      {"UTC", "", "2025011", std::nullopt},
      {"UTC", "", "19691231T235959Z", P{-1, false}},
  };
  for (const TimeRow& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + row.params + " " + row.value);
    EXPECT_EQ(parse_ics_time(row.params, row.value, zone(row.zone)), row.want);
  }
}

TEST(IcsTime, AllDayEventWithoutEndIsOneDayInEveryZone) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Asia/Kolkata", "UTC"}) {
    SCOPED_TRACE(name);
    const auto got = parse_ics_events(vevent("UID:d\r\nDTSTART;VALUE=DATE:20250501\r\n"), zone(name));
    ASSERT_EQ(got.size(), 1u);
    // A whole day without DTEND gets 86400 seconds instead of the hour a timed event gets:
    // 1746057600 + 86400 = 1746144000.
    EXPECT_EQ(got[0], (IcsEvent{"d", "", "", 1746057600, 1746144000, true}));
  }
}

TEST(IcsProperty, FindsTheFirstLineOfANameAcrossFoldsAndBlankLines) {
  const std::string text =
      "BEGIN:VCALENDAR\r\n\r\nMETHOD:REQUEST\r\nORGANIZER;CN=\"Ben: Sales\":MAILTO:Ben.Sales@Example.test\r\n"
      "SUMMARY:Long\r\n  title\r\nSUMMARY:second\r\nDTSTART;TZID=Europe/Berlin:20250314T095000 \r\n";
  // The value begins after the first colon of the line, even one inside quotes, so part of the CN
  // comes along. ics_mailto copes with that by searching for "mailto:" in any case and taking what
  // follows it.
  EXPECT_EQ(ics_property(text, "organizer"), "Sales\":MAILTO:Ben.Sales@Example.test");
  EXPECT_EQ(ics_mailto(*ics_property(text, "organizer")), "Ben.Sales@Example.test");
  EXPECT_EQ(ics_property(text, "SUMMARY"), "Long title");
  // One space after the break is the fold mark alone, so the words join without a gap.
  EXPECT_EQ(ics_property("SUMMARY:Long\n title", "summary"), "Longtitle");
  // The whole line is returned with its parameters, unfolded and trimmed at the end, in the form
  // ics_reply_text takes for its start and end.
  EXPECT_EQ(ics_property_line(text, "DTSTART"), "DTSTART;TZID=Europe/Berlin:20250314T095000");
  EXPECT_EQ(ics_property(text, "UID"), std::nullopt);
  // A line of the right name but without a colon is passed over, and the search goes on to the
  // next.
  EXPECT_EQ(ics_property("X;A=1\r\nX:value", "x"), "value");
}

TEST(IcsProperty, MailtoAddresses) {
  // Blanks and surrounding quotes are trimmed, but a comma-separated list comes back whole; it is
  // not cut to its first address.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"mailto:anna@example.test", "anna@example.test"},
      {"  MailTo: \"anna@example.test\"\t", "anna@example.test"},
      {"CN=x:mailto:a@x.test,b@y.test", "a@x.test,b@y.test"},
      {"  plain@example.test ", "plain@example.test"},
      {"mailto:", ""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(ics_mailto(in), want) << in;
}

TEST(IcsReply, WritesEveryLineUnchanged) {
  // The summary goes in with its backslash already present and comes out with just that one, so
  // callers must pass text that is already escaped.
  EXPECT_EQ(ics_reply_text("uid-1", "20250314T095000Z", "ben@example.test", "ACCEPTED", "anna@example.test",
                           "Planning\\, Q2", "3", "DTSTART;TZID=Europe/Berlin:20250314T095000",
                           "DTEND;TZID=Europe/Berlin:20250314T105000"),
            "BEGIN:VCALENDAR\r\nPRODID:-//TavenoDesk//EN\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\n"
            "UID:uid-1\r\nDTSTAMP:20250314T095000Z\r\nORGANIZER:mailto:ben@example.test\r\n"
            "ATTENDEE;PARTSTAT=ACCEPTED:mailto:anna@example.test\r\nSUMMARY:Planning\\, Q2\r\nSEQUENCE:3\r\n"
            "DTSTART;TZID=Europe/Berlin:20250314T095000\r\nDTEND;TZID=Europe/Berlin:20250314T105000\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n");
  // Empty start and end lines are left out altogether, whereas an empty uid still gets its "UID:"
  // line. The full reply has 15 lines, so 13 remain.
  const std::string short_reply = ics_reply_text("", "s", "o", "DECLINED", "a", "S", "0", "", "");
  EXPECT_TRUE(short_reply.ends_with("SEQUENCE:0\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")) << short_reply;
  std::size_t lines = 0;
  for (std::size_t at = short_reply.find("\r\n"); at != std::string::npos;
       at = short_reply.find("\r\n", at + 2))
    ++lines;
  EXPECT_EQ(lines, 13u);
}

TEST(IcsStamp, WritesUtcOrTheFixedFallback) {
  EXPECT_EQ(ics_utc_stamp(0), "19700101T000000Z");
  EXPECT_EQ(ics_utc_stamp(1741945800), "20250314T095000Z");
  EXPECT_EQ(ics_utc_stamp(253402300799), "99991231T235959Z");
  // One second past the end of year 9999 the year would need five digits and break the fixed width
  // of the stamp, so the fallback is written instead.
  EXPECT_EQ(ics_utc_stamp(253402300800), "20200101T000000Z");
  EXPECT_EQ(ics_utc_stamp(INT64_MIN), "20200101T000000Z");
}

}  // namespace
}  // namespace taveno::calendar
