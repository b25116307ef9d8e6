/*
 * Decodes, cuts, trims, folds and escapes UTF-8 text, with ICU supplying the Unicode properties
 * and case rules. decode_utf8_char is the base: counting, cutting, splitting and trimming advance
 * by the length it returns, which is at least one byte inside the text, so their loops end on
 * malformed input too. The ASCII and escaping helpers work on bytes instead, because in UTF-8 a
 * byte below 0x80 is not part of a longer character. Trimming, cutting and splitting return views,
 * so the caller's text has to outlive the result.
 */
#include "core/text.hpp"

#include <cstdio>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace taveno::core {

Utf8Char decode_utf8_char(std::string_view text, std::size_t pos) noexcept {
  // Length 0 would stall a loop that adds it to its position, so callers test pos < text.size()
  // first.
  if (pos >= text.size()) return {0, 0, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  // Taking one byte only lets decoding resume at the very next byte, which may start a valid
  // character.
  const Utf8Char invalid{0xFFFD, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, F5 and above only values past U+10FFFF, and 80 to
  // BF are continuation bytes; they all fall through to invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // A cut-off sequence is given up byte by byte: E2 82 at the end of a text counts as two invalid
  // characters.
  if (text.size() - pos < len) return invalid;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 gives 0, below the three-byte minimum,
  // ED A0 80 gives the surrogate D800, and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_char(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is enough room for the code points.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_char(text, pos);
    out.push_back(c.code_point);
    pos += c.length;
  }
  return out;
}

std::string replace_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Each replaced byte grows to three, so the spare 16 bytes cover eight of them before the string
  // has to grow.
  out.reserve(text.size() + 16);
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_char(text, pos);
    if (c.valid)
      out.append(text.substr(pos, c.length));
    else
      out += "\xEF\xBF\xBD";
    pos += c.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replacing the value here keeps the output well-formed whatever number is passed in.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // The reverse of decoding: 0x20AC splits into 2, 0x02 and 0x2C and gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_utf8_char(text, pos).length;
  return n;
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) noexcept {
  std::size_t pos = 0;
  // Whole characters are stepped over, so the cut falls between two of them: two characters of
  // "aé!" are three bytes.
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) pos += decode_utf8_char(text, pos).length;
  return text.substr(0, pos);
}

bool is_white_space(char32_t cp) noexcept {
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

namespace {

// True when a white-space character starts at `pos`; its byte length goes to `len`.
bool white_space_at(std::string_view text, std::size_t pos, std::size_t& len) noexcept {
  const Utf8Char c = decode_utf8_char(text, pos);
  len = c.length;
  return c.valid && is_white_space(c.code_point);
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text, std::size_t max_pieces) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size() && pieces.size() < max_pieces) {
    std::size_t len = 0;
    if (white_space_at(text, pos, len)) {
      // Empty pieces are skipped because `start` has moved past the previous white space: in "a
      // b" the second blank finds pos equal to start.
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      start = pos + len;
    }
    pos += len;
  }
  // The last piece has no white space behind it to close it, so it is added here.
  if (pos > start && pieces.size() < max_pieces) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

std::string join(const std::vector<std::string_view>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.append(separator);
    out.append(pieces[i]);
  }
  return out;
}

std::string collapse_white_space(std::string_view text) {
  return join(split_white_space(text), " ");
}

namespace {

// A printable ASCII byte is a whole character of its own, never white space: a text that starts
// (or ends) with one has nothing to trim there, and ids and addresses almost always do.
bool printable_ascii(char c) noexcept {
  return c > 0x20 && c < 0x7f;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) noexcept {
  if (!text.empty() && printable_ascii(text.front())) return text;
  std::size_t pos = 0;
  std::size_t len = 0;
  while (pos < text.size() && white_space_at(text, pos, len)) pos += len;
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  if (!text.empty() && printable_ascii(text.back())) return text;
  // Walk forwards (UTF-8 cannot be decoded reliably backwards when it holds invalid bytes),
  // remembering where the last non-white character ended.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 0;
    const bool white = white_space_at(text, pos, len);
    pos += len;
    // Only a non-white character moves `end`. In "a b " it goes to 1 and then 3, which keeps the
    // inner blank; a text of white space alone leaves it at 0. An invalid byte counts as non-white
    // and is kept.
    if (!white) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_white_space_end(trim_white_space_start(text));
}

std::string trimmed(std::string_view text) {
  return std::string(trim_white_space(text));
}

bool is_blank(const std::optional<std::string>& text) noexcept {
  return !text || trim_white_space(*text).empty();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters lie outside A-Z, so valid UTF-8 stays valid.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  // Equal sizes are also what keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '%';
  for (char c : text) {
    // The backslash is the escape character and so needs escaping itself: 50%_a becomes %50\%\_a%.
    // An empty text gives two "%", which match any text.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  bool changed = false;
  while (true) {
    // The scan goes on behind each hit by from.size(), which is why `from` must not be empty. Hits
    // do not overlap: replacing "aa" in "aaa" by "b" gives "ba".
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // Without a hit the text is left alone and nothing is allocated.
  if (!changed) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> longest_first;
  for (const std::string& secret : secrets)
    if (!secret.empty()) longest_first.push_back(secret);
  // find_if takes the first match, so the order decides. With "abc" and "abcdef" as secrets,
  // "abcdef1" becomes "[hidden]1"; the shorter one first would leave "def1" readable.
  std::sort(longest_first.begin(), longest_first.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto hit = std::find_if(longest_first.begin(), longest_first.end(),
                            [&](std::string_view secret) { return text.substr(pos).starts_with(secret); });
    if (hit == longest_first.end()) {
      out += text[pos++];
    } else {
      // The marker goes to `out` while the scan reads `text`, so a secret such as "hid" cannot
      // match inside it.
      out += "[hidden]";
      pos += hit->size();
    }
  }
  return out;
}

namespace {

icu::UnicodeString icu_from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string icu_to_utf8(const icu::UnicodeString& wide) {
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Plain ASCII, most addresses and subjects, lowers as ASCII does under the root locale.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(text);
  icu::UnicodeString wide = icu_from_utf8(text);
  // The root locale keeps the result the same on each machine; under Turkish rules "I" would lower
  // to a dotless i.
  wide.toLower(icu::Locale::getRoot());
  return icu_to_utf8(wide);
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString wide = icu_from_utf8(text);
  wide.toUpper(icu::Locale::getRoot());
  return icu_to_utf8(wide);
}

bool is_letter_or_digit(char32_t cp) noexcept {
  return u_isalnum(static_cast<UChar32>(cp)) != 0;
}

bool holds_line_break_or_nul(std::string_view text) noexcept {
  // The explicit length 3 brings the NUL into the set; without it the view would end there and
  // hold just CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string escape_for_log(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // As a signed char, bytes from 0x80 up would be negative and pass for control characters;
    // unsigned, they are copied and multi-byte characters stay whole. Escape, 0x1B, is written as
    // \x1b.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace taveno::core
