// Mounted SMB shares: the same share reached as a local folder where the
// operating system mounted it, joined to its smb URI in both directions.
//
// - From an smb URI to a local path on a verified mount: the SMB provider
//   lists, stats and opens through the mount first (the mounted shortcuts),
//   and external programs that need a file path get the mounted one.
// - From a local path on a mount to an smb URI with a stored credential: the
//   local provider falls back to direct SMB when the mount fails (the
//   MountedFallback operations of SMBProvider, defined in smb_mounts.cpp).
//
// The mount lookup reads the mount table (/proc/self/mountinfo) and counts
// file systems of type "cifs" and "smb3" as SMB mounts; it is lexical and
// never touches the folders themselves (a stale mount could hang). Every
// function here is free of shared state and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/household.h"
#include "core/storage.h"
#include "storage/mounted.h"

namespace orvane::storage {

// The text of the mount table in the /proc/<pid>/mountinfo format. Tests
// inject their own text.
using MountInfoReader = std::function<base::Result<std::string>()>;

// Reads /proc/self/mountinfo.
MountInfoReader ProcMountInfo();

// One line of the mount table, with the octal escapes (\040 and friends)
// of the path fields decoded.
struct MountEntry {
  std::string root{};        // the folder of the mounted file system that is mounted
  std::string mountPoint{};  // where it is mounted
  std::string fsType{};
  std::string source{};
  std::string superOptions{};
};

// The entries of a mount table in their order; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// DescribeMountedSMB (mounted.h) over the given mount table: the entry whose
// mount point holds the path (the longest one; the later of equal ones) must
// be an SMB mount, and its source must have the SMB form
// "//[[domain;]user@]host[:port]/share[/folder...]". On Linux the user name
// usually sits in the mount options ("username=", "domain="), not in the
// source; it is taken from there when the source has none. A mount of a
// folder below the share root counts that folder into the relative path, so
// the relative path is always relative to the share root.
base::Result<std::optional<MountedSMBDescriptor>> DescribeMountedSMBWith(
    std::string_view localPath, const MountInfoReader& mountInfo);

// Parses a mount source with the mount point and a path inside it. Fails
// with kErrNotSMBMount when the source does not have the SMB form or the
// path lies outside the mount point.
base::Result<MountedSMBDescriptor> parseMountedSMBTarget(std::string_view source,
                                                         std::string_view mountPoint,
                                                         std::string_view path);

// The local path of (host, share, path) on a mount whose description
// verifies: the description's share equals share ignoring case and its
// relative path equals path exactly. Mounts of the share from the same host
// are tried before mounts of a share of that name from other hosts (the host
// is not required to match: a mount may name the server differently).
std::optional<std::string> verifiedMountedSMBPath(std::string_view host, std::string_view share,
                                                  std::string_view path,
                                                  const MountInfoReader& mountInfo);

// The local path of an smb URI on a verified mount of this machine, or
// nothing (unparsable URI, blank share, not mounted).
std::optional<std::string> MountedSMBPath(std::string_view uri);

// Facts about a local path (the operating system's stat in production).
using LocalStatFunc = std::function<base::Result<core::FileStat>(const std::string& path)>;

// Like MountedSMBPath with the given mount table, and only for a file (not a
// folder) that stats successfully and, when expectedSize > 0, has exactly
// that size.
std::optional<std::string> mountedSMBLocalPath(std::string_view uri, int64_t expectedSize,
                                               const MountInfoReader& mountInfo,
                                               const LocalStatFunc& stat);

// The outcome of a mounted shortcut: mounted says whether the location lies
// on a verified mount here; then err or value holds the local result.
template <typename T>
struct MountedAttempt {
  bool mounted = false;
  base::Error err{};
  std::optional<T> value{};
};

// The SMB provider's mounted shortcuts. A context that has ended gives its
// error (mounted false); an unverified location gives mounted false and no
// error; otherwise the local list, stat (readonly always true) or read-only
// open, with mounted true.
MountedAttempt<std::vector<core::DirEntry>> listMountedSMB(const base::Context& ctx,
                                                           std::string_view host,
                                                           std::string_view share,
                                                           std::string_view path,
                                                           const MountInfoReader& mountInfo);
MountedAttempt<core::FileStat> statMountedSMB(const base::Context& ctx, std::string_view host,
                                              std::string_view share, std::string_view path,
                                              const MountInfoReader& mountInfo);
MountedAttempt<std::unique_ptr<core::ReadSeekCloser>> openMountedSMB(
    const base::Context& ctx, std::string_view host, std::string_view share, std::string_view path,
    const MountInfoReader& mountInfo);

// The stored credential for a mounted share.
struct MountedSMBCredential {
  std::string status{};  // "matched", "ambiguous" or "missing"
  std::string uri{};     // with "matched": the smb URI of the descriptor's path
};

// Chooses the one stored credential that fits a mount, in four passes: same
// host and same share; same host and a host-wide entry (blank share); then
// other hosts with the same share, and other hosts with a host-wide entry,
// both only when the user names agree (ignoring case) or either is empty.
// Hosts compare after trimming, adding ":445" and lower-casing.
MountedSMBCredential ResolveMountedSMBCredential(const std::vector<core::SMBShare>& shares,
                                                 std::string_view host, std::string_view share,
                                                 std::string_view username,
                                                 std::string_view mountPoint,
                                                 std::string_view relativePath);

}  // namespace orvane::storage
