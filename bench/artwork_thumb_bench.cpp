// Artwork renditions beside Debian's vipsthumbnail, and the costs of the
// artwork store around them.
//
// thumbs: 1,000 covers (three in four JPEG, the rest PNG, 1,400 to 3,000
// pixels wide, content drawn from their number) are made once into the
// work folder. Each pass renders every cover at one width, JPEG of quality
// 85 without metadata: ours with artphash::RenderThumbnail in this process,
// theirs with one vipsthumbnail run over all the files; the two alternate,
// both with VIPS_CONCURRENCY=1, three passes each per width (320 and 160),
// and the medians and their ratio are printed (goal: ours at most 1.2 times
// theirs). Then the covers are rendered at 320 through the server's
// rendition slots (four) from eight requesting threads, printing
// renditions per second, and the process's peak RSS.
//
// fetch: a noisy 256 x 256 PNG (about 115 KB) fetched into the remote cache through the guarded
// artwork client from a local server, beside a plain client's fetch of the
// same bytes; the overhead per call (medians of 3 rounds of 200 calls), and
// the cost of a call answered from the cache.
//
// bomb: a real PNG of 30,000 x 30,000 pixels (about 1 MB of zeros): how long
// the decoder, the cache publisher, the rendition and the remote fetch take
// to refuse it (medians).
//
// audit: the cache audit over every materialised artwork row of a copy of
// the benchmark catalogue (ORVANE_BENCH_SCALE, else the full size), in
// pages of 250 as the maintenance pass reads them: once with every cache
// file present (rows pointed at small files in a temporary artwork folder),
// once with every file gone (every row reset). Page times p50/p99/max
// (goal: p99 <= 50 ms).
//
//   artwork_thumb_bench [--covers N] [--part thumbs|fetch|bomb|audit]...
//
// N defaults to 1,000 (the first N covers are used); without --part every
// part runs. The covers and copies live in $ORVANE_ARTWORK_BENCH_DIR, else
// the folder orvane-artwork-bench in the system's temporary folder (never
// in the shared catalogue cache, which is only read).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "artphash/artphash.h"
#include "artphash/thumbnail.h"
#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "catalog_gen.h"
#include "graph/store.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"
#include "server/artwork/artwork_store.h"
#include "server/artwork/remote_artwork.h"
#include "server/routes/artwork_thumbs.h"
#include "storage/file_uri.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCovers = 1000;
constexpr int kRuns = 3;
constexpr int kWidths[] = {320, 160};
constexpr int kRequesters = 8;
// The audit page of the maintenance pass (its default batch size).
constexpr int kAuditPage = 250;
// Bumped whenever the covers' content changes.
constexpr const char* kCoverSet = "artwork-covers-v1";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::path workDir() {
  const char* env = std::getenv("ORVANE_ARTWORK_BENCH_DIR");
  if (env != nullptr && *env != '\0') return env;
  return fs::temp_directory_path() / "orvane-artwork-bench";
}

// Cover i: its width, height and format follow from i alone, and so do the
// waves and the fine texture it shows (which keep the encoders honest).
struct Cover {
  std::string path;
  int width = 0;
  int height = 0;
};

Cover coverSpec(const fs::path& dir, int i) {
  const int width = 1400 + (i * 397) % 1601;
  const int height = width + (i * 131) % (width / 2 + 1);
  const bool png = i % 4 == 3;
  char name[32];
  std::snprintf(name, sizeof name, "%04d.%s", i, png ? "png" : "jpg");
  return {(dir / name).string(), width, height};
}

void drawCover(const Cover& c, int i) {
  const vips::VImage xy = vips::VImage::xyz(c.width, c.height);
  const vips::VImage x = xy[0];
  const vips::VImage y = xy[1];
  const double f = 20.0 + i % 17;
  const vips::VImage r = (x * (f / c.width)).sin() * 90 + 128;
  const vips::VImage g = (y * ((f + 7) / c.height)).cos() * 90 + 128;
  const vips::VImage b = ((x + y) * (f / 3 / c.width)).sin() * 80 + 128;
  const vips::VImage texture = ((x * 7 + y * 13) % 23) - 11;
  const vips::VImage image =
      (r.bandjoin(g).bandjoin(b) + texture)
          .cast(VIPS_FORMAT_UCHAR)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const std::string partial = c.path + ".partial" + (c.path.ends_with(".png") ? ".png" : ".jpg");
  if (c.path.ends_with(".png")) {
    image.pngsave(partial.c_str(), vips::VImage::option()->set("compression", 1));
  } else {
    image.jpegsave(partial.c_str(), vips::VImage::option()->set("Q", 90));
  }
  fs::rename(partial, c.path);
}

// The covers, made where missing.
std::vector<Cover> covers(int count) {
  const fs::path dir = workDir() / kCoverSet;
  fs::create_directories(dir);
  std::vector<Cover> all;
  std::vector<int> missing;
  for (int i = 0; i < count; ++i) {
    all.push_back(coverSpec(dir, i));
    if (!fs::exists(all.back().path)) missing.push_back(i);
  }
  if (!missing.empty()) {
    std::printf("making %zu covers in %s\n", missing.size(), dir.c_str());
    std::fflush(stdout);
    std::atomic<size_t> next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (size_t k = next++; k < missing.size(); k = next++) {
          drawCover(all[missing[k]], missing[k]);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  return all;
}

// Renders every cover at width into out with RenderThumbnail; seconds.
double ours(const std::vector<Cover>& all, int width, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  orvane::artphash::DecodeBudget budget;
  const orvane::base::Context ctx = orvane::base::Context::Background();
  const auto start = Clock::now();
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string target = (out / (std::to_string(i) + ".jpg")).string();
    if (orvane::base::Error err =
            orvane::artphash::RenderThumbnail(ctx, budget, all[i].path, target, width, false)) {
      std::fprintf(stderr, "artwork_thumb_bench: %s: %s\n", all[i].path.c_str(),
                   err.message().c_str());
      std::exit(1);
    }
  }
  return seconds(Clock::now() - start);
}

// One vipsthumbnail run over every cover at width into out; seconds.
double theirs(const std::vector<Cover>& all, int width, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  std::vector<std::string> args = {
      "vipsthumbnail", "--size", std::to_string(width) + "x",
      "--no-rotate",   "-o",     (out / "%s.jpg[Q=85,strip]").string()};
  for (const Cover& c : all) args.push_back(c.path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "artwork_thumb_bench: cannot run vipsthumbnail (libvips-tools)\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "artwork_thumb_bench: vipsthumbnail failed\n");
    std::exit(1);
  }
  return s;
}

// Every cover at 320 through the rendition slots, requested from several
// threads at once; renditions per second.
double throughSlots(const std::vector<Cover>& all, const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root);
  orvane::server::routes::ArtworkThumbs thumbs;
  const orvane::base::Context ctx = orvane::base::Context::Background();
  std::atomic<size_t> next = 0;
  std::atomic<int> failures = 0;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kRequesters; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < all.size(); i = next++) {
        orvane::core::Artwork art;
        art.id = "cover" + std::to_string(i);
        art.width = all[i].width;
        if (!thumbs.artworkThumbFor(ctx, root.string(), all[i].path, 320, art).path) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double s = seconds(Clock::now() - start);
  if (failures > 0) {
    std::fprintf(stderr, "artwork_thumb_bench: %d renditions failed\n", failures.load());
    std::exit(1);
  }
  return static_cast<double>(all.size()) / s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(k, v.size() - 1)];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "artwork_thumb_bench: %s\n", what.c_str());
  std::exit(1);
}

void partThumbs(int count) {
  const std::vector<Cover> all = covers(count);
  const fs::path work = workDir() / "thumb-out";
  for (int width : kWidths) {
    std::vector<double> o;
    std::vector<double> t;
    for (int run = 0; run < kRuns; ++run) {
      o.push_back(ours(all, width, work / "ours"));
      t.push_back(theirs(all, width, work / "theirs"));
    }
    const double om = median(o);
    const double tm = median(t);
    std::printf(
        "width %d: %d covers, ours %.2f s (%.1f ms each), vipsthumbnail %.2f s, "
        "ratio %.2fx (goal <= 1.2x)\n",
        width, count, om, 1000 * om / count, tm, om / tm);
    std::fflush(stdout);
  }
  const double rate = throughSlots(all, work / "slots");
  std::printf("4 slots, %d requesting threads: %.1f renditions/s\n", kRequesters, rate);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS after the renditions %.1f MiB\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  fs::remove_all(work);
}

// A local server answering every path with body as image/png, keeping
// its connections open as image hosts do.
std::unique_ptr<orvane::httpclient::testing::TestServer> pictureServer(std::string body) {
  return std::make_unique<orvane::httpclient::testing::TestServer>(
      [body = std::move(body)](const orvane::httpclient::testing::ServerRequest&) {
        orvane::httpclient::testing::ServerResponse r;
        r.headers = {{"Content-Type", "image/png"}};
        r.body = body;
        r.keep_open = true;
        return r;
      });
}

// The artwork client's options reaching server under an image host's name.
orvane::httpclient::Options artworkOptions(int port) {
  orvane::httpclient::Options o = orvane::server::artwork::remoteArtworkClientOptions();
  o.test_allow_loopback = true;
  o.test_resolve.push_back("image.tmdb.org:" + std::to_string(port) + ":127.0.0.1");
  return o;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void partFetch() {
  const fs::path dir = workDir() / "fetch";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A noisy picture that compresses little.
  const std::string source = (dir / "picture.png").string();
  vips::VImage::gaussnoise(256, 256, vips::VImage::option()->set("sigma", 60))
      .cast(VIPS_FORMAT_UCHAR)
      .bandjoin({vips::VImage::gaussnoise(256, 256).cast(VIPS_FORMAT_UCHAR),
                 vips::VImage::gaussnoise(256, 256).cast(VIPS_FORMAT_UCHAR)})
      .pngsave(source.c_str());
  const std::string body = readFile(source);
  auto server = pictureServer(body);
  const int port = server->port();
  const orvane::base::Context ctx = orvane::base::Context::Background();
  constexpr int kCalls = 200;

  orvane::server::artwork::RemoteArtworkFetcher fetcher((dir / "artwork").string(),
                                                        artworkOptions(port));
  // The same transport (kept connections) without the guard, the checks
  // and the cache file.
  orvane::httpclient::Options plainOptions;
  plainOptions.idle_timeout = std::chrono::seconds(25);
  orvane::httpclient::Client plain(plainOptions);
  std::vector<double> guarded, bare, cached;
  for (int round = 0; round < kRuns; ++round) {
    fs::remove_all(dir / "artwork");
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const std::string url = "http://image.tmdb.org:" + std::to_string(port) + "/p/" +
                              std::to_string(round) + "-" + std::to_string(i) + ".png";
      if (!fetcher.cacheRemoteArtwork(ctx, url)) fail("fetch refused " + url);
    }
    guarded.push_back(seconds(Clock::now() - start) / kCalls);
    start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      orvane::httpclient::Request req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/p/" + std::to_string(i) + ".png";
      auto got = plain.Fetch(ctx, req);
      if (!got || got->body.size() != body.size()) fail("plain fetch failed");
    }
    bare.push_back(seconds(Clock::now() - start) / kCalls);
    start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const std::string url = "http://image.tmdb.org:" + std::to_string(port) + "/p/" +
                              std::to_string(round) + "-" + std::to_string(i) + ".png";
      if (!fetcher.cacheRemoteArtwork(ctx, url)) fail("cached fetch refused");
    }
    cached.push_back(seconds(Clock::now() - start) / kCalls);
  }
  const double g = median(guarded), b = median(bare), c = median(cached);
  std::printf(
      "fetch of a %zu-byte picture: artwork client %.3f ms per call, plain client %.3f ms, "
      "overhead %.3f ms per call; answered from the cache %.1f us per call\n",
      body.size(), 1000 * g, 1000 * b, 1000 * (g - b), 1e6 * c);
  std::fflush(stdout);
  fs::remove_all(dir);
}

template <typename F>
double medianMicros(int n, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    f();
    v.push_back(1e6 * seconds(Clock::now() - start));
  }
  return median(v);
}

void partBomb() {
  const fs::path dir = workDir() / "bomb";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string bomb = (dir / "bomb.png").string();
  const auto made = Clock::now();
  vips::VImage::black(30000, 30000)
      .cast(VIPS_FORMAT_UCHAR)
      .pngsave(bomb.c_str(), vips::VImage::option()->set("compression", 9));
  const std::string bytes = readFile(bomb);
  std::printf("bomb: 30000 x 30000 PNG of %zu bytes (made in %.1f s)\n", bytes.size(),
              seconds(Clock::now() - made));
  constexpr int kTries = 200;
  orvane::artphash::DecodeBudget budget;
  const orvane::base::Context ctx = orvane::base::Context::Background();
  const double decode = medianMicros(kTries, [&] {
    if (orvane::artphash::Decode(ctx, budget, bytes)) fail("the bomb was decoded");
  });
  const std::string catalog = (dir / "catalog").string();
  const double publish = medianMicros(kTries, [&] {
    if (orvane::server::artwork::publishArtworkFile(catalog, "art", bytes, catalog + "/x.png")) {
      fail("the bomb was published");
    }
  });
  const std::string thumb = (dir / "thumbs" / "x-w320.jpg").string();
  const double render = medianMicros(kTries, [&] {
    if (!orvane::artphash::RenderThumbnail(ctx, budget, bomb, thumb, 320, false)) {
      fail("the bomb rendered");
    }
  });
  auto server = pictureServer(bytes);
  orvane::server::artwork::RemoteArtworkFetcher fetcher((dir / "artwork").string(),
                                                        artworkOptions(server->port()));
  int n = 0;
  const double fetch = medianMicros(50, [&] {
    const std::string url = "http://image.tmdb.org:" + std::to_string(server->port()) + "/b/" +
                            std::to_string(n++) + ".png";
    if (fetcher.cacheRemoteArtwork(ctx, url)) fail("the bomb was cached");
  });
  if (fs::exists(dir / "catalog") && !fs::is_empty(dir / "catalog")) fail("catalog not empty");
  if (fs::exists(dir / "artwork/remote") && !fs::is_empty(dir / "artwork/remote")) {
    fail("remote not empty");
  }
  std::printf(
      "bomb refused: Decode %.1f us, cache publish %.1f us, rendition %.1f us, remote fetch "
      "%.1f us (download included); nothing written\n",
      decode, publish, render, fetch);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS after the bomb %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::fflush(stdout);
  fs::remove_all(dir);
}

struct AuditRun {
  int64_t examined = 0;
  int64_t reset = 0;
  int pages = 0;
  std::vector<double> pageMs;
  double cpuSeconds = 0;  // user and system time of the process meanwhile
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

AuditRun auditAll(orvane::server::artwork::ArtworkStore& artworks) {
  const orvane::base::Context ctx = orvane::base::Context::Background();
  AuditRun run;
  const double cpuStart = cpuSeconds();
  std::string cursor;
  do {
    const auto start = Clock::now();
    auto page = artworks.reconcileMaterializedArtworkCache(ctx, cursor, kAuditPage);
    run.pageMs.push_back(1000 * seconds(Clock::now() - start));
    if (page.err) fail("audit: " + page.err.message());
    run.examined += page.examined;
    run.reset += page.reset;
    ++run.pages;
    cursor = page.next;
  } while (!cursor.empty());
  run.cpuSeconds = cpuSeconds() - cpuStart;
  return run;
}

void printAudit(const char* name, const AuditRun& r) {
  if (std::getenv("ORVANE_ARTWORK_BENCH_PAGES") != nullptr) {
    for (size_t i = 0; i < r.pageMs.size(); ++i) std::printf("  page %zu %.2f ms\n", i, r.pageMs[i]);
  }
  std::printf(
      "audit, %s: %lld rows examined, %lld reset, %d pages of %d: page p50 %.2f ms, p99 %.2f "
      "ms, max %.2f ms (goal p99 <= 50 ms), total %.2f s, cpu %.2f s\n",
      name, static_cast<long long>(r.examined), static_cast<long long>(r.reset), r.pages,
      kAuditPage, percentile(r.pageMs, 0.5), percentile(r.pageMs, 0.99),
      percentile(r.pageMs, 1.0),
      std::accumulate(r.pageMs.begin(), r.pageMs.end(), 0.0) / 1000, r.cpuSeconds);
  std::fflush(stdout);
}

void partAudit() {
  auto chosen = orvane::bench::ChooseBenchCatalog("artwork_thumb_bench audit");
  if (!chosen) fail(chosen.error().message());
  if (chosen->path.empty()) return;
  const fs::path dir = workDir() / "audit";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string copy = (dir / "catalogue.db").string();
  if (auto copied = orvane::bench::CopyCachedCatalog(chosen->path, copy); !copied) {
    fail(copied.error().message());
  }
  auto opened = orvane::graph::Store::Open(copy);
  if (!opened) fail("open " + copy + ": " + opened.error().message());
  std::unique_ptr<orvane::graph::Store> store = std::move(*opened);
  const orvane::base::Context ctx = orvane::base::Context::Background();

  // Every materialised row is pointed at a small file of its own in the
  // artwork folder, so that the first audit finds each one present.
  const std::string root = (dir / "artwork").string();
  const std::string catalog = root + "/catalog";
  fs::create_directories(catalog);
  std::vector<std::string> ids;
  if (auto err = store->readDB().Query(
          ctx, "SELECT id FROM artwork WHERE materialized = 1 ORDER BY id", {},
          [&](const orvane::base::sqlite::Row& r) {
            ids.push_back(r.Text(0));
            return orvane::base::Error();
          })) {
    fail(err.message());
  }
  {
    auto hold = store->HoldWriter();
    auto tx = store->DB().Begin(ctx);
    if (!tx) fail(tx.error().message());
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string path = catalog + "/" + std::to_string(i) + ".jpg";
      std::ofstream(path, std::ios::binary) << "cover";
      auto res = tx->Exec(ctx, "UPDATE artwork SET uri = ? WHERE id = ?",
                          {orvane::storage::FileURI(path), ids[i]});
      if (!res) fail(res.error().message());
    }
    if (auto err = tx->Commit()) fail(err.message());
  }
  std::printf("audit: %zu materialised rows in %s\n", ids.size(), chosen->path.c_str());
  // The plan of the audit's page read (as the store's facet sends it).
  if (auto err = store->readDB().Query(
          ctx,
          "EXPLAIN QUERY PLAN SELECT id, entity_id, uri FROM artwork WHERE materialized = 1 "
          "AND id > ? ORDER BY id LIMIT ?",
          {std::string(), int64_t{kAuditPage}}, [](const orvane::base::sqlite::Row& r) {
            std::printf("  plan: %s\n", r.Text(3).c_str());
            return orvane::base::Error();
          })) {
    fail(err.message());
  }

  orvane::server::artwork::ArtworkStore artworks(
      orvane::server::artwork::ArtworkStoreDeps{.store = store.get(), .artworkCacheDir = root});
  printAudit("every file present", auditAll(artworks));
  fs::remove_all(catalog);
  printAudit("every file gone", auditAll(artworks));
  (void)store->Close();
  store.reset();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int count = kCovers;
  std::vector<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--covers") == 0 && i + 1 < argc) {
      count = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--part") == 0 && i + 1 < argc) {
      parts.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: artwork_thumb_bench [--covers N] [--part thumbs|fetch|bomb|audit]...\n");
      return 2;
    }
  }
  if (parts.empty()) parts = {"thumbs", "fetch", "bomb", "audit"};
  // One libvips worker a picture, here and in vipsthumbnail alike.
  setenv("VIPS_CONCURRENCY", "1", 1);
  if (const orvane::base::Error& err = orvane::artphash::StartVips()) {
    std::fprintf(stderr, "artwork_thumb_bench: %s\n", err.message().c_str());
    return 1;
  }
  for (const std::string& part : parts) {
    if (part == "thumbs") {
      partThumbs(count);
    } else if (part == "fetch") {
      partFetch();
    } else if (part == "bomb") {
      partBomb();
    } else if (part == "audit") {
      partAudit();
    } else {
      std::fprintf(stderr, "artwork_thumb_bench: unknown part %s\n", part.c_str());
      return 2;
    }
  }
  return 0;
}
