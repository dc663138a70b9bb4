// Trickplay of a film or an episode: GET /api/video/{entityId}/trickplay.vtt
// (the WebVTT index of the seek-bar previews) and .../trickplay.jpg (the
// sprite holding them). Whichever comes first renders the sprite with one
// ffmpeg run, inside that request, as a shared media job: a request that
// finds the render under way waits for it. The sprite and its metadata stay
// in the media cache under "trickplay", then the key's first two
// characters, then the key (playback::trickplayCacheKey), and are served
// from there until the file or its duration changes. A render that failed
// is not tried again for an hour while the file on disk keeps its size and
// modification time: requests meanwhile get its error.
//
// Only local video files with a known duration get trickplay, and only
// with a configured ffmpeg; a file on a share gets none.
//
// Thread safety: every handler is safe from any thread at once; the
// remembered failures guard themselves and are never held across a render
// or a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/catalog.h"
#include "playback/probe_for_file.h"
#include "playback/trickplay.h"
#include "server/routes/failure_memory.h"
#include "server/routes/file_stream.h"
#include "server/http/http.h"
#include "server/play/media_jobs.h"

namespace orvane::server::routes {

// "trickplay unavailable": the file gets no trickplay (answered 404).
extern const base::Error kErrTrickplayUnavailable;

class TrickplayRoutes {
 public:
  // How long a failed render is answered from memory.
  static constexpr base::Duration kFailureMemory = std::chrono::hours(1);
  // The most one render may take.
  static constexpr base::Duration kRenderLimit = std::chrono::minutes(5);

  struct Services {
    StreamRoutes* streams = nullptr;               // resolves the entity's file
    const playback::FileProber* prober = nullptr;  // the file's duration
    play::MediaJobs* jobs = nullptr;               // the shared renders and the cache folder
    std::string ffmpeg{};                          // blank: no trickplay is rendered
    std::function<base::Time()> now{};             // empty: the system clock
  };
  // Every service is borrowed and must outlive this object; streams,
  // prober and jobs must be set.
  explicit TrickplayRoutes(Services s) : s_(std::move(s)) {}
  TrickplayRoutes(const TrickplayRoutes&) = delete;
  TrickplayRoutes& operator=(const TrickplayRoutes&) = delete;

  // Both behind their route gates (the sprite's behind the entity-play
  // gate: it shows up to 600 frames of the film). 200 with
  // "Cache-Control: private, max-age=86400": the index as "text/vtt;
  // charset=utf-8", the sprite as "image/jpeg" with byte ranges and
  // conditional requests. The file resolution's status and error, 404 "not
  // a video stream", 404 "trickplay unavailable" (a share's file, no
  // duration, no ffmpeg), else 502 with the render's or the cache's error
  // (also when the request ended while it waited).
  void videoTrickplayVTT(http::ResponseWriter& w, http::Request& r);
  void videoTrickplayImage(http::ResponseWriter& w, http::Request& r);

  // The sprite's path and its metadata.
  struct Sprite {
    std::string path;
    playback::TrickplayMetadata metadata;
  };
  // The sprite of the file (fileId, else the file's id) at path (its
  // resolved "file://" URI) for durationSec: from the cache when its
  // metadata is valid and the sprite is there, else rendered in a shared
  // job that ends once no request waits for it. kErrTrickplayUnavailable
  // when the file gets no trickplay.
  base::Result<Sprite> ensureTrickplayForFile(const base::Context& ctx, std::string fileId,
                                              double durationSec, const core::File& file,
                                              std::string_view path);

  // Whether the file gets trickplay: an id, a positive finite duration, a
  // video-like file, a "file://" URI.
  static bool shouldGenerateTrickplay(std::string_view fileId, double durationSec,
                                      const core::File& file);

  // The folder of a key's sprite and metadata.
  std::string trickplayPackageDir(std::string_view key) const;

  // Test seam: the clock of the failure memory.
  void setClockForTest(std::function<base::Time()> now) { s_.now = std::move(now); }

 private:
  // The index or the sprite of the request's file, or nullopt after
  // answering.
  std::optional<Sprite> spriteForRequest(http::ResponseWriter& w, http::Request& r);
  // Renders the sprite and its metadata into the package folder.
  base::Error generateTrickplay(const base::Context& jobCtx, const std::string& packageDir,
                                const playback::TrickplayMetadata& geometry, std::string_view path);
  base::Time now() const;

  Services s_;
  FailureMemory failures_{kFailureMemory};  // the failed renders, by key
};

}  // namespace orvane::server::routes
