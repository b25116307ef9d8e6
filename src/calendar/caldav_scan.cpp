/*
 * Stateless text helpers that cut a server reply into parts, test and search them for values, and
 * turn text and URLs into the forms the store keeps.
 */
#include "calendar/caldav_scan.hpp"

#include "core/text.hpp"

namespace taveno::calendar {

std::vector<std::string> caldav_hrefs(std::string_view text, std::string_view element) {
  std::vector<std::string> values;
  // Without the "<" the needle also hits closing tags: in "<d:href>/a/</d:href>" the first hit
  // yields "/a/", the second only the blank text before the next tag, dropped below as empty.
  const std::string needle = std::string(element) + ">";
  std::size_t from = 0;
  for (;;) {
    const std::size_t hit = text.find(needle, from);
    if (hit == std::string_view::npos) break;
    const std::size_t start = hit + needle.size();
    const std::size_t end = text.find('<', start);
    if (end == std::string_view::npos) break;
    const std::string_view value = core::trim_white_space(text.substr(start, end - start));
    if (!value.empty()) values.emplace_back(value);
    from = end;
  }
  return values;
}

std::vector<std::string_view> caldav_response_parts(std::string_view reply) {
  constexpr std::string_view kMark = "response>";
  std::vector<std::string_view> parts;
  std::size_t at = reply.find(kMark);
  while (at != std::string_view::npos) {
    const std::size_t inner = at + kMark.size();
    const std::size_t end = reply.find(kMark, inner);
    if (end == std::string_view::npos) break;
    parts.push_back(reply.substr(inner, end - inner));
    // Marks pair up as opening and closing tag, so the search resumes past the closing one;
    // "<d:response>X</d:response>" gives "X</d:", and an unpaired last mark gives nothing.
    at = reply.find(kMark, end + kMark.size());
  }
  return parts;
}

bool caldav_is_calendar(std::string_view part) {
  return part.find("calendar/") != std::string_view::npos ||
         part.find("calendar>") != std::string_view::npos || part.find("calendar ") != std::string_view::npos;
}

std::string caldav_decode_calendar_data(std::string text) {
  core::replace_all(text, "&lt;", "<");
  core::replace_all(text, "&gt;", ">");
  core::replace_all(text, "&quot;", "\"");
  // Dropped, not decoded, so a line ending sent as "&#13;" plus newline becomes a bare newline.
  core::replace_all(text, "&#13;", "");
  core::replace_all(text, "&amp;", "&");
  return text;
}

std::string caldav_url_tail(std::string_view collection_url) {
  std::u32string kept;
  for (char32_t cp : core::decode_utf8(collection_url))
    kept.push_back(core::is_letter_or_digit(cp) ? cp : U'_');
  // Counts code points, not bytes, so the cut never splits a character: 75 lose their first 15.
  if (kept.size() > kCaldavTailChars) kept.erase(0, kept.size() - kCaldavTailChars);
  std::string out;
  for (char32_t cp : kept) core::append_utf8(out, cp);
  return out;
}

}  // namespace taveno::calendar
