// The video side of a re-encoding ffmpeg run: which encoder to use with the
// configured ffmpeg, its hardware decoding options, the encoder's rate and
// keyframe options, and the filter chain (deinterlacing and scaling). All
// but VideoEncoding are pure functions of their inputs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "playback/ffmpeg_caps.h"
#include "playback/plan.h"

namespace orvane::playback {

// The encoder to use: the override when it is "libx264" or an encoder of
// caps, else "h264_qsv", else "h264_nvenc" when caps has them, else
// "libx264". Without a configured ffmpeg always "libx264".
std::string preferredVideoEncoder(bool ffmpegConfigured, const ffmpegCapabilitySet& caps,
                                  std::string_view encoderOverride);

// The input options for hardware decoding with encoder: "-hwaccel" "qsv"
// for "h264_qsv" when caps has "qsv"; "-hwaccel" "d3d11va" for
// "h264_nvenc" when caps has "d3d11va", on Windows only (on Linux NVENC
// encodes frames decoded in software); else none.
std::vector<std::string> videoDecodeArgs(const ffmpegCapabilitySet& caps, std::string_view encoder);

struct playbackVideoDecisionResult {
  bool deinterlace = false;
  int64_t maxHeight = 0;   // lines; 0 or less: no limit
  int64_t targetKbps = 0;  // 0 or less: no target
  friend bool operator==(const playbackVideoDecisionResult&,
                         const playbackVideoDecisionResult&) = default;
};

// The plan's output bitrate in kbit/s, else a target by output height;
// deinterlacing when the plan's reasons hold "interlaced_video".
playbackVideoDecisionResult playbackVideoDecision(const playbackPlan& plan);

// Bitrate, maximum rate and buffer size, each as "<n>k": the target (6000
// without one), 4/3 of it (at least one more), twice it.
std::array<std::string, 3> videoBitrateArgs(int64_t targetKbps);

// The encoder's output options with a group of 96 frames; libx264 (and any
// unknown name) runs at constant quality 23 without a target, hardware
// encoders always at a bitrate.
std::vector<std::string> videoEncoderArgsWithBitrate(std::string_view encoder, int64_t targetKbps);

// "yadif" when deinterlacing, then the scaling to at most maxHeight lines
// (never upscaled, width even) when maxHeight is 1 or more.
std::vector<std::string> videoFilters(bool deinterlace, int64_t maxHeight);
// videoFilters joined with ","; empty means no filter option at all.
std::string videoFilter(bool deinterlace, int64_t maxHeight);
// The scaling part alone, for after a subtitle overlay.
std::vector<std::string> videoPostSubtitleFilters(int64_t maxHeight);

// The value after the first "-c:v" of an argument list, if any.
std::optional<std::string> videoEncoderInArgs(const std::vector<std::string>& args);
// Whether a failed run with args earns the one retry with libx264: its
// video encoder is present and neither "copy" nor "libx264".
bool canFallBackToSoftwareEncoder(const std::vector<std::string>& args);

// One try of an ffmpeg run: its error (empty for success) and whether the
// failure may lie with the video encoder (ffmpeg could not start, or exited
// before producing what was waited for), as opposed to a time-out or an
// ended context, which a second encoder would not mend.
struct EncodeAttempt {
  base::Error err;
  bool encoderMayBeAtFault = false;
};

// Runs attempt with build("") and, when that fails with encoderMayBeAtFault
// and its arguments earn it (canFallBackToSoftwareEncoder), once more with
// build("libx264"), calling onFallback (the cause and the new arguments)
// first. There is never a second fallback. Answers the last attempt's
// error.
base::Error attemptWithSoftwareFallback(
    const std::function<std::vector<std::string>(std::string_view forcedEncoder)>& build,
    const std::function<EncodeAttempt(const std::vector<std::string>& args)>& attempt,
    const std::function<void(const base::Error& cause, const std::vector<std::string>& args)>&
        onFallback);

struct VideoEncodingOptions {
  std::string ffmpeg;           // the program's path; empty: not configured
  std::string encoderOverride;  // the encoder the owner prefers; may be empty
  // The process-wide probe cache; must outlive the VideoEncoding.
  FFmpegCapabilityCache* cache = nullptr;
};

// The encoder choice for the configured ffmpeg, over the shared probe
// cache. Safe from any thread.
class VideoEncoding {
 public:
  explicit VideoEncoding(VideoEncodingOptions options);

  // The probe of the configured program (empty sets when none is).
  ffmpegCapabilitySet capabilities(const base::Context& ctx) const;
  std::string preferredEncoder(const base::Context& ctx) const;
  std::vector<std::string> decodeArgs(const base::Context& ctx, std::string_view encoder) const;

 private:
  VideoEncodingOptions options_;
};

}  // namespace orvane::playback
