// The Discogs index on synthetic dump sets (discogs_refdata.h):
//   ingest   a set of 2,000,000 releases in the published shape (about
//            4 KB each; $ORVANE_DISCOGS_BENCH_RELEASES sets another count),
//            its other three files holding 100 elements each, built by
//            Store::RefreshFromLocal in a child process (fork; wait4's
//            ru_maxrss is the build's peak RSS) with 1 parse worker and
//            with CPUs - 2 (the CPUs this process may run on). The releases
//            ingest is timed from the masters' "ingested" log line to the
//            releases' one (the releases go last; the indexes come after);
//            the time from the start of RefreshFromLocal and the whole
//            refresh are printed too. Beside it, in the same rounds:
//            `zcat FILE | wc -c`, the floor, and sqlite3's `.import` of the
//            same rows as TSV (written once from the model, the releases
//            table's thirteen columns) into an equal table with the build's
//            pragmas. Three alternating rounds, medians, and the ratio
//            releases ingest at CPUs - 2 / the slower peer (goal: 1.5 or
//            less); peak RSS goal: under 300 MB.
//   lookups  the full-size set (scale 1, lean shape) built once by
//            RefreshFromLocal in a child process (build time, peak RSS and
//            index size printed; the index is kept and reused while the
//            set is the same), then MatchRelease, Artist and ArtistByID,
//            each on 10,000 keys drawn from the model that wrote the set:
//            p50 and p99 (goal: p99 1 ms or less), then the query plan of
//            each lookup statement.
//
//   discogs_dataset_bench [ingest] [lookups]   (default: both)
//
// The generated sets, the TSV and the index live in
// $ORVANE_DISCOGS_BENCH_DATA (default: orvane-discogs-bench in the system's
// temporary folder); sets already written are reused.
// $ORVANE_DISCOGS_BENCH_KEYS (a number) draws other lookup keys;
// $ORVANE_DISCOGS_BENCH_SCALE (default 1) shrinks the lookups' set, to try
// the benchmark out (the goals are for scale 1).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "base/sync.h"
#include "dataset_bench.h"
#include "discogs_refdata.h"
#include "discogsds/lookups.h"
#include "discogsds/schema.h"
#include "discogsds/store.h"
#include "dumpingest/stream.h"
#include "textnorm/textnorm.h"

namespace {

namespace fs = std::filesystem;
namespace discogs = orvane::bench::discogs;
namespace discogsds = orvane::discogsds;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::dataset::ChildRun;
using orvane::bench::dataset::Clock;
using orvane::bench::dataset::countRows;
using orvane::bench::dataset::envOr;
using orvane::bench::dataset::LookupTimes;
using orvane::bench::dataset::median;
using orvane::bench::dataset::readFile;
using orvane::bench::dataset::removeIndex;
using orvane::bench::dataset::runChild;
using orvane::bench::dataset::seconds;
using orvane::bench::dataset::shellQuote;
using orvane::bench::dataset::timeEach;

constexpr uint64_t kSeed = discogs::kDefaultSeed;
constexpr int64_t kIngestReleases = 2'000'000;
constexpr int64_t kOtherElements = 100;
constexpr int kRounds = 3;
constexpr int kLookupKeys = 10'000;

std::string dataRoot() {
  return envOr("ORVANE_DISCOGS_BENCH_DATA",
               (fs::temp_directory_path() / "orvane-discogs-bench").string());
}

// Writes the set into dir unless a finished one is there (its marker
// names the model and what was asked).
bool ensureSet(const std::string& dir, const discogs::Model& model,
               const discogs::WriteOptions& opts) {
  const std::string marker = dir + "/" + std::string(discogs::kSetMarker);
  const std::string want = discogs::SetStamp(model, opts);
  if (readFile(marker) == want) return true;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::printf("writing %s ...\n", dir.c_str());
  std::fflush(stdout);
  const auto start = Clock::now();
  uint64_t bytes = 0;
  for (const discogs::FileOutcome& o : discogs::WriteSet(model, dir, opts)) {
    if (o.err) {
      std::fprintf(stderr, "discogs_dataset_bench: %s\n", o.err.message().c_str());
      return false;
    }
    std::printf("  %-36s %10lld elements %9.1f MB xml %8.1f MB\n", o.file.c_str(),
                static_cast<long long>(o.elements), o.xmlBytes / 1e6, o.bytes / 1e6);
    bytes += o.bytes;
  }
  std::printf("  written in %.1f s, %.2f GB on disk\n", seconds(Clock::now() - start), bytes / 1e9);
  std::ofstream(marker) << want;
  return true;
}

// ---- a build in a child process ----

struct BuildRun {
  bool ok = false;
  double releases = -1;  // the masters' "ingested" log line to the releases'
  double ingest = -1;    // RefreshFromLocal's start to the releases' line
  double refresh = 0;    // the whole RefreshFromLocal
  long maxRSSKiB = 0;
};

// What the child reports through its pipe.
struct BuildMarks {
  int64_t mastersNs = -1;
  int64_t releasesNs = -1;
  int64_t refreshNs = -1;
  int ok = 0;
};

// Runs RefreshFromLocal of a fresh index at indexPath over dumpDir with
// the given parse workers in a child process, its log in logPath. Called
// while this process runs no other thread, so the child may do anything.
BuildRun buildInChild(const std::string& indexPath, const std::string& dumpDir, int workers,
                      const std::string& logPath) {
  BuildRun run;
  removeIndex(indexPath);
  int fds[2];
  if (::pipe(fds) != 0) return run;
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::close(fds[0]);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) ::dup2(log, 2);
    BuildMarks marks;
    std::atomic<int64_t> masters{-1}, releases{-1};
    const auto t0 = Clock::now();
    orvane::base::SetLogHook([&](std::string_view line) {
      if (line.find("ingested") == std::string_view::npos) return;
      const int64_t at = (Clock::now() - t0).count();
      if (line.find("discogsds: masters") != std::string_view::npos) masters = at;
      if (line.find("discogsds: releases") != std::string_view::npos) releases = at;
    });
    discogsds::StoreOptions opts;
    opts.workers = workers;
    auto store = discogsds::Store::Open(indexPath, dumpDir, opts);
    const Error err = store->RefreshFromLocal(Context::Background());
    marks.refreshNs = (Clock::now() - t0).count();
    orvane::base::SetLogHook({});
    if (err) std::fprintf(stderr, "discogs_dataset_bench: refresh: %s\n", err.message().c_str());
    (void)store->Close();
    marks.mastersNs = masters;
    marks.releasesNs = releases;
    marks.ok = err ? 0 : 1;
    const bool sent = ::write(fds[1], &marks, sizeof marks) == sizeof marks;
    std::fflush(stderr);
    ::_exit(sent && marks.ok ? 0 : 1);
  }
  ::close(fds[1]);
  BuildMarks marks;
  const bool got = ::read(fds[0], &marks, sizeof marks) == sizeof marks;
  ::close(fds[0]);
  const ChildRun child = orvane::bench::dataset::waitChild(pid, start);
  run.maxRSSKiB = child.maxRSSKiB;
  if (!got || !child.ok || marks.releasesNs < 0 || marks.mastersNs < 0) return run;
  auto secs = [](int64_t ns) { return seconds(Clock::duration(ns)); };
  run.releases = secs(marks.releasesNs - marks.mastersNs);
  run.ingest = secs(marks.releasesNs);
  run.refresh = secs(marks.refreshNs);
  run.ok = true;
  return run;
}

// Prints the lines of a build log that tell what it did.
void printBuildLog(const std::string& logPath) {
  std::ifstream in(logPath);
  for (std::string line; std::getline(in, line);) {
    if (line.find("ingested") != std::string::npos || line.find("skipped") != std::string::npos ||
        line.find("built") != std::string::npos || line.find("rror") != std::string::npos ||
        line.find("bench") != std::string::npos) {
      std::printf("  | %s\n", line.c_str());
    }
  }
}

// ---- ingest ----

void appendJoined(std::string& out, const std::vector<std::string_view>& items) {
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += ';';
    out += items[k];
  }
}

void appendReleaseRow(const discogs::Release& r, std::string& out) {
  using orvane::textnorm::Norm;
  const std::string artist = r.artistText();
  out += std::to_string(r.id);
  out += '\t';
  out += std::to_string(r.masterID);
  out += '\t';
  out += r.title;
  out += '\t';
  out += Norm(r.title);
  out += '\t';
  out += std::to_string(r.year);
  out += '\t';
  out += r.country;
  out += '\t';
  out += artist;
  out += '\t';
  out += Norm(artist);
  out += '\t';
  if (!r.labels.empty()) out += r.labels[0].name;
  out += '\t';
  if (!r.labels.empty()) out += r.labels[0].catno;
  out += '\t';
  appendJoined(out, r.genres);
  out += '\t';
  appendJoined(out, r.styles);
  out += '\t';
  out += std::to_string(r.tracks);
  out += '\n';
}

bool ensureTSV(const std::string& path, const discogs::Model& model) {
  const std::string marker = path + ".complete";
  const std::string want = discogs::SetStamp(model, {});
  if (readFile(marker) == want) return true;
  std::printf("writing %s ...\n", path.c_str());
  std::fflush(stdout);
  const auto start = Clock::now();
  constexpr int64_t kPerChunk = 20'000;
  const int64_t n = model.counts().releases;
  auto got = discogs::WriteChunksInOrder(
      path, (n + kPerChunk - 1) / kPerChunk, orvane::base::AvailableCPUs(),
      [&](int64_t c) -> orvane::base::Result<std::string> {
        std::string out;
        for (int64_t i = c * kPerChunk; i < std::min(n, (c + 1) * kPerChunk); ++i) {
          const discogs::Release r = model.release(i);
          if (r.title.find_first_not_of(" \t\r\n") == std::string::npos) continue;
          appendReleaseRow(r, out);
        }
        return out;
      });
  if (!got) {
    std::fprintf(stderr, "discogs_dataset_bench: %s\n", got.error().message().c_str());
    return false;
  }
  std::printf("  written in %.1f s, %.1f MB\n", seconds(Clock::now() - start), got->bytes / 1e6);
  std::ofstream(marker) << want;
  return true;
}

// .import of the TSV into the index's tables, with the build's pragmas.
ChildRun sqliteImport(const std::string& tsv, const std::string& work) {
  return orvane::bench::dataset::sqliteImport(work,
                                              "PRAGMA journal_mode=OFF;\n"
                                              "PRAGMA synchronous=OFF;\n"
                                              "PRAGMA cache_size=-65536;\n" +
                                                  std::string(discogsds::kCreateTablesSQL) +
                                                  ".mode ascii\n"
                                                  ".separator \"\\t\" \"\\n\"\n"
                                                  ".import " +
                                                  shellQuote(tsv) + " releases\n");
}

int buildWorkers() { return orvane::dumpingest::DefaultWorkers(); }

bool benchIngest(const std::string& root) {
  const int64_t releases = std::max<int64_t>(
      1000,
      std::strtoll(envOr("ORVANE_DISCOGS_BENCH_RELEASES", std::to_string(kIngestReleases)).c_str(),
                   nullptr, 10));
  const std::string dir = root + "/ingest-" + std::to_string(releases);
  const std::string dump = dir + "/discogs";
  // The model's other counts in the published proportions, so the
  // releases credit artists, labels and masters as a full set's do; the
  // other files hold only their first elements.
  discogs::Counts counts =
      discogs::CountsAt(static_cast<double>(releases) / discogs::kReleasesAtScale1);
  counts.releases = releases;
  const discogs::Model model(counts, discogs::Shape::kReal, kSeed);
  discogs::WriteOptions opts;
  opts.limits = {kOtherElements, kOtherElements, kOtherElements, -1};
  if (!ensureSet(dump, model, opts)) return false;
  const std::string tsv = dir + "/releases.tsv";
  if (!ensureTSV(tsv, model)) return false;
  const std::string file = dump + "/" + discogs::FileName(opts.date, "releases");
  const std::string work = root + "/ingest-work";
  fs::create_directories(work);
  const std::string index = work + "/discogs.db";
  const int wide = buildWorkers();
  struct Series {
    std::vector<double> releases, ingest, refresh;
    long maxRSSKiB = 0;
    void add(const BuildRun& b) {
      releases.push_back(b.releases);
      ingest.push_back(b.ingest);
      refresh.push_back(b.refresh);
      maxRSSKiB = std::max(maxRSSKiB, b.maxRSSKiB);
    }
  };
  Series one, many;
  std::vector<double> import, floor;
  int64_t rows = -1;
  std::printf("releases ingest, %lld releases (%.2f GB gzip), W=1 and W=%d (of %d CPUs):\n",
              static_cast<long long>(releases), fs::file_size(file) / 1e9, wide,
              orvane::base::AvailableCPUs());
  for (int round = 1; round <= kRounds; ++round) {
    const BuildRun a = buildInChild(index, dump, 1, work + "/build-w1.log");
    if (a.ok && round == 1) rows = countRows(index, "releases");
    const BuildRun b = buildInChild(index, dump, wide, work + "/build-wn.log");
    const ChildRun i = sqliteImport(tsv, work);
    const ChildRun f = runChild({"sh", "-c", "zcat " + shellQuote(file) + " | wc -c"}, {},
                                work + "/floor.out", "");
    if (!a.ok || !b.ok || !i.ok || !f.ok) {
      std::fprintf(stderr,
                   "discogs_dataset_bench: ingest round %d failed (W=1 %d, W=%d %d, .import %d, "
                   "zcat %d; see %s)\n",
                   round, a.ok, wide, b.ok, i.ok, f.ok, work.c_str());
      if (!a.ok) printBuildLog(work + "/build-w1.log");
      if (!b.ok) printBuildLog(work + "/build-wn.log");
      return false;
    }
    std::printf(
        "round %d: W=1 %.2f s (RSS %.0f MB), W=%d %.2f s (RSS %.0f MB), .import %.2f s, "
        "zcat|wc %.2f s\n",
        round, a.releases, a.maxRSSKiB / 1024.0, wide, b.releases, b.maxRSSKiB / 1024.0, i.seconds,
        f.seconds);
    std::fflush(stdout);
    one.add(a);
    many.add(b);
    import.push_back(i.seconds);
    floor.push_back(f.seconds);
  }
  printBuildLog(work + "/build-wn.log");
  const double mi = median(import), mf = median(floor), slower = std::max(mi, mf);
  std::printf("medians of %d (releases: the masters' ingested line to the releases'):\n", kRounds);
  std::printf(
      "  releases ingest W=1                %8.2f s  (from Refresh start %.2f s, whole %.2f s)\n",
      median(one.releases), median(one.ingest), median(one.refresh));
  std::printf(
      "  releases ingest W=%-2d               %8.2f s  (from Refresh start %.2f s, whole %.2f s)\n",
      wide, median(many.releases), median(many.ingest), median(many.refresh));
  std::printf("  sqlite3 .import of the TSV         %8.2f s  (%lld rows; index %lld rows)\n", mi,
              static_cast<long long>(countRows(work + "/import.db", "releases")),
              static_cast<long long>(rows));
  std::printf("  zcat | wc -c                       %8.2f s\n", mf);
  std::printf("  W=%d / slower peer                 %8.2fx  (goal <= 1.5x)\n", wide,
              median(many.releases) / slower);
  std::printf("  W=1 / slower peer                  %8.2fx\n", median(one.releases) / slower);
  std::printf(
      "  W=%d / .import                     %8.2fx  (.import parses and computes nothing)\n", wide,
      median(many.releases) / mi);
  std::printf(
      "  peak RSS of a build                %8.1f MB (W=1), %.1f MB (W=%d)  (goal < 300 MB)\n",
      one.maxRSSKiB / 1024.0, many.maxRSSKiB / 1024.0, wide);
  removeIndex(index);
  removeIndex(work + "/import.db");
  return true;
}

// ---- lookups ----

bool benchLookups(const std::string& root) {
  const double scale = std::atof(envOr("ORVANE_DISCOGS_BENCH_SCALE", "1").c_str());
  if (scale <= 0) {
    std::fprintf(stderr, "discogs_dataset_bench: $ORVANE_DISCOGS_BENCH_SCALE: not a scale\n");
    return false;
  }
  const std::string dump =
      root + (scale == 1 ? "/full" : "/scale-" + std::to_string(scale)) + "/discogs";
  const discogs::Model model(discogs::CountsAt(scale), discogs::Shape::kLean, kSeed);
  const discogs::WriteOptions opts;
  if (!ensureSet(dump, model, opts)) return false;
  const std::string work = fs::path(dump).parent_path().string() + "/index";
  fs::create_directories(work);
  const std::string index = work + "/discogs.db";
  // The index is reused while its marker names this set; the marker keeps
  // the figures of the build that made it.
  const std::string marker = work + "/.built";
  const std::string stamp = discogs::SetStamp(model, opts);
  std::string built = readFile(marker);
  if (!built.starts_with(stamp) || !fs::exists(index)) {
    std::printf("building %s (W=%d) ...\n", index.c_str(), buildWorkers());
    const BuildRun b = buildInChild(index, dump, buildWorkers(), work + "/build.log");
    printBuildLog(work + "/build.log");
    if (!b.ok) {
      std::fprintf(stderr, "discogs_dataset_bench: the index build failed (see %s/build.log)\n",
                   work.c_str());
      return false;
    }
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "built in %.1f s (releases ingest %.1f s), peak RSS %.1f MB", b.refresh,
                  b.releases, b.maxRSSKiB / 1024.0);
    built = stamp + figures;
    std::ofstream(marker) << built;
  }
  std::error_code ec;
  const auto size = fs::file_size(index, ec);
  std::printf("index of the scale-%g set: %s, %.2f GB\n", scale, built.substr(stamp.size()).c_str(),
              ec ? 0.0 : size / 1e9);

  auto store = discogsds::Store::Open(index, dump);
  if (!store->Ready()) {
    std::fprintf(stderr, "discogs_dataset_bench: %s: no ready index\n", index.c_str());
    return false;
  }
  for (const auto& [table, n] : store->Status().rowCounts) {
    std::printf("  %-10s %12lld rows\n", table.c_str(), static_cast<long long>(n));
  }
  // The keys are the same every run unless $ORVANE_DISCOGS_BENCH_KEYS names
  // another draw: a repeated run finds the same pages in the file cache.
  const uint64_t draw = std::strtoull(envOr("ORVANE_DISCOGS_BENCH_KEYS", "0").c_str(), nullptr, 10);
  std::mt19937_64 rng(kSeed + draw);
  const discogs::Counts& c = model.counts();
  struct AlbumKey {
    std::string artist;
    std::string title;
    int64_t year;
    int64_t tracks;
  };
  std::vector<AlbumKey> albums;
  std::vector<std::string> names;
  std::vector<int64_t> ids;
  for (int k = 0; k < kLookupKeys; ++k) {
    const discogs::Release r = model.release(static_cast<int64_t>(rng() % c.releases));
    // A quarter of the albums are asked without a year.
    albums.push_back({r.artistText(), r.title, k % 4 == 0 ? 0 : r.year, r.tracks});
    names.push_back(model.artistName(static_cast<int64_t>(rng() % c.artists)));
    ids.push_back(discogs::Model::ArtistID(static_cast<int64_t>(rng() % c.artists)));
  }
  const Context ctx = Context::Background();
  std::vector<LookupTimes> all;
  all.push_back(timeEach(
      "MatchRelease", kLookupKeys,
      [&](int i) {
        const AlbumKey& a = albums[i];
        return store->MatchRelease(ctx, a.artist, a.title, a.year, a.tracks).has_value();
      },
      [&](int i) {
        const AlbumKey& a = albums[i];
        return "\"" + a.artist + "\" \"" + a.title + "\" " + std::to_string(a.year) + " " +
               std::to_string(a.tracks);
      }));
  all.push_back(timeEach(
      "Artist", kLookupKeys, [&](int i) { return store->Artist(ctx, names[i]).has_value(); },
      [&](int i) { return "\"" + names[i] + "\""; }));
  all.push_back(timeEach(
      "ArtistByID", kLookupKeys, [&](int i) { return store->ArtistByID(ctx, ids[i]).has_value(); },
      [&](int i) { return std::to_string(ids[i]); }));
  std::printf(
      "lookups on the scale-%g index, %d keys each (draw %llu; microseconds, total in "
      "seconds):\n",
      scale, kLookupKeys, static_cast<unsigned long long>(draw));
  (void)orvane::bench::dataset::printLookups(all, kLookupKeys);
  (void)store->Close();

  return orvane::bench::dataset::printQueryPlans("discogs_dataset_bench", index,
                                                 discogsds::discogsLookupStatements());
}

}  // namespace

int main(int argc, char** argv) {
  bool ingest = false, lookups = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "ingest") {
      ingest = true;
    } else if (arg == "lookups") {
      lookups = true;
    } else {
      std::fprintf(stderr, "usage: discogs_dataset_bench [ingest] [lookups]\n");
      return 2;
    }
  }
  if (!ingest && !lookups) ingest = lookups = true;
  const std::string root = dataRoot();
  fs::create_directories(root);
  bool ok = true;
  if (ingest) ok = benchIngest(root) && ok;
  if (lookups) ok = benchLookups(root) && ok;
  return ok ? 0 : 1;
}
