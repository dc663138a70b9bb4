// The pure parts of WebVTT subtitle delivery: the WebVTT time stamp, the
// one-cue document that stands in for an image-based track, the check that
// a cached conversion is a WebVTT document, and the cache key of one
// track's conversion.
//
// Everything here is stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "playback/tracks.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::playback {

// "HH:MM:SS.mmm" of seconds rounded to the nearest millisecond (halves away
// from zero); the hours keep growing past 99. A negative, not-a-number or
// infinite value counts as 0.
std::string formatVTTTimestamp(double seconds);

// The WebVTT document answered for an image-based subtitle track: one cue
// from 0 to the duration when that is finite and between 0 and 8 s
// (exclusive), else to 8 s, telling the viewer to use the burned-in video
// rendition (ffmpegConfigured) or that burn-in needs ffmpeg.
std::string buildImageSubtitleFallbackVTT(bool ffmpegConfigured, double durationSec);

// True when the file can be read whole and, after an optional UTF-8 byte
// order mark, holds at least six bytes that begin with "WEBVTT".
bool validWebVTTFile(const std::string& path);

// The cache key of a track's conversion: 64 lower-case hexadecimal
// characters, the SHA-256 of the media file's id, URI, size and
// modification time and of the track's id, codec, embedded ordinal and URI
// (each followed by a zero byte), and for a sidecar track also the sidecar
// file's size and modification time as its storage reports them. Fails with
// the provider lookup's or the Stat's error of the sidecar.
base::Result<std::string> subtitleCacheKey(const base::Context& ctx,
                                           const storage::Resolver* storage,
                                           const core::File& file,
                                           const VideoSubtitleTrack& track);

}  // namespace orvane::playback
