// Repeating events as stored instances: wall-clock times across daylight-saving changes,
// EXDATE, RDATE, UNTIL and moved instances, what a server expanded itself, and rules that would
// make endless or endlessly searched series, which end at their caps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "calendar/recurrence.hpp"

namespace taveno::calendar {
namespace {

using namespace date::literals;

// Counts seconds from 1970 without any time zone, negative for earlier dates. The hour and minute
// are simply added, so the same sum also serves at(), which reads it as a wall clock.
std::int64_t utc(date::year_month_day day, int h, int m = 0) {
  return std::chrono::duration_cast<std::chrono::seconds>(date::sys_days(day).time_since_epoch()).count() +
         h * 3600 + m * 60;
}
// The instant of a wall-clock time in a zone.
std::int64_t at(const char* zone, date::year_month_day day, int h, int m = 0) {
  // The same count of seconds, now typed as local time, so that the zone's offset is still to be
  // applied. Berlin 10:00 on 18 February 2025 goes in as 10:00 and comes out as the instant 09:00
  // UTC.
  const date::local_seconds wall{std::chrono::seconds(utc(day, h, m))};
  // A wall-clock time that a clock change skips or repeats makes zoned_seconds throw, so expected
  // times built here must keep clear of the switch hour.
  return date::zoned_seconds(zone, wall).get_sys_time().time_since_epoch().count();
}
// Gives "2025-03-05 14:00", date and time with one blank between. The monthly test relies on that
// width: substr(11) leaves just the "14:00".
std::string local(const char* zone, std::int64_t t) {
  return date::format("%F %R", date::zoned_seconds(zone, date::sys_seconds{std::chrono::seconds(t)}));
}

// 13 February to 13 July 2025: Europe and North America both move their clocks inside.
const IcsWindow kWindow{utc(2025_y / 2 / 13, 0), utc(2025_y / 7 / 13, 0)};
// Looked up during static initialisation, so a missing time zone database throws before any test
// runs. Date-times in the bodies below name their zone by TZID or a trailing Z; only bare dates
// such as 20250320 carry none.
const date::time_zone* const kUtc = date::locate_zone("UTC");

// The end line is appended directly, so a body must close its last property with its own CRLF.
// Without it END:VEVENT would run into that property's value.
std::string vevent(const std::string& body) {
  return "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
}
// "uid" for a single event, "uid*" for a series, each with its count of events.
std::vector<std::string> held(const ExpandedEvents& read) {
  // Read order is kept, so the comparisons also pin the order of the UIDs. A series of 21 events
  // at revision 0 reads "standup* 21 seq 0".
  std::vector<std::string> out;
  for (const HeldUid& h : read.held)
    out.push_back(h.uid + (h.series ? "*" : "") + " " + std::to_string(h.count) + " seq " +
                  std::to_string(h.sequence));
  return out;
}
std::vector<std::string> uids(const ExpandedEvents& read) {
  std::vector<std::string> out;
  for (const IcsEvent& e : read.events) out.push_back(e.uid);
  return out;
}

TEST(Recurrence, AWeeklyMeetingStaysAtItsLocalTimeAcrossTheClockChange) {
  const ExpandedEvents got = expand_ics_events(
      "BEGIN:VCALENDAR\r\n" +
          vevent("UID:standup\r\nSUMMARY:Standup\r\nDTSTART;TZID=Europe/Berlin:20240827T100000\r\n"
                 "DTEND;TZID=Europe/Berlin:20240827T101500\r\nRRULE:FREQ=WEEKLY\r\n") +
          "END:VCALENDAR\r\n",
      kWindow, kUtc);
  // The expected starts come from walking the calendar and asking for 10:00 in Berlin on each
  // Tuesday, without the recurrence rule. 13 July is walked too although the window closes at its
  // midnight; it is a Sunday, so it adds nothing. 18 February to 8 July gives 21 Tuesdays.
  std::vector<std::int64_t> tuesdays;
  for (date::sys_days d = date::sys_days(2025_y / 2 / 13); d <= date::sys_days(2025_y / 7 / 13);
       d += date::days(1))
    if (date::weekday(d) == date::Tuesday)
      tuesdays.push_back(at("Europe/Berlin", date::year_month_day(d), 10));
  // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
  ASSERT_EQ(got.events.size(), tuesdays.size());
  for (std::size_t i = 0; i < tuesdays.size(); ++i) {
    SCOPED_TRACE(local("Europe/Berlin", got.events[i].start_ts));
    EXPECT_EQ(got.events[i].start_ts, tuesdays[i]);
    EXPECT_EQ(got.events[i].end_ts, tuesdays[i] + 900);
    // An instance's UID is the series UID, an underscore and its start in UTC, so the suffix
    // shifts by an hour at the clock change while the local time does not.
    EXPECT_EQ(got.events[i].uid, "standup_" + ics_utc_stamp(tuesdays[i]));
    EXPECT_EQ(got.events[i].summary, "Standup");
  }
  // 10:00 in Berlin is 09:00 UTC before the change and 08:00 after it.
  EXPECT_EQ(got.events.front().uid, "standup_20250218T090000Z");
  EXPECT_EQ(got.events.back().uid, "standup_20250708T080000Z");
  // The rule has no end and began in August 2024, yet the count covers just the instances inside
  // the window.
  EXPECT_EQ(held(got), std::vector<std::string>{"standup* " + std::to_string(tuesdays.size()) + " seq 0"});
  // Ending at the window's edge is not a cut; cut is for series stopped for one of the SeriesCut
  // reasons.
  EXPECT_TRUE(got.cut.empty());
}

TEST(Recurrence, AMonthlyCountSkipsItsExdateAndTakesTheMovedInstance) {
  // The fifth falls in the window five times, March to July. The EXDATE removes April, and the
  // second VEVENT, tied to the series by the same UID and its RECURRENCE-ID, replaces May.
  const std::string text =
      vevent(
          "UID:stock\r\nSUMMARY:Stock count\r\nDTSTART;TZID=America/New_York:20241105T140000\r\n"
          "DTEND;TZID=America/New_York:20241105T150000\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=5\r\n"
          "EXDATE;TZID=America/New_York:20250405T140000\r\nLOCATION:Back room\r\n") +
      vevent(
          "UID:stock\r\nRECURRENCE-ID;TZID=America/New_York:20250505T140000\r\n"
          "SUMMARY:Stock count (moved)\r\nDTSTART;TZID=America/New_York:20250506T090000\r\n"
          "DTEND;TZID=America/New_York:20250506T100000\r\n");
  const ExpandedEvents got = expand_ics_events(text, kWindow, kUtc);
  std::vector<std::string> seen;
  for (const IcsEvent& e : got.events)
    seen.push_back(e.uid + " " + e.summary + " " + local("America/New_York", e.start_ts) + "-" +
                   local("America/New_York", e.end_ts).substr(11) + " " + e.location);
  // The moved instance keeps the UID of its original slot, 5 May 14:00 in New York or 18:00 UTC,
  // while its times are those of 6 May. Its location is empty because the replacement has no
  // LOCATION and takes none from the series. March ends in 190000Z because New York is still on
  // winter time on the fifth.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "stock_20250305T190000Z Stock count 2025-03-05 14:00-15:00 Back room",
                      "stock_20250505T180000Z Stock count (moved) 2025-05-06 09:00-10:00 ",
                      "stock_20250605T180000Z Stock count 2025-06-05 14:00-15:00 Back room",
                      "stock_20250705T180000Z Stock count 2025-07-05 14:00-15:00 Back room",
                  }));
}

TEST(Recurrence, UntilRdateAndDateExdates) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> uids;
  };
  // The yearly rule ends in 2024, so just its RDATE of 20 June 2025 is left; the one in 2030 lies
  // past the window. COUNT=5 covers 1 to 5 March and the EXDATE day still uses up one, leaving
  // four. UNTIL at 08:00 UTC is 10:00 in Berlin, the start on 3 July itself, and that instance is
  // kept. The period on 17 June repeats the rule's second date and appears once, and the one on 11
  // June sorts between the rule's two.
  const Case cases[] = {
      {"a yearly day that ended, and one more date",
       "UID:fest\r\nDTSTART;VALUE=DATE:20200601\r\nRRULE:FREQ=YEARLY;UNTIL=20240601\r\n"
       "RDATE;VALUE=DATE:20250620,20300101\r\n",
       {"fest_20250620"}},
      {"a daily count with a day taken out",
       "UID:d\r\nDTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\nEXDATE;VALUE=DATE:20250303\r\n",
       {"d_20250301T090000Z", "d_20250302T090000Z", "d_20250304T090000Z", "d_20250305T090000Z"}},
      {"UNTIL in UTC ends a zoned series on its last day",
       "UID:u\r\nDTSTART;TZID=Europe/Berlin:20250701T100000\r\nRRULE:FREQ=DAILY;UNTIL=20250703T080000Z\r\n",
       {"u_20250701T080000Z", "u_20250702T080000Z", "u_20250703T080000Z"}},
      {"RDATE periods and an instant that repeats the rule",
       "UID:p\r\nDTSTART:20250610T120000Z\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n"
       "RDATE;VALUE=PERIOD:20250617T120000Z/PT1H,20250611T070000Z/20250611T080000Z\r\n",
       {"p_20250610T120000Z", "p_20250611T070000Z", "p_20250617T120000Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExpandedEvents got = expand_ics_events(vevent(c.body), kWindow, kUtc);
    // This local name hides the helper uids() within the loop, so the list is built by hand.
    std::vector<std::string> uids;
    for (const IcsEvent& e : got.events) uids.push_back(e.uid);
    EXPECT_EQ(uids, c.uids);
    ASSERT_EQ(got.held.size(), 1u);
    // An event counts as a series whether its dates come from an RRULE, an RDATE or both.
    EXPECT_TRUE(got.held[0].series);
    EXPECT_TRUE(got.cut.empty());
  }
}

// Each of these returns at once; without the caps the first would store a billion rows and the
// others would keep libical searching until the year 2582.
TEST(Recurrence, RulesThatNeverEndStopAtTheirCaps) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t instances;
    // Empty means the series was read to its end and must not be reported as cut.
    std::optional<SeriesCut> why;
  };
  // The daily count from 1850 would run into 2123, so the window does hold dates, but the steps
  // run out first and nothing is stored. Two cases still yield one instance: their DTSTART lies
  // inside the window and is kept although the rule gives nothing usable. The daily rule for 30
  // February started in 2020, outside the window, so it yields none, and its search finishes
  // without a cut.
  const Case cases[] = {
      {"a second-by-second rule inside the window",
       "UID:bomb\r\nDTSTART:20250301T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=1000000000\r\n",
       kMaxInstancesPerEvent, SeriesCut::Instances},
      {"the same rule started long before the window, walked from the window",
       "UID:bomb\r\nDTSTART:20240101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=1000000000\r\n",
       kMaxInstancesPerEvent, SeriesCut::Instances},
      {"a count with BY parts must be walked from its DTSTART: from 1850 it runs out of steps",
       "UID:x\r\nDTSTART:18500101T000000Z\r\nRRULE:FREQ=DAILY;COUNT=100000;BYHOUR=0\r\n", 0,
       SeriesCut::Steps},
      {"minutes on a day that does not exist",
       "UID:x\r\nDTSTART:20250215T100000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30\r\n", 1,
       SeriesCut::TooFine},
      {"days on a day that does not exist",
       "UID:x\r\nDTSTART:20200101T100000Z\r\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30\r\n", 0, std::nullopt},
      {"a rule libical cannot read", "UID:x\r\nDTSTART:20250301T100000Z\r\nRRULE:FREQ=FORTNIGHTLY\r\n", 1,
       SeriesCut::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExpandedEvents got = expand_ics_events(vevent(c.body), kWindow, kUtc);
    EXPECT_EQ(got.events.size(), c.instances);
    if (c.why) {
      // Needed before cut[0] is read; one series reports one reason.
      ASSERT_EQ(got.cut.size(), 1u);
      EXPECT_EQ(got.cut[0].why, *c.why);
    } else {
      EXPECT_TRUE(got.cut.empty());
    }
  }
  // Takes the first case by position, so that case must stay at the head of the table.
  const ExpandedEvents bomb = expand_ics_events(vevent(cases[0].body), kWindow, kUtc);
  EXPECT_EQ(bomb.events.front().uid, "bomb_20250301T000000Z");
  // The stored instances are the earliest ones without gaps: one per second from midnight, so the
  // last starts the cap minus one seconds later.
  EXPECT_EQ(bomb.events.back().start_ts,
            utc(2025_y / 3 / 1, 0) + static_cast<std::int64_t>(kMaxInstancesPerEvent) - 1);
}

TEST(Recurrence, InstancesAServerExpandedAndSingleEventsPassThrough) {
  // None of these VEVENTs has an RRULE. Those with a RECURRENCE-ID are instances whose series is
  // absent, and they are named after that ID rather than their start: the second "weekly" starts
  // at 13:00 but keeps the 09:00 slot in its UID.
  const std::string text =
      vevent(
          "UID:weekly\r\nRECURRENCE-ID:20250304T090000Z\r\nSUMMARY:Weekly\r\nDTSTART:20250304T090000Z\r\n") +
      vevent(
          "UID:weekly\r\nRECURRENCE-ID:20250311T090000Z\r\nSUMMARY:Weekly, "
          "later\r\nDTSTART:20250311T130000Z\r\n") +
      vevent("UID:once\r\nSUMMARY:Once\r\nDTSTART:20300101T090000Z\r\n") +
      vevent("UID:allday\r\nRECURRENCE-ID;VALUE=DATE:20250401\r\nDTSTART;VALUE=DATE:20250402\r\n");
  const ExpandedEvents got = expand_ics_events(text, kWindow, kUtc);
  std::vector<std::string> seen;
  for (const IcsEvent& e : got.events)
    seen.push_back(e.uid + " " + local("UTC", e.start_ts) + " " + e.summary);
  // A single event is kept wherever it lies; instances are kept in the window.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"weekly_20250304T090000Z 2025-03-04 09:00 Weekly",
                                      "weekly_20250311T090000Z 2025-03-11 13:00 Weekly, later",
                                      "once 2030-01-01 09:00 Once", "allday_20250401 2025-04-02 00:00 "}));
  // Both "weekly" instances fall under one plain UID. "allday" is marked as a series with a single
  // event, since its RECURRENCE-ID alone makes it one.
  EXPECT_EQ(held(got), (std::vector<std::string>{"weekly* 2 seq 0", "once 1 seq 0", "allday* 1 seq 0"}));
  // With the last argument true the suffix is the bare date, without a time or Z.
  EXPECT_EQ(ics_instance_uid("a@b", utc(2025_y / 4 / 1, 0), true), "a@b_20250401");
}

// However long ago a series began, the window shows its dates: from 1850, 1950 or 1965, a
// yearly birthday, every second Monday on its own weeks, a count that runs into the window or
// ended before it, and an hourly rule from 2020 that would have spent its steps on the years
// between.
TEST(Recurrence, SeriesFromLongAgoReachTheWindow) {
  // Every date from `first` on, `step` days apart, that lies in the window: the rule walked in full.
  auto every = [](const std::string& uid, date::sys_days first, int step, int hour, int count = 0) {
    // Counts from the first date, also through those before the window, as COUNT does; handing in
    // a later start together with a count would give wrong dates.
    std::vector<std::string> out;
    int n = 0;
    for (date::sys_days d = first; utc(date::year_month_day(d), hour) <= kWindow.end; d += date::days(step)) {
      // A count of 0 means no limit; the left side then fails first and n stays untouched.
      if (count > 0 && ++n > count) break;
      const std::int64_t t = utc(date::year_month_day(d), hour);
      if (t >= kWindow.start) out.push_back(uid + "_" + ics_utc_stamp(t));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> uids;
  };
  // The starts lie on both sides of 1970, where timestamps turn negative. The fortnightly rule
  // must keep its phase from 2 January 1950, which puts its first Monday in the window on 17
  // February, not the 10th or 24th. A count of 27450 days ends on 25 February 2025 and leaves 13
  // instances; 27000 ends on 3 December 2023 and leaves none. The plain daily rules can be walked
  // from the window's first day, since a step of one has no phase.
  const Case cases[] = {
      {"a yearly birthday from 1965",
       "UID:b65\r\nDTSTART;VALUE=DATE:19650320\r\nRRULE:FREQ=YEARLY\r\n",
       {"b65_20250320"}},
      {"and one from 1975",
       "UID:b75\r\nDTSTART;VALUE=DATE:19750320\r\nRRULE:FREQ=YEARLY\r\n",
       {"b75_20250320"}},
      {"daily from 1850", "UID:d\r\nDTSTART:18500101T090000Z\r\nRRULE:FREQ=DAILY\r\n",
       every("d", date::sys_days(2025_y / 2 / 13), 1, 9)},
      {"daily from the last day of 1969",
       "UID:d69\r\nDTSTART:19691231T090000Z\r\nRRULE:FREQ=DAILY\r\nEXDATE:20250214T090000Z\r\n",
       [&] {
         std::vector<std::string> v = every("d69", date::sys_days(2025_y / 2 / 13), 1, 9);
         // Index 0 is 13 February, so this drops the 14th, the day named by the EXDATE.
         v.erase(v.begin() + 1);
         return v;
       }()},
      {"every second Monday from 1950",
       "UID:w\r\nDTSTART:19500102T100000Z\r\nRRULE:FREQ=WEEKLY;INTERVAL=2\r\n",
       every("w", date::sys_days(1950_y / 1 / 2), 14, 10)},
      {"a daily count from 1950 that runs into the window",
       "UID:c\r\nDTSTART:19500101T120000Z\r\nRRULE:FREQ=DAILY;COUNT=27450\r\n",
       every("c", date::sys_days(1950_y / 1 / 1), 1, 12, 27450)},
      {"a daily count from 1950 that ended before it",
       "UID:e\r\nDTSTART:19500101T120000Z\r\nRRULE:FREQ=DAILY;COUNT=27000\r\n",
       {}},
      {"monthly from 1850",
       "UID:m\r\nDTSTART:18500105T140000Z\r\nRRULE:FREQ=MONTHLY\r\n",
       {"m_20250305T140000Z", "m_20250405T140000Z", "m_20250505T140000Z", "m_20250605T140000Z",
        "m_20250705T140000Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExpandedEvents got = expand_ics_events(vevent(c.body), kWindow, kUtc);
    EXPECT_EQ(uids(got), c.uids);
    EXPECT_TRUE(got.cut.empty());
  }
  // A single event of 1969 is an event like any other.
  const ExpandedEvents once =
      expand_ics_events(vevent("UID:o\r\nDTSTART:19690720T201700Z\r\n"), kWindow, kUtc);
  ASSERT_EQ(once.events.size(), 1u);
  // 165 days before 1970 less 20 hours and 17 minutes: 14256000 - 73020 seconds, with a minus
  // sign. The event lies far outside the window and is kept because it is single.
  EXPECT_EQ(once.events[0].start_ts, -14182980);

  const ExpandedEvents hourly =
      expand_ics_events(vevent("UID:h\r\nDTSTART:20200101T003000Z\r\nRRULE:FREQ=HOURLY\r\n"), kWindow, kUtc);
  // The window's 150 days hold 3600 half-past marks, so this case needs kMaxInstancesPerEvent to
  // stay below that.
  ASSERT_EQ(hourly.events.size(), kMaxInstancesPerEvent);
  // The first instance kept is the window's first, so none of the cap went to the years since
  // 2020.
  EXPECT_EQ(hourly.events.front().uid, "h_20250213T003000Z");
  ASSERT_EQ(hourly.cut.size(), 1u);
  EXPECT_EQ(hourly.cut[0].why, SeriesCut::Instances);
}

// The bound on one read keeps the first events in order and stops holding the UIDs it left
// out; of several reads each UID comes from its latest revision, the newest mail on a tie.
TEST(Recurrence, ABoundOnTheReadAndTheLatestRevisionOfEachUid) {
  ExpandedEvents read =
      expand_ics_events(vevent("UID:a\r\nDTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n") +
                            vevent("UID:b\r\nDTSTART:20250401T090000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\n") +
                            vevent("UID:c\r\nDTSTART:20250501T090000Z\r\n"),
                        kWindow, kUtc);
  // Trims in place. Of six events, three of a, two of b and one of c, the first four stay: b's
  // count drops to 1, c loses its only event and its held entry, and skipped becomes 2.
  keep_at_most(read, 4);
  EXPECT_EQ(held(read), (std::vector<std::string>{"a* 3 seq 0", "b* 1 seq 0"}));
  EXPECT_EQ(uids(read).back(), "b_20250401T090000Z");
  EXPECT_EQ(read.skipped, 2u);

  // Builds one mail's read of the same two-week meeting. The start goes into the instance UIDs, so
  // two revisions at different hours share none of them.
  auto meeting = [](const char* seq, const char* start, const char* summary) {
    return expand_ics_events(vevent(std::string("UID:m\r\nSEQUENCE:") + seq + "\r\nSUMMARY:" + summary +
                                    "\r\nDTSTART:" + start + "\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n"),
                             kWindow, kUtc);
  };
  struct Case {
    const char* name;
    std::vector<ExpandedEvents> reads;  // newest mail first
    std::string summary;
    // UID of the first instance, which shows that the start too comes from the chosen revision.
    std::string first;
  };
  // The higher SEQUENCE wins wherever it stands in the list; position decides just between equal
  // ones, where the earlier entry is the newer mail.
  const Case cases[] = {
      {"an update read before the invitation",
       {meeting("1", "20250303T110000Z", "Moved"), meeting("0", "20250303T100000Z", "First")},
       "Moved",
       "m_20250303T110000Z"},
      {"an invitation mailed again after its update",
       {meeting("0", "20250303T100000Z", "First"), meeting("2", "20250303T110000Z", "Moved")},
       "Moved",
       "m_20250303T110000Z"},
      {"two mails of one revision: the newest",
       {meeting("1", "20250303T120000Z", "Newest"), meeting("1", "20250303T110000Z", "Older")},
       "Newest",
       "m_20250303T120000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExpandedEvents got = latest_of(c.reads);
    // Two, not four: the losing revision's instances are dropped as a whole. Merging by instance
    // UID would keep both sets, since their hours differ.
    ASSERT_EQ(got.events.size(), 2u);
    EXPECT_EQ(got.events[0].summary, c.summary);
    EXPECT_EQ(got.events[0].uid, c.first);
    ASSERT_EQ(got.held.size(), 1u);
  }
}

}  // namespace
}  // namespace taveno::calendar
