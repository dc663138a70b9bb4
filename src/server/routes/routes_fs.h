// The local folder browser: lets the local console pick library folders on
// the server's own disks by listing the sub-folders of one folder, with
// their paths and file URIs. Symbolic links are never followed: the listed
// folder may not be one, and none inside it is listed.
//
// Thread safety: holds only its fixed home folder; every call is safe from
// any thread at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "server/http/http.h"

namespace orvane::server::routes {

// The folder to list for the query value (already trimmed): the home folder
// when empty ("/" when there is none), a file URI without a host, or an
// absolute path; the result is canonical (parents' links resolved) and an
// existing folder. Fails with "file:// URIs with a host are not supported",
// "path must be absolute", "symlink folders are not browsable", "not a
// directory" or the system's path error.
base::Result<std::string> localBrowseDir(std::string_view value, std::string_view homeDir);

class FSRoutes {
 public:
  // homeDir is the user's home folder, where browsing starts; empty: "/".
  explicit FSRoutes(std::string homeDir) : homeDir_(std::move(homeDir)) {}

  // GET /api/fs/browse?path=…: 200 with {path, uri, parent, entries}; 400
  // with the message when the folder cannot be chosen or read. Its route
  // gate admits only the local console.
  void browseFS(http::ResponseWriter& w, http::Request& r);

 private:
  const std::string homeDir_;
};

}  // namespace orvane::server::routes
