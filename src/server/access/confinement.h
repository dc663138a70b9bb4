// Path confinement and storage reachability: canonical forms of library
// folders and file locations, the test whether a file lies at or under one
// of a set of roots (local paths after every symbolic link is resolved, SMB
// locations by host, share and path), and short bounded probes that tell
// whether a path is present without hanging on storage that has gone away.
//
// The free functions are pure or touch only the local file system and are
// safe from any thread. StorageProbes is shared by every request and worker.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "core/catalog.h"
#include "server/http/bounded_open.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::server::access {

// The absolute form of path with every symbolic link resolved; it must name
// an existing directory ("not a directory" otherwise). Errors of the
// resolution and status steps are the system's path errors.
base::Result<std::string> canonicalDir(std::string_view path);
// The canonical file URI of a folder given as a local path or file URI.
// Refuses "file://host/..." with "file:// URIs with a host are not
// supported"; otherwise canonicalDir's errors.
base::Result<std::string> canonicalFolderURI(std::string_view folder);
// True when path is root or lies below it (lexically; both are cleaned).
bool under(std::string_view path, std::string_view root);
// The canonical root list of folder URIs, in order: canonical SMB URIs and
// canonical local directories; what cannot be parsed or resolved is dropped.
std::vector<std::string> canonRoots(const std::vector<std::string>& folderUris);
// The file's canonical location (file URI of the link-resolved path, or the
// canonical SMB URI) when it lies under one of the canonical roots; nullopt
// otherwise, also when the path cannot be resolved or holds a NUL byte.
std::optional<std::string> confinedPath(std::string_view fileUri,
                                        const std::vector<std::string>& roots);
// "file outside library roots": what was opened is not the confined file.
extern const base::Error kErrOutsideRoots;
// Opens for reading the local file at path, an absolute path with every link
// resolved as confinedPath gives it, so that the bytes read are those of the
// file that passed the confinement test even when the path is swapped in the
// meantime: the last component is not followed when it is a link, and the
// descriptor's own location must be path itself (a link swapped in for a
// folder on the way is caught there). Returns the descriptor, which the
// caller closes; kErrOutsideRoots when the file at path is no longer the one
// that was resolved; the "open" path error EISDIR for a folder, "open <path>:
// not a regular file" for any other kind that is not a regular file; or the
// system's path error of the open.
base::Result<int> openConfinedFile(std::string_view path);
// The test openConfinedFile makes of the descriptor it opened, for a
// descriptor of path opened earlier: its location must still be path (a
// file renamed, replaced or deleted since is not) and it must be a regular
// file; st is then its status. Errors as openConfinedFile's.
base::Error checkConfinedDescriptor(int fd, std::string_view path, struct stat& st);
// The folder (as stored) under which the file lies, without resolving links.
std::optional<std::string> streamRootForURI(std::string_view fileUri,
                                            const std::vector<std::string>& folderUris);
// "smb://host:port/share[/path]" for a parsed location.
std::string canonicalSMBURI(std::string_view host, std::string_view share, std::string_view path);

// The reachability probes with their slots and limits, and the 30-second
// cache of library roots. The resolver is borrowed and may be null (nothing
// is reachable then).
class StorageProbes {
 public:
  struct Options {
    int probeSlots = 4;
    int quickSlots = 2;
    std::chrono::nanoseconds probeLimit = std::chrono::milliseconds(1200);
    std::chrono::nanoseconds quickLimit = std::chrono::milliseconds(150);
    std::chrono::nanoseconds rootCacheAge = std::chrono::seconds(30);
  };
  explicit StorageProbes(const storage::Resolver* resolver);
  StorageProbes(const storage::Resolver* resolver, Options options);
  // Joins the probes still running on their own threads: a probe that was
  // given up on still calls its provider (or the local file system), and
  // the provider must stay alive until then.
  ~StorageProbes();
  StorageProbes(const StorageProbes&) = delete;
  StorageProbes& operator=(const StorageProbes&) = delete;

  // Whether the location exists as a directory (wantDir) or as a file;
  // doubtful SMB storage counts as reachable. The only error is ctx's own.
  base::Result<bool> storagePathReachable(const base::Context& ctx, std::string_view location,
                                          bool wantDir) const;
  // False only when the system says within the quick limit that the local
  // path does not exist.
  bool quickLocalPathReachable(std::string_view location) const;
  // storagePathReachable of a library root as a directory, cached per root.
  base::Result<bool> streamRootReachable(const base::Context& ctx, const std::string& root);
  // True only when the library has folders and every one is a reachable
  // directory; not cached.
  base::Result<bool> libraryFoldersReachable(const base::Context& ctx,
                                             const core::Library& library) const;

 private:
  struct ReachEntry {
    bool reachable = false;
    std::chrono::steady_clock::time_point checkedAt{};
  };

  const storage::Resolver* resolver_;
  Options options_;
  http::OpenSlots probeSlots_;
  http::OpenSlots quickSlots_;
  // The threads of the probes, also of those given up on.
  mutable base::OwnedThreads probes_;
  std::mutex libReachMu_;
  std::map<std::string, ReachEntry, std::less<>> streamRootReach_;  // guarded by libReachMu_
};

}  // namespace orvane::server::access
