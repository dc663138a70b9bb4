// What the music benchmarks that write a catalogue share: working copies of
// the cached benchmark catalogue (or of the imported 2,000-track library)
// with their store and read routes, the 2,000-track library imported once
// through the server's import workers, and a run timed while a player
// reports its progress and a household reads an album's detail beside it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "graph/store.h"
#include "music_import_run.h"
#include "progress_report.h"

namespace orvane::bench {

// What one catalogue is: a label for the lines, its store and read routes,
// the file (for its log's size), the album the detail reads and the entity
// the reports name, and whether the time goals of the full size apply.
struct MusicBenchSubject {
  std::string label;
  graph::Store* store = nullptr;
  const CatalogRoutes* routes = nullptr;
  std::string path;
  std::string albumId;
  std::string reportEntityId;
  bool fullSize = false;
};

// A working copy the figures are taken on: a copy of the cached catalogue,
// or a copy of the imported library's file in a folder of its own, with its
// store and routes; removed when destroyed.
struct MusicBenchCopy {
  MusicBenchSubject subject;
  std::unique_ptr<CatalogCopy> catalogue;
  std::filesystem::path dir;
  std::unique_ptr<graph::Store> store;
  std::unique_ptr<CatalogRoutes> routes;

  MusicBenchCopy() = default;
  MusicBenchCopy(const MusicBenchCopy&) = delete;
  MusicBenchCopy& operator=(const MusicBenchCopy&) = delete;
  ~MusicBenchCopy();
};

using OpenMusicBenchCopy = std::function<base::Result<std::unique_ptr<MusicBenchCopy>>()>;

// A copy of the cached catalogue of options in a new folder named
// prefix and an id under the system's temporary folder, with a line naming
// it; its sample album and track are the subject's.
base::Result<std::unique_ptr<MusicBenchCopy>> OpenMusicBenchCatalogue(
    const std::string& label, const CatalogGenOptions& options, std::string_view prefix);

// The first entity of type in identifier order.
base::Result<std::string> FirstMusicBenchEntity(graph::Store& store, std::string_view type);

// The library's subject over an open store: its first album read, its
// first track reported.
base::Result<MusicBenchSubject> MusicBenchLibrarySubject(graph::Store& store,
                                                         const CatalogRoutes& routes,
                                                         const std::string& path);

// A copy of the imported library's closed file base in a new folder named
// prefix and an id, opened as orvaned opens it (readers warmed before the
// first requests).
base::Result<std::unique_ptr<MusicBenchCopy>> OpenMusicBenchLibraryCopy(const std::string& base,
                                                                        std::string_view prefix);

// Imports the generated library into a new catalogue at path with the
// server's import workers, a line saying what it made.
base::Error ImportMusicBenchLibrary(const MusicImportInputs& inputs, const std::string& path);

// The times of what ran beside a run: the progress reports and the album
// details, in milliseconds.
struct MusicBenchBeside {
  std::vector<double> reports;
  std::vector<double> details;
  base::Error err;
};

// Calls run on this thread while a player reports its progress on another,
// the first report at once and then each reportPace, and, when reads, the
// album detail is read each detailPace on a third; both stop when run
// returns.
MusicBenchBeside RunMusicBenchBeside(const MusicBenchSubject& s, ProgressService& progress,
                                     std::chrono::steady_clock::duration reportPace, bool reads,
                                     std::chrono::milliseconds detailPace,
                                     const std::function<void()>& run);

}  // namespace orvane::bench
