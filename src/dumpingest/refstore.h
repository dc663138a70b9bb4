// The life cycle shared by the offline reference indexes (IMDb, Discogs,
// MusicBrainz): one read-only SQLite index file per dataset in the data
// directory, opened for queries only, reporting its state, and rebuilt
// into "<path>.tmp" that replaces the index when complete.
//
// RefIndex is the part every dataset store holds: the installed index (a
// pool of query-only connections, each caching its statements), its meta
// values, the store's reader-writer lock, and the build frame. A dataset
// store adds its sources, tables and lookups.
//
// One build at a time per index: a build holds "<path>.lock" (an advisory
// lock of the file, released by the kernel when the building process dies)
// and a second build fails at once with kErrBuildRunning, worded "<log
// prefix>build already running". Status says "building" only while that
// lock is held by some process; the next build deletes the ".tmp" a killed
// build left behind, and so does removeLeftoverBuild, which the programs
// call when they start.
//
// A build that replaces an index must not lose most of it: a new index
// whose main table holds no rows, or 1 % or less of the rows of the index
// it would replace, is refused (kErrIndexTooSmall) and the old one kept,
// unless the build is forced.
//
// The build connection keeps SQLite's temporary files (the sorts of the
// index builds) on disk, not in memory, where the process's SQLite puts
// them (base::sqlite::SetTempDirectory; the command line that builds sets
// the data directory), and bounds its page cache, so that its resident
// size stays small however large the sources.
//
// Thread safety: every method may be called from any thread. Reads
// (Ready, Status, Read) share the lock; installing, swapping and closing
// take it alone. A build holds no lock while it ingests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"

namespace orvane::dumpingest {

// What a store reports of its index.
struct Status {
  std::string state;  // "missing", "building", "ready" or "stale"
  bool ready = false;
  bool stale = false;
  std::optional<base::Time> lastBuilt;  // absent when the store holds none
  std::string schema;
  std::string sourceVersion;                 // Discogs and MusicBrainz
  // What tells this index from every other build: a new value for every
  // build and upgrade (older indexes: their refreshed_at); "" when the
  // store holds none.
  std::string buildId;
  std::vector<std::string> ingested;         // MusicBrainz
  std::map<std::string, int64_t> rowCounts;  // empty when none
};

// The identity of a second build while one runs (test with Is).
extern const base::Error kErrBuildRunning;
// The identity of a build refused for holding too few rows (test with Is).
extern const base::Error kErrIndexTooSmall;
// The identity of a build that found no files to read in its dump folder
// and may not download them (test with Is).
extern const base::Error kErrNoDumpFiles;

// What differs between the datasets' indexes.
struct IndexSpec {
  std::string logPrefix;      // "imdbds: ", "discogsds: ", "mbds: "
  std::string currentSchema;  // "3", "2", "6"
  // The meta keys read at install besides refreshed_at, schema and the
  // row counts ("source_version", "ingested").
  std::vector<std::string> extraMetaKeys;
};

// The steps of one build that the dataset gives: its tables, its
// ingestion, its lookup indexes, its extra meta rows and the tables whose
// rows are counted.
struct BuildSpec {
  std::string createTablesSQL;  // every table, meta included, no secondary index
  // Ingests the sources into the build connection (pragmas set, tables
  // made); commits its own batches.
  std::function<base::Error(const base::Context& ctx, base::sqlite::Conn& db)> ingest;
  std::string createIndexesSQL;  // "CREATE INDEX IF NOT EXISTS ..." statements
  std::vector<std::pair<std::string, std::string>> extraMeta;  // written with refreshed_at, schema
  std::vector<std::string> countedTables;
  // The table whose rows measure the index (one of countedTables; "" for
  // no check): a build whose table holds no rows, or 1 % or less of the
  // rows the installed index's holds (fresh * 100 <= old), is refused with kErrIndexTooSmall and no
  // ".tmp" left, the installed index untouched; force installs it anyway.
  std::string mainTable;
  bool force = false;
};

class RefIndex {
 public:
  // Installs the file at path when one exists; never fails (a file that
  // cannot be opened or is not an index leaves the store not ready).
  RefIndex(std::string path, IndexSpec spec);
  ~RefIndex();
  RefIndex(const RefIndex&) = delete;
  RefIndex& operator=(const RefIndex&) = delete;

  const std::string& path() const { return path_; }

  // Closes the installed index; a second Close answers no error.
  base::Error Close();
  bool Ready();
  Status GetStatus();
  // The status as of now (tests give their own instant).
  Status GetStatus(base::Time now);

  // Installs the file at path when it is not the installed one: an index
  // another process built (renamed over the old file, or made where there
  // was none). True when it installed one. The lookups go on against the
  // old index until the swap.
  bool Reload();

  // Runs fn with the installed index's pool under the read lock, for the
  // whole of fn; false (fn not run) without an installed index.
  bool Read(const std::function<void(base::sqlite::Pool& db)>& fn);
  // The same, also handing fn the generation of the installed index: a
  // number that differs for every index installed by this RefIndex (at
  // construction, by Build and by Rework) and stays the same while that
  // index stays installed, so that what a store derives from an index's
  // layout can be kept per generation.
  bool Read(const std::function<void(base::sqlite::Pool& db, uint64_t generation)>& fn);

  // The build frame: lock, fresh "<path>.tmp", pragmas, tables, ingest,
  // indexes, meta, row counts, swap in. Every failure before the swap
  // leaves no ".tmp" and the installed index untouched; so does a failed
  // rename (the old index stays installed and answering). Lookups go on
  // against the old index until the swap, which takes the lock alone.
  base::Error Build(const base::Context& ctx, const BuildSpec& spec);

  // The upgrade frame: under the build lock, a copy of the installed index
  // file in "<path>.tmp" (no journal, no synchronous writes), change run
  // on it, then synced and swapped in as Build does; lookups go on against
  // the installed index meanwhile and no WAL stays behind. Without an
  // installed index: "<log prefix>no index to upgrade". Every failure
  // before the swap leaves no ".tmp" and the installed index untouched.
  base::Error Rework(
      const base::Context& ctx,
      const std::function<base::Error(const base::Context& ctx, base::sqlite::Conn& db)>& change);

 private:
  struct Installed;
  // A pool of query-only connections to the file at path_.
  std::unique_ptr<base::sqlite::Pool> openIndex() const;
  // Installs pool and reads its meta values; the error of that read (the
  // pool stays installed, not ready).
  base::Error installLocked(std::unique_ptr<base::sqlite::Pool> pool);
  // The end of a build or rework on the connection db to tmp (the build
  // lock held): closes db, makes tmp durable, and under the lock renames
  // it over the index and installs it. Before the rename every failure
  // deletes tmp.
  base::Error swapIn(std::unique_ptr<base::sqlite::Conn> db, const std::string& tmp);

  const std::string path_;
  const IndexSpec spec_;
  std::shared_mutex mu_;
  std::unique_ptr<Installed> installed_;  // guarded by mu_
  uint64_t lastGeneration_ = 0;           // guarded by mu_
};

// True when "<path>.tmp" exists and is not a directory; false for "".
bool tempIndexExists(std::string_view path);
// Deletes the "<path>.tmp" a killed build or upgrade of the index at path
// left behind, unless a build holds the index's build lock now; true when
// it deleted one. Nothing for "".
bool removeLeftoverBuild(const std::string& path);

// The key variants the title matchers try on a normalised key: the key,
// then with "the ", "a ", "an " in front (or, for a key that begins with
// an article, the key without it), when the key without article and
// spaces has at least 3 bytes; no empty variant, no repeat.
std::vector<std::string> titleNormVariants(std::string_view key);
// The key without a leading "the ", "a " or "an ".
std::string stripLeadingArticle(std::string_view key);

// How well a row's artist key fits the wanted one, as the music matchers
// score it: 60 when equal, 25 when both have at least 3 bytes and one
// contains the other, else 0 (also when either is empty).
int artistScore(std::string_view want, std::string_view have);
// A stored list (genres, styles) split at ";"; "" gives none.
std::vector<std::string> splitStoredList(std::string_view stored);

}  // namespace orvane::dumpingest
