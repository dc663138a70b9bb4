// The WebVTT subtitle route, its conversion jobs and their ffmpeg runs.
#include "server/routes/routes_subtitles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "media/probe.h"
#include "media/vocabulary.h"
#include "playback/subtitle_vtt.h"
#include "proc/process.h"
#include "server/access/access_policy.h"
#include "server/http/reply.h"
#include "server/http/serve_bytes.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server::routes {

using access::RevocableWriter;
using http::ContentInfo;
using http::openStorageBoundedIn;
using http::Request;
using http::ResponseWriter;
using http::writeErr;
using play::MediaJobRun;
using play::PackageWorkDir;

namespace {

// Names both the file ffmpeg writes in the work folder and the published one.
constexpr std::string_view kCacheFileName = "subtitle.vtt";
constexpr const char* kVTTContentType = "text/vtt; charset=utf-8";
constexpr auto kSubtitleJobTimeout = std::chrono::minutes(30);
// What is kept of ffmpeg's error output.
constexpr std::size_t kStderrBytes = 8192;

// The prefix is compared with case; any other URI is opened through the storage providers.
bool isFileURI(std::string_view uri) { return uri.starts_with("file://"); }

// Takes the second list by value so that its strings can be moved.
void append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& a : more) to.push_back(std::move(a));
}

void notFound(ResponseWriter& w) { writePlainError(w, 404, "404 page not found"); }

// A finished conversion: a WebVTT file that is not empty.
bool cachedVTT(const std::string& path) {
  // A missing, empty or invalid file all count as not cached, so a damaged one is converted again
  // rather than served.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 && playback::validWebVTTFile(path);
}

}  // namespace

// Releases what the input needed, on success and on error alike. The object must therefore live
// until ffmpeg has ended, or the process loses its input while reading.
SubtitleFFmpegRun::~SubtitleFFmpegRun() {
  if (stdinStream) (void)stdinStream->Close();
  if (cleanup) cleanup();
}

// --- the conversion ---

base::Result<SubtitleFFmpegRun> SubtitleConverter::subtitleFFmpegArgs(
    const base::Context& ctx, std::string_view mediaURI, const std::string& outPath,
    const core::File& file, const playback::VideoSubtitleTrack& track) const {
  SubtitleFFmpegRun run;
  // ffmpeg applies options to the file named after them, so the list is built in order: general
  // options, input, stream choice, output. -nostdin turns off only the keyboard commands and does
  // not prevent reading from pipe:0. -y overwrites without asking, since nobody could reply.
  run.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  if (track.external) {
    // There are three sources: an external subtitle file on disk is named directly, an external
    // one elsewhere is fed through standard input, and an embedded track is read from the media
    // file itself.
    if (isFileURI(track.uri)) {
      auto input = media::localFileInput(storage::LocalPath(track.uri));
      if (!input) return input.error();
      append(run.args, media::ffmpegInputArgs(media::InputReach::kLocal, std::move(*input)));
    } else {
      if (o_.storage == nullptr) return base::errorf("open {}: no storage", track.uri);
      auto provider = o_.storage->For(track.uri);
      if (!provider) return provider.error();
      auto opened = openStorageBoundedIn(ctx, **provider, track.uri, o_.slots, o_.openBound);
      if (!opened) return opened.error();
      run.stdinStream = std::move(*opened);
      // A pipe has no file name to judge the format by, so the known codec is named. The option
      // has to stand before the input it describes.
      if (!track.codec.empty()) append(run.args, {"-f", track.codec});
      append(run.args, media::ffmpegInputArgs(media::InputReach::kLocal, "pipe:0"));
    }
  } else {
    auto input = o_.inputs.playbackFFmpegInput(ctx, mediaURI, file);
    if (!input) return input.error();
    // Taken over before the checks below, so that an error return from here on still runs it.
    run.cleanup = input->cleanup;
    if (input->proxied) {
      append(run.args, media::ffmpegInputArgs(media::InputReach::kProxy, input->input));
    } else {
      auto local = media::localFileInput(input->input);
      if (!local) return local.error();
      append(run.args, media::ffmpegInputArgs(media::InputReach::kLocal, std::move(*local)));
    }
    // The ordinal counts subtitle streams only, from 0: ordinal 1 gives "0:s:1", the second
    // subtitle stream of the first input, whatever video and audio streams come before it.
    append(run.args, {"-map", "0:s:" + std::to_string(track.embeddedOrdinal)});
  }
  auto out = media::localFileInput(outPath);
  if (!out) return out.error();
  append(run.args, {"-f", "webvtt", std::move(*out)});
  return run;
}

// Converts into a work folder beside the final place and publishes only a checked result. A reader
// of cachePath therefore does not meet a half-written file, and a failed run leaves nothing there
// that looks finished.
base::Error SubtitleConverter::generateSubtitleVTT(
    const base::Context& ctx, std::string_view mediaURI, const std::string& cachePath,
    const core::File& file, const playback::VideoSubtitleTrack& track) const {
  const std::string packageDir = std::filesystem::path(cachePath).parent_path().string();
  auto work = PackageWorkDir::make(packageDir);
  if (!work) return work.error();
  const std::string outPath = work->file(kCacheFileName);

  auto run = subtitleFFmpegArgs(ctx, mediaURI, outPath, file, track);
  if (!run) return run.error();
  proc::SpawnSpec spec;
  spec.path = o_.ffmpeg;
  spec.args = run->args;
  spec.passEnv = media::ffmpegPassEnv();
  const proc::OutputLimits limits{.stdoutBytes = kStderrBytes, .stderrBytes = kStderrBytes};
  // Only a placeholder; both branches below replace it.
  base::Result<proc::Finished> ran = base::Error();
  if (run->stdinStream) {
    core::ReadSeekCloser& in = *run->stdinStream;
    ran = proc::RunWithInput(
        ctx, spec, [&in](char* buf, std::size_t n) { return in.Read(buf, n); }, limits);
  } else {
    ran = proc::Run(ctx, spec, limits);
  }
  // Two kinds of failure are kept apart: here the process could not be run to an end, below it ran
  // and ended badly.
  if (!ran) return base::wrapf(ran.error(), "subtitle ffmpeg failed: {}", ran.error().message());
  if (ran->exit) {
    // Killed because the job ended: the context says why (a shutdown reads
    // as a cancellation, which no request reports).
    const base::Error why = ctx.Err() ? ctx.Err() : ran->exit;
    std::string_view text = base::TrimSpace(ran->err);
    // When the job was ended from outside, ffmpeg's last words would only describe the
    // interruption, so the context's reason stands alone. Otherwise its error text is added if
    // there is any.
    if (ctx.Err() || text.empty()) {
      return base::wrapf(why, "subtitle ffmpeg failed: {}", why.message());
    }
    return base::wrapf(why, "subtitle ffmpeg failed: {}: {}", why.message(), text);
  }
  // A clean exit does not prove a usable file, so the result is checked before it can enter the
  // cache.
  if (!playback::validWebVTTFile(outPath)) {
    return base::Error::New("subtitle conversion produced invalid WebVTT");
  }
  return work->publish(kCacheFileName, kCacheFileName);
}

// --- the route ---

SubtitleRoutes::SubtitleRoutes(Services s)
    : s_(std::move(s)), converter_(std::make_shared<const SubtitleConverter>(s_.converter)) {}

// Answers from the cache if it can, and otherwise waits for a conversion job named after the cache
// key, so that requests for the same track meet in one job. The cached flag is true only if the
// file was there at the first look, not when the job found it.
base::Result<SubtitleRoutes::Ensured> SubtitleRoutes::ensureSubtitleVTT(
    const base::Context& ctx, std::string_view mediaURI, const core::File& file,
    const playback::VideoSubtitleTrack& track) {
  // Without a cache folder (the server refuses to start then) nothing may
  // be written anywhere else.
  if (s_.jobs->cacheDir().empty()) return base::Error::New("media cache unavailable");
  auto key = playback::subtitleCacheKey(ctx, s_.storage, file, track);
  if (!key) return key.error();
  const std::string cachePath =
      s_.jobs->mediaPackageDir(*key) + "/" + std::string(kCacheFileName);
  if (cachedVTT(cachePath)) return Ensured{cachePath, true};

  // The job keeps its own copies, since it goes on while another request
  // waits for it after this one has gone. A job that starts just after
  // another one under the key has finished finds its file and has nothing
  // to do.
  base::Error err = s_.jobs->runMediaJob(
      ctx, "subtitle:" + *key + ":0", cachePath,
      MediaJobRun{.timeout = kSubtitleJobTimeout, .background = true},
      [converter = converter_, uri = std::string(mediaURI), cachePath, file,
       track](const base::Context& jobCtx) {
        if (cachedVTT(cachePath)) return base::Error();
        return converter->generateSubtitleVTT(jobCtx, uri, cachePath, file, track);
      });
  if (err) return err;
  return Ensured{cachePath, false};
}

// The checks run from cheap to costly: the name's form, access, file, kind of media, track, and
// only then a conversion. Each failure writes its answer and returns, so exactly one answer is
// sent.
void SubtitleRoutes::videoSubtitle(ResponseWriter& answer, Request& r) {
  // Registered before the conversion's wait, so that an end of access while
  // it waits also stops the answer.
  RevocableWriter w(answer, r, s_.openStreams);
  const std::string trackValue = r.PathValue("track");
  if (trackValue.size() <= 3 || !trackValue.ends_with(".vtt")) {
    notFound(w);
    return;
  }
  // The suffix test above guarantees the four characters removed here: "s2.vtt" gives "s2".
  const std::string trackId = trackValue.substr(0, trackValue.size() - 4);
  const std::string entityId = r.PathValue("entityId");
  const std::string rawFileId = r.QueryValue("fileId");
  const std::string fileId(base::TrimSpace(rawFileId));

  // The file lookup is limited to the libraries the caller may see.
  const auto policy = policyFromContext(r.ctx);
  if (policy == nullptr) {  // the gate always leaves one; fail closed
    writeErr(w, 403, "access denied");
    return;
  }
  std::optional<std::map<std::string, bool>> allowed;
  // A null pointer means no limit, while an empty map means no library at all. The optional keeps
  // the two apart for a caller who has none.
  if (!policy->All) allowed.emplace(policy->allowed.begin(), policy->allowed.end());
  StreamRoutes::StreamTarget target = s_.streams->resolveStreamTargetFile(
      r.ctx, entityId, fileId, allowed ? &*allowed : nullptr);
  if (target.status != 0) {
    writeErr(w, target.status, target.error);
    return;
  }
  if (!media::isVideoStreamEntity(target.entity ? &*target.entity : nullptr, target.file)) {
    writeErr(w, 404, "not a video stream");
    return;
  }
  const playback::VideoProbe probe =
      s_.prober->videoProbeForFile(r.ctx, target.path, target.file);
  const playback::VideoTracks tracks = playback::videoTracksForFile(
      r.ctx, s_.storage, entityId, target.file.id, target.path, probe);
  // Points into tracks, which has to stay in scope until the answer is done. The requested id is
  // only compared with the listed ones; the URI and ordinal used for the conversion come from the
  // list.
  const playback::VideoSubtitleTrack* track = nullptr;
  for (const playback::VideoSubtitleTrack& t : tracks.subtitles) {
    if (t.id == trackId) {
      track = &t;
      break;
    }
  }
  if (track == nullptr) {
    notFound(w);
    return;
  }

  const bool haveFFmpeg = !base::TrimSpace(converter_->ffmpeg()).empty();
  if (media::imageSubtitleCodec(track->codec)) {
    w.header().Set("Content-Type", kVTTContentType);
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("X-Subtitle-Mode", "bitmap");
    w.header().Set("X-Subtitle-Burn-In-Required", "true");
    w.WriteHeader(200);
    (void)w.Write(playback::buildImageSubtitleFallbackVTT(haveFFmpeg, probe.durationSec));
    return;
  }
  if (!haveFFmpeg) {
    writeErr(w, 501, "subtitle conversion requires ffmpeg");
    return;
  }

  auto ensured = ensureSubtitleVTT(r.ctx, target.path, target.file, *track);
  if (!ensured) {
    // Only this caller's own end means nobody is left to answer; a job
    // cancelled under a caller still there (a shutdown) is an error to it.
    if (r.ctx.Done()) return;
    // A cancelled job answers 503, as the same request may work later; any other conversion error
    // answers 502.
    writeErr(w, ensured.error().Is(base::kErrCanceled) ? 503 : 502, ensured.error());
    return;
  }
  // Only a hit at the first look is reported here, and only if a listener was set.
  if (ensured->cached && s_.streamEvent) {
    s_.streamEvent("subtitle_cache", false, base::JsonObject{{"entity", entityId}, {"track", track->id}});
  }

  const int fd = ::open(ensured->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    writeErr(w, 502, storage::PathError("open", ensured->path, errno));
    return;
  }
  // The stream takes over the descriptor, so there is no separate close. info.localFd names the
  // same descriptor, which is why the stream is closed only after serveContent returns.
  std::unique_ptr<core::ReadSeekCloser> stream = storage::NewFdStream(fd, ensured->path);
  ContentInfo info;
  struct stat st {};
  // Asked of the open descriptor, not the path, so the time belongs to the very file being sent
  // even if the path is replaced meanwhile. If it fails, the time keeps its default.
  if (::fstat(fd, &st) == 0) info.modTimeUnix = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.localFd = fd;
  w.header().Set("Content-Type", kVTTContentType);
  w.header().Set("Cache-Control", "no-store");
  serveContent(w, r, kCacheFileName, *stream, info);
  (void)stream->Close();
}

}  // namespace orvane::server::routes
