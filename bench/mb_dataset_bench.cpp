// The MusicBrainz index on synthetic dump sets (mb_refdata.h):
//   ingest   a set of 500,000 releases in the published shape (about
//            12 KB a line, 11 tracks on average;
//            $ORVANE_MB_BENCH_RELEASES sets another count), the other
//            archives in proportion. The release ingest alone
//            (ingestReleases into a fresh database made by the index's
//            table script, with the build's pragmas) in a child process
//            (this program run again) with 1 parse worker and with CPUs - 2
//            (the CPUs this process may run on). Peak RSS is the child's
//            own (VmHWM) and that of the xz it reads through; the goals
//            take their sum. Beside it, in the same rounds: the floor
//            `xz -dc -T0 release.tar.xz | tar -xOf - mbdump/release | wc -l`
//            and sqlite3's `.import` of the same release and track rows as
//            TSV (written once from the model) into the same tables with
//            the same pragmas. Three alternating rounds, medians, and the
//            ratio ingest at CPUs - 2 / the slower peer (goal: 1.5 or less);
//            peak RSS goal: under 300 MB. Then the ingest of a set of 50,000
//            releases one of which is a line of 100 MiB
//            ($ORVANE_MB_BENCH_HUGE_MIB; 0 leaves it out): peak RSS goal
//            under 600 MB.
//   upgrade  the ingest's set built once by RefreshFromLocal (schema "6"),
//            and a copy brought to schema "5" by SQL (release_groups
//            without first_release_date, meta schema "5"); then, three
//            alternating rounds on fresh copies, RefreshFromLocal on the
//            "5" copy (the upgrade to "6", which reads the release-group
//            archive) beside RefreshFromLocal on the "6" copy (a full
//            build), each in a child process; medians.
//   full     the full-size set (5,000,000 releases, 55M tracks, lean lines;
//            $ORVANE_MB_BENCH_FULL_RELEASES sets another count to try it
//            out) built once by RefreshFromLocal in a child process into
//            $ORVANE_MB_BENCH_DATA/full/musicbrainz.db (reused while it is
//            ready and its marker names the set); build time, peak RSS and
//            index size printed. The index stays for the lookup benchmarks.
//
//   mb_dataset_bench [ingest] [upgrade] [full]   (default: ingest upgrade)
//
// The generated sets, the TSV and the work files live in
// $ORVANE_MB_BENCH_DATA (default /work/bench-cache/mb); sets already
// written are reused. xz and tar are found on PATH. Pin it to the CPUs it
// may use (taskset): the parse workers, xz and sqlite3 count those.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "base/sync.h"
#include "dataset_bench.h"
#include "discogs_refdata.h"
#include "dumpingest/stream.h"
#include "mb_refdata.h"
#include "mbds/build.h"
#include "mbds/schema.h"
#include "mbds/store.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "textnorm/textnorm.h"

namespace {

namespace fs = std::filesystem;
namespace mb = orvane::bench::mb;
namespace mbds = orvane::mbds;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using namespace orvane::bench::dataset;

constexpr uint64_t kSeed = mb::kDefaultSeed;
constexpr int64_t kIngestReleases = 500'000;
constexpr int64_t kHugeSetReleases = 50'000;
constexpr int64_t kHugeMiB = 100;
constexpr int kRounds = 3;
constexpr const char* kProgram = "mb_dataset_bench";

int64_t envCount(const char* name, int64_t fallback) {
  return std::strtoll(envOr(name, std::to_string(fallback)).c_str(), nullptr, 10);
}

mbds::Tools tools() { return mbds::testing::SystemTools(); }

int wideWorkers() { return orvane::dumpingest::DefaultWorkers(); }

double megabytes(long kib) { return static_cast<double>(kib) / 1024.0; }

// Writes the set into dir unless a finished one is there (its marker
// names the model and what was asked); prints what the writing took.
bool ensureSet(const std::string& dir, const mb::Model& model, const mb::WriteOptions& opts) {
  const std::string marker = dir + "/" + std::string(mb::kSetMarker);
  const std::string want = mb::SetStamp(model, opts);
  if (readFile(marker) == want) return true;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::printf("writing %s ...\n", dir.c_str());
  std::fflush(stdout);
  const auto start = Clock::now();
  uint64_t bytes = 0, json = 0;
  for (const mb::ArchiveOutcome& o : mb::WriteSet(model, dir, opts)) {
    if (o.err) {
      std::fprintf(stderr, "%s: %s\n", kProgram, o.err.message().c_str());
      return false;
    }
    std::printf("  %-22s %10lld lines %9.1f MB json %8.1f MB xz %7.1f s\n", o.file.c_str(),
                static_cast<long long>(o.lines), o.jsonBytes / 1e6, o.bytes / 1e6, o.seconds);
    bytes += o.bytes;
    json += o.jsonBytes;
  }
  std::printf("  written in %.1f s, %.2f GB on disk (%.2f GB of JSON in temporary files)\n",
              seconds(Clock::now() - start), bytes / 1e9, json / 1e9);
  std::ofstream(marker) << want;
  return true;
}

// ---- children: this program run again ----

// A value a child printed on its standard output ("seconds 1.5 peak
// 123"); -1 when it is missing.
double childValue(const std::string& out, std::string_view key) {
  const auto at = out.find(std::string(key) + " ");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + key.size() + 1);
}

// This process's peak RSS since it started its program (VmHWM). wait4's
// ru_maxrss is no use for a child started from this process: exec keeps
// the high-water mark of the image it replaces, a copy of this process,
// whose generation of a set may have been larger than the child.
long peakRSSKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The peak RSS of this process's largest child that has been waited for
// (the decompressor of an archive).
long childrenPeakRSSKiB() {
  struct rusage usage {};
  return ::getrusage(RUSAGE_CHILDREN, &usage) == 0 ? usage.ru_maxrss : -1;
}

// Peak RSS of a run: of the process, and of the xz (or tar) it read the
// archives through; the goals take their sum.
struct Peak {
  long ownKiB = 0;
  long xzKiB = 0;
  long sumKiB() const { return ownKiB + xzKiB; }
  void max(const Peak& p) {
    ownKiB = std::max(ownKiB, p.ownKiB);
    xzKiB = std::max(xzKiB, p.xzKiB);
  }
  // "146.2 MB + xz 40.1 MB"
  std::string text() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB + xz %.1f MB", megabytes(ownKiB), megabytes(xzKiB));
    return buf;
  }
};

struct Run {
  bool ok = false;
  double seconds = -1;  // what the child timed
  double wall = 0;      // the whole child
  Peak peak;
};

Run runSelf(const std::vector<std::string>& args, const std::string& work,
            const std::string& name) {
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = work + "/" + name + ".out";
  const ChildRun c = runChild(argv, {}, out, work + "/" + name + ".log");
  const std::string printed = readFile(out);
  Run r;
  r.wall = c.seconds;
  r.seconds = childValue(printed, "seconds");
  r.peak.ownKiB = static_cast<long>(childValue(printed, "peak"));
  r.peak.xzKiB = static_cast<long>(childValue(printed, "xz"));
  r.ok = c.ok && r.seconds >= 0 && r.peak.ownKiB > 0;
  return r;
}

// The release ingest into a fresh database at dbPath.
int childIngest(const std::string& archive, const std::string& dbPath, int workers) {
  removeIndex(dbPath);
  const Context ctx = Context::Background();
  sql::ConnOptions o;
  o.filename = dbPath;
  auto conn = sql::Conn::Open(o);
  if (!conn) {
    std::fprintf(stderr, "%s: %s\n", kProgram, conn.error().message().c_str());
    return 1;
  }
  for (std::string_view s :
       {std::string_view("PRAGMA journal_mode=OFF"), std::string_view("PRAGMA synchronous=OFF"),
        std::string_view("PRAGMA cache_size=-65536"), mbds::kCreateTablesSQL}) {
    if (Error err = (*conn)->ExecScript(ctx, s)) {
      std::fprintf(stderr, "%s: %s\n", kProgram, err.message().c_str());
      return 1;
    }
  }
  mbds::BuildOptions opts;
  opts.workers = workers;
  opts.tools = tools();
  const auto start = Clock::now();
  Error err = mbds::ingestReleases(ctx, **conn, archive, opts);
  const double took = seconds(Clock::now() - start);
  if (!err) err = (*conn)->Close();
  if (err) {
    std::fprintf(stderr, "%s: ingest: %s\n", kProgram, err.message().c_str());
    return 1;
  }
  std::printf("seconds %.6f peak %ld xz %ld\n", took, peakRSSKiB(), childrenPeakRSSKiB());
  return 0;
}

// RefreshFromLocal of the index at indexPath over dumpDir.
int childRefresh(const std::string& indexPath, const std::string& dumpDir, int workers) {
  // The sorts of the index builds go beside the index, as the command
  // line's builds put them in the data directory.
  (void)sql::SetTempDirectory(fs::path(indexPath).parent_path().string());
  mbds::StoreOptions opts;
  opts.workers = workers;
  opts.tools = tools();
  auto store = mbds::Store::Open(indexPath, dumpDir, opts);
  const auto start = Clock::now();
  Error err = store->RefreshFromLocal(Context::Background());
  const double took = seconds(Clock::now() - start);
  const std::string schema = store->Status().schema;
  if (Error closed = store->Close(); !err) err = closed;
  if (err) {
    std::fprintf(stderr, "%s: refresh: %s\n", kProgram, err.message().c_str());
    return 1;
  }
  std::printf("seconds %.6f peak %ld xz %ld schema %s\n", took, peakRSSKiB(), childrenPeakRSSKiB(),
              schema.c_str());
  return 0;
}

// Prints the lines of a child's log that tell what it did.
void printLog(const std::string& logPath) {
  std::ifstream in(logPath);
  for (std::string line; std::getline(in, line);) {
    if (line.find("ingested") != std::string::npos || line.find("skipped") != std::string::npos ||
        line.find("built") != std::string::npos || line.find("upgraded") != std::string::npos ||
        line.find("matched") != std::string::npos || line.find("rror") != std::string::npos ||
        line.find(kProgram) != std::string::npos) {
      std::printf("  | %s\n", line.c_str());
    }
  }
}

// ---- ingest ----

// The TSV rows of the releases and tracks tables, as the index fills them.
void appendReleaseRow(const mb::Release& r, std::string& out) {
  using orvane::textnorm::Norm;
  const std::string artist = mb::CreditText(r.credits);
  for (const std::string* s : {&r.id, &r.releaseGroupID, &r.title}) {
    out += *s;
    out += '\t';
  }
  out += Norm(r.title);
  out += '\t';
  out += artist;
  out += '\t';
  out += Norm(artist);
  out += '\t';
  out += std::to_string(r.year);
  out += '\t';
  out += r.country;
  out += '\t';
  out += std::to_string(r.tracks);
  out += '\t';
  out += r.label;
  out += '\t';
  out += r.catalogNumber;
  out += '\n';
}

void appendTrackRows(const mb::Model& model, const mb::Release& r, std::string& out) {
  for (const mb::Track& t : model.tracks(r)) {
    out += r.id;
    out += '\t';
    out += std::to_string(t.disc);
    out += '\t';
    out += std::to_string(t.pos);
    out += '\t';
    out += t.title;
    out += '\t';
    out += std::to_string(t.length > 0 ? t.length : t.recordingLength);
    out += '\t';
    out += t.recordingID;
    out += '\n';
  }
}

bool ensureTSV(const std::string& path, const mb::Model& model, bool tracks) {
  const std::string marker = path + ".complete";
  const std::string want = mb::SetStamp(model, {});
  if (readFile(marker) == want) return true;
  std::printf("writing %s ...\n", path.c_str());
  std::fflush(stdout);
  const auto start = Clock::now();
  constexpr int64_t kPerChunk = 5'000;
  const int64_t n = model.counts().releases;
  auto got = orvane::bench::discogs::WriteChunksInOrder(
      path, (n + kPerChunk - 1) / kPerChunk, orvane::base::AvailableCPUs(),
      [&](int64_t c) -> orvane::base::Result<std::string> {
        std::string out;
        for (int64_t i = c * kPerChunk; i < std::min(n, (c + 1) * kPerChunk); ++i) {
          const mb::Release r = model.release(i);
          if (tracks) {
            appendTrackRows(model, r, out);
          } else {
            appendReleaseRow(r, out);
          }
        }
        return out;
      });
  if (!got) {
    std::fprintf(stderr, "%s: %s\n", kProgram, got.error().message().c_str());
    return false;
  }
  std::printf("  written in %.1f s, %.1f MB\n", seconds(Clock::now() - start), got->bytes / 1e6);
  std::ofstream(marker) << want;
  return true;
}

// .import of both TSV files into the index's tables, with the build's
// pragmas.
ChildRun sqliteImport(const std::string& releases, const std::string& tracks,
                      const std::string& work) {
  return orvane::bench::dataset::sqliteImport(
      work, "PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\nPRAGMA cache_size=-65536;\n" +
                std::string(mbds::kCreateTablesSQL) +
                "\n.mode ascii\n.separator \"\\t\" \"\\n\"\n.import " + shellQuote(releases) +
                " releases\n.import " + shellQuote(tracks) + " tracks\n");
}

// The model of the ingest's set: n releases in the published shape, the
// other entities in proportion.
mb::Model ingestModel(int64_t releases, int64_t hugeBytes = 0) {
  return mb::Model(mb::CountsFor(releases), mb::Shape::kReal, kSeed, hugeBytes);
}

int64_t ingestReleaseCount() {
  return std::max<int64_t>(1000, envCount("ORVANE_MB_BENCH_RELEASES", kIngestReleases));
}

std::string ingestDir(const std::string& root, int64_t releases) {
  return root + "/ingest-" + std::to_string(releases);
}

bool benchHugeLine(const std::string& root, const std::string& work) {
  const int64_t mib = envCount("ORVANE_MB_BENCH_HUGE_MIB", kHugeMiB);
  if (mib <= 0) return true;
  const int64_t releases = std::min(ingestReleaseCount(), kHugeSetReleases);
  const std::string dump =
      root + "/huge-" + std::to_string(releases) + "-" + std::to_string(mib) + "/musicbrainz";
  const mb::Model model = ingestModel(releases, mib << 20);
  if (!ensureSet(dump, model, {})) return false;
  const std::string archive = dump + "/release.tar.xz";
  const std::string db = work + "/huge.db";
  const int wide = wideWorkers();
  std::printf("release ingest with one line of %lld MiB (release %lld of %lld, %lld tracks):\n",
              static_cast<long long>(mib), static_cast<long long>(model.hugeIndex()),
              static_cast<long long>(releases),
              static_cast<long long>(model.release(model.hugeIndex()).tracks));
  for (int workers : {1, wide}) {
    const Run r = runSelf({"--child-ingest", archive, db, std::to_string(workers)}, work, "huge");
    if (!r.ok) {
      std::fprintf(stderr, "%s: the ingest with the huge line failed (W=%d)\n", kProgram, workers);
      printLog(work + "/huge.log");
      return false;
    }
    std::printf("  W=%-2d %8.2f s, peak RSS %s  (goal < 600 MB: %s), %lld tracks rows\n", workers,
                r.seconds, r.peak.text().c_str(), megabytes(r.peak.sumKiB()) < 600 ? "yes" : "NO",
                static_cast<long long>(countRows(db, "tracks")));
  }
  removeIndex(db);
  return true;
}

bool benchIngest(const std::string& root) {
  const int64_t releases = ingestReleaseCount();
  const std::string dir = ingestDir(root, releases);
  const std::string dump = dir + "/musicbrainz";
  const mb::Model model = ingestModel(releases);
  if (!ensureSet(dump, model, {})) return false;
  const std::string releasesTSV = dir + "/releases.tsv";
  const std::string tracksTSV = dir + "/tracks.tsv";
  if (!ensureTSV(releasesTSV, model, false) || !ensureTSV(tracksTSV, model, true)) return false;
  const std::string archive = dump + "/release.tar.xz";
  const std::string work = root + "/ingest-work";
  fs::create_directories(work);
  const std::string db = work + "/releases.db";
  const int wide = wideWorkers();
  struct Series {
    std::vector<double> seconds;
    Peak peak;
    // The whole child, as the peers are timed (start, tables and close
    // included).
    void add(const Run& r) {
      seconds.push_back(r.wall);
      peak.max(r.peak);
    }
  };
  Series one, many;
  std::vector<double> import, floor;
  int64_t rows = -1, tracks = -1;
  std::printf("release ingest, %lld releases (%.2f GB xz), W=1 and W=%d (of %d CPUs):\n",
              static_cast<long long>(releases), fs::file_size(archive) / 1e9, wide,
              orvane::base::AvailableCPUs());
  for (int round = 1; round <= kRounds; ++round) {
    const Run a = runSelf({"--child-ingest", archive, db, "1"}, work, "ingest-w1");
    if (a.ok && round == 1) {
      rows = countRows(db, "releases");
      tracks = countRows(db, "tracks");
    }
    const Run b = runSelf({"--child-ingest", archive, db, std::to_string(wide)}, work, "ingest-wn");
    const ChildRun i = sqliteImport(releasesTSV, tracksTSV, work);
    const ChildRun f = runChild(
        {"sh", "-c", "xz -dc -T0 " + shellQuote(archive) + " | tar -xOf - mbdump/release | wc -l"},
        {}, work + "/floor.out", "");
    if (!a.ok || !b.ok || !i.ok || !f.ok) {
      std::fprintf(stderr,
                   "%s: ingest round %d failed (W=1 %d, W=%d %d, .import %d, floor %d; see %s)\n",
                   kProgram, round, a.ok, wide, b.ok, i.ok, f.ok, work.c_str());
      if (!a.ok) printLog(work + "/ingest-w1.log");
      if (!b.ok) printLog(work + "/ingest-wn.log");
      return false;
    }
    std::printf(
        "round %d: W=1 %.2f s (RSS %s), W=%d %.2f s (RSS %s), .import %.2f s, "
        "xz|tar|wc %.2f s\n",
        round, a.wall, a.peak.text().c_str(), wide, b.wall, b.peak.text().c_str(), i.seconds,
        f.seconds);
    std::fflush(stdout);
    one.add(a);
    many.add(b);
    import.push_back(i.seconds);
    floor.push_back(f.seconds);
  }
  printLog(work + "/ingest-wn.log");
  // The peers must have done the same work: the same rows, the same lines.
  const int64_t importedReleases = countRows(work + "/import.db", "releases");
  const int64_t importedTracks = countRows(work + "/import.db", "tracks");
  const int64_t floorLines = std::atoll(readFile(work + "/floor.out").c_str());
  if (rows != releases || importedReleases != rows || importedTracks != tracks ||
      floorLines != releases || !readFile(work + "/import.err").empty()) {
    std::fprintf(stderr,
                 "%s: the runs differ: ingest %lld releases, %lld tracks; .import %lld, %lld; "
                 "floor %lld lines (of %lld)\n",
                 kProgram, static_cast<long long>(rows), static_cast<long long>(tracks),
                 static_cast<long long>(importedReleases), static_cast<long long>(importedTracks),
                 static_cast<long long>(floorLines), static_cast<long long>(releases));
    return false;
  }
  const double mi = median(import), mf = median(floor), slower = std::max(mi, mf);
  const double ratio = median(many.seconds) / slower;
  std::printf("medians of %d:\n", kRounds);
  std::printf("  release ingest W=1                 %8.2f s\n", median(one.seconds));
  std::printf("  release ingest W=%-2d                %8.2f s  (%lld releases, %lld tracks)\n",
              wide, median(many.seconds), static_cast<long long>(rows),
              static_cast<long long>(tracks));
  std::printf("  sqlite3 .import of the TSV         %8.2f s  (%lld releases, %lld tracks)\n", mi,
              static_cast<long long>(importedReleases), static_cast<long long>(importedTracks));
  std::printf("  xz -dc -T0 | tar -xO | wc -l       %8.2f s  (%lld lines)\n", mf,
              static_cast<long long>(floorLines));
  std::printf("  W=%d / slower peer                 %8.2fx  (goal <= 1.5x: %s)\n", wide, ratio,
              ratio <= 1.5 ? "yes" : "NO");
  std::printf("  W=1 / slower peer                  %8.2fx\n", median(one.seconds) / slower);
  std::printf("  peak RSS of the ingest W=1         %s\n", one.peak.text().c_str());
  std::printf("  peak RSS of the ingest W=%-2d        %s  (goal < 300 MB: %s)\n", wide,
              many.peak.text().c_str(),
              megabytes(std::max(one.peak.sumKiB(), many.peak.sumKiB())) < 300 ? "yes" : "NO");
  std::fflush(stdout);
  removeIndex(db);
  removeIndex(work + "/import.db");
  return benchHugeLine(root, work);
}

// ---- upgrade ----

// Copies an index file (the work copies of the rounds).
bool copyIndex(const std::string& from, const std::string& to) {
  removeIndex(to);
  std::error_code ec;
  fs::copy_file(from, to, ec);
  if (ec) std::fprintf(stderr, "%s: copy %s: %s\n", kProgram, from.c_str(), ec.message().c_str());
  return !ec;
}

// Brings a full build's copy to schema "5": release_groups without
// first_release_date.
bool makeSchema5(const std::string& path) {
  sql::ConnOptions o;
  o.filename = path;
  auto conn = sql::Conn::Open(o);
  Error err = conn ? Error() : conn.error();
  if (!err) {
    err = (*conn)->ExecScript(Context::Background(),
                              "ALTER TABLE release_groups DROP COLUMN first_release_date;\n"
                              "UPDATE meta SET v='5' WHERE k='schema';\n"
                              "VACUUM;\n");
  }
  if (!err) err = (*conn)->Close();
  if (err) std::fprintf(stderr, "%s: schema 5: %s\n", kProgram, err.message().c_str());
  return !err;
}

bool benchUpgrade(const std::string& root) {
  const int64_t releases = ingestReleaseCount();
  const std::string dump = ingestDir(root, releases) + "/musicbrainz";
  if (!ensureSet(dump, ingestModel(releases), {})) return false;
  const std::string work = root + "/upgrade-work";
  fs::create_directories(work);
  const std::string base6 = work + "/base6.db", base5 = work + "/base5.db";
  const std::string index = work + "/musicbrainz.db";
  const int wide = wideWorkers();
  std::printf("upgrade 5 -> 6 beside a full build, %lld releases, W=%d:\n",
              static_cast<long long>(releases), wide);
  {
    removeIndex(base6);
    const Run b = runSelf({"--child-refresh", base6, dump, std::to_string(wide)}, work, "base");
    printLog(work + "/base.log");
    if (!b.ok) {
      std::fprintf(stderr, "%s: the full build failed (see %s/base.log)\n", kProgram, work.c_str());
      return false;
    }
    if (!copyIndex(base6, base5) || !makeSchema5(base5)) return false;
    std::printf("  base index built in %.1f s (%.2f GB); schema-5 copy %.2f GB\n", b.seconds,
                fs::file_size(base6) / 1e9, fs::file_size(base5) / 1e9);
  }
  std::vector<double> upgrade, full;
  Peak upgradeRSS, fullRSS;
  for (int round = 1; round <= kRounds; ++round) {
    if (!copyIndex(base5, index)) return false;
    const Run u = runSelf({"--child-refresh", index, dump, std::to_string(wide)}, work, "upgrade");
    const bool upgraded = readFile(work + "/upgrade.out").find("schema 6") != std::string::npos;
    if (!copyIndex(base6, index)) return false;
    const Run f = runSelf({"--child-refresh", index, dump, std::to_string(wide)}, work, "full");
    if (!u.ok || !upgraded || !f.ok) {
      std::fprintf(stderr, "%s: upgrade round %d failed (upgrade %d, schema 6 %d, full %d)\n",
                   kProgram, round, u.ok, upgraded, f.ok);
      printLog(work + "/upgrade.log");
      printLog(work + "/full.log");
      return false;
    }
    std::printf("round %d: upgrade %.2f s (RSS %s), full build %.2f s (RSS %s)\n", round, u.seconds,
                u.peak.text().c_str(), f.seconds, f.peak.text().c_str());
    std::fflush(stdout);
    upgrade.push_back(u.seconds);
    full.push_back(f.seconds);
    upgradeRSS.max(u.peak);
    fullRSS.max(f.peak);
  }
  printLog(work + "/upgrade.log");
  std::printf("medians of %d:\n", kRounds);
  std::printf("  RefreshFromLocal, upgrade 5 -> 6   %8.2f s  (peak RSS %s)\n", median(upgrade),
              upgradeRSS.text().c_str());
  std::printf("  RefreshFromLocal, full build       %8.2f s  (peak RSS %s)\n", median(full),
              fullRSS.text().c_str());
  std::printf("  upgrade / full build               %8.2fx\n", median(upgrade) / median(full));
  // Every run builds them again.
  for (const std::string& path : {index, base5, base6}) removeIndex(path);
  return true;
}

// ---- full ----

bool benchFull(const std::string& root) {
  const int64_t releases =
      std::max<int64_t>(1000, envCount("ORVANE_MB_BENCH_FULL_RELEASES", mb::kFullReleases));
  const std::string dir =
      root + (releases == mb::kFullReleases ? "/full" : "/full-" + std::to_string(releases));
  const std::string dump = dir + "/musicbrainz";
  const mb::Model model(mb::CountsFor(releases), mb::Shape::kLean, kSeed);
  if (!ensureSet(dump, model, {})) return false;
  const std::string index = dir + "/musicbrainz.db";
  // The index is reused while it is ready and its marker names this set;
  // the marker keeps the figures of the build that made it.
  const std::string marker = dir + "/.built";
  const std::string stamp = mb::SetStamp(model, {});
  std::string built = readFile(marker);
  bool ready = false;
  if (built.starts_with(stamp)) {
    auto store = mbds::Store::Open(index, dump);
    ready = store->Ready() && store->Status().schema == mbds::kSchemaVersion;
    (void)store->Close();
  }
  if (!ready) {
    std::printf("building %s (W=%d) ...\n", index.c_str(), wideWorkers());
    std::fflush(stdout);
    removeIndex(index);
    const Run b =
        runSelf({"--child-refresh", index, dump, std::to_string(wideWorkers())}, dir, "build");
    printLog(dir + "/build.log");
    if (!b.ok) {
      std::fprintf(stderr, "%s: the index build failed (see %s/build.log)\n", kProgram,
                   dir.c_str());
      return false;
    }
    char figures[160];
    std::snprintf(figures, sizeof figures, "built in %.1f s, peak RSS %s", b.seconds,
                  b.peak.text().c_str());
    built = stamp + figures;
    std::ofstream(marker) << built;
  }
  std::error_code ec;
  const auto size = fs::file_size(index, ec);
  std::printf("index of the %lld-release set: %s, %.2f GB\n", static_cast<long long>(releases),
              built.substr(stamp.size()).c_str(), ec ? 0.0 : size / 1e9);
  auto store = mbds::Store::Open(index, dump);
  for (const auto& [table, n] : store->Status().rowCounts) {
    std::printf("  %-34s %12lld rows\n", table.c_str(), static_cast<long long>(n));
  }
  (void)store->Close();
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: %s [ingest] [upgrade] [full]\n", kProgram);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--child-ingest") {
    return childIngest(argv[2], argv[3], std::atoi(argv[4]));
  }
  if (argc == 5 && std::string_view(argv[1]) == "--child-refresh") {
    return childRefresh(argv[2], argv[3], std::atoi(argv[4]));
  }
  bool ingest = false, upgrade = false, full = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "ingest") {
      ingest = true;
    } else if (arg == "upgrade") {
      upgrade = true;
    } else if (arg == "full") {
      full = true;
    } else {
      return usage();
    }
  }
  if (!ingest && !upgrade && !full) ingest = upgrade = true;
  const mbds::Tools t = tools();
  if (t.xz.empty() || t.tar.empty()) {
    std::fprintf(stderr, "%s: need xz and tar on PATH\n", kProgram);
    return 1;
  }
  const std::string root = envOr("ORVANE_MB_BENCH_DATA", "/work/bench-cache/mb");
  fs::create_directories(root);
  bool ok = true;
  if (ingest) ok = benchIngest(root) && ok;
  if (upgrade) ok = benchUpgrade(root) && ok;
  if (full) ok = benchFull(root) && ok;
  return ok ? 0 : 1;
}
