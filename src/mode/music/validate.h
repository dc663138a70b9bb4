// The cheap header check of local FLAC and MP3 files that runs before a music
// file is admitted: it accepts the file with the stream facts it found,
// rejects it as corrupt, or leaves the decision to the media probe. It reads
// at most 42 bytes of a FLAC file and, past an MP3 file's tags, 64 KiB and
// one frame; it decodes nothing. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/storage.h"

namespace orvane::mode::music {

// The one rejection reason of the header check.
inline constexpr std::string_view kReasonCorruptFile = "corrupt_file";

// The answer of one check, in one of three forms:
//   accepted:  codec set, reason empty, needsProbe false;
//   rejected:  reason and detail set, nothing else;
//   undecided: needsProbe true, nothing else.
struct LocalAudioValidation {
  bool needsProbe = false;
  std::string reason{};    // "corrupt_file" or empty
  std::string detail{};    // human-readable detail of a rejection
  std::string codec{};     // "flac" or "mp3" when accepted
  int64_t durationMs = 0;  // 0 when unknown (always for MP3)
  int64_t sampleRate = 0;
  int64_t bitDepth = 0;  // 0 for MP3
  int64_t channels = 0;

  friend bool operator==(const LocalAudioValidation&, const LocalAudioValidation&) = default;
};

// Checks the header of `file` (its uri and extension; the extension is
// trimmed, one leading "." removed, lower-cased). Extensions other than
// "flac" and "mp3" are undecided without opening the file. Errors (with no
// verdict): the context's error when it has already ended, the provider's
// open error, and read or seek errors of the stream. The stream is closed on
// every return.
base::Result<LocalAudioValidation> ValidateLocalAudio(const base::Context& ctx,
                                                      core::StorageProvider& provider,
                                                      const core::File& file);

// --- Package helpers, one per header layout ---

// The FLAC check of a stream positioned at the file's start.
base::Result<LocalAudioValidation> validateFLACHeader(core::ReadSeekCloser& stream);
// The MP3 check of a seekable stream; it never rejects.
base::Result<LocalAudioValidation> validateMP3Header(core::ReadSeekCloser& stream);
// The total length of the ID3v2 tag whose 10-byte header is given (synch-safe
// size + 10, + 10 more for a version-4 footer); nothing when invalid.
std::optional<int64_t> id3v2TagLength(std::string_view header);

// One acceptable MPEG-1/2 Layer III frame header.
struct MP3FrameHeader {
  int64_t sampleRate = 0;
  int64_t channels = 0;
  int64_t frameLength = 0;  // bytes, padding included

  friend bool operator==(const MP3FrameHeader&, const MP3FrameHeader&) = default;
};
// Nothing when the 4 bytes are not an acceptable header.
std::optional<MP3FrameHeader> parseMP3FrameHeader(std::string_view fourBytes);

}  // namespace orvane::mode::music
