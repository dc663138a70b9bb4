/*
 * Runs ffprobe as a child process and turns its JSON answer into stream records, durations and a
 * format name. The three runFFprobe variants differ only in how they name and feed the input; they
 * meet in runFFprobeOn, which applies the limits and tells the kinds of failure apart. Decoding is
 * strict for the members that have a typed field, while the conversions that follow are lenient
 * and give 0 or an empty text for what they cannot read. No state is kept between calls, and
 * probeFile chains a local run with the conversions.
 */
#include "media/probe.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "proc/process.h"

namespace orvane::media {

namespace {

constexpr std::chrono::seconds kProbeTimeout{15};
// 8 MiB of standard output; runFFprobeOn reports a longer document as an error instead of decoding
// a cut one.
constexpr std::size_t kMaxProbeOutput = 8 << 20;

// A whole decimal text as a double; false for anything else (also for
// surrounding blanks, which from_chars does not skip).
bool parseDouble(std::string_view text, double& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars ignores the locale and leaves out untouched on failure. The ptr check rejects
  // trailing text, so "1.5s" fails, but "nan" and "inf" are accepted here and have to be filtered
  // by the callers.
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Same whole-text rule as parseDouble, in base 10: "12x", "+12" and a number past int64_t all fail
// and leave out as it was.
bool parseInt(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Lenient reading for optional counts: " 5000000 " gives 5000000, while "n/a", an empty text or an
// overflowing number gives 0. A caller cannot tell a real 0 from an unreadable one.
int64_t intText(std::string_view text) {
  int64_t v = 0;
  return parseInt(base::TrimSpace(text), v) ? v : 0;
}

// Truncates toward zero; values a 64-bit count cannot hold (a crafted file
// may claim any duration) give 0 instead of an undefined conversion.
int64_t truncateMS(double ms) {
  // The limit sits a little below 2^63 (about 9.223e18), so the cast below stays in range.
  if (!std::isfinite(ms) || ms >= 9.2e18 || ms <= -9.2e18) return 0;
  return static_cast<int64_t>(ms);
}

// Tries a before b, and a key that is present but blank falls through to the next: {"language": "
// ", "LANGUAGE": " eng "} gives "eng", already trimmed.
std::string firstNonBlank(const std::map<std::string, std::string>& tags, std::string_view a,
                          std::string_view b) {
  for (std::string_view key : {a, b}) {
    auto it = tags.find(std::string(key));
    if (it == tags.end()) continue;
    std::string_view v = base::TrimSpace(it->second);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

base::Error readTags(const base::JsonObject& obj, std::map<std::string, std::string>& out) {
  base::JsonObject tags;
  if (auto err = base::ReadMember(obj, "tags", tags)) return err;
  for (const auto& member : tags) {
    // One tag of another kind fails the whole stream or chapter, because both ReadJSON callers
    // pass this error on.
    if (!member.value().is_string()) {
      return base::errorf("json: tag {} is not a text", std::string_view(member.key()));
    }
    out.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return base::Error();
}

// A stream duration in milliseconds when it is one a probe may report,
// else 0.
int64_t boundedDurationMS(int64_t ms) {
  // The limit is inclusive: 30 days is 2592000000 ms, which is returned, and 2592000001 gives 0.
  return ms > 0 && static_cast<double>(ms) <= kMaxMediaDurationSec * 1000 ? ms : 0;
}

// H:M:S.fraction as ffprobe writes Matroska's DURATION tag.
int64_t clockTextToMS(std::string_view text) {
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so "1::2" makes three parts and then fails in parseInt on the empty
  // one. When no colon is left, substr(0, npos) takes the whole rest as the last part.
  for (;;) {
    std::size_t colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (parts.size() != 3) return 0;
  int64_t hours = 0, minutes = 0;
  double seconds = 0;
  if (!parseInt(parts[0], hours) || !parseInt(parts[1], minutes) ||
      !parseDouble(parts[2], seconds)) {
    return 0;
  }
  // A NaN in the seconds part passes these comparisons and is stopped by truncateMS. Minutes or
  // seconds of 60 and more are not refused; they simply add up.
  if (hours < 0 || minutes < 0 || seconds < 0) return 0;
  // Summed as doubles, so a huge hour count cannot overflow an integer. "00:42:10.125" gives (0 +
  // 2520 + 10.125) * 1000 = 2530125.
  return truncateMS(
      (static_cast<double>(hours) * 3600 + static_cast<double>(minutes) * 60 + seconds) * 1000);
}

}  // namespace

int64_t ffprobeStream::BitsPerRawSampleInt() const {
  if (bits_per_raw_sample.is_int64()) return bits_per_raw_sample.get_int64();
  if (bits_per_raw_sample.is_uint64()) {
    uint64_t v = bits_per_raw_sample.get_uint64();
    // The cast would make a value above INT64_MAX negative, so such a depth counts as unknown
    // instead.
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(v);
  }
  if (bits_per_raw_sample.is_double()) return truncateMS(bits_per_raw_sample.get_double());
  if (bits_per_raw_sample.is_string()) return intText(bits_per_raw_sample.get_string());
  return 0;
}

base::RawJson ffprobeStream::ColorMap() const {
  std::map<std::string, std::string> colors;
  auto put = [&](const char* key, const std::string& value) {
    // Trimming only decides whether a value is kept; it is stored as ffprobe wrote it. The map
    // sorts its keys, so the order of the put calls below has no effect on the result.
    if (!base::TrimSpace(value).empty()) colors[key] = value;
  };
  put("range", color_range);
  put("space", color_space);
  put("transfer", color_transfer);
  put("primaries", color_primaries);
  if (colors.empty()) return {};
  return base::RawJson{base::ToJSON(colors)};
}

base::Error ReadJSON(const base::JsonValue& v, ffprobeStream& out) {
  if (!v.is_object()) return base::Error::New("json: stream is not an object");
  const base::JsonObject& o = v.get_object();
  base::Error err;
  auto text = [&](const char* key, std::string& field) {
    // Once err is set the later reads do nothing, so the first bad member is the one reported and
    // the long list below needs no check after each line.
    if (!err) err = base::ReadMember(o, key, field);
  };
  auto whole = [&](const char* key, int64_t& field) {
    if (!err) err = base::ReadMember(o, key, field);
  };
  whole("index", out.index);
  text("codec_name", out.codec_name);
  text("codec_type", out.codec_type);
  text("profile", out.profile);
  whole("level", out.level);
  whole("width", out.width);
  whole("height", out.height);
  text("pix_fmt", out.pix_fmt);
  text("avg_frame_rate", out.avg_frame_rate);
  text("r_frame_rate", out.r_frame_rate);
  text("sample_rate", out.sample_rate);
  whole("channels", out.channels);
  text("channel_layout", out.channel_layout);
  whole("bits_per_sample", out.bits_per_sample);
  text("duration", out.duration);
  text("bit_rate", out.bit_rate);
  text("color_range", out.color_range);
  text("color_space", out.color_space);
  text("color_transfer", out.color_transfer);
  text("color_primaries", out.color_primaries);
  if (!err) err = base::ReadMember(o, "disposition", out.disposition);
  if (!err) err = readTags(o, out.tags);
  if (err) return err;
  // Copied without a kind check, so an odd value here does not fail the decode;
  // BitsPerRawSampleInt sorts out the kind when the depth is needed.
  if (auto it = o.find("bits_per_raw_sample"); it != o.end()) {
    out.bits_per_raw_sample = it->value();
  }
  // Keeps members that have no field of their own, such as "field_order", so that they still reach
  // the record's rawJson.
  out.Raw = v;
  return base::Error();
}

base::Error ReadJSON(const base::JsonValue& v, ffprobeChapter& out) {
  if (!v.is_object()) return base::Error::New("json: chapter is not an object");
  const base::JsonObject& o = v.get_object();
  // Members read before a failing one stay set in out, so out is meaningful only when no error
  // comes back.
  if (auto err = base::ReadMember(o, "id", out.id)) return err;
  if (auto err = base::ReadMember(o, "start_time", out.start_time)) return err;
  if (auto err = base::ReadMember(o, "end_time", out.end_time)) return err;
  if (auto err = readTags(o, out.tags)) return err;
  out.Raw = v;
  return base::Error();
}

base::Error ReadJSON(const base::JsonValue& v, ffprobeOutput& out) {
  if (!v.is_object()) return base::Error::New("json: ffprobe output is not an object");
  const base::JsonObject& o = v.get_object();
  if (auto err = base::ReadMemberList(o, "streams", out.streams)) return err;
  if (auto err = base::ReadMemberList(o, "chapters", out.chapters)) return err;
  // Members of format are not checked here; ffprobeDuration, ffprobeFormatName and
  // probeScoreVersion each test the kind of the one they read.
  return base::ReadMember(o, "format", out.format);
}

int64_t secondsStringToMS(std::string_view text) {
  double seconds = 0;
  if (base::TrimSpace(text).empty() || !parseDouble(text, seconds)) return 0;
  // Adding 0.5 before truncating does the rounding: "1.2345" gives 1234.5 + 0.5 = 1235.
  return truncateMS(seconds * 1000 + 0.5);
}

double boundedDurationSec(double seconds) {
  return std::isfinite(seconds) && seconds > 0 && seconds <= kMaxMediaDurationSec ? seconds : 0;
}

int64_t streamDurationMS(const ffprobeStream& s) {
  double seconds = 0;
  if (!base::TrimSpace(s.duration).empty() && parseDouble(s.duration, seconds)) {
    int64_t ms = truncateMS(seconds * 1000 + 0.5);
    // Only a result above 0 settles it here. "0" goes on to the tag, whereas "1e12" is positive
    // but past 30 days and gives 0 without a look at the tag.
    if (ms > 0) return boundedDurationMS(ms);
  }
  std::string tag = firstNonBlank(s.tags, "DURATION", "duration");
  if (!tag.empty()) return boundedDurationMS(clockTextToMS(tag));
  return 0;
}

int64_t secondsToMS(double seconds) {
  const double ms = std::round(seconds * 1000);
  // Checked after the multiplication, because a finite number of seconds can become infinite
  // there. Negative values are kept: -1.5 gives -1500.
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return 0;
  return static_cast<int64_t>(ms);
}

std::string probeScoreVersion(const ffprobeOutput& out) {
  const base::JsonValue* score = out.format.if_contains("probe_score");
  // Only an absent member gives an empty version; a null score leaves text empty and yields
  // "probe_score=" alone.
  if (score == nullptr) return "";
  std::string text;
  if (score->is_string()) {
    text = std::string(score->get_string());
  } else if (score->is_int64()) {
    text = std::to_string(score->get_int64());
  } else if (score->is_uint64()) {
    text = std::to_string(score->get_uint64());
  } else if (score->is_double()) {
    text = fmt::format("{}", score->get_double());
  } else if (!score->is_null()) {
    text = base::ToJSON(*score);
  }
  return "probe_score=" + text;
}

double ffprobeDuration(const ffprobeOutput& out) {
  auto it = out.format.find("duration");
  if (it == out.format.end()) return 0;
  const base::JsonValue& v = it->value();
  double seconds = 0;
  if (v.is_double()) {
    seconds = v.get_double();
  } else if (v.is_int64()) {
    seconds = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    seconds = static_cast<double>(v.get_uint64());
  } else if (!v.is_string() || !parseDouble(base::TrimSpace(v.get_string()), seconds)) {
    // Reached for a value that is neither number nor text, or a text that does not parse. The ||
    // keeps get_string off other kinds, and on success parseDouble has already filled seconds.
    return 0;
  }
  return boundedDurationSec(seconds);
}

std::string ffprobeFormatName(const ffprobeOutput& out) {
  auto it = out.format.find("format_name");
  if (it == out.format.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

std::vector<core::FileStream> fileStreamsFromProbeOutput(const ffprobeOutput& out,
                                                         std::string_view provenanceId) {
  std::vector<core::FileStream> streams;
  streams.reserve(out.streams.size());
  for (const ffprobeStream& s : out.streams) {
    core::FileStream f;
    f.streamIndex = s.index;
    f.streamType = s.codec_type;
    f.codec = s.codec_name;
    f.profile = s.profile;
    // A level of 0 or below, such as -99, leaves the text empty.
    if (s.level > 0) f.level = std::to_string(s.level);
    f.language = firstNonBlank(s.tags, "language", "LANGUAGE");
    f.title = firstNonBlank(s.tags, "title", "TITLE");
    if (!s.disposition.empty()) f.disposition = base::RawJson{base::ToJSON(s.disposition)};
    f.durationMs = streamDurationMS(s);
    f.bitrate = intText(s.bit_rate);
    f.sampleRate = intText(s.sample_rate);
    int64_t raw_bits = s.BitsPerRawSampleInt();
    // A positive raw depth wins, then a positive bits_per_sample, else 0: raw 0 with
    // bits_per_sample 16 gives 16.
    f.bitDepth = raw_bits > 0 ? raw_bits : (s.bits_per_sample > 0 ? s.bits_per_sample : 0);
    f.channels = s.channels;
    f.channelLayout = s.channel_layout;
    f.width = s.width;
    f.height = s.height;
    std::string_view rate = base::TrimSpace(s.avg_frame_rate);
    // The fallback is for a blank average only. The rate stays a fraction text such as
    // "24000/1001"; nothing is divided here.
    if (rate.empty()) rate = base::TrimSpace(s.r_frame_rate);
    f.frameRate = std::string(rate);
    f.pixelFormat = s.pix_fmt;
    f.colorMetadata = s.ColorMap();
    if (!s.Raw.is_null()) f.rawJson = base::RawJson{base::ToJSON(s.Raw)};
    f.provenanceId = std::string(provenanceId);
    streams.push_back(std::move(f));
  }
  return streams;
}

const base::Error kErrMediaProbe = base::Error::Sentinel("ffprobe failed");

// IsMediaProbeError recognises errors made here through the wrapped sentinel. runFFprobeOn uses it
// just for a run that exited with a failure of its own, so other errors must not be built with it.
base::Error mediaProbeError(std::string message) {
  return base::Error::Wrapped(kErrMediaProbe, std::move(message));
}

std::vector<std::string> inputListArgs(InputReach reach) {
  // The two protocol lists share no entry: a proxy input does not get "file", and a local one does
  // not get "http". The format list is the same for both.
  const std::string_view protocols =
      reach == InputReach::kProxy ? kProxyProtocolWhitelist : kProtocolWhitelist;
  return {"-protocol_whitelist", std::string(protocols), "-format_whitelist",
          std::string(kFormatWhitelist)};
}

std::vector<std::string> ffmpegPassEnv() {
  return {"LC_ALL", "LIBVA_DRIVER_NAME", "LIBVA_DRIVERS_PATH", "CUDA_VISIBLE_DEVICES"};
}

std::vector<std::string> ffmpegInputArgs(InputReach reach, std::string input) {
  std::vector<std::string> args = inputListArgs(reach);
  args.emplace_back("-i");
  args.push_back(std::move(input));
  return args;
}

base::Result<std::string> localFileInput(std::string_view path) {
  // front() is undefined on an empty view, so the empty test has to come first.
  if (path.empty() || path.front() != '/') return base::errorf("path is not absolute: {}", path);
  return "file:" + std::string(path);
}

namespace {

// One ffprobe run on input ("file:<path>", "pipe:0" or a proxy URL) with
// the protocols of its reach; stdinReader feeds the pipe when set.
base::Result<ffprobeOutput> runFFprobeOn(const base::Context& ctx, std::string_view ffprobePath,
                                         std::string input, const proc::InputReader* stdinReader,
                                         InputReach reach = InputReach::kLocal) {
  base::CancelableContext bounded = base::WithTimeout(ctx, kProbeTimeout);
  proc::SpawnSpec spec;
  spec.path = std::string(ffprobePath);
  spec.passEnv = ffmpegPassEnv();
  spec.args = {"-v", "error"};
  for (std::string& arg : inputListArgs(reach)) spec.args.push_back(std::move(arg));
  for (const char* arg : {"-print_format", "json", "-show_format", "-show_streams", "-show_chapters"}) {
    spec.args.emplace_back(arg);
  }
  spec.args.push_back(std::move(input));
  const proc::OutputLimits limits{.stdoutBytes = kMaxProbeOutput, .stderrBytes = 64 << 10};
  base::Result<proc::Finished> ran =
      stdinReader != nullptr ? proc::RunWithInput(bounded.ctx, spec, *stdinReader, limits)
                             : proc::Run(bounded.ctx, spec, limits);
  // Read before the cancel below, which ends the bounded context either way.
  base::Error cut_off = bounded.ctx.Err();
  bounded.cancel();
  if (!ran) return ran.error();
  // Several causes can hold at once, so the order of the checks matters: a killed run or a broken
  // input may also leave text on standard error, and testing that first would blame the file. A
  // run that exited well keeps its output even if the context ended meanwhile.
  if (ran->exit) {
    // Killed at the deadline or on cancellation: the context says why.
    if (cut_off) return cut_off;
    // Input that broke off (a share that went away) is no verdict on the
    // file: ffprobe's complaint about the truncated data must not read as
    // a refusal of the file itself.
    if (ran->inputErr) return base::wrap(ran->inputErr, "media probe: read input");
    std::string_view stderr_text = base::TrimSpace(ran->err);
    if (!stderr_text.empty()) return mediaProbeError(std::string(stderr_text));
    return mediaProbeError(ran->exit.message());
  }
  // Tested before decoding, since a document cut at the limit would otherwise show up as a JSON
  // error. The limit prints as 8388608.
  if (ran->outCut) {
    return base::errorf("media probe: ffprobe output larger than {} bytes", kMaxProbeOutput);
  }
  ffprobeOutput out;
  if (auto err = base::FromJSON(ran->out, out)) return err;
  return out;
}

}  // namespace

base::Result<ffprobeOutput> runFFprobe(const base::Context& ctx, std::string_view ffprobePath,
                                       std::string_view path) {
  auto input = localFileInput(path);
  if (!input) return base::wrap(input.error(), "media probe");
  return runFFprobeOn(ctx, ffprobePath, std::move(*input), nullptr);
}

base::Result<ffprobeOutput> runFFprobeURL(const base::Context& ctx, std::string_view ffprobePath,
                                          std::string_view url) {
  if (!url.starts_with("http://127.0.0.1:")) {
    return base::Error::New("media probe: not a loopback proxy URL");
  }
  // kProxy selects the "http,tcp" list; under the default kLocal list ffprobe would refuse an http
  // input.
  return runFFprobeOn(ctx, ffprobePath, std::string(url), nullptr, InputReach::kProxy);
}

base::Result<ffprobeOutput> runFFprobeReader(const base::Context& ctx, std::string_view ffprobePath,
                                             const proc::InputReader& input) {
  // "pipe:0" is covered by the "pipe" entry of the local list. The reader is passed by address, so
  // it has to live until the call returns.
  return runFFprobeOn(ctx, ffprobePath, "pipe:0", &input);
}

base::Result<ProbedFile> probeFile(const base::Context& ctx, std::string_view ffprobePath,
                                   std::string_view path) {
  auto out = runFFprobe(ctx, ffprobePath, path);
  if (!out) return out.error();
  ProbedFile probed;
  probed.output = std::move(*out);
  // Reads probed.output, so the move above must come first; out no longer holds the document by
  // now.
  probed.streams = fileStreamsFromProbeOutput(probed.output, "");
  probed.durationSec = ffprobeDuration(probed.output);
  probed.formatName = ffprobeFormatName(probed.output);
  return probed;
}

}  // namespace orvane::media
