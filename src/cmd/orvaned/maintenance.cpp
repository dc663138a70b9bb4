// The maintenance subcommands backfill and repair-music-artists.
#include "cmd/orvaned/maintenance.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "cmd/orvaned/boot.h"
#include "cmd/orvaned/environment.h"
#include "cmd/orvaned/run.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "secrets/key_file.h"
#include "server/kernel/services.h"
#include "server/maintenance/datasets.h"
#include "server/maintenance/music_repairs.h"
#include "server/routes/smb_secret_store.h"
#include "server/routes/smb_shares.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "storage/smb_provider.h"

namespace orvane::orvaned {

// Creates the missing folders above the catalogue one level at a time. For "data/orvane/x.db" it
// makes "data" and then "data/orvane"; for a bare "x.db" there is no parent and nothing to do.
base::Error makeDataDir(std::string_view dbPath) {
  std::filesystem::path dir = std::filesystem::path(std::string(dbPath)).parent_path();
  if (dir.empty()) return {};
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    // New folders are private: the catalogue beside them holds the owner's
    // service keys.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::errorf("mkdir {}: {}", built.string(), std::strerror(errno));
    }
  }
  struct stat st {};
  // EEXIST is also what mkdir reports when the name belongs to a plain file, so the result has to
  // be confirmed. stat follows links, so a link to a folder is accepted.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::errorf("mkdir {}: not a directory", dir.string());
  }
  return {};
}

std::optional<std::string> backfillProgressLine(const core::ScanProgress& p) {
  // Lets through the start, every hundredth item and any "done" report: 0, 100 and 200 give a
  // line, 150 gives none, and 250 gives one only in the phase "done".
  if (p.processed != 0 && p.processed % 100 != 0 && p.phase != "done") return std::nullopt;
  return fmt::format("backfill {} phase={} found={} processed={}", p.libraryId, p.phase, p.found,
                     p.processed);
}

std::vector<std::string> backfillReportLines(const server::maintenance::BackfillReport& r) {
  std::vector<std::string> out;
  // The queue figures are the work left over the total: 3 pending and 2 running of 40 are shown as
  // 5/40.
  out.push_back(
      fmt::format("backfill complete library={} mode={} found={} processed={} duration={} "
                  "analysis_queue={}/{} enrich_queue={}/{}",
                  r.Name, r.ModeID, r.Found, r.Processed, roundedMillis(r.Duration),
                  r.AnalysisQueue.pending + r.AnalysisQueue.running, r.AnalysisQueue.total,
                  r.EnrichQueue.pending + r.EnrichQueue.running, r.EnrichQueue.total));
  // Only a music library gets the second line, so the result holds one or two lines.
  if (r.ModeID == "music") {
    const auto& a = r.ArtistRepair;
    out.push_back(fmt::format(
        "music repair library={} polluted_artists={} collabs={} duplicates={} deleted={} "
        "created={} created_composers={} rels_added={} collab_edges={} track_titles={} "
        "album_titles={} loose_single_albums={} duplicate_tracks={} duplicate_albums={} "
        "composer_collabs={}",
        r.Name, a.PollutedArtists, a.CollaborationArtists, a.DuplicateArtists, a.DeletedArtists,
        a.CreatedArtists, a.CreatedComposers, a.RelationshipsAdded, a.CollaboratorEdges,
        a.PollutedTrackTitles, a.PollutedAlbumTitles, a.LooseSingleAlbums, a.DuplicateTracks,
        a.DuplicateAlbums, a.CollaborationComposers));
  }
  return out;
}

std::string backfillDoneLine(const std::vector<server::maintenance::BackfillReport>& reports) {
  int64_t artwork = 0;
  // Takes the largest count over the reports, not their sum: 120 and 300 give 300. Without reports
  // it stays 0.
  for (const auto& r : reports) artwork = std::max(artwork, r.ArtworkRows);
  return fmt::format("backfill done: {} libraries artwork_entities={}", reports.size(), artwork);
}

// Runs a backfill with a server object built for this one command. It returns 1 when the data
// folder, the catalogue or the backfill itself fails; trouble with the key or the SMB shares is
// only logged and the run goes on.
int runBackfill(const std::string& filterArg, const Config& cfg) {
  if (auto err = ensurePrivateDataDirectory(cfg.DBPath)) {
    base::Logf("data dir: {}", err);
    return 1;
  }
  // Bound to the store below: declared first, so that it outlives the store
  // on every way out.
  std::unique_ptr<secrets::Sealer> sealer;
  auto opened = graph::Store::Open(cfg.DBPath);
  if (!opened) {
    base::Logf("open db: {}", opened.error());
    return 1;
  }
  std::unique_ptr<graph::Store> store = std::move(*opened);
  (void)tightenDataFilePermissions(cfg.DBPath);

  // The stored SMB shares with their passwords in the catalogue's sealed
  // secrets, as the server run keeps them, so that libraries on shares can
  // be read. Without the key the secrets refuse every call and only shares
  // without a sealed password are usable.
  const std::string keyPath =
      (std::filesystem::path(cfg.DBPath).parent_path() / "secret.key").string();
  bool keyCreated = false;
  if (auto openedKey = secrets::OpenKeyFile(keyPath, &keyCreated)) {
    sealer = std::move(*openedKey);
    // Must come before PrepareSMBShares, which works with the sealed passwords through this store.
    store->BindSecretSealer(sealer.get());
  } else {
    base::Logf("SMB credential preparation unavailable: {}", openedKey.error());
  }
  server::routes::CatalogueSMBSecretStore smbSecrets(store->secrets());
  server::routes::SMBShares smbShares(*store, smbSecrets);
  if (auto err = smbShares.PrepareSMBShares(base::Context::Background())) {
    base::Logf("SMB credential preparation unavailable: {}", err);
  }
  // Skipped when the key could not be opened, as that has already been logged above.
  if (sealer) warnOfUnopenedSecrets(*store, smbShares, keyPath, keyCreated);
  (void)tightenDataFilePermissions(cfg.DBPath);

  // The provider gets a function that loads the shares when called, not a list. It holds smbShares
  // by reference, so smbShares is declared first and outlives it.
  std::unique_ptr<storage::SMBProvider> smb = storage::NewSMB(
      [&smbShares] { return smbShares.LoadSMBShares(base::Context::Background()); });
  // The local provider and the resolver hold bare pointers to the providers made before them, so
  // the order of these declarations is also what keeps them valid at the end.
  std::unique_ptr<storage::LocalProvider> local = storage::NewLocal(smb.get());
  const storage::Resolver resolver = storage::NewResolver({local.get(), smb.get()});
  const std::string ffmpeg = resolveBinary(cfg.FFmpegBinary, "ffmpeg");
  const std::string ffprobe = resolveBinary(cfg.FFprobeBinary, "ffprobe");
  const std::string fpcalc = resolveBinary(cfg.FPcalcBinary, "fpcalc");
  std::unique_ptr<modes::Registry> registry = builtInRegistry();

  server::ServerOptions opts;
  opts.ImportWorkers = cfg.AnalysisWorkers;
  opts.FFmpeg = ffmpeg;
  opts.FFprobe = ffprobe;
  opts.FPcalc = fpcalc;
  serverEnvironment(ProcessEnv(), cfg.DBPath, opts);
  std::unique_ptr<server::Server> srv = server::NewWithOptions(
      store.get(), registry.get(), &resolver, nullptr, std::string(BuildVersion()), opts);

  if (!ffprobe.empty()) base::Logf("local media probing enabled (ffprobe: {})", ffprobe);
  if (!ffmpeg.empty()) base::Logf("local audio analysis enabled (ffmpeg: {})", ffmpeg);
  if (!fpcalc.empty()) base::Logf("acoustic fingerprinting enabled (fpcalc: {})", fpcalc);

  SignalContext signals;
  // A filter of nothing but spaces becomes "", which the log shows as "all". Any other filter is
  // passed on exactly as given.
  const std::string filter(base::TrimSpace(filterArg).empty() ? "" : filterArg);
  base::Logf("backfill starting (db={}, library={})", cfg.DBPath,
             filter.empty() ? std::string("all") : filter);
  auto reports =
      srv->maintenance().Backfill(signals.ctx(), filter, [](const core::ScanProgress& p) {
        // Most progress reports give no line, so a long run does not flood the log.
        if (auto line = backfillProgressLine(p)) base::LogLine(*line);
      });
  // Returning here leaves the clean-up to the destructors, which run in reverse order of
  // declaration: the server first, later the store, and the sealer after it.
  if (!reports) {
    base::Logf("backfill failed: {}", reports.error());
    return 1;
  }
  for (const auto& r : *reports) {
    for (const auto& line : backfillReportLines(r)) base::LogLine(line);
  }
  base::LogLine(backfillDoneLine(*reports));

  signals.Release();
  // The order from here on matters. The server uses the store, the registry and the resolver
  // through pointers, so it is shut down and destroyed first; then the sealer is unbound, and the
  // store is closed last.
  srv->Shutdown();
  srv.reset();
  store->BindSecretSealer(nullptr);
  (void)store->Close();
  return 0;
}

// Works on the store directly, without a server, a sealer or the storage providers.
int runRepairMusicArtists(const Config& cfg) {
  if (auto err = makeDataDir(cfg.DBPath)) {
    base::Logf("data dir: {}", err);
    return 1;
  }
  auto opened = graph::Store::Open(cfg.DBPath);
  if (!opened) {
    base::Logf("open db: {}", opened.error());
    return 1;
  }
  // A reference into opened, which keeps ownership until the function returns.
  graph::Store& store = **opened;
  // The MusicBrainz dataset beside the catalogue, when it is built, gives
  // the split its known-artist check.
  std::unique_ptr<server::maintenance::MusicBrainzDataset> musicBrainz =
      server::maintenance::OpenMusicBrainzDataset(besideCatalogue(cfg.DBPath, "musicbrainz.db"),
                                                  besideCatalogue(cfg.DBPath, "musicbrainz"));
  const base::Context ctx = base::Context::Background();
  // The lambda limits the life of the batcher: it is destroyed as soon as the repair returns,
  // whether that succeeded or not, and so before either call of Close below.
  base::Result<server::maintenance::ArtistRepairCounts> counts = [&] {
    graph::MetadataWriteBatcher writes(&store, ctx);
    return server::maintenance::repairMusicArtists(ctx, store, &writes, musicBrainz.get());
  }();
  // The dataset serves only the repair, so it is released before the outcome is looked at and both
  // ways out are covered.
  musicBrainz.reset();
  if (!counts) {
    // The repair's error is the one reported; the result of the close after it is dropped.
    base::Logf("repair music artists failed: {}", counts.error());
    (void)store.Close();
    return 1;
  }
  const server::maintenance::ArtistRepairCounts& c = *counts;
  base::Logf(
      "music repair complete polluted_artists={} collabs={} duplicates={} deleted={} created={} "
      "created_composers={} rels_added={} collab_edges={} track_titles={} album_titles={} "
      "loose_single_albums={} duplicate_tracks={} duplicate_albums={} composer_collabs={}",
      c.PollutedArtists, c.CollaborationArtists, c.DuplicateArtists, c.DeletedArtists,
      c.CreatedArtists, c.CreatedComposers, c.RelationshipsAdded, c.CollaboratorEdges,
      c.PollutedTrackTitles, c.PollutedAlbumTitles, c.LooseSingleAlbums, c.DuplicateTracks,
      c.DuplicateAlbums, c.CollaborationComposers);
  // A failed close gives exit code 1 even though the counts have already been logged, so a caller
  // should go by the exit code and not by the "complete" line.
  if (auto err = store.Close()) {
    base::Logf("close db: {}", err);
    return 1;
  }
  return 0;
}

}  // namespace orvane::orvaned
