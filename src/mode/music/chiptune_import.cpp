// The chiptune import: one album per file, one track per song.
#include "mode/music/chiptune_import.h"

#include <vector>

#include "base/text.h"
#include "mode/music/artists.h"
#include "mode/music/music.h"
#include "mode/music/paths.h"
#include "mode/music/walk_rules.h"
#include "musicmeta/musicmeta.h"

namespace orvane::mode::music {
namespace {

// Returns an owned copy, so the text outlives the view it was trimmed from.
std::string trimmedChipText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A null provider and a failed open both give a default ChiptuneInfo, so the import goes on with
// the path facts and needs no error branch for the header.
ChiptuneInfo readHeader(const base::Context& ctx, core::StorageProvider* provider,
                        const core::File& file) {
  if (provider == nullptr) return {};
  auto stream = provider->Open(ctx, file.uri);
  if (!stream) return {};
  ChiptuneInfo info = parseChiptune(file.extension, **stream);
  (void)(*stream)->Close();
  // A failed close is dropped, because the header has already been parsed by then.
  return info;
}

}  // namespace

std::string subsongRole(int index) { return "subsong:" + std::to_string(index); }

// The header may hold fewer names than the file has songs, or blank ones. With the names
// "Opening", "" and "Ending", index 1 trims to nothing and becomes "Track 2", and so would any
// index past the end of the list.
std::string subsongName(int index, const ChiptuneInfo& info) {
  if (index >= 0 && static_cast<size_t>(index) < info.trackNames.size()) {
    std::string name = trimmedChipText(info.trackNames[index]);
    if (!name.empty()) return name;
  }
  return "Track " + std::to_string(index + 1);
}

base::Error importChiptune(const base::Context& ctx, core::StorageProvider* provider,
                           const std::string& fileId, const core::ScanContext& scan,
                           const core::File& file) {
  // The sink is the one part of the scan context that must be present; it is tested before the
  // dereference below.
  if (scan.sink == nullptr) return base::Error::New("chiptune import: scan context has no sink");
  core::ScanSink& sink = *scan.sink;
  const PathFacts pf = parsePath(file.path);
  const ChiptuneInfo info = readHeader(ctx, provider, file);

  const std::string headerTitle = trimmedChipText(info.title);
  // The folder album stands in for a missing title and is also the fallback of the cleaning. A
  // header title of "<?>" in "Folder Album" thus ends up as "Folder Album".
  std::string albumTitle =
      musicmeta::CleanAlbumTitle(headerTitle.empty() ? pf.album : headerTitle, pf.album);
  if (albumTitle.empty()) albumTitle = "Unknown Album";

  const std::string headerArtist = trimmedChipText(info.artist);
  const std::string credit = sanitizeArtistFallback(headerArtist.empty() ? pf.artist : headerArtist,
                                                    pf.artist, albumTitle, "");
  // The credit is split so that each artist gets an entity, then joined again for display: "Alpha
  // feat. Beta" becomes "Alpha, Beta".
  const std::vector<std::string> names = musicmeta::SplitArtistCredit(credit);
  std::string creditText;
  for (size_t i = 0; i < names.size(); ++i) creditText += (i > 0 ? ", " : "") + names[i];

  // Artists, album and format are written before any edge, because the edges need the ids these
  // writes return.
  auto artistIds = upsertArtists(names, sink);
  if (!artistIds) return artistIds.error();
  const std::string firstArtist = artistIds->empty() ? std::string() : artistIds->front();

  // The canonical name joins artist and title, so equal titles by different artists stay apart.
  core::Entity albumEntity{
      .type = "music.album",
      .canonicalName = creditText + " \u2014 " + albumTitle,
      .sortName = albumTitle,
      .modeId = std::string(kModeID),
  };
  albumEntity.attrs["title"] = albumTitle;
  albumEntity.attrs["artist"] = creditText;
  albumEntity.attrs["chiptune"] = true;
  albumEntity.attrs["subsongs"] = info.songCount;
  // An unknown system leaves the attribute out instead of storing an empty string.
  if (!info.system.empty()) albumEntity.attrs["system"] = info.system;
  auto albumId = sink.UpsertEntity(albumEntity);
  if (!albumId) return albumId.error();

  auto formatId = sink.UpsertEntity(core::Entity{
      .type = "music.format",
      .canonicalName = file.extension,
      .sortName = file.extension,
      .modeId = std::string(kModeID),
  });
  if (!formatId) return formatId.error();

  for (const auto& artistId : *artistIds) {
    (void)sink.UpsertRelationship(scanRelationship(*albumId, artistId, "music.by", "album_artist"));
  }
  collabRels(*artistIds, sink);

  // Only an artist named in the header counts as composer; a folder name does not. The credit
  // stays unsplit here. If the write fails, composerId stays empty and the track loop skips its
  // composer edges.
  std::string composerId;
  if (!headerArtist.empty()) {
    if (auto id = upsertComposer(musicmeta::CanonicalArtistName(headerArtist), sink)) {
      composerId = *id;
      (void)sink.UpsertRelationship(scanRelationship(composerId, *albumId, "music.composed"));
    }
  }

  // The order is album, format, artists, with the tracks appended by the loop below.
  std::vector<std::string> leading{*albumId, *formatId};
  leading.insert(leading.end(), artistIds->begin(), artistIds->end());
  std::vector<std::string> entityIds = dedupeIDs(leading);
  std::vector<std::string> trackIds;

  for (int i = 0; i < info.songCount; ++i) {
    // Cancellation is checked before each song, so the album and earlier tracks remain when the
    // import stops here.
    if (ctx.Done()) return ctx.Err();
    const std::string role = subsongRole(i);
    std::string songTitle = musicmeta::CleanTrackTitle(subsongName(i, info));
    // Cleaning can empty a name that was not blank before, so the numbered name is applied a
    // second time.
    if (songTitle.empty()) songTitle = "Track " + std::to_string(i + 1);
    // The canonical name is built from file id and role, not from the title, so a repeated import
    // finds the same track even if its name changed. The padded number in the sort name, "001 "
    // for the first song, keeps the songs in file order.
    core::Entity track{
        .type = "music.track",
        .canonicalName = "file:" + fileId + "/" + role,
        .sortName = pad(i + 1) + songTitle,
        .modeId = std::string(kModeID),
    };
    track.attrs["title"] = songTitle;
    track.attrs["artist"] = creditText;
    track.attrs["album"] = albumTitle;
    track.attrs["artistId"] = firstArtist;
    track.attrs["albumId"] = *albumId;
    // trackNo counts from 1 for display, while subsong keeps the 0-based index used in the role.
    track.attrs["trackNo"] = i + 1;
    track.attrs["subsong"] = i;
    track.attrs["ext"] = file.extension;
    track.attrs["chiptune"] = true;
    auto trackId = upsertFileRoleEntity(ctx, sink, fileId, role, track);
    if (!trackId) return trackId.error();
    entityIds.push_back(*trackId);
    trackIds.push_back(*trackId);

    for (const auto& artistId : *artistIds) {
      (void)sink.UpsertRelationship(
          scanRelationship(*trackId, artistId, "music.by", "track_artist"));
    }
    (void)sink.UpsertRelationship(scanRelationship(*trackId, *albumId, "music.on"));
    (void)sink.UpsertRelationship(
        scanRelationship(*albumId, *trackId, "music.has_track", pad(i + 1)));
    (void)sink.UpsertRelationship(scanRelationship(*trackId, *formatId, "music.format"));
    if (!composerId.empty()) {
      (void)sink.UpsertRelationship(scanRelationship(composerId, *trackId, "music.composed"));
    }
    if (auto err = linkMusicFileEntity(sink, fileId, *trackId, *albumId, role)) return err;
  }

  // Requested after the loop, so that entityIds holds the id of every track.
  if (auto err = scan.RequestAnalysis(ctx, core::ScanAnalysisRequest{
                                               .modeId = std::string(kModeID),
                                               .reason = "import",
                                               .file = file,
                                               .fileId = fileId,
                                               .entityIds = entityIds,
                                           })) {
    return err;
  }
  // Enrichment runs album first, then tracks, then artists; the first error drops the remaining
  // requests.
  std::vector<std::string> enrich{*albumId};
  enrich.insert(enrich.end(), trackIds.begin(), trackIds.end());
  enrich.insert(enrich.end(), artistIds->begin(), artistIds->end());
  for (const auto& id : enrich) {
    if (id.empty()) continue;
    if (auto err = scan.RequestEnrichment(ctx, id)) return err;
  }
  return {};
}

}  // namespace orvane::mode::music
