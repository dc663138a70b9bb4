// The preparation of pictures for the catalogue: the content-addressed
// catalogue cache (the folder "catalog" under the artwork cache root) that
// local and shared pictures are copied into, the rules naming a picture's
// source and its label, and the making of an artwork row from a provider's
// candidate, as a link (prepareArtwork) or with its bytes copied into the
// artwork cache (prepareMaterializedArtwork). Also the deletion of a row's
// renditions once its picture changes.
//
// Thread safety: every function may be called from any thread at once; the
// readers' limits are those of the ArtworkHashContext given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "server/artwork/artwork_hashes.h"

namespace orvane::server::artwork {

// Writes a picture of 1 byte to 12 MiB into "catalog" under cacheRoot, named
// by the hex SHA-256 of bytes and origin's extension (artworkFileExtension);
// a file of that name and size already there is taken as it is. The path of
// the cache file; nothing when cacheRoot is empty, the bytes are empty, too
// many or no picture artphash accepts the header of, or a step fails (no
// temporary file is left).
std::optional<std::string> writeCatalogArtwork(std::string_view cacheRoot, std::string_view bytes,
                                               std::string_view origin);

// The source identifier of a picture: the trimmed provider unless blank or
// "enrich"; else a service named by the URI's host (fanarttv, theaudiodb,
// deezer, wikimedia, discogs, lastfm, coverartarchive), "local" for a file
// URI or a bare path; else the first non-blank of provider and "enrich".
std::string artworkSource(std::string_view uri, std::string_view provider);

// The label shown to users for the source artworkSource gives.
std::string artworkSourceLabel(std::string_view uri, std::string_view provider);

// The store form of a candidate's path: trimmed; a file, smb, http or https
// URI as it is, an absolute local path as its file URI; nothing otherwise.
std::optional<std::string> artworkStoreURI(std::string_view path);

// True when uri (a file URI or a local path, not remote) lies inside the
// artwork cache root, both with their links resolved (a missing file by its
// folder); false without a root.
bool artworkURIInPersistentCache(std::string_view cacheRoot, std::string_view uri);

// The artwork row for the candidate as a link: kind, source, label and
// texts by the rules above, hashed through populateArtworkHash and marked
// materialised when hashed and remote or inside the artwork cache. Nothing
// when the candidate's path has no store form.
std::optional<core::Artwork> prepareArtwork(const ArtworkHashContext& a, const base::Context& ctx,
                                            std::string_view entityId, std::string_view provider,
                                            const enrich::Art& candidate);

// The artwork row for the candidate with its bytes in the artwork cache: a
// remote picture through the remote cache, any other copied into the
// catalogue cache; URI is the cache file's path, SourceURI the store form of
// the candidate's path, the measures those of the decoded picture,
// materialised. Nothing when the path has no store form or the bytes cannot
// be had, cached or decoded.
std::optional<core::Artwork> prepareMaterializedArtwork(const ArtworkHashContext& a,
                                                        const base::Context& ctx,
                                                        std::string_view entityId,
                                                        std::string_view provider,
                                                        const enrich::Art& candidate);

// What materializeArtworkCandidate gives when the picture is not refused
// but cannot be had, copied or decoded now.
extern const base::Error kErrArtworkNotPrepared;
// prepareMaterializedArtwork with the reason it gives nothing: the
// picture's refusal (artphash::IsRefusedPicture: its header or the decode
// budget refuses it, and always will), else kErrArtworkNotPrepared. A
// refused local picture is not copied into the cache.
base::Result<core::Artwork> materializeArtworkCandidate(const ArtworkHashContext& a,
                                                        const base::Context& ctx,
                                                        std::string_view entityId,
                                                        std::string_view provider,
                                                        const enrich::Art& candidate);

// The rendition's file name in the "thumbs" folder, "<id>-w<width>.png" for
// a picture with transparency or "<id>-w<width>.jpg" otherwise; nothing for
// an id that is not 1 to 128 ASCII letters, digits, "-", "." and "_".
std::optional<std::string> thumbFileName(std::string_view artworkId, int64_t width,
                                         bool transparent);

// Deletes the renditions of the artwork row under cacheRoot (thumbFileName's
// names for the widths 160, 320 and 640, either format); missing ones are no
// error.
void deleteArtworkRenditions(std::string_view cacheRoot, std::string_view artworkId);

// MarkArtworkMaterialized for the row, then, when the row's URI or hash
// changes, the deletion of its renditions under cacheRoot. The store's
// error unchanged.
base::Error markArtworkMaterialized(graph::Store& store, std::string_view cacheRoot,
                                    const base::Context& ctx, const core::Artwork& row,
                                    std::string_view cachedUri, const artphash::HashResult& hash);

}  // namespace orvane::server::artwork
