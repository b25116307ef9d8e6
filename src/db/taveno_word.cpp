/*
 * Two SQL functions are put on a connection here: a whole-word test and a lower-casing. For the
 * word test, SQLite calls taveno_word_sql, which checks both arguments through read_argument and
 * hands the texts to taveno_word_matches; that lowers both to UTF-16 and searches one in the
 * other. The lower-casing takes another path, through core::unicode_lower, and accepts values of
 * other types. No state is kept between calls, and each connection needs its own registration
 * before its SQL can use either name.
 */
#include "db/taveno_word.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {
namespace {

// Full lower-casing in the root locale, so that no user locale changes what matches.
std::u16string lower(std::string_view utf8) {
  std::u16string wide;
  for (std::size_t pos = 0; pos < utf8.size();) {
    core::Utf8Char ch = core::decode_utf8_char(utf8, pos);
    pos += ch.length;
    UChar units[2];
    int32_t n = 0;
    // A code point above U+FFFF becomes a surrogate pair, hence two units of room and n counting
    // those written.
    U16_APPEND_UNSAFE(units, n, static_cast<UChar32>(ch.code_point));
    wide.append(units, units + n);
  }
  if (wide.empty()) return wide;
  // Lower-casing can lengthen text: "İ" becomes "i" plus a combining dot. Nine of them need 18
  // units against the 17 allotted here, so ICU reports overflow with the needed length and the
  // second pass fits.
  std::u16string out(wide.size() + 8, u'\0');
  for (;;) {
    // Reset on each pass, because ICU functions do nothing when they are entered with a failure
    // status.
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToLower(out.data(), static_cast<int32_t>(out.size()), wide.data(),
                               static_cast<int32_t>(wide.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), u'\0');
      continue;
    }
    if (U_FAILURE(status)) throw core::AppError::db(std::string("taveno_word: ") + u_errorName(status));
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
}

// Letters and numbers of any script count, "½" and "²" included. An underscore does not, so "cat"
// matches in "cat_food".
bool is_word_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// Reads argument `position` as optional text; nullopt for NULL. Sets the SQL error and returns false
// on a value of another kind.
bool read_argument(sqlite3_context* ctx, sqlite3_value* value, int position,
                   std::optional<std::string_view>& out) {
  // The type is read before sqlite3_value_text, which may convert the value and so blur what was
  // passed.
  int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) {
    out.reset();
    return true;
  }
  if (type != SQLITE_TEXT) {
    std::string message =
        "taveno_word: argument " + std::to_string(position) + " must be text, not " + type_name(type);
    sqlite3_result_error(ctx, message.c_str(), -1);
    return false;
  }
  // The text is fetched before its byte count, so that the count is for the UTF-8 form. The view
  // borrows SQLite's memory and must not outlive the SQL call.
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  if (!core::is_valid_utf8(text)) {
    std::string message = "taveno_word: argument " + std::to_string(position) + " is not valid UTF-8";
    sqlite3_result_error(ctx, message.c_str(), -1);
    return false;
  }
  out = text;
  return true;
}

void taveno_word_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_error(ctx, "taveno_word: expects 2 arguments", -1);
    return;
  }
  std::optional<std::string_view> text;
  std::optional<std::string_view> word;
  // Both arguments are checked before NULL is considered, so (NULL, 5) is an error, not 0.
  if (!read_argument(ctx, argv[0], 1, text) || !read_argument(ctx, argv[1], 2, word)) return;
  if (!text || !word) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  // A C++ exception must not unwind through SQLite's C frames, so it is turned into an SQL error
  // here. bad_alloc is caught first because it is itself a std::exception.
  try {
    sqlite3_result_int(ctx, taveno_word_matches(*text, *word) ? 1 : 0);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void taveno_lower_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1) {
    sqlite3_result_error(ctx, "taveno_lower: expects 1 argument", -1);
    return;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // Integers, reals and blobs are converted to text by this call. NULL was answered above, so a
  // null pointer here is reported as out of memory.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!bytes) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  try {
    const std::string lowered =
        core::unicode_lower(std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because lowered dies at the
    // end of this block.
    sqlite3_result_text(ctx, lowered.data(), static_cast<int>(lowered.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

// Tries each occurrence until one has a boundary on both sides. With "concat cat" and "cat", the
// hit at 3 follows "n" and is refused; the search resumes at 4 and finds 7, which follows a space
// and ends at the text's edge, so it matches.
bool taveno_word_matches(std::string_view text, std::string_view word) {
  std::u16string needle = lower(core::trim_white_space(word));
  // An empty needle would be found at every position, so a blank word is settled as no match.
  if (needle.empty()) return false;
  std::u16string haystack = lower(text);
  const auto len = static_cast<int32_t>(haystack.size());
  const auto needle_len = static_cast<int32_t>(needle.size());
  std::size_t from = 0;
  for (;;) {
    std::size_t found = haystack.find(needle, from);
    if (found == std::u16string::npos) return false;
    auto start = static_cast<int32_t>(found);
    bool left = true;
    if (start > 0) {
      int32_t i = start;
      UChar32 before;
      // Reads back a whole code point, so a letter stored as a surrogate pair is judged as one
      // character.
      U16_PREV(haystack.data(), 0, i, before);
      left = !is_word_char(before);
    }
    bool right = true;
    int32_t end = start + needle_len;
    if (end < len) {
      UChar32 after;
      U16_GET(haystack.data(), 0, end, len, after);
      right = !is_word_char(after);
    }
    if (left && right) return true;
    // One character on from the start, not from the end: overlapping occurrences count too.
    int32_t next = start;
    // In "ba a a" the word "a a" is refused at 1 and accepted at 3; resuming from the end of the
    // first hit, at 4, would miss it. Stepping by code point also keeps the search from restarting
    // inside a surrogate pair.
    U16_FWD_1(haystack.data(), next, len);
    from = static_cast<std::size_t>(next);
  }
}

void register_taveno_word(Connection& conn) {
  // SQLITE_DETERMINISTIC promises the same result for the same arguments, which lets SQLite reuse
  // results. It holds because matching uses the root locale and no outside state; keep it so.
  int rc = sqlite3_create_function_v2(conn.handle(), "taveno_word", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                      nullptr, taveno_word_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw core::AppError::db(sqlite3_errmsg(conn.handle()));
}

void register_taveno_lower(Connection& conn) {
  int rc = sqlite3_create_function_v2(conn.handle(), "taveno_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                      nullptr, taveno_lower_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw core::AppError::db(sqlite3_errmsg(conn.handle()));
}

}  // namespace taveno::db
