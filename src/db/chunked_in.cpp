/*
 * Cuts an id list into consecutive spans and prepares a fresh statement for each, with as many
 * placeholders as the span has values.
 */
#include "db/chunked_in.hpp"

#include <algorithm>

namespace taveno::db {

std::string in_placeholders(std::size_t count) {
  std::string out = "(";
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out + ")";
}

void run_chunked_in(Connection& conn, std::string_view prefix, std::span<const std::int64_t> values,
                    std::size_t per_piece, int first_value,
                    const std::function<void(Statement&)>& bind_leading) {
  // Five values with per_piece 2 run as 2, 2 and 1; per_piece must be positive for start to
  // advance.
  for (std::size_t start = 0; start < values.size(); start += per_piece) {
    const std::span<const std::int64_t> piece =
        values.subspan(start, std::min(per_piece, values.size() - start));
    Statement stmt = conn.prepare(std::string(prefix) + in_placeholders(piece.size()));
    // Each piece has its own statement, so the leading parameters are bound again.
    if (bind_leading) bind_leading(stmt);
    int index = first_value;
    for (const std::int64_t value : piece) stmt.bind(index++, value);
    stmt.run();
  }
}

}  // namespace taveno::db
