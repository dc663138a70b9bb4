// The names by which the playback side compares media formats: every codec
// and container comparison goes through these, so that "h.264" and "avc1", or
// "matroska,webm" and ".mkv", are one format.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace orvane::media
