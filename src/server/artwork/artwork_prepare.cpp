// The catalogue cache and the preparation of artwork rows; see
// artwork_prepare.h.
#include "server/artwork/artwork_prepare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "graph/artwork/artworks.h"
#include "graph/store.h"
#include "server/artwork/remote_artwork.h"
#include "storage/file_uri.h"

namespace orvane::server::artwork {

// The one answer for every failed step of materializeArtworkCandidate, except a picture the
// decoder refuses: that returns the decoder's own error, so a caller can tell the two apart.
const base::Error kErrArtworkNotPrepared =
    base::Error::Sentinel("artwork bytes unavailable, uncacheable or undecodable");

namespace {

namespace fs = std::filesystem;

// deleteArtworkRenditions tries each width with both extensions, six file names per picture. A
// rendition of a width not listed here would survive the deletion.
constexpr int64_t kRenditionWidths[] = {160, 320, 640};

bool containsText(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The host of a parsed URI, lower-cased, without port; empty when none.
std::string uriHost(std::string_view uri) {
  auto parsed = base::Url::Parse(uri);
  // A text that does not parse counts as having no host, so artworkSource goes on to its
  // local-path test.
  if (!parsed) return "";
  return base::AsciiLower(parsed->EncodedHost());
}

constexpr size_t kMaxRenditionIdLength = 128;

// No path separator passes, so an id stays within one file name. Dots may pass because a suffix
// always follows: ".." becomes "..-w160.jpg", an ordinary name.
bool renditionIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The row's texts and labels from the candidate, for both preparations.
core::Artwork candidateRow(std::string_view entityId, std::string_view provider,
                           const enrich::Art& candidate, const std::string& storeURI) {
  core::Artwork row;
  row.entityId = std::string(entityId);
  // Classified by the original URI. A materialized row later points at a cache file, and one named
  // by a digest would have none of the words the kind rules look for.
  row.kind = classifyArtworkKind(candidate.kind, storeURI, provider);
  row.uri = storeURI;
  row.source = artworkSource(storeURI, provider);
  // Keeps the origin: materializeArtworkCandidate replaces uri with the cached path but leaves
  // this field alone.
  row.sourceUri = storeURI;
  row.caption = std::string(base::TrimSpace(candidate.caption));
  row.date = std::string(base::TrimSpace(candidate.date));
  row.author = std::string(base::TrimSpace(candidate.author));
  row.license = std::string(base::TrimSpace(candidate.license));
  row.sourceLabel = std::string(base::TrimSpace(candidate.sourceLabel));
  if (row.sourceLabel.empty()) row.sourceLabel = artworkSourceLabel(storeURI, provider);
  return row;
}

// Resolves links; a path that cannot be resolved, such as a missing one, comes back unchanged
// instead of failing.
std::string resolvedOr(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path.string() : canonical.string();
}

}  // namespace

// Stores the bytes under their SHA-256 digest, so equal bytes with the same extension share one
// file and a repeated call finds it already there. Gives nothing without a cache root, for empty
// bytes, for more than the byte limit, or when publishing fails.
std::optional<std::string> writeCatalogArtwork(std::string_view cacheRoot, std::string_view bytes,
                                               std::string_view origin) {
  if (cacheRoot.empty() || bytes.empty() ||
      bytes.size() > static_cast<std::size_t>(kArtworkByteLimit)) {
    return std::nullopt;
  }
  const std::string dir = std::string(cacheRoot) + "/catalog";
  const std::string target =
      dir + "/" + base::HexLower(base::Sha256(bytes)) + artworkFileExtension(origin);
  struct stat st {};
  // The name already stands for the content, so a size comparison is enough to notice a file cut
  // short; that one is published again.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) == bytes.size()) {
    return target;
  }
  if (!publishArtworkFile(dir, "art", bytes, target)) return std::nullopt;
  return target;
}

// A named provider wins over the URI. Only a blank one or the generic "enrich" lets the host
// decide, then the local-path test.
std::string artworkSource(std::string_view uri, std::string_view provider) {
  const std::string_view p = base::TrimSpace(provider);
  if (!p.empty() && p != "enrich") return std::string(p);
  const std::string_view u = base::TrimSpace(uri);
  if (const std::string host = uriHost(u); !host.empty()) {
    // Matches the domain or a subdomain: "assets.fanart.tv" passes, "notfanart.tv" does not. The
    // tests below accept their word anywhere in the host.
    if (host == "fanart.tv" || host.ends_with(".fanart.tv")) return "fanarttv";
    if (containsText(host, "theaudiodb")) return "theaudiodb";
    if (containsText(host, "dzcdn") || containsText(host, "deezer")) return "deezer";
    if (containsText(host, "wikimedia") || containsText(host, "wikipedia")) return "wikimedia";
    if (containsText(host, "discogs")) return "discogs";
    if (containsText(host, "lastfm")) return "lastfm";
    if (containsText(host, "coverartarchive")) return "coverartarchive";
  }
  if (u.starts_with("file://") || !containsText(u, "://")) return "local";
  return p.empty() ? "enrich" : std::string(p);
}

std::string artworkSourceLabel(std::string_view uri, std::string_view provider) {
  const std::string source = artworkSource(uri, provider);
  if (source == "nfo" || source == "local" || source == "sidecar" || source == "embedded" ||
      source == "sidecar-primary") {
    return "Local artwork";
  }
  if (source == "deezer") return "Deezer";
  if (source == "lastfm") return "Last.fm";
  if (source == "discogs") return "Discogs";
  if (source == "fanarttv") return "fanart.tv";
  if (source == "wikimedia") return "Wikimedia Commons";
  if (source == "theaudiodb") return "TheAudioDB";
  if (source == "coverartarchive") return "Cover Art Archive";
  const std::string_view p = base::TrimSpace(provider);
  return p.empty() ? "Enrichment" : std::string(p);
}

// Trims the path and keeps the four known schemes as they are, matched case-sensitively. An
// absolute path becomes a file URI; a relative path or another scheme gives nothing.
std::optional<std::string> artworkStoreURI(std::string_view path) {
  const std::string_view p = base::TrimSpace(path);
  for (std::string_view scheme : {"file://", "smb://", "http://", "https://"}) {
    if (p.starts_with(scheme)) return std::string(p);
  }
  if (p.starts_with("/") && !containsText(p, "://")) return storage::FileURI(p);
  return std::nullopt;
}

bool artworkURIInPersistentCache(std::string_view cacheRoot, std::string_view uri) {
  if (cacheRoot.empty() || isRemoteArtworkURI(uri)) return false;
  std::error_code ec;
  fs::path root = fs::absolute(fs::path(std::string(cacheRoot)), ec);
  if (ec) return false;
  // Root and picture are both resolved before they are compared; otherwise a cache reached through
  // a link would not match its own files.
  root = resolvedOr(root);
  fs::path path = fs::absolute(fs::path(storage::LocalPath(uri)), ec);
  if (ec) return false;
  if (fs::exists(path, ec)) {
    path = resolvedOr(path);
  } else {
    // A missing file cannot be resolved itself, so its folder is resolved and the name put back.
    path = fs::path(resolvedOr(path.parent_path())) / path.filename();
  }
  // Compared by path component, not by text prefix: for root "/c/art", "/c/art/catalog/x.jpg"
  // gives "catalog/x.jpg" and is inside, while "/c/arts/x.jpg" gives "../arts/x.jpg" and is
  // outside.
  const std::string rel = path.lexically_normal().lexically_relative(root).string();
  return !rel.empty() && rel != ".." && !rel.starts_with("../");
}

// Fails only for a path that cannot be stored. A picture that could not be hashed still gives a
// row, without hash or size and not marked materialized.
std::optional<core::Artwork> prepareArtwork(const ArtworkHashContext& a, const base::Context& ctx,
                                            std::string_view entityId, std::string_view provider,
                                            const enrich::Art& candidate) {
  std::optional<std::string> storeURI = artworkStoreURI(candidate.path);
  if (!storeURI) return std::nullopt;
  core::Artwork row = candidateRow(entityId, provider, candidate, *storeURI);
  populateArtworkHash(a, ctx, row);
  // A hash proves the bytes were read. For a remote picture that went through its cached copy, so
  // it counts as materialized although uri stays remote; a local one must already lie in the
  // cache.
  if (!row.perceptualHash.empty() && (isRemoteArtworkURI(*storeURI) ||
                                      artworkURIInPersistentCache(a.artworkCacheDir, *storeURI))) {
    row.materialized = true;
  }
  return row;
}

std::optional<core::Artwork> prepareMaterializedArtwork(const ArtworkHashContext& a,
                                                        const base::Context& ctx,
                                                        std::string_view entityId,
                                                        std::string_view provider,
                                                        const enrich::Art& candidate) {
  base::Result<core::Artwork> row =
      materializeArtworkCandidate(a, ctx, entityId, provider, candidate);
  if (!row) return std::nullopt;
  return std::move(*row);
}

base::Result<core::Artwork> materializeArtworkCandidate(const ArtworkHashContext& a,
                                                        const base::Context& ctx,
                                                        std::string_view entityId,
                                                        std::string_view provider,
                                                        const enrich::Art& candidate) {
  std::optional<std::string> storeURI = artworkStoreURI(candidate.path);
  if (!storeURI) return kErrArtworkNotPrepared;
  std::optional<std::string> cachePath;
  std::optional<std::string> bytes;
  const bool remote = isRemoteArtworkURI(*storeURI);
  if (remote) {
    // Calling an empty std::function would throw.
    if (!a.cacheRemoteArtwork) return kErrArtworkNotPrepared;
    cachePath = a.cacheRemoteArtwork(ctx, *storeURI);
    if (!cachePath) return kErrArtworkNotPrepared;
    bytes = readCachedArtworkBytes(*cachePath);
  } else {
    bytes = readLocalArtworkBytes(a, ctx, *storeURI);
  }
  if (!bytes) return kErrArtworkNotPrepared;
  // Decoded before a local picture is copied: a refused one is not.
  auto hash = artphash::Decode(ctx, *a.decodeBudget, *bytes);
  if (!hash) {
    if (artphash::IsRefusedPicture(hash.error())) return hash.error();
    return kErrArtworkNotPrepared;
  }
  // A remote picture already has its cached copy. Without a cache root a local one cannot be
  // copied, and the candidate fails even though it decoded.
  if (!remote) cachePath = writeCatalogArtwork(a.artworkCacheDir, *bytes, *storeURI);
  if (!cachePath) return kErrArtworkNotPrepared;

  core::Artwork row = candidateRow(entityId, provider, candidate, *storeURI);
  row.uri = *cachePath;
  row.perceptualHash = hash->text;
  row.width = hash->width;
  row.height = hash->height;
  row.hasTransparency = hash->hasTransparency;
  row.materialized = true;
  return row;
}

// For example, id "a1" at width 320 with transparency gives "a1-w320.png". An id that is empty,
// longer than 128 characters or holds another character gives nothing.
std::optional<std::string> thumbFileName(std::string_view artworkId, int64_t width,
                                         bool transparent) {
  if (artworkId.empty() || artworkId.size() > kMaxRenditionIdLength) return std::nullopt;
  if (!std::all_of(artworkId.begin(), artworkId.end(), renditionIdChar)) return std::nullopt;
  return std::string(artworkId) + "-w" + std::to_string(width) + (transparent ? ".png" : ".jpg");
}

void deleteArtworkRenditions(std::string_view cacheRoot, std::string_view artworkId) {
  // An empty root would turn the paths below into "/thumbs/...", at the top of the file system.
  if (cacheRoot.empty()) return;
  for (int64_t width : kRenditionWidths) {
    // Both extensions are tried, since the picture's transparency may have differed when a
    // rendition was made. Names that do not exist are passed over.
    for (bool transparent : {false, true}) {
      const std::optional<std::string> name = thumbFileName(artworkId, width, transparent);
      // The name fails on the id alone, so no other width could succeed.
      if (!name) return;
      const std::string path = fmt::format("{}/thumbs/{}", cacheRoot, *name);
      ::unlink(path.c_str());
    }
  }
}

base::Error markArtworkMaterialized(graph::Store& store, std::string_view cacheRoot,
                                    const base::Context& ctx, const core::Artwork& row,
                                    std::string_view cachedUri, const artphash::HashResult& hash) {
  // Stored first: when this fails, the renditions of the unchanged row stay.
  if (auto err = store.artworks().MarkArtworkMaterialized(
          ctx, row.id, cachedUri, hash.text, hash.width, hash.height, hash.hasTransparency)) {
    return err;
  }
  // row must hold the values from before the update. Renditions are named by id, not content, so
  // old ones would go on standing for the new picture; when path and hash are both the same they
  // are kept.
  if (row.uri != cachedUri || row.perceptualHash != hash.text) {
    deleteArtworkRenditions(cacheRoot, row.id);
  }
  return {};
}

}  // namespace orvane::server::artwork
