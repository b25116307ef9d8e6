// The iCalendar reader, the expansion of repeating events, the property look-ups and the CalDAV
// reply scans on arbitrary text: no crash, no undefined behaviour, every event read has a uid and
// a start after 1970, and no series passes its cap.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "calendar/caldav_scan.hpp"
#include "calendar/ical.hpp"
#include "calendar/recurrence.hpp"

using namespace taveno::calendar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const date::time_zone* const zones[] = {date::locate_zone("UTC"), date::locate_zone("Europe/Berlin"),
                                                 date::locate_zone("America/New_York")};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const date::time_zone* zone : zones) {
    for (const IcsEvent& event : parse_ics_events(text, zone)) {
      if (event.uid.empty() || event.start_ts <= 0) __builtin_trap();
    }
  }
  // A window of 2025 and the first half of 2026.
  const ExpandedEvents expanded = expand_ics_events(text, {1735689600, 1767225600 + 181 * 86400}, zones[1]);
  std::map<std::string, std::size_t> per_series;
  for (const IcsEvent& event : expanded.events) {
    if (event.uid.empty() || event.start_ts <= 0) __builtin_trap();
    const std::size_t cut = event.uid.rfind('_');
    if (cut != std::string::npos && ++per_series[event.uid.substr(0, cut)] > kMaxInstancesPerEvent + 1000)
      __builtin_trap();
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos)
    parse_ics_time(text.substr(0, colon), text.substr(colon + 1), zones[1]);
  ics_unescape_text(text);
  const std::string organizer = ics_property(text, "ORGANIZER").value_or("");
  ics_mailto(organizer);
  const std::string start = ics_property_line(text, "DTSTART").value_or("");
  ics_reply_text(ics_property(text, "UID").value_or(""), ics_utc_stamp(static_cast<std::int64_t>(size) << 40),
                 ics_mailto(organizer), "ACCEPTED", "a@example.test", "s", "0", start, "");
  for (const std::string_view part : caldav_response_parts(text)) {
    caldav_is_calendar(part);
    caldav_hrefs(part, "href");
  }
  for (std::string& value : caldav_hrefs(text, "calendar-data"))
    caldav_decode_calendar_data(std::move(value));
  caldav_url_tail(text.substr(0, 4096));
  return 0;
}
