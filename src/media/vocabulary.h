// The names by which the playback side compares media formats: every codec
// and container comparison goes through these, so that "h.264" and "avc1", or
// "matroska,webm" and ".mkv", are one format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.h"
#include "core/evidence.h"

namespace orvane::media {

// The normal codec name: trimmed, lower-cased, one leading "." removed, then
// the aliases folded ("avc1" -> "h264", "mp2" -> "mp3", "dca" -> "dts", ...).
// An empty name stays empty.
std::string normalizeCodec(std::string_view name);

// The normal container name from a primary name (usually a file extension)
// and a fallback (usually ffprobe's format name): the first that is
// non-empty once trimmed, lower-cased and stripped of one leading ".". A
// comma list as ffprobe reports it becomes "mp4" when it names mp4, mov or
// m4a, "mkv" when it names both matroska and webm, and stays as it is
// otherwise; single names fold their aliases ("m2ts" -> "ts", "ogg" -> "ogv").
std::string normalizeContainer(std::string_view primary, std::string_view fallback);

// True for the extensions of video containers ("ts", "m2ts", "mts", "mp4",
// "m4v", "mov", "mkv", "webm", "ogv", "avi"), compared after one leading "."
// is removed and the text lower-cased (not trimmed).
bool isVideoExtension(std::string_view extension);

// Whether an entity's file plays as video: the entity's mode (its modeId,
// else the part of its type before the first ".") is "movies" or "tv", or
// else the file has a video extension. entity may be null.
bool isVideoStreamEntity(const core::Entity* entity, const core::File& file);

// The picture height a library grant's quality name allows, in pixel rows:
// 240, 360, 480 ("sd"), 720 ("hd"), 1080 ("full", "fullhd"), with or
// without a trailing "p"; 0 (no ceiling) for every other name, "original",
// "" and "4k" included.
int64_t grantHeightCeiling(std::string_view quality);

// A stream is interlaced when its profile mentions "interlace" in any case,
// or its raw ffprobe object has a text "field_order" other than "",
// "progressive" and "unknown" (tt, bb, tb, bt).
bool isInterlacedVideo(const core::FileStream& stream);
// isInterlacedVideo of a stream that may be absent (null: false).
bool isInterlacedPlaybackStream(const core::FileStream* stream);

// Seconds: the longest duration among the video streams; when that is below
// one millisecond, the longest among the audio streams; 0 when neither
// gives a positive duration. Other stream types do not count.
double durationFromStreams(const std::vector<core::FileStream>& streams);

// True for the image-based subtitle codecs (trimmed, lower-cased): "pgs",
// "xsub", "dvdsub", "vobsub", "dvd_subtitle", "hdmv_pgs_subtitle" and
// "dvb_subtitle". Such a track cannot be turned into text; every other
// subtitle can.
bool imageSubtitleCodec(std::string_view codec);

// Whether the stream's disposition sets the flag (trimmed, lower-cased):
// its member is a number other than 0, true, or a text that reads as on
// ("1", "on", "yes", "true", "enabled", trimmed, any case). A missing
// member, a missing or undecodable disposition and every other value are
// false.
bool streamDispositionFlag(std::string_view flag, const core::FileStream& stream);

}  // namespace orvane::media
