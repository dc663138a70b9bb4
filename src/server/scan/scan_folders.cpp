// Folder resolution of folder scans and the folder order of library scans.
#include "server/scan/scan_folders.h"

#include <algorithm>
#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "server/access/confinement.h"
#include "storage/file_uri.h"
#include "storage/smb_provider.h"

namespace orvane::server::scan {

using access::canonicalDir;
using access::canonicalSMBURI;
using access::under;

const base::Error kErrScanPathRequired = base::Error::Sentinel("path is required");
const base::Error kErrScanPathDotDot = base::Error::Sentinel("path must not contain ..");
const base::Error kErrScanPathOutsideLibrary =
    base::Error::Sentinel("path must resolve to a directory inside the library root");

namespace {

constexpr std::string_view kSMBPrefix = "smb://";
constexpr std::string_view kFilePrefix = "file://";

// True when a segment between "/" or "\" separators is exactly "..".
bool hasParentSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The path as an SMB location under the folder root, or nothing.
std::optional<std::string> resolveUnderSMBFolder(std::string_view path, bool absolute,
                                                 const std::string& folderUri) {
  auto root = storage::ParseSMB(folderUri);
  if (!root) return std::nullopt;
  std::string candidate;
  if (absolute) {
    candidate = std::string(path);
  } else {
    std::string rel(path);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    rel = base::CleanSlashPath(rel);
    candidate = canonicalSMBURI(root->host, root->share, root->path);
    if (rel != ".") candidate += "/" + rel;
  }
  auto loc = storage::ParseSMB(candidate);
  if (!loc || !storage::SMBUnder(*loc, *root)) return std::nullopt;
  return canonicalSMBURI(loc->host, loc->share, loc->path);
}

// The path as a canonical local directory under the folder root, as a file
// URI, or nothing.
std::optional<std::string> resolveUnderLocalFolder(std::string_view path, bool isFileURI,
                                                   bool absolute, const std::string& folderUri) {
  auto root = canonicalDir(storage::LocalPath(folderUri));
  if (!root) return std::nullopt;
  std::string target;
  if (isFileURI) {
    // A file URI with a host names another machine's folder.
    if (path.size() > kFilePrefix.size() && path[kFilePrefix.size()] != '/') return std::nullopt;
    target = storage::LocalPath(path);
  } else if (absolute) {
    target = std::string(path);
  } else {
    target = *root + "/" + std::string(path);
  }
  // The canonical form resolves every link, so a link inside the root that
  // points elsewhere ends outside it.
  auto dir = canonicalDir(target);
  if (!dir || !under(*dir, *root)) return std::nullopt;
  return storage::FileURI(*dir);
}

}  // namespace

base::Result<core::LibraryFolder> resolvePartialScanFolder(std::string_view rawPath,
                                                           const core::Library& library) {
  const std::string_view path = base::TrimSpace(rawPath);
  if (path.empty()) return kErrScanPathRequired;
  if (hasParentSegment(path)) return kErrScanPathDotDot;

  const bool isSMB = path.starts_with(kSMBPrefix);
  const bool isFileURI = path.starts_with(kFilePrefix);
  const bool absolute = isSMB || isFileURI || path.starts_with("/");

  for (const core::LibraryFolder& folder : library.folders) {
    std::optional<std::string> resolved;
    if (folder.uri.starts_with(kSMBPrefix)) {
      resolved = resolveUnderSMBFolder(path, absolute, folder.uri);
    } else if (!isSMB) {
      resolved = resolveUnderLocalFolder(path, isFileURI, absolute, folder.uri);
    }
    if (resolved) {
      core::LibraryFolder out = folder;
      out.uri = std::move(*resolved);
      return out;
    }
  }
  return kErrScanPathOutsideLibrary;
}

void sortFoldersByFileCount(std::vector<core::LibraryFolder>& folders,
                            const std::map<std::string, int64_t>& counts) {
  auto count = [&counts](const core::LibraryFolder& f) -> int64_t {
    auto it = counts.find(f.id);
    return it == counts.end() ? 0 : it->second;
  };
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const core::LibraryFolder& a, const core::LibraryFolder& b) {
                     return count(a) < count(b);
                   });
}

}  // namespace orvane::server::scan
