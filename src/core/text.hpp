#pragma once
// Unicode-aware text helpers shared across the desk. Texts are UTF-8 byte strings; where a
// text holds invalid UTF-8, every offending byte counts as one character of its own, so no
// helper here ever fails or splits a valid sequence.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taveno::core {

// One character read from a UTF-8 text.
struct Utf8Char {
  char32_t code_point = 0;  // U+FFFD for an invalid byte
  std::size_t length = 0;   // bytes taken: 1..4; 1 for an invalid byte; 0 only at the end
  bool valid = false;       // false when the byte at `pos` starts no well-formed sequence
};

// Reads the character that starts at byte `pos` (pos < text.size()). Overlong forms,
// surrogates, values above U+10FFFF and cut-off sequences are invalid: one byte, U+FFFD.
Utf8Char decode_utf8_char(std::string_view text, std::size_t pos) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// The code points of `text`; each invalid byte becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

// Appends the UTF-8 form of `cp`; surrogates and values above U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// `text` with each invalid byte replaced by U+FFFD; valid text comes back unchanged.
std::string replace_invalid_utf8(std::string_view text);

// Number of characters (code points of valid sequences plus invalid bytes).
std::size_t count_chars(std::string_view text) noexcept;

// The longest prefix of `text` holding at most `max_chars` characters; never splits a sequence.
std::string_view cut_chars(std::string_view text, std::size_t max_chars) noexcept;

// The Unicode White_Space property (ICU u_isUWhiteSpace).
bool is_white_space(char32_t cp) noexcept;

// The pieces of `text` between runs of white space, empty pieces dropped. The views point into `text`.
// With `max_pieces`, the first that many only; the text after them is not looked at.
std::vector<std::string_view> split_white_space(std::string_view text,
                                                std::size_t max_pieces = static_cast<std::size_t>(-1));

// The pieces joined with `separator` between them.
std::string join(const std::vector<std::string_view>& pieces, std::string_view separator);

// Splits at white space and joins with one blank: collapses runs and trims both ends.
std::string collapse_white_space(std::string_view text);

// `text` without white space at its start, its end, or both. The view points into `text`.
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;
std::string_view trim_white_space(std::string_view text) noexcept;
// The same trimmed text as a string of its own.
std::string trimmed(std::string_view text);

// True for a missing text and for one that holds nothing but white space.
bool is_blank(const std::optional<std::string>& text) noexcept;

// An ASCII letter or digit: A-Z, a-z, 0-9; every byte of a multi-byte character is neither.
constexpr bool is_ascii_alnum(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// ASCII a-z raised; every other byte unchanged.
std::string ascii_upper(std::string_view text);
// Equal when ASCII letter case is ignored; every other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// A LIKE pattern that finds `text` literally anywhere in a column: every backslash, "%" and "_"
// preceded by a backslash, the whole between two "%". Compare with LIKE ? ESCAPE '\'.
std::string escape_like_pattern(std::string_view text);

// The text in double quotes for a diagnostic message: quotes, backslashes, line ends and tabs
// escaped, other control characters as \u{hex}.
std::string debug_quoted(std::string_view text);

// Replaces every occurrence of `from` (non-empty) in `text`, scanning left to right; replaced
// text is never scanned again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// `text` with every occurrence of any non-empty secret, however short, replaced by "[hidden]",
// in one scan from the left: at each place the longest matching secret wins, and the
// replacement is never scanned again.
std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets);

// Full Unicode lower-casing in the root locale, whatever the user's locale, for comparing
// addresses, names and folder names. Invalid UTF-8 sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

// Full upper case in the root locale: one character may become several ("ß" gives "SS").
// Invalid UTF-8 sequences become U+FFFD.
std::string unicode_upper(std::string_view text);

// `text` with CR, LF, tab and other control characters written as \r, \n, \t, \xHH, so a value
// from outside can never start a line of its own in the debug log.
std::string escape_for_log(std::string_view text);

// Whether `text` holds CR, LF or NUL: a value that would end a protocol line or header early.
bool holds_line_break_or_nul(std::string_view text) noexcept;

// A letter or a digit in any script (ICU u_isalnum).
bool is_letter_or_digit(char32_t cp) noexcept;

}  // namespace taveno::core
