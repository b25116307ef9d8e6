#pragma once
// Repeating events as the calendar store keeps them: one row per instance inside the window of
// the sync or import that read them, never the rule itself. An instance keeps its event's UID
// with its original start, so the next read of the same calendar writes the same rows again.
// RRULE (through libical's iterator, in the event's own wall-clock time, so a 10:00 meeting stays
// at 10:00 across a daylight-saving change), RDATE and EXDATE are applied, and an instance that
// a RECURRENCE-ID moved or renamed takes that override's values. A server that expanded the
// instances itself sends only overrides: they are stored the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/ical.hpp"

namespace taveno::calendar {

// Unix seconds; an instance belongs to the window when its start lies in [start, end].
struct IcsWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// No event gets more instances than this in one window; a rule that makes more ends there.
inline constexpr std::size_t kMaxInstancesPerEvent = 2000;
// Steps of one rule, before and inside the window, after which its walk ends.
inline constexpr std::size_t kMaxRepeatSteps = 50000;
// A rule that repeats within the day and also filters by date parts is walked unit by unit, so it
// is expanded only over at most this many of its units up to the window's end.
inline constexpr std::int64_t kMaxSubDailyUnits = 200000;

// The window of a file or a mailed invitation, read once: a year back, two years ahead.
IcsWindow import_window(std::int64_t now);

// Why a series has fewer instances than its rule names.
enum class SeriesCut {
  Instances,   // it reached kMaxInstancesPerEvent in the window
  Steps,       // its walk reached kMaxRepeatSteps
  TooFine,     // it repeats within the day over too long a span to walk; only its first date is kept
  Unreadable,  // libical could not read or walk its RRULE; only its first date is kept
};

struct CutSeries {
  std::string uid;
  SeriesCut why;
};

struct ExpandedEvents {
  // Single events as read, and the instances of repeating ones, each under its instance uid.
  std::vector<IcsEvent> events;
  // The UIDs of repeating events, in order: a row under the bare UID is an unexpanded copy that
  // their instances replace, so a feed removes those rows before it writes `events`.
  std::vector<std::string> series;
  // The series that were cut, each once.
  std::vector<CutSeries> cut;
};

// Every event of `text` (as parse_ics_events reads it), repeating ones as their instances in
// `window`. Times without a zone are wall-clock times of `zone`. Never fails; its work per event
// is bounded by the caps above.
ExpandedEvents expand_ics_events(std::string_view text, IcsWindow window, const date::time_zone* zone);
ExpandedEvents expand_ics_events(std::string_view text, IcsWindow window);

// The stored uid of an instance: the UID, "_" and its original start as YYYYMMDDTHHMMSSZ in UTC,
// or as the date YYYYMMDD for an all-day instance.
std::string ics_instance_uid(std::string_view uid, std::int64_t original_start, bool all_day);

// One debug-log line per cut series, the feed's prefix first.
void log_cut_series(std::string_view prefix, const ExpandedEvents& expanded);

}  // namespace taveno::calendar
