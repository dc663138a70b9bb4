// The thumbnail and media cache sweeps.
#include "server/maintenance/cache_sweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "server/spool/spool_cache.h"

namespace orvane::server::maintenance {

using spool::removeSpoolFolder;

namespace {

struct EntryInfo {
  bool regular = false;
  bool dir = false;
  int64_t size = 0;
  base::Time modified{};
};

// The entry itself (lstat: a link is a link, never its target).
std::optional<EntryInfo> examine(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  EntryInfo e;
  e.regular = S_ISREG(st.st_mode);
  e.dir = S_ISDIR(st.st_mode);
  e.size = static_cast<int64_t>(st.st_size);
  e.modified = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return e;
}

// The names in the folder in name order, without "." and ".."; nothing when
// it cannot be read.
std::optional<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct SweepItem {
  std::string path;
  int64_t size = 0;
  base::Time modified{};
};

void sortOldestFirst(std::vector<SweepItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const SweepItem& a, const SweepItem& b) {
    return a.modified.Before(b.modified);
  });
}

}  // namespace

base::Error sweepThumbCacheContext(const base::Context& ctx, const std::string& artworkRoot,
                                   int64_t budgetBytes) {
  if (artworkRoot.empty()) return {};
  const std::string thumbs = join(artworkRoot, "thumbs");
  std::optional<std::vector<std::string>> names = listNames(thumbs);
  if (!names) return {};
  std::vector<SweepItem> files;
  int64_t total = 0;
  for (const std::string& n : *names) {
    if (ctx.Done()) return ctx.Err();
    const std::string path = join(thumbs, n);
    std::optional<EntryInfo> e = examine(path);
    if (!e || !e->regular) continue;
    files.push_back({path, e->size, e->modified});
    total += e->size;
  }
  if (total <= budgetBytes) return {};
  sortOldestFirst(files);
  for (const SweepItem& f : files) {
    if (total <= budgetBytes) break;
    if (ctx.Done()) return ctx.Err();
    if (::unlink(f.path.c_str()) == 0) total -= f.size;
  }
  return {};
}

namespace {

// The packages below one folder of the cache (a shard, or a shard of the
// trickplay tree): each folder in it, with its size and time.
struct PackageScan {
  const base::Context& ctx;
  base::Time cutoff;
  std::vector<SweepItem> packages;
  int64_t total = 0;

  // Examines the folders of shard as packages; only the context's error.
  base::Error addShard(const std::string& shard) {
    std::optional<std::vector<std::string>> inShard = listNames(shard);
    if (!inShard) return {};
    for (const std::string& pn : *inShard) {
      if (ctx.Done()) return ctx.Err();
      const std::string pkgPath = join(shard, pn);
      std::optional<EntryInfo> pe = examine(pkgPath);
      if (!pe || !pe->dir) continue;
      addPackage(pkgPath, pe->modified);
    }
    return {};
  }

  void addPackage(const std::string& pkgPath, base::Time modified) {
    SweepItem pkg{pkgPath, 0, modified};
    std::optional<std::vector<std::string>> files = listNames(pkgPath);
    if (!files) return;
    for (const std::string& fn : *files) {
      const std::string path = join(pkgPath, fn);
      std::optional<EntryInfo> fe = examine(path);
      if (!fe) continue;
      // A leftover of an interrupted write: deleted once it is old.
      if (fn.size() > 4 && fn.ends_with(".tmp") && fe->modified.Before(cutoff)) {
        if (fe->dir) {
          (void)::rmdir(path.c_str());
        } else {
          (void)::unlink(path.c_str());
        }
        continue;
      }
      if (!fe->dir) pkg.size += fe->size;
      if (fe->modified.After(pkg.modified)) pkg.modified = fe->modified;
    }
    total += pkg.size;
    packages.push_back(std::move(pkg));
  }
};

}  // namespace

base::Error sweepHLSCacheContext(const base::Context& ctx, const std::string& mediaCacheDir,
                                 int64_t budgetBytes, base::Duration maxAge) {
  if (mediaCacheDir.empty()) return {};
  PackageScan scan{ctx, base::Time::Now().Add(-maxAge), {}, 0};
  std::optional<std::vector<std::string>> top = listNames(mediaCacheDir);
  if (!top) return {};
  for (const std::string& n : *top) {
    if (ctx.Done()) return ctx.Err();
    const std::string folder = join(mediaCacheDir, n);
    std::optional<EntryInfo> fe = examine(folder);
    if (!fe || !fe->dir) continue;
    if (n != kTrickplayFolder) {
      if (base::Error err = scan.addShard(folder)) return err;
      continue;
    }
    // The trickplay tree keeps its packages one level deeper:
    // trickplay/<first two bytes>/<key>.
    std::optional<std::vector<std::string>> shards = listNames(folder);
    if (!shards) continue;
    for (const std::string& sn : *shards) {
      if (ctx.Done()) return ctx.Err();
      const std::string shard = join(folder, sn);
      std::optional<EntryInfo> se = examine(shard);
      if (!se || !se->dir) continue;
      if (base::Error err = scan.addShard(shard)) return err;
    }
  }
  int64_t total = scan.total;
  if (total <= budgetBytes) return {};
  sortOldestFirst(scan.packages);
  for (const SweepItem& p : scan.packages) {
    if (ctx.Done()) return ctx.Err();
    if (total <= budgetBytes) break;
    // A package written within maxAge may be in use; it stays.
    if (p.modified.After(scan.cutoff)) continue;
    if (!removeSpoolFolder(p.path)) total -= p.size;
  }
  return {};
}

}  // namespace orvane::server::maintenance
