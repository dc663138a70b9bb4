// The diagnostic reports on a large catalogue: the metadata coverage of each
// entity type on its own, the whole coverage report, and the identity
// census, on a generated catalogue of 500,000 entities with artwork,
// identifiers, enrichment verdicts, browse rows, album-track edges, files,
// tags, fingerprints and queue jobs.
//
// The catalogue is generated once with set-based inserts in one transaction
// (browse triggers paused, browse rows written directly) into
// $ORVANE_BENCH_CACHE (default /tmp/orvane-bench-cache), under a name keyed
// by kSeedVersion and the schema text, and reused by later runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/open/catalogue_schema.h"
#include "graph/reports/reports.h"
#include "graph/store.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::graph::BrowseIndex;
using orvane::graph::Store;

// Bump when the generated rows change shape.
constexpr const char* kSeedVersion = "r1";
// A multiple of 20 keeps the last block whole; with 500,005, the last five tracks would point at
// albums and an artist that were never inserted. The 25,000 blocks give 200,000 tracks, 50,000
// albums, 25,000 artists, 75,000 films, 25,000 shows and 125,000 episodes. The statements recover
// i as rowid-1, so entities must go into an empty table in order: rowid 28 is i=27, a track in the
// block at 20, on album 29 by artist 30.
constexpr int64_t kEntities = 500'000;

// Entity i has the id printf('%032x', i) and, by i % 20: 0-7 a track of the
// album at block+8+(i%2) by the artist at block+10, 8-9 an album, 10 an
// artist, 11-13 a film, 14 a show, 15-19 an episode.
const char* const kSeedStatements[] = {
    "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
    "VALUES('lib','Music','music','music','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",

    "INSERT INTO entities(id,type,canonical_name,sort_name,description,mode_id,attrs,created_at,"
    "updated_at) "
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<?1-1), "
    "t(i,type) AS (SELECT i, CASE WHEN i%20<8 THEN 'music.track' WHEN i%20<10 THEN 'music.album' "
    "WHEN i%20=10 THEN 'music.artist' WHEN i%20<14 THEN 'movies.movie' WHEN i%20=14 THEN "
    "'tv.show' ELSE 'tv.episode' END FROM n) "
    "SELECT printf('%032x',i), type, 'Name '||i, 'name '||i, "
    "CASE WHEN i%3=0 THEN 'A description long enough to count as one, written for entity '||i "
    "ELSE 'short' END, substr(type,1,instr(type,'.')-1), "
    "CASE i%4 WHEN 0 THEN json_object('title','T '||i,'year',1990+i%30,'genres',json_array('Rock'),"
    "'artist','A','season',1,'episode',1+i%12) "
    "WHEN 1 THEN json_object('name','N '||i,'trackNo',1+i%12,'cast',json_array('x')) "
    "WHEN 2 THEN json_object('albumArtist','  ','artist','B','genres','Jazz') "
    "ELSE '{}' END, '2024-01-01T00:00:00Z','2024-01-01T00:00:00Z' FROM t",

    "INSERT INTO artwork(id,entity_id,kind,uri,source,materialized) "
    "SELECT 'a'||substr(id,2), id, CASE type WHEN 'music.artist' THEN 'photo' "
    "WHEN 'movies.movie' THEN 'poster' WHEN 'tv.show' THEN 'poster' WHEN 'tv.episode' THEN "
    "'thumbnail' ELSE 'cover' END, 'file:///art/'||id||'.jpg', 'scan', rowid%4=0 "
    "FROM entities WHERE rowid%2=0",

    "INSERT INTO external_ids(id,entity_id,provider,external_id) "
    "SELECT 'x'||substr(id,2), id, CASE type WHEN 'music.track' THEN 'musicbrainz.recording' "
    "WHEN 'music.album' THEN 'musicbrainz.release_group' WHEN 'music.artist' THEN "
    "'musicbrainz.artist' ELSE 'tmdb' END, 'ext-'||rowid FROM entities WHERE rowid%3=0",

    "INSERT INTO entity_enrich(entity_id,source,status,attempts) "
    "SELECT id, 'registry', CASE rowid%6 WHEN 0 THEN 'ok' WHEN 1 THEN 'partial' WHEN 2 THEN "
    "'not_found' WHEN 3 THEN 'error' WHEN 4 THEN 'odd' ELSE '' END, 1 FROM entities "
    "WHERE rowid%5<>0",

    "INSERT INTO hydrate_index(id,type,mode_id,title,sort_name,updated_at) "
    "SELECT id, type, mode_id, canonical_name, sort_name, updated_at FROM entities "
    "WHERE rowid%10<>0",

    "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
    "SELECT 'h'||substr(e.id,2), printf('%032x',(e.rowid-1)-(e.rowid-1)%20+8+(e.rowid-1)%2), e.id, "
    "'music.has_track', '', 'scan', e.created_at FROM entities e WHERE e.type='music.track'",

    "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
    "SELECT 'o'||substr(e.id,2), e.id, printf('%032x',(e.rowid-1)-(e.rowid-1)%20+8+(e.rowid-1)%2), "
    "'music.on', '', 'scan', e.created_at FROM entities e WHERE e.type='music.track'",

    "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
    "SELECT 'b'||substr(e.id,2), e.id, printf('%032x',(e.rowid-1)-(e.rowid-1)%20+10), "
    "'music.by', 'track_artist', 'scan', e.created_at FROM entities e WHERE e.type='music.track'",

    "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
    "SELECT 'f'||substr(id,2), 'lib', 'file:///m/'||id||'.flac', '/m/'||id||'.flac', 1000, "
    "'flac', CASE WHEN rowid%50=0 THEN 'missing' ELSE 'scanned' END FROM entities "
    "WHERE type='music.track'",

    "INSERT INTO file_entities(file_id,entity_id,role) "
    "SELECT 'f'||substr(id,2), id, '' FROM entities WHERE type='music.track'",

    "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,source_file_id) "
    "SELECT 'm'||substr(id,2), 'file', 'f'||substr(id,2), 'tag.musicbrainz', "
    "'musicbrainz_recordingid', 'rec', 'f'||substr(id,2) FROM entities "
    "WHERE type='music.track' AND rowid%4=0",

    "INSERT INTO observations(id,subject_type,subject_id,namespace,key,text_value,created_at) "
    "SELECT 'c'||substr(id,2), 'entity', id, 'local.audio', 'chromaprint', 'AQAA', "
    "'2024-01-01T00:00:00Z' FROM entities WHERE type='music.track' AND rowid%3=1",

    "INSERT INTO observations(id,subject_type,subject_id,namespace,key,text_value,created_at) "
    "SELECT 's'||substr(id,2), 'entity', id, 'local.audio', 'fingerprint_status', "
    "CASE WHEN rowid%2=0 THEN 'error' ELSE 'ok' END, '2024-01-01T00:00:00Z' FROM entities "
    "WHERE type='music.track' AND rowid%3=2",

    "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,status,"
    "capabilities,attempted_at,attempts) "
    "SELECT id, CASE rowid%3 WHEN 0 THEN 'acoustid' WHEN 1 THEN 'musicbrainz' ELSE 'tmdb' END, "
    "'h', '1', CASE rowid%4 WHEN 0 THEN 'ok' WHEN 1 THEN 'not_found' ELSE 'error' END, "
    "CASE WHEN rowid%8=0 THEN 'facts' ELSE '' END, '2024-01-01T00:00:00.000000000Z', 1 "
    "FROM entities WHERE rowid%7=0",

    "INSERT INTO enrich_queue(id,entity_id,status,created_at,updated_at) "
    "SELECT 'q'||substr(id,2), id, CASE rowid%3 WHEN 0 THEN 'pending' WHEN 1 THEN 'running' "
    "ELSE 'completed' END, '2024', '2024' FROM entities WHERE rowid%50=0",

    "INSERT INTO online_enrich_queue(id,entity_id,payload_json,status,created_at,updated_at) "
    "SELECT 'w'||substr(id,2), id, '{}', CASE rowid%3 WHEN 0 THEN 'pending' WHEN 1 THEN "
    "'failed' ELSE 'completed' END, '2024', '2024' FROM entities WHERE rowid%40=0",
};

// A variable that is set but empty counts as unset.
std::string cacheDir() {
  const char* env = std::getenv("ORVANE_BENCH_CACHE");
  return env && *env ? env : "/tmp/orvane-bench-cache";
}

// Removes the side files along with the database, because SQLite could replay a stale journal or
// WAL into a new file of the same name. A suffix with no file is no error; other failures throw.
void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
}

// Callers use the failed result's value straight after the check, which relies on this never
// returning. std::exit does not unwind the stack, so a half-built .partial file stays on disk
// until the next run removes it.
[[noreturn]] void fail(const char* what, const Error& err) {
  std::fprintf(stderr, "catalog reports bench: %s: %s\n", what, err.message().c_str());
  std::exit(1);
}

// Fills the catalogue at path (schema already created) on one connection
// with the journal off: the bulk load is one transaction either way.
Error seed(const std::string& path) {
  Context ctx = Context::Background();
  auto pool = sql::Pool::Create(
      {.conn = {.filename = path,
                .pragmas = {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF",
                            "PRAGMA foreign_keys=ON", "PRAGMA cache_size=-1000000"}},
       .maxOpen = 1,
       .maxIdle = 1});
  auto begun = pool->Begin(ctx);
  if (!begun) return begun.error();
  sql::Tx& tx = *begun;
  // The lambda gathers each early return into one Error, so the commit below is reached only when
  // all the steps succeeded. An Error tests true when it holds a failure.
  Error body = [&]() -> Error {
    // Has to come before the seed statements, which insert the browse rows themselves and leave
    // out each tenth entity on purpose. The matching restore is the last step of the same
    // transaction, so a committed file has these triggers back.
    if (Error e = BrowseIndex::dropHydrateIndexTriggersTx(ctx, tx)) return e;
    // The revision counter's per-row triggers are dropped for the bulk load
    // too; the schema script creates them again at the next open.
    std::vector<std::string> revisionTriggers;
    // The names are collected first and dropped afterwards, since SQLite refuses to drop schema
    // objects while a SELECT is still being read on the same connection.
    Error err = tx.Query(ctx,
                         "SELECT name FROM sqlite_master WHERE type='trigger' "
                         "AND name LIKE 'migration_rev_%'",
                         {}, [&](const sql::Row& row) {
                           revisionTriggers.push_back(row.Text(0));
                           return Error();
                         });
    if (err) return err;
    for (const std::string& name : revisionTriggers) {
      // An identifier cannot be a bound parameter, so the name is quoted into the text.
      auto res = tx.Exec(ctx, "DROP TRIGGER \"" + name + "\"");
      if (!res) return res.error();
    }
    // Array order matters: later statements select from entities, and file_entities refers to rows
    // of files, so each source is filled before its readers.
    for (const char* stmt : kSeedStatements) {
      // Only the entities insert has a placeholder, ?1, for the row count; the rest must get no
      // arguments. The test is a plain text search, so a question mark inside a quoted SQL string
      // would also count as a placeholder.
      const bool counted = std::string_view(stmt).find('?') != std::string_view::npos;
      auto res = tx.Exec(ctx, stmt, counted ? sql::Args{kEntities} : sql::Args{});
      if (!res) return orvane::base::wrapf(res.error(), "{}: {}", stmt, res.error().message());
    }
    // The browse rows above were written directly; the index counts as built.
    auto ready = tx.Exec(ctx, "INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)",
                         {std::string(orvane::graph::kHydrateIndexReadyKey),
                          std::string(orvane::graph::kHydrateIndexVersion)});
    if (!ready) return ready.error();
    return BrowseIndex::restoreHydrateIndexTriggersTx(ctx, tx);
  }();
  if (body) return body;
  if (Error e = tx.Commit()) return e;
  // SQLite cannot switch to WAL inside a transaction, so this follows the commit. The mode is
  // stored in the database file and holds for later opens.
  auto wal = pool->Exec(ctx, "PRAGMA journal_mode=WAL");
  if (!wal) return wal.error();
  return pool->Close();
}

// Returns the path of a finished catalogue, building it first if needed. The key takes the first 6
// bytes of the schema hash as 12 hex digits, giving a name like catalog-reports-500000-<12
// digits>-r1.db. A changed schema, version or count therefore leads to a new file, and the old one
// stays in the cache.
std::string seededCatalogue() {
  const std::string key =
      orvane::base::HexLower(orvane::base::Sha256(orvane::graph::schemaScript()).data(), 6) + "-" +
      kSeedVersion;
  fs::create_directories(cacheDir());
  const std::string path =
      cacheDir() + "/catalog-reports-" + std::to_string(kEntities) + "-" + key + ".db";
  // Existence is a sufficient test because the final name appears only through the rename at the
  // end, after all the earlier steps have succeeded.
  if (fs::exists(path)) return path;
  const std::string tmp = path + ".partial";
  removeDatabase(tmp);
  {
    // This open creates the tables that seed fills. The store is closed and destroyed before seed
    // opens its own connection to the same file.
    auto s = Store::Open(tmp);
    if (!s) fail("open", s.error());
    if (Error e = (*s)->Close()) fail("close", e);
  }
  if (Error e = seed(tmp)) fail("seed", e);
  // One open settles what the migration does on first sight of the rows.
  {
    auto s = Store::Open(tmp);
    if (!s) fail("reopen", s.error());
    if (Error e = (*s)->Close()) fail("close", e);
  }
  // Both stores are closed by now, so SQLite has folded the WAL back into the main file; the
  // rename moves that file alone, and rows still in a -wal file would be left behind. Source and
  // target share a directory, so the name changes in one step.
  fs::rename(tmp, path);
  return path;
}

// Opened on the first call and shared by all the benchmarks in the process. Each benchmark calls
// it before its timed loop, so generating or opening the catalogue is not measured. Pages cached
// by an earlier benchmark may still be warm for a later one.
Store& sharedStore() {
  static std::unique_ptr<Store> store = [] {
    auto s = Store::Open(seededCatalogue());
    if (!s) fail("open seeded", s.error());
    return std::move(*s);
  }();
  return *store;
}

// One coverage target per run (the argument indexes the six targets).
void BM_MetadataCoveragePerType(benchmark::State& state) {
  Store& store = sharedStore();
  const auto targets = orvane::graph::CatalogCoverageTargets();
  // A reference into the local targets list, which must outlive the loop. at() throws if the
  // argument has no matching target.
  const auto& target = targets.at(static_cast<size_t>(state.range(0)));
  int64_t total = 0;
  for (auto _ : state) {
    auto r = store.reports().MetadataCoverage(Context::Background(), {target});
    if (!r) {
      // Marks the run as failed; the return also skips the label and counters, which would
      // describe an incomplete run.
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // One target was asked for, so its figures are the first entry.
    total = r->entityTypes.at(0).base.total;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(target.entityType);
  // A plain counter: the total from the last iteration, neither summed nor divided by time.
  state.counters["entities"] = static_cast<double>(total);
  orvane::bench::CountWriterLock(state, store);
}
// DenseRange includes both ends, so this makes six runs, 0 to 5. The upper end has to follow the
// length of CatalogCoverageTargets(): a longer list would leave its tail unmeasured. Real time is
// used so that waits and work on other threads count, not just this thread's CPU time.
BENCHMARK(BM_MetadataCoveragePerType)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The part of every report that is not per type: queue progress, online
// scopes and the provider cache.
void BM_MetadataCoverageNoTargets(benchmark::State& state) {
  Store& store = sharedStore();
  for (auto _ : state) {
    auto r = store.reports().MetadataCoverage(Context::Background(), {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  orvane::bench::CountWriterLock(state, store);
}
BENCHMARK(BM_MetadataCoverageNoTargets)->Unit(benchmark::kMillisecond)->UseRealTime();

// The type-independent part is computed once here but is included in each single-type run. To
// compare the two, subtract the no-targets time from each: runs of 30 ms with a 10 ms shared part
// cost 20 ms for the type itself.
void BM_MetadataCoverageAllTargets(benchmark::State& state) {
  Store& store = sharedStore();
  const auto targets = orvane::graph::CatalogCoverageTargets();
  for (auto _ : state) {
    auto r = store.reports().MetadataCoverage(Context::Background(), targets);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  orvane::bench::CountWriterLock(state, store);
}
BENCHMARK(BM_MetadataCoverageAllTargets)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdentityCensus(benchmark::State& state) {
  Store& store = sharedStore();
  for (auto _ : state) {
    auto r = store.reports().IdentityCensus(Context::Background(), {});
    // The census carries its error inside the returned report rather than in a Result, so the
    // check is on r.err.
    if (r.err) {
      state.SkipWithError(r.err.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  // Called after the loop has ended, when the timer has already stopped.
  orvane::bench::CountWriterLock(state, store);
}
BENCHMARK(BM_IdentityCensus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Benchmarks register themselves during static initialisation, and this main runs those that match
// --benchmark_filter. If none match, sharedStore is never called and no catalogue is built.
BENCHMARK_MAIN();
