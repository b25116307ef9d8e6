#pragma once
// The plain-text scans the CalDAV sync reads server replies with. They look for element names
// followed by ">" rather than parsing XML, so any namespace prefix works and nothing in a reply
// can make them expand entities or follow references.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace taveno::calendar {

inline constexpr std::size_t kCaldavTailChars = 60;

// The trimmed, non-empty texts that directly follow each "<element>" up to the next "<", in
// order. A value in CDATA or an element written with attributes gives nothing.
std::vector<std::string> caldav_hrefs(std::string_view text, std::string_view element);

// The insides of the reply's response elements: the text between one "response>" and the next,
// then on after that one. The views point into `reply`.
std::vector<std::string_view> caldav_response_parts(std::string_view reply);

// A response part names a calendar when its resource type is written empty, with content or
// with attributes: "calendar/", "calendar>" or "calendar ".
bool caldav_is_calendar(std::string_view part);

// A calendar-data value made text again: "&lt;", "&gt;", "&quot;" and "&#13;" first and "&amp;"
// last, so an escaped "&lt;" stays the text "&lt;".
std::string caldav_decode_calendar_data(std::string text);

// The stored calendar's url tail: every character that is not a letter or digit of any script
// made "_", then the last 60 characters.
std::string caldav_url_tail(std::string_view collection_url);

}  // namespace taveno::calendar
