/*
 * Turns a playback plan into the encoder, format and argument list of an ffmpeg run that writes
 * audio to standard output. playbackAudioFormat chooses the strings, and playbackAudioArgs takes
 * an encoder and output format as given, without comparing them with the plan.
 */
#include "playback/audio_transcode.h"

#include <fmt/format.h>

#include "media/probe.h"
#include "media/vocabulary.h"
#include "playback/transcode_errors.h"

namespace orvane::playback {

std::optional<PlaybackAudioFormat> playbackAudioFormat(const playbackPlan& plan) {
  const std::string container = media::normalizeContainer(plan.output.container, "");
  const std::string codec = media::normalizeCodec(plan.output.audioCodec);
  if (container == "aac" && codec == "aac") {
    return PlaybackAudioFormat{.encoder = "aac", .outputFormat = "adts", .contentType = "audio/aac"};
  }
  if (container == "mp3" && codec == "mp3") {
    return PlaybackAudioFormat{
        .encoder = "libmp3lame", .outputFormat = "mp3", .contentType = "audio/mpeg"};
  }
  return std::nullopt;
}

base::Result<std::vector<std::string>> playbackAudioArgs(const TranscodeInput& input,
                                                         const std::string& encoder,
                                                         const std::string& outputFormat,
                                                         const playbackPlan& plan) {
  std::string source = input.input;
  // A proxied input is a URL and stays as it is; only a local one must be an absolute path.
  if (!input.proxied) {
    auto local = media::localFileInput(input.input);
    if (!local) return local.error();
    source = std::move(*local);
  }
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-nostdin"};
  // Placed before the input, -ss makes ffmpeg seek in the source instead of decoding and
  // discarding up to that point.
  if (plan.startPositionSec > 0) {
    args.emplace_back("-ss");
    args.push_back(formatPlaybackSeconds(plan.startPositionSec));
  }
  for (std::string& a : media::ffmpegInputArgs(
           input.proxied ? media::InputReach::kProxy : media::InputReach::kLocal, source)) {
    args.push_back(std::move(a));
  }
  args.emplace_back("-map");
  // The chosen index counts all streams of the input, not just audio. The question mark lets
  // ffmpeg accept an input without audio at this option.
  args.push_back(plan.selection.audioStreamIndex
                     ? fmt::format("0:{}", *plan.selection.audioStreamIndex)
                     : std::string("0:a:0?"));
  for (const char* a : {"-vn", "-sn", "-dn", "-map_metadata", "-1", "-c:a"}) args.emplace_back(a);
  args.push_back(encoder);
  // Whole division comes before the fallback: 96999 gives 96, but 999 gives 0 and so 256.
  int64_t kbits = plan.output.audioBitrate / 1000;
  if (kbits <= 0) kbits = 256;
  args.emplace_back("-b:a");
  args.push_back(fmt::format("{}k", kbits));
  const int64_t channels = plan.output.audioChannels;
  args.emplace_back("-ac");
  args.push_back(channels == 1 || channels == 2 ? fmt::format("{}", channels) : "2");
  args.emplace_back("-f");
  args.push_back(outputFormat);
  args.emplace_back("pipe:1");
  return args;
}

}  // namespace orvane::playback
