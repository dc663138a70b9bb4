// The store's own writes of media file rows and of file links: registering a
// file, finding the linked row of a file, linking a file to an entity, the
// album a music file was filed under, and removing a file's links by entity
// type. The stored forms are shared with the scan writer; the statements are
// the catalogue writer's (graph/catalog/catalog_writer.h).
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "graph/artwork/artworks.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Text made up of white space counts as absent, the same as an empty string.
bool blankText(std::string_view s) { return base::TrimSpace(s).empty(); }

// The largest page of file-backed entity ids.
constexpr int64_t kFileBackedEntityPageMax = 10000;

}  // namespace

// Trims and lower-cases, so that " AB12 " and "ab12" are stored alike and hashes can be compared
// by plain equality.
std::string storedContentHash(std::string_view hash) {
  return base::ToLowerSimple(base::TrimSpace(hash));
}

// Only an empty status gets the default; any other text is kept as it stands.
std::string storedScanStatus(const core::ScanStatus& status) {
  return status.empty() ? std::string(core::kScanStatusScanned) : status;
}

std::string canonicalStoredFileLocator(std::string_view locator) {
  if (locator.size() >= 6 && base::HasPrefixFold(locator, "smb://")) {
    return base::NormalizeNFC(locator);
  }
  return std::string(locator);
}

// Invalid UTF-8 is replaced after the locator is normalised, so the result is valid text. The
// replacement loses information: two paths with different bad bytes can end up equal.
std::string storedFilePath(std::string_view path) {
  std::string out = canonicalStoredFileLocator(path);
  if (!base::IsValidUtf8(out)) out = base::ToValidUtf8(out);
  return out;
}

// Unlike storedFilePath, this gives "" for invalid UTF-8. A lookup by the replaced form could find
// the row of a different file.
std::string fileLookupPath(std::string_view path) {
  if (!base::IsValidUtf8(path)) return "";
  return canonicalStoredFileLocator(path);
}

// An absent time stays nullopt, so it remains distinct from any real time.
std::optional<std::string> fileModifiedAtValue(const std::optional<base::Time>& t) {
  if (!t) return std::nullopt;
  return base::FormatSecondsTime(*t);
}

// Picks the hash to keep when a file is registered again; "" means none is known. With stored size
// 100, time 12:00:05 and hash "ab", an incoming file without a hash, of size 100 and time
// 12:00:05.7, keeps "ab". At size 101 or time 12:00:06 the contents may have changed, and the
// result is "".
std::string contentHashForFileUpsert(const std::optional<int64_t>& storedSize,
                                     const std::optional<std::string>& storedModifiedAt,
                                     const std::optional<std::string>& storedHash,
                                     const core::File& incoming) {
  // A hash that comes with the file wins outright, whatever the stored size and time.
  if (!blankText(incoming.contentHash)) return storedContentHash(incoming.contentHash);
  if (!storedHash || blankText(*storedHash)) return "";
  if (!storedSize || *storedSize != incoming.size) return "";
  // Starts as false, so a stored time that is missing or cannot be parsed drops the old hash.
  bool sameTime = false;
  if (incoming.modifiedAt) {
    if (storedModifiedAt) {
      if (auto stored = base::ParseRFC3339(*storedModifiedAt)) {
        // Whole seconds on both sides; Unix() is already the floor second.
        sameTime = stored->Unix() == incoming.modifiedAt->Unix();
      }
    }
  } else {
    // Without an incoming time, the two agree only if no time was stored either.
    sameTime = !storedModifiedAt || blankText(*storedModifiedAt);
  }
  return sameTime ? storedContentHash(*storedHash) : "";
}

base::Result<std::string> Catalog::UpsertFile(const core::File& file) {
  // The hold is taken before the writer is built and lasts until the method returns, so it covers
  // the whole write.
  WriterHold hold = store_.HoldWriter();
  auto written = CatalogWriter(hold, store_.DB()).UpsertFile(base::Context::Background(), file);
  if (!written) return written.error();
  return std::move(written->id);
}

base::Result<std::optional<core::File>> Catalog::LinkedFileByURIOrPath(const base::Context& ctx,
                                                                       std::string_view libraryId,
                                                                       std::string_view uri,
                                                                       std::string_view path) {
  // Although this is a lookup, it takes the writer hold and reads through DB(), unlike
  // FileBackedEntityIDsPage, which uses readDB(). An empty optional means no linked file; a
  // failure comes back as an error.
  WriterHold hold = store_.HoldWriter();
  return CatalogWriter(hold, store_.DB()).LinkedFile(ctx, libraryId, uri, path);
}

base::Result<std::optional<core::File>> Catalog::ExistingLinkedFile(const base::Context& ctx,
                                                                    const core::File& file) {
  return LinkedFileByURIOrPath(ctx, file.libraryId, file.uri, file.path);
}

// A blank id returns success, so a caller that must know whether a link exists cannot rely on the
// missing error.
Error Catalog::LinkFileEntity(const std::string& fileId, const std::string& entityId,
                              const std::string& role) {
  // A link needs both ends; a blank one writes nothing.
  if (blankText(fileId) || blankText(entityId)) return Error();
  WriterHold hold = store_.HoldWriter();
  auto linked = CatalogWriter(hold, store_.DB())
                    .LinkFileEntity(base::Context::Background(), fileId, entityId, role);
  return linked ? Error() : linked.error();
}

Error Catalog::SetMusicFileAlbumSource(const std::string& fileId,
                                       const std::string& albumEntityId) {
  // No blank check is made here; both ids go to the writer as given.
  WriterHold hold = store_.HoldWriter();
  return CatalogWriter(hold, store_.DB())
      .SetMusicFileAlbumSource(base::Context::Background(), fileId, albumEntityId);
}

base::Result<int64_t> Catalog::ClearFileEntityLinksByType(
    const base::Context& ctx, const std::string& fileId,
    const std::vector<std::string>& entityTypes) {
  const std::string id(base::TrimSpace(fileId));
  const std::vector<std::string> types = uniqueNonEmptyStrings(entityTypes);
  // An empty type list removes nothing; it does not stand for all types. Returning here also
  // avoids taking the writer hold for no work.
  if (id.empty() || types.empty()) return int64_t{0};

  WriterHold hold = store_.HoldWriter();
  return CatalogWriter(hold, store_.DB()).DeleteFileEntityLinksByType(ctx, id, types);
}

Error Catalog::AddArtwork(const core::Artwork& artwork) {
  return store_.artworks().AddArtwork(artwork);
}

// Pages by key: start with an empty afterId, then pass the last id received. With e1, e2 and e3
// and a limit of 2, the first page is e1, e2 and the page after e2 is e3. Entities added or
// removed between calls do not shift the later pages, as an offset would.
base::Result<std::vector<std::string>> Catalog::FileBackedEntityIDsPage(const base::Context& ctx,
                                                                        std::string_view libraryId,
                                                                        std::string_view afterId,
                                                                        int64_t limit) {
  // Zero, negative and oversized limits all become the maximum. A negative LIMIT in SQLite would
  // otherwise mean no limit at all.
  if (limit < 1 || limit > kFileBackedEntityPageMax) limit = kFileBackedEntityPageMax;
  std::vector<std::string> out;
  // DISTINCT is needed because an entity may have several files. One file that is neither missing
  // nor in error is enough to list it; a NULL scan_status does not pass NOT IN, so such a file
  // does not count.
  Error err = store_.readDB().Query(
      ctx,
      "SELECT DISTINCT fe.entity_id FROM file_entities fe JOIN files f ON f.id=fe.file_id "
      "WHERE f.library_id=?1 AND f.scan_status NOT IN ('missing','error') AND fe.entity_id>?2 "
      "ORDER BY fe.entity_id LIMIT ?3",
      {libraryId, afterId, limit}, [&](const sql::Row& row) {
        out.push_back(row.Text(0));
        return Error();
      });
  // An error partway through discards the ids collected so far, so a caller does not mistake a
  // partial page for a full one.
  if (err) return err;
  return out;
}

Error Catalog::RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                               const std::string& reason, const std::string& detail) {
  return musicAdmission().RejectMusicFile(ctx, fileId, reason, detail);
}

}  // namespace orvane::graph
