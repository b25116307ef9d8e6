#pragma once
// The backup commands look at the store lock themselves: a poisoned lock answers "store busy"
// instead of the lock's own text.
#include <source_location>
#include <utility>

#include "core/app_error.hpp"
#include "db/db.hpp"

namespace taveno::services {

template <class F>
decltype(auto) with_store(db::Db& db, F&& f, std::source_location where = std::source_location::current()) {
  if (db.poisoned()) throw core::AppError::other("store busy");
  try {
    return db::lock_db(db, std::forward<F>(f), where);
  } catch (const core::AppError& e) {
    if (e.kind() == core::ErrorKind::Other && e.detail() == core::kPoisonedLockText)
      throw core::AppError::other("store busy");
    throw;
  }
}

}  // namespace taveno::services
