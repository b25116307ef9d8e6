/*
 * Answers a mail search with a page of rows or a count of hits. Both split the query into terms,
 * refuse an overlong one, and then, inside read_db, try the trigram index if it is ready and the
 * terms are long enough. Otherwise, or when the index query throws an AppError, they scan messages
 * with LIKE. SQL text and parameters are built apart and bound by position, so the parameters must
 * be pushed in the order their placeholders appear in the statement.
 */
#include "mail/search/local_search.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::mail::search {

// While this is false, searches go by LIKE, so an index still being filled cannot hide messages.
std::atomic<bool> fts_index_ready{false};

namespace {

// The trigram index cannot find anything shorter than one trigram.
constexpr std::size_t kMinIndexTermChars = 3;

// The length of each list is the number of patterns bound per term: 5 here, 7 below. A column
// added to either needs the matching push_patterns calls changed too.
constexpr const char* kHeaderColumns[] = {"from_name", "from_addr", "subject", "to_addrs", "cc"};
constexpr const char* kTextColumns[] = {"from_name", "from_addr", "subject", "snippet",
                                        "body_text", "to_addrs",  "cc"};

template <std::size_t N>
std::string column_group(const char* const (&columns)[N], std::string_view prefix) {
  std::string out = "(";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += " OR ";
    out += prefix;
    out += columns[i];
    out += " LIKE ? ESCAPE '\\'";
  }
  out += ")";
  return out;
}

// Requires every term to match, each in whichever column it likes. Two terms over the header
// columns make 10 placeholders, the first five for the first term. Zero terms give an empty
// string, which is no valid condition, so callers return before that.
template <std::size_t N>
std::string joined_groups(const char* const (&columns)[N], std::string_view prefix, std::size_t terms) {
  std::string group = column_group(columns, prefix);
  std::string out;
  for (std::size_t i = 0; i < terms; ++i) {
    if (i) out += " AND ";
    out += group;
  }
  return out;
}

std::string like_pattern(std::string_view term) {
  return core::escape_like_pattern(term);
}

// The terms as quoted trigram phrases: a double quote inside a term is doubled, so no term can
// reach the index's query syntax.
std::string match_text(const std::vector<std::string_view>& terms) {
  // The terms ab"c and def become "ab""c" AND "def".
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) out += " AND ";
    out += '"';
    for (char c : terms[i]) {
      out += c;
      if (c == '"') out += '"';
    }
    out += '"';
  }
  return out;
}

// One short term sends the whole query to LIKE: "an invoice" fails on "an", which has two
// characters. Relaxed order is enough, as the flag only chooses between two ways of asking the
// database.
bool index_can_answer(const std::vector<std::string_view>& terms) {
  if (!fts_index_ready.load(std::memory_order_relaxed)) return false;
  return std::all_of(terms.begin(), terms.end(),
                     [](std::string_view t) { return core::count_chars(t) >= kMinIndexTermChars; });
}

// Must name the same conditions for which build_search_filters adds SQL, or a count would skip a
// filter. Sort order is left out because it cannot change a count.
bool any_filter(const SearchFilters& f) {
  bool direction = f.direction && (*f.direction == "sent" || *f.direction == "received");
  return direction || f.since || f.unread_only || f.whole_word;
}

// Repeats each pattern once per column before going on to the next term, the order in which
// joined_groups lays out its placeholders.
void push_patterns(std::vector<std::string>& params, const std::vector<std::string_view>& terms, int times) {
  for (auto term : terms) {
    std::string pattern = like_pattern(term);
    for (int i = 0; i < times; ++i) params.push_back(pattern);
  }
}

void bind_texts(db::Statement& stmt, const std::vector<std::string>& params) {
  // SQLite numbers parameters from 1, hence the increment before use.
  int index = 0;
  for (const auto& p : params) stmt.bind(++index, std::string_view(p));
}

std::vector<db::MessageDto> run_page(db::Connection& conn, const std::string& sql,
                                     const std::vector<std::string>& params, db::TextReading reading) {
  db::Statement stmt = conn.prepare(sql);
  bind_texts(stmt, params);
  std::vector<db::MessageDto> rows;
  while (stmt.step()) rows.push_back(db::read_message_row(stmt, 0, reading));
  return rows;
}

std::int64_t run_count(db::Connection& conn, const std::string& sql, const std::vector<std::string>& params) {
  db::Statement stmt = conn.prepare(sql);
  bind_texts(stmt, params);
  return stmt.step() ? stmt.column_int(0) : 0;
}

}  // namespace

// The terms are views, so the query's text must outlive them.
std::vector<std::string_view> search_terms(std::string_view query) {
  return core::split_white_space(query, kMaxSearchTerms);
}

std::optional<std::string_view> overlong_search_term(std::string_view query) {
  for (std::string_view term : search_terms(query)) {
    // A term that comes back shorter in bytes was cut, so it had more characters than allowed.
    if (core::cut_chars(term, kMaxSearchTermChars).size() < term.size()) return term;
  }
  return std::nullopt;
}

namespace {

// The searched words, or the refusal of an overlong one, all before the store is read.
std::vector<std::string_view> bounded_terms(std::string_view query) {
  if (overlong_search_term(query)) throw core::AppError::other(kOverlongSearchTermText);
  return search_terms(query);
}

}  // namespace

// Each condition starts with AND, so the fragment can only follow an existing condition; without
// filters it is empty. The alias goes into the SQL as it stands and must come from code, not from
// input.
FilterFragment build_search_filters(std::string_view alias, const SearchFilters& filters,
                                    const std::vector<std::string_view>& terms) {
  FilterFragment out;
  const std::string a(alias);
  if (filters.direction && (*filters.direction == "sent" || *filters.direction == "received")) {
    // Mail counts as sent by its folder or by a sender among the accounts, and received negates
    // that. Without the COALESCE a null sender could make the test NULL, which NOT leaves NULL,
    // dropping the row from received.
    std::string sent = "(" + a + ".folder = 'SENT' OR lower(COALESCE(" + a +
                       ".from_addr,'')) IN (SELECT lower(email) FROM accounts))";
    out.sql += (*filters.direction == "sent" ? " AND " : " AND NOT ") + sent;
  }
  if (filters.since) {
    // The value is bound as text, and SQLite ranks any integer below any text, so without the CAST
    // no date would pass. A missing date counts as 0.
    out.sql += " AND COALESCE(" + a + ".date_ts,0) >= CAST(? AS INTEGER)";
    out.params.push_back(std::to_string(*filters.since));
  }
  if (filters.unread_only) out.sql += " AND COALESCE(" + a + ".seen,0) = 0";
  if (filters.whole_word) {
    std::string text;
    for (std::size_t i = 0; i < std::size(kTextColumns); ++i) {
      // The space keeps the last word of one column from running into the first word of the next.
      if (i) text += " || ' ' || ";
      text += "COALESCE(" + a + "." + kTextColumns[i] + ",'')";
    }
    for (auto term : terms) {
      out.sql += " AND taveno_word((" + text + "), ?)";
      // The bare term is bound here, not the escaped LIKE pattern.
      out.params.emplace_back(term);
    }
  }
  return out;
}

// The inner select picks the page's ids and bands, and the outer one reads the full columns for
// those ids alone. The order is stated twice because a join need not keep its subquery's order.
// Band 0 holds messages whose header columns match every term, so a word in the subject ranks
// above one found only in the body.
std::vector<db::MessageDto> search_mail_rows(db::Db& db, std::string_view query, std::int64_t limit,
                                             std::int64_t offset, const SearchFilters& filters,
                                             db::TextReading reading) {
  const auto terms = bounded_terms(query);
  return db::read_db(db, [&](db::Connection& conn) -> std::vector<db::MessageDto> {
    if (terms.empty()) return {};
    // SQLite takes a negative LIMIT as no limit at all; clamping turns -1 into an empty page
    // instead.
    const std::string page = " LIMIT " + std::to_string(std::max<std::int64_t>(limit, 0)) + " OFFSET " +
                             std::to_string(std::max<std::int64_t>(offset, 0));
    const char* inner_index =
        filters.newest_first ? "mm.date_ts DESC, mm.id DESC" : "band ASC, mm.date_ts DESC";
    const char* inner_like = filters.newest_first ? "date_ts DESC, id DESC" : "band ASC, date_ts DESC";
    const char* outer = filters.newest_first ? "m.date_ts DESC, m.id DESC" : "k.band ASC, m.date_ts DESC";
    const std::string columns = db::message_columns("m");

    if (index_can_answer(terms)) {
      FilterFragment f = build_search_filters("mm", filters, terms);
      // INDEXED BY makes SQLite refuse the statement if idx_msg_search cannot be used, rather than
      // choose another plan.
      std::string sql =
          "SELECT " + columns + " FROM messages m JOIN (SELECT mm.id AS id, CASE WHEN " +
          joined_groups(kHeaderColumns, "mm.", terms.size()) +
          " THEN 0 ELSE 1 END AS band FROM msg_fts f JOIN messages mm INDEXED BY idx_msg_search ON mm.id = "
          "f.rowid "
          "WHERE msg_fts MATCH ?" +
          f.sql + " ORDER BY " + inner_index + page + ") k ON k.id = m.id ORDER BY " + outer;
      std::vector<std::string> params;
      // The band test stands in the select list, so its patterns come before the MATCH text. Two
      // terms with a since filter bind 10 + 1 + 1 = 12 values.
      push_patterns(params, terms, 5);
      params.push_back(match_text(terms));
      params.insert(params.end(), f.params.begin(), f.params.end());
      try {
        return run_page(conn, sql, params, reading);
      } catch (const core::AppError& e) {
        // Nothing is returned from the failed attempt; control falls through to the LIKE query,
        // which builds its own filters and parameters.
        core::log_throttled("fts_query", "fts search fell back to LIKE: " + e.text());
      }
    }

    FilterFragment f = build_search_filters("messages", filters, terms);
    std::string sql = "SELECT " + columns + " FROM messages m JOIN (SELECT id, CASE WHEN " +
                      joined_groups(kHeaderColumns, "", terms.size()) +
                      " THEN 0 ELSE 1 END AS band FROM messages WHERE " +
                      joined_groups(kTextColumns, "", terms.size()) + f.sql + " ORDER BY " + inner_like +
                      page + ") k ON k.id = m.id ORDER BY " + outer;
    std::vector<std::string> params;
    // Five patterns per term serve the band test and seven the WHERE clause, so two terms bind 10
    // + 14 = 24 values before the filters.
    push_patterns(params, terms, 5);
    push_patterns(params, terms, 7);
    params.insert(params.end(), f.params.begin(), f.params.end());
    return run_page(conn, sql, params, reading);
  });
}

std::int64_t count_search_hits(db::Db& db, std::string_view query, const SearchFilters& filters) {
  const auto terms = bounded_terms(query);
  return db::read_db(db, [&](db::Connection& conn) -> std::int64_t {
    if (terms.empty()) return 0;
    if (index_can_answer(terms)) {
      try {
        // The filters read columns of messages, so only a filtered count pays for the join.
        if (any_filter(filters)) {
          FilterFragment f = build_search_filters("mm", filters, terms);
          std::vector<std::string> params{match_text(terms)};
          params.insert(params.end(), f.params.begin(), f.params.end());
          return run_count(
              conn,
              "SELECT count(*) FROM msg_fts f JOIN messages mm INDEXED BY idx_msg_search ON mm.id = "
              "f.rowid "
              "WHERE msg_fts MATCH ?" +
                  f.sql,
              params);
        }
        return run_count(conn, "SELECT count(*) FROM msg_fts WHERE msg_fts MATCH ?1", {match_text(terms)});
      } catch (const core::AppError&) {
        // The LIKE count below gives the same answer without the index.
      }
    }
    FilterFragment f = build_search_filters("messages", filters, terms);
    std::vector<std::string> params;
    // A count has no bands, so only the seven WHERE patterns per term are bound.
    push_patterns(params, terms, 7);
    params.insert(params.end(), f.params.begin(), f.params.end());
    return run_count(
        conn, "SELECT count(*) FROM messages WHERE " + joined_groups(kTextColumns, "", terms.size()) + f.sql,
        params);
  });
}

namespace {
// Shared by both commands so that the total counts under the same filters as the page. The other
// filters keep their defaults.
SearchFilters box_filters(const core::Args& args) {
  SearchFilters f;
  f.direction = args.opt_text("direction");
  f.whole_word = args.opt_boolean("wholeWord").value_or(false);
  return f;
}
}  // namespace

nlohmann::ordered_json search_messages_command(const core::Args& args, core::Ctx& ctx) {
  auto rows = search_mail_rows(ctx.db(), args.text("query"), args.opt_integer("limit").value_or(100),
                               args.opt_integer("offset").value_or(0), box_filters(args));
  nlohmann::json out = nlohmann::json::array();
  // The plain json type keeps object keys sorted, so each row's keys come out in alphabetical
  // order.
  for (const auto& row : rows) out.push_back(nlohmann::json(db::to_json(row)));
  return out;
}

// Takes no limit or offset: the number covers all hits, not one page.
nlohmann::ordered_json search_messages_total_command(const core::Args& args, core::Ctx& ctx) {
  return count_search_hits(ctx.db(), args.text("query"), box_filters(args));
}

}  // namespace taveno::mail::search
