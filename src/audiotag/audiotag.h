// Embedded tags of audio files: the common fields (title, album, artists,
// composer, genre, year, track and disc) and every raw tag as cleaned text,
// read through a storage provider so that files on SMB shares are read in
// place. Safe to call from any thread; each call uses its own stream.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"

namespace orvane::audiotag {

// What Read gives for one file. Text fields are cleaned (textnorm::Clean).
struct Tags {
  std::string title{};
  std::string album{};
  std::string artist{};
  std::string albumArtist{};
  std::string composer{};
  std::string genre{};
  int64_t year = 0;   // 0 when absent
  int64_t track = 0;  // the number only, not the total
  int64_t disc = 0;   // the number only, not the total
  // The tag format: "id3v1", "id3v2.2", "id3v2.3", "id3v2.4", "mp4" or "vorbis".
  std::string format{};
  // The file type: "mp3", "flac", "ogg", "dsf", or one of the MP4 family's
  // "m4a", "m4b", "m4p" and "alac".
  std::string fileType{};
  // Every raw tag under the container's own name (ID3 frame identifier,
  // Vorbis comment name, MP4 atom name), its value as cleaned text of at most
  // 65,536 bytes. Entries whose cleaned name or value is empty are left out.
  std::map<std::string, std::string> raw{};

  friend bool operator==(const Tags&, const Tags&) = default;
};

// The extensions, lower-case and without the dot, whose tags Read reads.
inline constexpr std::array<std::string_view, 10> kReadableExtensions = {
    "mp3", "flac", "m4a", "m4b", "aac", "alac", "ogg", "oga", "opus", "dsf"};

// Reads the embedded tags of the file at `uri`. `ext` is the file's
// extension, with or without one leading dot, in any case. Gives nullopt,
// and never an error, when the extension is not readable (the file is then
// not opened), when the provider cannot open the file, or when its tags
// cannot be read; the caller carries on without tags. The opened stream is
// always closed before Read returns.
std::optional<Tags> Read(const base::Context& ctx, core::StorageProvider& provider,
                         std::string_view uri, std::string_view ext);

// --- every frame, for readers that keep more than the common fields ---

// The kinds of raw values a tag block holds, beyond plain text.
struct RawUniqueFileID {
  std::string owner{};
  std::string identifier{};  // bytes
};
struct RawComment {
  std::string lang{};
  std::string description{};
  std::string text{};
};
struct RawPicture {
  std::string mimeType{};
  std::string pictureType{};
  std::string description{};
};
struct RawBytes {
  std::string bytes{};
};
// A list of texts, one text (or any value already printed as text), or one of
// the structured kinds.
using RawValue = std::variant<std::vector<std::string>, std::string, RawUniqueFileID, RawComment,
                              RawPicture, RawBytes>;

// An embedded picture with its bytes.
struct Picture {
  std::string mimeType{};     // as tagged, e.g. "image/jpeg"; may be empty
  std::string pictureType{};  // e.g. "Front Cover"
  std::string description{};
  std::string data{};
};

// What ReadFrames found in one stream; texts are as tagged (not cleaned).
//
// Raw names: ID3v2 frames go by their frame identifier, except user text
// frames, which go by their description ("REPLAYGAIN_TRACK_GAIN",
// "MusicBrainz Album Id"), and the people lists, which go by role: each
// musician credit as "PERFORMER:<INSTRUMENT>", each involved person as the
// role's name ("ENGINEER", "PRODUCER") when it is a known credit role, else
// under "TIPL". Vorbis comments go by their field name, MP4 items by their
// atom name (a freeform item by its last part), ID3v1 by the field names.
struct FrameTags {
  // The six common texts through the tag's uniform property names,
  // multi-valued ones joined by "; ".
  std::string title{};
  std::string album{};
  std::string artist{};
  std::string albumArtist{};
  std::string composer{};
  std::string genre{};
  std::string format{};    // "id3v1", "id3v2.3", "mp4", "vorbis", ...
  std::string fileType{};  // "mp3", "flac", "ogg", "dsf", "m4a", ...
  std::string comment{};   // the tag's comment field
  int64_t year = 0;        // the tag's own year field; 0 when unset
  int64_t track = 0;       // the tag's own track field; 0 when unset
  // The first value of each uniform property the caller may need beyond
  // the common texts, under its name: DATE, TRACKNUMBER, DISCNUMBER,
  // TRACKTOTAL, TOTALTRACKS, DISCTOTAL, TOTALDISCS, LYRICS, UNSYNCEDLYRICS
  // ("" when absent).
  std::map<std::string, std::string> properties{};
  // The text of the first non-empty unsynchronised-lyrics frame (ID3v2).
  std::string lyricsFrame{};
  // The first front cover, else the first picture, of the tag block (of the
  // FLAC picture blocks when the tag has none; the first MP4 cover).
  std::optional<Picture> picture{};
  // In file order; names are unique (a repeat gets "_1", "_2", ...).
  std::vector<std::pair<std::string, RawValue>> raw{};
};

// "no tags": the stream is a known container that holds no tag block.
extern const base::Error kErrNoTags;

// A tag name trimmed, lower-cased and without blanks and "()-./:\_", the form
// in which names are compared: "TXXX:MusicBrainz Release Track Id" gives
// "txxxmusicbrainzreleasetrackid".
std::string NormalizeTagKey(std::string_view key);

// Whether a block of bytes from the start of an untagged stream holds an
// audio frame header, so that the stream is audio without tags.
using AudioFrameCheck = std::function<bool(std::string_view block)>;

// Reads every frame of a seekable stream, choosing the parser from its
// content: ID3v2 (MP3, or FLAC behind an ID3v2 tag), FLAC, Ogg (Vorbis,
// Opus, FLAC, Speex), MP4, DSF (by way of its ID3v2 chunk), an MPEG stream
// with an ID3v1 tag or none. An unknown stream without an ID3v1 tag or MPEG
// sync at its start is audio without tags when isAudio accepts its first
// 64 KiB. Errors: kErrNoTags, an unrecognised or malformed stream, a read
// error, or the context's error once it is done. The stream is not closed.
base::Result<FrameTags> ReadFrames(const base::Context& ctx, core::ReadSeekCloser& stream,
                                   const AudioFrameCheck& isAudio);

// The length of the audio in a seekable stream, in milliseconds, from
// TagLib's audio properties, the container chosen from the content as
// ReadFrames chooses it. FLAC, Ogg and MP4 state their length; an MP3's comes
// from its Xing or VBRI header, or else TagLib estimates it from the first
// frame's bitrate and the stream's size. 0 when TagLib finds no length (DSF,
// a stream without an audio frame). Errors: a malformed container header, a
// read error, or the context's error once it is done. Tags play no part: an
// untagged stream has its length too. The stream is not closed.
base::Result<int64_t> ReadLengthMs(const base::Context& ctx, core::ReadSeekCloser& stream);

}  // namespace orvane::audiotag
