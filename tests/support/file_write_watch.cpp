/*
 * Puts a shim between SQLite and the file layer named by db::clock_vfs_name(). At each open,
 * w_open compares the file name with the marker: a match gets a shim handle whose methods pass
 * every call on to the real handle, and other files go straight to the original layer. w_write
 * also counts the write, reports it as a step and refuses it once past the limit. Marker and limit
 * sit behind g_m, while the counter is atomic. The choice is made at open, so watch_file_writes
 * has to run before the database is opened.
 */
#include "support/file_write_watch.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/step_probe.hpp"
#include "db/clock_vfs.hpp"

namespace taveno::testkit {
namespace {

// SQLite sees only a sqlite3_file*, so base must stay the first member for the casts to hold. The
// real handle lies directly behind this struct in the same allocation.
struct Watched {
  sqlite3_file base;  // pMethods points at kMethods
  sqlite3_file* real;
};

std::mutex g_m;
std::string g_marker;
std::optional<std::size_t> g_fail_after;
std::atomic<std::size_t> g_writes{0};
sqlite3_vfs g_original;  // the layer as it was before wrapping
bool g_wrapped = false;

sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<Watched*>(f)->real;
}

// Nothing is freed here, since the real handle shares the memory SQLite allocated for the shim.
int w_close(sqlite3_file* f) {
  return real(f)->pMethods->xClose(real(f));
}
int w_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return real(f)->pMethods->xRead(real(f), b, n, o);
}
int w_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  // Refused writes count too. With fail_after = 2, writes 1 and 2 go through and the third returns
  // SQLITE_FULL; 0 refuses them all.
  const std::size_t count = ++g_writes;
  // Reported before the bytes are passed on and before g_m is taken.
  core::reach_step(core::StepKind::StoreWrite);
  std::optional<std::size_t> fail_after;
  {
    std::lock_guard<std::mutex> g(g_m);
    fail_after = g_fail_after;
  }
  if (fail_after && count > *fail_after) return SQLITE_FULL;
  return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int w_truncate(sqlite3_file* f, sqlite3_int64 s) {
  return real(f)->pMethods->xTruncate(real(f), s);
}
int w_sync(sqlite3_file* f, int flags) {
  return real(f)->pMethods->xSync(real(f), flags);
}
int w_size(sqlite3_file* f, sqlite3_int64* s) {
  return real(f)->pMethods->xFileSize(real(f), s);
}
int w_lock(sqlite3_file* f, int l) {
  return real(f)->pMethods->xLock(real(f), l);
}
int w_unlock(sqlite3_file* f, int l) {
  return real(f)->pMethods->xUnlock(real(f), l);
}
int w_reserved(sqlite3_file* f, int* r) {
  return real(f)->pMethods->xCheckReservedLock(real(f), r);
}
int w_control(sqlite3_file* f, int op, void* a) {
  return real(f)->pMethods->xFileControl(real(f), op, a);
}
int w_sector(sqlite3_file* f) {
  return real(f)->pMethods->xSectorSize(real(f));
}
int w_device(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
// Changes to the WAL index go through shared memory, not xWrite, so they are not counted.
int w_shm_map(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), i, s, e, p);
}
int w_shm_lock(sqlite3_file* f, int o, int n, int fl) {
  return real(f)->pMethods->xShmLock(real(f), o, n, fl);
}
void w_shm_barrier(sqlite3_file* f) {
  real(f)->pMethods->xShmBarrier(real(f));
}
int w_shm_unmap(sqlite3_file* f, int d) {
  return real(f)->pMethods->xShmUnmap(real(f), d);
}
int w_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return real(f)->pMethods->xFetch(real(f), o, n, p);
}
int w_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), o, p);
}

// Memory mapping stays off for watched files (version 2 methods), so every write is a call.
const sqlite3_io_methods kMethods = {2,        w_close,   w_read,     w_write,       w_truncate,  w_sync,
                                     w_size,   w_lock,    w_unlock,   w_reserved,    w_control,   w_sector,
                                     w_device, w_shm_map, w_shm_lock, w_shm_barrier, w_shm_unmap, w_fetch,
                                     w_unfetch};

int w_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  bool watch = false;
  {
    std::lock_guard<std::mutex> g(g_m);
    // SQLite passes a null name for temporary files, which are not watched. An empty marker
    // matches every named file.
    watch = name && std::strstr(name, g_marker.c_str()) != nullptr;
  }
  if (!watch) return g_original.xOpen(vfs, name, file, flags, out_flags);
  auto* w = reinterpret_cast<Watched*>(file);
  w->real = reinterpret_cast<sqlite3_file*>(w + 1);
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so it stays null until
  // the real open succeeds.
  w->base.pMethods = nullptr;
  const int rc = g_original.xOpen(vfs, name, w->real, flags, out_flags);
  if (rc == SQLITE_OK && w->real->pMethods) w->base.pMethods = &kMethods;
  return rc;
}

}  // namespace

void watch_file_writes(std::string marker, std::optional<std::size_t> fail_after) {
  std::lock_guard<std::mutex> g(g_m);
  g_marker = std::move(marker);
  g_fail_after = fail_after;
  g_writes = 0;
  // Later calls only change marker, limit and count. Wrapping again would store w_open in
  // g_original, and w_open would then call itself without end.
  if (g_wrapped) return;
  sqlite3_vfs* vfs = sqlite3_vfs_find(db::clock_vfs_name());
  g_original = *vfs;
  // SQLite allocates szOsFile bytes per handle, so this makes room for both: a 16-byte Watched
  // before a 120-byte real handle needs 136.
  vfs->szOsFile = static_cast<int>(sizeof(Watched)) + g_original.szOsFile;
  vfs->xOpen = w_open;
  g_wrapped = true;
}

std::size_t watched_writes() {
  return g_writes.load();
}

}  // namespace taveno::testkit
