// The playback service: the playback sessions with their clock and process
// cap, what the configured ffmpeg offers (probed once in the background)
// and the video encoder choice over it, the transcoders' inputs (local
// paths or range proxies), the playback side's media probe, the HLS
// transcoder, the piped audio stream, the media cache folder and the media
// jobs that write into it. The route families take what they use from it.
//
// Thread safety: the accessors and every object they hand out are safe from
// any thread at once. Start, the stops and removeTemporaryMediaCache are
// called by the owner's one lifecycle thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "core/catalog.h"
#include "playback/encoders.h"
#include "playback/ffmpeg_caps.h"
#include "playback/playback_hls.h"
#include "playback/probe_for_file.h"
#include "playback/resolved_source.h"
#include "playback/sessions.h"
#include "server/http/bounded_open.h"
#include "server/play/media_jobs.h"
#include "server/play/playback_audio.h"
#include "server/play/transcode_proxy.h"

namespace orvane::graph {
class Store;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server::play {

// What the playback service takes. The pointers are borrowed and must
// outlive the service; each may be null.
struct PlaybackServiceDeps {
  graph::Store* store = nullptr;
  const storage::Resolver* storage = nullptr;
  std::string ffmpeg;   // blank: no generated playback, no capability probe
  std::string ffprobe;  // blank: no media probe
  // The configured media cache folder; empty: a temporary one in tempDir,
  // removed by removeTemporaryMediaCache.
  std::string mediaCacheDir;
  std::string tempDir;
  // Playback ffmpeg processes that may run at once; 0 or less: half the
  // processor cores, at least 1.
  int64_t maxTranscodes = 0;
  std::string videoEncoderOverride;  // the preferred video encoder; may be empty
  // The sessions' idle and lifetime clock; required.
  std::unique_ptr<playback::Clock> clock;
  // The interactive open pool the range proxies' source opens take.
  http::OpenSlots interactiveSlots{4};
  // Resolves an entity's playable file for HLS and the audio stream.
  playback::ResolveSourceFunc resolve;
  // Records a stream event; may be empty.
  std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)> streamEvent;
};

class PlaybackService {
 public:
  explicit PlaybackService(PlaybackServiceDeps deps);
  ~PlaybackService();  // Stop
  PlaybackService(const PlaybackService&) = delete;
  PlaybackService& operator=(const PlaybackService&) = delete;

  // Starts the capability probe of ffmpeg in the background (nothing
  // without ffmpeg). Called once.
  void Start();
  // Stops every playback session ("server_shutdown", their processes
  // waited for), then refuses, cancels and waits for the media jobs. Safe to
  // call more than once.
  void stopPlayback();
  // stopPlayback, then cancels the capability probe and joins it. Safe to
  // call more than once.
  void Stop();
  // Removes the media cache folder when it is the temporary one; errors
  // are ignored.
  void removeTemporaryMediaCache();

  playback::PlaybackSessions& sessions() { return *sessions_; }
  MediaJobs& mediaJobs() { return mediaJobs_; }
  // The playback side's probe of a catalogued media file; a share's file
  // is read through its transcoder input.
  const playback::FileProber& videoProber() const { return videoProber_; }
  const TranscodeInputs& transcodeInputs() const { return transcodeInputs_; }
  playback::PlaybackHLS& hls() { return hls_; }
  const PlaybackAudio& audio() const { return audio_; }

  // The media cache folder (empty when it could not be prepared), whether
  // it is the configured one, and why it could not be prepared (empty when
  // ready).
  const std::string& MediaCacheDir() const { return mediaCacheDir_; }
  bool MediaCachePersistent() const { return mediaCachePersistent_; }
  base::Error MediaCacheError() const { return mediaCache_ ? base::Error() : mediaCache_.error(); }

  // The process cap for a configured count (0 or less: half the cores, at
  // least 1).
  static std::size_t playbackProcessCap(int64_t configured);

 private:
  std::optional<uint64_t> mediaCacheFreeBytes() const;
  void streamEvent(std::string_view kind, bool urgent, base::JsonObject fields) const;

  const PlaybackServiceDeps d_;
  const base::Result<MediaCacheFolder> mediaCache_;
  const std::string mediaCacheDir_;
  const bool mediaCachePersistent_;

  const std::shared_ptr<playback::PlaybackSessions> sessions_;
  playback::FFmpegCapabilityCache ffmpegCaps_;
  playback::VideoEncoding videoEncoding_;
  base::CancelableContext capsProbeCtx_ = base::WithCancel(base::Context::Background());
  std::thread capsProbe_;
  TranscodeInputs transcodeInputs_;
  playback::FileProber videoProber_;
  MediaJobs mediaJobs_;
  // The transcoder's tasks end with the sessions that stopPlayback stops.
  playback::PlaybackHLS hls_;
  PlaybackAudio audio_;
  base::Once stopOnce_;
};

}  // namespace orvane::server::play
