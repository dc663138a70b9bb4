// The audio tag reader behind Read: TagLib parses the stream (through a
// buffered adapter over core::ReadSeekCloser) and the tags come back as plain
// text, before any cleaning. TagLib stays in the .cpp files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audiotag/audiotag.h"
#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"

namespace orvane::audiotag::internal {

// One raw tag under its container's name. Its value is a list of texts: one
// text for a single value, several for a multi-valued tag; structured values
// (comments, pictures, identifiers, bytes) arrive already in their text form.
struct RawTag {
  std::string key{};
  std::vector<std::string> texts{};

  friend bool operator==(const RawTag&, const RawTag&) = default;
};

// What the reader found in one stream. Multi-valued common fields are joined
// with "; ". Raw keys are unique: a repeated container name (two TXXX frames)
// gets "_1", "_2", ... after the first.
struct StreamTags {
  std::string format{};    // "id3v1", "id3v2.3", "mp4", "vorbis", ...
  std::string fileType{};  // "mp3", "flac", "ogg", "dsf", "m4a", ...
  std::string title{};
  std::string album{};
  std::string artist{};
  std::string albumArtist{};
  std::string composer{};
  std::string genre{};
  int64_t year = 0;
  int64_t track = 0;
  int64_t disc = 0;
  std::vector<RawTag> raw{};
};

// Reads the tags of a seekable stream, choosing the parser from the content:
// ID3v2 at the start (MP3 and the like, or FLAC behind an ID3v2 tag), FLAC,
// Ogg (Vorbis, Opus, FLAC, Speex), MP4, DSF, and lastly ID3v1 at the end.
// Errors: kErrNoTags, an unrecognised or malformed stream, a read error of
// the stream, or the context's error once it is done. The stream is not
// closed.
base::Result<StreamTags> ReadStreamTags(const base::Context& ctx, core::ReadSeekCloser& stream);

// The Tags record of what the reader gave: six text fields cleaned, names
// lower-cased, raw values joined, cleaned and cut (defined in audiotag.cpp).
Tags FillTags(const StreamTags& in);

}  // namespace orvane::audiotag::internal
