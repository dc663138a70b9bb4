// The web client's files and the static file server in front of them.
#include "server/web_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "server/reply.h"

namespace orvane::server {

// Stat and Open of both trees below return this for whatever goes wrong, so a missing file, a
// permission error and a link out of the folder look the same to the caller.
const base::Error kErrWebFileNotFound = base::Error::Sentinel("web file not found");

namespace {

// StringReader keeps a view of this text instead of a copy, so it must stay in static storage. The
// embedded test looks for the words "server is running" in it.
constexpr std::string_view kIndexHTML = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvane</title>
</head>
<body>
<main>
<h1>Orvane</h1>
<p>The Orvane media server is running.</p>
</main>
</body>
</html>
)";

// --- readers ---

class StringReader final : public core::ReadSeekCloser {
 public:
  // The reader doesn't own data, which must outlive it.
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Error Close() override { return {}; }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Seek may leave pos_ beyond the end, where the unsigned data_.size() - pos_ would wrap to a
    // huge count. That case, like the exact end, reads 0 bytes, which callers take as end of file.
    std::size_t k = pos_ >= data_.size() ? 0 : std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    int64_t base = origin == core::SeekOrigin::kStart     ? 0
                   : origin == core::SeekOrigin::kCurrent ? static_cast<int64_t>(pos_)
                                                          : static_cast<int64_t>(data_.size());
    // Only positions before the start are refused; one past the end is accepted, as lseek does for
    // files.
    if (base + offset < 0) return base::Error::New("seek: negative position");
    pos_ = static_cast<std::size_t>(base + offset);
    return static_cast<int64_t>(pos_);
  }

 private:
  std::string_view data_;  // static storage
  std::size_t pos_ = 0;
};

// Owns the descriptor it is given. Close reports an error to the caller, and the destructor covers
// paths that return without calling Close, such as a HEAD answer.
class FileReader final : public core::ReadSeekCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Error Close() override {
    // A second Close does nothing and succeeds.
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared even when close failed, so that the destructor can't close the same number again
    // after the system has given it to another file.
    fd_ = -1;
    return rc == 0 ? base::Error() : base::errorf("close: {}", std::strerror(errno));
  }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // A signal can interrupt read before any byte arrives; that is no failure, so the call is
    // repeated. A result of 0 means end of file.
    while (true) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<std::size_t>(k);
      if (errno != EINTR) return base::errorf("read: {}", std::strerror(errno));
    }
  }
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    int whence = origin == core::SeekOrigin::kStart     ? SEEK_SET
                 : origin == core::SeekOrigin::kCurrent ? SEEK_CUR
                                                        : SEEK_END;
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return base::errorf("seek: {}", std::strerror(errno));
    return static_cast<int64_t>(pos);
  }

 private:
  int fd_;
};

// --- trees ---

class EmbeddedFiles final : public WebFiles {
 public:
  base::Result<WebFileInfo> Stat(std::string_view path) const override {
    // The empty modification time, here and for index.html, makes serveFile leave out
    // Last-Modified and skip the If-Modified-Since check.
    if (path.empty()) return WebFileInfo{true, 0, {}};
    if (path == "index.html")
      return WebFileInfo{false, static_cast<int64_t>(kIndexHTML.size()), {}};
    return kErrWebFileNotFound;
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(std::string_view path) const override {
    if (path != "index.html") return kErrWebFileNotFound;
    return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<StringReader>(kIndexHTML));
  }
};

// Stat and Open each resolve the path afresh, so the check that it stays inside the root is
// repeated on both and nothing is cached between requests.
class DirFiles final : public WebFiles {
 public:
  explicit DirFiles(std::filesystem::path root) : root_(std::move(root)) {}

  base::Result<WebFileInfo> Stat(std::string_view path) const override {
    auto full = resolve(path);
    if (!full) return kErrWebFileNotFound;
    struct stat st {};
    if (::stat(full->c_str(), &st) != 0) return kErrWebFileNotFound;
    WebFileInfo info;
    info.isDir = S_ISDIR(st.st_mode);
    // Devices, sockets and pipes count as not found; only folders and regular files belong to the
    // tree.
    if (!info.isDir && !S_ISREG(st.st_mode)) return kErrWebFileNotFound;
    info.size = info.isDir ? 0 : static_cast<int64_t>(st.st_size);
    info.modTime = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return info;
  }

  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(std::string_view path) const override {
    auto full = resolve(path);
    if (!full) return kErrWebFileNotFound;
    int fd = ::open(full->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kErrWebFileNotFound;
    struct stat st {};
    // The check is made on the open descriptor, since the path may name something else than it did
    // at Stat. It also turns away folders, which open accepts with O_RDONLY. FileReader doesn't
    // own fd yet, so it is closed by hand here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return kErrWebFileNotFound;
    }
    return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<FileReader>(fd));
  }

 private:
  // The canonical path of a clean relative path when it stays inside the
  // root after following links; nothing otherwise.
  std::optional<std::filesystem::path> resolve(std::string_view path) const {
    // c_str() would end at the NUL, so the system would see a shorter path than the one asked for.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    // canonical follows every link and fails when a part doesn't exist, so missing files end here
    // too.
    auto full = std::filesystem::canonical(path.empty() ? root_ : root_ / path, ec);
    if (ec) return std::nullopt;
    const std::string& root = root_.native();
    const std::string& target = full.native();
    // A bare prefix test isn't enough: with root "/srv/web", the target "/srv/web2/a" starts with
    // the root but has "2" where a "/" must follow. The root "/" already ends in the separator, so
    // there the next character isn't looked at.
    bool inside = target == root || (target.size() > root.size() && target.starts_with(root) &&
                                     (root.back() == '/' || target[root.size()] == '/'));
    if (!inside) return std::nullopt;
    return full;
  }

  std::filesystem::path root_;  // canonical
};

// --- serving ---

// "/a/./b/../c/" → "a/c": the path cleaned as an absolute path, without its
// leading and trailing "/" ("" for the root).
std::string cleanPath(std::string_view path) {
  // The parts are views into path; text is copied only when they are joined below.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    auto part = path.substr(i, slash - i);
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so "/../secret.txt" becomes "secret.txt"
      // and can't climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

// Goes by the last extension of the last path part, in any letter case: "js/app.min.JS" gives
// ".js". The folder part is cut off first, so that "v1.2/LICENSE" isn't read as having an
// extension.
std::string contentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = kTypes.find(base::AsciiLower(base.substr(dot)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Formats UTC seconds in the fixed form HTTP uses: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
// Fractions of a second have no place in it.
std::string httpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Reads back the form httpDate writes. Another date form or trailing text gives nullopt, and
// serveFile then ignores the condition and sends the file.
std::optional<int64_t> parseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the server's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// A single "bytes=" range against size. nullopt with ok=true: serve the
// whole file (no usable single range); ok=false: unsatisfiable.
std::optional<ByteRange> parseRange(std::string_view header, int64_t size, bool& ok) {
  ok = true;
  header = base::TrimSpace(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  auto spec = base::TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // whole file instead
  auto dash = spec.find('-');
  // "bytes=5" has no dash and is answered with 416, whereas a foreign unit or a list of ranges
  // falls back to the whole file.
  if (dash == std::string_view::npos) {
    ok = false;
    return std::nullopt;
  }
  auto parse = [](std::string_view s, int64_t& out) {
    s = base::TrimSpace(s);
    if (s.empty()) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      // Stops before out * 10 + 9 could exceed INT64_MAX. A number that large counts as malformed.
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
  // An empty side is allowed and means an open end; a side with text that isn't a number is an
  // error. This keeps "7-" apart from "x-2", though parse returns false for a part of both.
  if ((!aText.empty() && !hasA) || (!bText.empty() && !hasB)) {
    ok = false;
    return std::nullopt;
  }
  if (!hasA) {
    // "-n": the last n bytes.
    if (!hasB || b == 0) {
      ok = false;
      return std::nullopt;
    }
    // Asking for more than there is gives the whole file: "-50" against 10 bytes becomes start 0,
    // length 10.
    b = std::min(b, size);
    return ByteRange{size - b, b};
  }
  // With 10 bytes the last valid start is 9, so "10-" fails here, as does the reversed "4-2".
  if (a >= size || (hasB && b < a)) {
    ok = false;
    return std::nullopt;
  }
  // Both ends are inclusive. For "5-100" against 10 bytes, last is 9 and the length is 9 - 5 + 1 =
  // 5.
  int64_t last = hasB ? std::min(b, size - 1) : size - 1;
  return ByteRange{a, last - a + 1};
}

// Percent-escapes everything of a clean path but unreserved characters,
// sub-delimiters, ":", "@" and "/".
std::string escapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15 for bytes from 0x80 up. A space becomes "%20", and
  // "?" becomes "%3F" so that it can't start a query.
  for (unsigned char c : path) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Sends one file, whose info must come from a Stat of the same path. Everything that can still
// change the status (open, conditions, range, seek) comes before WriteHeader; after it a failure
// can only cut the body short.
void serveFile(const WebFiles& files, const std::string& path, const WebFileInfo& info,
               ResponseWriter& w, const Request& r) {
  auto opened = files.Open(path);
  if (!opened) {
    writePlainError(w, 404, "404 page not found");
    return;
  }
  auto& reader = *opened;
  Headers& h = w.header();
  if (!h.Has("Content-Type")) h.Set("Content-Type", contentTypeFor(path));
  h.Set("Accept-Ranges", "bytes");
  if (!info.modTime.IsZero()) {
    h.Set("Last-Modified", httpDate(info.modTime.Unix()));
    std::string ims = r.headers.Get("If-Modified-Since");
    // If-None-Match takes precedence over the date in HTTP, so its presence turns the date check
    // off.
    if (!ims.empty() && !r.headers.Has("If-None-Match") &&
        (r.method == "GET" || r.method == "HEAD")) {
      auto since = parseHTTPDate(ims);
      // Both sides are whole seconds. Comparing the file's nanoseconds would make it look newer
      // than the date it was just sent with.
      if (since && info.modTime.Unix() <= *since) {
        h.Del("Content-Type");
        w.WriteHeader(304);
        return;
      }
    }
  }

  int64_t start = 0;
  int64_t length = info.size;
  int status = 200;
  std::string range = r.headers.Get("Range");
  // If-Range isn't evaluated; a request carrying it gets the whole file, which is a valid answer
  // whether or not its condition holds.
  if (!range.empty() && !r.headers.Has("If-Range")) {
    bool ok = true;
    auto br = parseRange(range, info.size, ok);
    if (!ok) {
      h.Set("Content-Range", "bytes */" + std::to_string(info.size));
      writePlainError(w, 416, "invalid range: failed to overlap");
      return;
    }
    if (br) {
      start = br->start;
      length = br->length;
      status = 206;
      h.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                 std::to_string(start + length - 1) + "/" +
                                 std::to_string(info.size));
    }
  }
  // Set before the HEAD return, so HEAD announces the same length as GET.
  h.Set("Content-Length", std::to_string(length));
  if (start > 0) {
    if (auto pos = reader->Seek(start, core::SeekOrigin::kStart); !pos) {
      writePlainError(w, 500, "seek failed");
      return;
    }
  }
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  std::string buf(64 * 1024, '\0');
  // Counts down the announced length, so a file that grew since Stat is cut at that length and a
  // range stops at its last byte.
  while (length > 0) {
    auto n = reader->Read(buf.data(), static_cast<std::size_t>(std::min<int64_t>(
                                          length, static_cast<int64_t>(buf.size()))));
    if (!n || *n == 0) break;  // the file shrank or failed: the answer ends short
    // Write returns an error, which is true on failure, the reverse of the Result from Read.
    if (w.Write(std::string_view(buf.data(), *n))) break;  // the client went away
    length -= static_cast<int64_t>(*n);
  }
  (void)reader->Close();
}

}  // namespace

std::shared_ptr<const WebFiles> EmbeddedWebFiles() {
  // Built on the first call and shared by all later ones; the tree has no state that changes.
  static const auto files = std::make_shared<const EmbeddedFiles>();
  return files;
}

base::Result<std::shared_ptr<const WebFiles>> DirWebFiles(std::string_view dir) {
  std::error_code ec;
  // resolve compares canonical targets with this path, so it must be canonical itself. It is also
  // absolute, which keeps a later change of working directory from moving the tree.
  auto root = std::filesystem::canonical(std::filesystem::path(dir), ec);
  if (ec) return base::errorf("web files {}: {}", dir, ec.message());
  if (!std::filesystem::is_directory(root, ec))
    return base::errorf("web files {}: not a folder", dir);
  return std::shared_ptr<const WebFiles>(std::make_shared<const DirFiles>(root));
}

void ServeWebFiles(const WebFiles& files, ResponseWriter& w, const Request& r) {
  std::string path = cleanPath(r.path);
  auto info = files.Stat(path);
  if (!info && !path.empty()) {
    // Single-page fallback: the client's router knows the path.
    path.clear();
    info = files.Stat(path);
  }
  if (!info) {
    writePlainError(w, 404, "404 page not found");
    return;
  }
  if (info->isDir) {
    // Without the final "/", a browser would resolve the page's relative links against the parent
    // folder. The root needs no redirect.
    if (!path.empty() && !r.path.ends_with("/")) {
      // Built from the cleaned path, so that "//host" can never become a
      // redirect to another site.
      std::string location = "/" + escapePath(path) + "/";
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      w.header().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
    // A folder without an index.html ends in 404 and doesn't use the single-page fallback, because
    // the folder itself was found.
    path = path.empty() ? "index.html" : path + "/index.html";
    info = files.Stat(path);
    if (!info || info->isDir) {
      writePlainError(w, 404, "404 page not found");
      return;
    }
  }
  serveFile(files, path, *info, w, r);
}

}  // namespace orvane::server
