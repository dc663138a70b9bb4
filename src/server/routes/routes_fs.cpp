// The local folder browser.
#include "server/routes/routes_fs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "server/access/confinement.h"
#include "server/http/reply.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"

namespace orvane::server::routes {

using access::canonicalDir;
using http::Request;
using http::ResponseWriter;

namespace {


// One sub-folder of the listed folder.
struct fsBrowseEntry {
  // The three strings are filled together by listFolders; the entry has no isDir field because
  // only folders are ever put in the list.
  std::string name;
  std::string path;
  std::string uri;
};

void WriteJSON(base::JsonWriter& j, const fsBrowseEntry& e) {
  j.BeginObject();
  j.Member("name", e.name);
  j.Member("path", e.path);
  j.Member("uri", e.uri);
  j.Member("isDir", true);
  j.EndObject();
}

// The lexically clean form: "." and ".." folded, no trailing slash.
std::string cleanPath(std::string_view path) {
  // "/a/./b/../" normalises to "/a/", and the loop below then leaves "/a"; its size check is what
  // keeps "/" whole.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The root needs its own case: "/" and "music" give "/music", where the general form would give
// "//music".
std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The sub-folders of dir that are neither hidden (a name beginning with
// ".") nor symbolic links. d_type says which entries are links without
// following them; where the file system leaves it open, lstat decides.
base::Result<std::vector<fsBrowseEntry>> listFolders(const std::string& dir) {
  // Closes the directory on each return below, the error one included.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return storage::PathError("open", dir, errno);
  std::vector<fsBrowseEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each time because the lstat of an earlier turn may have left a value in it.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return storage::PathError("readdirent", dir, errno);
      break;
    }
    std::string name = e->d_name;
    if (name.starts_with('.')) continue;  // ".", ".." and hidden folders
    std::string path = joinPath(dir, name);
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      // An entry that lstat cannot read counts as no folder, so one that vanishes during the
      // listing is left out and does not fail the whole answer.
      isDir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) continue;  // files, links (to folders too) and the rest
    // Built before the push, which moves path away.
    std::string uri = storage::FileURI(path);
    out.push_back({std::move(name), std::move(path), std::move(uri)});
  }
  return out;
}

}  // namespace

base::Result<std::string> localBrowseDir(std::string_view value, std::string_view homeDir) {
  std::string path;
  if (value.empty()) {
    path = homeDir.empty() ? "/" : std::string(homeDir);
  } else if (value.starts_with("file://")) {
    if (value.size() > 7 && value[7] != '/') {
      return base::Error::New("file:// URIs with a host are not supported");
    }
    path = storage::LocalPath(value);
  } else {
    path = std::string(value);
  }
  // Covers the home folder too: a relative one is refused just like a relative query value.
  if (!path.starts_with("/")) return base::Error::New("path must be absolute");

  // Cleaning must come before the lstat: with a trailing slash, "link/" would be resolved to its
  // target and the link would go unnoticed.
  path = cleanPath(path);
  struct stat st {};
  // Looks at the last component only; links higher up are left for canonicalDir to resolve. A
  // failed lstat is no error here, since canonicalDir reports the missing path.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Error::New("symlink folders are not browsable");
  }
  return canonicalDir(path);
}

void FSRoutes::browseFS(ResponseWriter& w, Request& r) {
  const std::string value = r.QueryValue("path");
  auto dir = localBrowseDir(base::TrimSpace(value), homeDir_);
  if (!dir) {
    writeErr(w, 400, dir.error());
    return;
  }
  auto entries = listFolders(*dir);
  if (!entries) {
    writeErr(w, 400, entries.error());
    return;
  }
  // readdir promises no order, so the entries are sorted here, ignoring case.
  std::sort(entries->begin(), entries->end(), [](const fsBrowseEntry& a, const fsBrowseEntry& b) {
    return base::ToLowerSimple(a.name) < base::ToLowerSimple(b.name);
  });

  std::string parent = std::filesystem::path(*dir).parent_path().string();
  if (parent == *dir) parent.clear();  // a root is its own parent

  base::JsonWriter j;
  j.BeginObject();
  j.Member("path", *dir);
  j.Member("uri", storage::FileURI(*dir));
  j.Member("parent", parent);
  j.MemberArray("entries", *entries);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::routes
