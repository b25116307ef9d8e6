/*
 * Reads JSON text by moving a cursor over it, turns values into C++ types and reports failures as
 * JsonReadError with a line and column. The cursor does not own the text: peek names the kind of
 * the next value, and the read, skip and pass-over methods consume it from the shared position
 * pos_. Containers are walked by begin_object or begin_array, then next_key or next_element until
 * it returns false, with expect_colon between key and value. The free functions build on this to
 * index command arguments, read whole documents and split arrays, and each finishes with
 * expect_end so nothing may follow the value.
 */
#include "db/json_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/json_record.hpp"

namespace taveno::db {

namespace {

// Every failure text of the reader. The record-rule texts are built around the fixed words below;
// callers and the page tell failures apart by these words, so they change only together.
enum Fault : int {
  // The values index kFaultTexts, so an entry is added, removed or moved in both lists at once;
  // kFaultCount stays last because it sizes the array.
  kExpectedValue,
  kEofValue,
  kEofObject,
  kEofList,
  kEofString,
  kExpectedColon,
  kExpectedListComma,
  kExpectedObjectComma,
  kKeyMustBeString,
  kTrailingComma,
  kExpectedIdent,
  kInvalidEscape,
  kInvalidNumber,
  kInvalidCodePoint,
  kInvalidUtf8,
  kControlCharacter,
  kNumberOutOfRange,
  kTrailingCharacters,
  kRecursionLimit,
  kFaultCount
};

// In the order of Fault. One text too few would still compile and leave an empty text at the end,
// while one too many does not compile.
constexpr std::array<std::string_view, kFaultCount> kFaultTexts = {
    "expected value",
    "EOF while parsing a value",
    "EOF while parsing an object",
    "EOF while parsing a list",
    "EOF while parsing a string",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "key must be a string",
    "trailing comma",
    "expected ident",
    "invalid escape",
    "invalid number",
    "invalid unicode code point",
    "invalid UTF-8 in string",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "number out of range",
    "trailing characters",
    "recursion limit exceeded",
};

// Pieces of the record-rule texts. Put together they read, for example, "invalid type: null,
// expected a string" or "missing field `email`".
constexpr std::string_view kMissingField = "missing field ";
constexpr std::string_view kDuplicateField = "duplicate field ";
constexpr std::string_view kInvalidType = "invalid type: ";
constexpr std::string_view kInvalidValue = "invalid value: ";
constexpr std::string_view kInvalidLength = "invalid length ";
constexpr std::string_view kExpected = ", expected ";
constexpr std::string_view kFewerElements = "fewer elements in array";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string backquoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

// A string as the failure texts show it: in double quotes, with quotes, backslashes and control
// characters escaped as JSON writes them.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    // The unsigned copy matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
    // there, pass the test below 0x20 and index kHex out of range.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Shortest text that reads back, with ".0" when it would otherwise look like an integer.
std::string float_text(double d) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string out(buf.data(), res.ptr);
  // 5.0 comes out of to_chars as "5" and becomes "5.0", while "0.5" and "1e+20" are left alone.
  // The 'n' keeps ".0" off "inf" and "nan".
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

std::string number_found(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Signed:
      return "integer " + backquoted(std::to_string(n.i));
    case JsonNumber::Kind::Unsigned:
      return "integer " + backquoted(std::to_string(n.u));
    case JsonNumber::Kind::Floating:
      break;
  }
  return "floating point " + backquoted(float_text(n.d));
}

// For a decimal spelling that does not fit the target type: whether its magnitude is above 1
// (so it overflows) rather than below (so it underflows to zero).
bool spelled_above_one(std::string_view text) {
  // Works on the spelling alone, as no floating type can hold the value: it finds the power of ten
  // of the first non-zero digit, then adds the written exponent. "123e-400" gives 2 - 400 = -398,
  // so false; "0.001e5" gives -3 + 5 = 2, so true.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::int64_t magnitude = 0;  // decimal exponent of the first non-zero digit
  bool seen_digit = false;
  std::int64_t int_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    // Leading zeros do not count as digits of the magnitude.
    if (seen_digit || text[i] != '0') {
      seen_digit = true;
      ++int_digits;
    }
  }
  if (seen_digit) {
    magnitude = int_digits - 1;
  } else if (i < text.size() && text[i] == '.') {
    std::int64_t k = 0;
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      ++k;
      if (text[i] != '0') {
        seen_digit = true;
        // The k-th digit after the point stands for 10^-k, so in "0.001" the digit 1 gives -3.
        magnitude = -k;
        break;
      }
    }
  }
  // Nothing but zeros in the digits: the value is zero whatever the exponent says.
  if (!seen_digit) return false;
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t e = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Once e reaches a thousand million, further digits are dropped. That keeps e below 10^10,
      // so a very long exponent cannot overflow it.
      if (e < 1'000'000'000) e = e * 10 + (text[i] - '0');
    }
    magnitude += negative ? -e : e;
  }
  return magnitude >= 0;
}

}  // namespace

JsonReadError::JsonReadError(std::string reason, std::size_t line, std::size_t column, ErrorPosition where)
    : reason_(std::move(reason)), line_(line), column_(column) {
  text_ = reason_;
  if (where == ErrorPosition::Appended) {
    text_ += " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  }
}

// The size is checked before any byte is read, so an oversized text fails with the limit in its
// message and no parsing work done.
JsonCursor::JsonCursor(std::string_view text, ErrorPosition where, std::size_t max_bytes)
    : text_(text), where_(where) {
  if (text.size() > max_bytes) fail("JSON text longer than " + std::to_string(max_bytes) + " bytes");
}

void JsonCursor::fail(std::string reason) const {
  // Line and column are only needed on failure, so they are counted here, not per byte.
  std::size_t line = 1;
  std::size_t column = 0;
  if (pos_ > 0) {
    std::size_t last = pos_ - 1;
    std::size_t line_start = 0;  // index just after the last line feed at or before `last`
    for (std::size_t i = 0; i <= last; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    column = last + 1 - line_start;
  }
  throw JsonReadError(std::move(reason), line, column, where_);
}

void JsonCursor::fail_syntax(int fault) const {
  fail(std::string(kFaultTexts[static_cast<std::size_t>(fault)]));
}

void JsonCursor::skip_whitespace() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Skips whitespace but leaves the value itself unread, so it can be called repeatedly. Only the
// first byte is looked at: "nul" is reported as Null and fails later, in read_literal.
JsonCursor::Next JsonCursor::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) fail_syntax(kEofValue);
  switch (text_[pos_]) {
    case 'n':
      return Next::Null;
    case 't':
    case 'f':
      return Next::Boolean;
    case '"':
      return Next::String;
    case '{':
      return Next::Object;
    case '[':
      return Next::Array;
    default:
      break;
  }
  if (text_[pos_] == '-' || is_digit(text_[pos_])) return Next::Number;
  ++pos_;
  fail_syntax(kExpectedValue);
}

// Does not look beyond the word. In "nullx" the x is left for whoever reads next, which fails
// there on a missing comma, a missing bracket or trailing characters.
void JsonCursor::read_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) fail_syntax(kEofValue);
    ++pos_;
    if (text_[pos_ - 1] != c) fail_syntax(kExpectedIdent);
  }
}

void JsonCursor::read_null() {
  skip_whitespace();
  read_literal("null");
}

// Anything that does not start with 't' is matched against "false", so a call without a prior peek
// still fails on a wrong word and does not return a value.
bool JsonCursor::read_bool() {
  skip_whitespace();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    read_literal("true");
    return true;
  }
  read_literal("false");
  return false;
}

// Checks the JSON number grammar and returns the spelling as a view into the text, without
// converting it. skip_value relies on this, so a skipped 1e999 passes although read_number would
// refuse it.
std::string_view JsonCursor::lex_number() {
  skip_whitespace();
  std::size_t start = pos_;
  // Gives '\0' past the end, so the tests below need no bounds check. digit_or_fail compares pos_
  // with the size to tell the real end from a zero byte in the text.
  auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  auto digit_or_fail = [&] {
    if (!is_digit(at(pos_))) {
      if (pos_ >= text_.size()) fail_syntax(kEofValue);
      ++pos_;
      fail_syntax(kInvalidNumber);
    }
  };
  if (at(pos_) == '-') ++pos_;
  digit_or_fail();
  if (at(pos_) == '0') {
    ++pos_;
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails with its second digit consumed.
    if (is_digit(at(pos_))) {
      ++pos_;
      fail_syntax(kInvalidNumber);
    }
  } else {
    while (is_digit(at(pos_))) ++pos_;
  }
  if (at(pos_) == '.') {
    ++pos_;
    digit_or_fail();
    while (is_digit(at(pos_))) ++pos_;
  }
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    ++pos_;
    if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
    digit_or_fail();
    while (is_digit(at(pos_))) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

// Picks the narrowest kind that holds the value exactly, trying Signed, then Unsigned, then
// Floating. 9223372036854775807 is Signed, 9223372036854775808 is Unsigned, and
// 18446744073709551616 is Floating. A spelling with a point or exponent is Floating even when
// whole, such as 1.0.
JsonNumber JsonCursor::read_number() {
  JsonNumber n;
  n.text = lex_number();
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  if (n.text.find_first_of(".eE") == std::string_view::npos) {
    if (std::from_chars(first, last, n.i).ec == std::errc{}) {
      n.kind = JsonNumber::Kind::Signed;
      return n;
    }
    if (n.text[0] != '-' && std::from_chars(first, last, n.u).ec == std::errc{}) {
      n.kind = JsonNumber::Kind::Unsigned;
      return n;
    }
  }
  n.kind = JsonNumber::Kind::Floating;
  auto res = std::from_chars(first, last, n.d);
  // from_chars reports overflow and underflow with the same code, so the spelling decides: 1e400
  // is a failure, 1e-400 becomes zero with its sign kept.
  if (res.ec == std::errc::result_out_of_range) {
    if (spelled_above_one(n.text)) fail_syntax(kNumberOutOfRange);
    n.d = n.text[0] == '-' ? -0.0 : 0.0;
  } else if (res.ec != std::errc{} || res.ptr != last) {
    fail_syntax(kInvalidNumber);
  }
  return n;
}

// Reads exactly four hex digits, each shifting the earlier ones up by four bits: "00e9" gives
// 0xE9.
unsigned JsonCursor::read_hex4() {
  unsigned value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) fail_syntax(kEofString);
    char c = text_[pos_++];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      fail_syntax(kInvalidEscape);
    }
  }
  return value;
}

// Called with pos_ just after the backslash.
void JsonCursor::append_escape(std::string& buffer) {
  if (pos_ >= text_.size()) fail_syntax(kEofString);
  char c = text_[pos_++];
  switch (c) {
    case '"':
      buffer += '"';
      return;
    case '\\':
      buffer += '\\';
      return;
    case '/':
      buffer += '/';
      return;
    case 'b':
      buffer += '\b';
      return;
    case 'f':
      buffer += '\f';
      return;
    case 'n':
      buffer += '\n';
      return;
    case 'r':
      buffer += '\r';
      return;
    case 't':
      buffer += '\t';
      return;
    case 'u':
      break;
    default:
      fail_syntax(kInvalidEscape);
  }
  unsigned cp = read_hex4();
  // A low surrogate is only valid as the second half of a pair, which the next block reads itself;
  // met here, it stands alone.
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail_syntax(kInvalidCodePoint);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate must be followed by the escape of its low half.
    for (char want : {'\\', 'u'}) {
      if (pos_ >= text_.size()) fail_syntax(kEofString);
      if (text_[pos_++] != want) fail_syntax(kInvalidCodePoint);
    }
    unsigned low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail_syntax(kInvalidCodePoint);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  // Encodes the code point as one to four UTF-8 bytes. 0x1F600 becomes F0 9F 98 80.
  if (cp < 0x80) {
    buffer += static_cast<char>(cp);
  } else if (cp < 0x800) {
    buffer += static_cast<char>(0xC0 | (cp >> 6));
    buffer += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    buffer += static_cast<char>(0xE0 | (cp >> 12));
    buffer += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buffer += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    buffer += static_cast<char>(0xF0 | (cp >> 18));
    buffer += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buffer += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buffer += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Called with pos_ at a byte of 0x80 or above; consumes one well-formed UTF-8 sequence.
void JsonCursor::check_utf8_sequence() {
  auto lead = static_cast<unsigned char>(text_[pos_]);
  std::size_t extra = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0x80 to 0xBF cannot start a sequence, 0xC0 and 0xC1 could only start overlong forms, and leads
  // above 0xF4 lie outside Unicode, so all of them reach the failure below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    // With a smaller second byte the character would have fitted in two bytes; the 0xF0 case below
    // does the same for three.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos_;
    fail_syntax(kInvalidUtf8);
  }
  ++pos_;
  for (std::size_t k = 0; k < extra; ++k) {
    if (pos_ >= text_.size()) fail_syntax(kEofString);
    auto c = static_cast<unsigned char>(text_[pos_++]);
    if (c < low || c > high) fail_syntax(kInvalidUtf8);
    // The narrowed range holds for the second byte only; later bytes may be anything from 0x80 to
    // 0xBF.
    low = 0x80;
    high = 0xBF;
  }
}

// Returns a view into the text when there are no escapes and a view into the buffer otherwise. The
// second kind lasts only until the same buffer is used again, so a caller that keeps the string
// has to copy it.
std::string_view JsonCursor::lex_string(std::string& buffer) {
  skip_whitespace();
  ++pos_;  // opening quote, checked by the caller's peek
  std::size_t start = pos_;
  std::size_t segment = pos_;
  bool escaped = false;
  while (true) {
    if (pos_ >= text_.size()) fail_syntax(kEofString);
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      std::string_view tail = text_.substr(segment, pos_ - segment);
      ++pos_;
      if (!escaped) return text_.substr(start, pos_ - 1 - start);
      buffer += tail;
      return buffer;
    }
    if (c == '\\') {
      if (!escaped) {
        // Cleared on the first escape only: the buffer may still hold an earlier string, and
        // clearing it later would lose the part already decoded.
        buffer.clear();
        escaped = true;
      }
      // Unescaped stretches are copied whole. For ab\ncd this adds "ab", append_escape adds the
      // line feed, and "cd" is added as the tail at the closing quote.
      buffer += text_.substr(segment, pos_ - segment);
      ++pos_;
      append_escape(buffer);
      segment = pos_;
    } else if (c < 0x20) {
      ++pos_;
      fail_syntax(kControlCharacter);
    } else if (c >= 0x80) {
      check_utf8_sequence();
    } else {
      ++pos_;
    }
  }
}

std::string_view JsonCursor::read_string() {
  return lex_string(value_buffer_);
}

// Steps over the opening bracket and counts the nesting level. next_key and next_element take the
// level back at the closing bracket, so a walk has to go on until they return false.
void JsonCursor::enter() {
  ++pos_;
  if (++depth_ > kJsonDepthLimit) fail_syntax(kRecursionLimit);
}

void JsonCursor::begin_object() {
  skip_whitespace();
  enter();
}

void JsonCursor::begin_array() {
  skip_whitespace();
  enter();
}

// Moves to the next member and reads its key, or consumes the closing brace and returns false. The
// caller starts with first = true and has to read the colon and the value before calling again,
// since a comma is expected next.
bool JsonCursor::next_key(bool& first) {
  skip_whitespace();
  if (pos_ >= text_.size()) fail_syntax(kEofObject);
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') {
      ++pos_;
      fail_syntax(kExpectedObjectComma);
    }
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) fail_syntax(kEofObject);
    // Tested separately so that `{"a":1,}` is reported as a trailing comma and not as a key that
    // must be a string.
    if (text_[pos_] == '}') {
      ++pos_;
      fail_syntax(kTrailingComma);
    }
  }
  first = false;
  if (text_[pos_] != '"') {
    ++pos_;
    fail_syntax(kKeyMustBeString);
  }
  // Keys have a buffer of their own, so reading a string value does not disturb the current key.
  // Reading a nested object does replace it.
  key_ = lex_string(key_buffer_);
  return true;
}

void JsonCursor::expect_colon() {
  skip_whitespace();
  if (pos_ >= text_.size()) fail_syntax(kEofObject);
  ++pos_;
  if (text_[pos_ - 1] != ':') fail_syntax(kExpectedColon);
}

// The array counterpart of next_key. It does not check that a value follows: in "[1,,2]" it
// returns true at the second comma, and reading the element then fails.
bool JsonCursor::next_element(bool& first) {
  skip_whitespace();
  if (pos_ >= text_.size()) fail_syntax(kEofList);
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') {
      ++pos_;
      fail_syntax(kExpectedListComma);
    }
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) fail_syntax(kEofList);
    if (text_[pos_] == ']') {
      ++pos_;
      fail_syntax(kTrailingComma);
    }
  }
  first = false;
  return true;
}

// Checks everything it skips against the grammar, escapes and UTF-8 included, but builds no value.
void JsonCursor::skip_value() {
  // Recursion is bounded by the depth limit that begin_object and begin_array enforce.
  switch (peek()) {
    case Next::Null:
      read_null();
      return;
    case Next::Boolean:
      read_bool();
      return;
    case Next::Number:
      lex_number();
      return;
    case Next::String:
      lex_string(value_buffer_);
      return;
    case Next::Object: {
      begin_object();
      bool first = true;
      while (next_key(first)) {
        expect_colon();
        skip_value();
      }
      return;
    }
    case Next::Array: {
      begin_array();
      bool first = true;
      while (next_element(first)) skip_value();
      return;
    }
  }
}

namespace {

// One value of any kind as Json (ordered or by name); recursion is bounded by the depth limit
// that begin_object and begin_array enforce, so nothing deeper is ever built.
template <class Json>
Json read_any_as(JsonCursor& cursor) {
  switch (cursor.peek()) {
    case JsonCursor::Next::Null:
      cursor.read_null();
      return nullptr;
    case JsonCursor::Next::Boolean:
      return cursor.read_bool();
    case JsonCursor::Next::Number: {
      JsonNumber n = cursor.read_number();
      if (n.kind == JsonNumber::Kind::Signed) return n.i;
      if (n.kind == JsonNumber::Kind::Unsigned) return n.u;
      return n.d;
    }
    case JsonCursor::Next::String:
      return std::string(cursor.read_string());
    case JsonCursor::Next::Object: {
      cursor.begin_object();
      Json obj = Json::object();
      bool first = true;
      while (cursor.next_key(first)) {
        // Copied before the value is read, because a nested object replaces the cursor's key.
        std::string key(cursor.key());
        cursor.expect_colon();
        // A repeated key overwrites the earlier value, so the last one wins. ordered_json leaves
        // it at its first place; json sorts by name anyway.
        obj[key] = read_any_as<Json>(cursor);
      }
      return obj;
    }
    case JsonCursor::Next::Array: {
      cursor.begin_array();
      Json arr = Json::array();
      bool first = true;
      while (cursor.next_element(first)) arr.push_back(read_any_as<Json>(cursor));
      return arr;
    }
  }
  return nullptr;
}

}  // namespace

nlohmann::ordered_json JsonCursor::read_any() {
  return read_any_as<nlohmann::ordered_json>(*this);
}

nlohmann::json JsonCursor::read_any_by_name() {
  return read_any_as<nlohmann::json>(*this);
}

// Finds the closing quote without checking escapes, control characters or UTF-8. A backslash takes
// the next byte with it, so \" does not end the string. pos_ has to be at the opening quote.
void JsonCursor::pass_over_string() {
  ++pos_;  // the opening quote
  while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
  if (pos_ >= text_.size()) {
    // A text that ends in a backslash moves pos_ one past the end; fail reads every byte before
    // pos_, so it is set back first.
    pos_ = text_.size();
    fail_syntax(kEofString);
  }
  ++pos_;
}

// Finds where a value ends without checking what is inside, and returns its raw text. Both kinds
// of bracket share one counter: in `{"a":[1,2]},3` it goes 1, 2, 1, 0, and the view stops before
// the comma. The cursor's own depth_ is not touched, so the depth limit does not apply to what is
// passed over.
std::string_view JsonCursor::pass_over_value() {
  skip_whitespace();
  const std::size_t start = pos_;
  std::size_t depth = 0;  // a counter, not a stack: nothing here recurses
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '"') {
      pass_over_string();
      if (depth == 0) break;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      // At depth 0 this bracket belongs to the enclosing container. It ends a number or word, as
      // in "[1]", and is left for next_element.
      if (depth == 0) break;
      ++pos_;
      if (--depth == 0) break;
    } else if (depth == 0 && (c == ',' || is_space(c))) {
      break;
    } else {
      ++pos_;
    }
  }
  if (depth > 0) fail_syntax(kEofList);
  // No byte belonged to a value: either the text is over or a comma or closing bracket stands
  // where an element should be, as in "[1,,2]".
  if (pos_ == start) {
    if (pos_ >= text_.size()) fail_syntax(kEofValue);
    ++pos_;
    fail_syntax(kExpectedValue);
  }
  return text_.substr(start, pos_ - start);
}

void JsonCursor::expect_end() {
  skip_whitespace();
  if (pos_ < text_.size()) {
    ++pos_;
    fail_syntax(kTrailingCharacters);
  }
}

std::string JsonCursor::read_text_value() {
  // Here and in the other typed readers the kind is checked first, so a wrong type is reported
  // with what was found and not as a syntax failure.
  if (peek() != Next::String) fail_invalid_type("a string");
  return std::string(read_string());
}

bool JsonCursor::read_bool_value() {
  if (peek() != Next::Boolean) fail_invalid_type("a boolean");
  return read_bool();
}

std::int64_t JsonCursor::read_i64_value() {
  static constexpr std::string_view kI64 = "i64";
  if (peek() != Next::Number) fail_invalid_type(kI64);
  JsonNumber n = read_number();
  // Whole numbers with a point or exponent are refused too: 1e3 fails with "invalid type: floating
  // point `1000.0`, expected i64".
  if (n.kind == JsonNumber::Kind::Floating)
    fail(std::string(kInvalidType) + number_found(n) + std::string(kExpected) + std::string(kI64));
  // Unsigned arises only above the signed range, so the type is right but the value does not fit.
  if (n.kind == JsonNumber::Kind::Unsigned)
    fail(std::string(kInvalidValue) + number_found(n) + std::string(kExpected) + std::string(kI64));
  return n.i;
}

// Serves every unsigned width: max is the largest value accepted, and expected is the wording used
// in the failure.
std::uint64_t JsonCursor::read_unsigned_value(std::uint64_t max, std::string_view expected) {
  if (peek() != Next::Number) fail_invalid_type(expected);
  JsonNumber n = read_number();
  auto tail = [&] { return std::string(kExpected) + std::string(expected); };
  if (n.kind == JsonNumber::Kind::Floating) fail(std::string(kInvalidType) + number_found(n) + tail());
  std::uint64_t value = n.kind == JsonNumber::Kind::Unsigned ? n.u : static_cast<std::uint64_t>(n.i);
  // The sign needs its own test. -1 converts to the largest 64-bit value, which is not above max
  // when max is that same value.
  if ((n.kind == JsonNumber::Kind::Signed && n.i < 0) || value > max) {
    fail(std::string(kInvalidValue) + number_found(n) + tail());
  }
  return value;
}

float JsonCursor::read_f32_value() {
  if (peek() != Next::Number) fail_invalid_type("f32");
  // This also rejects spellings beyond the range of double, so 1e400 fails here, while 1e39 passes
  // and becomes infinity below because only float is too small for it.
  JsonNumber n = read_number();
  // Straight from the spelling to float, so the value is rounded once, not through a double.
  float value = 0;
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc::result_out_of_range) {
    bool negative = n.text[0] == '-';
    if (spelled_above_one(n.text)) {
      value = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    } else {
      value = negative ? -0.0f : 0.0f;
    }
  } else if (res.ec != std::errc{}) {
    fail_syntax(kInvalidNumber);
  }
  return value;
}

// Consumes the value it describes, so the position points at its end; for an object or array only
// the opening bracket is consumed. A value that is itself malformed fails with its own syntax text
// instead. A found string is quoted in full in the message.
void JsonCursor::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Next::Null:
      read_null();
      found = "null";
      break;
    case Next::Boolean:
      found = read_bool() ? "boolean `true`" : "boolean `false`";
      break;
    case Next::Number:
      found = number_found(read_number());
      break;
    case Next::String:
      found = "string " + quoted(read_string());
      break;
    case Next::Object:
      ++pos_;
      found = "map";
      break;
    case Next::Array:
      ++pos_;
      found = "sequence";
      break;
  }
  fail(std::string(kInvalidType) + found + std::string(kExpected) + std::string(expected));
}

void JsonCursor::fail_missing_field(std::string_view key) const {
  fail(std::string(kMissingField) + backquoted(key));
}

void JsonCursor::fail_duplicate_field(std::string_view key) const {
  fail(std::string(kDuplicateField) + backquoted(key));
}

void JsonCursor::fail_invalid_length(std::size_t length, std::string_view expected) const {
  fail(std::string(kInvalidLength) + std::to_string(length) + std::string(kExpected) + std::string(expected));
}

void JsonCursor::fail_too_many_elements(std::size_t length) const {
  fail_invalid_length(length, kFewerElements);
}

// Searches from the back, so the last of several equal keys counts, as in read_any.
std::optional<std::string_view> JsonArguments::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

JsonArguments index_json_arguments(std::string_view text) {
  // The page's own arguments: attachments ride in them, so no reply's size bound applies.
  JsonCursor cursor(text, ErrorPosition::Omitted, kUnboundedBytes);
  JsonArguments args;
  if (cursor.peek() == JsonCursor::Next::Object) {
    args.is_object = true;
    cursor.begin_object();
    bool first = true;
    while (cursor.next_key(first)) {
      std::string key(cursor.key());
      cursor.expect_colon();
      // Skips the whitespace after the colon, so that start is the first byte of the value itself.
      cursor.peek();
      std::size_t start = cursor.offset();
      cursor.skip_value();
      // Looked up before the member is added; afterwards the key would always find itself.
      bool repeated = args.find(key).has_value();
      if (repeated) {
        bool named = false;
        for (const auto& d : args.duplicate_keys) named = named || d == key;
        if (!named) args.duplicate_keys.push_back(key);
      }
      // Every occurrence is kept, and the value is a view into text, which has to outlive the
      // result. `{"a":1,"b":2,"a":3}` gives three members, "a" once in duplicate_keys, and
      // find("a") returns "3".
      args.members.push_back({std::move(key), text.substr(start, cursor.offset() - start)});
    }
  } else {
    // Something other than an object still has to be valid JSON; it yields no members and
    // is_object is not set.
    cursor.skip_value();
  }
  cursor.expect_end();
  return args;
}

nlohmann::json read_outside_json(std::string_view text, ErrorPosition where) {
  JsonCursor cursor(text, where);
  nlohmann::json value = cursor.read_any_by_name();
  cursor.expect_end();
  return value;
}

// Turns the exception of read_outside_json into nullopt. The error text is written only on failure
// and only when a pointer is given; exceptions of other types pass through.
std::optional<nlohmann::json> read_outside_json_or_none(std::string_view text, std::string* error) {
  try {
    return read_outside_json(text);
  } catch (const JsonReadError& e) {
    if (error) *error = e.text();
  }
  return std::nullopt;
}

// Splits an array into the raw texts of its elements without reading them, so an element with bad
// content can be dealt with on its own later. The views point into text and last only as long as
// it does. Broken brackets, quotes or commas still fail the whole call.
std::vector<std::string_view> outside_array_elements(std::string_view text) {
  JsonCursor cursor(text);
  if (cursor.peek() != JsonCursor::Next::Array) cursor.fail_invalid_type("a sequence");
  cursor.begin_array();
  std::vector<std::string_view> out;
  bool first = true;
  while (cursor.next_element(first)) out.push_back(cursor.pass_over_value());
  cursor.expect_end();
  return out;
}

// Compact output with non-ASCII characters kept as UTF-8. Invalid UTF-8 in a string is replaced by
// U+FFFD, where the library's default would throw.
std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// One body for both nlohmann types. A value that is not an object, a missing key and a member that
// is not a string all give nullopt, so callers cannot tell them apart.
template <class Json>
std::optional<std::string> string_member_of(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

}  // namespace

std::optional<std::string> string_member(const nlohmann::ordered_json& value, std::string_view key) {
  return string_member_of(value, key);
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  return string_member_of(value, key);
}

// The argument kinds of the command table.
template void read_json_value(JsonCursor&, std::string&);
// Each kind is instantiated as a pair, plain and std::optional; a new argument kind gets both
// lines.
template void read_json_value(JsonCursor&, std::optional<std::string>&);
template void read_json_value(JsonCursor&, std::int64_t&);
template void read_json_value(JsonCursor&, std::optional<std::int64_t>&);
template void read_json_value(JsonCursor&, std::uint64_t&);
template void read_json_value(JsonCursor&, std::optional<std::uint64_t>&);
template void read_json_value(JsonCursor&, std::uint32_t&);
template void read_json_value(JsonCursor&, std::optional<std::uint32_t>&);
template void read_json_value(JsonCursor&, std::uint16_t&);
template void read_json_value(JsonCursor&, std::optional<std::uint16_t>&);
template void read_json_value(JsonCursor&, float&);
template void read_json_value(JsonCursor&, std::optional<float>&);
template void read_json_value(JsonCursor&, bool&);
template void read_json_value(JsonCursor&, std::optional<bool>&);
template void read_json_value(JsonCursor&, nlohmann::ordered_json&);
template void read_json_value(JsonCursor&, std::optional<nlohmann::ordered_json>&);
template void read_json_value(JsonCursor&, std::vector<std::string>&);
template void read_json_value(JsonCursor&, std::optional<std::vector<std::string>>&);
template void read_json_value(JsonCursor&, std::vector<std::int64_t>&);
template void read_json_value(JsonCursor&, std::optional<std::vector<std::int64_t>>&);
template void read_json_value(JsonCursor&, std::vector<std::uint64_t>&);
template void read_json_value(JsonCursor&, std::optional<std::vector<std::uint64_t>>&);
template void read_json_value(JsonCursor&, std::vector<float>&);
template void read_json_value(JsonCursor&, std::optional<std::vector<float>>&);
template void read_json_value(JsonCursor&, std::vector<std::uint8_t>&);
template void read_json_value(JsonCursor&, std::optional<std::vector<std::uint8_t>>&);

}  // namespace taveno::db
