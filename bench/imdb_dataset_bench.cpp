// The IMDb index on synthetic dataset files (imdb_refdata.h) served over
// loopback HTTP by the dataset fake:
//   ingest   a 10,000,000-line title.basics, the other six files holding
//            only their header line, built by Store::Refresh in this
//            process. The ingest is timed from the start of Refresh to the
//            store's "title.basics — ingested" log line (the six empty
//            files and the lookup indexes come after it; the whole Refresh
//            is printed too). Beside it sqlite3's `.import '|zcat FILE'`
//            of the same file into a table of its nine columns with tconst
//            as primary key and the same pragmas, and `zcat FILE | wc -l`
//            as the floor. Three alternating rounds, medians, and the
//            ratio ingest / .import (goal: 2 or less). The ingest filters
//            and computes two match keys a title; .import skips nothing
//            and computes nothing.
//   prepare  the full-size set (scale 1) built once by the release
//            `orvaned datasets prepare imdb`: wall time and the process's
//            peak RSS (wait4's ru_maxrss; goal: under 300 MB).
//   lookups  on that index, each lookup on 10,000 keys drawn from the model
//            that wrote the files: p50 and p99 (goal: p99 1 ms or less),
//            then the query plan of each lookup statement.
//
//   imdb_dataset_bench [ingest] [prepare] [lookups]   (default: all three)
//
// The generated files and the index live in $ORVANE_IMDB_BENCH_DATA
// (default: orvane-imdb-bench in the system's temporary folder); sets
// already written are reused. $ORVANE_IMDB_BENCH_ORVANED overrides the
// orvaned binary; $ORVANE_IMDB_BENCH_KEYS (a number) draws other lookup
// keys.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "dataset_bench.h"
#include "imdb_refdata.h"
#include "imdbds/lookups.h"
#include "imdbds/store.h"
#include "imdbds/testing/fake_imdb_dumps.h"
#include "testsupport/paths.h"

namespace {

namespace fs = std::filesystem;
namespace imdb = orvane::bench::imdb;
namespace imdbds = orvane::imdbds;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::dataset::ChildRun;
using orvane::bench::dataset::Clock;
using orvane::bench::dataset::LookupTimes;
using orvane::bench::dataset::median;
using orvane::bench::dataset::removeIndex;
using orvane::bench::dataset::runChild;
using orvane::bench::dataset::seconds;
using orvane::bench::dataset::shellQuote;
using orvane::bench::dataset::timeEach;

constexpr uint64_t kSeed = imdb::kDefaultSeed;
constexpr int64_t kBasicsLines = 10'000'000;
constexpr int kRounds = 3;
constexpr int kLookupKeys = 10'000;

std::string dataRoot() {
  if (const char* env = std::getenv("ORVANE_IMDB_BENCH_DATA"); env != nullptr && *env != '\0') {
    return env;
  }
  return (fs::temp_directory_path() / "orvane-imdb-bench").string();
}

// Writes the set into dir unless a finished one is there (its marker
// names the seed and what was asked).
bool ensureSet(const std::string& dir, double scale, int64_t basicsLines) {
  const std::string marker = dir + "/" + std::string(imdb::kSetMarker);
  const std::string want = imdb::SetStamp(scale, kSeed, basicsLines);
  {
    std::ifstream in(marker);
    std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (have == want) return true;
  }
  fs::create_directories(dir);
  std::printf("writing %s ...\n", dir.c_str());
  std::fflush(stdout);
  const imdb::Model model(scale, kSeed);
  std::vector<std::string_view> files(std::begin(imdb::kFileNames), std::end(imdb::kFileNames));
  std::vector<int64_t> lines;
  if (basicsLines > 0) {
    lines.assign(files.size(), imdb::Model::kHeaderOnly);
    lines[0] = basicsLines;
  }
  const auto start = Clock::now();
  for (const auto& o : imdb::WriteFiles(model, dir, files, lines)) {
    if (o.err) {
      std::fprintf(stderr, "imdb_dataset_bench: %s\n", o.err.message().c_str());
      return false;
    }
  }
  std::printf("  written in %.1f s\n", seconds(Clock::now() - start));
  std::ofstream(marker) << want;
  return true;
}

// ---- ingest ----

struct IngestRun {
  bool ok = false;
  double ingest = 0;   // Refresh start to the title.basics log line
  double refresh = 0;  // the whole Refresh
};

IngestRun storeIngest(const orvane::imdbds::testing::FakeIMDbDumps& fake, const std::string& work) {
  IngestRun run;
  const std::string path = work + "/imdb.db";
  removeIndex(path);
  std::atomic<int64_t> basicsDone{0};
  const auto start = Clock::now();
  orvane::base::SetLogHook([&](std::string_view line) {
    if (line.find("title.basics") != std::string_view::npos &&
        line.find("ingested") != std::string_view::npos) {
      basicsDone = (Clock::now() - start).count();
    }
  });
  imdbds::StoreOptions opts;
  opts.origin = fake.origin();
  opts.client = fake.client();
  auto store = imdbds::Store::Open(path, opts);
  const Error err = store->Refresh(Context::Background());
  run.refresh = seconds(Clock::now() - start);
  orvane::base::SetLogHook({});
  if (err) {
    std::fprintf(stderr, "imdb_dataset_bench: refresh: %s\n", err.message().c_str());
    return run;
  }
  (void)store->Close();
  run.ingest = seconds(Clock::duration(basicsDone.load()));
  run.ok = basicsDone.load() > 0;
  return run;
}

ChildRun sqliteImport(const std::string& basics, const std::string& work) {
  // The rows published twice fail the primary key; .import reports each on
  // standard error and goes on.
  return orvane::bench::dataset::sqliteImport(
      work,
      "PRAGMA journal_mode=OFF;\n"
      "PRAGMA synchronous=OFF;\n"
      "CREATE TABLE basics(tconst TEXT PRIMARY KEY, titleType TEXT,"
      " primaryTitle TEXT, originalTitle TEXT, isAdult INT, startYear INT,"
      " endYear INT, runtimeMinutes INT, genres TEXT);\n"
      ".mode ascii\n"
      ".separator \"\\t\" \"\\n\"\n"
      ".import --skip 1 '|zcat " +
          basics + "' basics\n");
}

bool benchIngest(const std::string& root) {
  const std::string dir = root + "/basics-10m";
  if (!ensureSet(dir, 1, kBasicsLines)) return false;
  const std::string basics = dir + "/title.basics.tsv.gz";
  const std::string work = root + "/ingest-work";
  fs::create_directories(work);
  // Plain HTTP on loopback, as orvaned accepts it; the files are
  // downloaded, none being in the folder beside the catalogue.
  orvane::imdbds::testing::FakeIMDbDumps fake(dir);
  std::vector<double> ingest, refresh, import, floor;
  for (int round = 1; round <= kRounds; ++round) {
    const IngestRun s = storeIngest(fake, work);
    const ChildRun i = sqliteImport(basics, work);
    const ChildRun f = runChild({"sh", "-c", "zcat " + shellQuote(basics) + " | wc -l"}, {},
                                work + "/floor.out", "");
    if (!s.ok || !i.ok || !f.ok) {
      std::fprintf(stderr,
                   "imdb_dataset_bench: ingest round %d failed (store %d, .import %d, "
                   "zcat %d)\n",
                   round, s.ok, i.ok, f.ok);
      return false;
    }
    std::printf("round %d: ingest %.2f s (Refresh %.2f s), .import %.2f s, zcat|wc %.2f s\n", round,
                s.ingest, s.refresh, i.seconds, f.seconds);
    std::fflush(stdout);
    ingest.push_back(s.ingest);
    refresh.push_back(s.refresh);
    import.push_back(i.seconds);
    floor.push_back(f.seconds);
  }
  const double mi = median(ingest), mr = median(refresh), mim = median(import), mf = median(floor);
  std::printf("title.basics, %lld data lines, medians of %d:\n",
              static_cast<long long>(kBasicsLines), kRounds);
  std::printf("  store ingest (to its log line)   %8.2f s\n", mi);
  std::printf("  store Refresh (whole)            %8.2f s\n", mr);
  std::printf(
      "  sqlite3 .import '|zcat'          %8.2f s  (%lld rows)\n", mim,
      static_cast<long long>(orvane::bench::dataset::countRows(work + "/import.db", "basics")));
  std::printf("  zcat | wc -l                     %8.2f s\n", mf);
  std::printf("  ingest / .import                 %8.2fx  (goal <= 2x)\n", mi / mim);
  std::printf("  Refresh / .import                %8.2fx\n", mr / mim);
  std::printf("  ingest / floor                   %8.2fx\n", mi / mf);
  removeIndex(work + "/imdb.db");
  removeIndex(work + "/import.db");
  return true;
}

// ---- prepare ----

std::string orvanedBinary() {
  if (const char* env = std::getenv("ORVANE_IMDB_BENCH_ORVANED"); env != nullptr && *env != '\0') {
    return env;
  }
  return (orvane::testsupport::ExecutableDir().parent_path() / "src/cmd/orvaned/orvaned").string();
}

bool benchPrepare(const std::string& root) {
  const std::string dir = root + "/full";
  if (!ensureSet(dir, 1, 0)) return false;
  const std::string work = root + "/prepared";
  fs::create_directories(work);
  removeIndex(work + "/imdb.db");
  // Plain HTTP on loopback, as orvaned accepts it; the files are
  // downloaded, none being in the folder beside the catalogue.
  orvane::imdbds::testing::FakeIMDbDumps fake(dir);
  const std::string log = work + "/prepare.log";
  const ChildRun run =
      runChild({orvanedBinary(), "-db", work + "/library.db", "datasets", "prepare", "imdb"},
               {"QUORVEX_DATASET_ORIGIN_IMDB=" + fake.origin(), "QUORVEX_DATASET_DOWNLOAD=1"}, "",
               log);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("ingested") != std::string::npos || line.find("datasets") != std::string::npos ||
        line.find("rror") != std::string::npos) {
      std::printf("  | %s\n", line.c_str());
    }
  }
  if (!run.ok) {
    std::fprintf(stderr, "imdb_dataset_bench: orvaned datasets prepare imdb failed (see %s)\n",
                 log.c_str());
    return false;
  }
  std::error_code ec;
  const auto size = fs::file_size(work + "/imdb.db", ec);
  std::printf("full-size prepare (orvaned datasets prepare imdb):\n");
  std::printf("  wall time   %8.1f s\n", run.seconds);
  std::printf("  peak RSS    %8.1f MB  (goal < 300 MB)\n", run.maxRSSKiB / 1024.0);
  std::printf("  imdb.db     %8.1f MB\n", ec ? 0.0 : size / 1e6);
  return true;
}

// ---- lookups ----

bool benchLookups(const std::string& root) {
  const std::string path = root + "/prepared/imdb.db";
  auto store = imdbds::Store::Open(path);
  if (!store->Ready()) {
    std::fprintf(stderr, "imdb_dataset_bench: %s: no ready index (run prepare)\n", path.c_str());
    return false;
  }
  const imdb::Model model(1, kSeed);
  // The keys are the same every run unless $ORVANE_IMDB_BENCH_KEYS names
  // another draw: a repeated run finds the same pages in the file cache.
  uint64_t draw = 0;
  if (const char* env = std::getenv("ORVANE_IMDB_BENCH_KEYS"); env != nullptr) {
    draw = std::strtoull(env, nullptr, 10);
  }
  std::mt19937_64 rng(kSeed + draw);
  auto anyTitle = [&] {
    return static_cast<int64_t>(rng() % static_cast<uint64_t>(model.titleCount()));
  };
  auto drawWhere = [&](auto&& keep) {
    for (;;) {
      const int64_t i = anyTitle();
      if (keep(i)) return i;
    }
  };
  struct MatchKey {
    std::string title;
    int64_t year;
  };
  struct EpisodeKey {
    std::string parent;
    int64_t season;
    int64_t episode;
    std::string title;
  };
  std::vector<std::string> tconsts;
  std::vector<MatchKey> films, series;
  std::vector<EpisodeKey> episodes;
  for (int k = 0; k < kLookupKeys; ++k) {
    tconsts.push_back(imdb::Model::Tconst(anyTitle()));
    // A quarter of the matches are asked without a year.
    const imdb::Title f = model.title(drawWhere([&](int64_t i) { return model.isFilm(i); }));
    films.push_back({f.primary, k % 4 == 0 ? 0 : f.year});
    const imdb::Title s = model.title(drawWhere([&](int64_t i) { return model.isSeries(i); }));
    series.push_back({s.primary, k % 4 == 0 ? 0 : s.year});
    const int64_t e = drawWhere([&](int64_t i) {
      auto ep = model.episodeOf(i);
      return ep && ep->parent >= 0 && ep->season >= 0;
    });
    const auto ep = model.episodeOf(e);
    episodes.push_back({ep->parentTconst, ep->season, ep->episode, model.title(e).primary});
  }
  const Context ctx = Context::Background();
  std::vector<LookupTimes> all;
  auto tconstKey = [&](int i) { return tconsts[i]; };
  auto matchKey = [](const MatchKey& k) { return "\"" + k.title + "\" " + std::to_string(k.year); };
  auto episodeKey = [&](int i) {
    const EpisodeKey& k = episodes[i];
    return k.parent + " S" + std::to_string(k.season) + "E" + std::to_string(k.episode) + " \"" +
           k.title + "\"";
  };
  all.push_back(timeEach(
      "TitleByTconst", kLookupKeys,
      [&](int i) { return store->TitleByTconst(ctx, tconsts[i]).has_value(); }, tconstKey));
  all.push_back(timeEach(
      "MatchMovie", kLookupKeys,
      [&](int i) { return store->MatchMovie(ctx, films[i].title, films[i].year).has_value(); },
      [&](int i) { return matchKey(films[i]); }));
  all.push_back(timeEach(
      "MatchSeries", kLookupKeys,
      [&](int i) { return store->MatchSeries(ctx, series[i].title, series[i].year).has_value(); },
      [&](int i) { return matchKey(series[i]); }));
  all.push_back(timeEach(
      "Credits", kLookupKeys, [&](int i) { return !store->Credits(ctx, tconsts[i], 24).empty(); },
      tconstKey));
  all.push_back(timeEach(
      "Episode", kLookupKeys,
      [&](int i) {
        const EpisodeKey& k = episodes[i];
        return store->Episode(ctx, k.parent, k.season, k.episode).has_value();
      },
      episodeKey));
  all.push_back(timeEach(
      "EpisodeByTitle", kLookupKeys,
      [&](int i) {
        const EpisodeKey& k = episodes[i];
        return store->EpisodeByTitle(ctx, k.parent, k.season, k.title).has_value();
      },
      episodeKey));
  std::printf(
      "lookups on the full-size index, %d keys each (draw %llu; microseconds, total in "
      "seconds):\n",
      kLookupKeys, static_cast<unsigned long long>(draw));
  (void)orvane::bench::dataset::printLookups(all, kLookupKeys);
  (void)store->Close();

  return orvane::bench::dataset::printQueryPlans("imdb_dataset_bench", path,
                                                 imdbds::LookupQueryTexts());
}

}  // namespace

int main(int argc, char** argv) {
  bool ingest = false, prepare = false, lookups = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "ingest") {
      ingest = true;
    } else if (arg == "prepare") {
      prepare = true;
    } else if (arg == "lookups") {
      lookups = true;
    } else {
      std::fprintf(stderr, "usage: imdb_dataset_bench [ingest] [prepare] [lookups]\n");
      return 2;
    }
  }
  if (!ingest && !prepare && !lookups) ingest = prepare = lookups = true;
  const std::string root = dataRoot();
  fs::create_directories(root);
  bool ok = true;
  if (ingest) ok = benchIngest(root) && ok;
  if (prepare) ok = benchPrepare(root) && ok;
  if (lookups) ok = benchLookups(root) && ok;
  return ok ? 0 : 1;
}
