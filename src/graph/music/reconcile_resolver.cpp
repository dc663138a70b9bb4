// The projection resolver of the music reconciliation and its report.
#include "graph/music/reconcile_resolver.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "graph/music/reconcile_album_passes.h"
#include "graph/music/reconcile_album_unions.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/reconcile_sets.h"
#include "graph/music/reconcile_track_union.h"

namespace orvane::graph {

const base::Error kErrMusicReconcileNotConverged =
    base::Error::Sentinel("music reconciliation did not converge");

namespace {
namespace rr_detail {

int64_t atLeast0(int64_t v) { return std::max<int64_t>(v, 0); }

// Whether the row marks its album as a compilation: its album artist is
// Various Artists by name, or one of its album's main artists is Various
// Artists by name or MusicBrainz id.
bool marksCompilation(const MusicReconcileTrack& row) {
  if (isVariousArtistsName(std::string_view(row.albumArtist))) return true;
  if (!row.mainArtists) return false;
  return std::any_of(row.mainArtists->begin(), row.mainArtists->end(),
                     [](const MusicMainArtist& credit) { return isVariousArtists(credit); });
}

// The folder union's split compilations plus the albums the rows mark as
// compilations, sorted and distinct.
std::vector<std::string> compilationAlbumsOf(const std::vector<MusicReconcileTrack>& rows,
                                             std::vector<std::string> folderCompilations) {
  std::vector<std::string> out = std::move(folderCompilations);
  std::string_view last;  // rows of one album mostly come together
  for (const MusicReconcileTrack& row : rows) {
    const std::string_view album(row.albumId);
    if (album.empty() || album == last || !marksCompilation(row)) continue;
    out.emplace_back(album);
    last = album;
  }
  sortUnique(out);
  return out;
}

// The per-signal counters, measured over the release-and-folder partition.
void fillSignalCounters(const MusicTrackMergeCounters& c, MusicReconcileReport& report) {
  report.ReleaseTrackMerges = c.releaseTrackMerges;
  report.RecordingTrackMerges = c.recordingTrackMerges;
  report.AcoustIDTrackMerges = c.acoustIdTrackMerges;
  report.ContentHashTrackMerges = c.contentHashTrackMerges;
  report.FileSizeTrackMerges = c.fileSizeTrackMerges;
  report.DurationTrackMerges = c.durationTrackMerges;
  report.DurationExactTrackMerges = c.durationExactTrackMerges;
  report.Duration100TrackMerges = c.duration100TrackMerges;
  report.Duration250TrackMerges = c.duration250TrackMerges;
  report.Duration500TrackMerges = c.duration500TrackMerges;
  report.Duration1000TrackMerges = c.duration1000TrackMerges;
}

// Runs the union passes over the canonical partition until one adds no
// album merge, counting each pass's merges and the passes that ran. Fails
// when the last pass the cap allows still merged.
// The artwork is read once: the passes change nothing in the catalogue.
base::Error runUnionPasses(const base::Context& ctx, base::sqlite::Executor& tx,
                           const std::vector<MusicReconcileTrack>& rows,
                           const MusicTrackUnionKeys& trackKeys, const MusicResolveOptions& options,
                           StringUnionFind& canonical, MusicReconcileReport& report) {
  const MusicAlbumPassKeys keys = musicAlbumPassKeys(rows);
  base::Result<MusicAlbumArtwork> artwork = readMusicAlbumArtworkTx(ctx, tx, rows, keys);
  if (!artwork) return artwork.error();
  int64_t merges = musicAlbumUnionCount(canonical);
  for (int pass = 1; pass <= options.maxPasses; ++pass) {
    const int64_t atStart = merges;
    report.ProjectionPasses = pass;
    StringUnionFind tracks =
        musicTrackUnionFindWithSignals(trackKeys, canonical, kMusicStrongTrackSignals);
    const auto added = [&] {
      const int64_t before = merges;
      merges = musicAlbumUnionCount(canonical);
      return merges - before;
    };
    unionMusicAlbumsByProjectedTracks(rows, keys, canonical, tracks);
    report.TracklistAlbumMerges += added();
    unionMusicAlbumsByTitleTracklists(rows, keys, canonical, tracks);
    report.TitleTracklistAlbumMerges += added();
    unionMusicAlbumsByArtwork(rows, keys, *artwork, canonical, tracks);
    report.ArtworkAlbumMerges += added();
    if (merges == atStart) return base::Error();
  }
  return base::Error::Wrapped(
      kErrMusicReconcileNotConverged,
      fmt::format("music reconciliation did not converge after {} projection passes",
                  options.maxPasses));
}

}  // namespace rr_detail
}  // namespace

void WriteJSON(base::JsonWriter& w, const MusicReconcileReport& r) {
  w.BeginObject();
  w.Member("AlbumSourceFilesReassigned", r.AlbumSourceFilesReassigned);
  w.Member("AlbumSourceAlbumsRepaired", r.AlbumSourceAlbumsRepaired);
  w.Member("AlbumsMerged", r.AlbumsMerged);
  w.Member("IdentityAlbumMerges", r.IdentityAlbumMerges);
  w.Member("ReleaseAlbumMerges", r.ReleaseAlbumMerges);
  w.Member("ReleaseGroupAlbumMerges", r.ReleaseGroupAlbumMerges);
  w.Member("FolderAlbumMerges", r.FolderAlbumMerges);
  w.Member("TracklistAlbumMerges", r.TracklistAlbumMerges);
  w.Member("TitleTracklistAlbumMerges", r.TitleTracklistAlbumMerges);
  w.Member("ArtworkAlbumMerges", r.ArtworkAlbumMerges);
  w.Member("TracksMerged", r.TracksMerged);
  w.Member("ExistingAlbumTrackMerges", r.ExistingAlbumTrackMerges);
  w.Member("IdentityTrackMerges", r.IdentityTrackMerges);
  w.Member("FolderTrackMerges", r.FolderTrackMerges);
  w.Member("StrongCrossTrackMerges", r.StrongCrossTrackMerges);
  w.Member("CanonicalIdentityTrackMerges", r.CanonicalIdentityTrackMerges);
  w.Member("ReleaseTrackMerges", r.ReleaseTrackMerges);
  w.Member("RecordingTrackMerges", r.RecordingTrackMerges);
  w.Member("AcoustIDTrackMerges", r.AcoustIDTrackMerges);
  w.Member("ContentHashTrackMerges", r.ContentHashTrackMerges);
  w.Member("FileSizeTrackMerges", r.FileSizeTrackMerges);
  w.Member("DurationTrackMerges", r.DurationTrackMerges);
  w.Member("DurationExactTrackMerges", r.DurationExactTrackMerges);
  w.Member("Duration100TrackMerges", r.Duration100TrackMerges);
  w.Member("Duration250TrackMerges", r.Duration250TrackMerges);
  w.Member("Duration500TrackMerges", r.Duration500TrackMerges);
  w.Member("Duration1000TrackMerges", r.Duration1000TrackMerges);
  w.Member("AlbumArtistsRebuilt", r.AlbumArtistsRebuilt);
  w.Member("ArtistsAfter", r.ArtistsAfter);
  w.Member("ArtistsWithCompilations", r.ArtistsWithCompilations);
  w.Member("ProjectionPasses", r.ProjectionPasses);
  w.EndObject();
}

base::Result<MusicReconciliationProjection> resolveMusicReconciliationProjectionTx(
    const base::Context& ctx, base::sqlite::Executor& tx,
    const std::vector<MusicReconcileTrack>& rows, const MusicResolveOptions& options) {
  MusicReconciliationProjection p;
  MusicReconcileReport& report = p.report;

  // Every album of the rows alone.
  StringUnionFind albums;
  for (const MusicReconcileTrack& row : rows) albums.add(std::string_view(row.albumId));
  p.activeAlbums.reserve(albums.size());
  for (StringUnionFind::Index i = 0; i < static_cast<StringUnionFind::Index>(albums.size()); ++i) {
    p.activeAlbums.emplace_back(albums.text(i));
  }
  std::sort(p.activeAlbums.begin(), p.activeAlbums.end());
  // The rows' track keys, computed once for every track run and count.
  const MusicTrackUnionKeys trackKeys(rows);
  report.ExistingAlbumTrackMerges = musicTrackUnionCount(trackKeys, albums);

  // The release union, then the folder union: the release-and-folder
  // partition.
  unionMusicAlbumsByIdentity(rows, MusicAlbumIdentity::kRelease, albums);
  report.ReleaseAlbumMerges = musicAlbumUnionCount(albums);
  const int64_t releaseSlotMerges = musicTrackUnionCount(trackKeys, albums);
  report.IdentityTrackMerges = releaseSlotMerges - report.ExistingAlbumTrackMerges;

  std::vector<std::string> folderCompilations = unionMusicAlbumsByFolder(rows, albums);
  const int64_t releaseFolderMerges = musicAlbumUnionCount(albums);
  report.FolderAlbumMerges = releaseFolderMerges - report.ReleaseAlbumMerges;
  report.FolderTrackMerges = musicTrackUnionCount(trackKeys, albums) - releaseSlotMerges;

  p.compilationAlbums = rr_detail::compilationAlbumsOf(rows, std::move(folderCompilations));

  // The canonical partition carries on from a copy; albums stays the
  // release-and-folder partition.
  p.canonicalAlbumUF = albums;
  StringUnionFind& canonical = p.canonicalAlbumUF;
  unionMusicAlbumsByIdentity(rows, MusicAlbumIdentity::kReleaseGroup, canonical);
  report.ReleaseGroupAlbumMerges = musicAlbumUnionCount(canonical) - releaseFolderMerges;
  report.IdentityAlbumMerges = report.ReleaseAlbumMerges + report.ReleaseGroupAlbumMerges;

  if (base::Error err =
          rr_detail::runUnionPasses(ctx, tx, rows, trackKeys, options, canonical, report)) {
    return err;
  }

  // One strong union-find over the release-and-folder partition serves the
  // counters (as their 250 ms run, read first) and then the converged
  // union-find (which grows from it).
  StringUnionFind strong =
      musicTrackUnionFindWithSignals(trackKeys, albums, kMusicStrongTrackSignals);
  const MusicTrackMergeCounters signals =
      strongTrackMergeCounters(trackKeys, albums, report.ExistingAlbumTrackMerges, strong);
  p.trackUF = musicConvergedTrackUnionFind(trackKeys, std::move(strong), canonical);

  report.AlbumsMerged = musicAlbumUnionCount(canonical);
  report.AlbumArtistsRebuilt = static_cast<int64_t>(p.activeAlbums.size()) - report.AlbumsMerged;
  rr_detail::fillSignalCounters(signals, report);
  report.TracksMerged = stringUnionFindMergeCount(p.trackUF);
  report.StrongCrossTrackMerges =
      rr_detail::atLeast0(report.TracksMerged - report.ExistingAlbumTrackMerges);
  report.CanonicalIdentityTrackMerges =
      rr_detail::atLeast0(report.TracksMerged - signals.strongMerges);
  const MusicArtistsAfter artists = previewMusicArtistsAfter(rows, canonical, p.compilationAlbums);
  report.ArtistsAfter = artists.primary;
  report.ArtistsWithCompilations = artists.all;
  return p;
}

base::Result<MusicReconcileReport> previewMusicLibraryReconciliationTx(const base::Context& ctx,
                                                                       base::sqlite::Executor& tx) {
  auto rows = loadMusicReconcileTracksTx(ctx, tx);
  if (!rows) return rows.error();
  auto projection = resolveMusicReconciliationProjectionTx(ctx, tx, rows->rows);
  if (!projection) return projection.error();
  return projection->report;
}

}  // namespace orvane::graph
