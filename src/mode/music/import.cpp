// The standard music import and the metadata job's two entry points.
#include "mode/music/import.h"

#include "base/text.h"
#include "mode/music/artists.h"
#include "mode/music/evidence.h"
#include "mode/music/music.h"
#include "mode/music/paths.h"
#include "mode/music/picture_cache.h"
#include "mode/music/sidecar_artwork.h"
#include "mode/music/walk_rules.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::mode::music {
namespace {

// The scan edges of a track that a re-import clears before writing them
// again.
const std::vector<std::string>& trackRelTypes() {
  // The edges run both ways: music.has_track and music.composed point at the track, the others
  // start from it. A type written below but missing from this list would not be cleared, so an
  // edge from older tags could stay beside the new one.
  static const std::vector<std::string> kTypes = {"music.by",        "music.credit", "music.on",
                                                  "music.has_track", "music.format", "music.genre",
                                                  "music.composed"};
  return kTypes;
}

// Callers test the trimmed copy for emptiness, so a tag made only of spaces counts as absent and
// the path value is used.
std::string trimmedImportText(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Folder names that stand for no artist at all.
bool placeholderArtist(std::string_view name) {
  // The whole key must be equal, so a name that merely contains one of these words is not a
  // placeholder.
  const std::string key = textnorm::LookupKey(name);
  return key == "music" || key == "download" || key == "downloads" || key == "soulseek";
}

// `single` is true only when the title was borrowed from the track, and the import then marks the
// album entity with it.
struct albumTitleChoice {
  std::string title;
  bool single = false;
};

// The album title: the tag (or path) album cleaned, else the path album,
// else the track title as a single, else "Unknown Album".
albumTitleChoice albumTitleForImport(std::string_view album, std::string_view pathAlbum,
                                     std::string_view trackTitle) {
  // Cleaning can leave nothing, or the literal placeholder; both send the search to the next
  // source. For /x/Music/Unknown Album/.flac neither album is usable, so the track title "Track"
  // becomes the title of a single.
  auto usable = [](const std::string& t) {
    return !t.empty() && textnorm::LookupKey(t) != "unknown album";
  };
  if (std::string t = musicmeta::CleanAlbumTitle(album, pathAlbum); usable(t)) return {t, false};
  if (std::string t = musicmeta::CleanAlbumTitle(pathAlbum, pathAlbum); usable(t)) {
    return {t, false};
  }
  if (std::string t = musicmeta::CleanTrackTitle(trackTitle); !t.empty()) return {t, true};
  return {"Unknown Album", false};
}

// The picture cache's URI of an embedded cover; empty when it refuses it.
std::string cachedCoverUri(const ImportOptions& options, const EmbeddedPicture& pic) {
  auto uri = cachePicture(options.pictureCacheDir, pic);
  return uri ? std::move(*uri) : std::string();
}

}  // namespace

base::Error importStandardResolved(const base::Context& ctx, const std::string& fileId,
                                   const core::ScanContext& scan, const core::File& file,
                                   bool tagged, const LocalMetadata& meta, bool defer,
                                   standardImportResult* result, const ImportOptions& options) {
  // A scan with a metadata hook defers the import to the metadata job.
  if (!tagged && defer) {
    // This returns before the sink is looked at, so a deferring scan may have none. `result` stays
    // untouched, and an error from the request is this call's error.
    return scan.RequestAnalysis(ctx, core::ScanAnalysisRequest{
                                         .modeId = std::string(kModeID),
                                         .reason = "import",
                                         .file = file,
                                         .fileId = fileId,
                                     });
  }
  if (scan.sink == nullptr) return base::Error::New("music import: scan context has no sink");
  core::ScanSink& sink = *scan.sink;
  // `tags` is a reference, so the empty tags need a name that lives as long as the function. On
  // the path road each tag test below then fails and the path facts stand.
  const TrackTags noTags;
  const TrackTags& tags = tagged ? meta.tags : noTags;

  // Path facts, overlaid by the tags.
  const PathFacts pf = parsePath(file.path);
  // The artist tag wins, then the album artist tag, then the path. A file tagged only with album
  // artist "Band" gets "Band" as its track artist.
  std::string artistCandidate = pf.artist;
  if (!trimmedImportText(tags.artist).empty()) {
    artistCandidate = trimmedImportText(tags.artist);
  } else if (!trimmedImportText(tags.albumArtist).empty()) {
    artistCandidate = tags.albumArtist;
  }
  const std::string album =
      trimmedImportText(tags.album).empty() ? pf.album : trimmedImportText(tags.album);
  const std::string title =
      trimmedImportText(tags.title).empty() ? pf.title : trimmedImportText(tags.title);
  // Zero or less means that the tag has no number, so a tagged track 0 still takes the number
  // found in the path.
  const int64_t trackNo = tags.trackNo > 0 ? tags.trackNo : pf.track;
  const int64_t disc = tags.disc > 0 ? tags.disc : pf.disc;
  // The year has no path fallback; zero or less leaves the year attribute out of both album and
  // track.
  const int64_t year = tags.year;

  // Track artist and title, or both from a loose "Artist - Title" name.
  std::string trackArtist = sanitizeArtistFallback(artistCandidate, pf.artist, album, title);
  const std::string albumArtistTag = musicmeta::SanitizeArtistCredit(tags.albumArtist, album, "");
  std::string trackTitle = musicmeta::CleanTrackTitle(title);
  // Each step runs only when the one before left nothing, so the title is not empty when the loose
  // name is parsed.
  if (trackTitle.empty()) trackTitle = musicmeta::CleanTrackTitle(pf.title);
  if (trackTitle.empty()) trackTitle = "Track";
  // A match replaces both artist and title: "Some Artist - Some Song" in /m/Downloads gives "Some
  // Artist" and "Some Song". It must come before the album title is chosen, because a single takes
  // its title from trackTitle, here "Some Song".
  if (LooseFilename loose = artistTitleFromLooseFilename(pf.artist, pf.album, trackTitle);
      loose.ok) {
    trackArtist = std::move(loose.artist);
    trackTitle = std::move(loose.title);
  }

  // Album title and artists; placeholders show as "Unknown Artist" but
  // the album identity keeps the credit as it was.
  const albumTitleChoice albumTitle = albumTitleForImport(album, pf.album, trackTitle);
  // Without an album artist tag the album belongs to the track artist, including one just taken
  // from a loose file name.
  std::string albumArtist =
      trimmedImportText(albumArtistTag).empty() ? trackArtist : trimmedImportText(albumArtistTag);
  // This must run before trackArtist is overwritten with "Unknown Artist" on the next line, or the
  // album identity would lose the credit it is built from.
  albumArtist = sanitizeArtistFallback(albumArtist, trackArtist, albumTitle.title, "");
  if (placeholderArtist(trackArtist)) trackArtist = std::string(kUnknownArtist);
  const std::string shownAlbumArtist =
      placeholderArtist(albumArtist) ? std::string(kUnknownArtist) : albumArtist;

  // Credits: the artist entities of the track and the album.
  const std::vector<std::string> trackArtists = musicmeta::SplitArtistCredit(trackArtist);
  // The shown list feeds the entities and names, the identity list only the source key. With album
  // artist "Music" the album is shown under "Unknown Artist" while its key still holds "music".
  const std::vector<std::string> shownAlbumArtists = musicmeta::SplitArtistCredit(shownAlbumArtist);
  const std::vector<std::string> identityArtists = musicmeta::SplitArtistCredit(albumArtist);
  const std::string trackArtistText = join(trackArtists, ", ");
  const std::string shownAlbumArtistText = join(shownAlbumArtists, ", ");
  // Artists are written first because the album and track edges need their IDs, and the track
  // keeps the first one as its artistId. If a later write fails, these entities stay.
  auto trackArtistIds = upsertArtists(trackArtists, sink);
  if (!trackArtistIds) return trackArtistIds.error();
  auto albumArtistIds = upsertArtists(shownAlbumArtists, sink);
  if (!albumArtistIds) return albumArtistIds.error();

  // The album entity, keyed by its source identity.
  std::string release;
  // The release stays empty when the tags carry no such identifier, as on the path road.
  if (auto it = tags.musicBrainz.find(std::string(kMBAlbumID)); it != tags.musicBrainz.end()) {
    release = it->second;
  }
  // The owner is the album artist, not the track artist, so two files in /m/Band/Rec by X and Y,
  // both with album artist "Band", land on one album.
  const musicmeta::AlbumIdentity identity = musicmeta::AlbumSourceIdentity(
      file.path, join(identityArtists, ", "), albumTitle.title, release);
  core::Entity albumEntity{
      .id = identity.id,
      .type = "music.album",
      .canonicalName = shownAlbumArtistText + " \u2014 " + trimmedImportText(albumTitle.title),
      .sortName = albumTitle.title,
      .modeId = std::string(kModeID),
  };
  albumEntity.attrs["title"] = albumTitle.title;
  albumEntity.attrs["artist"] = shownAlbumArtistText;
  albumEntity.attrs["sourceKey"] = identity.key;
  if (albumTitle.single) albumEntity.attrs["single"] = true;
  if (year > 0) albumEntity.attrs["year"] = year;
  // The ID the sink answers, not identity.id, is used for all edges and attributes from here on.
  auto albumId = sink.UpsertEntity(albumEntity);
  if (!albumId) return albumId.error();

  // Track: the file's own entity, found again on a re-import.
  const std::optional<core::Entity> existing =
      existingFileRoleEntity(ctx, sink, fileId, "", "music.track");
  // The album's edge to the track carries the same position as the
  // reconciliation writes, so that a first reconciliation after an import
  // finds these edges settled.
  const std::string position = musicmeta::TrackPositionRole(disc, trackNo);
  // The canonical name is built from the file ID, so two files with the same title stay two
  // tracks. The position already ends in a space: disc 12, track 3 gives "12 003 ", and with the
  // title "12 003 Intro".
  core::Entity trackEntity{
      .type = "music.track",
      .canonicalName = "file:" + fileId,
      .sortName = position + trackTitle,
      .modeId = std::string(kModeID),
  };
  trackEntity.attrs["title"] = trackTitle;
  trackEntity.attrs["artist"] = trackArtistText;
  trackEntity.attrs["album"] = albumTitle.title;
  // The number is written even when it is 0, while disc and year are left out when unknown.
  trackEntity.attrs["trackNo"] = trackNo;
  trackEntity.attrs["ext"] = file.extension;
  if (!trackArtistIds->empty()) trackEntity.attrs["artistId"] = trackArtistIds->front();
  if (!albumId->empty()) trackEntity.attrs["albumId"] = *albumId;
  if (disc > 0) trackEntity.attrs["disc"] = disc;
  if (year > 0) trackEntity.attrs["year"] = year;
  auto trackId = upsertFileRoleEntity(ctx, sink, fileId, "", trackEntity);
  if (!trackId) return trackId.error();
  // `existing` was looked up before the upsert; a lookup now would also find a track written for
  // the first time. The clearing must come before the edge writes below, or it would remove the
  // new edges too.
  if (existing) {
    if (auto err = clearScanRelationships(ctx, sink, *trackId, trackRelTypes())) return err;
  }

  // The format entity.
  auto formatId = sink.UpsertEntity(core::Entity{
      .type = "music.format",
      .canonicalName = file.extension,
      .sortName = file.extension,
      .modeId = std::string(kModeID),
  });
  // Unlike a genre, a missing format ends the import, since its ID goes into an edge and into the
  // list of touched entities.
  if (!formatId) return formatId.error();

  // Edges; a failed edge write does not stop the import.
  for (const auto& artistId : *albumArtistIds) {
    (void)sink.UpsertRelationship(scanRelationship(*albumId, artistId, "music.by", "album_artist"));
  }
  // Every track artist gets a music.by edge, and those after the first also a music.credit one.
  // "Artist One feat. Artist Two" thus gives two music.by edges and one credit for Artist Two.
  for (size_t i = 0; i < trackArtistIds->size(); ++i) {
    const std::string& artistId = (*trackArtistIds)[i];
    (void)sink.UpsertRelationship(scanRelationship(*trackId, artistId, "music.by", "track_artist"));
    if (i >= 1)
      (void)sink.UpsertRelationship(
          scanRelationship(*trackId, artistId, "music.credit", "featured"));
  }
  // The two credits are handed over separately, so an album artist is not paired with a track
  // artist merely because both belong to this file.
  collabRels(*albumArtistIds, sink);
  collabRels(*trackArtistIds, sink);
  (void)sink.UpsertRelationship(scanRelationship(*trackId, *albumId, "music.on"));
  (void)sink.UpsertRelationship(scanRelationship(*albumId, *trackId, "music.has_track", position));
  (void)sink.UpsertRelationship(scanRelationship(*trackId, *formatId, "music.format"));

  // Genre.
  if (!trimmedImportText(tags.genre).empty()) {
    auto genreId = sink.UpsertEntity(core::Entity{
        .type = "music.genre",
        .canonicalName = tags.genre,
        .modeId = std::string(kModeID),
    });
    // A genre that cannot be written costs only its two edges.
    if (genreId) {
      (void)sink.UpsertRelationship(scanRelationship(*trackId, *genreId, "music.genre"));
      (void)sink.UpsertRelationship(scanRelationship(*albumId, *genreId, "music.genre"));
    }
  }

  // Composers (an empty composer splits to "Unknown Artist" alone).
  for (const auto& name : musicmeta::SplitArtistCredit(tags.composer)) {
    // This also skips a composer tag that literally says "Unknown Artist", so no composer entity
    // is made for it.
    if (name == kUnknownArtist) continue;
    auto composerId = upsertComposer(name, sink);
    if (!composerId) continue;
    (void)sink.UpsertRelationship(scanRelationship(*composerId, *trackId, "music.composed"));
    (void)sink.UpsertRelationship(scanRelationship(*composerId, *albumId, "music.composed"));
  }

  // Embedded cover, cached ahead of the writes when the caller prepared it.
  if (tags.hasPicture && tags.pic) {
    // The prepared URI has three states: unset means nobody prepared the cover, so it is cached
    // here; empty means the cache already refused it, so nothing is tried again or attached; any
    // other value is attached as it stands.
    std::optional<std::string> uri = tagged ? meta.coverUri : std::nullopt;
    if (!uri) uri = cachedCoverUri(options, *tags.pic);
    if (!uri->empty()) {
      (void)sink.AddArtwork(core::Artwork{
          .entityId = *albumId,
          .kind = std::string(core::kArtworkKindCover),
          .uri = *uri,
          .source = "embedded",
          .materialized = true,
      });
    }
  }

  // The file plays as its track.
  if (auto err = linkMusicFileEntity(sink, fileId, *trackId, *albumId, "")) return err;

  // External identifiers from the tags, and the entities the import touched.
  std::vector<std::string> entityIds{*trackId, *albumId, *formatId};
  // One artist is often in both lists, so IDs can repeat here and are reduced below. The order of
  // track, album, format and then artists is kept for readers of the list: a file with a single
  // artist ends up with four IDs.
  entityIds.insert(entityIds.end(), trackArtistIds->begin(), trackArtistIds->end());
  entityIds.insert(entityIds.end(), albumArtistIds->begin(), albumArtistIds->end());
  if (tagged) addMusicExternalIDs(*trackId, *albumId, *trackArtistIds, sink, tags, *albumArtistIds);
  // Filled only after the last write that can fail, so a caller's struct is unchanged when the
  // import returns an error.
  if (result != nullptr) {
    *result = standardImportResult{
        .TrackID = *trackId,
        .AlbumID = *albumId,
        .TrackArtistIDs = *trackArtistIds,
        .AlbumArtistIDs = *albumArtistIds,
        .EntityIDs = dedupeIDs(entityIds),
    };
  }
  return {};
}

namespace {

// Both roads of the metadata job meet here. `defer` is passed as false, since this is the job that
// a deferred import waits for, and deferring again would write nothing.
base::Result<core::ScanAnalysisRequest> applyImport(
    const base::Context& ctx, const std::string& fileId, const std::vector<core::Artwork>& artwork,
    const core::ScanContext& scan, const core::File& file, bool tagged, const LocalMetadata& meta,
    const ImportOptions& options) {
  standardImportResult res;
  if (auto err =
          importStandardResolved(ctx, fileId, scan, file, tagged, meta, false, &res, options)) {
    return err;
  }
  // The album ID exists only after a successful import, so this comes after the error check. The
  // embedded cover has been added by then and precedes the sidecar pictures.
  attachSidecarArtwork(res.AlbumID, artwork, scan);
  const TrackTags noTags;
  core::ScanAnalysisRequest req =
      musicAnalysisRequest(fileId, res.EntityIDs, res.TrackID, res.AlbumID, file,
                           tagged ? meta.tags : noTags, res.TrackArtistIDs, res.AlbumArtistIDs);
  // Reason and pipeline version are set on the finished request, so they replace whatever the
  // builder put there.
  req.reason = tagged ? "embedded_tags" : "path_metadata";
  req.pipelineVersion = MetadataPipelineVersion(file.extension);
  return req;
}

}  // namespace

base::Result<core::ScanAnalysisRequest> ApplyReadLocalMetadata(
    const base::Context& ctx, const std::string& fileId, const std::vector<core::Artwork>& artwork,
    const core::ScanContext& scan, const core::File& file, const LocalMetadata& meta,
    const ImportOptions& options) {
  return applyImport(ctx, fileId, artwork, scan, file, true, meta, options);
}

void PrepareEmbeddedCover(const ImportOptions& options, LocalMetadata& meta) {
  // coverUri keeps its old value here, so tags without a picture are not mistaken for a refused
  // one.
  if (!meta.tags.hasPicture || !meta.tags.pic) return;
  // A refusal is stored as a set but empty string; that is how the import knows not to try the
  // picture a second time.
  meta.coverUri = cachedCoverUri(options, *meta.tags.pic);
}

base::Result<core::ScanAnalysisRequest> ApplyPathMetadata(
    const base::Context& ctx, core::StorageProvider* /*provider*/, const std::string& fileId,
    const core::ScanContext& scan, const core::File& file,
    const std::vector<core::Artwork>& artwork, const ImportOptions& options) {
  // The empty metadata only fills the parameter; with `tagged` false neither its tags nor its
  // cover URI is read.
  return applyImport(ctx, fileId, artwork, scan, file, false, LocalMetadata{}, options);
}

}  // namespace orvane::mode::music
