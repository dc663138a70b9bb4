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
// The transcoder processes are shared fairly between the household's users:
// a member may hold at most half of maxProcesses (at least one), and while
// the owner holds none, the last free process stays for the owner. A
// session registered without a user is held to the overall cap only.
//
// Thread safety: every call is safe from any thread. mu_ guards the
// registry's fields; each session's mu guards the session. The two are never
// held together, and no lock is held while a stop waits for a process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
// "playback transcoding is at capacity": a transcoder process was refused
// because the machine runs as many as it may or the media cache is short of
// space; the request may be tried again shortly (503 with Retry-After).
extern const base::Error kErrPlaybackBusy;

// The least free space of the media cache a new transcoder process needs.
inline constexpr uint64_t kPlaybackMinFreeBytes = uint64_t{2} << 30;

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
  // Who holds the session: the user, and whether that user is the owner.
  const std::string& userId() const { return userId_; }
  bool heldByOwner() const { return owner_; }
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

  // What the transcoders read back under the lock: the error the session
  // failed with, the captured error output, the output folder.
  base::Error err() const;
  std::string stderrText() const;
  std::string outputDir() const;
  // Replaces the captured error output (a process's own capture, read
  // again); cut to the first 65,536 bytes.
  void replaceStderr(std::string_view bytes);
  // Moves the state from `from` to `to`; any other state stays. True when
  // it moved.
  bool moveState(std::string_view from, std::string_view to);

  // One start-up of the session's generated output. Every asset request
  // waits on the attempt under way; ready closes when it has settled.
  struct startAttempt {
    base::CancelableContext ready = base::WithCancel(base::Context::Background());
    // Set when the start was refused for a while (kErrPlaybackBusy): the
    // session stays as it was and the next request starts a new attempt.
    base::Error refused;
    // The start-up's failure, kept with the attempt so that every waiter
    // learns it whatever the session's stop has made of its state since.
    base::Error err;
  };
  // The current attempt; *first is true for the one caller that must run
  // it (the first request, or the first after a refusal).
  std::shared_ptr<startAttempt> startAttemptFor(bool* first);
  // Settles attempt as refused with err and lets the next request retry.
  void refuseStart(const std::shared_ptr<startAttempt>& attempt, const base::Error& err);
  // Settles attempt with the start-up's outcome (empty: success).
  void settleStart(const std::shared_ptr<startAttempt>& attempt, const base::Error& err);
  // The start-up failed with err: the state becomes "failed" (unless the
  // session is "stopped") with err kept, and the session's context is
  // cancelled, which stops it. When no process is attached, the input's
  // clean-up runs and done closes here; otherwise the process's end does
  // both.
  void failStart(const base::Error& err);

  // The newest media segment number a client fetched (-1 before any), for
  // pacing a transcoder that has no input pacing of its own.
  void noteFetchedSegment(int64_t n);
  int64_t lastFetchedSegment() const;

 private:
  friend class PlaybackSessions;
  friend playbackSessionStatus playbackStatus(const playbackSession& s);
  static constexpr std::size_t kStderrLimit = 65536;

  playbackPlan plan_;
  core::File file_;
  std::string profileId_;
  std::string userId_;
  bool owner_ = false;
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
  std::shared_ptr<startAttempt> attempt_;  // guarded by mu
  std::atomic<int64_t> lastFetched_{-1};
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
  // Transcoder processes that may run at once across every session, shared
  // between the users as said above; 0: no cap.
  std::size_t maxProcesses = 0;
  // The free bytes of the media cache folder, asked before every process
  // (nullopt: unknown, not refused); empty: never asked.
  std::function<std::optional<uint64_t>()> freeSpace;
};

class PlaybackSessions : public std::enable_shared_from_this<PlaybackSessions> {
 public:
  // Timers hold the registry weakly, so it is always shared.
  static std::shared_ptr<PlaybackSessions> New(PlaybackSessionsOptions opts);
  ~PlaybackSessions();
  PlaybackSessions(const PlaybackSessions&) = delete;
  PlaybackSessions& operator=(const PlaybackSessions&) = delete;

  // Registers plan (under its playSessionId) for file, the profile (blank:
  // "default") and the user who holds it (blank: none; owner: the
  // household's owner), arms its idle and
  // lifetime clocks and records "playback_plan". Fails with
  // kErrPlaybackShuttingDown after stopPlaybackSessions, and with
  // kErrTooManyPlaybackSessions when the profile holds maxPerProfile
  // sessions; nothing is registered then.
  base::Error registerPlaybackSession(const playbackPlan& plan, const core::File& file,
                                      std::string_view profileId, std::string_view userId = "",
                                      bool owner = false);
  // The session of sessionId when its plan plays entityId and it belongs to
  // profileId (blank: "default"); null for an unknown session and for any
  // mismatch alike.
  std::shared_ptr<playbackSession> lookup(std::string_view sessionId, std::string_view entityId,
                                          std::string_view profileId) const;
  // Renews the session's activity unless it is stopped; null does nothing.
  void touchPlaybackSession(const std::shared_ptr<playbackSession>& s);
  // Counts a transcoder process of s; fails with kErrPlaybackShuttingDown,
  // the session context's error once it ended, or kErrPlaybackBusy when
  // maxProcesses run already, the session's member holds its share, the
  // last process is kept for the owner, or the media cache has less than
  // kPlaybackMinFreeBytes free. Each success is paired with exactly one
  // finishPlaybackProcess.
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
  // The generated sessions of entityId that profileId holds for the device
  // (its id and its device profile's id), by id.
  std::vector<std::string> generatedSessionsFor(std::string_view entityId,
                                                std::string_view deviceId,
                                                std::string_view deviceProfileId,
                                                std::string_view profileId) const;
  // Transcoder processes counted now.
  std::size_t runningProcesses() const;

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
  std::size_t running_ = 0;  // guarded by mu_
  // Counted processes by user (sessions with one), and the owner's;
  // guarded by mu_.
  std::map<std::string, std::size_t, std::less<>> runningBy_;
  std::size_t ownerRunning_ = 0;
  base::WaitGroup processes_;  // raised only under mu_ while open
};

}  // namespace orvane::playback
