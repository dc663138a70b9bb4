// Working copies, the imported library and the household beside a run.
#include "music_bench_copies.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/crypto.h"
#include "enrich_bench_support.h"
#include "goal_lines.h"
#include "paced_reads.h"
#include "scan_load.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::bench {

namespace fs = std::filesystem;
using base::Context;
using base::Error;

// Routes were built over the store, so they go first; the store is then closed before its folder
// is deleted. A copy from OpenMusicBenchCatalogue leaves store and dir empty, so only its
// catalogue member goes, after this body. Removal errors are dropped, since a destructor has no
// one to report them to.
MusicBenchCopy::~MusicBenchCopy() {
  routes.reset();
  if (store) (void)store->Close();
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

base::Result<std::unique_ptr<MusicBenchCopy>> OpenMusicBenchCatalogue(
    const std::string& label, const CatalogGenOptions& options, std::string_view prefix) {
  const fs::path work = fs::temp_directory_path() / (std::string(prefix) + base::NewID());
  auto copy = CatalogCopy::Open(options, work.string());
  // Nothing has been put in a MusicBenchCopy yet, so a failed open returns only the error.
  if (!copy) return copy.error();
  std::printf("%s: %s (copy of %s)\n", label.c_str(), (*copy)->path().c_str(),
              BenchCatalogPath(options).c_str());
  // Flushed so the line shows before the long work that follows, even when stdout is a pipe or a
  // file.
  std::fflush(stdout);
  const CatalogSamples samples = PickCatalogSamples(options);
  auto out = std::make_unique<MusicBenchCopy>();
  // The subject holds plain pointers into the CatalogCopy. Moving the owning pointer into
  // catalogue below leaves the object where it is, so they hold for as long as the MusicBenchCopy
  // lives.
  out->subject = MusicBenchSubject{.label = label,
                                   .store = &(*copy)->store(),
                                   .routes = &(*copy)->routes(),
                                   .path = (*copy)->path(),
                                   .albumId = samples.album,
                                   .reportEntityId = samples.track,
                                   .fullSize = options.scale == 1.0};
  out->catalogue = std::move(*copy);
  return out;
}

// Ordering by id makes the choice repeatable: the same file gives the same entity on each run.
base::Result<std::string> FirstMusicBenchEntity(graph::Store& store, std::string_view type) {
  std::string id;
  Error err = store.ReadDB().QueryRow(Context::Background(),
                                      "SELECT id FROM entities WHERE type = ? ORDER BY id LIMIT 1",
                                      {std::string(type)}, [&](const base::sqlite::Row& row) {
                                        id = row.Text(0);
                                        return Error();
                                      });
  if (err) return err;
  // The id stays empty unless the callback stored a row's text, so an empty one means the
  // catalogue has no entity of this type.
  if (id.empty()) return base::errorf("no {} entity", type);
  return id;
}

// The returned subject owns neither store nor routes, so both must outlive it. A library without
// an album or a track gives an error instead of a subject with an empty id.
base::Result<MusicBenchSubject> MusicBenchLibrarySubject(graph::Store& store,
                                                         const CatalogRoutes& routes,
                                                         const std::string& path) {
  auto album = FirstMusicBenchEntity(store, "music.album");
  if (!album) return album.error();
  auto track = FirstMusicBenchEntity(store, "music.track");
  if (!track) return track.error();
  return MusicBenchSubject{.label = "library",
                           .store = &store,
                           .routes = &routes,
                           .path = path,
                           .albumId = *album,
                           .reportEntityId = *track,
                           .fullSize = false};
}

base::Result<std::unique_ptr<MusicBenchCopy>> OpenMusicBenchLibraryCopy(const std::string& base,
                                                                        std::string_view prefix) {
  auto out = std::make_unique<MusicBenchCopy>();
  // Set before anything is copied, so that on each error return below the destructor of out
  // removes whatever had reached the folder.
  out->dir = fs::temp_directory_path() / (std::string(prefix) + base::NewID());
  const fs::path path = out->dir / "library.db";
  if (Error err = CopyDatabaseFiles(base, path)) return err;
  auto opened = graph::Store::Open(path.string());
  if (!opened) return opened.error();
  out->store = std::move(*opened);
  out->store->WarmReaders();
  out->routes = std::make_unique<CatalogRoutes>(*out->store);
  // The pointers taken here are to heap objects owned by out, so they stay valid when out is
  // returned.
  auto subject = MusicBenchLibrarySubject(*out->store, *out->routes, path.string());
  if (!subject) return subject.error();
  out->subject = std::move(*subject);
  return out;
}

Error ImportMusicBenchLibrary(const MusicImportInputs& inputs, const std::string& path) {
  auto opened = graph::Store::Open(path);
  if (!opened) return opened.error();
  const Context bg = Context::Background();
  auto files = RegisterMusicFolder(bg, **opened, inputs.library);
  if (!files) return files.error();
  // The resolver is given a bare pointer to this provider, so the provider is declared first and
  // destroyed last.
  auto local = storage::NewLocal(nullptr);
  const storage::Resolver resolver = storage::NewResolver({local.get()});
  auto counts =
      RunImportWorkers(bg, **opened, resolver,
                       {.workers = 32,
                        .ffprobe = inputs.ffprobe,
                        .scratchDir = (fs::path(path).parent_path() / "scratch").string()});
  if (!counts) return counts.error();
  noted("library: imported",
        fmt::format("{} files, {} tracks, {} albums, {} artists, {} failed, in {:.1f} s",
                    files->size(), counts->tracks, counts->albums, counts->artists, counts->failed,
                    counts->seconds));
  // A failed job is only reported; the import itself still counts as done. Errors from opening,
  // registering, running or closing are what the caller gets.
  if (counts->firstFailure) noted("library: first failed job", counts->firstFailure.message());
  return (*opened)->Close();
}

// Each thread writes its own field of out, the reader details and the reporter reports and err, so
// no lock is needed; out is read here only after both are joined.
MusicBenchBeside RunMusicBenchBeside(const MusicBenchSubject& s, ProgressService& progress,
                                     std::chrono::steady_clock::duration reportPace, bool reads,
                                     std::chrono::milliseconds detailPace,
                                     const std::function<void()>& run) {
  using Clock = std::chrono::steady_clock;
  MusicBenchBeside out;
  std::atomic<bool> done{false};
  std::thread reader;
  if (reads) {
    reader = std::thread([&] {
      out.details = PacedReads(
          *s.routes, "/api/entities/" + s.albumId, detailPace, [&] { return !done.load(); },
          "album detail");
    });
  }
  std::thread reporter([&] {
    for (int k = 0; !done.load(); ++k) {
      const double ms = PutProgressReport(progress, s.reportEntityId, k);
      // A negative time marks a failed report. The reporter then ends, while run goes on to its
      // end and the error is seen afterwards.
      if (ms < 0) {
        out.err = Error::New("PUT /api/progress failed");
        return;
      }
      out.reports.push_back(ms);
      // The wait is cut into 20 ms sleeps so that a long pace does not hold up the join: with a
      // pace of 10 s, the end of run is still noticed after about 20 ms. The pace counts from the
      // end of one report to the start of the next.
      for (const auto next = Clock::now() + reportPace; !done.load() && Clock::now() < next;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
  run();
  done.store(true);
  reporter.join();
  // Without reads the thread was never started, and joining it would throw.
  if (reader.joinable()) reader.join();
  // No detail times at all counts as a failure when reads were asked for; an earlier report error
  // is kept.
  if (!out.err && reads && out.details.empty()) out.err = Error::New("album detail failed");
  return out;
}

}  // namespace orvane::bench
