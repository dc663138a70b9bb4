// The favicon route; see routes_favicon.h.
#include "server/routes/routes_favicon.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/secure_client.h"
#include "httpclient/httpclient.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

// The callbacks in fetchFavicon return these to make the client's request fail. fetchFavicon then
// looks only at whether it failed, so which of the three it was never reaches the answer.
const base::Error kErrTooManyRedirects = base::Error::Sentinel("favicon: too many redirects");
const base::Error kErrEscapedOrigin =
    base::Error::Sentinel("favicon: redirect escaped origin host");
const base::Error kErrNotAnIcon = base::Error::Sentinel("favicon: not an icon");

// One character but three bytes in UTF-8; faviconSVG counts characters, so the arrow is drawn at
// font size 24.
constexpr std::string_view kArrow = "\u2197";
constexpr std::string_view kSVGType = "image/svg+xml; charset=utf-8";
constexpr std::string_view kCacheControl = "public, max-age=86400";
// Each request counts this from its own start: it bounds the leader's load and fetch as well as a
// follower's wait.
constexpr std::chrono::seconds kFetchTimeout{8};
// The largest icon kept: 128 KiB.
constexpr std::size_t kMaxIconBytes = 131072;
// Redirects followed after the first request.
constexpr std::size_t kMaxRedirects = 3;

// Badge texts of the services the web client links to.
constexpr std::pair<std::string_view, std::string_view> kFaviconBadges[] = {
    {"apple_music", "AM"}, {"bandcamp", "BC"},  {"deezer", "DZ"},    {"discogs", "DG"},
    {"facebook", "f"},     {"imdb", "IMDb"},    {"instagram", "IG"}, {"lastfm", "LF"},
    {"musicbrainz", "MB"}, {"setlistfm", "SL"}, {"spotify", "SP"},   {"theaudiodb", "AD"},
    {"tmdb", "TMDb"},      {"twitter", "X"},    {"vgmdb", "VGM"},    {"wikidata", "WD"},
    {"wikipedia", "W"},    {"youtube", "YT"},
};

// The comparison is exact, so the caller must have trimmed and lower-cased the provider. The
// returned view points into the static table and stays valid.
std::optional<std::string_view> badgeFor(std::string_view provider) {
  for (const auto& [key, text] : kFaviconBadges) {
    if (key == provider) return text;
  }
  return std::nullopt;
}

// The image type of icon bytes by their magic, empty for anything else
// (SVG and HTML included: an icon is answered only as a raster type).
std::string_view sniffIconType(std::string_view b) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes. Read as a plain C string, this literal would be empty, and
  // every input starts with the empty string.
  if (b.starts_with("\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (b.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv)) return "image/gif";
  if (b.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF length, which varies from file to file, so the test skips them.
  if (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) {
    return "image/webp";
  }
  return {};
}

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// A DNS host name: dot-separated labels of ASCII letters, digits and inner
// hyphens, the last one beginning with a letter (so no numeric address in
// any spelling passes).
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  std::string_view rest = host;
  for (;;) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    // An empty label comes from two dots in a row or from a dot at either end, so "icons.example."
    // is refused for its closing dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return std::isalpha(static_cast<unsigned char>(last.front())) != 0;
}

// The parts of a site address that the fetch may use: an http or https
// scheme, a host name (never an IP address) and no port but 80 or 443.
struct Site {
  std::string scheme;  // lower case
  std::string host;    // lower case, without port
  std::string port;    // "", "80" or "443"
};

// Applied to the address a request brings and again to each redirect target, so both obey the same
// rule. Path and query are dropped.
std::optional<Site> siteOf(std::string_view url) {
  auto parsed = base::Url::Parse(url);
  if (!parsed) return std::nullopt;
  Site site{base::AsciiLower(parsed->Scheme()), base::AsciiLower(parsed->EncodedHost()),
            std::string(parsed->Port())};
  if (!isWebScheme(site.scheme) || parsed->HostKind() != base::UrlHostKind::kName ||
      !isHostName(site.host)) {
    return std::nullopt;
  }
  // The port is not matched to the scheme, so http with port 443 passes. Without a port, site.port
  // stays empty and adds nothing to the favicon address.
  if (parsed->HasPort() && site.port != "80" && site.port != "443") return std::nullopt;
  return site;
}

// Reads a cached icon: a regular file of 1 to 128 KiB whose bytes are an
// icon; nothing otherwise.
std::optional<std::string> readIconFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, which then counts as no cached icon. Only
  // file type and size are checked in this function; loadOrFetch tests the magic.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) <= kMaxIconBytes) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file before the size that fstat gave means the file became shorter meanwhile; the
      // result then stays empty instead of holding a part.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// Makes dir and its missing parents, owner-only.
bool makePrivateDirs(const std::string& dir) {
  // Starts at 1 so that the leading slash of an absolute path does not yield an empty part. "/a/b"
  // makes "/a" at pos 2 and "/a/b" at pos 4.
  for (std::size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    // EEXIST also comes back when a plain file has that name, hence the stat at the end. A folder
    // that already exists keeps its mode.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes bytes under a temporary name in the target's folder and moves the
// file into place only when it is complete, so that a reader never sees a
// part of it.
bool writeFileAtomically(const std::string& target, std::string_view bytes) {
  // The same folder means the same file system, which rename needs. The name has 68 + 11 = 79
  // characters, so isCacheFileName rejects it and trimCache neither counts nor deletes a file
  // still being written.
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a write error that came late, so it is checked before the rename puts the
  // file in view.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Cache files: 64 lower-case hexadecimal digits and ".ico".
bool isCacheFileName(std::string_view name) {
  if (name.size() != 68 || !name.ends_with(".ico")) return false;
  return std::all_of(name.begin(), name.begin() + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void setImageHeaders(ResponseWriter& w) {
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Security-Policy", "default-src 'none'");
}

// Callers pass cacheable as false for the fallback arrow, so that a browser does not hold on to it
// for a day.
void writeImage(ResponseWriter& w, std::string_view contentType, std::string_view bytes,
                bool cacheable) {
  setImageHeaders(w);
  w.header().Set("Content-Type", std::string(contentType));
  if (cacheable) w.header().Set("Cache-Control", std::string(kCacheControl));
  w.header().Set("Content-Length", std::to_string(bytes.size()));
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

}  // namespace

// Fit for text between tags only, because quotes pass unchanged and would end an attribute value.
// Working byte by byte is enough for UTF-8: no byte of a multi-byte character equals one of the
// three.
std::string escapeSVGText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string faviconSVG(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) text = kArrow;
  // Counted before escaping: "<&" is two characters and gets 24, although nine characters are
  // written for it.
  const char* fontSize = base::RuneCount(text) < 3 ? "24" : "18";
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
      "<rect width=\"32\" height=\"32\" rx=\"7\" fill=\"#2f3440\"/>"
      "<text x=\"16\" y=\"20\" text-anchor=\"middle\" font-family=\"Arial,Helvetica,sans-serif\" "
      "font-size=\"{}\" font-weight=\"700\" fill=\"#f4f6fb\">{}</text></svg>",
      fontSize, escapeSVGText(text));
}

// The outcome of one site's fetch, shared with the requests that wait for it.
struct FaviconRoutes::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;         // guarded by mu
  std::optional<Icon> icon;  // guarded by mu
};

FaviconRoutes::FaviconRoutes(httpclient::Client& client, FaviconOptions options)
    : client_(client), options_(std::move(options)) {}

FaviconRoutes::~FaviconRoutes() = default;

// A known provider wins even when a url is given, and then nothing is fetched. An unknown provider
// falls through to the url.
void FaviconRoutes::favicon(ResponseWriter& w, Request& r) {
  const std::string rawProvider = r.QueryValue("provider");
  const std::string provider = base::ToLowerSimple(base::TrimSpace(rawProvider));
  if (auto badge = badgeFor(provider)) {
    writeImage(w, kSVGType, faviconSVG(*badge), true);
    return;
  }
  const std::string rawURL = r.QueryValue("url");
  // A view into rawURL, which must therefore stay alive until fetchCachedFavicon returns.
  const std::string_view url = base::TrimSpace(rawURL);
  if (url.empty()) {
    setImageHeaders(w);
    writePlainError(w, 404, "404 page not found");
    return;
  }
  if (auto icon = fetchCachedFavicon(r.ctx, url)) {
    writeImage(w, icon->contentType, icon->bytes, true);
    return;
  }
  writeImage(w, kSVGType, faviconSVG(kArrow), false);
}

// The first request for a key becomes the leader and does the work; those arriving meanwhile find
// its Flight in flights_ and wait. The two mutexes are never held together.
std::optional<FaviconRoutes::Icon> FaviconRoutes::fetchCachedFavicon(const base::Context& parent,
                                                                     std::string_view url) {
  auto site = siteOf(url);
  if (!site) return std::nullopt;
  const std::string faviconURL = site->scheme + "://" + site->host +
                                 (site->port.empty() ? "" : ":" + site->port) + "/favicon.ico";
  // The hash turns an address of any length into 64 hexadecimal digits, the form that
  // isCacheFileName expects before ".ico".
  const std::string key = base::HexLower(base::Sha256(base::AsciiLower(faviconURL)));

  auto timed = base::WithTimeout(parent, kFetchTimeout);
  const base::Context& ctx = timed.ctx;
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flightsMu_);
    auto& slot = flights_[key];
    // operator[] inserts a null pointer for a new key, and whoever finds it null is the leader.
    // Looking and inserting under one lock keeps a second leader out.
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    // The copied pointer keeps the Flight alive for followers after the leader has erased the map
    // entry.
    flight = slot;
  }

  std::optional<Icon> icon;
  if (leader) {
    // An icon is stored on disk in here, before the entry is erased below, so with a working cache
    // folder a request that comes too late for the flight finds the file.
    icon = loadOrFetch(ctx, key, faviconURL, site->host);
    {
      std::lock_guard lock(flight->mu);
      flight->done = true;
      flight->icon = icon;
    }
    flight->cv.notify_all();
    // A request that takes the entry just before this sees done already set and does not wait.
    // Once erased, a failed outcome is forgotten too, and the next request fetches again.
    std::lock_guard lock(flightsMu_);
    flights_.erase(key);
  } else {
    // Wakes this follower when its own deadline or its parent ends. Taking mu first matters: a
    // notification between the waiter's check and its sleep would otherwise be lost.
    auto stopWake = ctx.AfterFunc([flight] {
      std::lock_guard lock(flight->mu);
      flight->cv.notify_all();
    });
    {
      std::unique_lock lock(flight->mu);
      ++followersWaiting_;
      flight->cv.wait(lock, [&] { return flight->done || ctx.Done(); });
      --followersWaiting_;
      // A follower that ran out of time leaves icon empty; the leader's work goes on.
      if (flight->done) icon = flight->icon;
    }
    stopWake();
  }
  timed.cancel();
  return icon;
}

std::optional<FaviconRoutes::Icon> FaviconRoutes::loadOrFetch(const base::Context& ctx,
                                                              const std::string& key,
                                                              const std::string& faviconURL,
                                                              const std::string& host) {
  if (!options_.cacheDir.empty()) {
    if (auto bytes = readIconFile(options_.cacheDir + "/" + key + ".ico")) {
      std::string_view type = sniffIconType(*bytes);
      // The type is a view of a literal, not of the bytes, so moving them away first does no harm.
      // A file without a known magic falls through to a fetch, whose icon replaces it.
      if (!type.empty()) return Icon{std::move(*bytes), std::string(type)};
    }
  }
  auto icon = fetchFavicon(ctx, faviconURL, host);
  if (icon && !options_.cacheDir.empty()) storeIcon(key, *icon);
  return icon;
}

std::optional<FaviconRoutes::Icon> FaviconRoutes::fetchFavicon(const base::Context& ctx,
                                                               const std::string& faviconURL,
                                                               const std::string& host) {
  // Only a client that dials public addresses may follow addresses taken
  // from outside data.
  if (!client_.guarded()) return std::nullopt;
  httpclient::Request req{"GET",
                          faviconURL,
                          {{"Accept", "image/*"}, {"User-Agent", std::string(enrich::kUserAgent)}},
                          ""};
  req.redirect_check = [host](const httpclient::Request& next,
                              const std::vector<httpclient::Request>& via) -> base::Error {
    // via holds the requests already made. At the third redirect it has three entries and passes;
    // at the fourth it has four and the fetch fails.
    if (via.size() > kMaxRedirects) return kErrTooManyRedirects;
    auto site = siteOf(next.url);
    if (!site || site->host != host) return kErrEscapedOrigin;
    return base::Error();
  };

  std::string body;
  auto head = client_.Do(
      ctx, req,
      [&](std::string_view chunk) -> base::Error {
        // Tested before appending, so body never grows past 131072 bytes, whatever length the
        // server announces.
        if (body.size() + chunk.size() > kMaxIconBytes) return kErrNotAnIcon;
        body.append(chunk);
        return base::Error();
      },
      [](const httpclient::ResponseHead& h) -> base::Error {
        // The prefix test is case-sensitive and lets parameters follow. The declared type is only
        // a gate; the answer's type comes from the bytes.
        if (h.status != 200 || !h.Get("Content-Type").starts_with("image/")) return kErrNotAnIcon;
        return base::Error();
      });
  if (!head || body.empty()) return std::nullopt;
  std::string_view type = sniffIconType(body);
  if (type.empty()) return std::nullopt;
  return Icon{std::move(body), std::string(type)};
}

void FaviconRoutes::storeIcon(const std::string& key, const Icon& icon) {
  // One lock for all keys, since trimming touches the whole folder. Readers do not take it; the
  // rename in writeFileAtomically protects them from partial files.
  std::lock_guard lock(cacheMu_);
  if (!makePrivateDirs(options_.cacheDir)) return;
  if (!writeFileAtomically(options_.cacheDir + "/" + key + ".ico", icon.bytes)) return;
  trimCache();
}

void FaviconRoutes::trimCache() {
  struct Entry {
    std::string path;
    struct timespec mtime;
    int64_t size;
  };
  DIR* dir = ::opendir(options_.cacheDir.c_str());
  if (dir == nullptr) return;
  std::vector<Entry> entries;
  int64_t total = 0;
  while (dirent* e = ::readdir(dir)) {
    if (!isCacheFileName(e->d_name)) continue;
    std::string path = options_.cacheDir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({std::move(path), st.st_mtim, static_cast<int64_t>(st.st_size)});
    total += st.st_size;
  }
  ::closedir(dir);
  if (total <= options_.cacheMaxBytes) return;
  // Oldest modification first. Reading an icon does not renew its time, so age counts from
  // storing, not from last use. The path breaks ties to keep the order fixed.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
  });
  for (const auto& e : entries) {
    if (total <= options_.cacheMaxBytes) break;
    // Only a file really deleted lowers the total; after a failure the loop goes on to the next
    // oldest.
    if (::unlink(e.path.c_str()) == 0) total -= e.size;
  }
}

}  // namespace orvane::server::routes
