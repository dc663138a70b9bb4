// The standard music import: one registered audio file becomes its track,
// album, artists, composers, genre and format with their edges, the embedded
// cover and the file's link to its track. It reads its facts either from the
// embedded tags with the path as fallback (the tag road) or from the path
// alone (the path road).
//
// Callers: the scan driver (which defers the real work to a metadata job when
// the scan has a metadata hook) and the metadata job, through
// ApplyReadLocalMetadata and ApplyPathMetadata, which also attach the file's
// sidecar pictures and answer the evidence request the job stores. The
// embedded cover is cached by PrepareEmbeddedCover ahead of the writes when
// the caller ran it, else by the import itself.
//
// No state and no locks: every write goes through the scan context's sink,
// which must be safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/storage.h"
#include "mode/music/local_metadata.h"

namespace orvane::mode::music {

// What the import needs beyond its inputs; the program fills it once.
struct ImportOptions {
  // Where embedded cover pictures are cached (see cachePicture). Empty: no
  // embedded cover is attached.
  std::string pictureCacheDir{};
};

// What a successful standard import wrote.
struct standardImportResult {
  std::string TrackID;
  std::string AlbumID;  // as the sink answered it
  std::vector<std::string> TrackArtistIDs;
  std::vector<std::string> AlbumArtistIDs;
  // Track, album, format, then the track and album artists; no empties, no
  // repeats.
  std::vector<std::string> EntityIDs;
};

// The standard import of one file. With `tagged` the facts come from `meta`
// (path as fallback), otherwise from file.path alone and `meta` is ignored.
// With `defer` set on the path road nothing is written: only the file's
// analysis request (reason "import") is queued through scan's hook, and the
// caller queues the metadata job itself. `result`, when given, is filled on
// success. Errors of the artist, album, track, format and link writes, the
// re-import clean-up and the deferred request end the import unchanged;
// what was written before stays.
base::Error importStandardResolved(const base::Context& ctx, const std::string& fileId,
                                   const core::ScanContext& scan, const core::File& file,
                                   bool tagged, const LocalMetadata& meta, bool defer,
                                   standardImportResult* result, const ImportOptions& options = {});

// The metadata job's tag-road import: the standard import from the tags,
// then the sidecar artwork attached to the album; answers the evidence
// request (reason "embedded_tags", the extension's pipeline version). On an
// import error: an empty request and that error, nothing attached.
base::Result<core::ScanAnalysisRequest> ApplyReadLocalMetadata(
    const base::Context& ctx, const std::string& fileId, const std::vector<core::Artwork>& artwork,
    const core::ScanContext& scan, const core::File& file, const LocalMetadata& meta,
    const ImportOptions& options = {});

// Caches the embedded cover of meta's tags as the import would (see
// cachePicture) and sets meta.coverUri to its URI, or to empty when the
// cache refuses it, so that the import's writes need not hash or write the
// picture: a caller that writes under the catalogue's writer lock calls it
// before. Tags without a picture are left as they are.
void PrepareEmbeddedCover(const ImportOptions& options, LocalMetadata& meta);

// The same on the path road (reason "path_metadata"); the provider is not
// used.
base::Result<core::ScanAnalysisRequest> ApplyPathMetadata(
    const base::Context& ctx, core::StorageProvider* provider, const std::string& fileId,
    const core::ScanContext& scan, const core::File& file,
    const std::vector<core::Artwork>& artwork, const ImportOptions& options = {});

}  // namespace orvane::mode::music
