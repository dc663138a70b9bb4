// The remote artwork cache and its fenced fetch; see remote_artwork.h.
#include "server/artwork/remote_artwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "artphash/artphash.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/secure_client.h"
#include "server/artwork/artwork_hashes.h"

namespace orvane::server::artwork {

const base::Error kErrArtworkTooManyRedirects = base::Error::Sentinel("too many redirects");
const base::Error kErrArtworkRedirectNotAllowed =
    base::Error::Sentinel("redirect to non-allowlisted host");

namespace {

// Feeds both artworkRedirectCheck and the client's own max_redirects, so the two limits change
// together.
constexpr int kMaxRedirects = 7;

// The image servers of the services whose artwork the providers return.
constexpr std::array<std::string_view, 32> kImageHosts = {
    "image.tmdb.org",    // TMDB
    "assets.fanart.tv",  // fanart.tv
    "i.discogs.com",
    "img.discogs.com",
    "s.discogs.com",  // Discogs
    "artworks.thetvdb.com",
    "thetvdb.com",          // TheTVDB
    "coverartarchive.org",  // Cover Art Archive
    "archive.org",          // Internet Archive
    "m.media-amazon.com",
    "ia.media-imdb.com",  // IMDb
    "is1-ssl.mzstatic.com",
    "is2-ssl.mzstatic.com",
    "is3-ssl.mzstatic.com",
    "is4-ssl.mzstatic.com",
    "is5-ssl.mzstatic.com",       // iTunes
    "lastfm.freetls.fastly.net",  // Last.fm
    "upload.wikimedia.org",
    "commons.wikimedia.org",  // Wikimedia
    "images.igdb.com",        // IGDB
    "cdn.mobygames.com",
    "www.mobygames.com",  // MobyGames
    "files1.comics.org",
    "files2.comics.org",
    "www.comics.org",
    "comics.org",              // Grand Comics Database
    "covers.openlibrary.org",  // Open Library
    "e-cdns-images.dzcdn.net",
    "cdn-images.dzcdn.net",  // Deezer
    "www.theaudiodb.com",
    "r2.theaudiodb.com",
    "theaudiodb.com",  // TheAudioDB
};
// Every sub-domain of the Internet Archive's domain serves its files.
constexpr std::string_view kArchiveSuffix = ".archive.org";

// Lower-case and with the dot, because artworkFileExtension compares them with text it has already
// lowered and cut at the dot.
constexpr std::array<std::string_view, 7> kKeptExtensions = {".jpg", ".png",  ".tbn", ".bmp",
                                                             ".gif", ".jpeg", ".webp"};

// The scheme ("http"/"https", lower-cased) and host of an absolute URL;
// nothing when it does not parse.
struct URLParts {
  std::string scheme;
  std::string host;
};
std::optional<URLParts> urlParts(std::string_view url) {
  auto parsed = base::Url::Parse(url);
  if (!parsed) return std::nullopt;
  return URLParts{base::AsciiLower(parsed->Scheme()), base::AsciiLower(parsed->EncodedHost())};
}

// The gate in front of remoteArtworkCachePath, and through it of each cache lookup and first
// request. Redirect targets are tested separately in artworkRedirectCheck.
bool webURLOfAllowedHost(std::string_view url) {
  auto parts = urlParts(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") &&
         imageHostAllowed(parts->host);
}

// Makes dir and its missing parents with mode 0700; true when dir is a
// folder afterwards.
bool makeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  // An existing path ends the recursion; when it is a file instead of a folder, the whole call
  // fails.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::size_t slash = dir.find_last_of('/');
  // Makes the parents first: for "/a/b/c" with nothing there, the calls go down to "/a" and the
  // folders are made on the way back. "/a" has its slash at position 0, so the recursion stops
  // before an empty name.
  if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash))) return false;
  // EEXIST is no failure, since another thread may have made the folder after the stat above. The
  // last stat then makes sure that what is there is a folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write may take fewer bytes than offered, so the loop drops what was taken and offers the rest. A
// call interrupted by a signal before it wrote anything is repeated.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool imageHostAllowed(std::string_view host) {
  std::string h = base::AsciiLower(host);
  // A port written with the host is ignored.
  if (const std::size_t colon = h.rfind(':');
      colon != std::string::npos && h.find(']') == std::string::npos) {
    // "i.discogs.com:8080" becomes "i.discogs.com". A host with a bracket is left whole, because
    // the colons of an IPv6 address are not port marks.
    h.resize(colon);
  }
  for (std::string_view allowed : kImageHosts) {
    if (h == allowed) return true;
  }
  // The suffix starts with a dot, so "ia800.archive.org" matches and "notarchive.org" does not.
  // The size test refuses the bare suffix; "archive.org" itself is in the list.
  return h.size() > kArchiveSuffix.size() && h.ends_with(kArchiveSuffix);
}

std::string artworkFileExtension(std::string_view origin) {
  std::string text(origin);
  if (auto parsed = base::Url::Parse(origin); parsed && !parsed->EncodedPath().empty()) {
    text = std::string(parsed->EncodedPath());
  }
  const std::size_t slash = text.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // Searched in the last path segment only, so a dot in a folder name does not count:
  // "/v1.2/cover" has no extension and becomes ".jpg".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return ".jpg";
  const std::string ext = base::AsciiLower(name.substr(dot));
  for (std::string_view kept : kKeptExtensions) {
    if (ext == kept) return ext;
  }
  return ".jpg";
}

std::optional<std::string> remoteArtworkCachePath(std::string_view cacheRoot,
                                                  std::string_view url) {
  if (cacheRoot.empty() || !webURLOfAllowedHost(url)) return std::nullopt;
  // The name can be worked out again from the link alone, so no index is kept. Two spellings of
  // one address give two files, since the link is hashed without being normalised.
  return std::string(cacheRoot) + "/remote/" + base::HexLower(base::Sha256(url)) +
         artworkFileExtension(url);
}

std::optional<std::string> cachedRemoteArtwork(std::string_view cacheRoot, std::string_view url) {
  std::optional<std::string> path = remoteArtworkCachePath(cacheRoot, url);
  if (!path) return std::nullopt;
  struct stat st {};
  // An empty file counts as absent, so cacheRemoteArtwork downloads the picture again and renames
  // the new file over it.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return std::nullopt;
  }
  return path;
}

bool publishArtworkFile(const std::string& dir, std::string_view prefix, std::string_view bytes,
                        const std::string& target) {
  // Pictures whose header the decoder refuses (markup, unknown formats,
  // oversized declarations) never become cache files.
  if (!artphash::ReadHeader(bytes)) return false;
  if (!makeDirs(dir)) return false;
  // The temporary file belongs in the target's own folder because rename cannot cross file
  // systems. Within one, it swaps the file in as a single step, and a reader never meets a
  // half-written picture.
  std::string tmp = dir + "/" + std::string(prefix) + "-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  const bool written = writeAll(fd, bytes);
  // Closed even after a failed write, so the descriptor does not leak. The result matters too:
  // some file systems report a write error only here.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

base::Error artworkRedirectCheck(const httpclient::Request& next,
                                 const std::vector<httpclient::Request>& via) {
  // Seven earlier requests still pass; eight are refused.
  if (via.size() > static_cast<std::size_t>(kMaxRedirects)) return kErrArtworkTooManyRedirects;
  auto parts = urlParts(next.url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") ||
      !imageHostAllowed(parts->host)) {
    return kErrArtworkRedirectNotAllowed;
  }
  // Only a plain http target can be a step down, so the last request is looked at just then. A
  // move from http to https stays allowed.
  if (!via.empty() && parts->scheme == "http") {
    auto previous = urlParts(via.back().url);
    if (previous && previous->scheme == "https") return httpclient::kErrRedirectRefused;
  }
  return {};
}

httpclient::Options remoteArtworkClientOptions() {
  httpclient::Options opts =
      enrich::SecureClientOptions(std::chrono::seconds(15), artworkRedirectCheck);
  opts.max_redirects = kMaxRedirects;
  return opts;
}

RemoteArtworkFetcher::RemoteArtworkFetcher(std::string cacheRoot, httpclient::Options options)
    : cacheRoot_(std::move(cacheRoot)), client_(std::move(options)) {}

// Works out the path, looks in the cache, downloads into memory and only then publishes. The whole
// picture is held in memory, so each running call may need up to the byte limit.
std::optional<std::string> RemoteArtworkFetcher::cacheRemoteArtwork(const base::Context& ctx,
                                                                    std::string_view url) {
  std::optional<std::string> path = remoteArtworkCachePath(cacheRoot_, url);
  if (!path) return std::nullopt;
  if (cachedRemoteArtwork(cacheRoot_, url)) return path;

  httpclient::Request req;
  req.url = std::string(url);
  // The body goes to the header test and the file as received, so the server is asked not to
  // compress it.
  req.headers = {{"Accept", "image/*"}, {"Accept-Encoding", "identity"}};
  const std::size_t limit = static_cast<std::size_t>(kArtworkByteLimit);
  auto check = [limit](const httpclient::ResponseHead& head) -> base::Error {
    if (head.status != 200) return base::errorf("artwork: status {}", head.status);
    // Letter case and parameters do not matter here. The type is only the server's word: markup
    // sent as "image/svg+xml" gets through and is refused later by the header test in
    // publishArtworkFile.
    if (!base::HasPrefixFold(base::TrimSpace(head.Get("Content-Type")), "image/")) {
      return base::Error::New("artwork: not an image");
    }
    // Saves the download when the server announces too much. An absent or wrong length is caught
    // by the sink, which counts for itself.
    if (head.content_length > static_cast<int64_t>(limit)) {
      return base::Error::New("artwork: picture too large");
    }
    return {};
  };
  std::string body;
  auto sink = [&](std::string_view chunk) -> base::Error {
    // Counts the full chunk, including any part cut off below. The counter is atomic because
    // several threads may fetch through one fetcher.
    received_ += static_cast<int64_t>(chunk.size());
    // One byte past the limit is enough to tell a picture too large.
    body.append(chunk.substr(0, limit + 1 - body.size()));
    // With the limit at 12,582,912 bytes and 12,582,000 held, a chunk of 4,096 adds just 913
    // bytes. That makes 12,582,913, one too many, and the transfer ends.
    if (body.size() > limit) return base::Error::New("artwork: picture too large");
    return {};
  };
  auto head = client_.Do(ctx, req, sink, check);
  // A 200 answer without a body passes the head check, so emptiness is tested here. The client's
  // error is dropped: the caller learns only that there is no file.
  if (!head || body.empty() || body.size() > limit) return std::nullopt;
  if (!publishArtworkFile(cacheRoot_ + "/remote", "dl", body, *path)) return std::nullopt;
  return path;
}

}  // namespace orvane::server::artwork
