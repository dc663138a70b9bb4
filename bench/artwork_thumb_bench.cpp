// Artwork renditions beside Debian's vipsthumbnail. 1,000 covers (three in
// four JPEG, the rest PNG, 1,400 to 3,000 pixels wide, content drawn from
// their number) are made once into the benchmark cache folder. Each pass
// renders every cover at one width, JPEG of quality 85 without metadata:
// ours with artphash::RenderThumbnail in this process, theirs with one
// vipsthumbnail run over all the files; the two alternate, both with
// VIPS_CONCURRENCY=1, three passes each per width (320 and 160), and the
// medians and their ratio are printed (goal: ours at most 1.2 times theirs).
// Then the covers are rendered at 320 through the server's rendition slots
// (four) from eight requesting threads, printing renditions per second, and
// the process's peak RSS.
//
//   artwork_thumb_bench [--covers N]   (default 1,000; the first N are used)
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
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "artphash/artphash.h"
#include "artphash/thumbnail.h"
#include "base/context.h"
#include "server/routes/artwork_thumbs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCovers = 1000;
constexpr int kRuns = 3;
constexpr int kWidths[] = {320, 160};
constexpr int kRequesters = 8;
// Bumped whenever the covers' content changes.
constexpr const char* kCoverSet = "artwork-covers-v1";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::path cacheDir() {
  const char* env = std::getenv("ORVANE_BENCH_CACHE");
  if (env != nullptr && *env != '\0') return env;
  return fs::temp_directory_path() / "orvane-bench-cache";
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
  const fs::path dir = cacheDir() / kCoverSet;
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
  const auto start = Clock::now();
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string target = (out / (std::to_string(i) + ".jpg")).string();
    if (orvane::base::Error err =
            orvane::artphash::RenderThumbnail(all[i].path, target, width, false)) {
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
  orvane::server::ArtworkThumbs thumbs;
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
        if (!thumbs.artworkThumbFor(ctx, root.string(), all[i].path, 320, art)) ++failures;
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

}  // namespace

int main(int argc, char** argv) {
  int count = kCovers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--covers") == 0 && i + 1 < argc) {
      count = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: artwork_thumb_bench [--covers N]\n");
      return 2;
    }
  }
  // One libvips worker a picture, here and in vipsthumbnail alike.
  setenv("VIPS_CONCURRENCY", "1", 1);
  if (const orvane::base::Error& err = orvane::artphash::StartVips()) {
    std::fprintf(stderr, "artwork_thumb_bench: %s\n", err.message().c_str());
    return 1;
  }
  const std::vector<Cover> all = covers(count);
  const fs::path work = cacheDir() / "artwork-thumb-bench-out";

  std::vector<double> ratios;
  for (int width : kWidths) {
    std::vector<double> o;
    std::vector<double> t;
    for (int run = 0; run < kRuns; ++run) {
      o.push_back(ours(all, width, work / "ours"));
      t.push_back(theirs(all, width, work / "theirs"));
    }
    const double om = median(o);
    const double tm = median(t);
    ratios.push_back(om / tm);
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
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  fs::remove_all(work);
  return 0;
}
