// The storage provider of the "file" scheme: local folders and files named by
// file URIs or plain paths. Names whose Unicode normalisation differs from
// the disk still open, briefly missing files are retried, and a folder on a
// mounted SMB share that fails locally can be served through direct SMB.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"
#include "storage/mounted.h"

namespace orvane::storage {

// The mounted-share fallback: direct SMB access to a local path that lies on
// a mounted SMB share. The SMB provider implements it. Each operation answers
// what List, Stat and Open of the SMB provider answer for the matching smb
// URI; it fails with kErrNotSMBMount or an error wrapping
// kErrNoUniqueSMBCredential when no direct path exists. Implementations must
// be safe from any thread.
class MountedFallback {
 public:
  virtual ~MountedFallback() = default;

  virtual base::Result<std::vector<core::DirEntry>> listMountedPath(const base::Context& ctx,
                                                                    std::string_view localPath) = 0;
  virtual base::Result<core::FileStat> statMountedPath(const base::Context& ctx,
                                                       std::string_view localPath) = 0;
  virtual base::Result<std::unique_ptr<core::ReadSeekCloser>> openMountedPath(
      const base::Context& ctx, std::string_view localPath) = 0;
};

// Describes the mounted SMB share that holds a local path (DescribeMountedSMB).
using DescribeMountedSMBFunc =
    std::function<base::Result<std::optional<MountedSMBDescriptor>>(std::string_view localPath)>;

// One entry of a local folder as the operating system reports it.
struct LocalDirEntry {
  std::string name{};
  bool isDir = false;  // a symbolic link is never a folder
  bool isSymlink = false;
  int64_t size = 0;       // from the entry's information (the link's target for a link)
  base::Error infoErr{};  // why that information could not be read; size is then 0
};

// The operating-system calls of the provider. The defaults are the real
// calls; tests replace single ones to simulate failures that cannot be made
// on disk (a process running as root reads everything).
struct LocalOps {
  // Opens path read-only; the caller owns the descriptor. Fails with the
  // "open" path error.
  std::function<base::Result<int>(const std::string& path)> openReadOnly;
  // The entries of a folder sorted by name (byte order). Fails with the
  // "open" or "readdirent" path error.
  std::function<base::Result<std::vector<LocalDirEntry>>(const std::string& path)> readDir;
  // Facts about a path, following symbolic links. Fails with the "stat"
  // path error.
  std::function<base::Result<core::FileStat>(const std::string& path)> stat;
  // Waits between open attempts; returns the context's error when it ends first.
  std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds d)> sleep;

  static LocalOps Default();
};

// "mounted SMB directory verification failed": a folder on a mounted SMB
// share could not be read locally and its direct SMB listing failed too. The
// message never contains the cause; the error wraps it, so base::Is on the
// cause's identities still works.
base::Error MountedDirectoryVerificationError(const base::Error& cause);
// True when err is, or wraps, a MountedDirectoryVerificationError.
bool IsMountedDirectoryVerificationError(const base::Error& err);

// The local provider. It holds no mutable state and is safe from any thread.
class LocalProvider final : public core::StorageProvider {
 public:
  // mounted may be null (no fallback); when set it is borrowed and must
  // outlive the provider and every view it gives. describe defaults to
  // DescribeMountedSMB.
  LocalProvider(MountedFallback* mounted, DescribeMountedSMBFunc describe,
                LocalOps ops = LocalOps::Default());
  // Views hold on to the provider, so it stays where it was built.
  LocalProvider(const LocalProvider&) = delete;
  LocalProvider& operator=(const LocalProvider&) = delete;

  std::string Scheme() const override { return "file"; }
  base::Result<std::vector<core::DirEntry>> List(const base::Context& ctx,
                                                 std::string_view folderUri) override;
  base::Result<core::FileStat> Stat(const base::Context& ctx, std::string_view uri) override;
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context& ctx,
                                                           std::string_view fileUri) override;
  // FileURI of the cleaned join of LocalPath(uri) and elems; ".." elements are
  // applied lexically, so the result may lie outside uri.
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override;
  // A read-only view of the folder; it borrows the provider. Without a
  // mounted-share fallback it is the plain local view; with one it is a view
  // that falls back to the provider for names that fail locally, and nullptr
  // when the folder lies on a mounted SMB share or cannot be described.
  std::unique_ptr<core::DirFS> FS(std::string_view folderUri) override;

  // ResolveLocalPath with this provider's operating-system calls.
  base::Result<std::string> ResolveLocalPath(std::string_view path) const;

 private:
  friend class LocalFallbackFS;

  struct Opened {
    int fd = -1;
    std::string path;  // the name variant that opened
  };
  base::Result<Opened> openLocalPathOnce(const std::string& path) const;
  base::Result<Opened> openLocalPath(const base::Context& ctx, const std::string& path) const;

  MountedFallback* mounted_;  // optional borrow
  DescribeMountedSMBFunc describe_;
  LocalOps ops_;
};

// A provider with the given SMB provider as its mounted-share fallback (none
// when null) and DescribeMountedSMB for describing mounts.
std::unique_ptr<LocalProvider> NewLocal(MountedFallback* mounted);

// The path spelled as on disk: each element matched against its folder's
// listing byte for byte or after NFC (never ignoring letter case). Fails with
// the folder's read error, or "resolve <folder>/<element>: file does not
// exist" when no entry matches.
base::Result<std::string> ResolveLocalPath(std::string_view path);

// A stream over an open local descriptor, which it owns and closes; path
// names the file in its errors.
std::unique_ptr<core::ReadSeekCloser> NewFdStream(int fd, std::string path);

}  // namespace orvane::storage
