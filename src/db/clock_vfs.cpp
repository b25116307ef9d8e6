/*
 * Copies SQLite's default VFS, swaps in time callbacks that read core::clock(), and registers the
 * copy. Registration is tried once and its result kept, so after a failure later calls throw too.
 */
#include "db/clock_vfs.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <mutex>

#include "core/app_error.hpp"
#include "core/clock.hpp"

namespace taveno::db {
namespace {

constexpr const char* kVfsName = "taveno-clock";
// The Julian day number of the Unix epoch, in milliseconds.
constexpr sqlite3_int64 kUnixEpochJulianMillis = 210866760000000LL;

// SQLite keeps a pointer to a registered VFS, so this needs static storage.
sqlite3_vfs clock_vfs;

int current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  *out = kUnixEpochJulianMillis + core::clock().now_millis();
  return SQLITE_OK;
}

// Julian days as a fraction: the epoch's 210866760000000 ms / 86400000 is 2440587.5.
int current_time(sqlite3_vfs*, double* out) {
  *out = static_cast<double>(kUnixEpochJulianMillis + core::clock().now_millis()) / 86400000.0;
  return SQLITE_OK;
}

}  // namespace

const char* clock_vfs_name() {
  static std::once_flag once;
  static int rc = SQLITE_OK;
  std::call_once(once, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base) {
      rc = SQLITE_ERROR;
      return;
    }
    clock_vfs = *base;
    clock_vfs.zName = kVfsName;
    clock_vfs.pNext = nullptr;
    clock_vfs.xCurrentTime = current_time;
    // This member exists only from version 2 of the struct.
    if (clock_vfs.iVersion >= 2) clock_vfs.xCurrentTimeInt64 = current_time_int64;
    // The 0 leaves the default VFS unchanged, so connections must ask for this one by name.
    rc = sqlite3_vfs_register(&clock_vfs, 0);
  });
  if (rc != SQLITE_OK) throw core::AppError::db(sqlite3_errstr(rc));
  return kVfsName;
}

}  // namespace taveno::db
