#include "audio/analyzer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "audio/key.h"
#include "audio/pcm.h"
#include "audio/vector.h"
#include "base/json.h"
#include "base/text.h"
#include "core/storage.h"
#include "media/probe.h"
#include "proc/process.h"
#include "storage/file_uri.h"

namespace orvane::audio {

namespace {

using base::Error;

constexpr std::string_view kBackfillReason = "identity_fingerprint_backfill";
// The largest piece of standard output read at once, and what is kept of
// standard error: its last bytes (a decoder's complaint comes at the end).
constexpr std::size_t kReadChunk = 64 << 10;
constexpr std::size_t kStderrTail = 64 << 10;
// What is kept of standard error's first bytes: enough for the line that
// names the input's format.
constexpr std::size_t kStderrHead = 8 << 10;
constexpr std::chrono::seconds kDecodeBound{480};
constexpr std::chrono::seconds kFingerprintBound{120};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kCopyPrefix = "quorvex-audio-";
constexpr std::size_t kMaxCopyExtension = 10;
// How proc::Child::Wait words fpcalc's exit code 3.
constexpr std::string_view kFPcalcPartialExit = "exit status 3";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string errnoText(int err) { return std::strerror(err); }

// Runs a function once when the scope ends; an empty one does nothing.
struct runOnExit {
  explicit runOnExit(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
  runOnExit(const runOnExit&) = delete;
  runOnExit& operator=(const runOnExit&) = delete;
  ~runOnExit() {
    if (fn) fn();
  }
};

// The last bytes of a stream, at most a fixed number, in one buffer taken
// once, so that a talkative child costs no more memory than a quiet one.
class tailBuffer {
 public:
  explicit tailBuffer(std::size_t capacity) : buf_(new char[capacity]), cap_(capacity) {}

  void append(std::string_view data) {
    if (data.size() >= cap_) {
      std::memcpy(buf_.get(), data.data() + data.size() - cap_, cap_);
      pos_ = 0;
      filled_ = cap_;
      return;
    }
    const std::size_t first = std::min(data.size(), cap_ - pos_);
    std::memcpy(buf_.get() + pos_, data.data(), first);
    std::memcpy(buf_.get(), data.data() + first, data.size() - first);
    pos_ = (pos_ + data.size()) % cap_;
    filled_ = std::min(cap_, filled_ + data.size());
  }

  // The kept bytes in stream order.
  std::string text() const {
    if (filled_ < cap_) return std::string(buf_.get(), filled_);
    std::string out;
    out.reserve(cap_);
    out.append(buf_.get() + pos_, cap_ - pos_);
    out.append(buf_.get(), pos_);
    return out;
  }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t pos_ = 0;     // where the next byte goes
  std::size_t filled_ = 0;  // bytes kept, up to cap_
};

// The first demuxer name of the line ffmpeg writes for its opened input
// ("Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:...'" gives "mov"); ""
// when the text has no such line or the name is not a plain word.
std::string inputFormatOf(std::string_view text) {
  constexpr std::string_view kInput = "Input #0, ";
  const std::size_t at = text.find(kInput);
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + kInput.size());
  const std::size_t end = rest.find(", from '");
  if (end == std::string_view::npos) return "";
  std::string_view name = rest.substr(0, std::min(end, rest.find(',')));
  const bool word = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return word ? std::string(name) : "";
}

// What one decode command gave.
struct commandOutput {
  pcmStats stats{};
  std::string stderrText{};
  // The demuxer ffmpeg opened the input with (inputFormatOf its standard
  // error's first bytes); "" when it did not say.
  std::string inputFormat{};
};

// Runs one ffmpeg command whose standard output is the f32le sample stream
// and feeds every whole sample to a fresh accumulator as it arrives; both
// pipes are read by this thread, so neither can fill up and stall the child.
base::Result<commandOutput> collectPCMStats(const base::Context& ctx, const std::string& program,
                                            std::vector<std::string> args) {
  proc::SpawnSpec spec;
  spec.path = program;
  spec.args = std::move(args);
  spec.passEnv = media::ffmpegPassEnv();
  spec.dieWithStarter = true;  // this thread waits for it
  spec.onlyStandardFds = true;
  auto started = proc::Child::Start(ctx, spec);
  if (!started) return started.error();
  proc::Child& child = **started;

  pcmAccumulator acc;
  tailBuffer errTail(kStderrTail);
  std::string errHead;
  std::unique_ptr<char[]> out(new char[kReadChunk]);
  char err[4096];
  std::size_t carry = 0;  // bytes of an incomplete sample at the front of out
  pollfd fds[2] = {{child.stdoutFd(), POLLIN, 0}, {child.stderrFd(), POLLIN, 0}};
  int open = 2;
  Error readErr;
  while (open > 0 && !readErr) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      readErr = base::errorf("poll: {}", errnoText(errno));
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char* into = i == 0 ? out.get() + carry : err;
      const std::size_t room = i == 0 ? kReadChunk - carry : sizeof(err);
      const ssize_t got = ::read(fds[i].fd, into, room);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) readErr = base::errorf("read: {}", errnoText(errno));
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (i == 1) {
        const std::string_view chunk(err, static_cast<std::size_t>(got));
        errTail.append(chunk);
        if (errHead.size() < kStderrHead) {
          errHead.append(chunk.substr(0, kStderrHead - errHead.size()));
        }
        continue;
      }
      const std::size_t have = carry + static_cast<std::size_t>(got);
      const std::size_t whole = have & ~std::size_t{3};
      if (whole > 0) acc.addBytes(std::string_view(out.get(), whole));
      carry = have - whole;
      if (carry > 0) std::memmove(out.get(), out.get() + whole, carry);
    }
  }
  // A failed read may leave the child blocked on a full pipe.
  if (readErr) child.Kill();
  const Error exit = child.Wait();
  if (ctx.Done()) return ctx.Err();
  if (readErr) return readErr;
  std::string errText = errTail.text();
  if (exit) {
    std::string message = trimmed(errText);
    return Error::New(message.empty() ? exit.message() : std::move(message));
  }
  return commandOutput{acc.finish(), std::move(errText), inputFormatOf(errHead)};
}

// The loudness filter's three figures; not a number when not measured.
struct loudness {
  double integrated = kNaN;
  double truePeak = kNaN;
  double range = kNaN;
};

// The decimal number at the start of text (after spaces), up to the next
// space; "-inf" reads as negative infinity, anything unreadable as NaN.
double parseFloat(std::string_view text) {
  text = base::TrimSpace(text);
  text = text.substr(0, std::min(text.size(), text.find_first_of(" \t")));
  double v = kNaN;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return kNaN;
  return v;
}

// The figures of the last "Summary:" block the ebur128 filter wrote: its
// "I:" (integrated loudness), "LRA:" (loudness range) and "Peak:" (true
// peak) lines. ffmpeg prints an empty summary when the filter is set up,
// so only the last one counts.
loudness parseEbur128Summary(std::string_view text) {
  loudness l;
  const std::size_t at = text.rfind("Summary:");
  if (at == std::string_view::npos) return l;
  std::string_view rest = text.substr(at);
  bool seenI = false, seenLRA = false, seenPeak = false;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!seenI && line.starts_with("I:")) {
      l.integrated = parseFloat(line.substr(2));
      seenI = true;
    } else if (!seenLRA && line.starts_with("LRA:")) {
      l.range = parseFloat(line.substr(4));
      seenLRA = true;
    } else if (!seenPeak && line.starts_with("Peak:")) {
      l.truePeak = parseFloat(line.substr(5));
      seenPeak = true;
    }
  }
  return l;
}

bool shouldRetryPCMOnly(std::string_view failure) {
  const std::string lower = base::AsciiLower(failure);
  for (std::string_view word : {"loudnorm", "filter", "asplit", "ebur128"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> withInput(std::vector<std::string> head, const std::string& input,
                                   std::initializer_list<std::string_view> tail) {
  for (std::string& a : media::ffmpegInputArgs(media::InputReach::kLocal, input)) {
    head.push_back(std::move(a));
  }
  for (std::string_view a : tail) head.emplace_back(a);
  return head;
}

std::vector<std::string> combinedArgs(const std::string& input) {
  return withInput({"-hide_banner", "-nostdin", "-nostats"}, input,
                   {"-filter_complex",
                    "[0:a]asplit=2[a_pcm][a_loud];[a_loud]ebur128=peak=true:framelog=verbose"
                    "[a_loudout]",
                    "-map", "[a_pcm]", "-vn", "-sn", "-dn", "-ac", "1", "-ar", "22050", "-f",
                    "f32le", "pipe:1", "-map", "[a_loudout]", "-f", "null", "-"});
}

std::vector<std::string> pcmOnlyArgs(const std::string& input) {
  return withInput({"-v", "error", "-nostdin"}, input,
                   {"-vn", "-sn", "-dn", "-ac", "1", "-ar", "22050", "-f", "f32le", "pipe:1"});
}

struct decoded {
  pcmStats stats{};
  loudness measured{};
  std::string inputFormat{};  // the demuxer the decode used; "" when unknown
};

// The demuxer that ffmpeg, held to the input lists, opens the file with:
// "" when it refuses the file or does not say. fpcalc has no such lists, so
// it is told this format rather than left to guess one from the content (a
// playlist named .mp3 would make it read the files the playlist names).
std::string probeInputFormat(const base::Context& ctx, const std::string& ffmpeg,
                             const std::string& input) {
  proc::SpawnSpec spec;
  spec.path = ffmpeg;
  spec.args = withInput({"-hide_banner", "-nostdin", "-nostats"}, input,
                        {"-t", "0", "-f", "null", "-"});
  spec.passEnv = media::ffmpegPassEnv();
  spec.onlyStandardFds = true;
  auto run = proc::Run(ctx, spec, proc::OutputLimits{.stdoutBytes = 0, .stderrBytes = kStderrHead});
  if (!run) return "";
  return inputFormatOf(run->err);
}

base::Result<decoded> withSamples(decoded d) {
  if (d.stats.samples <= 0) return Error::New("no audio samples decoded");
  return d;
}

// Decodes the file once with the loudness measured on a split of the same
// audio, or without the measurement when the filter graph is what failed.
base::Result<decoded> decodeAndAnalyze(const base::Context& ctx, const std::string& ffmpeg,
                                       const std::string& path) {
  auto input = media::localFileInput(path);
  if (!input) return input.error();
  base::CancelableContext bounded = base::WithTimeout(ctx, kDecodeBound);
  runOnExit cancel{bounded.cancel};
  auto combined = collectPCMStats(bounded.ctx, ffmpeg, combinedArgs(*input));
  if (combined) {
    decoded d{std::move(combined->stats), parseEbur128Summary(combined->stderrText),
              std::move(combined->inputFormat)};
    return withSamples(std::move(d));
  }
  if (bounded.ctx.Done()) return bounded.ctx.Err();
  if (!shouldRetryPCMOnly(combined.error().message())) return combined.error();
  auto pcmOnly = collectPCMStats(bounded.ctx, ffmpeg, pcmOnlyArgs(*input));
  if (!pcmOnly) return pcmOnly.error();
  return withSamples(
      decoded{std::move(pcmOnly->stats), loudness{}, probeInputFormat(bounded.ctx, ffmpeg, *input)});
}

// Builds the observations of one track, all with the same subject and
// source.
class emitter {
 public:
  emitter(std::string_view trackId, std::vector<core::Observation>& out)
      : trackId_(trackId), out_(out) {}

  void text(std::string_view key, std::string_view value) {
    core::Observation& o = add(key, "text");
    o.textValue = trimmed(value);
  }
  void number(std::string_view key, double value, std::string_view unit = {}) {
    core::Observation& o = add(key, "number");
    o.numValue = value;
    o.unit = std::string(unit);
  }
  void json(std::string_view key, std::string value) {
    core::Observation& o = add(key, "json");
    o.jsonValue = base::RawJson{std::move(value)};
  }

 private:
  core::Observation& add(std::string_view key, std::string_view valueType) {
    core::Observation& o = out_.emplace_back();
    o.subjectType = "entity";
    o.subjectId = std::string(trackId_);
    o.namespace_ = std::string(kLocalAudio);
    o.key = std::string(key);
    o.valueType = std::string(valueType);
    o.source = std::string(kLocalAudio);
    o.analyzerVersion = std::string(kAnalyzerVersion);
    return o;
  }

  std::string_view trackId_;
  std::vector<core::Observation>& out_;
};

std::string beatGridJSON(const pcmStats& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("firstBeatSec");
  w.Double(s.beats.front());
  w.Key("intervalSec");
  w.Double(s.beatIntervalSec);
  w.Key("confidence");
  w.Double(s.bpmConfidence);
  w.Key("positions");
  w.BeginArray();
  for (double b : s.beats) w.Double(b);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string sectionsJSON(const std::vector<section>& sections) {
  base::JsonWriter w;
  w.BeginArray();
  for (const section& s : sections) {
    w.BeginObject();
    w.Key("startSec");
    w.Double(s.startSec);
    w.Key("endSec");
    w.Double(s.endSec);
    w.Key("energy");
    w.Double(s.energy);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// The observations of a decode that succeeded, from content_hash to
// sections, in their fixed order.
void addFeatureObservations(emitter& out, const core::ScanAnalysisRequest& req, const decoded& d,
                            double dance, double valence) {
  const pcmStats& s = d.stats;
  const std::string hash = trimmed(req.file.contentHash);
  if (!hash.empty()) out.text("content_hash", hash);
  out.text("status", "ok");
  out.number("duration_sec", s.durationSec, "s");
  out.number("rms", s.rms);
  out.number("energy", std::clamp(2.8 * s.rms, 0.0, 1.0));
  double truePeak = 0;
  if (std::isfinite(d.measured.truePeak)) {
    truePeak = d.measured.truePeak;
  } else if (std::isfinite(s.peakDB)) {
    truePeak = s.peakDB;
  }
  out.number("true_peak_dbtp", truePeak, "dBTP");
  out.number("dynamic_range_db", s.dynamicRangeDB, "dB");
  out.number("spectral_brightness", s.brightness);
  if (std::isfinite(d.measured.integrated)) {
    out.number("loudness_lufs", d.measured.integrated, "LUFS");
  } else {
    out.number("loudness_lufs", s.loudnessApprox, "LUFS");
    out.text("loudness_source", "pcm_approx");
  }
  if (std::isfinite(d.measured.range)) out.number("loudness_range_lu", d.measured.range, "LU");
  if (s.bpm > 0) out.number("bpm", s.bpm, "bpm");
  if (s.bpmAlt > 0) out.number("bpm_alt", s.bpmAlt, "bpm");
  if (s.bpmConfidence > 0) out.number("bpm_confidence", s.bpmConfidence);
  if (s.keyStrength > 0) {
    out.text("key", keyRootName(s.keyRoot));
    out.text("scale", s.scale);
    out.number("key_root", s.keyRoot, "semitone");
    out.number("key_scale", s.scale == "major" ? 1 : 0);
    out.number("key_strength", s.keyStrength);
    out.text("camelot", s.camelot);
  }
  out.number("danceability", dance);
  out.number("valence_proxy", valence);
  out.number("vocalness", vocalnessProxy(req));
  if (!s.beats.empty()) out.json("beat_grid", beatGridJSON(s));
  if (!s.sections.empty()) out.json("sections", sectionsJSON(s.sections));
}

// fpcalc on the file, read as format (the demuxer ffmpeg used, held to
// the input lists): its fingerprint and duration, or the failure text.
void runFingerprint(const base::Context& ctx, const std::string& fpcalc, const std::string& format,
                    const std::string& path, emitter& out) {
  std::string failure, fingerprint;
  double duration = 0;
  if (ctx.Done()) {
    failure = ctx.Err().message();
  } else if (format.empty()) {
    failure = "input format not accepted for fingerprinting";
  } else {
    base::CancelableContext bounded = base::WithTimeout(ctx, kFingerprintBound);
    runOnExit cancel{bounded.cancel};
    proc::SpawnSpec spec;
    spec.path = fpcalc;
    spec.args = {"-format", format, "-json", path};
    spec.onlyStandardFds = true;
    auto run = proc::Run(bounded.ctx, spec);
    if (run && run->exit && run->exit.message() == kFPcalcPartialExit) {
      // Chromaprint's exit for a trouble it could ignore: the fingerprint
      // it printed stands (fpcalc 1.5.1 built on FFmpeg 5 ends every file
      // with it, at the end-of-file read).
      run->exit = Error();
    }
    if (!run || run->exit) {
      if (bounded.ctx.Done()) {
        failure = bounded.ctx.Err().message();
      } else if (!run) {
        failure = run.error().message();
      } else {
        failure = trimmed(run->err);
        if (failure.empty()) failure = run->exit.message();
      }
    } else {
      auto parsed = base::ParseJson(run->out);
      Error err;
      if (!parsed) {
        err = parsed.error();
      } else if (!parsed->is_object()) {
        err = Error::New("json: fpcalc output is not an object");
      } else {
        const base::JsonObject& obj = parsed->get_object();
        err = base::ReadMember(obj, "duration", duration);
        if (!err) err = base::ReadMember(obj, "fingerprint", fingerprint);
      }
      if (err) failure = err.message();
    }
  }
  const std::string print = trimmed(fingerprint);
  if (!print.empty()) {
    out.text("chromaprint", print);
    out.number("chromaprint_duration_sec", duration, "s");
    out.text("fingerprint_status", "ok");
  } else if (!trimmed(failure).empty()) {
    out.text("fingerprint_status", "error");
    out.text("fingerprint_error", failure);
  }
}

// What the request's stored observations say of this track's evidence.
struct localEvidence {
  bool hashMatches = false;
  bool features = false;
  bool fingerprint = false;
};

localEvidence existingLocalAudioEvidence(const core::ScanAnalysisRequest& req,
                                         std::string_view trackId) {
  static constexpr std::string_view kFeatureKeys[] = {"bpm",
                                                      "key",
                                                      "camelot",
                                                      "duration_sec",
                                                      "loudness_lufs",
                                                      "true_peak_dbtp",
                                                      "dynamic_range_db"};
  localEvidence ev;
  for (const core::Observation& o : req.observations) {
    if (o.namespace_ != kLocalAudio || o.analyzerVersion != kAnalyzerVersion) continue;
    if (!o.subjectType.empty() && o.subjectType != "entity") continue;
    if (!o.subjectId.empty() && o.subjectId != trackId) continue;
    const std::string_view text = base::TrimSpace(o.textValue);
    if (o.key == "content_hash") {
      ev.hashMatches = !text.empty() && o.textValue == req.file.contentHash;
    } else if (std::find(std::begin(kFeatureKeys), std::end(kFeatureKeys), o.key) !=
                   std::end(kFeatureKeys) ||
               (o.key == "status" && text == "ok")) {
      ev.features = true;
    } else if ((o.key == "chromaprint" && !text.empty()) ||
               (o.key == "fingerprint_status" && !text.empty() && text != "fpcalc_unavailable")) {
      ev.fingerprint = true;
    }
  }
  return ev;
}

// A local path the tools can open, and what gives it back.
struct localPath {
  std::string path{};
  std::function<void()> release{};
};

// The extension of a temporary copy: the file's extension without a
// leading ".", lower-cased, cut at the first byte outside [a-z0-9] and to at
// most ten bytes; a name from the catalogue must not reach the file system
// with a "/" or anything a tool might read as an option.
std::string copyExtension(std::string_view extension) {
  std::string_view e = base::TrimSpace(extension);
  if (e.starts_with('.')) e.remove_prefix(1);
  std::string out;
  for (char c : e) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) || out.size() == kMaxCopyExtension) {
      break;
    }
    out += c;
  }
  return out;
}

Error writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::errorf("write: {}", errnoText(errno));
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return Error();
}

// Copies the stream into a new file of a private (0700) folder of its own
// under tempDir (or the system's temporary folder); the release removes
// both. Every failure removes what was made.
base::Result<localPath> copyToTemporaryFile(const base::Context& ctx, core::ReadSeekCloser& stream,
                                            std::string_view tempDir, std::string_view extension) {
  std::string parent = trimmed(tempDir);
  if (parent.empty()) {
    std::error_code ec;
    parent = std::filesystem::temp_directory_path(ec).string();
    if (ec || parent.empty()) parent = "/tmp";
  }
  std::string folder = parent + "/" + std::string(kCopyPrefix) + "XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    return base::errorf("audio copy: mkdtemp {}: {}", folder, errnoText(errno));
  }
  const std::string ext = copyExtension(extension);
  std::string file = folder + "/" + std::string(kCopyPrefix) + "XXXXXX";
  if (!ext.empty()) file += "." + ext;
  const int suffix = ext.empty() ? 0 : static_cast<int>(ext.size() + 1);
  const int fd = ::mkostemps(file.data(), suffix, O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    ::rmdir(folder.c_str());
    return base::errorf("audio copy: create {}: {}", file, errnoText(saved));
  }
  // file now holds the name mkostemps made.
  auto remove = [folder, file] {
    ::unlink(file.c_str());
    ::rmdir(folder.c_str());
  };
  Error err;
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  while (!err) {
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    base::Result<std::size_t> got = stream.Read(buf.get(), kReadChunk);
    if (!got) {
      err = base::wrap(got.error(), "audio copy: read");
      break;
    }
    if (*got == 0) break;
    err = base::wrap(writeAll(fd, buf.get(), std::min(*got, kReadChunk)), "audio copy");
  }
  if (::close(fd) != 0 && !err)
    err = base::errorf("audio copy: close {}: {}", file, errnoText(errno));
  (void)stream.Close();
  if (err) {
    remove();
    return err;
  }
  return localPath{file, remove};
}

base::Result<localPath> localSource(const Analyzer& a, const base::Context& ctx,
                                    const core::ScanAnalysisRequest& req) {
  if (a.localFile) {
    localCopy copy = a.localFile(req.fileId, req.file);
    if (copy.found) return localPath{copy.path, copy.release};
  }
  std::string path;
  if (a.storage) {
    auto provider = a.storage(req.file.uri);
    if (!provider) return provider.error();
    auto opened = (*provider)->Open(ctx, req.file.uri);
    if (!opened) return opened.error();
    std::unique_ptr<core::ReadSeekCloser> stream = std::move(*opened);
    const auto* local = dynamic_cast<const core::LocalFileStream*>(stream.get());
    if (local == nullptr || trimmed(local->LocalFilePath()).empty()) {
      return copyToTemporaryFile(ctx, *stream, a.tempDir, req.file.extension);
    }
    path = local->LocalFilePath();
    (void)stream->Close();
  } else {
    path = trimmed(storage::LocalPath(trimmed(req.file.uri)));
    if (path.empty()) path = req.file.path;
  }
  if (path.empty()) return Error::New("empty local media path");
  // The tools get the path as an argument: a relative one would resolve
  // against the server's working folder, and one starting with "-" could be
  // read as an option.
  if (auto input = media::localFileInput(path); !input) return input.error();
  return localPath{path, {}};
}

}  // namespace

std::string resolveOptionalBinary(std::string_view configured, std::string_view defaultName,
                                  std::string_view searchPath) {
  std::string_view name = base::TrimSpace(configured);
  return proc::lookPath(name.empty() ? defaultName : name, searchPath);
}

base::Result<AnalysisResult> Analyzer::AnalyzeTrack(const base::Context& ctx,
                                                    std::string_view trackId,
                                                    const core::ScanAnalysisRequest& req) const {
  AnalysisResult result;
  const std::string track = trimmed(trackId);
  if (track.empty()) return result;
  emitter out(track, result.observations);
  if (req.file.detectedType == "chiptune") {
    out.text("status", "chiptune_render_disabled");
    return result;
  }
  const std::string fpcalcPath = resolveOptionalBinary(fpcalc, "fpcalc", searchPath);
  const localEvidence ev = existingLocalAudioEvidence(req, track);
  const std::string ffmpegPath = resolveOptionalBinary(ffmpeg, "ffmpeg", searchPath);
  if (req.reason == kBackfillReason || (ev.hashMatches && ev.features)) {
    // The input's format is learnt from ffmpeg, so without it nothing runs.
    if (fpcalcPath.empty() || ffmpegPath.empty() || ev.fingerprint) return result;
    auto source = localSource(*this, ctx, req);
    if (!source) return source.error();
    runOnExit release{std::move(source->release)};
    auto input = media::localFileInput(source->path);
    if (!input) return input.error();
    runFingerprint(ctx, fpcalcPath, probeInputFormat(ctx, ffmpegPath, *input), source->path, out);
    return result;
  }
  if (ffmpegPath.empty()) {
    out.text("status", "ffmpeg_unavailable");
    return result;
  }
  auto source = localSource(*this, ctx, req);
  if (!source) return source.error();
  runOnExit release{std::move(source->release)};
  auto d = decodeAndAnalyze(ctx, ffmpegPath, source->path);
  if (!d) {
    if (ctx.Done()) return ctx.Err();
    const std::string message = trimmed(d.error().message());
    out.text("status", "decode_error");
    out.text("error", message);
    result.decodeError = message;
    return result;
  }
  pcmStats& s = d->stats;
  const double dance = danceability(s);
  const double valence = valenceProxy(dance, s);
  addFeatureObservations(out, req, *d, dance, valence);
  if (fpcalcPath.empty()) {
    out.text("fingerprint_status", "fpcalc_unavailable");
  } else {
    runFingerprint(ctx, fpcalcPath, d->inputFormat, source->path, out);
  }

  const unitVector v = makeVector(dance, valence, s);
  core::FeatureVector& fv = result.vector.emplace();
  fv.subjectType = "entity";
  fv.subjectId = track;
  fv.space = "audio";
  fv.model = std::string(kAnalyzerName);
  fv.modelVersion = "v1";
  fv.dim = kVectorDim;
  fv.vectorBlob = float32Blob(v.values);
  fv.norm = v.norm;

  core::WaveformPeaks& w = result.waveform.emplace();
  w.fileId = req.fileId;
  w.entityId = track;
  w.resolution = kWaveformBucket;
  w.channels = 1;
  w.sampleCount = s.samples;
  w.durationMs = static_cast<int64_t>(std::floor(1000.0 * s.durationSec + 0.5));
  w.format = "i16le:minmax";
  w.blob = std::move(s.waveformBlob);
  w.analyzerVersion = std::string(kAnalyzerVersion);
  return result;
}

}  // namespace orvane::audio
