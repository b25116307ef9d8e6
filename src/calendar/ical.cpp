/*
 * Reads iCalendar text into events and single properties, and writes the text of a reply to an
 * invitation. Event reading runs through read_ics_components, which unfolds the text into lines,
 * fills one open component at a time and closes it at END:VEVENT, with parse_ics_time turning each
 * start and end into Unix seconds. Property look-ups take a separate path: first_property_line
 * does its own unfolding and hands matching lines to a callback until one yields a value. Nothing
 * is kept between calls, and unreadable input gives an empty result or a fallback.
 */
#include "calendar/ical.hpp"

#include <chrono>
#include <exception>

#include <date/date.h>
#include <date/tz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "core/integers.hpp"
#include "core/text.hpp"
#include "platform/local_zone.hpp"

namespace taveno::calendar {

namespace {

// Changes only a to z, so the bytes of UTF-8 text stay intact and the result does not depend on
// the locale.
char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only the line is folded to upper case, so the prefix has to be passed in upper case already.
bool starts_with_upper(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_upper(line[i]) != prefix[i]) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// The reader's lines: split at every CR and every LF on its own, empty pieces dropped, then
// continuation pieces (a leading blank or tab) joined to the line before without that one
// character.
std::vector<std::string> unfolded_lines(std::string_view text) {
  // Because empty pieces are dropped, a CRLF needs no case of its own: "SUMMARY:Tea\r\n m" splits
  // into "SUMMARY:Tea", "" and " m", and the result is the one line "SUMMARY:Team".
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      // A continuation piece with no line before it is kept as a line of its own, since back() on
      // an empty vector is undefined.
      if ((piece.front() == ' ' || piece.front() == '\t') && !lines.empty()) {
        lines.back().append(piece.substr(1));
      } else {
        lines.emplace_back(piece);
      }
    }
    // At the last piece end equals text.size(), so this step moves start past the size and ends
    // the loop.
    start = end + 1;
  }
  return lines;
}

// The first TZID parameter decides the result, even when its zone is unknown. Null means that no
// usable zone was named, and ics_wall_zone then takes its fallback.
const date::time_zone* named_zone(std::string_view params) {
  std::size_t start = 0;
  while (start <= params.size()) {
    std::size_t end = params.find(';', start);
    if (end == std::string_view::npos) end = params.size();
    std::string_view param = params.substr(start, end - start);
    start = end + 1;
    if (param.size() < 5 || !equals_ignoring_case(param.substr(0, 5), "TZID=")) continue;
    std::string name(core::trim_white_space(param.substr(5)));
    // A parameter value may stand in double quotes, which are not part of the zone name.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.empty()) return nullptr;
    // locate_zone throws for a name it does not know. That is no failure yet, as the name may
    // still be a Windows one.
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
    }
    // Outlook and Exchange write their own zone names ("W. Europe Standard Time").
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString id;
    // Region "001" asks for the world-wide default of a Windows zone, so "W. Europe Standard Time"
    // becomes "Europe/Berlin".
    icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(name), "001", id, status);
    if (U_FAILURE(status) || id.isEmpty()) return nullptr;
    std::string iana;
    id.toUTF8String(iana);
    try {
      return date::locate_zone(iana);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return nullptr;
}

// The caller has to make sure that pos + count lies within the string and that it holds only
// digits. For "20240315", position 4 and count 2 give 3.
int digits_at(const std::string& digits, std::size_t pos, std::size_t count) {
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) v = v * 10 + (digits[pos + i] - '0');
  return v;
}

// Calls `take` with each unfolded content line whose property name is `name` (ASCII case
// ignored), in order, until it answers a value.
template <class Take>
std::optional<std::string> first_property_line(std::string_view text, std::string_view name, Take take) {
  // Unfold: a line break (CRLF or LF) directly followed by a blank or a tab goes, with that one
  // character.
  std::string unfolded;
  unfolded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The break and its blank are skipped as a unit, and the bounds test comes first so that a CR
    // near the end of the text never reads past it.
    if (c == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
        (text[i + 2] == ' ' || text[i + 2] == '\t')) {
      i += 2;
      continue;
    }
    if (c == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      i += 1;
      continue;
    }
    unfolded.push_back(c);
  }
  std::size_t start = 0;
  while (start < unfolded.size()) {
    std::size_t end = unfolded.find('\n', start);
    if (end == std::string::npos) end = unfolded.size();
    // The view points into the local unfolded buffer, so a callback has to answer with its own
    // copy.
    std::string_view line(unfolded.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The name ends at the first ";" or ":", and the whole of it is compared, so a search for
    // "DTSTART" finds "DTSTART;TZID=..." but not "DTSTARTX:...".
    const std::size_t cut = line.find_first_of(";:");
    if (cut == std::string_view::npos) continue;
    if (!equals_ignoring_case(line.substr(0, cut), name)) continue;
    if (std::optional<std::string> value = take(line)) return value;
  }
  return std::nullopt;
}

}  // namespace

// Works on the digits alone, so separators do not matter. "20240315T093000" has the day start
// 1710460800 and, with 09:30 added, 1710495000 as UTC. In Europe/Berlin, one hour ahead on that
// date, the result is 1710491400.
std::optional<std::pair<std::int64_t, bool>> parse_ics_time(std::string_view params, std::string_view value,
                                                            const date::time_zone* zone) {
  value = core::trim_white_space(value);
  bool all_day = false;
  std::size_t start = 0;
  while (start <= params.size()) {
    std::size_t end = params.find(';', start);
    if (end == std::string_view::npos) end = params.size();
    if (equals_ignoring_case(params.substr(start, end - start), "VALUE=DATE")) all_day = true;
    start = end + 1;
  }
  // Some writers leave out VALUE=DATE, so eight characters without a "T", such as "20240315",
  // count as a date too.
  if (!all_day && value.size() == 8 && value.find('T') == std::string_view::npos) all_day = true;
  const bool utc = !value.empty() && (value.back() == 'Z' || value.back() == 'z');
  std::string digits;
  for (char c : value) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() < 8) return std::nullopt;
  const date::year_month_day ymd{date::year{digits_at(digits, 0, 4)},
                                 date::month{static_cast<unsigned>(digits_at(digits, 4, 2))},
                                 date::day{static_cast<unsigned>(digits_at(digits, 6, 2))}};
  int h = 0;
  int m = 0;
  int s = 0;
  if (digits.size() >= 14) {
    h = digits_at(digits, 8, 2);
    m = digits_at(digits, 10, 2);
    s = digits_at(digits, 12, 2);
  }
  // This has to come before sys_days, whose result means nothing for an invalid date. February 30
  // is refused here, and so is a leap second written as 60.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  const auto days = date::sys_days(ymd).time_since_epoch();
  const std::int64_t day_start = std::chrono::duration_cast<std::chrono::seconds>(days).count();
  // A date-only value is a calendar day, not an instant: the same midnight in every zone, as the
  // calendar screens and the Google copies place whole days.
  if (all_day) return std::make_pair(day_start, true);
  const std::int64_t digits_as_utc = day_start + h * 3600 + m * 60 + s;
  // A closing "Z" is tested before the zone look-up and therefore wins over a TZID on the same
  // line.
  if (utc) return std::make_pair(digits_as_utc, false);
  const date::time_zone* wall_zone = ics_wall_zone(params, zone);
  if (wall_zone == nullptr) return std::make_pair(digits_as_utc, false);
  const date::local_seconds wall{std::chrono::seconds(digits_as_utc)};
  const date::local_info info = wall_zone->get_info(wall);
  // At a daylight-saving change the wall-clock time names no instant, or two: the digits as UTC
  // are the nearest reading that never fails.
  if (info.result != date::local_info::unique) return std::make_pair(digits_as_utc, false);
  // The offset is local time minus UTC, so it is subtracted: zones east of Greenwich give an
  // earlier instant.
  return std::make_pair(digits_as_utc - info.first.offset.count(), false);
}

std::optional<std::pair<std::int64_t, bool>> parse_ics_time(std::string_view params, std::string_view value) {
  return parse_ics_time(params, value, platform::local_time_zone());
}

// `current` holds a value only between BEGIN:VEVENT and END:VEVENT. An event that is never closed
// is not returned.
std::vector<IcsComponent> read_ics_components(std::string_view text, const date::time_zone* zone) {
  std::vector<IcsComponent> found;
  std::optional<IcsComponent> current;
  for (const std::string& line : unfolded_lines(text)) {
    if (starts_with_upper(line, "BEGIN:VEVENT")) {
      // A second BEGIN:VEVENT before the END discards what was gathered and starts again with an
      // empty component.
      current.emplace();
      continue;
    }
    if (starts_with_upper(line, "END:VEVENT")) {
      if (!current) continue;
      IcsComponent done = std::move(*current);
      current.reset();
      IcsEvent& event = done.event;
      // An end of 0 stands for no readable DTEND. The event then lasts one day or one hour: an
      // all-day start of 1710460800 ends at 1710547200.
      if (event.end_ts == 0) event.end_ts = event.start_ts + (event.all_day ? 86400 : 3600);
      // A birthday from 1965 is as real as one from 1975: any readable start counts.
      if (!event.uid.empty() && !done.start.value.empty()) found.push_back(std::move(done));
      continue;
    }
    // Lines outside an event are skipped. A VTIMEZONE block, for one, has DTSTART and RRULE lines
    // of its own that must not reach an event.
    if (!current) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name_part(line.data(), colon);
    const std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
    const std::size_t semi = name_part.find(';');
    // Without a ";" semi is npos, and substr(0, npos) takes the whole name part.
    const std::string name = upper(name_part.substr(0, semi));
    const std::string_view params =
        semi == std::string_view::npos ? std::string_view{} : name_part.substr(semi + 1);
    IcsEvent& event = current->event;
    if (name == "UID") {
      event.uid = std::string(value);
    } else if (name == "SUMMARY") {
      event.summary = ics_unescape_text(value);
    } else if (name == "LOCATION") {
      event.location = ics_unescape_text(value);
    } else if (name == "DTSTART") {
      if (auto t = parse_ics_time(params, value, zone)) {
        event.start_ts = t->first;
        event.all_day = t->second;
        // Stored only once the time has been read, because END:VEVENT takes a filled start value
        // as proof of a readable start. start_ts cannot serve for that, as 0 is also the valid
        // start 1970-01-01 00:00 UTC.
        current->start = {std::string(params), std::string(value)};
      }
    } else if (name == "DTEND") {
      // An unreadable end changes nothing, so the default length set at END:VEVENT applies if no
      // other end was read.
      if (auto t = parse_ics_time(params, value, zone)) event.end_ts = t->first;
    } else if (name == "RRULE") {
      current->rrule = std::string(core::trim_white_space(value));
    } else if (name == "RDATE") {
      current->rdates.push_back({std::string(params), std::string(value)});
    } else if (name == "EXDATE") {
      current->exdates.push_back({std::string(params), std::string(value)});
    } else if (name == "SEQUENCE") {
      current->sequence = core::parse_decimal_integer(core::trim_white_space(value)).value_or(0);
    } else if (name == "RECURRENCE-ID") {
      current->recurrence_id = IcsTimeText{std::string(params), std::string(value)};
    }
  }
  return found;
}

// An instance that overrides one of a series comes back as an entry of its own beside the series,
// since the recurrence id is dropped here.
std::vector<IcsEvent> parse_ics_events(std::string_view text, const date::time_zone* zone) {
  std::vector<IcsEvent> events;
  for (IcsComponent& component : read_ics_components(text, zone))
    events.push_back(std::move(component.event));
  return events;
}

// The result is null when no zone is named and the fallback is null too; parse_ics_time then reads
// the digits as UTC.
const date::time_zone* ics_wall_zone(std::string_view params, const date::time_zone* fallback) {
  const date::time_zone* named = named_zone(params);
  return named != nullptr ? named : fallback;
}

std::vector<IcsEvent> parse_ics_events(std::string_view text) {
  return parse_ics_events(text, platform::local_time_zone());
}

std::string ics_unescape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A backslash as the last character has nothing to escape and is kept.
    if (c == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      if (next == 'n' || next == 'N') {
        out.push_back(' ');
        ++i;
        continue;
      }
      // Taking both characters at once keeps an escaped backslash from starting another escape:
      // two backslashes and an "n" become one backslash and an "n", not a blank.
      if (next == ',' || next == ';' || next == '\\') {
        out.push_back(next);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> ics_property_line(std::string_view text, std::string_view name) {
  return first_property_line(text, name, [](std::string_view line) -> std::optional<std::string> {
    return std::string(core::trim_white_space(line));
  });
}

std::optional<std::string> ics_property(std::string_view text, std::string_view name) {
  // The value starts after the line's first ":", even when that ":" stands inside a quoted
  // parameter; a line of the name without any ":" holds no value and the look-up goes on.
  return first_property_line(text, name, [](std::string_view line) -> std::optional<std::string> {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(core::trim_white_space(line.substr(colon + 1)));
  });
}

// The search covers the whole value, so text in front of the first "mailto:" is dropped. Only the
// ends are stripped; characters within the address stay as they are.
std::string ics_mailto(std::string_view value) {
  for (std::size_t i = 0; i + 7 <= value.size(); ++i) {
    if (!equals_ignoring_case(value.substr(i, 7), "mailto:")) continue;
    std::string_view address = core::trim_white_space(value.substr(i + 7));
    // The parameter is unsigned because plain char may be signed, and bytes of 128 and above would
    // then compare as negative. Below 33 lie the blank and the control characters.
    auto strip = [](unsigned char c) { return c == '"' || c < 33 || c > 126; };
    while (!address.empty() && strip(static_cast<unsigned char>(address.front()))) address.remove_prefix(1);
    while (!address.empty() && strip(static_cast<unsigned char>(address.back()))) address.remove_suffix(1);
    return std::string(address);
  }
  return std::string(core::trim_white_space(value));
}

std::string ics_utc_stamp(std::int64_t seconds) {
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kEnd = 253402300800;    // 10000-01-01T00:00:00Z
  // Outside this range the year does not fit the four digits of the stamp, so a fixed, well-formed
  // one is returned. Within it, 1710491400 gives "20240315T083000Z".
  if (seconds < kFirst || seconds >= kEnd) return "20200101T000000Z";
  const date::sys_seconds t{std::chrono::seconds(seconds)};
  return date::format("%Y%m%dT%H%M%SZ", t);
}

// start_line and end_line are whole property lines with their names, in the form ics_property_line
// returns; the other arguments are bare values placed after a name written here.
std::string ics_reply_text(std::string_view uid, std::string_view stamp, std::string_view organizer,
                           std::string_view partstat, std::string_view attendee, std::string_view summary,
                           std::string_view sequence, std::string_view start_line,
                           std::string_view end_line) {
  std::string out;
  auto line = [&out](std::string_view a, std::string_view b = {}, std::string_view c = {},
                     std::string_view d = {}) { out.append(a).append(b).append(c).append(d).append("\r\n"); };
  line("BEGIN:VCALENDAR");
  line("PRODID:-//TavenoDesk//EN");
  line("VERSION:2.0");
  line("METHOD:REPLY");
  line("BEGIN:VEVENT");
  line("UID:", uid);
  line("DTSTAMP:", stamp);
  line("ORGANIZER:mailto:", organizer);
  line("ATTENDEE;PARTSTAT=", partstat, ":mailto:", attendee);
  line("SUMMARY:", summary);
  line("SEQUENCE:", sequence);
  // An empty argument would otherwise leave a blank line inside the event.
  if (!start_line.empty()) line(start_line);
  if (!end_line.empty()) line(end_line);
  line("END:VEVENT");
  line("END:VCALENDAR");
  return out;
}

}  // namespace taveno::calendar
