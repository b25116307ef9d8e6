/*
 * Lets waiting threads take the store lock between two slices of a long walk, and swaps the
 * ordering at the end of a listing query for another tail.
 */
#include "leads/store_slices.hpp"

#include <string>
#include <string_view>
#include <thread>

#include "core/app_error.hpp"

namespace taveno::leads {

namespace {
constexpr std::chrono::milliseconds kYieldBound{200};
}  // namespace

void after_slice(db::Db& db, const StoreSlices& slices) {
  const auto until = std::chrono::steady_clock::now() + kYieldBound;
  while (db.lock_waiters() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  if (slices.between) slices.between();
}

std::string with_tail(const char* query, const char* tail) {
  const std::string_view text(query);
  // The last match is the cut, so an earlier ORDER BY, as in a subquery, stays in the part that is
  // kept.
  const std::size_t order = text.rfind(" ORDER BY");
  if (order == std::string_view::npos) throw core::AppError::other("a listing query has no order");
  return std::string(text.substr(0, order)) + " " + tail;
}

}  // namespace taveno::leads
