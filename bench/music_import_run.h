// What the music benchmarks share: files registered and queued as a library
// scan would, and the server's import workers run over a catalogue until its
// metadata queue is drained.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "graph/store.h"
#include "storage/resolver.h"

namespace orvane::bench {

struct ImportRunOptions {
  int64_t workers = 32;
  // The ffprobe program; empty: none, so files that need a probe fail.
  std::string ffprobe{};
  // Where the spool and the embedded covers go (made when missing).
  std::string scratchDir{};
};

struct ImportRunCounts {
  double seconds = 0;  // from the workers' start to the drained queue
  int64_t jobs = 0;    // metadata job runs (a retried job counts each time)
  int64_t rejected = 0;  // runs that refused their file
  int64_t failed = 0;    // runs that ended in any other error
  // Entities created by the run (rows of the type after minus before).
  int64_t tracks = 0;
  int64_t albums = 0;
  int64_t artists = 0;
  base::Error firstFailure{};  // for diagnostics
};

// The ffprobe found in the PATH directories, or "".
std::string FindFFprobeOnPath();

// The music folder of a library of `tracks` tracks (a positive multiple of
// 100: tracks / 100 artists, ten albums of ten tracks each) made by
// bench/gen_music_library.py with tracks of 0.05 s, cached in
// /tmp/orvane-music-bench-<tracks> (library_scan_vs_mpd.sh uses the same
// folders) and made on first use. "" when making it failed.
std::string GeneratedMusicLibrary(int tracks);

// What an import benchmark needs before it starts: the generated library
// of `tracks` tracks (GeneratedMusicLibrary) and the ffprobe on PATH.
struct MusicImportInputs {
  std::string library;
  std::string ffprobe;
};
// Errors: the library could not be made, or no ffprobe is on PATH.
base::Result<MusicImportInputs> FindMusicImportInputs(int tracks);

// A music library over folder, created in store, and the folder's files
// registered and queued as a library scan registers new audio files
// (QueueNewMusicFiles). Answers the files as registered.
base::Result<std::vector<core::File>> RegisterMusicFolder(const base::Context& ctx,
                                                          graph::Store& store,
                                                          const std::string& folder);

// Builds the server's import the way the Server does (the metadata write
// group commit, the media probe and metadata jobs, the import workers),
// starts the workers, waits until the metadata queue has no pending or
// running job, stops them. Errors: a failed queue read while waiting.
base::Result<ImportRunCounts> RunImportWorkers(const base::Context& ctx, graph::Store& store,
                                               const storage::Resolver& resolver,
                                               const ImportRunOptions& options);

// What a library scan does for new audio files, without walking: registers
// each file through a scan writer and queues its analysis request and its
// metadata request (reason "embedded_tags", the pipeline version of its
// extension, a content fingerprint). Answers the file ids in order.
base::Result<std::vector<std::string>> QueueNewMusicFiles(const base::Context& ctx,
                                                          graph::Store& store,
                                                          const std::vector<core::File>& files);

}  // namespace orvane::bench
