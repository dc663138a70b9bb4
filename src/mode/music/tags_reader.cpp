// The embedded-tag reader: the audiotag package reads every frame of the
// stream; this file turns what it found into ReaderMetadata: the track and
// disc positions, the year and the lyrics by the music mode's rules, and the
// MusicBrainz identifiers among the raw tags.
#include "mode/music/tags_reader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "mode/music/validate.h"

namespace orvane::mode::music {

namespace {

// True when an MPEG Layer III frame header lies within block.
bool mpegFrameIn(std::string_view data) {
  for (std::size_t at = data.find('\xff'); at != std::string_view::npos && at + 4 <= data.size();
       at = data.find('\xff', at + 1)) {
    if (parseMP3FrameHeader(data.substr(at, 4))) return true;
  }
  return false;
}

// The fields of one read, with positions, year and lyrics taken from the
// uniform properties before the tag's own fields.
ReaderMetadata fromFrames(audiotag::FrameTags&& in) {
  ReaderMetadata out;
  out.title = std::move(in.title);
  out.album = std::move(in.album);
  out.artist = std::move(in.artist);
  out.albumArtist = std::move(in.albumArtist);
  out.composer = std::move(in.composer);
  out.genre = std::move(in.genre);
  out.format = std::move(in.format);
  out.fileType = std::move(in.fileType);
  out.comment = std::move(in.comment);
  auto first = [&in](const char* key) {
    auto it = in.properties.find(key);
    return it == in.properties.end() ? std::string() : it->second;
  };
  out.year = in.year;
  if (out.year == 0) {
    const std::string date = first("DATE");
    out.year = leadingTagInt(base::TrimSpace(date));
  }
  std::tie(out.track, out.trackTotal) = tagPosition(first("TRACKNUMBER"));
  std::tie(out.disc, out.discTotal) = tagPosition(first("DISCNUMBER"));
  if (out.track == 0) out.track = in.track;
  for (const char* key : {"TRACKTOTAL", "TOTALTRACKS"}) {
    if (out.trackTotal == 0) out.trackTotal = tagPosition(first(key)).first;
  }
  for (const char* key : {"DISCTOTAL", "TOTALDISCS"}) {
    if (out.discTotal == 0) out.discTotal = tagPosition(first(key)).first;
  }
  for (const char* key : {"LYRICS", "UNSYNCEDLYRICS"}) {
    if (out.lyrics.empty()) out.lyrics = first(key);
  }
  if (out.lyrics.empty()) out.lyrics = std::move(in.lyricsFrame);
  if (in.picture) {
    out.picture =
        EmbeddedPicture{std::move(in.picture->mimeType), std::move(in.picture->pictureType),
                        std::move(in.picture->description), std::move(in.picture->data)};
  }
  out.raw = std::move(in.raw);
  return out;
}

// --- MusicBrainz extraction ---

std::optional<std::string_view> musicBrainzKind(std::string_view normalized) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"musicbrainzalbumid", kMBAlbumID},
      {"musicbrainzartistid", kMBArtistID},
      {"musicbrainzalbumartistid", kMBAlbumArtistID},
      {"musicbrainzreleasegroupid", kMBReleaseGroupID},
      {"musicbrainzreleasetrackid", kMBTrackID},
      // Vorbis and MP4 taggers name the recording "track id"; the identity
      // correction sorts it out from the raw name.
      {"musicbrainztrackid", kMBTrackID},
      {"musicbrainzrecordingid", kMBRecordingID},
      {"musicbrainzworkid", "musicbrainz_workid"},
      {"musicbrainzdiscid", "musicbrainz_discid"},
      {"musicbrainzoriginalalbumid", "musicbrainz_originalalbumid"},
      {"musicbrainzoriginalartistid", "musicbrainz_originalartistid"},
      {"acoustidid", kAcoustIDID},
      {"acoustidfingerprint", kAcoustIDFingerprint},
  };
  for (const auto& [name, kind] : kKinds) {
    if (normalized == name) return kind;
  }
  return std::nullopt;
}

std::map<std::string, std::string> extractMusicBrainz(
    const std::vector<std::pair<std::string, RawValue>>& raw) {
  std::map<std::string, std::vector<std::string>> found;
  for (const auto& [name, value] : raw) {
    std::optional<std::string_view> kind;
    if (const auto* ufid = std::get_if<RawUniqueFileID>(&value)) {
      if (ufid->owner == "http://musicbrainz.org") {
        for (auto& id : splitIDs(ufid->identifier))
          found[std::string(kMBRecordingID)].push_back(id);
      }
      continue;
    }
    kind = musicBrainzKind(normalizeTagKey(name));
    if (!kind) continue;
    for (auto& id : splitIDs(rawTagValue(value))) found[std::string(*kind)].push_back(id);
  }
  std::map<std::string, std::string> out;
  for (auto& [kind, ids] : found) {
    std::string joinedIds;
    for (const auto& id : ids) {
      if (!joinedIds.empty()) joinedIds += ';';
      joinedIds += id;
    }
    out[kind] = std::move(joinedIds);
  }
  return out;
}

}  // namespace

base::Result<ReaderMetadata> readEmbeddedTags(const base::Context& ctx,
                                              core::ReadSeekCloser& stream) {
  auto frames = audiotag::ReadFrames(ctx, stream, mpegFrameIn);
  if (!frames) return frames.error();
  ReaderMetadata out = fromFrames(std::move(*frames));
  out.musicBrainz = extractMusicBrainz(out.raw);
  return out;
}

}  // namespace orvane::mode::music
