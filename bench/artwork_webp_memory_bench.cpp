// The memory of WebP covers through the artwork functions the import and
// the rendition route call, in one process allocating with the server's
// allocator (tcmalloc, which zeroes what libvips asks to be zeroed, so that
// an allocated canvas is resident at once).
//
// The covers, all named cover.jpg in album folders under the work folder,
// are made by a child process (this program with --make), so that making
// them leaves nothing resident here: three of 16,000 x 16,000 pixels
// (lossless, a few hundred bytes each), and eight of 7,000 x 7,000 pixels
// of smooth colour waves twice over, lossy (a few hundred KB each) and
// lossless. Then, each phase after the allocator's free memory went back
// and the high-water mark was reset:
//
//   import: every cover of a set through materializeArtworkCandidate (the
//   materialisation job's read, hash and catalogue copy), eight at once
//   over one readers' context and its decode budget;
//   renditions: 24 requests at once (each 7,000-pixel cover at the widths
//   160, 320 and 640) through ArtworkThumbs (the route's four rendering
//   slots) over the same budget.
//
// Printed for each: what came of the covers, the seconds taken, the most
// the decode budget lent at once, the process's peak RSS (VmHWM) and its
// RSS once the free memory went back. Goal: peak RSS under 400 MB in every
// phase.
//
//   artwork_webp_memory_bench [--dir D]
//
// D (else the folder orvane-webp-memory-bench in the system's temporary
// folder) holds the covers, made once and kept for later runs, and the
// phases' artwork cache, emptied at each start.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "artphash/artphash.h"
#include "artphash/decode_budget.h"
#include "base/context.h"
#include "base/memory.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "goal_lines.h"
#include "server/artwork/artwork_hashes.h"
#include "server/artwork/artwork_prepare.h"
#include "server/routes/artwork_thumbs.h"
#include "storage/file_uri.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr int kHugeSide = 16000;
constexpr int kHugeCovers = 3;
constexpr int kCoverSide = 7000;
constexpr int kCovers = 8;
constexpr int64_t kGoalMB = 400;
constexpr int64_t kWidths[] = {160, 320, 640};

// The folder of cover i of a set.
fs::path album(const fs::path& dir, const std::string& set, int i) {
  return dir / "library" / set / fmt::format("Album {}", i + 1);
}

// Cover n of kCoverSide pixels: waves of colour drawn from its number,
// which libvips computes as the encoder reads its rows.
vips::VImage waves(int n) {
  const vips::VImage xy = vips::VImage::xyz(kCoverSide, kCoverSide);
  const vips::VImage r = (xy[0] * ((20.0 + n) / kCoverSide)).sin() * 100 + 128;
  const vips::VImage g = (xy[1] * ((15.0 + n) / kCoverSide)).cos() * 100 + 128;
  const vips::VImage b = ((xy[0] + xy[1]) * ((10.0 + n) / kCoverSide)).sin() * 90 + 128;
  return r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Writes every missing cover (the child's work).
int makeCovers(const fs::path& dir) {
  if (VIPS_INIT("artwork_webp_memory_bench") != 0) return 1;
  const auto write = [](const fs::path& folder, const vips::VImage& image, bool lossless) {
    const fs::path cover = folder / "cover.jpg";
    if (fs::exists(cover)) return;
    fs::create_directories(folder);
    void* buf = nullptr;
    size_t len = 0;
    image.write_to_buffer(".webp", &buf, &len,
                          vips::VImage::option()->set("lossless", lossless)->set("effort", 0));
    std::ofstream(cover, std::ios::binary).write(static_cast<const char*>(buf),
                                                 static_cast<std::streamsize>(len));
    g_free(buf);
  };
  for (int i = 0; i < kHugeCovers; ++i) {
    const vips::VImage flat =
        (vips::VImage::black(kHugeSide, kHugeSide, vips::VImage::option()->set("bands", 3)) +
         std::vector<double>{40.0 + i, 90, 160})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    write(album(dir, "huge", i), flat, true);
  }
  for (int i = 0; i < kCovers; ++i) {
    write(album(dir, "lossy", i), waves(i), false);
    write(album(dir, "lossless", i), waves(i), true);
  }
  return 0;
}

int64_t statusMB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::atoll(line.c_str() + prefix.size()) / 1024;
  }
  return -1;
}

// Gives the free memory back and starts a new high-water mark.
void resetPeak() {
  base::ReleaseFreeMemory();
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Phase {
  std::string label;
  std::string outcome;
  double seconds = 0;
  int64_t lentMB = 0;
};

void report(const Phase& p) {
  const int64_t peak = statusMB("VmHWM");
  base::ReleaseFreeMemory();
  const int64_t after = statusMB("VmRSS");
  bench::noted(p.label + ": covers", p.outcome);
  bench::noted(p.label + ": time", fmt::format("{:.1f} s", p.seconds));
  bench::noted(p.label + ": most lent by the decode budget at once",
               fmt::format("{} MB", p.lentMB));
  bench::verdict(p.label + ": peak RSS", fmt::format("{} MB", peak),
                 fmt::format("< {} MB", kGoalMB), peak < kGoalMB);
  bench::noted(p.label + ": RSS after, free memory given back", fmt::format("{} MB", after));
}

// Runs fn(i) for i below n, all at once from n threads.
template <typename Fn>
double atOnce(int n, Fn fn) {
  std::latch start(n);
  std::vector<std::thread> threads;
  const auto began = Clock::now();
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

// The import's materialisation of every cover of the set, eight at once.
// The rows it made, by cover.
std::vector<core::Artwork> importSet(const fs::path& dir, const std::string& set, int covers) {
  // Without a catalogue every read is confined to the artwork cache root:
  // the work folder is the root, the library inside it, and the copies go
  // to its folder "catalog".
  server::artwork::ArtworkHashContext readers{.artworkCacheDir = dir.string()};
  std::vector<core::Artwork> rows(static_cast<size_t>(covers));
  std::atomic<int> made = 0;
  std::atomic<int> refused = 0;
  std::atomic<int> failed = 0;
  std::string refusal;
  resetPeak();
  Phase phase{.label = fmt::format("import, {} x {} {}", covers,
                                   set == "huge" ? kHugeSide : kCoverSide, set)};
  phase.seconds = atOnce(covers, [&](int i) {
    const std::string path = (album(dir, set, i) / "cover.jpg").string();
    base::Result<core::Artwork> row = server::artwork::materializeArtworkCandidate(
        readers, base::Context::Background(), fmt::format("album-{}", i), "",
        enrich::Art{.kind = "cover", .path = storage::FileURI(path)});
    if (row) {
      rows[static_cast<size_t>(i)] = *row;
      ++made;
    } else if (artphash::IsRefusedPicture(row.error())) {
      if (refused++ == 0) refusal = row.error().message();
    } else {
      ++failed;
    }
  });
  phase.lentMB = readers.decodeBudget->mostInFlight() >> 20;
  phase.outcome = fmt::format("{} materialised, {} refused, {} failed{}", made.load(),
                              refused.load(), failed.load(),
                              refusal.empty() ? "" : " (" + refusal + ")");
  report(phase);
  return rows;
}

// 24 rendition requests at once through the route's renditions.
void renderSet(const std::string& set, const std::vector<core::Artwork>& rows,
               const fs::path& cacheRoot) {
  auto budget = std::make_shared<artphash::DecodeBudget>();
  server::routes::ArtworkThumbs thumbs({.budget = budget});
  const int requests = kCovers * static_cast<int>(std::size(kWidths));
  std::atomic<int> rendered = 0;
  std::atomic<int> none = 0;
  resetPeak();
  Phase phase{.label = fmt::format("renditions, {} at once, {}", requests, set)};
  phase.seconds = atOnce(requests, [&](int i) {
    core::Artwork art = rows[static_cast<size_t>(i % kCovers)];
    if (art.id.empty()) art.id = fmt::format("{}-{}", set, i % kCovers);
    const std::string source = storage::LocalPath(art.uri);
    const server::routes::ArtworkThumbs::Rendition r = thumbs.artworkThumbFor(
        base::Context::Background(), cacheRoot.string(), source, kWidths[i / kCovers], art);
    if (r.path) {
      ++rendered;
    } else {
      ++none;
    }
  });
  phase.lentMB = budget->mostInFlight() >> 20;
  phase.outcome = fmt::format("{} rendered, {} not", rendered.load(), none.load());
  report(phase);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "orvane-webp-memory-bench";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[++i];
    if (std::strcmp(argv[i], "--make") == 0) return makeCovers(argv[++i]);
  }
  fs::create_directories(dir);
  {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string where = dir.string();
    std::vector<char*> args = {const_cast<char*>(self.c_str()), const_cast<char*>("--make"),
                               const_cast<char*>(where.c_str()), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "artwork_webp_memory_bench: making the covers failed\n");
      return 1;
    }
  }
  if (const base::Error& err = artphash::StartVips()) {
    std::fprintf(stderr, "artwork_webp_memory_bench: %s\n", err.message().c_str());
    return 1;
  }
  const fs::path cacheRoot = dir / "cache";
  fs::remove_all(cacheRoot);
  fs::remove_all(dir / "catalog");
  fs::create_directories(cacheRoot);
  bench::noted("RSS at the start", fmt::format("{} MB", statusMB("VmRSS")));
  (void)importSet(dir, "huge", kHugeCovers);
  for (const std::string set : {"lossy", "lossless"}) {
    std::vector<core::Artwork> rows = importSet(dir, set, kCovers);
    renderSet(set, rows, cacheRoot);
  }
  return 0;
}
