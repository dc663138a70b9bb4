/*
 * Finds out what an ffmpeg program can do by running it and reading the words it prints, and keeps
 * the answer by path. On a cache miss Get calls probeFFmpegCapabilities, whose list requests, help
 * text and trial encodes go through runBounded; a run that fails there just leaves its names or
 * flags out. The trials take their options from videoEncoderArgsWithBitrate, so a change to those
 * options can change which encoders are found.
 */
#include "playback/ffmpeg_caps.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/text.h"
#include "media/probe.h"
#include "playback/encoders.h"
#include "proc/process.h"

namespace orvane::playback {

namespace {

using namespace std::chrono_literals;

constexpr auto kListBound = 3s;
constexpr auto kTrialBound = 5s;

// One bounded run of the program; the captured output (standard output,
// then standard error) of a run that exited 0, else nothing.
std::optional<std::string> runBounded(const base::Context& ctx, const std::string& path,
                                      std::vector<std::string> args,
                                      std::chrono::nanoseconds bound) {
  // The time limit is put on a context derived from the caller's, so the run ends with whichever
  // ends first.
  base::CancelableContext bounded = base::WithTimeout(ctx, bound);
  proc::SpawnSpec spec;
  spec.path = path;
  spec.args = std::move(args);
  spec.passEnv = media::ffmpegPassEnv();
  auto ran = proc::Run(bounded.ctx, spec, {.stdoutBytes = 4 << 20, .stderrBytes = 256 << 10});
  bounded.cancel();
  if (!ran || ran->exit) return std::nullopt;
  // The line end keeps the last word of one stream from joining the first word of the other, since
  // callers split the text at white space.
  return ran->out + "\n" + ran->err;
}

bool isHardwareEncoder(std::string_view name) { return name != kSoftwareVideoEncoder; }

}  // namespace

nameSet probeFFmpegList(const base::Context& ctx, const std::string& path,
                                      std::string_view listOption,
                                      const std::vector<std::string_view>& known) {
  nameSet found;
  auto text = runBounded(ctx, path, {"-hide_banner", std::string(listOption)}, kListBound);
  if (!text) return found;
  // Whole words are compared, so "libx264rgb" does not count as "libx264". A name that occurs
  // several times is stored once.
  for (std::string_view word : base::Fields(*text)) {
    for (std::string_view name : known) {
      if (word == name) found.emplace(name);
    }
  }
  return found;
}

bool trialVideoEncoder(const base::Context& ctx, const std::string& path,
                       std::string_view encoder) {
  // A generated picture, so nothing is read from a file or the network,
  // encoded with the options a playback run gives the encoder.
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f",
                                   "lavfi",        "-i",       "color=c=black:s=320x240:r=25",
                                   "-frames:v",    "1"};
  // A target of 0 gives a hardware encoder the default rate of 6000 kbit/s.
  for (std::string& a : videoEncoderArgsWithBitrate(encoder, 0)) args.push_back(std::move(a));
  args.insert(args.end(), {"-f", "null", "-"});
  return runBounded(ctx, path, std::move(args), kTrialBound).has_value();
}

ffmpegCapabilitySet probeFFmpegCapabilities(const base::Context& ctx, const std::string& path) {
  ffmpegCapabilitySet caps;
  const std::vector<std::string_view> encoders(std::begin(kKnownVideoEncoders),
                                               std::end(kKnownVideoEncoders));
  const std::vector<std::string_view> hwaccels(std::begin(kKnownHWAccels),
                                               std::end(kKnownHWAccels));
  // The runs follow one another. With five hardware names known, the bounds of a whole probe add
  // up to 3 * 3 s + 5 * 5 s = 34 s.
  for (const std::string& name : probeFFmpegList(ctx, path, "-encoders", encoders)) {
    // The name is tested first, so libx264 is taken from the list without a trial.
    if (!isHardwareEncoder(name) || trialVideoEncoder(ctx, path, name)) caps.encoders.insert(name);
  }
  caps.hwaccels = probeFFmpegList(ctx, path, "-hwaccels", hwaccels);
  // "-h full" prints every option, one per line, the option name first.
  if (auto help = runBounded(ctx, path, {"-hide_banner", "-h", "full"}, kListBound)) {
    for (std::string_view word : base::Fields(*help)) {
      if (word == "-readrate_initial_burst") caps.readrateInitialBurst = true;
      if (word == "-readrate_catchup") caps.readrateCatchup = true;
    }
  }
  return caps;
}

std::vector<std::string> playbackReadrateArgs(const ffmpegCapabilitySet& caps) {
  if (!caps.readrateInitialBurst) return {};
  std::vector<std::string> args = {"-readrate", "1.05", "-readrate_initial_burst", "30"};
  if (caps.readrateCatchup) {
    args.emplace_back("-readrate_catchup");
    args.emplace_back("1.5");
  }
  return args;
}

ffmpegCapabilitySet FFmpegCapabilityCache::Get(const base::Context& ctx, std::string_view path) {
  const std::string key(base::TrimSpace(path));
  if (key.empty()) return {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = byPath_.find(key); it != byPath_.end()) return it->second;
  }
  ffmpegCapabilitySet fresh = probeFFmpegCapabilities(ctx, key);
  std::lock_guard<std::mutex> lock(mu_);
  // If another caller stored this path in the meantime, try_emplace leaves that entry alone and it
  // is answered instead of the fresh probe. The returned copy is made before the lock is released.
  return byPath_.try_emplace(key, std::move(fresh)).first->second;
}

}  // namespace orvane::playback
