// The trickplay routes.
#include "server/routes/routes_trickplay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/text.h"
#include "media/probe.h"
#include "proc/process.h"
#include "server/import/media_probe_job.h"
#include "server/http/reply.h"
#include "server/routes/video_target.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;
using import::isVideoLikeFile;
using play::ffmpegPatternEscape;
using play::MediaJobRun;
using play::PackageWorkDir;

// Both handlers take the same path: spriteForRequest resolves and probes the file, and
// ensureTrickplayForFile returns its sprite from the cache, from a remembered failure as an error,
// or from a new render run as a media job. The package folder on disk is what requests share, with
// the metadata file marking a finished package, so the render publishes it last and readers start
// from it. This sentinel separates files that get no trickplay from renders that failed, which
// decides both the status and whether the failure is remembered.
const base::Error kErrTrickplayUnavailable = base::Error::Sentinel("trickplay unavailable");

namespace {

constexpr std::string_view kCacheControl = "private, max-age=86400";
// What is kept of ffmpeg's complaints for the error.
constexpr std::size_t kStderrBytes = 8192;

// The size of the file at path.
base::Result<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return storage::PathError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

// The stored metadata, when it is valid and its sprite is there.
base::Result<playback::TrickplayMetadata> readTrickplayMetadata(const std::string& metadataPath,
                                                                const std::string& spritePath) {
  // An error from here means a cache miss on the first call in ensureTrickplayForFile, but is the
  // request's error on the call after the render.
  std::ifstream in(metadataPath, std::ios::binary);
  if (!in) return storage::PathError("open", metadataPath, errno);
  std::ostringstream text;
  text << in.rdbuf();
  auto m = playback::decodeTrickplayMetadata(text.str());
  if (!m) return m.error();
  auto size = fileSize(spritePath);
  if (!size) return size.error();
  // An empty file passes stat, so the size is tested as well; such a package counts as missing and
  // is rendered again.
  if (*size <= 0) return base::Error::New("empty trickplay sprite");
  return m;
}

// Answers the error: 404 for a file without trickplay, else 502.
void writeTrickplayErr(ResponseWriter& w, const base::Error& err) {
  writeErr(w, base::Is(err, kErrTrickplayUnavailable) ? 404 : 502, err);
}

}  // namespace

bool TrickplayRoutes::shouldGenerateTrickplay(std::string_view fileId, double durationSec,
                                              const core::File& file) {
  // Both duration tests are needed: NaN already fails the comparison with 0, but infinity passes
  // it and is stopped only by isfinite.
  return !fileId.empty() && durationSec > 0 && std::isfinite(durationSec) &&
         isVideoLikeFile(file) && file.uri.starts_with("file://");
}

std::string TrickplayRoutes::trickplayPackageDir(std::string_view key) const {
  std::string dir = s_.jobs->cacheDir() + "/trickplay/";
  // The key "ab12" gives ".../trickplay/ab/ab12". A key shorter than two characters is used whole
  // for both levels.
  dir.append(key.substr(0, 2)).append("/").append(key);
  return dir;
}

base::Time TrickplayRoutes::now() const { return s_.now ? s_.now() : base::Time::Now(); }

base::Result<TrickplayRoutes::Sprite> TrickplayRoutes::ensureTrickplayForFile(
    const base::Context& ctx, std::string fileId, double durationSec, const core::File& file,
    std::string_view path) {
  if (fileId.empty()) fileId = file.id;
  if (!shouldGenerateTrickplay(fileId, durationSec, file)) return kErrTrickplayUnavailable;
  // Without this check an empty cache folder would turn the package path into "/trickplay/..." at
  // the root of the file system.
  if (s_.jobs->cacheDir().empty()) return base::Error::New("media cache unavailable");
  const std::string key = playback::trickplayCacheKey(fileId, durationSec, file);
  const std::string dir = trickplayPackageDir(key);
  const std::string spritePath = dir + "/" + std::string(playback::kTrickplaySpriteName);
  const std::string metadataPath = dir + "/" + std::string(playback::kTrickplayMetadataName);
  // The cache is asked before the failure memory, so a valid package on disk is served even if a
  // failure is still remembered for its key.
  if (auto m = readTrickplayMetadata(metadataPath, spritePath)) return Sprite{spritePath, *m};
  const std::string local = storage::LocalPath(path);
  // The stamp is taken from the file as it is now; a remembered failure answers only while it
  // matches the one stored with it.
  if (base::Error err = failures_.Find(key, FailureMemory::Stamp(local), now())) return err;

  const playback::TrickplayMetadata geometry = playback::trickplayGeometry(fileId, durationSec);
  base::Error err = s_.jobs->runMediaJob(
      ctx, "trickplay:" + key + ":0", spritePath,
      MediaJobRun{.timeout = kRenderLimit, .background = false},
      [&](const base::Context& jobCtx) {
        // The file as it was when the render began: a change during the
        // render makes the next request try again.
        const FailureMemory::FileStamp stamp = FailureMemory::Stamp(local);
        base::Error failed = generateTrickplay(jobCtx, dir, geometry, path);
        // A render cut short (the request gone, the shutdown) may well
        // succeed next time; one that failed on its own, or ran out of its
        // time, would fail the same way again.
        const bool cutShort =
            jobCtx.Done() && !(base::Is(jobCtx.Err(), base::kErrDeadlineExceeded) && !ctx.Done());
        // When the render runs into its five minutes while the request is still waiting, cutShort
        // is false and the failure is kept. When the job was cancelled, or the request's own
        // context has ended too, nothing is kept. An unavailable result is left out because it
        // comes from the settings or the path, not from a render.
        if (failed && !cutShort && !base::Is(failed, kErrTrickplayUnavailable)) {
          failures_.Remember(key, failed, stamp, now());
        }
        return failed;
      });
  if (err) return err;
  // The job hands back only an error, so the metadata is read from disk; that also serves a
  // request that waited for another's render and never ran its own function.
  auto m = readTrickplayMetadata(metadataPath, spritePath);
  if (!m) return m.error();
  return Sprite{spritePath, *m};
}

base::Error TrickplayRoutes::generateTrickplay(const base::Context& jobCtx,
                                               const std::string& packageDir,
                                               const playback::TrickplayMetadata& geometry,
                                               std::string_view path) {
  const std::string program(base::TrimSpace(s_.ffmpeg));
  // This is checked only inside the job, after the cache lookup, so sprites already in the cache
  // are still served when no ffmpeg is set.
  if (program.empty()) return kErrTrickplayUnavailable;
  const std::string local = storage::LocalPath(path);
  if (local.empty()) return kErrTrickplayUnavailable;

  auto work = PackageWorkDir::make(packageDir);
  if (!work) return work.error();
  const std::string sprite(playback::kTrickplaySpriteName);
  // ffmpeg reads a percent sign in an image output name as a number pattern, so the path is
  // escaped for its arguments only; the file calls below use the plain path.
  auto args = playback::trickplayArgs(geometry, local, ffmpegPatternEscape(work->file(sprite)));
  if (!args) return args.error();
  proc::SpawnSpec spec;
  spec.path = program;
  spec.args = std::move(*args);
  spec.passEnv = media::ffmpegPassEnv();
  auto run =
      proc::Run(jobCtx, spec, proc::OutputLimits{.stdoutBytes = 0, .stderrBytes = kStderrBytes});
  if (!run) return base::wrap(run.error(), "trickplay ffmpeg failed");
  // Run's own error was handled above; exit tells how the program ended. Its stderr, trimmed, is
  // added to the message, while exit stays the wrapped cause.
  if (run->exit) {
    const std::string_view output = base::TrimSpace(run->err);
    if (output.empty()) return base::wrap(run->exit, "trickplay ffmpeg failed");
    return base::Error::Wrapped(
        run->exit, fmt::format("trickplay ffmpeg failed: {}: {}", run->exit.message(), output));
  }
  // A clean exit does not prove that an image was written, so the sprite is checked in the work
  // folder before it is published.
  auto size = fileSize(work->file(sprite));
  if (!size) return size.error();
  if (*size <= 0) return base::Error::New("trickplay ffmpeg produced no sprite");
  // The sprite goes first: metadata that reads as valid always finds it.
  if (base::Error err = work->publish(sprite, sprite)) return err;

  playback::TrickplayMetadata m = geometry;
  m.sprite = sprite;
  const std::string metadata(playback::kTrickplayMetadataName);
  {
    std::ofstream out(work->file(metadata), std::ios::binary | std::ios::trunc);
    out << playback::encodeTrickplayMetadata(m);
    // Buffered output may reach the disk only on close, so a full disk can show up just here;
    // testing the stream before closing would miss it.
    out.close();
    if (!out) return base::errorf("write {}: failed", work->file(metadata));
  }
  // This step completes the package: if anything fails before it, the new metadata is not
  // published and the request gets the error.
  return work->publish(metadata, metadata);
}

std::optional<TrickplayRoutes::Sprite> TrickplayRoutes::spriteForRequest(ResponseWriter& w,
                                                                         Request& r) {
  auto target = resolveVideoTarget(*s_.streams, w, r);
  if (!target) return std::nullopt;
  // A share's file gets no trickplay: no need to probe it first.
  if (!target->file.uri.starts_with("file://")) {
    writeTrickplayErr(w, kErrTrickplayUnavailable);
    return std::nullopt;
  }
  const playback::VideoProbe probe =
      s_.prober->videoProbeForFile(r.ctx, target->path, target->file);
  // The duration comes from the probe, so a file whose probe found none ends here as unavailable
  // and is answered 404.
  auto sprite =
      ensureTrickplayForFile(r.ctx, target->file.id, probe.durationSec, target->file, target->path);
  if (!sprite) {
    writeTrickplayErr(w, sprite.error());
    return std::nullopt;
  }
  return std::move(*sprite);
}

void TrickplayRoutes::videoTrickplayVTT(ResponseWriter& w, Request& r) {
  auto sprite = spriteForRequest(w, r);
  // The reply has already been written when there is no sprite, so the handler must not touch the
  // response again.
  if (!sprite) return;
  w.header().Set("Content-Type", "text/vtt; charset=utf-8");
  w.header().Set("Cache-Control", std::string(kCacheControl));
  w.WriteHeader(200);
  (void)w.Write(playback::buildTrickplayVTT(r.PathValue("entityId"), sprite->metadata));
}

void TrickplayRoutes::videoTrickplayImage(ResponseWriter& w, Request& r) {
  auto sprite = spriteForRequest(w, r);
  if (!sprite) return;
  // The byte server opens only a path that names the file itself.
  char* real = ::realpath(sprite->path.c_str(), nullptr);
  if (real == nullptr) {
    writeErr(w, 502, storage::PathError("resolve", sprite->path, errno));
    return;
  }
  // realpath allocated the buffer, so the path is copied and the buffer freed at once, before any
  // later step could return without doing so.
  const std::string path(real);
  std::free(real);
  // The headers are set before serveBytes, which sends the reply.
  w.header().Set("Content-Type", "image/jpeg");
  w.header().Set("Cache-Control", std::string(kCacheControl));
  s_.streams->serveBytes(w, r, storage::FileURI(path), playback::kTrickplaySpriteName);
}

}  // namespace orvane::server::routes
