#include "media/vocabulary.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace orvane::media {

namespace {

// Trimmed, lower-cased, one leading "." removed.
std::string cleanName(std::string_view name) {
  std::string s = base::AsciiLower(base::TrimSpace(name));
  if (!s.empty() && s.front() == '.') s.erase(0, 1);
  return s;
}

template <std::size_t N>
std::string fold(std::string s, const std::array<std::pair<std::string_view, std::string_view>, N>&
                                    aliases) {
  for (const auto& [alias, normal] : aliases) {
    if (s == alias) return std::string(normal);
  }
  return s;
}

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
