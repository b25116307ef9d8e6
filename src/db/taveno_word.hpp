#pragma once
// The SQL function taveno_word(text, word): 1 when the trimmed word occurs in the text as a
// whole word, ignoring case with full Unicode lower-casing, else 0. A word boundary is the
// text's edge or any character that is neither alphabetic nor numeric. NULL arguments give 0;
// an INTEGER, REAL or BLOB argument, or text that is not UTF-8, fails the calling statement.
#include <string_view>

namespace taveno::db {

class Connection;

// Registers taveno_word on `conn` (two arguments, UTF-8, deterministic). Only the desk's own
// store connection gets it. Throws AppError Db on failure.
void register_taveno_word(Connection& conn);

// Registers taveno_lower(text) on `conn`: full Unicode lower-casing in the root locale, so that
// "Émile" and "ÖZIL" compare like their lower-case forms, which SQL's LOWER (A-Z only) misses.
// NULL gives NULL; any other value is lowered in its text form; invalid UTF-8 becomes U+FFFD.
void register_taveno_lower(Connection& conn);

// The matching rule itself, on two valid UTF-8 texts.
bool taveno_word_matches(std::string_view text, std::string_view word);

}  // namespace taveno::db
