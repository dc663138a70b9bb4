// The playback session registry: every plan handed to a client is kept in
// memory as a session under its playSessionId, so that the client's later
// requests (the direct stream, the generated assets, heartbeats, status and
// stop) find it again. A session lives while its client shows activity:
// 90 s without renewal end it ("idle_timeout"), so do 12 h after its
// registration whatever the activity ("lifetime_expired"), the client's
// stop ("client_stop") and the registry's shutdown ("server_shutdown").
// The registry also counts the transcoder processes that generated sessions
// run, so that the shutdown can wait for them. Nothing is stored: a restart
// forgets every session.
//
// Thread safety: every call is safe from any thread. mu_ guards the
// registry's fields; each session's mu guards the session. The two are never
// held together, and no lock is held while a stop waits for a process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/catalog.h"
#include "playback/plan.h"

namespace orvane::playback {

// A timer of a Clock; Stop may be called any number of times.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Stop() = 0;
};

// The registry's time: the current instant and one-shot timers whose
// functions run on a task of their own (never on the calling thread, so
// callers may hold their locks). Safe from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Time Now() = 0;
  virtual std::unique_ptr<Timer> AfterFunc(base::Duration d, std::function<void()> fn) = 0;
};

// playbackSessionState values.
inline constexpr std::string_view kStateCreated = "created";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateFinished = "finished";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateStopped = "stopped";

// Stop reasons.
inline constexpr std::string_view kStopIdle = "idle_timeout";
inline constexpr std::string_view kStopLifetime = "lifetime_expired";
inline constexpr std::string_view kStopShutdown = "server_shutdown";
inline constexpr std::string_view kStopClient = "client_stop";

// "playback service is shutting down" (the endpoint answers 503) and "too
// many playback sessions" (429).
extern const base::Error kErrPlaybackShuttingDown;
extern const base::Error kErrTooManyPlaybackSessions;

// The status and heartbeat answer.
struct playbackSessionStatus {
  std::string playSessionId{};
  std::string entityId{};
  std::string profileId{};
  std::string mediaType{};
  std::string playMethod{};
  std::string protocol{};
  std::string state{};
  base::Time createdAt{};
  base::Time lastActivity{};
  std::string stopReason{};  // omitted when empty
  std::string error{};       // omitted when empty
  std::string stderrTail{};  // omitted when empty
};
void WriteJSON(base::JsonWriter& w, const playbackSessionStatus& v);

class PlaybackSessions;

// One registered playback. The plan, file, profile and context are fixed at
// registration; the rest changes under mu.
class playbackSession {
 public:
  const playbackPlan& plan() const { return plan_; }
  const core::File& file() const { return file_; }
  const std::string& profileId() const { return profileId_; }
  // Every transcoder process and input of the session is bound to it; it
  // ends when the session stops, at its lifetime and at shutdown.
  const base::Context& context() const { return ctx_; }
  std::string state() const;

  // For the transcoders: the state they move to ("starting", "running"),
  // the folder of their output (removed when the session stops), the
  // process (how to kill it), the release of their inputs (run at most
  // once), and what the process writes to its standard error (the first
  // 65,536 bytes are kept).
  void setState(std::string_view state);  // nothing once "stopped"
  void setOutputDir(std::string dir);
  void attachProcess(std::function<void()> kill);
  void setCleanup(std::function<void()> cleanup);
  void appendStderr(std::string_view bytes);
  // Claims the session's one generated audio stream: true for the first
  // call only; the claim is never given back.
  bool claimAudioStream();
  // Closed once no transcoder process of the session can run any more.
  const base::Context& done() const { return done_.ctx; }

 private:
  friend class PlaybackSessions;
  friend playbackSessionStatus playbackStatus(const playbackSession& s);
  static constexpr std::size_t kStderrLimit = 65536;

  playbackPlan plan_;
  core::File file_;
  std::string profileId_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  mutable std::mutex mu;
  std::string state_{kStateCreated};  // guarded by mu
  base::Time createdAt_;
  base::Time lastActivity_;  // guarded by mu
  std::string stopReason_;   // guarded by mu
  base::Error err_;          // guarded by mu
  std::string outputDir_;    // guarded by mu
  std::function<void()> command_;  // guarded by mu; the attached process's kill
  std::function<void()> cleanup_;  // guarded by mu
  bool streamClaimed_ = false;     // guarded by mu
  bool lifetimeExpired_ = false;   // guarded by mu
  std::unique_ptr<Timer> idleTimer_;      // guarded by mu
  std::unique_ptr<Timer> lifetimeTimer_;  // guarded by mu
  std::function<bool()> stopWatch_;       // guarded by mu
  mutable std::mutex stderrMu_;
  std::string stderr_;  // guarded by stderrMu_
  base::CancelableContext done_ = base::WithCancel(base::Context::Background());
};

// The session's status, read under its lock.
playbackSessionStatus playbackStatus(const playbackSession& s);

struct PlaybackSessionsOptions {
  Clock* clock = nullptr;  // borrowed; must outlive the registry
  // Records a stream event ("playback_plan", "playback_session_end",
  // "playback_session_stop"); may be empty.
  std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)> streamEvent;
  base::Duration idleLimit = std::chrono::seconds(90);
  base::Duration lifetime = std::chrono::hours(12);
  // A stop's wait for the process after cancelling it, and after killing it.
  std::chrono::nanoseconds stopWait = std::chrono::seconds(5);
  std::chrono::nanoseconds killWait = std::chrono::seconds(3);
  // The shutdown's wait for every counted process.
  std::chrono::nanoseconds shutdownWait = std::chrono::seconds(15);
  // Registered sessions one listening profile may hold at once.
  std::size_t maxPerProfile = 64;
};

class PlaybackSessions : public std::enable_shared_from_this<PlaybackSessions> {
 public:
  // Timers hold the registry weakly, so it is always shared.
  static std::shared_ptr<PlaybackSessions> New(PlaybackSessionsOptions opts);
  ~PlaybackSessions();
  PlaybackSessions(const PlaybackSessions&) = delete;
  PlaybackSessions& operator=(const PlaybackSessions&) = delete;

  // Registers plan (under its playSessionId) for file and the profile
  // (blank: "default"), arms its idle and lifetime clocks and records
  // "playback_plan". Fails with kErrPlaybackShuttingDown after
  // stopPlaybackSessions, and with kErrTooManyPlaybackSessions when the
  // profile holds maxPerProfile sessions; nothing is registered then.
  base::Error registerPlaybackSession(const playbackPlan& plan, const core::File& file,
                                      std::string_view profileId);
  // The session of sessionId when its plan plays entityId and it belongs to
  // profileId (blank: "default"); null for an unknown session and for any
  // mismatch alike.
  std::shared_ptr<playbackSession> lookup(std::string_view sessionId, std::string_view entityId,
                                          std::string_view profileId) const;
  // Renews the session's activity unless it is stopped; null does nothing.
  void touchPlaybackSession(const std::shared_ptr<playbackSession>& s);
  // Counts a transcoder process of s; fails with kErrPlaybackShuttingDown,
  // or the session context's error once it ended. Each success is paired
  // with exactly one finishPlaybackProcess.
  base::Error beginPlaybackProcess(const std::shared_ptr<playbackSession>& s);
  void finishPlaybackProcess(const std::shared_ptr<playbackSession>& s, const base::Error& err);
  // Takes the session out of the registry and ends it with reason; returns
  // once its process ended or the waits ran out. Nothing for an unknown id.
  void stopPlaybackSession(const std::string& sessionId, std::string_view reason);
  // Stops every session with "server_shutdown" and closes the registry;
  // waits at most shutdownWait for the processes. Later calls do nothing.
  void stopPlaybackSessions();
  bool playbackIsClosed() const;
  // The registered sessions.
  std::size_t size() const;

 private:
  explicit PlaybackSessions(PlaybackSessionsOptions opts);
  void armIdleTimer(const std::shared_ptr<playbackSession>& s, base::Duration after);
  void idleCheck(const std::string& sessionId);
  void event(std::string_view kind, bool urgent, base::JsonObject fields) const;

  const PlaybackSessionsOptions opts_;
  mutable std::mutex mu_;
  base::CancelableContext root_ = base::WithCancel(base::Context::Background());  // guarded by mu_
  std::map<std::string, std::shared_ptr<playbackSession>, std::less<>> sessions_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  base::WaitGroup processes_;  // raised only under mu_ while open
};

}  // namespace orvane::playback
