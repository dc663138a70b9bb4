// The web client's files and their serving.
#include "server/http/web_files.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "server/http/reply.h"
#include "server/http/web_embedded.h"
#include "webembed/web_bundle.h"

namespace orvane::server::http {

namespace {

constexpr std::string_view kPage = "index.html";

// Holds a start and a length, while the header names an inclusive last byte: "bytes=2-4" becomes
// start 2, length 3.
struct FileByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// A single "bytes=" range against size. nullopt with ok=true: serve the
// whole file (no usable single range); ok=false: unsatisfiable.
std::optional<FileByteRange> parseRange(std::string_view header, int64_t size, bool& ok) {
  ok = true;
  header = base::TrimSpace(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  auto spec = base::TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // whole file instead
  // The first dash splits the two numbers. A spec without one, such as "bytes=5", is answered as
  // unsatisfiable rather than ignored.
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) {
    ok = false;
    return std::nullopt;
  }
  // Reads plain decimal digits only. It returns false both for empty text and for bad text, so the
  // caller has to look at the text itself to tell "5-" from "5-x". A sign fails here: in "--5" the
  // first dash splits and the rest, "-5", is no number.
  auto parse = [](std::string_view s, int64_t& out) {
    s = base::TrimSpace(s);
    if (s.empty()) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      // Checked before the multiplication, because signed overflow is undefined behaviour. The
      // bound leaves room for ten times the value plus any last digit.
      if (out > (INT64_MAX - 9) / 10) return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  auto aText = base::TrimSpace(spec.substr(0, dash));
  auto bText = base::TrimSpace(spec.substr(dash + 1));
  int64_t a = 0, b = 0;
  bool hasA = parse(aText, a);
  bool hasB = parse(bText, b);
  // A side may be absent, but one that is present must be a number, so "2-x" is refused while "2-"
  // goes on.
  if ((!aText.empty() && !hasA) || (!bText.empty() && !hasB)) {
    ok = false;
    return std::nullopt;
  }
  if (!hasA) {
    // "-n": the last n bytes.
    if (!hasB || b == 0) {
      // Both "-" and "-0" ask for no byte at all, which cannot be satisfied.
      ok = false;
      return std::nullopt;
    }
    // A suffix longer than the file means the whole file: "-50" of 10 bytes gives start 0, length
    // 10.
    b = std::min(b, size);
    return FileByteRange{size - b, b};
  }
  // The first byte must exist, so "10-" of 10 bytes is refused, as is "0-" of an empty file.
  if (a >= size || (hasB && b < a)) {
    ok = false;
    return std::nullopt;
  }
  // An end past the file is cut to its last byte: "5-100" of 10 bytes gives last 9 and length 5.
  int64_t last = hasB ? std::min(b, size - 1) : size - 1;
  return FileByteRange{a, last - a + 1};
}

// A HEAD request gets the same status and Content-Length as a GET, without the bytes. The length
// has to be set before WriteHeader sends the headers.
void writeBody(ResponseWriter& w, const Request& r, int status, std::string_view body) {
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(body);  // nothing to do when the client left
}

// A file of the tree, with byte ranges. No modification time or entity tag
// is sent, so an If-Range validator never matches and asks for the whole
// file.
void serveFile(const WebFile& file, ResponseWriter& w, const Request& r) {
  Headers& h = w.header();
  h.Set("Content-Type", std::string(file.contentType));
  h.Set("Accept-Ranges", "bytes");
  const auto size = static_cast<int64_t>(file.bytes.size());
  std::string range = r.headers.Get("Range");
  if (range.empty() || r.headers.Has("If-Range")) {
    writeBody(w, r, 200, file.bytes);
    return;
  }
  bool ok = true;
  auto br = parseRange(range, size, ok);
  if (!ok) {
    // The "*" form carries no range but tells the client the real size, so that it can ask again.
    h.Set("Content-Range", "bytes */" + std::to_string(size));
    writePlainError(w, 416, "invalid range: failed to overlap");
    return;
  }
  if (!br) {
    writeBody(w, r, 200, file.bytes);
    return;
  }
  // Turns the length back into an inclusive end: start 2 and length 3 of 10 bytes are sent as
  // "bytes 2-4/10".
  h.Set("Content-Range", "bytes " + std::to_string(br->start) + "-" +
                             std::to_string(br->start + br->length - 1) + "/" +
                             std::to_string(size));
  writeBody(
      w, r, 206,
      file.bytes.substr(static_cast<std::size_t>(br->start), static_cast<std::size_t>(br->length)));
}

void setPolicy(const WebFiles& files, ResponseWriter& w) {
  if (!files.ClientPolicy().empty())
    w.header().Set("Content-Security-Policy", std::string(files.ClientPolicy()));
}

}  // namespace

const WebFile* WebFiles::Find(std::string_view path) const {
  // The path is compared as it stands, with no normalising, so "icons/./x" does not find
  // "icons/x". The map's transparent comparison takes the view without building a string. The
  // returned pointer is valid only as long as this object.
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

std::shared_ptr<const WebFiles> EmbeddedWebFiles() {
  // Initialised once, even when threads race for the first call. Later callers share the same
  // tree.
  static const std::shared_ptr<const WebFiles> files = [] {
    std::shared_ptr<const WebFiles> built;
    if (embedded::kFileCount == 0) return built;
    std::map<std::string, WebFile, std::less<>> table;
    for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
      const auto& f = embedded::kFiles[i];
      table.emplace(std::string(f.path), WebFile{f.contentType, f.bytes});
    }
    built = std::make_shared<const WebFiles>(std::move(table), embedded::kPolicy);
    return built;
  }();
  return files;
}

base::Result<std::shared_ptr<const WebFiles>> DirWebFiles(std::string_view dir) {
  // A source checkout keeps the vendored files beside the client's folder.
  std::error_code ec;
  auto web = std::filesystem::absolute(std::filesystem::path(dir), ec).lexically_normal();
  // A trailing slash survives normalisation as an empty file name. Without this step the parent of
  // "x/web/" would be "x/web", and the vendor folder would be looked for inside the client's
  // folder instead of beside it.
  if (!web.has_filename()) web = web.parent_path();
  const auto vendor = web.parent_path() / "web-vendor";
  // The error_code overload does not throw; a failed check counts as no vendor folder.
  const bool hasVendor = std::filesystem::is_regular_file(vendor / "files.txt", ec);
  auto loaded = webembed::LoadWebBundle(dir, hasVendor ? vendor.string() : std::string());
  if (!loaded) return loaded.error();
  // The bundle moves to its final place on the heap before any view of it is taken. It is then
  // passed on as the owner, which keeps the viewed bytes alive.
  auto bundle = std::make_shared<const webembed::WebBundle>(std::move(*loaded));
  std::map<std::string, WebFile, std::less<>> table;
  for (const auto& f : bundle->files) table.emplace(f.path, WebFile{f.contentType, f.bytes});
  return std::make_shared<const WebFiles>(std::move(table), bundle->policy, bundle);
}

void ServeWebClient(const WebFiles* files, std::string_view version, ResponseWriter& w,
                    const Request& r) {
  // Set before the first branch, so that every early return below carries it.
  w.header().Set("X-Content-Type-Options", "nosniff");
  // API paths never fall back to the client: a caller asking for a route
  // that does not exist gets an error it can read.
  if (r.path == "/api" || r.path.starts_with("/api/")) {
    writeErr(w, 404, "not found");
    return;
  }
  if (files == nullptr) {
    base::JsonWriter j;
    j.BeginObject();
    j.Member("service", "quorvex");
    j.Member("version", version);
    j.EndObject();
    writeJSONText(w, 200, j.str());
    return;
  }
  // Comes after the two checks above, so a POST below "/api/" gets 404 and a POST without web
  // files gets the service's JSON, not 405.
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().Set("Allow", "GET, HEAD");
    writePlainError(w, 405, "405 method not allowed");
    return;
  }
  std::string_view path = r.path;
  // The tree's keys are relative, so one leading slash goes. With "//app.js" a slash remains, no
  // key matches and the page is served.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = kPage;
  if (const WebFile* file = files->Find(path)) {
    w.header().Set("Cache-Control", "no-cache");
    if (path == kPage) setPolicy(*files, w);
    serveFile(*file, w, r);
    return;
  }
  // Single-page fallback: the client routes by the URL fragment.
  const WebFile* page = files->Find(kPage);
  if (page == nullptr) {
    writePlainError(w, 404, "404 page not found");
    return;
  }
  setPolicy(*files, w);
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // Goes past serveFile on purpose of the path: the URL names no file here, so a Range header is
  // not looked at.
  writeBody(w, r, 200, page->bytes);
}

}  // namespace orvane::server::http
