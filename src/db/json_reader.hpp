#pragma once
// The one strict, bounded reader for JSON that comes from outside the process: server replies,
// relay frames and rows, MCP requests, other programs' files, command arguments, stored settings
// and credential-store texts. A text gives either the complete value or exactly one failure
// (JsonReadError); nothing partial is ever handed on.
//
// Reading is streaming: records are filled straight from tokens (db/json_record.hpp), so an 8 MiB
// byte list costs little more than its result. Nesting is bounded while reading, also inside
// skipped members, and so is the size of the text: a reply made of megabytes of "[" fails cleanly,
// and no value nested deeper than the bound is ever built, so none is ever copied, written out or
// destroyed by recursion that could exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace taveno::db {

// Whether a failure text carries " at line L column C". Replies and stored texts do; command
// arguments do not, since the dispatcher names the key and the command itself.
enum class ErrorPosition { Omitted, Appended };

// Objects and arrays may nest this deep; one level more fails with "recursion limit exceeded".
inline constexpr std::size_t kJsonDepthLimit = 128;

// The most a text from outside may hold, the size at which the HTTP and WebSocket clients stop
// reading an answer too; a longer text fails before any of it is read.
inline constexpr std::size_t kOutsideJsonBytes = 16 * 1024 * 1024;
// For the page's own command arguments and the desk's own stored lists, which carry attachments
// and may be longer than any reply: no size bound (nesting stays bounded).
inline constexpr std::size_t kUnboundedBytes = static_cast<std::size_t>(-1);

class JsonReadError : public std::exception {
 public:
  JsonReadError(std::string reason, std::size_t line, std::size_t column, ErrorPosition where);
  // The failure without position ("missing field `id`").
  const std::string& reason() const noexcept { return reason_; }
  // Line from 1; column counts bytes from 1 and names the last byte read before the reader decided
  // (0 when nothing was read).
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  // The reason, with the position appended when the reader was asked for it.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string reason_;
  std::size_t line_;
  std::size_t column_;
  std::string text_;
};

// A number as its spelling says: without ".", "e" or "E" it is an integer, held signed when it fits
// i64, unsigned when it fits u64, otherwise as floating point.
struct JsonNumber {
  enum class Kind { Signed, Unsigned, Floating };
  Kind kind = Kind::Signed;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view text;  // the token as written, for readers that parse it themselves (f32)
};

// Pull tokenizer over one JSON text. Every read either consumes a well-formed piece of the text or
// throws JsonReadError positioned at the last byte consumed. Views it hands out point into the text
// or into the cursor's own buffers and stay valid until the next read of the same sort.
class JsonCursor {
 public:
  enum class Next { Null, Boolean, Number, String, Object, Array };

  // Fails at once, before reading anything, when the text is longer than max_bytes.
  explicit JsonCursor(std::string_view text, ErrorPosition where = ErrorPosition::Appended,
                      std::size_t max_bytes = kOutsideJsonBytes);

  // Skips white space and says what the next value is, without consuming it.
  Next peek();

  void read_null();
  bool read_bool();
  JsonNumber read_number();
  // The string unescaped and checked to be UTF-8.
  std::string_view read_string();

  // Containers: begin_* consumes the opening bracket; the caller keeps `first` (true at the start)
  // and calls next_* until it answers false, which happens once the closing bracket is consumed.
  void begin_object();
  // True with the member's key (its closing quote consumed, the colon not yet); see expect_colon.
  bool next_key(bool& first);
  std::string_view key() const { return key_; }
  void expect_colon();
  void begin_array();
  bool next_element(bool& first);

  // Consumes one well-formed value of any kind.
  void skip_value();
  // Consumes the extent of one value by following only its strings and brackets, neither reading
  // nor bounding what lies inside (however deep), and answers its text for a reader of its own.
  std::string_view pass_over_value();
  // One value of any kind, members in their input order; a repeated member keeps the last value.
  nlohmann::ordered_json read_any();
  // The same as a plain json value, whose members are kept in name order.
  nlohmann::json read_any_by_name();
  // Nothing but white space may follow the value.
  void expect_end();

  // Value readers of the argument kinds: each checks the kind (and range) and fails with the
  // invalid-type or invalid-value text naming `expected`.
  std::string read_text_value();
  bool read_bool_value();
  std::int64_t read_i64_value();
  std::uint64_t read_unsigned_value(std::uint64_t max, std::string_view expected);
  float read_f32_value();

  // Failures of the record rules, positioned at the last byte consumed.
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  [[noreturn]] void fail_missing_field(std::string_view key) const;
  [[noreturn]] void fail_duplicate_field(std::string_view key) const;
  [[noreturn]] void fail_invalid_length(std::size_t length, std::string_view expected) const;
  [[noreturn]] void fail_too_many_elements(std::size_t length) const;

  // Bytes consumed so far.
  std::size_t offset() const { return pos_; }

 private:
  [[noreturn]] void fail(std::string reason) const;
  [[noreturn]] void fail_syntax(int fault) const;
  void skip_whitespace();
  void pass_over_string();
  void enter();
  void read_literal(std::string_view word);
  std::string_view lex_number();
  std::string_view lex_string(std::string& buffer);
  void append_escape(std::string& buffer);
  unsigned read_hex4();
  void check_utf8_sequence();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  ErrorPosition where_;
  std::string key_buffer_;
  std::string value_buffer_;
  std::string_view key_;
};

// Reads one value of type T from cursor: texts, integers, flags, f32, any JSON value, lists, the
// optional form of each, and the records declared with db/json_record.hpp. Defined there and
// instantiated beside each record's table.
template <class T>
void read_json_value(JsonCursor& cursor, T& out);

// Reads a whole text as one T, refusing anything but white space after it.
template <class T>
T read_json(std::string_view text, ErrorPosition where, std::size_t max_bytes = kOutsideJsonBytes) {
  JsonCursor cursor(text, where, max_bytes);
  T out{};
  read_json_value(cursor, out);
  cursor.expect_end();
  return out;
}

// Any JSON value from outside (a reply, a frame, a request, another program's file), within the
// bounds above. Throws JsonReadError.
nlohmann::json read_outside_json(std::string_view text, ErrorPosition where = ErrorPosition::Appended);
// The same, or none when the text does not read; `error`, when given, receives the failure's text.
std::optional<nlohmann::json> read_outside_json_or_none(std::string_view text, std::string* error = nullptr);

// The texts of the elements of a top-level JSON array from outside (the rows of a REST listing),
// found by following its strings and brackets without reading the elements, so that each is then
// read on its own and one that does not read (nested too deep, of the wrong shape) fails alone.
// Nothing recurses, however deep an element nests. Throws JsonReadError when the text is longer
// than kOutsideJsonBytes, is no array, or its strings and brackets do not close.
std::vector<std::string_view> outside_array_elements(std::string_view text);

// The top-level members of a command's argument object, so each parameter can be read by key
// and kind (read_json with ErrorPosition::Omitted on the value text).
struct JsonArguments {
  struct Member {
    std::string key;
    std::string_view value;  // the member's JSON text, a view into the indexed text
  };
  bool is_object = false;  // false for an array, string, number, true, false or null
  std::vector<Member> members;
  std::vector<std::string> duplicate_keys;  // keys given more than once, each named once

  // The value text of the last member with this key (compared byte for byte).
  std::optional<std::string_view> find(std::string_view key) const;
};

// Indexes the members of a whole argument text; the text must be well-formed JSON. Throws
// JsonReadError without position.
JsonArguments index_json_arguments(std::string_view text);

// Compact JSON text of a written record or request body; invalid UTF-8 in mail text is replaced,
// never thrown on.
std::string dump_json(const nlohmann::ordered_json& value);
std::string dump_json(const nlohmann::json& value);

// The text of member `key` of a value already read; none when the value is no object or the
// member is missing or no string.
std::optional<std::string> string_member(const nlohmann::ordered_json& value, std::string_view key);
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key);

}  // namespace taveno::db
