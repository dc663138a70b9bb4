// The provider walker: one directory after another through a storage
// provider's List and Stat, depth first, in the calling task. It serves SMB
// shares and is the local walker's fallback for a folder the operating
// system would not list; on a local folder it still never follows a link.
#include <sys/stat.h>

#include <algorithm>

#include "core/scan_observer.h"
#include "mode/music/music.h"
#include "mode/music/walk_rules.h"
#include "storage/file_uri.h"

namespace orvane::mode::music {

namespace {

// Makes "x/dir/" and "x/dir" the same key, so a trailing slash cannot hide a folder that is
// already on the ancestor chain.
std::string ancestorKey(std::string_view uri) {
  while (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
  return std::string(uri);
}

// True when the entry of a local folder is a symbolic link (by lstat).
bool localSymlink(const std::string& childUri) {
  // lstat looks at the link itself, not its target. When it fails the entry counts as no link and
  // goes on to the provider's Stat.
  const std::string path = storage::LocalPath(childUri);
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// A returned error ends the whole walk: cancellation, a root folder that cannot be listed, or an
// error from cb.file. Other failures go to the scan observer and, where set, cb.unreadable, and
// the walk continues with the next entry.
base::Error walkProviderMusicPath(const base::Context& ctx, core::StorageProvider& provider,
                                  const std::string& uri, int depth, const WalkCallbacks& cb,
                                  ProviderAncestors& ancestors,
                                  const std::vector<std::string>& relative,
                                  const core::MediaIgnoreRules& rules, const WalkOptions& opts) {
  if (depth > kMaxScanDepth) {
    refuseDepth(ctx, uri, depth, cb);
    return {};
  }
  if (ctx.Done()) return ctx.Err();

  std::string key = ancestorKey(uri);
  if (std::find(ancestors.begin(), ancestors.end(), key) != ancestors.end()) {
    observeScan(ctx, core::kScanDirectoryIgnored, "", uri, "", "", 0, kScanIgnoreCycle, {});
    return {};
  }
  ancestors.push_back(std::move(key));
  // Pops the key on every return path below, so the list holds just the chain from the root to the
  // current folder and a finished sibling is not taken for a cycle.
  struct PopAncestor {
    ProviderAncestors& a;
    ~PopAncestor() { a.pop_back(); }
  } popAncestor{ancestors};

  observeScan(ctx, core::kScanDirectoryVisited, "", uri, "", "", 0, "", {});

  auto listed = listWithTimeout(ctx, provider, uri, opts);
  if (!listed) {
    // Cancellation is tested before the failure is reported, so a folder is not marked unreadable
    // merely because the scan was stopped.
    if (ctx.Done()) return ctx.Err();
    observeScan(ctx, core::kScanObservationError, core::kScanOperationList, uri, "", "", 0, "",
                listed.error());
    // Depth 0 is the folder the walk started with; its failure is left to the caller instead of
    // going to cb.unreadable.
    if (depth == 0) return listed.error();
    if (cb.unreadable) cb.unreadable(uri, listed.error());
    return {};
  }
  const std::vector<core::DirEntry>& entries = *listed;

  // Works on a copy, so rules added by this folder's ignore file reach its descendants but not its
  // siblings.
  core::MediaIgnoreRules current = rules;
  if (auto ignore = core::MediaIgnoreFSEntry(entries)) {
    auto extended = core::ExtendMediaIgnoreProvider(ctx, provider, uri, current, *ignore, relative);
    // If the ignore file cannot be read the whole folder is left out, because walking on could
    // register files it excludes.
    if (!extended) {
      observeScan(ctx, core::kScanObservationError, core::kScanOperationRead,
                  provider.Join(uri, {std::string(core::kMediaIgnoreFileName)}), "", "", 0, "",
                  extended.error());
      if (cb.unreadable) cb.unreadable(uri, extended.error());
      return {};
    }
    if (extended->wholeFolder) {
      observeScan(ctx, core::kScanDirectoryIgnored, "", uri, "", "", 0, core::kScanIgnoreMarker,
                  {});
      return {};
    }
    current = extended->rules;
  }

  // Comes after the listing and the ignore rules, so cb.dir hears only of folders whose entries
  // will be walked.
  if (cb.dir) cb.dir(uri);

  const bool local = provider.Scheme() == "file";
  for (const core::DirEntry& entry : entries) {
    if (ctx.Done()) return ctx.Err();
    const std::string child = provider.Join(uri, {entry.name});
    std::vector<std::string> childRelative = relative;
    childRelative.push_back(entry.name);

    // Shared by the two ways a directory is found: the listing says so, or Stat does so later.
    auto enter = [&]() -> base::Error {
      observeScan(ctx, core::kScanDirectoryDiscovered, "", child, "", entry.name, 0, "", {});
      if (directorySkipped(ctx, child, entry.name, childRelative, current)) return {};
      return walkProviderMusicPath(ctx, provider, child, depth + 1, cb, ancestors, childRelative,
                                   current, opts);
    };

    // A linked local directory does not enter here; it falls through to the file filter and ends
    // in symlinkSteps, so the link is not followed.
    if (entry.isDir && !(local && localSymlink(child))) {
      if (base::Error err = enter()) return err;
      continue;
    }
    if (fileSkipped(ctx, child, entry.name, entry.size, childRelative, current)) continue;
    if (local && localSymlink(child)) {
      symlinkSteps(ctx, child, entry.name, cb);
      continue;
    }

    const std::string ext = extOf(entry.name);
    // Stat runs before the extension is tested, since an entry listed as a file may turn out to be
    // a directory.
    auto st = provider.Stat(ctx, child);
    if (!st) {
      if (ctx.Done()) return ctx.Err();
      observeScan(ctx, core::kScanFileDiscovered, "", child, "", entry.name, entry.size, "", {});
      observeScan(ctx, core::kScanObservationError, kScanOperationStat, child, "", entry.name, 0,
                  "", st.error());
      if (IsRecognizedMusicExtension(ext) && cb.unreadable) {
        cb.unreadable(child, base::wrapf(st.error(), "stat file: {}", st.error().message()));
      }
      continue;
    }
    if (st->isDir) {
      if (base::Error err = enter()) return err;
      continue;
    }
    core::FileStat stat = *st;
    // A zero from Stat gives way to the listing's size: Stat 0 with a listed 4096 is passed on as
    // 4096.
    if (stat.size == 0 && entry.size != 0) stat.size = entry.size;
    observeScan(ctx, core::kScanFileDiscovered, "", child, "", entry.name, stat.size, "", {});
    if (IsRecognizedMusicExtension(ext)) {
      // Unlike cb.dir and cb.unreadable, cb.file is called without a test and must be set.
      if (base::Error err = cb.file(child, entry.name, stat)) return err;
    }
  }
  return {};
}

}  // namespace orvane::mode::music
