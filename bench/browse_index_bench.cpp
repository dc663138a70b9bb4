// Browse-index costs: reading the whole-catalogue snapshot of a 200,000
// entity catalogue (throughput of the JSON written), and what the index
// triggers add to 100,000 entity updates, against the same updates with the
// triggers suspended (with and without the bulk refresh a suspending writer
// runs afterwards).
//
// The catalogue is generated once into the benchmark cache folder
// (BenchCacheDir) under a name keyed by its size and the index's
// SQL, and reused by later runs; the benchmarks leave it unchanged.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "catalog_gen.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/store.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::graph::BrowseIndex;
using orvane::graph::Store;

constexpr int kArtists = 1'000;
constexpr int kAlbums = 10'000;
constexpr int kTracks = 150'000;
constexpr int kMovies = 20'000;
constexpr int kShows = 1'000;
constexpr int kSeasons = 4'000;
constexpr int kEpisodes = 14'000;  // 200,000 entities in all
// Fewer than kTracks, so one round updates 100,000 different tracks and none twice.
constexpr int kUpdates = 100'000;

const Context kCtx = Context::Background();

// Ends the process on the first error, so no figures come from a half-done run. An empty Error
// means success, which is why callers turn a good result into Error().
void check(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// Pads to six digits, so idOf("tr", 42) is "tr000042" and text order equals numeric order for
// counts up to a million.
std::string idOf(const char* prefix, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%06d", prefix, n);
  return buf;
}

// The shared catalogue of all benchmarks here, opened once per process. Benchmarks that write to
// it have to roll back, since the file is kept for later runs.
class Catalogue {
 public:
  // Built on first use. The benchmarks call this before their timed loop, so generating or opening
  // the file isn't measured.
  static Catalogue& Get() {
    static Catalogue c;
    return c;
  }
  Store& store() { return *store_; }
  const std::vector<std::string>& trackIDs() const { return tracks_; }

  ~Catalogue() {
    if (store_) (void)store_->Close();
  }

 private:
  Catalogue() {
    const fs::path dir = orvane::bench::BenchCacheDir();
    fs::create_directories(dir);
    // The digest covers the refresh SQL and the trigger statements, so a change to either leads to
    // a new file. The size in the name is the literal 200k: a change to the entity counts or to
    // generate() needs a new name too, or an existing file is used as it is.
    std::string key = orvane::graph::hydrateIndexRefreshWhereSQL("", "");
    for (const auto& t : orvane::graph::hydrateIndexTriggerStatements()) key += t;
    const std::string digest = orvane::base::HexLower(orvane::base::Sha256(key).data(), 6);
    const fs::path file = dir / ("browse-index-200k-" + digest + ".db");
    const std::string path = file.string();
    if (!fs::exists(file)) {
      // Built under a temporary name and renamed only once generated and closed, so a file with
      // the final name is a complete one. Leftovers of an interrupted build are removed first.
      const std::string building = path + ".building";
      orvane::bench::RemoveDatabaseFiles(building);
      {
        auto s = Store::Open(building);
        check(s ? Error() : s.error(), "open");
        generate(**s);
        // The close has to succeed before the rename, so that the file isn't moved while the store
        // still has it open.
        check((*s)->Close(), "close");
      }
      fs::rename(building, file);
    }
    // The ids are recomputed, not read back, so this has to use the same prefix and range as the
    // track loop in generate().
    for (int i = 0; i < kTracks; ++i) tracks_.push_back(idOf("tr", i));
    // The generated index is complete, so this open reads it as ready.
    auto s = Store::Open(path);
    check(s ? Error() : s.error(), "reopen");
    store_ = std::move(*s);
  }

  // Fills an empty store in one transaction, in a fixed order: drop the index triggers, insert the
  // rows, fill the index, restore the triggers, commit. The fixed seed feeds only the stream
  // durations; the rest follows from the loop counters.
  void generate(Store& s) {
    std::mt19937 rng(7);
    // The music loops use the first four names (i % 4), the movies the last two (4 + i % 2), so
    // both the order and the split matter.
    static const char* const kGenres[] = {"Rock", "Jazz", "Ambient", "Folk", "Drama", "Comedy"};
    auto tx = s.DB().Begin(kCtx, true);
    check(tx ? Error() : tx.error(), "begin");
    // With the triggers in place, the inserts below would each pay for index upkeep that the
    // single refresh at the end does at once.
    check(BrowseIndex::dropHydrateIndexTriggersTx(kCtx, *tx), "drop triggers");
    auto exec = [&](std::string_view q, const sql::Args& args) {
      auto res = tx->Exec(kCtx, q, args);
      check(res ? Error() : res.error(), "insert");
    };
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('lib','Library','music','music','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {});
    const std::string stamp = "2024-01-01T00:00:00Z";
    auto entity = [&](const std::string& id, const char* type, const std::string& name,
                      const char* mode, const std::string& attrs) {
      exec(
          "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
          "updated_at) VALUES(?,?,?,?,?,?,?,?)",
          {id, type, name, name, mode, attrs, stamp, stamp});
    };
    // Gives an entity one file and one audio stream of 120,000 to 419,999 ms. The ids derive from
    // the entity id, so a second call for the same entity would repeat them.
    auto fileFor = [&](const std::string& entityId) {
      const std::string fid = "f-" + entityId;
      exec(
          "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
          "VALUES(?,'lib',?,?,1000,'flac','scanned')",
          {fid, "file:///media/" + entityId, "/media/" + entityId});
      exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,'')", {fid, entityId});
      exec(
          "INSERT INTO file_streams(id,file_id,stream_index,stream_type,codec,duration_ms) "
          "VALUES(?,?,0,'audio','flac',?)",
          {"s-" + entityId, fid, static_cast<int64_t>(120000 + rng() % 300000)});
    };
    // Shared by all rel() calls, so the edge ids r0, r1 and so on don't repeat across the loops.
    int64_t relN = 0;
    auto rel = [&](const std::string& from, const std::string& to, const char* type,
                   const char* role) {
      exec(
          "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
          "created_at) VALUES(?,?,?,?,?,'scan',?)",
          {"r" + std::to_string(relN++), from, to, type, role, stamp});
    };

    for (int i = 0; i < kArtists; ++i) {
      entity(idOf("ar", i), "music.artist", "Artist " + std::to_string(i), "music",
             R"({"name":"Artist )" + std::to_string(i) + R"("})");
    }
    // Album 1,234 gets artist 234, year 1960 + 34 = 1994 and genre 2, Ambient.
    for (int i = 0; i < kAlbums; ++i) {
      const std::string artist = idOf("ar", i % kArtists);
      entity(idOf("al", i), "music.album", "Album " + std::to_string(i), "music",
             R"({"year":)" + std::to_string(1960 + i % 60) + R"(,"genres":[")" + kGenres[i % 4] +
                 R"("]})");
      rel(idOf("al", i), artist, "music.by", "album_artist");
    }
    for (int i = 0; i < kTracks; ++i) {
      const std::string id = idOf("tr", i);
      const std::string album = idOf("al", i % kAlbums);
      // The artist is taken from the album number, so a track and its album agree: track 12,345 is
      // on album 2,345, and both are by artist 345. Genres agree too, because 10,000 is a multiple
      // of 4.
      const std::string artist = idOf("ar", (i % kAlbums) % kArtists);
      entity(id, "music.track", "Track " + std::to_string(i), "music",
             R"({"title":"Track )" + std::to_string(i) + R"(","albumId":")" + album +
                 R"(","artistId":")" + artist + R"(","bpm":)" + std::to_string(80 + i % 90) +
                 R"(,"genres":[")" + kGenres[i % 4] + R"("]})");
      fileFor(id);
      // Album and track are linked in both directions, one edge each way.
      rel(album, id, "music.has_track", "");
      rel(id, album, "music.on", "");
      rel(id, artist, "music.by", "track_artist");
    }
    for (int i = 0; i < kMovies; ++i) {
      const std::string id = idOf("mv", i);
      entity(id, "movies.movie", "Movie " + std::to_string(i), "movies",
             R"({"year":)" + std::to_string(1950 + i % 70) + R"(,"genres":[")" +
                 kGenres[4 + i % 2] + R"("]})");
      fileFor(id);
    }
    for (int i = 0; i < kShows; ++i) {
      entity(idOf("sh", i), "tv.show", "Show " + std::to_string(i), "tv", "{}");
    }
    for (int i = 0; i < kSeasons; ++i) {
      entity(idOf("se", i), "tv.season", "Season " + std::to_string(i), "tv", "{}");
      rel(idOf("se", i), idOf("sh", i % kShows), "tv.in_show", "");
    }
    // 14,000 episodes over 4,000 seasons: the first 2,000 seasons get four, the others three.
    for (int i = 0; i < kEpisodes; ++i) {
      const std::string id = idOf("ep", i);
      entity(id, "tv.episode", "Episode " + std::to_string(i), "tv", "{}");
      fileFor(id);
      rel(id, idOf("se", i % kSeasons), "tv.in_season", "");
    }
    // Run after the last insert so it sees all rows, and before the commit so that the rows, the
    // filled index and the restored triggers land in the file together.
    exec(orvane::graph::hydrateIndexRefreshWhereSQL("", ""), {});
    check(BrowseIndex::restoreHydrateIndexTriggersTx(kCtx, *tx), "restore triggers");
    check(tx->Commit(), "commit");
  }

  std::unique_ptr<Store> store_;
  std::vector<std::string> tracks_;
};

void BM_SnapshotRead(benchmark::State& state) {
  Store& store = Catalogue::Get().store();
  int64_t bytes = 0;
  int64_t items = 0;
  for (auto _ : state) {
    std::string out;
    // Reserves 64 MiB up front so that appending chunks rarely has to regrow and copy the buffer;
    // a larger snapshot still works.
    out.reserve(64 << 20);
    auto st = store.browse().Hydrate(kCtx, [&](std::string_view chunk) {
      out.append(chunk);
      return Error();
    });
    check(st ? Error() : st.error(), "hydrate");
    // An index that isn't ready ends the run, so its answer isn't timed as a snapshot.
    if (!st->ready) check(Error::New("index not ready"), "hydrate");
    bytes += static_cast<int64_t>(out.size());
    items = st->count;
    benchmark::DoNotOptimize(out.data());
  }
  // bytes is the sum over all iterations, as the throughput needs; the MB counter divides it by
  // the iterations to give the size of one snapshot in units of 1,000,000 bytes.
  state.SetBytesProcessed(bytes);
  state.counters["items"] = static_cast<double>(items);
  state.counters["MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
  orvane::bench::CountWriterLock(state, store);
}
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// The three variants of the same updates. Triggers minus suspended gives the cost of the triggers;
// the third adds the bulk refresh that brings the index up to date after suspended writes.
enum class UpdateMode { kTriggers, kSuspended, kSuspendedWithRefresh };

// 100,000 track updates that change a browse column (the year), in one
// transaction that is rolled back afterwards so every run starts alike.
void runUpdates(benchmark::State& state, UpdateMode mode) {
  Catalogue& c = Catalogue::Get();
  Store& store = c.store();
  const auto& tracks = c.trackIDs();
  int round = 0;
  for (auto _ : state) {
    ++round;
    auto tx = store.DB().Begin(kCtx, true);
    check(tx ? Error() : tx.error(), "begin");
    // The suspend flag is a row written inside the transaction, so the rollback takes it away as
    // well and the next run starts with working triggers.
    if (mode != UpdateMode::kTriggers) {
      auto res = tx->Exec(kCtx, "INSERT OR REPLACE INTO meta(key,value) VALUES(?, '1')",
                          {std::string(orvane::graph::kHydrateIndexSuspendedKey)});
      check(res ? Error() : res.error(), "suspend");
    }
    std::vector<std::string> touched;
    touched.reserve(kUpdates);
    for (int i = 0; i < kUpdates; ++i) {
      const std::string& id = tracks[static_cast<std::size_t>(i) % tracks.size()];
      // The year is 2001 in the first round and 2002 in the second. The generated tracks have no
      // year, so after each rollback the update is again a real change.
      auto res = tx->Exec(kCtx, "UPDATE entities SET attrs=json_set(attrs,'$.year',?) WHERE id=?",
                          {2000 + round, id});
      check(res ? Error() : res.error(), "update");
      // Collected in all three modes, so that this small cost is the same in each and cancels out
      // when they are compared.
      touched.push_back(id);
    }
    if (mode == UpdateMode::kSuspendedWithRefresh) {
      // Sorting and building the set belong to the refresh and are timed with it. The touched ids
      // are all tracks, so the same ids fill the list and the track set.
      std::sort(touched.begin(), touched.end());
      std::set<std::string> trackSet(touched.begin(), touched.end());
      check(BrowseIndex::refreshHydrateIndexScanImpactTx(kCtx, *tx, touched, trackSet, {}, {}),
            "scan impact");
    }
    // The rollback is kept out of the time, and nothing is committed, so the figures cover the
    // begin, the updates and the refresh but no commit.
    state.PauseTiming();
    check(tx->Rollback(), "rollback");
    state.ResumeTiming();
  }
  // Counts single updates, not rounds, so the reported rate is updates per second.
  state.SetItemsProcessed(state.iterations() * kUpdates);
  orvane::bench::CountWriterLock(state, store);
}

void BM_EntityUpdatesWithTriggers(benchmark::State& state) {
  runUpdates(state, UpdateMode::kTriggers);
}
void BM_EntityUpdatesSuspended(benchmark::State& state) {
  runUpdates(state, UpdateMode::kSuspended);
}
void BM_EntityUpdatesSuspendedThenRefreshed(benchmark::State& state) {
  runUpdates(state, UpdateMode::kSuspendedWithRefresh);
}
// The iteration count is fixed at two because one iteration is already 100,000 updates.
BENCHMARK(BM_EntityUpdatesWithTriggers)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_EntityUpdatesSuspended)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_EntityUpdatesSuspendedThenRefreshed)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
