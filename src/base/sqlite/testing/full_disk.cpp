// The full-disk file layer: a SQLite VFS whose files wrap the default
// layer's files and refuse writes to the watched folders that are filled.
#include "base/sqlite/testing/full_disk.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvane::base::sqlite::testing {

struct FullDisk::Watch {
  std::vector<std::string> prefixes;  // the folder as written and as resolved, each with "/"
  std::atomic<bool> full{false};
  std::atomic<int64_t> refused{0};
};

namespace {

// The layer's one registration and the watched folders. SQLite keeps a
// pointer to the VFS for the life of the process, so this lives as long.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<FullDisk::Watch>> watches;  // guarded by mu
  std::atomic<int> filled{0};  // watches that are full now: the writes' fast path
  sqlite3_vfs* real = nullptr;  // the default layer underneath; set once under mu
  sqlite3_vfs layer{};
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the process
  return *r;
}

// One open file of the layer: SQLite allocates szOsFile bytes, this header
// and then the default layer's own file.
struct LayerFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;  // SQLite keeps the name valid until xClose; null for temporary files
};

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<LayerFile*>(f)->real; }

bool refuses(const char* name) {
  Registry& r = registry();
  if (name == nullptr || r.filled.load(std::memory_order_acquire) == 0) return false;
  const std::string_view path(name);
  std::lock_guard<std::mutex> lock(r.mu);
  for (const auto& w : r.watches) {
    if (!w->full.load()) continue;
    for (const std::string& prefix : w->prefixes) {
      if (path.starts_with(prefix)) {
        w->refused.fetch_add(1);
        return true;
      }
    }
  }
  return false;
}

int layerWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  if (refuses(reinterpret_cast<LayerFile*>(f)->name)) return SQLITE_FULL;
  sqlite3_file* real = realOf(f);
  return real->pMethods->xWrite(real, buf, amt, off);
}

int layerClose(sqlite3_file* f) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xClose(real);
}

int layerRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xRead(real, buf, amt, off);
}

int layerTruncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xTruncate(real, size);
}

int layerSync(sqlite3_file* f, int flags) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xSync(real, flags);
}

int layerFileSize(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xFileSize(real, size);
}

int layerLock(sqlite3_file* f, int level) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xLock(real, level);
}

int layerUnlock(sqlite3_file* f, int level) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xUnlock(real, level);
}

int layerCheckReservedLock(sqlite3_file* f, int* out) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xCheckReservedLock(real, out);
}

int layerFileControl(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xFileControl(real, op, arg);
}

int layerSectorSize(sqlite3_file* f) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xSectorSize(real);
}

int layerDeviceCharacteristics(sqlite3_file* f) {
  sqlite3_file* real = realOf(f);
  return real->pMethods->xDeviceCharacteristics(real);
}

int layerShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = realOf(f);
  if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return real->pMethods->xShmMap(real, region, size, extend, out);
}

int layerShmLock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* real = realOf(f);
  if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void layerShmBarrier(sqlite3_file* f) {
  sqlite3_file* real = realOf(f);
  if (real->pMethods->iVersion >= 2) real->pMethods->xShmBarrier(real);
}

int layerShmUnmap(sqlite3_file* f, int deleteFlag) {
  sqlite3_file* real = realOf(f);
  if (real->pMethods->iVersion < 2) return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, deleteFlag);
}

int layerFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  sqlite3_file* real = realOf(f);
  if (real->pMethods->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real->pMethods->xFetch(real, off, amt, out);
}

int layerUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  sqlite3_file* real = realOf(f);
  if (real->pMethods->iVersion < 3) return SQLITE_OK;
  return real->pMethods->xUnfetch(real, off, p);
}

const sqlite3_io_methods kLayerMethods = {
    3,
    layerClose,
    layerRead,
    layerWrite,
    layerTruncate,
    layerSync,
    layerFileSize,
    layerLock,
    layerUnlock,
    layerCheckReservedLock,
    layerFileControl,
    layerSectorSize,
    layerDeviceCharacteristics,
    layerShmMap,
    layerShmLock,
    layerShmBarrier,
    layerShmUnmap,
    layerFetch,
    layerUnfetch,
};

sqlite3_vfs* realVfs() { return registry().real; }

int layerOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = reinterpret_cast<LayerFile*>(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->name = name;
  sqlite3_vfs* real = realVfs();
  int rc = real->xOpen(real, name, f->real, flags, outFlags);
  // A file the default layer did not open has no methods, and SQLite then
  // calls none of ours.
  f->base.pMethods = f->real->pMethods != nullptr ? &kLayerMethods : nullptr;
  return rc;
}

// Makes the layer the default once; the default before it is the layer
// underneath.
void install() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.real != nullptr) return;
  sqlite3_initialize();
  r.real = sqlite3_vfs_find(nullptr);
  sqlite3_vfs& v = r.layer;
  v = *r.real;  // the same version, limits and path handling
  v.zName = "orvane-full-disk";
  v.pNext = nullptr;
  v.pAppData = nullptr;
  v.szOsFile = static_cast<int>(sizeof(LayerFile)) + r.real->szOsFile;
  v.xOpen = layerOpen;
  v.xDelete = [](sqlite3_vfs*, const char* name, int sync) {
    return realVfs()->xDelete(realVfs(), name, sync);
  };
  v.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
    return realVfs()->xAccess(realVfs(), name, flags, out);
  };
  v.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
    return realVfs()->xFullPathname(realVfs(), name, n, out);
  };
  v.xDlOpen = [](sqlite3_vfs*, const char* name) { return realVfs()->xDlOpen(realVfs(), name); };
  v.xDlError = [](sqlite3_vfs*, int n, char* out) { realVfs()->xDlError(realVfs(), n, out); };
  v.xDlSym = [](sqlite3_vfs*, void* h, const char* sym) {
    return realVfs()->xDlSym(realVfs(), h, sym);
  };
  v.xDlClose = [](sqlite3_vfs*, void* h) { realVfs()->xDlClose(realVfs(), h); };
  v.xRandomness = [](sqlite3_vfs*, int n, char* out) {
    return realVfs()->xRandomness(realVfs(), n, out);
  };
  v.xSleep = [](sqlite3_vfs*, int us) { return realVfs()->xSleep(realVfs(), us); };
  v.xCurrentTime = [](sqlite3_vfs*, double* out) {
    return realVfs()->xCurrentTime(realVfs(), out);
  };
  v.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
    return realVfs()->xGetLastError(realVfs(), n, out);
  };
  if (v.iVersion >= 2 && r.real->xCurrentTimeInt64 != nullptr) {
    v.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
      return realVfs()->xCurrentTimeInt64(realVfs(), out);
    };
  }
  // The system-call overrides are the default layer's own business.
  if (v.iVersion >= 3) {
    v.xSetSystemCall = nullptr;
    v.xGetSystemCall = nullptr;
    v.xNextSystemCall = nullptr;
  }
  sqlite3_vfs_register(&v, /*makeDflt=*/1);
}

}  // namespace

void FullDisk::Install() { install(); }

FullDisk::FullDisk(const std::filesystem::path& dir) : watch_(std::make_shared<Watch>()) {
  install();
  std::error_code ec;
  const std::filesystem::path written = std::filesystem::absolute(dir, ec).lexically_normal();
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(dir, ec);
  for (const std::filesystem::path& p : {written, resolved}) {
    std::string prefix = p.string();
    if (prefix.empty()) continue;
    if (!prefix.ends_with('/')) prefix.push_back('/');
    watch_->prefixes.push_back(std::move(prefix));
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.watches.push_back(watch_);
}

FullDisk::~FullDisk() {
  Free();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::erase(r.watches, watch_);
}

void FullDisk::Fill() {
  if (!watch_->full.exchange(true)) registry().filled.fetch_add(1, std::memory_order_acq_rel);
}

void FullDisk::Free() {
  if (watch_->full.exchange(false)) registry().filled.fetch_sub(1, std::memory_order_acq_rel);
}

int64_t FullDisk::refused() const { return watch_->refused.load(); }

}  // namespace orvane::base::sqlite::testing
