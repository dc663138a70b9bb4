// The playback routes: where every playback begins (the playback-info
// endpoint, which picks the file, gathers its streams, lets the planner
// decide and registers the plan as a playback session) and the session
// endpoints (status, heartbeat, stop). The route table puts each behind the
// entity-play gate, which leaves the caller's policy and merged grant in the
// request context.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "playback/probe_for_file.h"
#include "playback/sessions.h"
#include "server/access/active_profile.h"
#include "server/routes/file_stream.h"
#include "server/http/http.h"
#include "server/scan/scan_retry.h"

namespace orvane::graph {
class Store;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server::routes {

// The server's clock (local wall-clock time and its timers) as the session
// registry's clock. clock is borrowed and must outlive this object.
class PlaybackClock final : public playback::Clock {
 public:
  explicit PlaybackClock(scan::ScanClock& clock) : clock_(clock) {}
  base::Time Now() override { return clock_.Now(); }
  std::unique_ptr<playback::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override;

 private:
  scan::ScanClock& clock_;
};

// The most a playback-info body may hold (1 MiB).
inline constexpr std::size_t kMaxPlaybackPlanBody = 1 << 20;

class PlaybackRoutes {
 public:
  struct Services {
    graph::Store* store = nullptr;               // null: every entity is unknown
    const storage::Resolver* storage = nullptr;  // null: no sidecar tracks
    StreamRoutes* streams = nullptr;             // resolves a file for a probe
    const playback::FileProber* prober = nullptr;
    playback::PlaybackSessions* sessions = nullptr;
    const access::ActiveProfiles* profiles = nullptr;  // null: every caller is "default"
    std::string ffmpeg;  // blank: no generated playback
  };
  // Every pointer is borrowed and must outlive this object.
  explicit PlaybackRoutes(Services services) : s_(std::move(services)) {}

  // POST /api/items/{entityId}/playback-info: 200 with the plan; 400
  // "invalid playback plan request: ..." or "unknown external audio
  // track"; 404 for no entity or no eligible file; 403 or 422 for a
  // planning failure; 422 "external audio track not found"; 429 "too many
  // playback sessions"; 501 without ffmpeg for a generated plan; 503 while
  // the server shuts down; 500 for failed catalogue reads. A generated plan
  // stops the caller's older generated sessions of the entity on the same
  // device (its id and device profile id) with "client_stop".
  void createPlaybackPlan(http::ResponseWriter& w, http::Request& r);
  // GET /api/play-sessions/{entityId}/{sessionId}: the status, without
  // renewing the session.
  void playbackSessionInfo(http::ResponseWriter& w, http::Request& r);
  // POST .../heartbeat: renews the session, then its status.
  void playbackHeartbeat(http::ResponseWriter& w, http::Request& r);
  // DELETE: stops the session ("client_stop"), 204.
  void deletePlaybackSession(http::ResponseWriter& w, http::Request& r);
  // The three answer 404 "file does not exist" for an unknown session, a
  // session of another entity and one of another profile alike.

  // The caller's session of the entity, or null (playbackSessionFor).
  std::shared_ptr<playback::playbackSession> playbackSessionFor(const http::Request& r,
                                                                std::string_view entityId,
                                                                std::string_view sessionId) const;

 private:
  std::shared_ptr<playback::playbackSession> requireSession(http::ResponseWriter& w,
                                                            const http::Request& r) const;
  Services s_;
};

}  // namespace orvane::server::routes
