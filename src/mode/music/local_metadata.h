// The tags of one music file as the music import reads them: LocalMetadata,
// built from the file's embedded tags, from the media tags an earlier run
// stored, or from the flat tag map of the media probe. All three roads end in
// the same MusicBrainz track identity correction. Everything here works on
// its arguments only and is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "core/storage.h"

namespace orvane::mode::music {

// Keys of TrackTags::musicBrainz that the import reads.
inline constexpr std::string_view kMBRecordingID = "musicbrainz_recordingid";
inline constexpr std::string_view kMBTrackID = "musicbrainz_trackid";  // the release track
inline constexpr std::string_view kMBAlbumID = "musicbrainz_albumid";
inline constexpr std::string_view kMBReleaseGroupID = "musicbrainz_releasegroupid";
inline constexpr std::string_view kMBArtistID = "musicbrainz_artistid";
inline constexpr std::string_view kMBAlbumArtistID = "musicbrainz_albumartistid";
inline constexpr std::string_view kAcoustIDID = "acoustid_id";
inline constexpr std::string_view kAcoustIDFingerprint = "acoustid_fingerprint";

// Pictures above this size are ignored by a file read (12 MiB).
inline constexpr std::size_t kMaxEmbeddedPictureBytes = 0xC00000;
// Raw tag values are cut to this many bytes.
inline constexpr std::size_t kMaxRawTagValueBytes = 0x10000;
// Stored lyrics are cut to this many bytes (256 KiB; see boundedLyrics).
inline constexpr std::size_t kMaxLyricsBytes = 0x40000;
// "music tag extraction failed": the identity of every reader failure.
extern const base::Error kErrTagExtractionFailed;

// The time a file read may take before the caller gives up on it.
inline constexpr std::chrono::nanoseconds kTagReadTimeout = std::chrono::seconds(8);

// One embedded picture as read from the file.
struct EmbeddedPicture {
  std::string mimeType{};     // as tagged, e.g. "image/jpeg"; may be empty
  std::string pictureType{};  // e.g. "Front Cover"
  std::string description{};
  std::string data{};  // the picture's bytes

  friend bool operator==(const EmbeddedPicture&, const EmbeddedPicture&) = default;
};

// The tags of one track. Every field is optional: empty text, 0, false, an
// empty map or no picture mean that the value is absent.
struct TrackTags {
  std::string title{};
  std::string album{};
  std::string artist{};       // track artist credit
  std::string albumArtist{};  // album artist credit
  std::string composer{};
  std::string genre{};  // as tagged
  int64_t year = 0;
  int64_t trackNo = 0;
  int64_t trackTotal = 0;
  int64_t disc = 0;
  int64_t discTotal = 0;
  // Tag format, lower case: "id3v1", "id3v2.2", "id3v2.3", "id3v2.4", "mp4"
  // or "vorbis".
  std::string format{};
  // Container, lower case: "mp3", "flac", "m4a", "m4b", "alac", "ogg", "dsf".
  std::string fileType{};
  std::string lyrics{};  // unsynchronised lyrics
  std::string comment{};
  // Every raw tag, by its name as the container spells it (ID3v2 frame
  // identifier, or a user text frame's description; Vorbis comment name; MP4
  // atom name, or a freeform item's name), the value rendered as cleaned
  // text of at most kMaxRawTagValueBytes bytes.
  std::map<std::string, std::string> raw{};
  // Identifiers by kind (the kMB... and kAcoustID... keys, and any further
  // ones a file read finds); several of one kind are joined by ";".
  std::map<std::string, std::string> musicBrainz{};
  // Set exactly when pic holds a picture of 1 to kMaxEmbeddedPictureBytes
  // bytes; only a file read fills either.
  bool hasPicture = false;
  std::optional<EmbeddedPicture> pic{};

  friend bool operator==(const TrackTags&, const TrackTags&) = default;
};

// The record of one music file's tags; copied by value, sharing nothing with
// its source.
struct LocalMetadata {
  TrackTags tags{};
  // The audio length in milliseconds from a file read's audio properties
  // (audiotag::ReadLengthMs), also for a file without tags; 0 when unknown
  // and always from stored or probed tags.
  int64_t lengthMs = 0;
  // The embedded cover's place in the picture cache once PrepareEmbeddedCover
  // (mode/music/import.h) cached it: its URI, or empty when the cache refused
  // it. Unset: the import caches the cover itself.
  std::optional<std::string> coverUri{};

  friend bool operator==(const LocalMetadata&, const LocalMetadata&) = default;
};

// What each of the three builders answers. ok: a file read found tags, or a
// stored/probed tag list held at least one usable tag. err: set only by a
// file read that failed (the metadata is then empty and ok false).
struct LocalMetadataResult {
  LocalMetadata metadata{};
  bool ok = false;
  base::Error err{};
};

// How the metadata job reads and caches tags; the program fills it once.
struct LocalMetadataOptions {
  // The picture cache directory: the server's artwork cache root
  // (QUORVEX_ARTWORK_DIR, else "artwork" beside the catalogue). Empty:
  // embedded pictures cannot be cached.
  std::string pictureCacheDir{};
  // Zero or negative: the file is read on the calling thread without limit.
  std::chrono::nanoseconds tagReadTimeout = kTagReadTimeout;
};

// Reads the embedded tags of `file` (its uri and extension) through
// `provider`, bounded by options.tagReadTimeout. A file whose extension is not
// tag-readable (exactly "mp3", "flac", "m4a", "aac", "alac", "ogg", "opus" or
// "dsf") gives no tags, no error, and is not opened. A file without tags
// gives no tags and no error. Errors: the provider's open error unchanged;
// "music tag extraction failed: <reader message>"; "read music tags after
// 8s: context deadline exceeded" (wrapping base::kErrDeadlineExceeded) when
// the read took too long; the context's error when ctx ended first.
// After a time-out the read goes on in the background until the reader
// returns and then closes the file; `provider` must therefore outlive it
// (providers live as long as the process).
LocalMetadataResult ReadLocalMetadata(const base::Context& ctx, core::StorageProvider& provider,
                                      const core::File& file,
                                      const LocalMetadataOptions& options = {});

// The record from a flat tag map (the media probe's tags). ok when at least
// one entry had a non-empty cleaned name and value. Never fails.
LocalMetadataResult LocalMetadataFromRawTags(const std::map<std::string, std::string>& tags);

// The record rebuilt from the media tags an earlier import stored (the
// containers "tag", "tag.normalized", "tag.musicbrainz" and "tag.raw..."). ok
// when at least one tag had a container and a key. Never fails.
LocalMetadataResult LocalMetadataFromPersistedTags(const std::vector<core::MediaTag>& tags);

// --- Package helpers (shared with the evidence builder and the import) ---

// Lyrics as they are stored: unchanged up to kMaxLyricsBytes bytes; longer
// ones end with the last whole line that fits (the line breaks and blank
// lines before the cut left out), or, when not even the first line fits,
// with the last whole character that does. A view into lyrics.
std::string_view boundedLyrics(std::string_view lyrics);

// The tag read behind ReadLocalMetadata: `ext` is looked up exactly as given.
// `timeout` as in LocalMetadataOptions.
struct ReadTagsResult {
  TrackTags tags{};
  int64_t lengthMs = 0;  // read after the tags, whatever they gave; 0 when unknown
  bool ok = false;
  base::Error err{};
};
ReadTagsResult readTags(const base::Context& ctx, core::StorageProvider& provider,
                        std::string_view uri, std::string_view ext,
                        std::chrono::nanoseconds timeout = kTagReadTimeout);
// The read itself, on the calling thread, without a time-out.
ReadTagsResult readTagsSync(const base::Context& ctx, core::StorageProvider& provider,
                            std::string_view uri);

// Trimmed, lower-cased, without blanks and "()-./:\_":
// "TXXX:MusicBrainz Release Track Id" gives "txxxmusicbrainzreleasetrackid".
std::string normalizeTagKey(std::string_view key);
// The non-empty pieces of a text split at ";", "," and "|", each trimmed of
// NUL, blank, tab, CR and LF; duplicates stay, order is kept.
std::vector<std::string> splitIDs(std::string_view text);
// The decimal value of the ASCII digits at the very start ("7b" gives 7,
// " 7" gives 0); saturates at INT64_MAX.
int64_t leadingTagInt(std::string_view text);
// Number and total of a "3/12" position (trimmed halves); "3" gives {3, 0}.
std::pair<int64_t, int64_t> tagPosition(std::string_view text);
// The number a stored media tag holds: ValueNum when above 0 (truncated),
// else leadingTagInt of ValueText.
int64_t persistedTagInt(const core::MediaTag& tag);

// Decides, from the raw tags, which MusicBrainz track identifiers name a
// recording and which a release track; see the tag reading notes in tags.cpp.
std::map<std::string, std::string> correctMusicBrainzTrackIdentity(
    const std::map<std::string, std::string>& ids, const std::map<std::string, std::string>& raw);
// "musicbrainz_trackid", "musicbrainz_recordingid" or nothing for a raw name.
std::optional<std::string> musicBrainzTrackIdentityKind(std::string_view name);
// The description and the value after it in a rendered "... | description=D
// | value" text.
std::optional<std::pair<std::string, std::string>> describedRawTagValue(std::string_view value);
// The kind and the value of a raw tag that carries a MusicBrainz track
// identifier.
std::optional<std::pair<std::string, std::string>> rawMusicBrainzTrackIdentity(
    std::string_view name, std::string_view value);

}  // namespace orvane::mode::music
