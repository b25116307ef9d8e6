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
#include <limits>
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
// Steps of one rule's walk, after which it ends. A daily, weekly or finer rule starts its walk
// just before the window, however long ago its DTSTART lies (one with COUNT only when it has no
// BY parts, so that every step it skips is one instance of its count).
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

// What one read holds of one UID: its single event (or the copies of it one file repeats), or
// the instances of its series in the window.
struct HeldUid {
  std::string uid;
  // The highest SEQUENCE among its components: the organiser's latest revision wins.
  std::int64_t sequence = 0;
  bool series = false;
  // Its events are events[first, first + count).
  std::size_t first = 0;
  std::size_t count = 0;
};

struct ExpandedEvents {
  // The window the series were expanded over.
  IcsWindow window;
  // Single events as read, and the instances of repeating ones, each under its instance uid,
  // grouped by UID in the order of `held`.
  std::vector<IcsEvent> events;
  // Every UID the read holds, in order of first appearance. What a calendar stores of these
  // UIDs becomes exactly what the read holds of them.
  std::vector<HeldUid> held;
  // The series that were cut, each once.
  std::vector<CutSeries> cut;
  // Instances left out by keep_at_most.
  std::size_t skipped = 0;
};

// At most this many events are stored from one .ics file, one invitation mail, one scan of an
// account's invitations and one CalDAV sync of an account.
inline constexpr std::size_t kMaxStoredInstances = 20000;

// Keeps the first `limit` events of the read, in order; the UID at the bound keeps what fits and
// the UIDs after it are no longer held (what a calendar stores of them stays as it is). What was
// left out is added to `skipped`.
void keep_at_most(ExpandedEvents& read, std::size_t limit);

// One read made of several, for UIDs that come in more than one (an invitation and its updates):
// each UID as the read with its highest SEQUENCE holds it, the earlier read on a tie (the scan
// reads the newest mail first). The window is the first read's.
ExpandedEvents latest_of(const std::vector<ExpandedEvents>& reads);

// Every event of `text` (as parse_ics_events reads it), repeating ones as their instances in
// `window`, at most `max_events` of them as keep_at_most keeps them (the rest only counted in
// `skipped`). Times without a zone are wall-clock times of `zone`. Never fails; its work per event
// is bounded by the caps above.
ExpandedEvents expand_ics_events(std::string_view text, IcsWindow window, const date::time_zone* zone,
                                 std::size_t max_events = std::numeric_limits<std::size_t>::max());
ExpandedEvents expand_ics_events(std::string_view text, IcsWindow window,
                                 std::size_t max_events = std::numeric_limits<std::size_t>::max());

// The stored uid of an instance: the UID, "_" and its original start as YYYYMMDDTHHMMSSZ in UTC,
// or as the date YYYYMMDD for an all-day instance.
std::string ics_instance_uid(std::string_view uid, std::int64_t original_start, bool all_day);

// One debug-log line per cut series, the feed's prefix first.
void log_cut_series(std::string_view prefix, const ExpandedEvents& expanded);

}  // namespace taveno::calendar
