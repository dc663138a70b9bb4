// SQL fragments shared by the entity reads and the entity detail: the file
// row, the playable-link rule, the order in which competing files of one
// entity are preferred, and the display order of an entity's artwork. Each
// is our own constant text; callers bind every value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "graph/entity_rows.h"

namespace orvane::graph {

// The file columns of files f read by scanFileRow, in its order.
inline constexpr std::string_view kFileRowColumns =
    "f.id, f.library_id, f.uri, f.path, COALESCE(f.size,0), f.modified_at, "
    "COALESCE(f.content_hash,''), COALESCE(f.extension,''), COALESCE(f.detected_type,''), "
    "COALESCE(f.scan_status,'')";

// Reads the ten kFileRowColumns starting at column first; a NULL or
// unparsable modification time leaves modifiedAt absent.
core::File scanFileRow(const base::sqlite::Row& row, int first = 0);

// Reads one file row of the playable links of entityId (and fileId when not
// empty) on db, restricted to the allowed libraries (null: every one);
// ordered by preference when ordered is set. kErrNoRows when there is none.
base::Result<core::File> playableFile(const base::Context& ctx, base::sqlite::Executor& db,
                                      std::string_view entityId, std::string_view fileId,
                                      const std::map<std::string, bool>* allowedLibraries,
                                      bool ordered);

// ORDER BY terms (without the keyword) ranking the links file_entities fe of
// files f of one entity: role class and part number, lossless audio, the
// largest video frame, height and bitrate, the largest audio sample rate,
// bit depth and bitrate, size, then path and id.
const std::string& filePreferenceOrderSQL();

// The largest value of one column of file_streams ("width", "height",
// "bitrate"; our own constant) among the video streams of files f, 0 when
// there is none.
std::string videoStreamMaxSQL(std::string_view column);

// ORDER BY terms for the artwork rows of artwork a of one entity: the
// artwork whose id equals selectedExpr first, then materialised, local
// origin, source rank, kind rank, pixel area, id. selectedExpr is one of our
// own expressions ("?" or a column).
std::string artworkDisplayOrderSQL(std::string_view selectedExpr);

// Appends the outside identifiers of the entity read on db, by provider,
// then external id (URL empty when missing).
base::Error readExternalIDs(const base::Context& ctx, base::sqlite::Executor& db,
                            std::string_view entityId, std::vector<core::ExternalID>& out);

// The statement of tracksForAlbumTx (graph/reads/entity_reads.h); ?1 is the
// album id.
const std::string& tracksForAlbumSQL();

}  // namespace orvane::graph
