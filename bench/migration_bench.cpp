// The migration from Plex over the benchmark catalogue: a Plex library of
// 100,000 items made from the catalogue's own paths and sizes, its snapshot
// from the loopback fake Plex, and the dry run against the catalogue, each
// timed with its peak resident memory; the dry run's staging rows per
// second beside the sqlite3 command loading a .dump of the same import_*
// rows into an empty catalogue, alternating, medians of 3; and the apply of
// the previewed run: its writer-lock hold, its rows per second beside
// sqlite3 loading a dump of exactly the rows it added into the catalogue
// as it was before it (one transaction), a player's PUT /api/progress
// reports meanwhile, and the second apply of the applied run.
//
//   migration_bench <catalogue copy> --work <folder>
//       --part prepare|snapshot|dryrun|apply [--items N] [--rounds R]
//
// Each part is its own process (bench/migration_bench.sh runs them in
// turn), so that each peak is its own: "prepare" opens the copy (its
// migration runs there) and writes the Plex library file; "snapshot" serves
// it and writes the manifest; "dryrun" reads the manifest and runs the dry
// runs; "apply" applies the run the dry runs staged. Goals: snapshot and
// dry run at most 20 s each, peak resident memory at most 512 MiB each,
// staging at most twice sqlite3's time; apply's writer-lock hold at most
// 5 s and at most three times sqlite3's load of its rows, the second apply
// at most 2 s.
//
// The apply rounds share the one catalogue copy (the disk holds one): the
// catalogue is restored between them by deleting what apply added (every
// row of the run's source, its ledgers, the progress it wrote) and setting
// the run back to "previewed" at the current graph revision; sqlite3's
// load runs on the same restored catalogue, and is undone the same way.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "catalogue_copy_store.h"
#include "catalogue_flags.h"
#include "goal_lines.h"
#include "graph/store.h"
#include "migration/apply.h"
#include "migration/dryrun.h"
#include "migration/manifest.h"
#include "migration/plex.h"
#include "migration/testing/plex_fixture.h"
#include "proc/process.h"
#include "progress_report.h"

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

// The owner's play state on one entry in four: a position, and on one in
// eight watched.
void playState(PlexItemRow& row, int n) {
  if (n % 4 != 0) return;
  row.viewOffsetMs = 60000 * (1 + n % 50);
  row.lastViewedAt = 1700000000 + n;
  if (n % 8 == 0) row.viewCount = 1;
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
    err = db.Query(
        ctx,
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
          row.guids = {"imdb://tt" + std::to_string(1000000 + n), "tmdb://" + std::to_string(n)};
          playState(row, n);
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
          playState(row, n);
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

// --- apply ---

constexpr double kGoalLockSeconds = 5;
constexpr double kGoalLoadRatio = 3;
constexpr double kGoalAgainSeconds = 2;

// The rows apply adds, per table, as a condition on the table's rows (?1
// the source name; the sqlite3 command gets the name spliced in, quoted,
// as the bench's own constant). Dumped in this order, restored in reverse.
struct ApplyTableRows {
  const char* table;
  const char* where;
};
constexpr ApplyTableRows kApplyRows[] = {
    {"provenance", "source=?1"},
    {"identity_claims", "source=?1"},
    {"observations", "source=?1"},
    {"collections", "created_by=?1"},
    {"collection_items", "collection_id IN (SELECT id FROM collections WHERE created_by=?1)"},
    {"import_applied_facts", "1"},
    {"import_user_state", "1"},
    // Read through the user-state ledger: dumped after it, removed before it.
    {"playback_progress",
     "EXISTS(SELECT 1 FROM import_user_state u WHERE u.entity_id=playback_progress.entity_id "
     "AND u.profile_id=playback_progress.profile_id AND u.applied_present=1 "
     "AND u.applied_progress_updated_at=playback_progress.updated_at)"},
};

// The source name as the argument of a condition that names it.
sql::Args ownerArg(std::string_view where, const std::string& owner) {
  if (where.find("?1") == std::string_view::npos) return {};
  return {owner};
}

std::string spliced(std::string where, const std::string& owner) {
  const auto at = where.find("?1");
  if (at != std::string::npos) where.replace(at, 2, "'" + owner + "'");
  return where;
}

// Takes the catalogue back to the state before apply: every row apply
// added removed, the run "previewed" again at the current revision, the
// source without a last run. Answers the rows removed.
base::Result<int64_t> restoreBeforeApply(graph::Store& store, const std::string& owner,
                                         const std::string& runId) {
  int64_t removed = 0;
  base::Error err =
      store.RunExclusiveWriteTx(base::Context::Background(), [&](sql::Tx& tx) -> base::Error {
        const base::Context ctx = base::Context::Background();
        for (auto it = std::rbegin(kApplyRows); it != std::rend(kApplyRows); ++it) {
          auto res = tx.Exec(ctx, std::string("DELETE FROM ") + it->table + " WHERE " + it->where,
                             ownerArg(it->where, owner));
          if (!res) return res.error();
          removed += res->rowsAffected;
        }
        for (const char* q :
             {"UPDATE import_runs SET state='previewed', graph_revision=(SELECT revision FROM "
              "migration_graph_revision WHERE singleton=1) WHERE id=?",
              "UPDATE import_sources SET last_successful_run=NULL WHERE last_successful_run=?"}) {
          auto res = tx.Exec(ctx, q, {runId});
          if (!res) return res.error();
        }
        return base::Error();
      });
  if (err) return err;
  return removed;
}

// A dump of exactly the rows apply added, as INSERT statements in one
// transaction; the number of rows.
base::Result<int64_t> dumpAppliedRows(graph::Store& store, const std::string& catalogue,
                                      const std::string& owner, const fs::path& file) {
  int64_t n = 0;
  const fs::path script = file.string() + ".cli";
  {
    std::ofstream out(script);
    for (const ApplyTableRows& t : kApplyRows) {
      out << ".mode insert " << t.table << "\nSELECT * FROM " << t.table << " WHERE "
          << spliced(t.where, owner) << ";\n";
      base::Error err = store.readDB().QueryRow(
          base::Context::Background(),
          std::string("SELECT COUNT(*) FROM ") + t.table + " WHERE " + t.where,
          ownerArg(t.where, owner), [&](const sql::Row& r) {
            n += r.Int(0);
            return base::Error();
          });
      if (err) return err;
    }
  }
  if (!shell("{ echo 'BEGIN TRANSACTION;'; sqlite3 -readonly '" + catalogue + "' < '" +
             script.string() + "'; echo 'COMMIT;'; } > '" + file.string() + "'")) {
    return base::Error::New("dump failed");
  }
  fs::remove(script);
  return n;
}

// A player's progress reports, one each 100 ms, until stopped.
class ProgressReports {
 public:
  ProgressReports(graph::Store& store, std::string entityId)
      : service_(store), entity_(std::move(entityId)) {}
  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const double ms = PutProgressReport(service_, entity_, k_++);
        if (ms >= 0) times_.push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<double>& times() const { return times_; }

 private:
  ProgressService service_;
  std::string entity_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int k_ = 0;
  std::vector<double> times_;
};

int applyRuns(const std::string& catalogue, const std::string& manifestFile, const fs::path& work,
              int rounds) {
  migration::Manifest m;
  if (base::Error err = migration::ReadManifest(manifestFile, m)) {
    std::fprintf(stderr, "read manifest: %s\n", err.message().c_str());
    return 1;
  }
  const std::string runId = migration::RunID(m);
  const std::string owner = migration::SourceName(m.source.type, m.source.instanceId);
  auto store = OpenCatalogueCopy(catalogue);
  if (!store) return 1;
  std::string entity;
  (void)store->readDB().QueryRow(base::Context::Background(),
                                 "SELECT id FROM entities WHERE type='movies.movie' LIMIT 1", {},
                                 [&](const sql::Row& r) {
                                   entity = r.Text(0);
                                   return base::Error();
                                 });
  ProgressReports reports(*store, entity);
  const fs::path dump = work / "applied.sql";
  std::vector<double> locks, totals, loads, again;
  int64_t written = 0, dumped = 0;
  migration::ApplyResult first;
  for (int round = 0; round < rounds; ++round) {
    auto restored = restoreBeforeApply(*store, owner, runId);
    if (!restored) {
      std::fprintf(stderr, "restore: %s\n", restored.error().message().c_str());
      return 1;
    }
    migration::ApplyStats stats;
    migration::ApplyOptions opts;
    opts.stats = &stats;
    std::fprintf(stderr, "round %d: applying\n", round + 1);  // a mark for profilers
    reports.start();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = migration::Apply(base::Context::Background(), *store, "", m, opts);
    totals.push_back(secondsSince(t0));
    reports.stop();
    if (!r) {
      std::fprintf(stderr, "apply: %s\n", r.error().message().c_str());
      return 1;
    }
    locks.push_back(stats.lockSeconds);
    written = stats.rowsWritten;
    if (round == 0) {
      first = *r;
      auto n = dumpAppliedRows(*store, catalogue, owner, dump);
      if (!n) {
        std::fprintf(stderr, "dump: %s\n", n.error().message().c_str());
        return 1;
      }
      dumped = *n;
    }
    const auto a0 = std::chrono::steady_clock::now();
    auto second = migration::Apply(base::Context::Background(), *store, "", m);
    again.push_back(secondsSince(a0));
    if (!second || !second->alreadyApplied) {
      std::fprintf(stderr, "second apply: %s\n",
                   second ? "not alreadyApplied" : second.error().message().c_str());
      return 1;
    }
    // sqlite3's load of the same rows into the catalogue as it was before.
    if (auto back = restoreBeforeApply(*store, owner, runId); !back) {
      std::fprintf(stderr, "restore: %s\n", back.error().message().c_str());
      return 1;
    }
    const auto s0 = std::chrono::steady_clock::now();
    if (!shell("sqlite3 '" + catalogue + "' '.read " + dump.string() + "'")) return 1;
    loads.push_back(secondsSince(s0));
    std::printf(
        "round %d: apply %.2f s (writer lock %.3f s, %lld rows), second apply %.3f s, sqlite3 "
        "load %.3f s, peak %.0f MiB\n",
        round + 1, totals.back(), locks.back(), static_cast<long long>(written), again.back(),
        loads.back(), peakMiB());
  }
  if (auto back = restoreBeforeApply(*store, owner, runId); !back) return 1;
  (void)CloseCatalogueCopy(*store);
  fs::remove(dump);

  noted("apply result", base::ToJSON(first));
  const double lock = median(locks), load = median(loads);
  noted("apply, whole call, median of " + std::to_string(rounds), fixed(median(totals), "s"));
  verdict("apply writer-lock hold, median of " + std::to_string(rounds), fixed(lock, "s"), "<= 5 s",
          lock <= kGoalLockSeconds);
  noted("apply rows written", std::to_string(written));
  noted("apply rows written per second", fixed(static_cast<double>(written) / lock, "rows/s", 0));
  noted("rows apply added (the dump)", std::to_string(dumped));
  noted("sqlite3 load of the added rows, median", fixed(load, "s", 3));
  noted("sqlite3 load rows per second", fixed(static_cast<double>(dumped) / load, "rows/s", 0));
  verdict("apply writer-lock hold / sqlite3 load time", fixed(lock / load, "x"), "<= 3x",
          lock / load <= kGoalLoadRatio);
  const double a = median(again);
  verdict("second apply (alreadyApplied), median", fixed(a, "s", 3), "<= 2 s",
          a <= kGoalAgainSeconds);
  const std::vector<double>& times = reports.times();
  noted("PUT /api/progress during apply: reports", std::to_string(times.size()));
  if (!times.empty()) {
    noted("PUT /api/progress during apply: p50", fixed(Percentile(times, 0.5), "ms", 1));
    noted("PUT /api/progress during apply: p99", fixed(Percentile(times, 0.99), "ms", 1));
  }
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  using namespace orvane::bench;
  std::string part = "dryrun", work;
  int items = 100000, rounds = 3;
  if (!ReadCatalogueFlags(argc, argv, "--work <folder> [--part prepare|snapshot|dryrun|apply]",
                          {{"--work", [&](const char* v) { work = v; }},
                           {"--items", PositiveCount(items)},
                           {"--rounds", PositiveCount(rounds)}},
                          part, {"prepare", "snapshot", "dryrun", "apply"})) {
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
  if (part == "apply") return applyRuns(catalogue, manifestFile, dir, rounds);
  return dryRun(catalogue, manifestFile, dir, rounds);
}
