// The music metadata jobs over a generated library of 20,000 tagged tracks in
// 2,000 albums (200 artists, ten albums each, alternating MP3 and FLAC, every
// fifth track with a featured guest): the files are registered as a scan
// would, then the server's import workers (32, with the ffprobe found on
// PATH) run every metadata job (header check, identities, tag read,
// group-committed import, evidence) until the metadata queue is drained.
// Reports tracks per second, the job runs and failures, and the tracks,
// albums and artists created. The tiny files are made once (two ffmpeg clips copied and
// retagged with mutagen in one python process) and cached under /tmp.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "music_import_run.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace {

namespace fs = std::filesystem;
using orvane::base::Context;

constexpr int kArtists = 200;
constexpr int kAlbumsPerArtist = 10;
constexpr int kTracksPerAlbum = 10;
constexpr int kTracks = kArtists * kAlbumsPerArtist * kTracksPerAlbum;

const char* kGenerator = R"py(
import json, os, shutil, subprocess, sys
from mutagen.easyid3 import EasyID3
from mutagen.flac import FLAC
out, gen = sys.argv[1], sys.argv[2]
seed = os.path.join(out, "_seed")
spec = seed + ".json"
with open(spec, "w") as f:
    json.dump([{"path": "seed.mp3", "format": "mp3-id3v24", "duration": 0.05},
               {"path": "seed.flac", "format": "flac", "duration": 0.05}], f)
subprocess.run(["/usr/bin/python3", gen, seed, spec], check=True)
for a in range(%d):
    artist = "Bench Artist %%03d" %% a
    for b in range(%d):
        album = "Album %%02d" %% b
        ext = "mp3" if (a * 10 + b) %% 2 == 0 else "flac"
        d = os.path.join(out, "lib", artist, album)
        os.makedirs(d, exist_ok=True)
        for t in range(1, %d + 1):
            p = os.path.join(d, "%%02d Track %%02d.%%s" %% (t, t, ext))
            shutil.copyfile(os.path.join(seed, "seed." + ext), p)
            credit = artist + (" feat. Guest %%02d" %% (t * 7 %% 50) if t %% 5 == 0 else "")
            fields = {"title": "Track %%02d" %% t, "artist": credit, "albumartist": artist,
                      "album": album, "tracknumber": str(t), "date": str(1970 + b),
                      "genre": ["Rock", "Jazz", "Pop", "Folk"][a %% 4]}
            tags = EasyID3() if ext == "mp3" else FLAC(p)
            for k, v in fields.items():
                tags[k] = v
            tags.save(p) if ext == "mp3" else tags.save()
open(os.path.join(out, "done"), "w").close()
)py";

// The cached library folder, generated on first use.
fs::path library() {
  const fs::path cache =
      fs::temp_directory_path() / ("orvane-music-bench-" + std::to_string(kTracks));
  if (fs::exists(cache / "done")) return cache / "lib";
  fs::remove_all(cache);
  fs::create_directories(cache);
  char script[4096];
  std::snprintf(script, sizeof script, kGenerator, kArtists, kAlbumsPerArtist, kTracksPerAlbum);
  std::ofstream(cache / "gen.py") << script;
  const std::string cmd = "/usr/bin/python3 '" + (cache / "gen.py").string() + "' '" +
                          cache.string() + "' '" ORVANE_TESTDATA_DIR "/mode_music/gen_audio.py'";
  if (std::system(cmd.c_str()) != 0) return {};
  return cache / "lib";
}

void BM_MusicMetadataJobs(benchmark::State& state) {
  const Context ctx = Context::Background();
  const fs::path lib = library();
  if (lib.empty()) {
    state.SkipWithError("generating the library failed");
    return;
  }
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(lib)) {
    if (e.is_regular_file()) paths.push_back(e.path());
  }
  const std::string ffprobe = orvane::bench::FindFFprobeOnPath();
  if (ffprobe.empty()) {
    state.SkipWithError("no ffprobe on PATH");
    return;
  }
  auto local = orvane::storage::NewLocal(nullptr);
  const orvane::storage::Resolver resolver = orvane::storage::NewResolver({local.get()});

  for (auto _ : state) {
    const fs::path dir =
        fs::temp_directory_path() / ("orvane-music-bench-db-" + orvane::base::NewID());
    fs::create_directories(dir);
    auto store = orvane::graph::Store::Open((dir / "library.db").string());
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    auto created = (*store)->libraries().CreateLibrary(
        ctx, orvane::core::Library{.name = "Bench",
                                   .modeId = "music",
                                   .type = "music",
                                   .folders = {{.uri = orvane::storage::FileURI(lib.string())}}});
    if (!created) {
      state.SkipWithError(created.error().message().c_str());
      return;
    }
    std::vector<orvane::core::File> files;
    for (const auto& p : paths) {
      files.push_back(orvane::core::File{.libraryId = created->id,
                                         .uri = orvane::storage::FileURI(p.string()),
                                         .path = p.string(),
                                         .size = static_cast<int64_t>(fs::file_size(p)),
                                         .extension = p.extension().string().substr(1),
                                         .detectedType = "audio",
                                         .scanStatus = "scanned"});
    }
    auto queued = orvane::bench::QueueNewMusicFiles(ctx, **store, files);
    if (!queued) {
      state.SkipWithError(queued.error().message().c_str());
      return;
    }

    auto counts = orvane::bench::RunImportWorkers(
        ctx, **store, resolver,
        {.workers = 32, .ffprobe = ffprobe, .scratchDir = (dir / "scratch").string()});
    if (!counts) {
      state.SkipWithError(counts.error().message().c_str());
      return;
    }
    const double seconds = counts->seconds;
    if (counts->firstFailure) {
      std::fprintf(stderr, "first failed job: %s\n", counts->firstFailure.message().c_str());
    }
    state.SetIterationTime(seconds);
    state.counters["tracks_per_s"] = static_cast<double>(counts->tracks) / seconds;
    state.counters["jobs"] = static_cast<double>(counts->jobs);
    state.counters["failed"] = static_cast<double>(counts->failed);
    state.counters["rejected"] = static_cast<double>(counts->rejected);
    state.counters["tracks"] = static_cast<double>(counts->tracks);
    state.counters["albums"] = static_cast<double>(counts->albums);
    state.counters["artists"] = static_cast<double>(counts->artists);
    (void)(*store)->Close();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_MusicMetadataJobs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
