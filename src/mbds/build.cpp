/*
 * Loads the entity archives into SQLite tables and adds the lookup indexes at the end.
 * buildFromFiles hands RefIndex::Build a spec whose ingest callback walks kEntities and calls
 * ingestEntity for each archive given. The release archive goes through releaseBatchWriter, since
 * its rows fill two tables; the others use the shared BatchWriter, and both paths meet in
 * streamMember. streamMember neither closes nor aborts the writer: its callers Abort on an error
 * and Close on success. The lookup indexes come after the last row, because the alias index
 * depends on which tables exist.
 */
#include "mbds/build.h"

#include <atomic>
#include <chrono>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/time.h"
#include "mbds/schema.h"

namespace orvane::mbds {

namespace sq = base::sqlite;

namespace {

// Counts releases and tracks together, so a commit can fall between two tracks of one release.
constexpr int64_t kBatchRows = 5000;
// A multiple of kBatchRows (200 batches), so the progress line is logged just after a commit and a
// new BEGIN went through.
constexpr int64_t kLogEveryRows = 1000000;

}  // namespace

// The steady clock keeps the result right when the wall clock is set during a build. Rounding is
// to the nearest second: 1.6 s gives 2 s.
std::string elapsedSince(std::chrono::steady_clock::time_point start) {
  return base::FormatDuration(
      std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start));
}

dumpingest::IndexSpec mbIndexSpec() {
  dumpingest::IndexSpec spec;
  spec.logPrefix = "mbds: ";
  spec.currentSchema = "6";
  // The same two keys buildFromFiles fills through extraMeta; change them in both places.
  spec.extraMetaKeys = {"source_version", "ingested"};
  return spec;
}

base::Error streamMember(const base::Context& ctx, const std::string& archivePath,
                         std::string_view entity, RowKind kind, std::string_view label,
                         dumpingest::RowWriter& writer, const BuildOptions& opts) {
  // Opened before any parsing, so a failure here reaches the caller with no row written.
  auto entry = openTarEntry(ctx, opts.tools, archivePath, "mbdump/" + std::string(entity));
  if (!entry) return entry.error();
  const dumpingest::Source source = [&](const dumpingest::ByteSink& sink) {
    return (*entry)->Stream(sink);
  };

  // Each worker keeps its own parser; only the count of refused lines is
  // shared.
  std::atomic<int64_t> skipped{0};
  // The factory makes a new parser at each call. The shared_ptr lets the returned function be
  // copied while its copies go on using that one parser.
  const dumpingest::ParseFactory factory = [&]() -> dumpingest::ParseFn {
    auto parser = std::make_shared<RowParser>(kind);
    return [parser, &skipped](std::string_view line, std::vector<dumpingest::Row>& out) {
      // A refused line is counted and the ingest goes on. Relaxed order is enough, as the counter
      // guards no other data.
      if (!parser->Parse(line, out)) skipped.fetch_add(1, std::memory_order_relaxed);
    };
  };
  const int workers = opts.workers > 0 ? opts.workers : dumpingest::DefaultWorkers();
  if (base::Error err = dumpingest::Stream(ctx, source, dumpingest::LineSplit(), opts.maxLine,
                                           workers, factory, writer)) {
    return err;
  }
  if (const int64_t n = skipped.load(); n > 0) {
    base::Logf("{} \u2014 skipped {} unparseable lines", label, n);
  }
  return base::Error();
}

base::Error ingestMember(const base::Context& ctx, sq::Conn& db, const std::string& archivePath,
                         std::string_view entity, RowKind kind, std::string_view label,
                         const BuildOptions& opts) {
  // insertSQL(kind) decides the table, so kind must match the rows the parser of that kind yields;
  // label only shows in the log.
  auto writer =
      dumpingest::BatchWriter::New(ctx, db, std::string(insertSQL(kind)), std::string(label));
  if (!writer) return writer.error();
  if (base::Error err = streamMember(ctx, archivePath, entity, kind, label, **writer, opts)) {
    (*writer)->Abort();
    return err;
  }
  return (*writer)->Close();
}

base::Error ingestEntity(const base::Context& ctx, sq::Conn& db, std::string_view entity,
                         const std::string& archivePath, const BuildOptions& opts) {
  // Tested before entityRowKind because one release line can yield rows for two tables, which the
  // single statement of BatchWriter cannot take.
  if (entity == "release") return ingestReleases(ctx, db, archivePath, opts);
  const std::optional<RowKind> kind = entityRowKind(entity);
  if (!kind) return base::errorf("mbds: unknown entity {}", entity);
  return ingestMember(ctx, db, archivePath, entity, *kind, "mbds: " + std::string(entity), opts);
}

base::Error ingestReleases(const base::Context& ctx, sq::Conn& db, const std::string& archivePath,
                           const BuildOptions& opts) {
  auto writer = newReleaseBatchWriter(ctx, db);
  if (!writer) return writer.error();
  if (base::Error err = streamMember(ctx, archivePath, "release", RowKind::kReleaseRows,
                                     "mbds: release", **writer, opts)) {
    (*writer)->Abort();
    return err;
  }
  return (*writer)->Close();
}

base::Error ingestArtistAliases(const base::Context& ctx, sq::Conn& db,
                                const std::string& archivePath, const BuildOptions& opts) {
  // Reads the artist archive a second time with another row kind: the entity stays "artist", as it
  // names the member, and only the label tells the two passes apart in the log.
  return ingestMember(ctx, db, archivePath, "artist", RowKind::kArtistAliases,
                      "mbds: artist aliases", opts);
}

base::Error ensureLookupIndexes(const base::Context& ctx, sq::Conn& db) {
  // An index that kept its name but gained key columns is recognised by their number:
  // idx_mb_rg_artist on (artist_norm, first_year, title) has 3, the current one has 4 with mbid,
  // so the old one is dropped and made anew below.
  for (const RedefinedIndex& index : kRedefinedIndexes) {
    int64_t columns = 0;
    if (base::Error err =
            db.QueryRow(ctx, kIndexKeyColumnsSQL, {index.name}, [&](const sq::Row& row) {
              columns = row.Int(0);
              return base::Error();
            })) {
      return err;
    }
    // None when the index is not there yet.
    if (columns == 0 || columns == index.keyColumns) continue;
    if (base::Error err = db.ExecScript(ctx, fmt::format("DROP INDEX {};", index.name))) {
      return err;
    }
  }
  // Runs after the drops, when the names of the outdated indexes are free again.
  if (base::Error err = db.ExecScript(ctx, kCreateIndexesSQL)) return err;
  bool hasAliases = false;
  if (base::Error err = db.QueryRow(ctx, kHasAliasesSQL, {}, [&](const sq::Row& row) {
        hasAliases = row.Bool(0);
        return base::Error();
      })) {
    return err;
  }
  // Creating an index on a table that does not exist is an error in SQLite, so a database without
  // artist_aliases ends here with success.
  if (!hasAliases) return base::Error();
  if (auto res = db.Exec(ctx, kCreateAliasIndexSQL); !res) return res.error();
  return base::Error();
}

base::Error buildFromFiles(const base::Context& ctx, dumpingest::RefIndex& index,
                           const FileSet& files, const BuildOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  // Every entity whose archive is given goes in, or the build fails: the
  // entities ingested and the source version are known before it starts.
  std::vector<std::string> ingested;
  std::string sourceVersion;
  // Walks kEntities and not the file set, so "ingested" and the choice of the source version
  // follow the build order. An archive without a version leaves sourceVersion empty and the next
  // one is asked.
  for (std::string_view entity : kEntities) {
    auto file = files.find(std::string(entity));
    if (file == files.end()) continue;
    ingested.emplace_back(entity);
    if (sourceVersion.empty()) sourceVersion = dumpVersion(file->second);
  }

  dumpingest::BuildSpec spec;
  spec.createTablesSQL = std::string(kCreateTablesSQL);
  for (std::string_view table : kCountedTables) spec.countedTables.emplace_back(table);
  spec.mainTable = "artists";
  spec.force = opts.force;
  spec.extraMeta = {{"source_version", sourceVersion},
                    {"ingested", fmt::format("{}", fmt::join(ingested, ","))}};
  // The lookup indexes are made at the end of the ingest, since whether
  // the aliases' index is made depends on the tables there are.
  spec.ingest = [&](const base::Context& bctx, sq::Conn& db) {
    for (std::string_view entity : kEntities) {
      auto file = files.find(std::string(entity));
      if (file == files.end()) {
        base::Logf("mbds: {} dump not present \u2014 skipping (index degrades gracefully)", entity);
        continue;
      }
      if (base::Error err = ingestEntity(bctx, db, entity, file->second, opts)) {
        return base::wrapf(err, "{}: {}", entity, err.message());
      }
      // The aliases have their own wrap, so their errors begin with "artist aliases: " and not
      // "artist: ".
      if (entity == "artist") {
        if (base::Error err = ingestArtistAliases(bctx, db, file->second, opts)) {
          return base::wrapf(err, "artist aliases: {}", err.message());
        }
      }
    }
    // Tested after the loop, so each absent entity has been logged by then. The error makes Build
    // fail instead of installing an empty index.
    if (ingested.empty()) return base::Error::New("musicbrainz: nothing ingested");
    return ensureLookupIndexes(bctx, db);
  };
  if (base::Error err = index.Build(ctx, spec)) return err;
  base::Logf("mbds: index built ({}) in {}", fmt::format("{}", fmt::join(ingested, ",")),
             elapsedSince(start));
  return base::Error();
}

// --- releaseBatchWriter ---

base::Result<std::unique_ptr<releaseBatchWriter>> newReleaseBatchWriter(const base::Context& ctx,
                                                                        sq::Conn& db) {
  // The constructor is private, which std::make_unique could not call; this function is a friend.
  std::unique_ptr<releaseBatchWriter> w(new releaseBatchWriter(ctx, db));
  if (base::Error err = w->begin()) return err;
  return w;
}

releaseBatchWriter::~releaseBatchWriter() {
  // A writer dropped without Close or Abort leaves no transaction open.
  if (release_ || track_ || db_.InTransaction()) Abort();
}

// Both statements are prepared before either member is set, so release_ and track_ are filled
// together or not at all. The rollbacks use a background context, since ctx_ may already have
// ended.
base::Error releaseBatchWriter::begin() {
  if (auto begun = db_.Exec(ctx_, "BEGIN"); !begun) return begun.error();
  auto release = sq::Stmt::Prepare(db_, insertSQL(RowKind::kReleaseRows));
  if (!release) {
    (void)db_.Exec(base::Context::Background(), "ROLLBACK");
    return release.error();
  }
  auto track = sq::Stmt::Prepare(db_, kInsertTrackSQL);
  if (!track) {
    (void)db_.Exec(base::Context::Background(), "ROLLBACK");
    return track.error();
  }
  release_.emplace(std::move(*release));
  track_.emplace(std::move(*track));
  return base::Error();
}

// Drops the statements first. They stay empty when COMMIT fails, and a later Add is then refused
// with "no open batch"; begin prepares them again.
base::Error releaseBatchWriter::commit() {
  release_.reset();
  track_.reset();
  if (auto committed = db_.Exec(ctx_, "COMMIT"); !committed) return committed.error();
  return base::Error();
}

base::Error releaseBatchWriter::Add(const dumpingest::Row& row) {
  // The statements run without a context of their own: the writer's is
  // checked before each row instead.
  if (ctx_.Done()) return ctx_.Err();
  if (row.empty()) return base::Error::New("mbds: empty release row");
  const auto* kind = std::get_if<int64_t>(&row.front());
  if (kind == nullptr) return base::Error::New("mbds: malformed release row kind string");
  // No statements: the transaction after the last commit could not begin.
  if (!release_ || !track_) return base::Error::New("mbds: release: no open batch");
  // The leading kind only picks the statement and is not bound: a track row of 7 values binds 6.
  const std::span<const dumpingest::Value> values = std::span(row).subspan(1);
  sq::Stmt* st = nullptr;
  switch (*kind) {
    case kReleaseRow:
      st = &*release_;
      break;
    case kTrackRow:
      st = &*track_;
      break;
    default:
      return base::errorf("mbds: unknown release row kind {}", *kind);
  }
  if (base::Error err = dumpingest::BindRow(*st, values)) return err;
  if (auto done = st->Exec(); !done) return done.error();
  // Reached only after the insert succeeded, so a refused row changes none of the three counts.
  ++(*kind == kReleaseRow ? releases_ : tracks_);
  ++n_;
  // Row 5000 is committed and a new transaction opened before Add returns. When that begin fails
  // the 5000 rows stay, and Add reports the error.
  if (n_ % kBatchRows == 0) {
    if (base::Error err = commit()) return err;
    if (base::Error err = begin()) return err;
  }
  if (n_ % kLogEveryRows == 0) base::Logf("mbds: release: {}M rows\u2026", n_ / kLogEveryRows);
  return base::Error();
}

// Commits whatever the last full batch left over; the totals are logged only once that commit went
// through.
base::Error releaseBatchWriter::Close() {
  if (base::Error err = commit()) return err;
  base::Logf("mbds: release: ingested {} rows", releases_);
  base::Logf("mbds: tracks: ingested {} rows", tracks_);
  return base::Error();
}

void releaseBatchWriter::Abort() {
  release_.reset();
  track_.reset();
  // Asked first because ROLLBACK outside a transaction is an error in SQLite. The background
  // context lets it run even when the end of ctx_ is what stopped the ingest.
  if (db_.InTransaction()) (void)db_.Exec(base::Context::Background(), "ROLLBACK");
}

}  // namespace orvane::mbds
