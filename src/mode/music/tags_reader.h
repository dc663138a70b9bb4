// The embedded-tag reader behind readTagsSync: the audiotag package reads
// every frame of the stream and the tags come back as plain values, raw tags
// still in their own kinds so that their text form is decided in one place
// (rawTagValue). Internal to the music package.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audiotag/audiotag.h"
#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"
#include "mode/music/local_metadata.h"

namespace orvane::mode::music {

// The kinds of raw values a tag block holds, as the audiotag package reads
// them.
using RawUniqueFileID = audiotag::RawUniqueFileID;
using RawComment = audiotag::RawComment;
using RawPicture = audiotag::RawPicture;
using RawBytes = audiotag::RawBytes;
using RawValue = audiotag::RawValue;

// What the reader found in one stream; texts are as tagged (not cleaned).
struct ReaderMetadata {
  std::string title{};
  std::string album{};
  std::string artist{};
  std::string albumArtist{};
  std::string composer{};
  std::string genre{};
  std::string format{};    // "id3v1", "id3v2.3", "mp4", "vorbis", ...
  std::string fileType{};  // "mp3", "flac", "ogg", "dsf", "m4a", ...
  std::string lyrics{};
  std::string comment{};
  int64_t year = 0;
  int64_t track = 0;
  int64_t trackTotal = 0;
  int64_t disc = 0;
  int64_t discTotal = 0;
  std::optional<EmbeddedPicture> picture{};
  // In file order; names are unique (a repeat gets "_1", "_2", ...).
  std::vector<std::pair<std::string, RawValue>> raw{};
  // The MusicBrainz extraction: identifiers by kind, joined by ";".
  std::map<std::string, std::string> musicBrainz{};
};

// "no tags": a known container that holds no tag block.
using audiotag::kErrNoTags;

// Reads the tags of a seekable stream, choosing the parser from its content:
// ID3v2 (MP3, or FLAC behind an ID3v2 tag), FLAC, Ogg (Vorbis, Opus, FLAC,
// Speex), MP4, DSF, an MPEG stream with an ID3v1 tag or none. Errors:
// kErrNoTags, an unrecognised or malformed stream, a read error, or the
// context's error once it is done. The stream is not closed.
base::Result<ReaderMetadata> readEmbeddedTags(const base::Context& ctx,
                                              core::ReadSeekCloser& stream);

// The text form of one raw value (see tags.cpp).
std::string rawTagValue(const RawValue& value);
// Raw tags as cleaned text: empty names and values dropped, values cut to
// kMaxRawTagValueBytes bytes.
std::map<std::string, std::string> stringifyRawTags(
    const std::vector<std::pair<std::string, RawValue>>& raw);
// The record of a successful read, filled as readTagsSync fills it.
TrackTags trackTagsFromReader(ReaderMetadata&& in);

}  // namespace orvane::mode::music
