// The playback service (see playback_service.h).
#include "server/play/playback_service.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace orvane::server::play {

// Members are initialised in the order the header declares them, and later ones use earlier ones:
// the cache folder comes before the sessions, and the sessions before HLS and audio. Everything
// reads d_, since deps has been moved from. The callbacks hold this and some members hold pointers
// to others, so the object must stay where it was built.
PlaybackService::PlaybackService(PlaybackServiceDeps deps)
    : d_(std::move(deps)),
      mediaCache_(prepareMediaCacheFolder(d_.mediaCacheDir, d_.tempDir)),
      mediaCacheDir_(mediaCache_ ? mediaCache_->dir : std::string()),
      mediaCachePersistent_(mediaCache_ && mediaCache_->persistent),
      sessions_(playback::PlaybackSessions::New(playback::PlaybackSessionsOptions{
          .clock = d_.clock.get(),
          .streamEvent =
              [this](std::string_view kind, bool urgent, base::JsonObject fields) {
                streamEvent(kind, urgent, std::move(fields));
              },
          .maxProcesses = playbackProcessCap(d_.maxTranscodes),
          .freeSpace = [this] { return mediaCacheFreeBytes(); }})),
      videoEncoding_(playback::VideoEncodingOptions{
          .ffmpeg = d_.ffmpeg, .encoderOverride = d_.videoEncoderOverride, .cache = &ffmpegCaps_}),
      transcodeInputs_(d_.storage, d_.interactiveSlots),
      videoProber_(playback::FileProberOptions{
          .store = d_.store,
          .ffprobe = d_.ffprobe,
          .input =
              [this](const base::Context& ctx, std::string_view uri, const core::File& file) {
                return transcodeInputs_.playbackFFmpegInput(ctx, uri, file);
              }}),
      mediaJobs_(mediaCacheDir_),
      hls_(playback::PlaybackHLS::Services{
          .sessions = sessions_.get(),
          .resolve = d_.resolve,
          .input =
              [this](const base::Context& ctx, std::string_view uri, const core::File& file) {
                return transcodeInputs_.playbackFFmpegInput(ctx, uri, file);
              },
          .encoding = &videoEncoding_,
          .ffmpeg = d_.ffmpeg,
          .mediaCacheDir = &mediaCacheDir_,
          .streamEvent =
              [this](std::string_view kind, bool urgent, base::JsonObject fields) {
                streamEvent(kind, urgent, std::move(fields));
              }}),
      audio_(PlaybackAudio::Services{.ffmpeg = d_.ffmpeg,
                                     .resolve = d_.resolve,
                                     .inputs = &transcodeInputs_,
                                     .sessions = sessions_.get()}) {
  // A cache folder that could not be prepared does not stop the service: the reason is logged and
  // mediaCacheDir_ stays empty.
  if (!mediaCache_) base::Logf("{}", mediaCache_.error());
}

// Stopping here, while the members still exist, matters for the probe thread: it uses ffmpegCaps_,
// and destroying a joinable std::thread ends the program.
PlaybackService::~PlaybackService() { Stop(); }

void PlaybackService::Start() {
  // Trial encodes take seconds, so the probe runs beside the start-up.
  if (base::TrimSpace(d_.ffmpeg).empty() || capsProbe_.joinable()) return;
  // The result is dropped because ffmpegCaps_ keeps it, and the encoder choice reads that same
  // cache. The thread has its own copy of the context, which Stop cancels.
  capsProbe_ =
      std::thread([this, ctx = capsProbeCtx_.ctx] { (void)ffmpegCaps_.Get(ctx, d_.ffmpeg); });
}

void PlaybackService::stopPlayback() {
  // Sessions first, each stopped with "server_shutdown" and its processes
  // waited for; then the media jobs, refused from here on, cancelled and
  // waited for. Both stops do nothing the second time.
  sessions_->stopPlaybackSessions();
  mediaJobs_.stopMediaJobs();
}

void PlaybackService::Stop() {
  stopPlayback();
  // The probe is cancelled before the join, so that Stop need not sit through the remaining trial
  // encodes.
  stopOnce_.Do([this] {
    capsProbeCtx_.cancel();
    if (capsProbe_.joinable()) capsProbe_.join();
  });
}

void PlaybackService::removeTemporaryMediaCache() {
  // A configured folder belongs to the user and is kept; an empty path means that there is nothing
  // to remove.
  if (mediaCacheDir_.empty() || mediaCachePersistent_) return;
  std::error_code ec;
  std::filesystem::remove_all(mediaCacheDir_, ec);  // errors are ignored
}

std::size_t PlaybackService::playbackProcessCap(int64_t configured) {
  // A configured 3 gives 3. With 0 or -1, eight cores give 4, and one core gives 0, raised to 1.
  // The library may also report 0 cores when it cannot tell, which ends at 1 too.
  if (configured > 0) return static_cast<std::size_t>(configured);
  return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
}

std::optional<uint64_t> PlaybackService::mediaCacheFreeBytes() const {
  // No value means that the free space is unknown, which differs from 0, a full disk.
  if (mediaCacheDir_.empty()) return std::nullopt;
  std::error_code ec;
  auto space = std::filesystem::space(mediaCacheDir_, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(space.available);
}

void PlaybackService::streamEvent(std::string_view kind, bool urgent,
                                  base::JsonObject fields) const {
  // Without a callback the event is dropped.
  if (d_.streamEvent) d_.streamEvent(kind, urgent, std::move(fields));
}

}  // namespace orvane::server::play
