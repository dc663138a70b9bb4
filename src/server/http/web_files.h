// The web client's files (the ones built into the program, or a folder
// given with -web) and their serving with the single-page fallback, which
// the boot handler and the route "/" share.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http/http.h"

namespace orvane::server::http {

struct WebFile {
  std::string_view contentType;
  std::string_view bytes;
};

// A read-only file tree fixed for the program's life: every file with its
// type, and the page's content-security policy. Immutable; safe from any
// thread.
class WebFiles {
 public:
  // The file at a relative, "/"-separated path ("index.html",
  // "icons/orvane-icon.svg"); null for folders and for every path that
  // names no file, such as one with "." or ".." parts.
  const WebFile* Find(std::string_view path) const;
  // The page's policy; "" when the tree has no page.
  std::string_view ClientPolicy() const { return policy_; }

  // files and policy view bytes that live as long as owner (or forever).
  WebFiles(std::map<std::string, WebFile, std::less<>> files, std::string_view policy,
           std::shared_ptr<const void> owner = nullptr)
      : owner_(std::move(owner)), files_(std::move(files)), policy_(policy) {}

 private:
  std::shared_ptr<const void> owner_;  // the bytes of a -web folder
  std::map<std::string, WebFile, std::less<>> files_;
  std::string_view policy_;
};

// The files built into the program; null when it was built without any.
std::shared_ptr<const WebFiles> EmbeddedWebFiles();

// The files below dir on disk, read once now, with the same policy and
// service worker as the build would embed. Fails when dir cannot be read,
// its page has not exactly one inline script or its worker no shell list.
base::Result<std::shared_ptr<const WebFiles>> DirWebFiles(std::string_view dir);

// Answers a request that no route claims:
// - "/api" and "/api/...": 404 JSON "not found";
// - no web files: 200 {"service":"quorvex","version":version};
// - methods other than GET and HEAD: 405;
// - a file of the tree: its bytes with Cache-Control "no-cache", ranges
//   (206, 416, If-Range never matching) and, for the page, the policy;
// - any other path: the page (200, policy, no-cache, no ranges), or 404
//   "404 page not found" without one.
// Every answer carries X-Content-Type-Options "nosniff".
void ServeWebClient(const WebFiles* files, std::string_view version, ResponseWriter& w,
                    const Request& r);

}  // namespace orvane::server::http
