// bench_catalog: makes the shared benchmark catalogue, or finds it in the
// cache, and prints its path, how long its generation took, its size on
// disk and what it holds.
//
//   bench_catalog [--scale=X] [--seed=N] [--music-faults]
//
// With --music-faults it makes (or finds) the music-faults variant instead,
// from a copy of the clean catalogue (made first when missing), and prints
// what each fault spoilt.
//
// The scale defaults to $ORVANE_BENCH_SCALE, else 1 (the full size); the
// cache folder is $ORVANE_BENCH_CACHE, else orvane-bench-cache in the
// system's temporary folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "catalog_gen.h"
#include "graph/browse/browse_index.h"
#include "graph/store.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;

// Answers 2 so that a caller can tell a wrong command line from a run that failed, which ends with
// 1.
int usage() {
  std::fprintf(stderr, "usage: bench_catalog [--scale=X] [--seed=N] [--music-faults]\n");
  return 2;
}

// Runs a query that answers one number. A failure is printed and leaves n at -1, which no COUNT
// can give, so the listing shows -1 for that line and the program goes on with the next one.
int64_t count(orvane::graph::Store& store, const std::string& q, const sql::Args& args = {}) {
  int64_t n = -1;
  Error err = store.ReadDB().QueryRow(Context::Background(), q, args, [&](const sql::Row& row) {
    n = row.Int(0);
    return Error();
  });
  if (err) std::fprintf(stderr, "bench_catalog: %s: %s\n", q.c_str(), err.message().c_str());
  return n;
}

}  // namespace

// Settles the options, makes or finds the catalogue, then opens it and prints what the file itself
// holds rather than what was planned. It ends with 0 when the browse index is ready, 1 when a step
// failed or the index is not ready, and 2 for a wrong command line.
int main(int argc, char** argv) {
  orvane::bench::CatalogGenOptions options;
  // The environment is read before the arguments, so --scale wins over it. A variable that is set
  // but empty counts as not set.
  if (const char* env = std::getenv("ORVANE_BENCH_SCALE"); env != nullptr && *env != '\0') {
    options.scale = std::atof(env);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--scale=")) {
      // Skips the 8 characters of "--scale=". Text that is no number becomes 0 here and is turned
      // away by the check after the loop.
      options.scale = std::atof(argv[i] + 8);
    } else if (arg.starts_with("--seed=")) {
      options.seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else if (arg == "--music-faults") {
      options.musicFaults = true;
    } else {
      return usage();
    }
  }
  // Written as a negated comparison so that a NaN scale is refused too; "scale <= 0" would let it
  // through.
  if (!(options.scale > 0)) return usage();
  options.progress = true;

  orvane::bench::CatalogGenReport report;
  auto path = orvane::bench::EnsureBenchCatalog(options, &report);
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message().c_str());
    return 1;
  }
  std::printf("catalogue: %s\n", path->c_str());
  if (report.generated) {
    std::printf("generated in %.1f s (", report.seconds);
    for (size_t i = 0; i < report.phases.size(); ++i) {
      // The separator goes before every phase but the first, giving "scan 12.0 s, streams 3.0 s".
      std::printf("%s%s %.1f s", i ? ", " : "", report.phases[i].first.c_str(),
                  report.phases[i].second);
    }
    std::printf(")\n");
  } else {
    // A reused catalogue has no phase times in the report, so the time comes from the text file
    // beside it. A first entry such as "generated_seconds 41.5" prints 41.5 s; if the file is
    // missing or starts differently, the line goes out without a time.
    std::ifstream note(*path + ".txt");
    std::string key;
    double seconds = 0;
    if (note >> key >> seconds && key == "generated_seconds") {
      std::printf("reused from the cache (generated earlier in %.1f s)\n", seconds);
    } else {
      std::printf("reused from the cache\n");
    }
  }
  // Megabytes here are decimal: 1,500,000 bytes print as 1.5 MB.
  std::printf("file size: %.1f MB\n", static_cast<double>(fs::file_size(*path)) / 1e6);
  if (options.musicFaults) {
    const orvane::bench::MusicFaultCounts& f = report.faults;
    std::printf("\nmusic faults:\n");
    const std::pair<const char*, int64_t> counts[] = {
        {"split albums", f.splitAlbums},
        {"duplicate albums", f.duplicateAlbums},
        {"polluted titles", f.pollutedTitles},
        {"folder credits", f.folderCredits},
        {"composite artists", f.compositeArtists},
        {"unknown album buckets", f.unknownAlbumBuckets},
        {"junk genres", f.junkGenres},
        {"bad mbids", f.badMbids},
        {"over-merged tracks", f.overMergedTracks},
        {"files on the wrong album", f.wrongAlbumFiles}};
    for (const auto& [name, n] : counts) {
      std::printf("  %-26s %9lld\n", name, static_cast<long long>(n));
    }
  }

  auto opened = orvane::graph::Store::Open(*path);
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", path->c_str(), opened.error().message().c_str());
    return 1;
  }
  // The first star unwraps the result and the second the pointer in it. The store belongs to
  // opened, so this reference must not be used beyond it.
  orvane::graph::Store& store = **opened;
  std::printf("\nentities by type:\n");
  int64_t total = 0;
  Error err = store.ReadDB().Query(
      Context::Background(), "SELECT type, COUNT(*) FROM entities GROUP BY type ORDER BY type", {},
      [&](const sql::Row& row) {
        std::printf("  %-16s %9lld\n", row.Text(0).c_str(), static_cast<long long>(row.Int(1)));
        // Adding up the groups gives the "all" line without a second count over the table.
        total += row.Int(1);
        return Error();
      });
  if (err) {
    std::fprintf(stderr, "count entities: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("  %-16s %9lld\n\nrows:\n", "all", static_cast<long long>(total));
  // A table name cannot be bound as a parameter, so it is joined into the SQL text; the names are
  // fixed here and none comes from input.
  for (const char* table :
       {"files", "file_entities", "file_streams", "relationships", "relationship_claims", "artwork",
        "play_events", "media_tags", "identity_claims", "hydrate_index"}) {
    std::printf("  %-20s %9lld\n", table,
                static_cast<long long>(count(store, std::string("SELECT COUNT(*) FROM ") + table)));
  }

  // The identifiers depend on the seed and the plan on the scale, so these must be the same
  // options the catalogue was made with, or the counts below would look for other entities.
  const orvane::bench::CatalogLandmarks marks = orvane::bench::BenchCatalogLandmarks(options);
  std::printf("\nlandmarks:\n");
  const struct {
    const char* kind;
    // Refers into marks, which therefore has to outlive this table.
    const std::string& id;
    const char* counted;
    const char* query;
  } landmarks[] = {
      {"label", marks.bigLabelId, "albums",
       "SELECT COUNT(*) FROM relationships WHERE to_entity_id=? AND rel_type='music.released_by'"},
      {"genre", marks.bigGenreId, "albums",
       "SELECT COUNT(*) FROM relationships r JOIN entities e ON e.id=r.from_entity_id WHERE "
       "r.to_entity_id=? AND r.rel_type='music.genre' AND e.type='music.album'"},
      {"artist", marks.bigArtistId, "tracks",
       "SELECT COUNT(*) FROM relationships WHERE to_entity_id=? AND rel_type='music.by' AND "
       "role='track_artist'"},
  };
  for (const auto& l : landmarks) {
    std::printf("  %s %s: %lld %s\n", l.kind, l.id.c_str(),
                static_cast<long long>(count(store, l.query, {l.id})), l.counted);
  }
  std::printf("  albums present as two encodes: %zu\n", marks.doubledAlbumIds.size());

  auto index = store.browse().HydrateIndexStatus(Context::Background());
  if (!index) {
    std::fprintf(stderr, "browse index: %s\n", index.error().message().c_str());
    return 1;
  }
  std::printf("\nbrowse index: %lld rows, %s\n", static_cast<long long>(index->rows),
              index->ready ? "ready" : "NOT READY");
  (void)store.Close();
  // The status was copied out before the store closed, so it can still decide the exit code.
  return index->ready ? 0 : 1;
}
