// The media probe: ffprobe run on a local file or a piped stream under tight
// input limits, its JSON output decoded, and the conversions of that output
// into the stream records and durations the catalogue stores. The import lane and the
// playback side share these conversions so that either probe's rows serve
// the other.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/evidence.h"
#include "proc/process.h"

namespace orvane::media {

// The only protocols and demuxers ffprobe (and later ffmpeg) may use on a
// media file. A playlist-like file (HLS, concat, SDP, ...) would otherwise
// make the tool fetch URLs or read other files named inside it; with these
// lists such a file is refused. Kept in one place for every caller that
// starts one of the tools on a catalogued file.
inline constexpr std::string_view kProtocolWhitelist = "file,pipe";
inline constexpr std::string_view kFormatWhitelist =
    "matroska,mov,mp4,m4a,mpegts,avi,mpeg,ogg,flac,mp3,wav,aiff,dsf,wv,ape,aac,ac3,eac3,dts,"
    "asf,flv,srt,ass,webvtt";
// The protocols of an input read through the server's loopback range proxy
// (an "http://127.0.0.1:port/..." URL) in place of kProtocolWhitelist.
inline constexpr std::string_view kProxyProtocolWhitelist = "http,tcp";

// How a tool reaches a media input: a local file or standard input, or the
// loopback range proxy.
enum class InputReach { kLocal, kProxy };

// The input options that go before every "-i" (ffmpeg) or the input
// (ffprobe) of a media file: "-protocol_whitelist" with the reach's list and
// "-format_whitelist" kFormatWhitelist.
std::vector<std::string> inputListArgs(InputReach reach);

// The variables of the server's environment that ffprobe and ffmpeg runs
// get beyond the ones every child gets (proc::SpawnSpec::passEnv): the
// locale override and the hardware video drivers' settings (VA-API, CUDA).
std::vector<std::string> ffmpegPassEnv();

// inputListArgs(reach), then "-i" and input: one input of an ffmpeg run.
std::vector<std::string> ffmpegInputArgs(InputReach reach, std::string input);

// The input text of a local file: "file:" + path, so that no part of the
// name ("-x.mkv", "http:x") is read as an option or another protocol. Fails
// with "path is not absolute: <path>" for a relative or empty path, which
// would resolve against whatever directory the server runs in.
base::Result<std::string> localFileInput(std::string_view path);

// One stream as ffprobe reports it; members keep ffprobe's JSON names.
struct ffprobeStream {
  int64_t index = 0;
  std::string codec_name, codec_type, profile;
  int64_t level = 0;
  int64_t width = 0, height = 0;
  std::string pix_fmt, avg_frame_rate, r_frame_rate;
  std::string sample_rate;  // decimal text
  int64_t channels = 0;
  std::string channel_layout;
  int64_t bits_per_sample = 0;
  base::JsonValue bits_per_raw_sample;  // a number or a decimal text
  std::string duration;                 // seconds, decimal text
  std::string bit_rate;                 // decimal text
  std::string color_range, color_space, color_transfer, color_primaries;
  base::JsonObject disposition;             // flag name to 0 or 1
  std::map<std::string, std::string> tags;  // empty when ffprobe gave none
  base::JsonValue Raw;                      // the whole stream object

  // "bits_per_raw_sample" as a whole number: a number truncated, a text
  // trimmed and parsed (0 when it does not parse), anything else 0.
  int64_t BitsPerRawSampleInt() const;
  // {"primaries","range","space","transfer"} with the blank ones left out;
  // empty (no object at all) when every value is blank.
  base::RawJson ColorMap() const;
};

struct ffprobeChapter {
  int64_t id = 0;
  std::string start_time, end_time;  // seconds, decimal text
  std::map<std::string, std::string> tags;
  base::JsonValue Raw;
};

// ffprobe's JSON document.
struct ffprobeOutput {
  std::vector<ffprobeStream> streams;
  std::vector<ffprobeChapter> chapters;
  base::JsonObject format;  // members of any kind
};

// Decodes ffprobe's document; a member of the wrong type fails the whole
// output with "json: ..." naming it.
base::Error ReadJSON(const base::JsonValue& v, ffprobeOutput& out);
base::Error ReadJSON(const base::JsonValue& v, ffprobeStream& out);
base::Error ReadJSON(const base::JsonValue& v, ffprobeChapter& out);

// The stream records of ffprobe's output, in its stream order, each with
// provenanceId; the record's id, file and source are left for the
// catalogue write to fill.
std::vector<core::FileStream> fileStreamsFromProbeOutput(const ffprobeOutput& out,
                                                         std::string_view provenanceId);

// The longest duration a probe reports as known: 30 days. A file that claims
// more (or a negative, not-a-number or infinite duration) is corrupt or
// crafted, and its duration counts as unknown.
inline constexpr double kMaxMediaDurationSec = 30.0 * 24 * 3600;

// seconds when it is a duration a probe may report (finite, above 0 and at
// most kMaxMediaDurationSec), else 0 (unknown).
double boundedDurationSec(double seconds);

// A stream's duration in milliseconds: its "duration" when that parses and
// is positive, else its "DURATION"/"duration" tag read as H:M:S.fraction,
// else 0. A duration past kMaxMediaDurationSec is 0.
int64_t streamDurationMS(const ffprobeStream& s);

// The container duration in seconds: the format's "duration" as a number or
// a numeric text, bounded by boundedDurationSec; 0 when absent, unreadable
// or out of bounds.
double ffprobeDuration(const ffprobeOutput& out);

// The format's "format_name" when it is a text, else empty.
std::string ffprobeFormatName(const ffprobeOutput& out);

// Seconds as decimal text (not trimmed) to milliseconds, rounded half up;
// 0 for a blank or unreadable text.
int64_t secondsStringToMS(std::string_view text);

// Seconds to whole milliseconds, half away from zero; 0 for what a 64-bit
// count cannot hold (a crafted file may claim any duration).
int64_t secondsToMS(double seconds);

// The version a probe's provenance records: "probe_score=" and the format's
// "probe_score" in its plain printed form ("probe_score=100"); "" when the
// format has none.
std::string probeScoreVersion(const ffprobeOutput& out);

// The mark of a probe run that exited with a failure: such an error's
// message is ffprobe's trimmed standard error (or the run's exit status when
// it wrote nothing there) and its cause is this sentinel, so that callers
// can tell a file ffprobe refused from a time-out or a failed start.
extern const base::Error kErrMediaProbe;  // "ffprobe failed"
base::Error mediaProbeError(std::string message);
inline bool IsMediaProbeError(const base::Error& err) { return base::Is(err, kErrMediaProbe); }

// Runs the ffprobe program at ffprobePath on the local file at path (an
// absolute path; it is handed over as "file:<path>" so that no part of the
// name is read as a protocol or an option) with the input lists above,
// bounded to 15 s under ctx. Fails with a mediaProbeError for a failed run,
// with the
// context's error when the run was cut off, "media probe: ..." for a path
// that is not absolute or output past 8 MiB, or a JSON decode error.
base::Result<ffprobeOutput> runFFprobe(const base::Context& ctx, std::string_view ffprobePath,
                                       std::string_view path);
// runFFprobe on bytes that are not a local file (a stream of a share): the
// input is ffprobe's standard input ("pipe:0"), fed from input while the run
// lasts; input is not used after the call returns. A read error of input
// fails the run with "media probe: read input: ...", never with a
// mediaProbeError.
// runFFprobe on the URL of a loopback range proxy ("http://127.0.0.1:..."),
// with the protocols limited to kProxyProtocolWhitelist; any other URL fails
// with "media probe: not a loopback proxy URL".
base::Result<ffprobeOutput> runFFprobeURL(const base::Context& ctx, std::string_view ffprobePath,
                                          std::string_view url);
base::Result<ffprobeOutput> runFFprobeReader(const base::Context& ctx, std::string_view ffprobePath,
                                             const proc::InputReader& input);

// What the import jobs' probe of a catalogued file gives: probed is false
// (and output empty) when the probe was not tried at all, because no
// ffprobe is configured or found or the file has no URI.
struct ProbeOutcome {
  ffprobeOutput output{};
  bool probed = false;
};

// What a probe run gives its callers.
struct ProbedFile {
  ffprobeOutput output;
  std::vector<core::FileStream> streams;  // no provenance yet
  double durationSec = 0;                 // the container duration
  std::string formatName;
};

// runFFprobe and the conversions of its output.
base::Result<ProbedFile> probeFile(const base::Context& ctx, std::string_view ffprobePath,
                                   std::string_view path);

}  // namespace orvane::media
