// What the configured ffmpeg program offers the transcoders: the video
// encoders that actually run on this machine, the hardware accelerations it
// was built with, and whether it knows the input pacing options. Probed once
// per program path and kept for the life of the process.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace orvane::playback {

// The encoder and hardware acceleration names a probe records; every other
// word of ffmpeg's lists is ignored.
inline constexpr std::string_view kKnownVideoEncoders[] = {
    "h264_videotoolbox", "hevc_videotoolbox", "h264_vaapi", "h264_qsv", "h264_nvenc", "libx264"};
inline constexpr std::string_view kKnownHWAccels[] = {"videotoolbox", "vaapi", "qsv", "cuda",
                                                      "d3d11va"};
inline constexpr std::string_view kSoftwareVideoEncoder = "libx264";

// A set of names that can be asked with a string_view.
using nameSet = std::set<std::string, std::less<>>;

struct ffmpegCapabilitySet {
  // Known encoders the program lists; a hardware encoder only once a
  // one-frame trial encode with it succeeded (a build may list encoders for
  // hardware the machine lacks).
  nameSet encoders;
  nameSet hwaccels;
  // "-readrate_initial_burst" and "-readrate_catchup" appear in "-h full"
  // (ffmpeg 6.1 and 7.1 on); older builds refuse them.
  bool readrateInitialBurst = false;
  bool readrateCatchup = false;

  friend bool operator==(const ffmpegCapabilitySet&, const ffmpegCapabilitySet&) = default;
};

// Runs "<path> -hide_banner <listOption>" under a 3 s bound and answers the
// known names among the words of its standard output and error. A run that
// cannot start, fails or runs out of time answers the empty set.
nameSet probeFFmpegList(const base::Context& ctx, const std::string& path,
                                      std::string_view listOption,
                                      const std::vector<std::string_view>& known);

// Whether the program encodes one generated frame with encoder and the
// options a playback run gives it (videoEncoderArgsWithBitrate) to the null
// muxer, with exit status 0 within 5 s.
bool trialVideoEncoder(const base::Context& ctx, const std::string& path,
                       std::string_view encoder);

// The full probe of one program: "-encoders", "-hwaccels", "-h full", and a
// trial of every listed hardware encoder. Never fails: what cannot be
// learnt is absent.
ffmpegCapabilitySet probeFFmpegCapabilities(const base::Context& ctx, const std::string& path);

// The input pacing options for an HLS run: "-readrate" "1.05" with
// "-readrate_initial_burst" "30", and "-readrate_catchup" "1.5" when that
// is known too. Without the burst option there is no readrate at all: a
// plain readrate delays the first segment by its whole length, so such a
// program is paced by pausing it instead.
std::vector<std::string> playbackReadrateArgs(const ffmpegCapabilitySet& caps);

// The process-wide cache of probes by program path (trimmed). An entry is
// made the first time a path is asked for and never replaced, so a failed
// probe stays empty until restart. Safe from any thread; the mutex is never
// held while ffmpeg runs, so two first callers may both probe and the first
// to store wins.
class FFmpegCapabilityCache {
 public:
  // Answers empty sets for an empty path without running anything.
  ffmpegCapabilitySet Get(const base::Context& ctx, std::string_view path);

 private:
  std::mutex mu_;
  std::map<std::string, ffmpegCapabilitySet, std::less<>> byPath_;  // guarded by mu_
};

}  // namespace orvane::playback
