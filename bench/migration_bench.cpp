// The migration from Plex over the benchmark catalogue: a Plex library of
// 100,000 items made from the catalogue's own paths and sizes, its snapshot
// from the loopback fake Plex, and the dry run against the catalogue, each
// timed with its peak resident memory; and the dry run's staging rows per
// second beside the sqlite3 command loading a .dump of the same import_*
// rows into an empty catalogue, alternating, medians of 3.
//
//   migration_bench <catalogue copy> --work <folder> --part prepare|snapshot|dryrun
//       [--items N] [--rounds R]
//
// Each part is its own process (bench/migration_bench.sh runs them in
// turn), so that each peak is its own: "prepare" opens the copy (its
// migration runs there) and writes the Plex library file; "snapshot" serves
// it and writes the manifest; "dryrun" reads the manifest and runs the dry
// runs. Goals: snapshot and dry run at most 20 s each, peak resident memory
// at most 512 MiB each, staging at most twice sqlite3's time.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "catalogue_copy_store.h"
#include "catalogue_flags.h"
#include "goal_lines.h"
#include "graph/store.h"
#include "migration/dryrun.h"
#include "migration/manifest.h"
#include "migration/plex.h"
#include "migration/testing/plex_fixture.h"
#include "proc/process.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using migration::testing::PlexFixtureWriter;
using migration::testing::PlexItemRow;
using migration::testing::PlexPartRow;

constexpr double kGoalSeconds = 20;
constexpr double kGoalMiB = 512;
constexpr double kGoalRatio = 2;

double peakMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string fixed(double v, const char* unit, int digits = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %s", digits, v, unit);
  return buf;
}

// Films as a Windows server reports them (a drive path with backslashes
// and capitals, mapped without letter case); series and music from a Linux
// mount, mapped with letter case.
std::string filmPath(const std::string& path) {
  std::string p = "M:\\Media" + path.substr(std::string("/media").size());
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}
std::string mountPath(const std::string& path) { return "/data" + path; }

std::vector<PlexPartRow> onePart(std::string file, int64_t size) {
  PlexPartRow part;
  part.file = std::move(file);
  part.size = size;
  return {part};
}

// A metadata entry of a section with the next rating key.
PlexItemRow entry(std::string ratingKey, std::string section, std::string type, std::string title,
                  std::string parentKey = "", std::string parentTitle = "") {
  PlexItemRow row;
  row.ratingKey = std::move(ratingKey);
  row.sectionKey = std::move(section);
  row.type = std::move(type);
  row.title = std::move(title);
  row.parentRatingKey = std::move(parentKey);
  row.parentTitle = std::move(parentTitle);
  return row;
}

std::vector<migration::PathMap> benchPathMaps() {
  return {{.sourceRoot = "M:\\Media\\", .orvaneRoot = "/media", .caseSensitive = false},
          {.sourceRoot = "/data/media", .orvaneRoot = "/media", .caseSensitive = true}};
}

// The Plex library: every film, every episode with its season and show,
// then albums of tracks with their artists until there are `items` items;
// two playlists of the first tracks and films.
int prepare(graph::Store& store, const std::string& plexFile, int items) {
  const base::Context ctx = base::Context::Background();
  auto writer = PlexFixtureWriter::Create(plexFile, {});
  if (!writer) {
    std::fprintf(stderr, "plex file: %s\n", writer.error().message().c_str());
    return 1;
  }
  PlexFixtureWriter& w = **writer;
  base::Error err = w.AddSection({"1", "movie", "Films", {"M:\\Media\\films"}});
  if (!err) err = w.AddSection({"2", "show", "Series", {"/data/media/series"}});
  if (!err) err = w.AddSection({"3", "artist", "Music", {"/data/media/music"}});
  int n = 0;
  std::vector<std::string> playlist;
  auto key = [&] { return std::to_string(++n); };
  auto add = [&](const PlexItemRow& row) {
    if (!err) err = w.AddItem(row);
  };
  sql::Pool& db = store.readDB();

  if (!err) {
    err = db.Query(ctx,
                   "SELECT json_extract(e.attrs,'$.title'), json_extract(e.attrs,'$.year'), "
                   "f.path, COALESCE(f.size,0) FROM entities e JOIN file_entities fe "
                   "ON fe.entity_id=e.id JOIN files f ON f.id=fe.file_id "
                   "WHERE e.type='movies.movie' ORDER BY e.id",
                   {}, [&](const sql::Row& r) {
                     PlexItemRow row;
                     row.ratingKey = key();
                     row.sectionKey = "1";
                     row.type = "movie";
                     row.title = r.Text(0);
                     row.year = r.Int(1);
                     row.parts = onePart(filmPath(r.Text(2)), r.Int(3));
                     if (playlist.size() < 50) playlist.push_back(row.ratingKey);
                     add(row);
                     return err;
                   });
  }
  std::map<std::string, std::string> shows, seasons;  // entity -> rating key
  if (!err) {
    err = db.Query(
        ctx,
        "SELECT json_extract(ep.attrs,'$.season'), json_extract(ep.attrs,'$.episode'), "
        "json_extract(ep.attrs,'$.scanTitle'), se.id, sh.id, json_extract(sh.attrs,'$.title'), "
        "json_extract(sh.attrs,'$.year'), f.path, COALESCE(f.size,0) "
        "FROM entities ep JOIN relationships r1 ON r1.from_entity_id=ep.id "
        "AND r1.rel_type='tv.in_season' JOIN entities se ON se.id=r1.to_entity_id "
        "JOIN relationships r2 ON r2.from_entity_id=se.id AND r2.rel_type='tv.in_show' "
        "JOIN entities sh ON sh.id=r2.to_entity_id JOIN file_entities fe ON fe.entity_id=ep.id "
        "JOIN files f ON f.id=fe.file_id WHERE ep.type='tv.episode' ORDER BY sh.id, se.id, ep.id",
        {}, [&](const sql::Row& r) {
          const std::string showTitle = r.Text(5);
          auto [show, newShow] = shows.try_emplace(r.Text(4), "");
          if (newShow) {
            show->second = key();
            PlexItemRow row = entry(show->second, "2", "show", showTitle);
            row.year = r.Int(6);
            add(row);
          }
          auto [season, newSeason] = seasons.try_emplace(r.Text(3), "");
          if (newSeason) {
            season->second = key();
            PlexItemRow row = entry(season->second, "2", "season",
                                    "Season " + std::to_string(r.Int(0)), show->second, showTitle);
            row.index = r.Int(0);
            add(row);
          }
          PlexItemRow row;
          row.ratingKey = key();
          row.sectionKey = "2";
          row.type = "episode";
          row.title = r.Text(2);
          row.parentRatingKey = season->second;
          row.grandparentRatingKey = show->second;
          row.grandparentTitle = showTitle;
          row.index = r.Int(1);
          row.parentIndex = r.Int(0);
          row.parts = onePart(mountPath(r.Text(7)), r.Int(8));
          add(row);
          return err;
        });
  }
  std::map<std::string, std::string> artists, albums;
  std::vector<std::string> tracks;
  if (!err && n < items) {
    err = db.Query(
        ctx,
        "SELECT json_extract(t.attrs,'$.title'), json_extract(t.attrs,'$.trackNo'), "
        "json_extract(t.attrs,'$.disc'), al.id, json_extract(al.attrs,'$.title'), "
        "COALESCE(json_extract(t.attrs,'$.artistId'),''), json_extract(t.attrs,'$.artist'), "
        "f.path, COALESCE(f.size,0) FROM entities t JOIN relationships r "
        "ON r.from_entity_id=t.id AND r.rel_type='music.on' JOIN entities al "
        "ON al.id=r.to_entity_id JOIN file_entities fe ON fe.entity_id=t.id "
        "JOIN files f ON f.id=fe.file_id WHERE t.type='music.track' ORDER BY al.id, t.id",
        {}, [&](const sql::Row& r) {
          if (n >= items) return base::Error::New("enough");
          const std::string artistName = r.Text(6);
          auto [artist, newArtist] = artists.try_emplace(r.Text(5), "");
          if (newArtist) {
            artist->second = key();
            add(entry(artist->second, "3", "artist", artistName));
          }
          auto [album, newAlbum] = albums.try_emplace(r.Text(3), "");
          const std::string albumTitle = r.Text(4);
          if (newAlbum) {
            album->second = key();
            add(entry(album->second, "3", "album", albumTitle, artist->second, artistName));
          }
          PlexItemRow row;
          row.ratingKey = key();
          row.sectionKey = "3";
          row.type = "track";
          row.title = r.Text(0);
          row.parentRatingKey = album->second;
          row.grandparentRatingKey = artist->second;
          row.parentTitle = albumTitle;
          row.grandparentTitle = artistName;
          row.index = r.Int(1);
          row.parentIndex = r.Int(2);
          row.parts = onePart(mountPath(r.Text(7)), r.Int(8));
          if (tracks.size() < 200) tracks.push_back(row.ratingKey);
          add(row);
          return err;
        });
    if (err && err.message() == "enough") err = base::Error();
  }
  if (!err) err = w.AddPlaylist({"p1", "Films", playlist});
  if (!err) err = w.AddPlaylist({"p2", "Tracks", tracks});
  if (!err) err = w.Finish();
  if (err) {
    std::fprintf(stderr, "prepare: %s\n", err.message().c_str());
    return 1;
  }
  noted("plex library items", std::to_string(n));
  return 0;
}

int snapshot(const std::string& plexFile, const std::string& manifestFile) {
  auto fake = migration::testing::FakePlex::Open(plexFile);
  if (!fake) {
    std::fprintf(stderr, "fake plex: %s\n", fake.error().message().c_str());
    return 1;
  }
  migration::PlexSnapshotOptions opts;
  opts.serverURL = (*fake)->url();
  opts.token = (*fake)->token();
  const auto t0 = std::chrono::steady_clock::now();
  auto m = migration::SnapshotPlex(base::Context::Background(), opts);
  const double seconds = secondsSince(t0);
  if (!m) {
    std::fprintf(stderr, "snapshot: %s\n", m.error().message().c_str());
    return 1;
  }
  const double mib = peakMiB();
  noted("snapshot items", std::to_string(m->items.size()));
  verdict("snapshot from the loopback fake Plex", fixed(seconds, "s"), "<= 20 s",
          seconds <= kGoalSeconds);
  verdict("snapshot peak resident memory (fake Plex included)", fixed(mib, "MiB", 0), "<= 512 MiB",
          mib <= kGoalMiB);
  if (base::Error err = migration::WriteManifest(manifestFile, *m)) {
    std::fprintf(stderr, "write manifest: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

constexpr const char* kImportTables =
    "import_sources import_runs import_items import_parts import_matches import_part_matches "
    "import_path_maps";

// Runs a shell command line; false after printing why it failed.
bool shell(const std::string& line) {
  proc::SpawnSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", line};
  auto ran = proc::Run(base::Context::Background(), spec);
  if (!ran || ran->exit) {
    std::fprintf(
        stderr, "%s: %s\n", line.c_str(),
        ran ? (ran->exit.message() + " " + ran->err).c_str() : ran.error().message().c_str());
    return false;
  }
  return true;
}

int dryRun(const std::string& catalogue, const std::string& manifestFile, const fs::path& work,
           int rounds) {
  const auto r0 = std::chrono::steady_clock::now();
  migration::Manifest m;
  if (base::Error err = migration::ReadManifest(manifestFile, m)) {
    std::fprintf(stderr, "read manifest: %s\n", err.message().c_str());
    return 1;
  }
  noted("manifest read and validated", fixed(secondsSince(r0), "s"));
  noted("peak resident memory after reading the manifest", fixed(peakMiB(), "MiB", 0));
  // The empty catalogue the sqlite3 command loads into, made once.
  const fs::path empty = work / "empty.db";
  {
    auto s = OpenCatalogueCopy(empty.string());
    if (!s || !CloseCatalogueCopy(*s)) return 1;
  }
  auto store = OpenCatalogueCopy(catalogue);
  if (!store) return 1;
  const auto maps = benchPathMaps();
  const fs::path dump = work / "import.sql";
  std::vector<double> totals, ours, theirs;
  int64_t staged = 0;
  std::map<std::string, int64_t> counts;
  for (int round = 0; round < rounds; ++round) {
    migration::DryRunStats stats;
    migration::DryRunOptions opts;
    opts.stats = &stats;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = migration::DryRun(base::Context::Background(), *store, maps, m, opts);
    totals.push_back(secondsSince(t0));
    if (!r) {
      std::fprintf(stderr, "dry run: %s\n", r.error().message().c_str());
      return 1;
    }
    ours.push_back(stats.stageSeconds);
    staged = stats.stagedRows;
    if (round == 0) {
      counts = r->counts;
      noted("dry run 1: reads and matching", fixed(stats.readSeconds, "s"));
      // The rows in one transaction, as a whole .dump holds them.
      if (!shell("{ echo 'BEGIN TRANSACTION;'; sqlite3 -readonly '" + catalogue +
                 "' '.dump --data-only " + kImportTables + "'; echo 'COMMIT;'; } > '" +
                 dump.string() + "'")) {
        return 1;
      }
    }
    const fs::path fresh = work / "load.db";
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(fresh.string() + ext);
    fs::copy_file(empty, fresh);
    const auto s0 = std::chrono::steady_clock::now();
    if (!shell("sqlite3 '" + fresh.string() + "' '.read " + dump.string() + "'")) return 1;
    theirs.push_back(secondsSince(s0));
    std::printf("round %d: dry run %.2f s (staging %.3f s), sqlite3 load %.3f s, peak %.0f MiB\n",
                round + 1, totals.back(), ours.back(), theirs.back(), peakMiB());
  }
  const double mib = peakMiB();
  (void)CloseCatalogueCopy(*store);

  std::string countText;
  for (const auto& [k, v] : counts) countText += k + "=" + std::to_string(v) + " ";
  noted("dry run counts", countText);
  const double total = median(totals);
  verdict("dry run, median of " + std::to_string(rounds), fixed(total, "s"), "<= 20 s",
          total <= kGoalSeconds);
  verdict("dry run peak resident memory", fixed(mib, "MiB", 0), "<= 512 MiB", mib <= kGoalMiB);
  const double o = median(ours), t = median(theirs);
  noted("staged rows", std::to_string(staged));
  noted("staging rows per second", fixed(static_cast<double>(staged) / o, "rows/s", 0));
  noted("sqlite3 .dump load rows per second", fixed(static_cast<double>(staged) / t, "rows/s", 0));
  verdict("staging time / sqlite3 load time", fixed(o / t, "x"), "<= 2x", o / t <= kGoalRatio);
  for (const fs::path& p : {dump, work / "load.db", work / "load.db-wal", work / "load.db-shm"}) {
    fs::remove(p);
  }
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  using namespace orvane::bench;
  std::string part = "dryrun", work;
  int items = 100000, rounds = 3;
  if (!ReadCatalogueFlags(argc, argv, "--work <folder> [--part prepare|snapshot|dryrun]",
                          {{"--work", [&](const char* v) { work = v; }},
                           {"--items", PositiveCount(items)},
                           {"--rounds", PositiveCount(rounds)}},
                          part, {"prepare", "snapshot", "dryrun"})) {
    return 2;
  }
  if (work.empty()) {
    std::fprintf(stderr, "migration_bench: --work is required\n");
    return 2;
  }
  const std::string catalogue = argv[1];
  const fs::path dir(work);
  const std::string plexFile = (dir / "plex.db").string();
  const std::string manifestFile = (dir / "manifest.json").string();
  if (part == "prepare") {
    auto store = OpenCatalogueCopy(catalogue);
    if (!store) return 1;
    const int rc = prepare(*store, plexFile, items);
    return CloseCatalogueCopy(*store) ? rc : 1;
  }
  if (part == "snapshot") return snapshot(plexFile, manifestFile);
  return dryRun(catalogue, manifestFile, dir, rounds);
}
