#pragma once
// The desk's own small iCalendar reader and the REPLY writer. The reader is lenient on purpose:
// invitations and server exports arrive with every kind of line end, folding and casing, and an
// event that can be placed in time is worth more than a strict refusal. It knows VEVENT blocks
// and five of their properties, never nests and never expands recurrences. Everything here is a
// pure function: the zone for times written without "Z" is an argument, and the short forms take
// the computer's own zone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace date {
class time_zone;
}

namespace taveno::calendar {

// One VEVENT as read. In a list from parse_ics_events the uid is never empty and the start was
// readable; a start before 1970 is a negative start_ts.
struct IcsEvent {
  std::string uid;       // exactly as written after the first ":" (not trimmed, not unescaped)
  std::string summary;   // unescaped; empty when absent
  std::string location;  // unescaped; empty when absent
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
  bool all_day = false;
  bool operator==(const IcsEvent&) const = default;
};

// Every VEVENT of `text` (any number of VCALENDARs or bare VEVENT blocks) in the order of their
// END:VEVENT lines. Never fails. A repeating event comes back once, at its first date; the feeds
// store its instances through expand_ics_events (calendar/recurrence.hpp).
std::vector<IcsEvent> parse_ics_events(std::string_view text, const date::time_zone* zone);
std::vector<IcsEvent> parse_ics_events(std::string_view text);

// A time property as written: the parameter text of its line and its value.
struct IcsTimeText {
  std::string params;
  std::string value;
};

// One VEVENT with what says when it repeats, for the expansion of its instances.
struct IcsComponent {
  IcsEvent event;
  IcsTimeText start;                         // DTSTART
  std::string rrule;                         // the last RRULE value; empty when none
  std::vector<IcsTimeText> rdates;           // every RDATE line (a value may list several times)
  std::vector<IcsTimeText> exdates;          // every EXDATE line, likewise
  std::optional<IcsTimeText> recurrence_id;  // set on an instance that overrides one of a series
  // SEQUENCE: the organiser's revision of the event; 0 when absent or unreadable.
  std::int64_t sequence = 0;
};

// The VEVENTs of parse_ics_events, each with its repeat properties.
std::vector<IcsComponent> read_ics_components(std::string_view text, const date::time_zone* zone);

// The zone in which a time line's digits are a wall-clock time: the one its TZID names when the
// tz database or ICU's Windows names know it, else `fallback`.
const date::time_zone* ics_wall_zone(std::string_view params, const date::time_zone* fallback);

// A DTSTART or DTEND value with the parameter text of its line (between the name's first ";" and
// the first ":"): (Unix seconds, all-day) or nothing when the digits make no valid time.
// A date without a time is 00:00 UTC of that date, so a day stays the same day in every zone.
// A time ending in "Z" is UTC; one with a TZID the tz database or ICU's Windows names know is a
// wall-clock time there; any other is a wall-clock time of `zone`. A wall-clock time that does
// not exist or occurs twice in its zone is read as UTC.
std::optional<std::pair<std::int64_t, bool>> parse_ics_time(std::string_view params, std::string_view value,
                                                            const date::time_zone* zone);
std::optional<std::pair<std::int64_t, bool>> parse_ics_time(std::string_view params, std::string_view value);

// TEXT escapes decoded in one pass: "\n" and "\N" become a blank, "\,", "\;" and "\\" their
// character; anything else stays as written.
std::string ics_unescape_text(std::string_view value);

// The trimmed value (after the line's first ":") of the first unfolded content line whose
// property name is `name` (ASCII case ignored), or nothing. Values are not unescaped.
std::optional<std::string> ics_property(std::string_view text, std::string_view name);
// The whole first such line, trimmed.
std::optional<std::string> ics_property_line(std::string_view text, std::string_view name);

// The address of an ORGANIZER or ATTENDEE value: what follows "mailto:" (case ignored) with
// quotes and anything but printable ASCII stripped from both ends, else the trimmed value.
std::string ics_mailto(std::string_view value);

// Unix seconds as YYYYMMDDTHHMMSSZ in UTC; "20200101T000000Z" for a time outside the years
// 0000 to 9999.
std::string ics_utc_stamp(std::int64_t seconds);

// The REPLY that answers an invitation: 13 to 15 CRLF lines with the arguments inserted as
// given (never folded or escaped); the start and end lines are left out when empty.
std::string ics_reply_text(std::string_view uid, std::string_view stamp, std::string_view organizer,
                           std::string_view partstat, std::string_view attendee, std::string_view summary,
                           std::string_view sequence, std::string_view start_line, std::string_view end_line);

}  // namespace taveno::calendar
