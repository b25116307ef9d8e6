#pragma once
// The text search over the locally stored mail: every term must occur, as a substring, in one
// of the seven searched columns of a message. The trigram index msg_fts answers once it is
// complete and every term is long enough for it; a LIKE scan answers otherwise and whenever
// the index query fails. Hits come in two bands (all terms in the headers first), each newest
// first, or strictly newest first.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/rows_messages.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::mail::search {

// Set once by the index fill when every stored message is indexed; never set back. Searches
// that still read false use the LIKE form, so relaxed ordering is enough.
extern std::atomic<bool> fts_index_ready;

// Only this many words of a query take part in a search.
inline constexpr std::size_t kMaxSearchTerms = 6;
// The longest word a search takes, in characters. Each word is matched against every row, and
// the time grows with its length (one word of 4.9 MB held every other use of the store 45 s), so
// a longer one is refused before the store is asked.
inline constexpr std::size_t kMaxSearchTermChars = 256;
// The refusal of such a word, as the page shows it.
inline constexpr const char* kOverlongSearchTermText =
    "Search words can be at most 256 characters long. Search for a shorter piece of the long one.";

struct SearchFilters {
  std::optional<std::int64_t> since;     // Unix seconds; date_ts at or after it (NULL read as 0)
  std::optional<std::string> direction;  // exactly "sent" or "received" filters; anything else not
  bool newest_first = false;
  bool unread_only = false;
  bool whole_word = false;  // every term also as a whole word (taveno_word)
};

// A filter fragment: empty or starting with " AND ", and its text parameters in order.
struct FilterFragment {
  std::string sql;
  std::vector<std::string> params;
};

// The first six pieces of `query` between runs of Unicode white space. The views point into `query`;
// the rest of the query is not looked at.
std::vector<std::string_view> search_terms(std::string_view query);

// The first of the searched words (search_terms) longer than kMaxSearchTermChars, or none.
std::optional<std::string_view> overlong_search_term(std::string_view query);

// The filters as SQL over the table standing under `alias`.
FilterFragment build_search_filters(std::string_view alias, const SearchFilters& filters,
                                    const std::vector<std::string_view>& terms);

// One page of hits, their texts read under `reading`. Limit and offset below zero count as
// zero. A query with an overlong word throws AppError Other (kOverlongSearchTermText) before the
// store is asked; otherwise reads in one read transaction on a reading connection of the store
// (db::read_db), so a common word over a large store neither waits for the store lock nor holds
// it, and throws AppError (the poisoned lock's, or Db when the LIKE form fails).
std::vector<db::MessageDto> search_mail_rows(db::Db& db, std::string_view query, std::int64_t limit,
                                             std::int64_t offset, const SearchFilters& filters,
                                             db::TextReading reading = db::TextReading::Strict);

// Every hit of the same terms and filters. Refuses an overlong word as search_mail_rows does;
// reads as search_mail_rows does, without the store lock; throws AppError.
std::int64_t count_search_hits(db::Db& db, std::string_view query, const SearchFilters& filters);

// The page's search box: query, limit (100), offset (0), direction, wholeWord (false).
nlohmann::ordered_json search_messages_command(const core::Args& args, core::Ctx& ctx);
// The count shown beside the search box: query, direction, wholeWord (false).
nlohmann::ordered_json search_messages_total_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::search
