/*
 * Reduces loosely written codec, container and quality names to fixed values by looking up cleaned
 * text in constant tables, and answers questions about streams and files from their fields. The
 * functions keep no state between calls, so they can run in any order. A codec or container name
 * with no alias passes through in its cleaned spelling, whereas the yes/no checks and the height
 * ceiling answer false or 0 for text they do not know. Stored JSON is parsed again on each call
 * that needs it, and text that does not parse counts as false.
 */
#include "media/vocabulary.h"

#include <array>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "core/entity_text.h"

namespace orvane::media {

namespace {

// Trimmed, lower-cased, one leading "." removed.
std::string cleanName(std::string_view name) {
  // Trimming comes first so that " .M2TS " shows its dot at the front and ends as "m2ts".
  std::string s = base::AsciiLower(base::TrimSpace(name));
  if (!s.empty() && s.front() == '.') s.erase(0, 1);
  return s;
}

// N is deduced, so tables of different lengths share this code. The lookup is a single pass over
// whole names and its result is not looked up again, so each alias must map straight to its final
// name.
template <std::size_t N>
std::string fold(std::string s, const std::array<std::pair<std::string_view, std::string_view>, N>&
                                    aliases) {
  for (const auto& [alias, normal] : aliases) {
    if (s == alias) return std::string(normal);
  }
  return s;
}

// Keys are compared with the output of cleanName, so they must be lower-case, without outer blanks
// or a leading dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kCodecAliases = {{
    {"aac_latm", "aac"},
    {"mp2", "mp3"},
    {"mp1", "mp3"},
    {"ac-3", "ac3"},
    {"e-ac-3", "eac3"},
    {"dca", "dts"},
    {"h.264", "h264"},
    {"avc", "h264"},
    {"avc1", "h264"},
    {"h265", "hevc"},
    {"h.265", "hevc"},
    {"hev1", "hevc"},
    {"hvc1", "hevc"},
    {"mpeg2", "mpeg2video"},
    {"mpeg-2", "mpeg2video"},
}};

// These apply to single names only: "qt" becomes "mov" here, while a comma list that names mov
// becomes "mp4" before this table is reached.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kContainerAliases = {{
    {"m4a", "mp4"},
    {"m4v", "mp4"},
    {"f4v", "mp4"},
    {"qt", "mov"},
    {"mts", "ts"},
    {"m2ts", "ts"},
    {"mpegts", "ts"},
    {"mpeg-ts", "ts"},
    {"ogg", "ogv"},
    {"matroska", "mkv"},
}};

}  // namespace

std::string normalizeCodec(std::string_view name) {
  return fold(cleanName(name), kCodecAliases);
}

std::string normalizeContainer(std::string_view primary, std::string_view fallback) {
  std::string name = cleanName(primary);
  // Emptiness is tested after cleaning, so a primary of blanks or a lone "." also gives way to the
  // fallback.
  if (name.empty()) name = cleanName(fallback);
  if (name.find(',') != std::string::npos) {
    auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
    if (has("mp4") || has("mov") || has("m4a")) return "mp4";
    if (has("matroska") && has("webm")) return "mkv";
    return name;
  }
  return fold(std::move(name), kContainerAliases);
}

}  // namespace orvane::media

namespace orvane::media {

namespace {

// The count must equal the number of entries: a larger one would add an empty entry, and a file
// without an extension would then match as video.
constexpr std::array<std::string_view, 10> kVideoExtensions = {
    "ts", "m2ts", "mts", "mp4", "m4v", "mov", "mkv", "webm", "ogv", "avi"};

constexpr std::array<std::pair<std::string_view, int64_t>, 14> kQualityCeilings = {{
    {"240", 240},  {"240p", 240},   {"360", 360},   {"360p", 360},   {"480", 480},
    {"480p", 480}, {"sd", 480},     {"720", 720},   {"720p", 720},   {"hd", 720},
    {"1080", 1080}, {"1080p", 1080}, {"full", 1080}, {"fullhd", 1080},
}};

constexpr std::array<std::string_view, 7> kImageSubtitleCodecs = {
    "pgs", "xsub", "dvdsub", "vobsub", "dvd_subtitle", "hdmv_pgs_subtitle", "dvb_subtitle"};

// Only these words count, so the text "2" is off although the number 2 is on in flagValueSet.
bool readsAsOn(std::string_view text) {
  const std::string t = base::AsciiLower(base::TrimSpace(text));
  return t == "1" || t == "on" || t == "yes" || t == "true" || t == "enabled";
}

// The kind is tested before each getter is used. Null, arrays and objects fall through to false,
// and a fraction such as 0.5 counts as set.
bool flagValueSet(const base::JsonValue& v) {
  if (v.is_int64()) return v.get_int64() != 0;
  if (v.is_uint64()) return v.get_uint64() != 0;
  if (v.is_double()) return v.get_double() != 0;
  if (v.is_bool()) return v.get_bool();
  if (v.is_string()) return readsAsOn(v.get_string());
  return false;
}

// Starting from 0 means negative durations never win, and 0 also stands for no matching stream.
int64_t longestOfType(const std::vector<core::FileStream>& streams, std::string_view type) {
  int64_t best = 0;
  for (const auto& s : streams) {
    if (s.streamType == type && s.durationMs > best) best = s.durationMs;
  }
  return best;
}

}  // namespace

bool isVideoExtension(std::string_view extension) {
  // The empty check must come first, because front() on an empty view is undefined.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  const std::string ext = base::AsciiLower(extension);
  for (std::string_view v : kVideoExtensions) {
    if (ext == v) return true;
  }
  return false;
}

bool isVideoStreamEntity(const core::Entity* entity, const core::File& file) {
  if (entity != nullptr) {
    const std::string mode =
        entity->modeId.empty() ? core::modeFromType(entity->type) : entity->modeId;
    // The mode can only confirm video, not rule it out: a music entity with an mkv file still goes
    // on to the extension test.
    if (mode == "movies" || mode == "tv") return true;
  }
  return isVideoExtension(file.extension);
}

int64_t grantHeightCeiling(std::string_view quality) {
  const std::string q = base::AsciiLower(base::TrimSpace(quality));
  for (const auto& [name, ceiling] : kQualityCeilings) {
    if (q == name) return ceiling;
  }
  return 0;
}

bool isInterlacedVideo(const core::FileStream& stream) {
  // The profile alone can settle the answer, which saves parsing the JSON.
  if (base::AsciiLower(stream.profile).find("interlace") != std::string::npos) return true;
  if (stream.rawJson.empty()) return false;
  auto raw = base::ParseJson(stream.rawJson.text);
  if (!raw || !raw->is_object()) return false;
  const base::JsonValue* order = raw->get_object().if_contains("field_order");
  if (order == nullptr || !order->is_string()) return false;
  const std::string value = base::AsciiLower(base::TrimSpace(order->get_string()));
  return !value.empty() && value != "progressive" && value != "unknown";
}

bool isInterlacedPlaybackStream(const core::FileStream* stream) {
  return stream != nullptr && isInterlacedVideo(*stream);
}

double durationFromStreams(const std::vector<core::FileStream>& streams) {
  int64_t ms = longestOfType(streams, "video");
  // Audio is a fallback, not a rival: with any video duration of at least 1 ms, a longer audio
  // stream is ignored.
  if (ms < 1) ms = longestOfType(streams, "audio");
  return ms > 0 ? static_cast<double>(ms) / 1000.0 : 0.0;
}

bool imageSubtitleCodec(std::string_view codec) {
  const std::string c = base::AsciiLower(base::TrimSpace(codec));
  for (std::string_view v : kImageSubtitleCodecs) {
    if (c == v) return true;
  }
  return false;
}

bool streamDispositionFlag(std::string_view flag, const core::FileStream& stream) {
  if (stream.disposition.empty()) return false;
  // Only the requested flag is folded, not the keys of the stored object, so those have to be
  // lower-case to be found.
  const std::string key = base::AsciiLower(base::TrimSpace(flag));
  auto parsed = base::ParseJson(stream.disposition.text);
  if (!parsed || !parsed->is_object()) return false;
  const base::JsonValue* v = parsed->get_object().if_contains(key);
  return v != nullptr && flagValueSet(*v);
}

}  // namespace orvane::media
