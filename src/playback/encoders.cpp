#include "playback/encoders.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "playback/decision.h"

namespace orvane::playback {

std::string preferredVideoEncoder(bool ffmpegConfigured, const ffmpegCapabilitySet& caps,
                                  std::string_view encoderOverride) {
  if (!ffmpegConfigured) return std::string(kSoftwareVideoEncoder);
  const std::string_view wanted = base::TrimSpace(encoderOverride);
  if (!wanted.empty() && (wanted == kSoftwareVideoEncoder || caps.encoders.contains(wanted))) {
    return std::string(wanted);
  }
  for (std::string_view name : {"h264_qsv", "h264_nvenc"}) {
    if (caps.encoders.contains(name)) return std::string(name);
  }
  return std::string(kSoftwareVideoEncoder);
}

std::vector<std::string> videoDecodeArgs(const ffmpegCapabilitySet& caps,
                                         std::string_view encoder) {
  if (encoder == "h264_qsv" && caps.hwaccels.contains("qsv")) return {"-hwaccel", "qsv"};
#if defined(_WIN32)
  if (encoder == "h264_nvenc" && caps.hwaccels.contains("d3d11va")) {
    return {"-hwaccel", "d3d11va"};
  }
#endif
  return {};
}

playbackVideoDecisionResult playbackVideoDecision(const playbackPlan& plan) {
  playbackVideoDecisionResult d;
  d.targetKbps = plan.output.videoBitrate / 1000;
  if (d.targetKbps <= 0 && plan.output.height > 0) {
    // The same ladder the planner gives a quality, in kbit/s.
    d.targetKbps = bitrateForVideoQuality(plan.output.height) / 1000;
  }
  for (const playbackReason& r : plan.reasons) {
    if (r.code == "interlaced_video") d.deinterlace = true;
  }
  d.maxHeight = plan.output.height;
  return d;
}

std::array<std::string, 3> videoBitrateArgs(int64_t targetKbps) {
  const int64_t bitrate = targetKbps > 0 ? targetKbps : 6000;
  int64_t maxrate = bitrate * 4 / 3;
  if (maxrate <= bitrate) maxrate = bitrate + 1;
  return {fmt::format("{}k", bitrate), fmt::format("{}k", maxrate),
          fmt::format("{}k", bitrate * 2)};
}

std::vector<std::string> videoEncoderArgsWithBitrate(std::string_view encoder,
                                                     int64_t targetKbps) {
  auto [b, m, s] = videoBitrateArgs(targetKbps);
  const std::string name(encoder);
  if (encoder == "h264_nvenc") {
    return {"-c:v", name, "-preset", "p4", "-tune", "hq", "-b:v", b, "-maxrate", m,
            "-bufsize", s, "-pix_fmt", "yuv420p", "-g", "96"};
  }
  if (encoder == "h264_qsv") {
    return {"-c:v", name, "-preset", "veryfast", "-b:v", b, "-maxrate", m,
            "-bufsize", s, "-pix_fmt", "yuv420p", "-g", "96"};
  }
  if (encoder == "h264_vaapi") {
    return {"-c:v", name, "-b:v", b, "-maxrate", m, "-bufsize", s, "-g", "96"};
  }
  if (encoder == "h264_videotoolbox" || encoder == "hevc_videotoolbox") {
    return {"-c:v", name, "-b:v", b, "-maxrate", m, "-bufsize", s,
            "-pix_fmt", "yuv420p", "-g", "96", "-sc_threshold", "0"};
  }
  std::vector<std::string> args = {"-c:v", std::string(kSoftwareVideoEncoder), "-preset",
                                   "veryfast", "-pix_fmt", "yuv420p"};
  if (targetKbps <= 0) {
    args.insert(args.end(), {"-crf", "23"});
  } else {
    args.insert(args.end(), {"-b:v", b, "-maxrate", m, "-bufsize", s});
  }
  args.insert(args.end(), {"-g", "96", "-keyint_min", "96", "-sc_threshold", "0"});
  return args;
}

std::vector<std::string> videoPostSubtitleFilters(int64_t maxHeight) {
  if (maxHeight < 1) return {};
  // The comma inside min() is escaped: the chain itself is comma-joined.
  return {fmt::format("scale=-2:min({}\\,ih)", maxHeight)};
}

std::vector<std::string> videoFilters(bool deinterlace, int64_t maxHeight) {
  std::vector<std::string> filters;
  if (deinterlace) filters.emplace_back("yadif");
  for (std::string& f : videoPostSubtitleFilters(maxHeight)) filters.push_back(std::move(f));
  return filters;
}

std::string videoFilter(bool deinterlace, int64_t maxHeight) {
  return fmt::format("{}", fmt::join(videoFilters(deinterlace, maxHeight), ","));
}

std::optional<std::string> videoEncoderInArgs(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c:v") return args[i + 1];
  }
  return std::nullopt;
}

bool canFallBackToSoftwareEncoder(const std::vector<std::string>& args) {
  auto encoder = videoEncoderInArgs(args);
  return encoder && !encoder->empty() && *encoder != "copy" && *encoder != kSoftwareVideoEncoder;
}

base::Error attemptWithSoftwareFallback(
    const std::function<std::vector<std::string>(std::string_view forcedEncoder)>& build,
    const std::function<EncodeAttempt(const std::vector<std::string>& args)>& attempt,
    const std::function<void(const base::Error& cause, const std::vector<std::string>& args)>&
        onFallback) {
  const std::vector<std::string> first = build("");
  EncodeAttempt tried = attempt(first);
  if (!tried.err || !tried.encoderMayBeAtFault || !canFallBackToSoftwareEncoder(first)) {
    return tried.err;
  }
  const std::vector<std::string> software = build(kSoftwareVideoEncoder);
  if (onFallback) onFallback(tried.err, software);
  return attempt(software).err;
}

VideoEncoding::VideoEncoding(VideoEncodingOptions options) : options_(std::move(options)) {}

ffmpegCapabilitySet VideoEncoding::capabilities(const base::Context& ctx) const {
  if (options_.cache == nullptr) return {};
  return options_.cache->Get(ctx, options_.ffmpeg);
}

std::string VideoEncoding::preferredEncoder(const base::Context& ctx) const {
  const bool configured = !base::TrimSpace(options_.ffmpeg).empty();
  if (!configured) return std::string(kSoftwareVideoEncoder);
  return preferredVideoEncoder(true, capabilities(ctx), options_.encoderOverride);
}

std::vector<std::string> VideoEncoding::decodeArgs(const base::Context& ctx,
                                                   std::string_view encoder) const {
  return videoDecodeArgs(capabilities(ctx), encoder);
}

}  // namespace orvane::playback
