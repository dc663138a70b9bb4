// The web client's files: a read-only file tree (the files built into the
// program, or a folder given with -web) and the static file server with the
// single-page fallback that the boot handler and the route "/" share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "core/storage.h"
#include "server/http.h"

namespace orvane::server {

// "web file not found": the path names no file or folder of the tree.
extern const base::Error kErrWebFileNotFound;

struct WebFileInfo {
  bool isDir = false;
  int64_t size = 0;
  base::Time modTime{};
};

// A read-only file tree. Paths are relative, "/"-separated and clean (no
// "." or ".." parts, no leading or trailing "/"); "" names the root.
// Implementations are immutable and safe from any thread.
class WebFiles {
 public:
  virtual ~WebFiles() = default;
  // kErrWebFileNotFound when the path names nothing.
  virtual base::Result<WebFileInfo> Stat(std::string_view path) const = 0;
  // Opens a file (not a folder) for reading.
  virtual base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(std::string_view path) const = 0;
};

// The files built into the program: one index.html saying that the server
// is running, until the web client is built in.
std::shared_ptr<const WebFiles> EmbeddedWebFiles();

// The files below dir on disk. Nothing outside dir is ever served: paths
// are cleaned, and a path whose resolved target (after links) leaves dir
// counts as not found. Fails when dir cannot be resolved or is no folder.
base::Result<std::shared_ptr<const WebFiles>> DirWebFiles(std::string_view dir);

// Serves r's path from files with the single-page fallback: a path other
// than "/" that names nothing is served as "/". Folders answer with their
// index.html (a folder path without its trailing "/" is redirected to it),
// the content type follows the extension, Last-Modified/If-Modified-Since
// and single byte ranges are honoured, HEAD sends no body.
void ServeWebFiles(const WebFiles& files, ResponseWriter& w, const Request& r);

}  // namespace orvane::server
