// The playback-info endpoint and the playback session endpoints.
#include "server/routes/routes_playback.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "graph/evidence/file_probes.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "media/vocabulary.h"
#include "playback/decision.h"
#include "playback/plan.h"
#include "playback/tracks.h"
#include "server/access/access_policy.h"
#include "server/http/reply.h"
#include "server/http/session_context.h"

namespace orvane::server::routes {

using access::playbackGrantFromRequest;
using access::policyFromContext;
using http::isConsole;
using http::Request;
using http::ResponseWriter;
using scan::ScanTimer;

namespace {

constexpr std::string_view kSidecarAudioPrefix = "sidecar-audio-";
constexpr std::string_view kSessionNotFound = "file does not exist";

// The policy's libraries as the catalogue's file choice takes them: null
// for every library (no policy, or one over every library).
std::optional<std::map<std::string, bool>> allowedLibraries(const Request& r) {
  auto policy = policyFromContext(r.ctx);
  if (!policy || policy->All) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [library, ok] : policy->allowed) out.emplace(library, ok);
  return out;
}

// A scan timer as the registry's timer.
class PlaybackTimer final : public playback::Timer {
 public:
  explicit PlaybackTimer(std::unique_ptr<ScanTimer> timer) : timer_(std::move(timer)) {}
  void Stop() override { timer_->Stop(); }

 private:
  std::unique_ptr<ScanTimer> timer_;
};

}  // namespace

std::unique_ptr<playback::Timer> PlaybackClock::AfterFunc(base::Duration d,
                                                          std::function<void()> fn) {
  return std::make_unique<PlaybackTimer>(clock_.AfterFunc(d, std::move(fn)));
}

std::shared_ptr<playback::playbackSession> PlaybackRoutes::playbackSessionFor(
    const Request& r, std::string_view entityId, std::string_view sessionId) const {
  if (s_.sessions == nullptr) return nullptr;
  const std::string profile = s_.profiles != nullptr ? s_.profiles->activeProfileID(r) : "";
  return s_.sessions->lookup(sessionId, entityId, profile);
}

void PlaybackRoutes::createPlaybackPlan(ResponseWriter& w, Request& r) {
  // 1. The body, strictly: a member the request does not know is refused
  // at every depth.
  playback::playbackPlanRequest req;
  {
    std::string_view body = r.Body(kMaxPlaybackPlanBody + 1);
    base::Error err;
    if (body.size() > kMaxPlaybackPlanBody) {
      err = base::errorf("request body too large");
    } else {
      err = playback::DecodePlanRequest(body, req);
    }
    if (err) {
      writeErr(w, 400, "invalid playback plan request: " + err.message());
      return;
    }
  }
  const std::string entityId = r.PathValue("entityId");
  if (s_.store == nullptr) {
    writeErr(w, 404, base::sqlite::kErrNoRows);
    return;
  }

  // 2. The entity; an unknown one leaves the file choice to answer 404.
  std::optional<core::Entity> entity;
  {
    auto read = s_.store->reads().Entity(r.ctx, entityId);
    if (!read) {
      writeErr(w, base::Is(read.error(), base::sqlite::kErrNoRows) ? 404 : 500, read.error());
      return;
    }
    entity = std::move(*read);
  }

  // 3. The file, from the caller's libraries.
  const std::string fileId(base::TrimSpace(req.fileId));
  const auto allowed = allowedLibraries(r);
  const std::map<std::string, bool>* allowedPtr = allowed ? &*allowed : nullptr;
  auto file = fileId.empty()
                  ? s_.store->reads().FileForEntityInLibraries(r.ctx, entityId, allowedPtr)
                  : s_.store->reads().FileForEntityFileInLibraries(r.ctx, entityId, fileId,
                                                                   allowedPtr);
  if (!file) {
    writeErr(w, base::Is(file.error(), base::sqlite::kErrNoRows) ? 404 : 500, file.error());
    return;
  }

  // 4. What the catalogue holds about its streams.
  std::vector<core::FileStream> streams;
  if (auto stored = s_.store->fileProbes().FileStreams(r.ctx, file->id)) {
    streams = std::move(*stored);
  } else if (!base::Is(stored.error(), base::sqlite::kErrNoRows)) {
    writeErr(w, 500, stored.error());
    return;
  }
  double durationSec = 0;
  if (auto stored = s_.store->fileProbes().FileMediaDuration(r.ctx, file->id)) {
    durationSec = *stored;
  } else {
    writeErr(w, 500, stored.error());
    return;
  }

  // 5. and 6. The probe, for a film without any stored duration and for an
  // external audio track; the file's location is resolved once.
  std::optional<StreamRoutes::StreamTarget> target;
  auto resolve = [&]() -> bool {
    if (!target) target = s_.streams->resolveStreamTargetFile(r.ctx, entityId, file->id, allowedPtr);
    if (target->status != 0) {
      writeErr(w, target->status, target->error);
      return false;
    }
    return true;
  };
  const bool video = media::isVideoStreamEntity(entity ? &*entity : nullptr, *file) ||
                     playback::firstStream(streams, "video") != nullptr;
  if (durationSec <= 0 && media::durationFromStreams(streams) <= 0 && video &&
      s_.prober != nullptr && s_.streams != nullptr) {
    if (!resolve()) return;
    auto probe = s_.prober->videoProbeForFile(r.ctx, target->path, *file);
    if (probe.error.empty() && probe.durationSec > 0) {
      streams = std::move(probe.streams);
      durationSec = probe.durationSec;
    }
  }
  std::optional<playback::VideoAudioTrack> externalAudio;
  if (!base::TrimSpace(req.audioTrackId).empty()) {
    if (!req.audioTrackId.starts_with(kSidecarAudioPrefix)) {
      writeErr(w, 400, "unknown external audio track");
      return;
    }
    if (s_.prober == nullptr || s_.streams == nullptr) {
      writeErr(w, 422, "external audio track not found");
      return;
    }
    if (!resolve()) return;
    auto probe = s_.prober->videoProbeForFile(r.ctx, target->path, *file);
    auto tracks =
        playback::videoTracksForFile(r.ctx, s_.storage, entityId, file->id, target->path, probe);
    for (const auto& t : tracks.audio) {
      if (t.external && t.id == req.audioTrackId) {
        externalAudio = t;
        break;
      }
    }
    if (!externalAudio) {
      writeErr(w, 422, "external audio track not found");
      return;
    }
  }

  // 7. and 8. The plan.
  playback::playbackPlanInput input;
  input.playSessionId = playback::newPlaySessionID();
  input.entity = entity ? &*entity : nullptr;
  input.file = *file;
  input.streams = std::move(streams);
  input.durationSec = durationSec;
  input.request = std::move(req);
  input.grant = playbackGrantFromRequest(r);
  input.externalAudio = std::move(externalAudio);
  auto plan = playback::buildPlaybackPlan(input);
  if (!plan) {
    writeErr(w, base::Is(plan.error(), playback::kErrTranscodeForbidden) ? 403 : 422,
             plan.error());
    return;
  }
  // 9. A generated plan needs ffmpeg.
  if (plan->generated && base::TrimSpace(s_.ffmpeg).empty()) {
    writeErr(w, 501, "generated playback is unavailable because FFmpeg is not configured");
    return;
  }

  // 10. The session.
  if (s_.sessions == nullptr) {
    writeErr(w, 503, playback::kErrPlaybackShuttingDown);
    return;
  }
  const std::string profile = s_.profiles != nullptr ? s_.profiles->activeProfileID(r) : "";
  // A new generated plan replaces the older ones of the same entity on the
  // same device: a player that seeks or changes streams asks again, and
  // the older transcoder would otherwise run on for nobody.
  if (plan->generated) {
    for (const std::string& id : s_.sessions->generatedSessionsFor(
             plan->entityId, plan->deviceId, plan->deviceProfileId, profile)) {
      s_.sessions->stopPlaybackSession(id, playback::kStopClient);
    }
  }
  // Transcodes are shared out by user, so the session says whose it is.
  const auto holder = policyFromContext(r.ctx);
  if (auto err = s_.sessions->registerPlaybackSession(
          *plan, *file, profile, holder != nullptr ? holder->UserID : "",
          holder != nullptr && holder->Owner)) {
    writeErr(w, base::Is(err, playback::kErrTooManyPlaybackSessions) ? 429 : 503, err);
    return;
  }
  writeJSON(w, 200, *plan);
}

namespace {

// The session's status for the caller: what ffmpeg wrote (the captured
// standard error, and the error it ended with, which carries its output's
// tail) can name the server's paths, so only the console and owners read
// it; everyone else learns that the playback failed.
playback::playbackSessionStatus statusFor(const Request& r, const playback::playbackSession& s) {
  auto st = playback::playbackStatus(s);
  auto policy = policyFromContext(r.ctx);
  if (isConsole(r) || (policy && policy->Owner)) return st;
  st.stderrTail.clear();
  if (!st.error.empty()) st.error = "playback failed";
  return st;
}

}  // namespace

// The session the route names, or null after answering 404.
std::shared_ptr<playback::playbackSession> PlaybackRoutes::requireSession(ResponseWriter& w,
                                                                          const Request& r) const {
  auto s = playbackSessionFor(r, r.PathValue("entityId"), r.PathValue("sessionId"));
  if (!s) writeErr(w, 404, kSessionNotFound);
  return s;
}

void PlaybackRoutes::playbackSessionInfo(ResponseWriter& w, Request& r) {
  if (auto s = requireSession(w, r)) writeJSON(w, 200, statusFor(r, *s));
}

void PlaybackRoutes::playbackHeartbeat(ResponseWriter& w, Request& r) {
  if (auto s = requireSession(w, r)) {
    s_.sessions->touchPlaybackSession(s);
    writeJSON(w, 200, statusFor(r, *s));
  }
}

void PlaybackRoutes::deletePlaybackSession(ResponseWriter& w, Request& r) {
  if (auto s = requireSession(w, r)) {
    s_.sessions->stopPlaybackSession(s->plan().playSessionId, playback::kStopClient);
    w.WriteHeader(204);
  }
}

}  // namespace orvane::server::routes
