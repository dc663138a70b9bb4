// Stored forms shared by every writer of files, file links and entities (the
// store's own writes and the scan writer): the file locator normalisation,
// the modification-time text, the content-hash keep rule, the two album-source
// statements, the cleaned entity names, the attribute text and its merge.
//
// Pure functions, or one statement on the executor given (no lock taken; the
// caller holds the writer lock). Safe from any thread. The statements are
// implemented with the catalogue writer's (graph/catalog/catalog_writer.cpp),
// which runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/catalog.h"

namespace orvane::graph {

// --- files ---

// A URI or path whose first six characters are "smb://" in any letter case,
// converted as a whole to Unicode NFC (letter case kept); any other value
// unchanged (not even trimmed). Applied before every lookup and write of a
// file's uri and path.
std::string canonicalStoredFileLocator(std::string_view locator);
// The stored form of a file's path: canonicalStoredFileLocator, with every
// byte that is not part of valid UTF-8 as U+FFFD (the catalogue's reads
// hand stored text on as JSON). The file is opened by its uri, which is
// stored unchanged.
std::string storedFilePath(std::string_view path);
// The path a file is looked up by: its stored form, or "" (no lookup by
// path) when the path is not valid UTF-8, since its stored form may then
// read the same as another file's path.
std::string fileLookupPath(std::string_view path);

// The stored modified_at: the time in UTC as RFC 3339 whole seconds with Z,
// the fraction dropped; nullopt (NULL) when there is no time.
std::optional<std::string> fileModifiedAtValue(const std::optional<base::Time>& t);

// The content hash to write over a stored row: the incoming hash (trimmed,
// lower-cased) when it has one; else the stored hash (trimmed, lower-cased)
// when it is set, the stored size equals the incoming size and the
// modification times agree to the second (or both are absent: the incoming
// has none and the stored text is NULL or blank); else "" (cleared).
std::string contentHashForFileUpsert(const std::optional<int64_t>& storedSize,
                                     const std::optional<std::string>& storedModifiedAt,
                                     const std::optional<std::string>& storedHash,
                                     const core::File& incoming);

// The stored content hash: trimmed and lower-cased.
std::string storedContentHash(std::string_view hash);

// The stored scan status: the given one, "scanned" when it is empty.
std::string storedScanStatus(const core::ScanStatus& status);

// The stored row a file upsert compares against and updates.
struct StoredFileRow {
  std::string id;
  std::string scanStatus;
  std::optional<int64_t> size;
  std::optional<std::string> modifiedAt;
  std::optional<std::string> contentHash;
};

// The row an upsert of a file with these locators (in stored form) works
// on: the row with this uri, else, when path is not blank, the library's
// row with this path (one that an entity links to first); nullopt when
// there is none.
base::Result<std::optional<StoredFileRow>> storedFileForUpsert(const base::Context& ctx,
                                                               base::sqlite::Executor& db,
                                                               std::string_view libraryId,
                                                               std::string_view uri,
                                                               std::string_view path);

// Inserts a new row for file with its locators, time and status in stored
// form; answers the new row's id.
base::Result<std::string> insertStoredFile(const base::Context& ctx, base::sqlite::Executor& db,
                                           const core::File& file, std::string_view uri,
                                           std::string_view path,
                                           const std::optional<std::string>& modifiedAt,
                                           std::string_view scanStatus);

// Deletes the library's other rows with this path that no entity links to
// (an upsert's row keepId now stands for the path).
base::Error deleteUnlinkedSamePathFiles(const base::Context& ctx, base::sqlite::Executor& db,
                                        std::string_view libraryId, std::string_view path,
                                        std::string_view keepId);

// Records albumId as the album the file was filed under when both ids are
// non-blank and albumId names a "music.album" entity (replacing the file's
// earlier row); otherwise writes nothing and answers no error. A null db
// does nothing.
base::Error persistMusicFileAlbumSource(const base::Context& ctx, base::sqlite::Executor* db,
                                        std::string_view fileId, std::string_view albumId);

// Records the album of a linked track: when entityId names a "music.track"
// whose attribute albumId is non-blank text, that album becomes the file's
// album source (replacing the earlier row). Any other entity writes nothing
// and is no error. A null db does nothing.
base::Error persistLinkedMusicFileAlbumSource(const base::Context& ctx, base::sqlite::Executor* db,
                                              std::string_view fileId, std::string_view entityId);

// --- entities ---

// The stored canonical name: textnorm::Clean of the name.
std::string storedCanonicalName(std::string_view name);
// The stored sort name: the cleaned sort name, or the cleaned canonical name
// when that is empty.
std::string storedSortName(std::string_view sortName, std::string_view canonicalName);
// The stored attribute text: the object as JSON with members in ascending
// key order (nested objects too); "{}" for an empty object.
std::string storedAttrsText(const base::JsonObject& attrs);

// JSON merge patch (RFC 7396): a patch that is an object is applied member
// by member to target (a non-object target counts as {}): null removes the
// member, an object merges into the member recursively, anything else
// (arrays included) replaces it. A patch that is not an object replaces the
// target whole.
base::JsonValue mergePatch(const base::JsonValue& target, const base::JsonValue& patch);
base::JsonObject mergePatch(const base::JsonObject& target, const base::JsonObject& patch);

// The result of merging attributes into stored attribute text (NULL counting
// as {}): the merged object's stored text and whether it differs from the
// stored object. Stored text that is not JSON fails with "malformed JSON";
// stored JSON that is not an object counts as {}.
struct MergedAttrs {
  std::string text;
  bool changed = false;
};
base::Result<MergedAttrs> mergeStoredAttrs(const std::optional<std::string>& stored,
                                           const base::JsonObject& patch);

// The live file linked to an entity with this URI, else with this library
// and path (locators already in stored form); nullopt when there is none.
base::Result<std::optional<core::File>> linkedFileOn(const base::Context& ctx,
                                                     base::sqlite::Executor& db,
                                                     std::string_view libraryId,
                                                     std::string_view uri, std::string_view path);

}  // namespace orvane::graph
