// Generated audio: a plan's output container and codec turned into the
// ffmpeg encoder, output format and Content-Type of a piped stream, and the
// argument list of the ffmpeg run whose standard output is the stream.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "playback/plan.h"
#include "playback/range_proxy.h"

namespace orvane::playback {

// One generated audio format.
struct PlaybackAudioFormat {
  std::string encoder{};       // "aac", "libmp3lame"
  std::string outputFormat{};  // "adts", "mp3"
  std::string contentType{};   // "audio/aac", "audio/mpeg"
};

// The format of the plan's output container and audio codec (both
// normalised): "aac"/"aac" is AAC in ADTS, "mp3"/"mp3" is MP3; every other
// pair is unsupported (nullopt).
std::optional<PlaybackAudioFormat> playbackAudioFormat(const playbackPlan& plan);

// The ffmpeg arguments that encode the plan's audio from input with encoder
// into outputFormat on standard output: the start position when above 0,
// the input with the whitelists of its reach (a local file as "file:" and
// its path), the selected audio stream (else the first one, when there is
// any), no video, subtitle, data or metadata, the output bitrate in kbit/s
// (256 when that is not above 0) and 1 or 2 channels (2 for any other count). Fails
// only for a local input whose path is not absolute.
base::Result<std::vector<std::string>> playbackAudioArgs(const TranscodeInput& input,
                                                         const std::string& encoder,
                                                         const std::string& outputFormat,
                                                         const playbackPlan& plan);

}  // namespace orvane::playback
