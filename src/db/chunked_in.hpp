#pragma once
// Statements over a list of ids of any length. SQLite bounds the parameters of one statement, so
// a long list is cut into pieces, one statement each: "<prefix>(?,?,…)" with the piece's values
// bound after the statement's own leading parameters.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace taveno::db {

// "(?,?,…)" with `count` placeholders; "()" for none.
std::string in_placeholders(std::size_t count);

// Runs `prefix` + in_placeholders(n) for each piece of at most `per_piece` values, in order. The
// leading parameters (1 … first_value - 1) are bound by `bind_leading`, the piece's values from
// `first_value` on. Nothing runs for an empty list. Any transaction is the caller's, so that a
// list of any size still changes all or nothing.
void run_chunked_in(Connection& conn, std::string_view prefix, std::span<const std::int64_t> values,
                    std::size_t per_piece, int first_value,
                    const std::function<void(Statement&)>& bind_leading);

}  // namespace taveno::db
