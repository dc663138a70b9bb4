// The artwork route: one picture of an entity, or a smaller rendition of a
// requested width, served from the artwork cache directory with a strong
// entity tag, a one-day private cache lifetime and the media type its bytes
// give (never its name's). Only pictures whose bytes lie inside the cache
// directory are served.
#include "server/routes/routes_artwork.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "artphash/artphash.h"
#include "artphash/thumbnail.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "graph/artwork/artworks.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/access/confinement.h"
#include "server/artwork/artwork_hashes.h"
#include "server/artwork/artwork_prepare.h"
#include "server/artwork/remote_artwork.h"
#include "server/http/reply.h"
#include "server/routes/file_stream.h"
#include "storage/file_uri.h"

namespace orvane::server::routes {

using artwork::artworkURIInPersistentCache;
using artwork::cachedRemoteArtwork;
using artwork::isRemoteArtworkURI;
using artwork::markArtworkMaterialized;
using artwork::readCachedArtworkBytes;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::string_view kCacheLifetime = "private, max-age=86400";
constexpr int64_t kWidthSteps[] = {160, 320, 640};
// The most of a selection request body that is read.
constexpr std::size_t kMaxSelectionBody = 4096;

std::string resolvedOr(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

// The artwork cache root (ServerOptions::ArtworkCacheDir) with links
// resolved when possible, at the time of the request; "" when none is
// configured. Not created.
std::string artworkCacheRoot(const std::string& configured) {
  if (configured.empty()) return "";
  return resolvedOr(configured);
}

// A decimal of the digits 0 to 9 only; anything else counts as 0.
int64_t digitsValue(std::string_view s) {
  if (s.empty() || s.size() > 9) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

int64_t widthStep(int64_t w) {
  if (w < 1) return 0;
  for (int64_t step : kWidthSteps) {
    if (step >= w) return step;
  }
  return kWidthSteps[2];
}

// The kinds a user may choose as an entity's primary picture.
bool isPrimaryKind(std::string_view kind) {
  return kind == core::kArtworkKindCover || kind == core::kArtworkKindPhoto ||
         kind == core::kArtworkKindPoster || kind == core::kArtworkKindThumbnail;
}

bool isWebURI(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

bool regularFileSize(const std::string& path, int64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<int64_t>(st.st_size);
  return true;
}

// Rows measured by a decode are within the megapixel cap; the others (an
// embedded cover stored as found) are checked from their file.
bool measuredWithinCaps(const core::Artwork& art) {
  return art.width > 0 && art.height > 0 && art.width * art.height <= artphash::kMaxPixels;
}

// The media type of the picture file at path from its first bytes (not its
// name: a GIF may be named cover.jpg); "" when they are no picture artwork
// takes, or cannot be read.
std::string pictureFileType(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return std::string(artphash::PictureMediaType(std::string_view(head, in.gcount())));
}

std::shared_ptr<artphash::DecodeBudget> budgetOrOwn(std::shared_ptr<artphash::DecodeBudget> b) {
  return b ? std::move(b) : std::make_shared<artphash::DecodeBudget>();
}

}  // namespace

ArtworkQuery artworkQuery(const Request& r) {
  const std::string rawArtworkId = r.QueryValue("artworkId");
  return ArtworkQuery{.artworkId = std::string(base::TrimSpace(rawArtworkId)),
                      .index = digitsValue(r.QueryValue("i")),
                      .width = widthStep(digitsValue(r.QueryValue("w")))};
}

ArtworkRoutes::ArtworkRoutes(Services s)
    : Store(s.store),
      streams_(*s.streams),
      artworkCacheDir_(std::move(s.artworkCacheDir)),
      decodeBudget_(budgetOrOwn(std::move(s.decodeBudget))),
      thumbs_({.budget = decodeBudget_}) {}

bool ArtworkRoutes::materializeCachedArtworkCandidate(const base::Context& ctx, core::Artwork& art,
                                                      const std::string& cacheRoot) {
  if (art.materialized) return true;
  if (cacheRoot.empty() || Store == nullptr) return false;
  std::string_view location = base::TrimSpace(art.sourceUri);
  if (location.empty()) location = base::TrimSpace(art.uri);
  // Only a file the cache already holds is used: a remote picture's remote
  // cache file, else the row's URI or location when inside the cache.
  std::optional<std::string> path;
  if (isRemoteArtworkURI(location)) {
    path = cachedRemoteArtwork(artworkCacheDir_, location);
  } else {
    for (std::string_view candidate : {base::TrimSpace(art.uri), location}) {
      if (!artworkURIInPersistentCache(artworkCacheDir_, candidate)) continue;
      const std::string local = storage::LocalPath(candidate);
      int64_t size = 0;
      if (regularFileSize(local, size) && size > 0) {
        path = local;
        break;
      }
    }
  }
  if (!path) return false;
  auto bytes = readCachedArtworkBytes(*path);
  if (!bytes) return false;
  auto hash = artphash::Decode(ctx, *decodeBudget_, *bytes);
  if (!hash) return false;
  const std::string uri = storage::FileURI(*path);
  if (auto err = markArtworkMaterialized(*Store, artworkCacheDir_, ctx, art, uri, *hash)) {
    base::Logf("artwork: materialise {}: {}", art.id, err);
    return false;
  }
  art.uri = uri;
  art.perceptualHash = hash->text;
  art.width = hash->width;
  art.height = hash->height;
  art.hasTransparency = hash->hasTransparency;
  art.materialized = true;
  return true;
}

void ArtworkRoutes::artwork(ResponseWriter& w, Request& r) {
  if (Store == nullptr) {
    writePlainError(w, 404, "no artwork");
    return;
  }
  auto list = Store->reads().ArtworkFor(r.ctx, r.PathValue("entityId"));
  if (!list || list->empty()) {
    writePlainError(w, 404, "no artwork");
    return;
  }
  std::vector<core::Artwork> candidates = std::move(*list);

  std::string root;
  if (std::string dir = artworkCacheRoot(artworkCacheDir_); !dir.empty()) {
    auto roots = canonRoots({storage::FileURI(dir)});
    if (!roots.empty()) root = roots.front();
  }

  const ArtworkQuery query = artworkQuery(r);
  if (!query.artworkId.empty()) {
    std::vector<core::Artwork> only;
    for (auto& a : candidates) {
      if (a.id == query.artworkId) only.push_back(std::move(a));
    }
    candidates = std::move(only);
  } else if (query.index > 0 && query.index < static_cast<int64_t>(candidates.size())) {
    std::rotate(candidates.begin(), candidates.begin() + query.index, candidates.end());
  }
  const int64_t width = query.width;
  const std::string ifNoneMatch = r.headers.Get("If-None-Match");
  const std::vector<std::string> roots =
      root.empty() ? std::vector<std::string>{} : std::vector<std::string>{root};

  // Serves path, whose type its bytes give (read from local, the same file).
  auto serve = [&](const std::string& tag, const std::string& path, const std::string& name,
                   const std::string& type) {
    w.header().Set("Content-Type", type);
    w.header().Set("ETag", tag);
    w.header().Set("Cache-Control", std::string(kCacheLifetime));
    streams_.serveBytes(w, r, path, name);
  };

  for (auto& art : candidates) {
    if (root.empty()) break;
    if (!materializeCachedArtworkCandidate(r.ctx, art, root)) continue;
    const std::string plainTag = fmt::format("\"{}\"", art.id);
    const std::string widthTag = width > 0 ? fmt::format("\"{}-w{}\"", art.id, width) : "";
    if (!ifNoneMatch.empty()) {
      for (const auto& tag : {widthTag, plainTag}) {
        if (tag.empty() || ifNoneMatch.find(tag) == std::string::npos) continue;
        w.header().Set("ETag", tag);
        w.header().Set("Cache-Control", std::string(kCacheLifetime));
        w.header().Set("X-Content-Type-Options", "nosniff");
        w.WriteHeader(304);
        return;
      }
    }
    // A remote picture is served from its remote cache file.
    std::string servedURI = art.uri;
    if (isWebURI(base::AsciiLower(art.uri.substr(0, 8)))) {
      auto cached = cachedRemoteArtwork(artworkCacheDir_, art.uri);
      if (!cached) continue;
      servedURI = storage::FileURI(*cached);
    }
    auto confined = confinedPath(servedURI, roots);
    if (!confined) continue;
    const std::string local = storage::LocalPath(*confined);
    if (width > 0) {
      const ArtworkThumbs::Rendition thumb =
          thumbs_.artworkThumbFor(r.ctx, root, local, width, art);
      if (thumb.path) {
        auto thumbPath = confinedPath(storage::FileURI(*thumb.path), roots);
        const std::string type = thumbPath ? pictureFileType(*thumb.path) : "";
        if (!type.empty()) {
          serve(widthTag, *thumbPath, *thumb.path, type);
          return;
        }
      }
      if (thumb.refused) continue;
    }
    if (!measuredWithinCaps(art)) {
      auto header = artphash::ReadFileHeader(local);
      if (!header && artphash::IsRefusedPicture(header.error())) continue;
    }
    const std::string type = pictureFileType(local);
    if (type.empty()) continue;
    serve(plainTag, *confined, servedURI, type);
    return;
  }
  writePlainError(w, 404, "no servable artwork");
}

void ArtworkRoutes::setArtworkSelection(ResponseWriter& w, Request& r) {
  base::JsonObject body;
  {
    auto parsed = base::ParseJsonPrefix(r.Body(kMaxSelectionBody));
    if (!parsed) {
      writeErr(w, 400, parsed.error());
      return;
    }
    if (!parsed->is_object()) {
      writeErr(w, 400, "request body must be a JSON object");
      return;
    }
    body = std::move(parsed->get_object());
  }
  std::string rawArtworkId;
  if (auto err = base::ReadMember(body, "artworkId", rawArtworkId)) {
    writeErr(w, 400, err);
    return;
  }
  const std::string rawEntityId = r.PathValue("id");
  const std::string entityId(base::TrimSpace(rawEntityId));
  const std::string artworkId(base::TrimSpace(rawArtworkId));
  if (Store == nullptr) {
    writeErr(w, 500, "catalogue not available");
    return;
  }
  auto list = Store->reads().ArtworkFor(r.ctx, entityId);
  if (!list) {
    writeErr(w, 500, list.error());
    return;
  }
  auto row = std::find_if(list->begin(), list->end(),
                          [&](const core::Artwork& a) { return a.id == artworkId; });
  if (row == list->end()) {
    writeErr(w, 404, graph::kErrArtworkCandidateNotFound);
    return;
  }
  if (!isPrimaryKind(row->kind)) {
    writeErr(w, 400, "artwork candidate is not a primary poster, cover, photo, or thumbnail");
    return;
  }
  if (!materializeCachedArtworkCandidate(r.ctx, *row, artworkCacheRoot(artworkCacheDir_))) {
    writeErr(w, 409, "artwork is not available in Orvane's local cache");
    return;
  }
  if (auto err = Store->artworks().SetArtworkSelection(r.ctx, entityId, artworkId, "user")) {
    writeErr(w, err.Is(graph::kErrArtworkCandidateNotFound) ? 404 : 500, err);
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("entityId", entityId);
  j.Member("artworkId", artworkId);
  j.Member("selected", true);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::routes
