// Admin activity: the owner's live view of who is playing what right now.
// An in-memory table of activity sessions, one per listening profile and
// catalogue entity, fed by the playback paths (direct file streams,
// progress reports, play events). Every change publishes a fresh snapshot
// on the live hub's topic "activity"; a session not touched for 35 seconds
// drops out at the next snapshot. Nothing is stored on disk.
//
// Thread safety: every call is safe from any thread. mu_ guards the table;
// store lookups, profile listing and publishing happen outside it, so
// snapshots published by concurrent notes may reach clients in any order
// (each is complete in itself).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "core/household.h"
#include "playback/plan.h"
#include "server/http/http.h"
#include "server/kernel/services.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// One live session of the table.
struct ActivitySession {
  std::string id;         // profileId "|" entityId
  std::string profileId;  // "default" when the request named none
  std::string entityId;
  std::string type;
  std::string modeId;  // the entity's mode, else its type before the first dot
  std::string title;
  std::string subtitle;
  std::string fileId;
  std::string filePath;
  std::string decision;  // "direct_play", "direct_stream", "transcode"; never empty in the table
  std::string delivery;  // "stream" unless playback says otherwise; never empty in the table
  std::string quality;
  int64_t bitrateKbps = 0;  // 0: unknown
  std::string videoCodec;
  std::string audioCodec;
  std::string container;
  base::Time startedAt;
  base::Time lastSeenAt;
  double positionSec = 0;
  double durationSec = 0;
  std::string userAgent;  // of the last request that noted it; never sent to clients
};

// One element of the snapshot's sessions, as clients see it.
struct AdminActivitySession {
  ActivitySession session;
  std::string profileName;  // the stored name, trimmed, else the profile ID
};
void WriteJSON(base::JsonWriter& w, const AdminActivitySession& v);

struct AdminActivitySummary {
  int64_t total = 0;
  int64_t directPlay = 0;
  int64_t remux = 0;
  int64_t transcode = 0;
};
void WriteJSON(base::JsonWriter& w, const AdminActivitySummary& v);

// The snapshot: GET /api/admin/activity and the data of "activity" frames.
struct AdminActivityResponse {
  std::vector<AdminActivitySession> sessions;  // never null
  AdminActivitySummary summary;
};
void WriteJSON(base::JsonWriter& w, const AdminActivityResponse& v);

// The quality label of a direct stream: the hint upper-cased; else the
// first video stream (attached pictures skipped) as "<height>p" or its
// codec; else the first audio stream's codec with " <n> kbps" when its
// bitrate is known; else the file's extension upper-cased; else "Original".
std::string genericActivityQuality(std::string_view hint,
                                   const std::vector<core::FileStream>& streams,
                                   const core::File& file);
// The stream bitrates' sum in kbit/s; else the file's size over the longest
// video (else audio) stream duration; 0 when neither is known.
int64_t genericActivityBitrateKbps(const std::vector<core::FileStream>& streams,
                                   const core::File& file);

struct ActivityOptions {
  // Entity, file, stream and profile lookups; may be null (the lookups then
  // find nothing and only "Default" has a name).
  graph::Store* store = nullptr;
  // Where snapshots are published; may be null (nothing is published).
  // Borrowed; must outlive the tracker.
  LiveHub* live = nullptr;
  // The current time; empty: the system clock.
  std::function<base::Time()> now;
  // The request's active listening profile ("" for "default"). Empty until
  // the active-profile service is wired in: every note then counts for the
  // profile "default", as a request that names no profile does.
  std::function<std::string(const http::Request&)> activeProfile;
  // Receives the structured "activity" event of a snapshot that could not
  // be built; may be empty.
  std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)> diag;
};

class ActivityTracker {
 public:
  static constexpr base::Duration kLive = std::chrono::seconds(35);

  explicit ActivityTracker(ActivityOptions opts);
  ActivityTracker(const ActivityTracker&) = delete;
  ActivityTracker& operator=(const ActivityTracker&) = delete;

  // A direct file stream of entityId (entity may be null; it is then shown
  // by the file's name) served from file: merged into the table with the
  // decision, delivery "stream", the quality (the hint when not empty) and
  // codecs from the file's stored streams. Nothing when entityId is blank.
  void noteGenericStreamActivity(const http::Request& r, std::string_view entityId,
                                 const core::Entity* entity, std::string_view decision,
                                 std::string_view qualityHint, const core::File& file);
  // A playback plan being played (its session's direct stream or
  // generated assets): merged into the table with the plan's method as the
  // decision, its protocol as the delivery, its output height as the
  // quality ("720p"), the output bitrates (else the source's audio and video
  // bitrates) in kbit/s, its output codecs, container and duration. The
  // entity is loaded by the plan's entity id. Nothing when that is blank.
  void notePlaybackPlanActivity(const http::Request& r, const playback::playbackPlan& plan,
                                const core::File& file);
  // A stored progress report: a completed one ends the session, any other
  // refreshes it with the position and duration (keeping its decision).
  void notePlaybackProgressActivity(const http::Request& r, const core::Entity* entity,
                                    const core::PlaybackProgress& progress);
  // A stored play event: "play", "start", "repeat" and "progress" refresh
  // the session like a progress report, "skip" and "complete" end it, any
  // other type changes nothing.
  void notePlaybackEventActivity(const http::Request& r, const core::Entity* entity,
                                 std::string_view entityId, std::string_view eventType,
                                 double positionSec, double durationSec);

  // Merges session into the table (a session last seen more than 35 s ago
  // is replaced, so it starts anew), then publishes. Unset times become
  // now. Nothing when its entity ID is blank.
  void upsertActivity(ActivitySession session);
  // Removes the session of profile and entity, then publishes (also when
  // there was none). Nothing when entityId is blank.
  void endActivity(std::string_view profileId, std::string_view entityId);
  // The live sessions at now, by start time then title; expired ones are
  // removed from the table.
  std::vector<ActivitySession> activitySnapshot(base::Time now);
  // The snapshot with profile names; fails when the profiles cannot be
  // listed.
  base::Result<AdminActivityResponse> adminActivityPayload(const base::Context& ctx);
  // Builds the snapshot and publishes it on "activity"; a failure is
  // reported as the structured event "activity" and nothing is published.
  void publishActivitySnapshot();

 private:
  // The session's common part for the request, entity and file.
  ActivitySession baseActivitySession(const http::Request& r, std::string_view entityId,
                                      const core::Entity* entity, const core::File& file);
  // Loads an absent entity and the entity's file, then the base session;
  // nullopt when entityId is blank.
  std::optional<ActivitySession> activityForEntity(const http::Request& r,
                                                   std::string_view entityId,
                                                   const core::Entity* entity);
  std::string activeProfile(const http::Request& r) const;

  const ActivityOptions opts_;
  std::mutex mu_;
  std::map<std::string, ActivitySession> sessions_;  // guarded by mu_
};

}  // namespace orvane::server::routes
