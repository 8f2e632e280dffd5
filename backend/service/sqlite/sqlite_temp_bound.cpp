/*
 * Bounds the bytes SQLite's temporary files may hold by registering, for each byte bound, a file
 * layer over the process's default one. A temporary file opened through a layer wraps the base
 * layer's file inside a BoundFile. Each write first reserves, in the layer's shared counter, the
 * bytes past that file's furthest end so far, and fails with SQLITE_FULL when the counter would
 * pass the limit. Closing the file gives its bytes back. Every other file, and every non-file
 * call, goes straight to the base layer. Layers are made once per bound under a mutex and kept for
 * the process.
 */
#include "backend/service/sqlite/sqlite_temp_bound.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <sqlite3.h>

namespace vex {
namespace {

// A file counts against the bound when any one of these open flags is set; the main database and
// its journal carry none of them.
constexpr int kTempFlags = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                           SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

// Every layer forwards to this one layer, found as SQLite's default on the first registration.
sqlite3_vfs *gBase = nullptr; // set once, before the first layer is registered

// One registered layer and the bytes its temporary files hold.
struct Bound {
  sqlite3_vfs vfs{};
  std::string name;
  // The bytes all temporary files of this layer may hold together.
  std::uint64_t limit = 0;
  // Shared by every connection opened through the layer, so it is changed only atomically.
  std::atomic<std::uint64_t> inUse{0};
};

// Our file: the base layer's file lives right after it.
struct BoundFile {
  // Must stay first: SQLite sees the address of head as the sqlite3_file it handed to xOpen.
  sqlite3_file head;
  Bound *owner;
  std::uint64_t size; // the high-water mark of a temporary file, counted in owner->inUse
  // Valid only because the layer's szOsFile reserves sizeof(BoundFile) plus the base layer's file
  // size.
  sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
};

BoundFile *bf(sqlite3_file *f) { return reinterpret_cast<BoundFile *>(f); }

// Counts a temporary file growing to end; false when that passes the bound.
bool grow(BoundFile *f, std::uint64_t end) {
  // A write inside bytes already counted costs nothing, so rewriting a page never grows the count.
  if (end <= f->size) {
    return true;
  }
  // For example, with limit 100, inUse 60 and size 10, a write ending at 50 gives more 40; 60 + 40
  // is not above 100, so inUse becomes 100 and size 50. A write ending at 51 then adds 1, and it
  // fails.
  const std::uint64_t more = end - f->size;
  std::atomic<std::uint64_t> &inUse = f->owner->inUse;
  std::uint64_t now = inUse.load();
  do {
    if (now + more > f->owner->limit) {
      return false;
    }
  } while (!inUse.compare_exchange_weak(now, now + more));
  // Set only after the reservation succeeded, so a refused write leaves both counters as they
  // were.
  f->size = end;
  return true;
}

int xClose(sqlite3_file *f) {
  // Gives back the file's whole high-water mark. Truncation never lowers size, so this is the only
  // place bytes are released.
  bf(f)->owner->inUse.fetch_sub(bf(f)->size);
  bf(f)->size = 0;
  return bf(f)->real()->pMethods->xClose(bf(f)->real());
}
int xRead(sqlite3_file *f, void *p, int n, sqlite3_int64 off) {
  return bf(f)->real()->pMethods->xRead(bf(f)->real(), p, n, off);
}
int xWrite(sqlite3_file *f, const void *p, int n, sqlite3_int64 off) {
  // The sum is taken unsigned from SQLite's offset and length. A refusal happens before the base
  // layer sees the write, so nothing is written.
  if (!grow(bf(f), static_cast<std::uint64_t>(off) + static_cast<std::uint64_t>(n))) {
    return SQLITE_FULL;
  }
  return bf(f)->real()->pMethods->xWrite(bf(f)->real(), p, n, off);
}
int xTruncate(sqlite3_file *f, sqlite3_int64 size) {
  return bf(f)->real()->pMethods->xTruncate(bf(f)->real(), size);
}
int xSync(sqlite3_file *f, int flags) {
  return bf(f)->real()->pMethods->xSync(bf(f)->real(), flags);
}
int xFileSize(sqlite3_file *f, sqlite3_int64 *size) {
  return bf(f)->real()->pMethods->xFileSize(bf(f)->real(), size);
}
int xLock(sqlite3_file *f, int l) { return bf(f)->real()->pMethods->xLock(bf(f)->real(), l); }
int xUnlock(sqlite3_file *f, int l) { return bf(f)->real()->pMethods->xUnlock(bf(f)->real(), l); }
int xCheckReservedLock(sqlite3_file *f, int *out) {
  return bf(f)->real()->pMethods->xCheckReservedLock(bf(f)->real(), out);
}
int xFileControl(sqlite3_file *f, int op, void *arg) {
  return bf(f)->real()->pMethods->xFileControl(bf(f)->real(), op, arg);
}
int xSectorSize(sqlite3_file *f) { return bf(f)->real()->pMethods->xSectorSize(bf(f)->real()); }
int xDeviceCharacteristics(sqlite3_file *f) {
  return bf(f)->real()->pMethods->xDeviceCharacteristics(bf(f)->real());
}

// Temporary files are private to one connection: they take no locks, share
// no memory and are never mapped, so the methods above are all they need.
const sqlite3_io_methods kTempMethods = {
    1,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int xOpen(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
  if ((flags & kTempFlags) == 0) {
    // Not ours: the base layer's file takes our place whole, methods and all.
    return gBase->xOpen(gBase, name, file, flags, outFlags);
  }
  BoundFile *f = bf(file);
  // Null until the base open succeeds; SQLite does not call xClose on a file whose pMethods is
  // null after a failed open.
  f->head.pMethods = nullptr;
  // pAppData is the Bound that registerVfs created for this layer.
  f->owner = static_cast<Bound *>(vfs->pAppData);
  f->size = 0;
  // The base layer's file is opened in the space just past our header.
  const int rc = gBase->xOpen(gBase, name, f->real(), flags, outFlags);
  if (rc != SQLITE_OK) {
    return rc;
  }
  f->head.pMethods = &kTempMethods;
  return SQLITE_OK;
}

int xDelete(sqlite3_vfs *, const char *name, int syncDir) {
  return gBase->xDelete(gBase, name, syncDir);
}
int xAccess(sqlite3_vfs *, const char *name, int flags, int *out) {
  return gBase->xAccess(gBase, name, flags, out);
}
int xFullPathname(sqlite3_vfs *, const char *name, int n, char *out) {
  return gBase->xFullPathname(gBase, name, n, out);
}
// Extension loading is refused: opening a library always fails and the other loading calls do
// nothing.
void *xDlOpen(sqlite3_vfs *, const char *) { return nullptr; }
void xDlError(sqlite3_vfs *, int n, char *msg) {
  // strncpy leaves no terminator when the text fills n bytes, hence the explicit one at n - 1.
  std::strncpy(msg, "extension loading is off", static_cast<std::size_t>(n));
  if (n > 0) {
    msg[n - 1] = '\0';
  }
}
void (*xDlSym(sqlite3_vfs *, void *, const char *))(void) { return nullptr; }
void xDlClose(sqlite3_vfs *, void *) {}
int xRandomness(sqlite3_vfs *, int n, char *out) { return gBase->xRandomness(gBase, n, out); }
int xSleep(sqlite3_vfs *, int us) { return gBase->xSleep(gBase, us); }
int xCurrentTime(sqlite3_vfs *, double *out) { return gBase->xCurrentTime(gBase, out); }
int xGetLastError(sqlite3_vfs *, int n, char *out) {
  // Treated as "no error" when the base layer has no such method.
  return gBase->xGetLastError != nullptr ? gBase->xGetLastError(gBase, n, out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out) {
  if (gBase->iVersion >= 2 && gBase->xCurrentTimeInt64 != nullptr) {
    return gBase->xCurrentTimeInt64(gBase, out);
  }
  // The fallback converts the base layer's Julian day to milliseconds at 86400000 per day.
  double now = 0;
  const int rc = gBase->xCurrentTime(gBase, &now);
  *out = static_cast<sqlite3_int64>(now * 86400000.0);
  return rc;
}

Result<Bound *> registerVfs(std::uint64_t bytes) {
  if (gBase == nullptr) {
    gBase = sqlite3_vfs_find(nullptr);
  }
  if (gBase == nullptr) {
    return Error("SQLite has no file layer to build on");
  }
  // Registered layers live as long as the process, as SQLite keeps them.
  auto *b = new Bound;
  b->limit = bytes;
  // The name carries the bound, so each bound maps to exactly one registered name.
  b->name = "vex-temp-bound-" + std::to_string(bytes);
  sqlite3_vfs &vfs = b->vfs;
  // Version 2 makes SQLite call xCurrentTimeInt64 as well.
  vfs.iVersion = 2;
  // The base layer's own files sit inside ours, for temporary files.
  vfs.szOsFile = static_cast<int>(sizeof(BoundFile)) + gBase->szOsFile;
  vfs.mxPathname = gBase->mxPathname;
  vfs.zName = b->name.c_str();
  vfs.pAppData = b;
  vfs.xOpen = xOpen;
  vfs.xDelete = xDelete;
  vfs.xAccess = xAccess;
  vfs.xFullPathname = xFullPathname;
  vfs.xDlOpen = xDlOpen;
  vfs.xDlError = xDlError;
  vfs.xDlSym = xDlSym;
  vfs.xDlClose = xDlClose;
  vfs.xRandomness = xRandomness;
  vfs.xSleep = xSleep;
  vfs.xCurrentTime = xCurrentTime;
  vfs.xGetLastError = xGetLastError;
  vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
  // Registered with makeDflt 0, so only connections that name this layer use it.
  if (const int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK) {
    // Nothing refers to b yet, so freeing it here is the only cleanup a failed registration needs.
    delete b;
    return Error(sqlite3_errstr(rc));
  }
  return b;
}

std::mutex gMu; // guards gLayers
std::map<std::uint64_t, Bound *> gLayers;

// The lock covers both the lookup and the registration, so two threads asking for a new bound
// register it once. A failure is not stored, so the next call tries again.
Result<Bound *> layerFor(std::uint64_t bytes) {
  std::lock_guard lock(gMu);
  if (auto it = gLayers.find(bytes); it != gLayers.end()) {
    return it->second;
  }
  auto b = registerVfs(bytes);
  if (b.ok()) {
    gLayers.emplace(bytes, *b);
  }
  return b;
}

} // namespace

Result<const char *> sqliteTempBoundVfs(std::uint64_t bytes) {
  auto b = layerFor(bytes);
  if (!b.ok()) {
    return b.error();
  }
  return (*b)->name.c_str();
}

// Asking about a bound not yet in use registers its layer and answers 0.
std::uint64_t sqliteTempBoundInUse(std::uint64_t bytes) {
  auto b = layerFor(bytes);
  return b.ok() ? (*b)->inUse.load() : 0;
}

} // namespace vex
