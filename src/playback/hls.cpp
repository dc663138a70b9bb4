// The HLS argument list, burn-in graph, playlist readiness and pacing (see
// hls.h).
#include "playback/hls.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "media/probe.h"
#include "media/vocabulary.h"
#include "playback/encoders.h"
#include "playback/sessions.h"
#include "playback/transcode_errors.h"

namespace orvane::playback {
namespace {

namespace fs = std::filesystem;

// Both values are trimmed, so a blank first one counts as empty; the result is empty when both are
// blank.
std::string firstNonEmpty(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  return std::string(a.empty() ? base::TrimSpace(b) : a);
}

void append(std::vector<std::string>& out, std::vector<std::string> more) {
  for (std::string& m : more) out.push_back(std::move(m));
}

// One input with the whitelists of its reach: a proxy URL may use the
// loopback HTTP protocols, a local file only "file".
void appendInput(std::vector<std::string>& out, std::string_view input) {
  const media::InputReach reach =
      input.starts_with("http://") ? media::InputReach::kProxy : media::InputReach::kLocal;
  append(out, media::ffmpegInputArgs(reach, std::string(input)));
}

// The segment file name is a printf-like pattern to ffmpeg, so a literal percent sign in the
// folder must be doubled: "a%20b" becomes "a%%20b".
std::string doublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).string();
}

// The pointer leads into plan.source.streams and holds only as long as the plan is alive and
// unchanged. No index, or no stream of that type with it, gives null.
const playbackMediaStream* streamOf(const playbackPlan& plan, std::string_view type,
                                    std::optional<int64_t> index) {
  if (!index) return nullptr;
  for (const auto& s : plan.source.streams) {
    if (s.type == type && s.index == *index) return &s;
  }
  return nullptr;
}

// The lines of text without their line ends, surrounding space trimmed.
std::vector<std::string_view> trimmedLines(std::string_view text) {
  // The lines are views into text, which must outlive them. Trimming also removes the "\r" of CRLF
  // line ends, and a final line end adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(base::TrimSpace(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

// The order of the list carries meaning: ffmpeg applies options before an "-i" to that input and
// those after the last input to the output. Pacing, start position and hardware decoding must
// therefore come before the first appendInput.
std::vector<std::string> playbackHLSArgsWithVideoEncoder(const hlsEncoderChoice& encoder,
                                                         std::string_view input,
                                                         std::string_view workDir,
                                                         std::string_view forcedEncoder,
                                                         const playbackPlan& plan) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-nostdin"};
  append(args, playbackReadrateArgs(encoder.caps));
  if (plan.startPositionSec > 0) {
    append(args, {"-ss", formatPlaybackSeconds(plan.startPositionSec)});
  }
  const bool transcode = plan.playMethod == kTranscode;
  const std::string videoEncoder = firstNonEmpty(forcedEncoder, encoder.preferredEncoder);
  if (transcode) append(args, videoDecodeArgs(encoder.caps, videoEncoder));
  appendInput(args, input);
  const bool externalAudio = !plan.externalAudioInput.empty();
  if (externalAudio) appendInput(args, plan.externalAudioInput);

  append(args, {"-copyts", "-start_at_zero", "-avoid_negative_ts", "disabled", "-map_metadata",
                "-1", "-map_chapters", "-1"});

  const playbackSelection& sel = plan.selection;
  // Burning in draws on decoded pictures, so it needs a transcode as well as both stream indexes;
  // playbackSubtitleFilter relies on this check.
  const bool burnIn = transcode && sel.subtitleStreamIndex && sel.videoStreamIndex;
  if (burnIn) {
    append(args, {"-filter_complex", playbackSubtitleFilter(plan), "-map", "[vout]"});
  } else if (sel.videoStreamIndex) {
    // Without a "?" a missing video stream fails the run, while the audio maps below end in "?"
    // and tolerate a missing one.
    append(args, {"-map", fmt::format("0:{}", *sel.videoStreamIndex)});
  }
  if (externalAudio) {
    append(args, {"-map", "1:a:0?"});
  } else if (sel.audioStreamIndex) {
    append(args, {"-map", fmt::format("0:{}?", *sel.audioStreamIndex)});
  } else {
    args.emplace_back("-an");
  }
  append(args, {"-sn", "-dn", "-max_muxing_queue_size", "2048"});

  if (plan.playMethod == kDirectStream) {
    append(args, {"-c:v", "copy"});
    // Apple's players expect HEVC in fragmented MP4 under the "hvc1" tag.
    if (media::normalizeCodec(plan.output.videoCodec) == "hevc") append(args, {"-tag:v", "hvc1"});
  } else {
    const playbackVideoDecisionResult d = playbackVideoDecision(plan);
    const std::string chain = videoFilter(d.deinterlace, d.maxHeight);
    // With burn-in the filter graph already deinterlaces and scales, and ffmpeg does not take a
    // simple "-vf" chain for a stream that comes out of a complex graph.
    if (!chain.empty() && !burnIn) append(args, {"-vf", chain});
    append(args, videoEncoderArgsWithBitrate(videoEncoder, d.targetKbps));
    append(args,
           {"-force_key_frames", fmt::format("expr:gte(t,n_forced*{})", kPlaybackSegmentSeconds)});
  }

  if (externalAudio || sel.audioStreamIndex) {
    const playbackMediaStream* source = nullptr;
    if (externalAudio) {
      source = plan.externalAudio ? &*plan.externalAudio : nullptr;
    } else {
      source = streamOf(plan, kMediaAudio, sel.audioStreamIndex);
    }
    const std::string target = firstNonEmpty(plan.output.audioCodec, "aac");
    const int64_t outChannels = plan.output.audioChannels;
    // An unknown channel count on either side, given as 0 or less, counts as a match, so it does
    // not by itself force the audio to be encoded.
    const bool sameChannels = source != nullptr && (outChannels <= 0 || source->channels <= 0 ||
                                                    outChannels == source->channels);
    // Copying needs a known source stream. With external audio but no description of it, source is
    // null and the audio is encoded.
    if (source != nullptr &&
        media::normalizeCodec(source->codec) == media::normalizeCodec(target) && sameChannels) {
      append(args, {"-c:a", "copy"});
    } else {
      // The division rounds down, so anything under 1000 bit/s becomes 0 and falls back to 192k.
      // Channel counts other than 1 and 2 become 2: a request for 6 is mixed down to stereo.
      const int64_t kbps = plan.output.audioBitrate / 1000;
      append(args, {"-c:a", target, "-b:a", fmt::format("{}k", kbps > 0 ? kbps : 192), "-ac",
                    std::to_string(outChannels == 1 || outChannels == 2 ? outChannels : 2)});
    }
  }

  // A list size of 0 keeps all segments in the playlist, and temp_file has ffmpeg write under a
  // temporary name and rename when done, so a segment does not appear half written. Only the
  // segment name is a pattern, hence the doubled percent signs there and the plain folder in the
  // playlist path.
  append(args,
         {"-f", "hls", "-hls_time", std::to_string(kPlaybackSegmentSeconds), "-hls_list_size", "0",
          "-hls_playlist_type", "event", "-hls_flags", "independent_segments+temp_file",
          "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", std::string(kPlaybackInitName),
          "-hls_segment_filename", joinPath(doublePercent(workDir), kPlaybackSegmentPattern),
          joinPath(workDir, kPlaybackPlaylistName)});
  return args;
}

// For video 0, subtitle 2, deinterlacing and a limit of 720 lines the graph is
// "[0:0]yadif[vbase];[vbase][0:2]overlay,scale=-2:min(720\,ih)[vout]". Without deinterlacing it
// begins "[0:0][0:2]overlay". The "[vout]" label is the one the argument list maps.
std::string playbackSubtitleFilter(const playbackPlan& plan) {
  const playbackVideoDecisionResult d = playbackVideoDecision(plan);
  const int64_t v = plan.selection.videoStreamIndex.value_or(0);
  const int64_t s = plan.selection.subtitleStreamIndex.value_or(0);
  // The overlay comes before the scaling: a subtitle picture is drawn for
  // the source's size, so laying it on the scaled video would misplace and
  // crop it.
  std::string graph = fmt::format("[0:{}]", v);
  if (d.deinterlace) graph += "yadif[vbase];[vbase]";
  graph += fmt::format("[0:{}]overlay", s);
  for (const std::string& f : videoPostSubtitleFilters(d.maxHeight)) graph += "," + f;
  graph += "[vout]";
  return graph;
}

bool playbackManifestReady(const std::string& path, int minSegments) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  if (text.find("#EXTM3U") == std::string::npos || text.find("#EXTINF:") == std::string::npos) {
    return false;
  }
  int listed = 0;
  for (std::string_view line : trimmedLines(text)) {
    if (line.empty() || line.starts_with('#')) continue;
    // Only the first segment's file is checked on disk; later ones are just counted.
    if (listed++ > 0) continue;
    const fs::path segment = fs::path(path).parent_path() / fs::path(line).filename();
    struct stat st {};
    // lstat does not follow links, so a symbolic link is no regular file here; an empty file does
    // not count as ready either.
    if (::lstat(segment.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  }
  if (listed == 0) return false;
  // A stream too short to reach minSegments is still ready once its playlist has ended: with a
  // minimum of 3, two segments suffice if the end tag is there.
  return listed >= minSegments || text.find("#EXT-X-ENDLIST") != std::string::npos;
}

int playbackStartSegments(std::string_view deviceProfileId) {
  // The profile ID is compared part by part between colons, so "web:native-hls" matches but
  // "native-hls2" does not.
  for (std::string_view rest = deviceProfileId; !rest.empty();) {
    const auto colon = rest.find(':');
    if (rest.substr(0, colon) == "native-hls") return kNativeHLSStartSegments;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return 1;
}

base::Error playbackHLSStartupResult(const playbackSession& s) {
  const std::string state = s.state();
  if (state == kStateFailed) {
    base::Error err = s.err();
    if (!err) err = base::Error::New("generated playback failed during startup");
    const std::string tail = s.stderrText();
    // A process failure already ends with the output's tail; it is not
    // repeated.
    const base::Error withTail = playbackProcessError(err, tail);
    // Whatever playbackProcessError added is compared with the end of the original message; the 2
    // skips the separator before it. If "exit: boom" became "exit: boom: boom", the added "boom"
    // is already there and the original error is returned.
    if (withTail.message() != err.message() &&
        std::string_view(err.message())
            .ends_with(std::string_view(withTail.message()).substr(err.message().size() + 2))) {
      return err;
    }
    return withTail;
  }
  const std::string dir = s.outputDir();
  if (dir.empty()) return base::Error::New("playback session did not create an output directory");
  if (playbackManifestReady(joinPath(dir, kPlaybackPlaylistName),
                            playbackStartSegments(s.plan().deviceProfileId))) {
    return {};
  }
  return base::Error::New("playback manifest is not ready");
}

int64_t playbackSegmentNumber(std::string_view asset) {
  constexpr std::string_view prefix = "seg-";
  constexpr std::string_view suffix = ".m4s";
  // Exactly six digits are required: "seg-000012.m4s" gives 12, "seg-12.m4s" gives -1.
  if (asset.size() != prefix.size() + 6 + suffix.size() || !asset.starts_with(prefix) ||
      !asset.ends_with(suffix)) {
    return -1;
  }
  const std::string_view digits = asset.substr(prefix.size(), 6);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is no digit without reporting an error, so the
  // end position must be checked as well.
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return n;
}

double playbackMediaAhead(std::string_view playlist, int64_t lastFetched) {
  double ahead = 0;
  double pending = 0;  // the duration of the #EXTINF before the next URI
  for (std::string_view line : trimmedLines(playlist)) {
    if (line.starts_with("#EXTINF:")) {
      line.remove_prefix(8);
      // strtod needs a terminated string, which a view into the playlist is not.
      const std::string value(line.substr(0, line.find(',')));
      pending = std::strtod(value.c_str(), nullptr);
      continue;
    }
    if (line.empty() || line.starts_with('#')) continue;
    // With 4 s segments numbered 0 to 4 and 1 fetched last, segments 2, 3 and 4 count, which is 12
    // s. A lastFetched of -1 counts all numbered segments, while a name without a number gives -1
    // and adds nothing.
    if (playbackSegmentNumber(fs::path(line).filename().string()) > lastFetched) ahead += pending;
    // A duration belongs to one URI; without the reset a URI lacking its own #EXTINF would count
    // the previous one again.
    pending = 0;
  }
  return ahead;
}

double playbackAnnouncedLength(const playbackPlan& plan) {
  // Only the encoding branch forces key frames at the segment step, so the segments of other play
  // methods do not follow from the length alone.
  if (plan.playMethod != kTranscode) return 0;
  // A negative start counts as 0: 100 s from 30 s leaves 70 s. An unknown duration of 0 gives 0.
  const double length = plan.durationSec - std::max(0.0, plan.startPositionSec);
  return length > 0 ? length : 0;
}

int64_t playbackAnnouncedSegments(double lengthSec) {
  constexpr double kJoinedRemainder = 0.25;
  // A remainder of up to 0.25 s joins the segment before it. If segments are 4 s long, 8.2 s gives
  // ceil(7.95 / 4) = 2 and 8.3 s gives ceil(8.05 / 4) = 3.
  const auto count =
      static_cast<int64_t>(std::ceil((lengthSec - kJoinedRemainder) / kPlaybackSegmentSeconds));
  return std::max<int64_t>(1, count);
}

std::string playbackWholePlaylist(double lengthSec) {
  const int64_t count = playbackAnnouncedSegments(lengthSec);
  // The last segment takes what the full ones leave, so the durations add up to lengthSec. With 4
  // s segments, 8.2 s is listed as 4 and 4.2.
  const double last = lengthSec - static_cast<double>((count - 1) * kPlaybackSegmentSeconds);
  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"{}\"\n",
      static_cast<int>(std::lround(std::max<double>(kPlaybackSegmentSeconds, last))),
      kPlaybackInitName);
  for (int64_t n = 0; n < count; ++n) {
    const double length = n + 1 < count ? kPlaybackSegmentSeconds : last;
    out += fmt::format("#EXTINF:{:.6f},\n", length);
    out += fmt::format("seg-{:06}.m4s\n", n);  // kPlaybackSegmentPattern's name of n
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

// With the resume limit below the pause limit, the range between them changes nothing, which keeps
// the run from being stopped and started again at every small change.
PacingStep playbackPacingStep(bool paused, double aheadSec) {
  if (!paused && aheadSec > kPlaybackPauseAheadSec) return PacingStep::kPause;
  if (paused && aheadSec < kPlaybackResumeAheadSec) return PacingStep::kResume;
  return PacingStep::kNone;
}

}  // namespace orvane::playback
