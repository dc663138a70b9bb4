// The web client as the server carries it: every file of the client's folder
// with its content type, the page's content-security policy (which names the
// digest of the page's one inline script) and the service worker with its
// shell asset list cut to the files present. The build's embedding tool and
// the server's -web folder both go through LoadWebBundle, so the two always
// serve the same thing.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::webembed {

struct BundleFile {
  std::string path;         // relative, "/"-separated, such as "icons/orvane-icon.svg"
  std::string contentType;  // the Content-Type it is served with
  std::string bytes;
};

struct WebBundle {
  std::vector<BundleFile> files;  // sorted by path
  std::string policy;             // "" when the folder holds no index.html
};

// The CSP hash source of the page's one inline script:
// "'sha256-<standard padded Base64 of the digest>'" of every byte between the
// opening tag's ">" and "</script". Scripts with a src attribute and HTML
// comments do not count; any other number of inline scripts than one fails.
base::Result<std::string> InlineScriptHashSource(std::string_view page);

// The client policy around a hash source.
std::string ClientPolicy(std::string_view hashSource);

// The service worker text with its shell asset list (the array literal
// after "SHELL_ASSETS = [") cut to the assets that name a present file; "/"
// stands for "index.html". Fails when the worker has no such list.
base::Result<std::string> CutShellAssets(std::string_view worker,
                                         const std::set<std::string, std::less<>>& present);

// The type a file is served with: by its extension, else sniffed from its
// first bytes.
std::string ContentTypeFor(std::string_view path, std::string_view bytes);

// The third-party files of vendorDir/files.txt, each line "<served name>
// <package file> <sha256>" ('#' starts a comment line): the package file is
// read from vendorDir/node_modules and served as "vendor/<served name>".
// Fails on a malformed line, a name leaving its folder, a missing file or a
// digest other than the pinned one.
base::Result<std::vector<BundleFile>> LoadVendorFiles(std::string_view vendorDir);

// Every regular file below dir (links only when their target stays inside
// dir; hidden files skipped) and, when vendorDir is given, its vendored
// files, typed, with the policy of "index.html" and the cut "sw.js". Fails on
// an unreadable folder, a page without exactly one inline script, a worker
// without a shell asset list, or a vendored file that fails its check.
// builtDir, when given, holds files the build made from pinned vendored ones
// (the cut glyph font): each is served as "vendor/" and its path below
// builtDir. A vendored path served twice fails.
base::Result<WebBundle> LoadWebBundle(std::string_view dir, std::string_view vendorDir = {},
                                      std::string_view builtDir = {});

// C++ source that defines the bundle as the server's built-in files
// (orvane::server::embedded::kFiles, kFileCount and kPolicy).
std::string RenderBundleSource(const WebBundle& bundle);

}  // namespace orvane::webembed
