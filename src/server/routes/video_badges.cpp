// The technical badges of a video file's streams.
#include "server/routes/video_badges.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "graph/evidence/file_probes.h"
#include "graph/store.h"

namespace orvane::server::routes {

namespace {

std::string resolutionBadge(int64_t width, int64_t height) {
  if (width >= 3200 || height >= 1800) return "4K";
  if (width >= 1800 || height >= 1000) return "1080p";
  if (width >= 1200 || height >= 700) return "720p";
  if (width >= 1) return "SD";
  return "";
}

// A transfer of the colour metadata object that marks high dynamic range:
// SMPTE ST 2084 (PQ) or HLG.
bool isHDR(const base::RawJson& colorMetadata) {
  if (colorMetadata.empty()) return false;
  auto parsed = base::ParseJson(colorMetadata.text);
  if (!parsed || !parsed->is_object()) return false;
  const auto* transfer = parsed->get_object().if_contains("transfer");
  if (transfer == nullptr || !transfer->is_string()) return false;
  const std::string_view t(transfer->get_string().data(), transfer->get_string().size());
  return t.find("2084") != std::string_view::npos ||
         base::AsciiLower(t).find("hlg") != std::string::npos;
}

std::string audioLayout(int64_t channels) {
  if (channels >= 8) return "7.1";
  if (channels >= 6) return "5.1";
  if (channels == 2) return "Stereo";
  return "";
}

}  // namespace

VideoTechBadges videoTechBadgesOfStreams(const std::vector<core::FileStream>& streams) {
  VideoTechBadges out;
  bool audioSeen = false;
  int subtitles = 0;
  int64_t videoMs = 0;
  int64_t audioMs = 0;
  for (const auto& s : streams) {
    if (s.streamType == "audio") {
      audioMs = std::max(audioMs, s.durationMs);
      if (audioSeen || s.codec.empty()) continue;
      audioSeen = true;
      const std::string badge = audioLayout(s.channels) + " " + base::ToUpperSimple(s.codec);
      out.badges.emplace_back(base::TrimSpace(badge));
    } else if (s.streamType == "video") {
      videoMs = std::max(videoMs, s.durationMs);
      // Only while nothing else was said: normally the first video stream.
      if (!out.badges.empty()) continue;
      std::string resolution = resolutionBadge(s.width, s.height);
      if (!resolution.empty()) out.badges.push_back(std::move(resolution));
      if (isHDR(s.colorMetadata)) out.badges.emplace_back("HDR");
    } else if (s.streamType == "subtitle") {
      ++subtitles;
    }
  }
  if (subtitles > 0) out.badges.push_back(fmt::format("{} subs", subtitles));
  const int64_t ms = videoMs > 0 ? videoMs : audioMs;
  if (ms > 0) out.runtimeSec = static_cast<double>(ms) / 1000.0;
  return out;
}

VideoTechBadges videoTechBadges(const base::Context& ctx, graph::Store* store,
                                std::string_view fileId) {
  if (store == nullptr) return {};
  auto streams = store->fileProbes().FileStreams(ctx, fileId);
  if (!streams) return {};
  return videoTechBadgesOfStreams(*streams);
}

}  // namespace orvane::server::routes
