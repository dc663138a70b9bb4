// The full build of the MusicBrainz index from a set of entity archives,
// inside the shared build frame (dumpingest::RefIndex::Build), and the
// streaming ingest of one archive member that the build and the upgrades
// share: the member read from the archive through the outside programs,
// cut into lines, parsed on several workers (one RowParser each) and
// written by a batch writer on the caller's thread.
//
// Thread safety: every function runs on the caller's thread (the parse
// workers are its own); the database given is used only there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "dumpingest/refstore.h"
#include "dumpingest/stream.h"
#include "mbds/dumps.h"
#include "mbds/rows.h"

namespace orvane::mbds {

// The longest dump line a build accepts (128 MiB).
inline constexpr size_t kMaxLine = size_t{128} << 20;

struct BuildOptions {
  int workers = 0;  // parse workers; 0: dumpingest::DefaultWorkers()
  Tools tools;      // the programs the archives are read with
  // A longer line fails the ingest (dumpingest::kErrTokenTooLong).
  size_t maxLine = kMaxLine;
  // A full build installs its index even when it holds 1 % or less of the
  // artists of the one it replaces (dumpingest::BuildSpec::force).
  bool force = false;
};

// The time passed since start, rounded to whole seconds ("1h2m3s"), for
// the log lines of builds and upgrades.
std::string elapsedSince(std::chrono::steady_clock::time_point start);

// What the MusicBrainz index is to the shared frame: log prefix "mbds: ",
// schema "6", the extra meta keys "source_version" and "ingested".
dumpingest::IndexSpec mbIndexSpec();

// Builds a fresh index from files (entity name -> archive path) and swaps
// it in: the entities in the order artist, label, release-group, release
// (a missing one is logged and skipped; the artist archive also gives the
// aliases), then the lookup indexes, the meta rows (source_version: the
// dump version of the first archive that has one; ingested: the entities
// read, joined with ",") and the row counts. Logs "mbds: index built
// (<ingested>) in <duration>". Errors name their entity ("release: ...",
// "artist aliases: ..."), or are "musicbrainz: nothing ingested"; a
// failure leaves no ".tmp" and the installed index as it was, and so does
// a new index with 1 % or less of the artists of the installed one, or
// none (dumpingest::kErrIndexTooSmall), unless opts.force.
base::Error buildFromFiles(const base::Context& ctx, dumpingest::RefIndex& index,
                           const FileSet& files, const BuildOptions& opts);

// Streams the member "mbdump/<entity>" of the archive at archivePath line
// by line through parsers of kind into writer, which the caller closes
// (or aborts on an error). Lines a parser refuses are counted and, when
// there are any, logged as "<label> — skipped N unparseable lines".
// Errors: opening or reading the member (a cut or corrupt archive, a
// missing member), a line longer than opts.maxLine, the writer's, the
// context's end.
base::Error streamMember(const base::Context& ctx, const std::string& archivePath,
                         std::string_view entity, RowKind kind, std::string_view label,
                         dumpingest::RowWriter& writer, const BuildOptions& opts);

// streamMember into a dumpingest::BatchWriter with insertSQL(kind) and
// label, closed (its total logged) when the member went in whole.
base::Error ingestMember(const base::Context& ctx, base::sqlite::Conn& db,
                         const std::string& archivePath, std::string_view entity, RowKind kind,
                         std::string_view label, const BuildOptions& opts);

// Loads one entity's archive into db (tables made): "artist", "label" and
// "release-group" into their tables through a batch writer labelled
// "mbds: <entity>"; "release" is ingestReleases. Another name: "mbds:
// unknown entity <name>".
base::Error ingestEntity(const base::Context& ctx, base::sqlite::Conn& db, std::string_view entity,
                         const std::string& archivePath, const BuildOptions& opts);
// The release archive into releases and tracks (releaseBatchWriter).
base::Error ingestReleases(const base::Context& ctx, base::sqlite::Conn& db,
                           const std::string& archivePath, const BuildOptions& opts);
// The aliases of the artist archive into artist_aliases.
base::Error ingestArtistAliases(const base::Context& ctx, base::sqlite::Conn& db,
                                const std::string& archivePath, const BuildOptions& opts);

// The lookup indexes (kCreateIndexesSQL), and the aliases' index when the
// table artist_aliases exists.
base::Error ensureLookupIndexes(const base::Context& ctx, base::sqlite::Conn& db);

// The row writer of the release archive. Each row starts with its
// releaseRowKind: kReleaseRow rows go to releases, kTrackRow rows to
// tracks, through two statements prepared on each transaction. Releases
// and tracks share one count and one transaction, committed every 5,000
// rows; every 1,000,000th row logs "mbds: release: NM rows…". Owned by one
// thread; after Close or Abort it is not used again.
class releaseBatchWriter final : public dumpingest::RowWriter {
 public:
  ~releaseBatchWriter() override;
  releaseBatchWriter(const releaseBatchWriter&) = delete;
  releaseBatchWriter& operator=(const releaseBatchWriter&) = delete;

  // Errors: "mbds: empty release row", "mbds: malformed release row kind
  // <type>", "mbds: unknown release row kind <n>", the insert's, a commit's
  // or the next transaction's, the context's end.
  base::Error Add(const dumpingest::Row& row) override;
  // Commits the open transaction, then logs "mbds: release: ingested N
  // rows" (releases) and "mbds: tracks: ingested N rows" (tracks).
  base::Error Close();
  // Rolls the open transaction back, ignoring errors; committed ones stay.
  void Abort();

  int64_t rows() const { return n_; }
  int64_t releases() const { return releases_; }
  int64_t tracks() const { return tracks_; }

 private:
  friend base::Result<std::unique_ptr<releaseBatchWriter>> newReleaseBatchWriter(
      const base::Context& ctx, base::sqlite::Conn& db);
  releaseBatchWriter(const base::Context& ctx, base::sqlite::Conn& db) : ctx_(ctx), db_(db) {}
  base::Error begin();
  base::Error commit();

  const base::Context ctx_;
  base::sqlite::Conn& db_;
  std::optional<base::sqlite::Stmt> release_;
  std::optional<base::sqlite::Stmt> track_;
  int64_t n_ = 0;
  int64_t releases_ = 0;
  int64_t tracks_ = 0;
};

// A writer whose first transaction is open, or the error of opening it;
// db must outlive the writer.
base::Result<std::unique_ptr<releaseBatchWriter>> newReleaseBatchWriter(const base::Context& ctx,
                                                                        base::sqlite::Conn& db);

}  // namespace orvane::mbds
