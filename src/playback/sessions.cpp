// The playback session registry (see sessions.h).
#include "playback/sessions.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace orvane::playback {

const base::Error kErrPlaybackShuttingDown =
    base::Error::Sentinel("playback service is shutting down");
const base::Error kErrTooManyPlaybackSessions = base::Error::Sentinel("too many playback sessions");
const base::Error kErrPlaybackBusy = base::Error::Sentinel("playback transcoding is at capacity");

namespace {

// Registration, lookup and generatedSessionsFor all pass the profile through here, so their
// comparisons agree: "  " becomes "default" and " kids " becomes "kids".
std::string profileOrDefault(std::string_view profileId) {
  std::string_view p = base::TrimSpace(profileId);
  return p.empty() ? std::string("default") : std::string(p);
}

// A record in its JSON form, as a value for an event's fields.
template <typename T>
base::JsonValue sessionJsonOf(const T& v) {
  // Goes through the JSON text and parses it back; text that does not parse gives a default value,
  // so an event field never makes a registration fail.
  auto parsed = base::ParseJson(base::ToJSON(v));
  return parsed ? *parsed : base::JsonValue();
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const playbackSessionStatus& v) {
  w.BeginObject();
  w.Member("playSessionId", v.playSessionId);
  w.Member("entityId", v.entityId);
  w.Member("profileId", v.profileId);
  w.Member("mediaType", v.mediaType);
  w.Member("playMethod", v.playMethod);
  w.Member("protocol", v.protocol);
  w.Member("state", v.state);
  w.Member("createdAt", v.createdAt);
  w.Member("lastActivity", v.lastActivity);
  w.MemberOmitEmpty("stopReason", v.stopReason);
  w.MemberOmitEmpty("error", v.error);
  w.MemberOmitEmpty("stderrTail", v.stderrTail);
  w.EndObject();
}

// --- playbackSession ---

std::string playbackSession::state() const {
  std::lock_guard lk(mu);
  return state_;
}

void playbackSession::setState(std::string_view state) {
  std::lock_guard lk(mu);
  // "stopped" is final: a transcoder thread that reports "running" just after a stop must not
  // bring the session back to life.
  if (state_ != kStateStopped) state_ = std::string(state);
}

void playbackSession::setOutputDir(std::string dir) {
  std::lock_guard lk(mu);
  outputDir_ = std::move(dir);
}

void playbackSession::attachProcess(std::function<void()> kill) {
  std::lock_guard lk(mu);
  command_ = std::move(kill);
}

void playbackSession::setCleanup(std::function<void()> cleanup) {
  std::lock_guard lk(mu);
  cleanup_ = std::move(cleanup);
}

void playbackSession::appendStderr(std::string_view bytes) {
  std::lock_guard lk(stderrMu_);
  // The start of the output is kept and the rest dropped: with 65,530 bytes held, a 10-byte write
  // adds its first 6, and later writes add nothing.
  if (stderr_.size() >= kStderrLimit) return;
  stderr_.append(bytes.substr(0, kStderrLimit - stderr_.size()));
}

base::Error playbackSession::err() const {
  std::lock_guard lk(mu);
  return err_;
}

std::string playbackSession::stderrText() const {
  std::lock_guard lk(stderrMu_);
  return stderr_;
}

std::string playbackSession::outputDir() const {
  std::lock_guard lk(mu);
  return outputDir_;
}

void playbackSession::replaceStderr(std::string_view bytes) {
  std::lock_guard lk(stderrMu_);
  stderr_.assign(bytes.substr(0, kStderrLimit));
}

bool playbackSession::moveState(std::string_view from, std::string_view to) {
  std::lock_guard lk(mu);
  // Comparing and setting under one lock keeps a concurrent stop from being overwritten: a move
  // from "starting" to "running" fails once the state is "stopped".
  if (state_ != from) return false;
  state_ = std::string(to);
  return true;
}

std::shared_ptr<playbackSession::startAttempt> playbackSession::startAttemptFor(bool* first) {
  std::lock_guard lk(mu);
  *first = attempt_ == nullptr;
  // The attempt stays in place after it settles, so later requests share its outcome instead of
  // starting again; only refuseStart clears it.
  if (*first) attempt_ = std::make_shared<startAttempt>();
  return attempt_;
}

void playbackSession::refuseStart(const std::shared_ptr<startAttempt>& attempt,
                                  const base::Error& err) {
  {
    std::lock_guard lk(mu);
    attempt->refused = err;
    // Cleared only when it is still the current attempt, so that a late refusal cannot discard a
    // newer one.
    if (attempt_ == attempt) attempt_ = nullptr;
  }
  // The result is written before ready ends, so a woken waiter finds it. The cancel comes after
  // the lock is released, because whatever it wakes may need mu.
  attempt->ready.cancel();
}

void playbackSession::settleStart(const std::shared_ptr<startAttempt>& attempt,
                                  const base::Error& err) {
  {
    std::lock_guard lk(mu);
    attempt->err = err;
  }
  attempt->ready.cancel();
}

// Notes whether a process is attached, then cancels the context, whose watch stops the session
// through the registry. That stop turns "failed" into "stopped" but leaves err_, so playbackStatus
// can still report the message.
void playbackSession::failStart(const base::Error& err) {
  std::function<void()> cleanup;
  bool tracked = false;
  {
    std::lock_guard lk(mu);
    if (state_ != kStateStopped) {
      state_ = std::string(kStateFailed);
      err_ = err;
    }
    tracked = static_cast<bool>(command_);
    // Taken out under the lock, so that the stop set off by cancel_ finds no clean-up left and it
    // runs once.
    if (!tracked) cleanup.swap(cleanup_);
  }
  if (cancel_) cancel_();
  if (!tracked) {
    if (cleanup) cleanup();
    done_.cancel();
  }
}

void playbackSession::noteFetchedSegment(int64_t n) {
  int64_t seen = lastFetched_.load();
  // Keeps the highest number under concurrent calls. A failed exchange reloads seen: with 5 stored
  // and n = 8, another thread storing 9 makes the exchange fail, and the loop ends with 9 kept.
  while (n > seen && !lastFetched_.compare_exchange_weak(seen, n)) {
  }
}

int64_t playbackSession::lastFetchedSegment() const { return lastFetched_.load(); }

bool playbackSession::claimAudioStream() {
  std::lock_guard lk(mu);
  if (streamClaimed_) return false;
  streamClaimed_ = true;
  return true;
}

playbackSessionStatus playbackStatus(const playbackSession& s) {
  playbackSessionStatus st;
  {
    std::lock_guard lk(s.mu);
    st.playSessionId = s.plan_.playSessionId;
    st.entityId = s.plan_.entityId;
    st.profileId = s.profileId_;
    st.mediaType = s.plan_.mediaType;
    st.playMethod = s.plan_.playMethod;
    st.protocol = s.plan_.protocol;
    st.state = s.state_;
    st.createdAt = s.createdAt_;
    st.lastActivity = s.lastActivity_;
    st.stopReason = s.stopReason_;
    if (s.err_) st.error = s.err_.message();
  }
  // The error output has its own lock, taken after mu is released, so a process writing its output
  // does not hold up state changes. The tail may therefore be slightly newer than the state.
  std::lock_guard lk(s.stderrMu_);
  st.stderrTail = std::string(base::TrimSpace(s.stderr_));
  return st;
}

// --- PlaybackSessions ---

std::shared_ptr<PlaybackSessions> PlaybackSessions::New(PlaybackSessionsOptions opts) {
  return std::shared_ptr<PlaybackSessions>(new PlaybackSessions(std::move(opts)));
}

PlaybackSessions::PlaybackSessions(PlaybackSessionsOptions opts) : opts_(std::move(opts)) {}

PlaybackSessions::~PlaybackSessions() {
  // Timers hold the registry weakly, so none can reach it any more; what
  // is left are the sessions' own clocks and contexts.
  std::map<std::string, std::shared_ptr<playbackSession>, std::less<>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(sessions_);
  }
  // This only detaches the clocks and watches; killing processes and removing output folders is
  // the work of stopPlaybackSession.
  for (auto& [id, s] : left) {
    std::lock_guard slk(s->mu);
    if (s->idleTimer_) s->idleTimer_->Stop();
    if (s->lifetimeTimer_) s->lifetimeTimer_->Stop();
    if (s->stopWatch_) s->stopWatch_();
  }
  root_.cancel();
}

// Called with no lock held, so a recorder may call back into the registry.
void PlaybackSessions::event(std::string_view kind, bool urgent, base::JsonObject fields) const {
  if (opts_.streamEvent) opts_.streamEvent(kind, urgent, std::move(fields));
}

base::Error PlaybackSessions::registerPlaybackSession(const playbackPlan& plan,
                                                      const core::File& file,
                                                      std::string_view profileId,
                                                      std::string_view userId, bool owner) {
  const base::Time now = opts_.clock->Now().UTC();
  auto s = std::make_shared<playbackSession>();
  s->plan_ = plan;
  s->file_ = file;
  s->profileId_ = profileOrDefault(profileId);
  s->userId_ = std::string(userId);
  s->owner_ = owner;
  s->createdAt_ = now;
  s->lastActivity_ = now;
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the insertion: a session is either in the map when
    // stopPlaybackSessions collects the ids, or it is refused here.
    if (closed_) return kErrPlaybackShuttingDown;
    std::size_t held = 0;
    for (const auto& [id, other] : sessions_) {
      if (other->profileId_ == s->profileId_) ++held;
    }
    // Counted before the new session is added: with a cap of 64, the 64th is accepted and the 65th
    // refused. Both refusals return before any context or timer exists, so there is nothing to
    // undo.
    if (held >= opts_.maxPerProfile) return kErrTooManyPlaybackSessions;
    // A child of the root context, so that one cancel of root_ at shutdown reaches every
    // registered session.
    auto child = base::WithCancel(root_.ctx);
    s->ctx_ = child.ctx;
    s->cancel_ = child.cancel;
    // The clocks are armed before the session is visible: nothing else can
    // reach its lock yet.
    std::weak_ptr<PlaybackSessions> weak = weak_from_this();
    const std::string id = plan.playSessionId;
    armIdleTimer(s, opts_.idleLimit);
    // The session owns this timer, so the function holds it weakly; a strong pointer would form a
    // cycle.
    s->lifetimeTimer_ = opts_.clock->AfterFunc(opts_.lifetime, [weak = std::weak_ptr(s)] {
      auto session = weak.lock();
      if (!session) return;
      {
        std::lock_guard slk(session->mu);
        // Set before the cancel, so that whoever sees the ended context can tell an expired
        // lifetime from an ordinary cancellation.
        session->lifetimeExpired_ = true;
      }
      // Outside the session's lock, since the cancel leads to stopPlaybackSession, which takes
      // that lock itself.
      session->cancel_();
    });
    // Turns the end of the context into a stop. The function takes mu_, so a session's context
    // must not be cancelled while mu_ is held.
    s->stopWatch_ = s->ctx_.AfterFunc([weak, id] {
      auto self = weak.lock();
      if (!self) return;
      self->stopPlaybackSession(id, self->playbackIsClosed() ? kStopShutdown : kStopLifetime);
    });
    sessions_[id] = s;
  }

  base::JsonObject fields;
  fields["entity"] = plan.entityId;
  fields["session"] = plan.playSessionId;
  fields["device"] = plan.deviceId;
  fields["deviceProfile"] = plan.deviceProfileId;
  fields["media"] = plan.mediaType;
  fields["method"] = plan.playMethod;
  fields["protocol"] = plan.protocol;
  fields["generated"] = plan.generated;
  fields["startPosition"] = plan.startPositionSec;
  fields["duration"] = plan.durationSec;
  fields["selection"] = sessionJsonOf(plan.selection);
  fields["source"] = sessionJsonOf(plan.source);
  fields["output"] = sessionJsonOf(plan.output);
  base::JsonArray reasons;
  for (const auto& r : plan.reasons) reasons.push_back(sessionJsonOf(r));
  fields["reasons"] = std::move(reasons);
  event("playback_plan", false, std::move(fields));
  return {};
}

// Called with s->mu held or before s is visible.
void PlaybackSessions::armIdleTimer(const std::shared_ptr<playbackSession>& s,
                                    base::Duration after) {
  if (s->idleTimer_) s->idleTimer_->Stop();
  std::weak_ptr<PlaybackSessions> weak = weak_from_this();
  // Carries the id rather than the session: idleCheck looks it up again, and a timer that fires
  // after a stop finds nothing to do.
  s->idleTimer_ = opts_.clock->AfterFunc(after, [weak, id = s->plan_.playSessionId] {
    if (auto self = weak.lock()) self->idleCheck(id);
  });
}

// The idle timer fired: a renewal moves lastActivity without re-arming the
// timer (a player's range requests come many times a second), so the timer
// is armed again for the rest of the idle limit when the session was renewed
// since it was armed, and the session stops once the limit has passed.
void PlaybackSessions::idleCheck(const std::string& sessionId) {
  std::shared_ptr<playbackSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  {
    std::lock_guard slk(s->mu);
    const base::Duration idle = opts_.clock->Now().Sub(s->lastActivity_);
    if (idle < opts_.idleLimit) {
      // With a 90 s limit, a session registered at 0 s and last renewed at 60 s is checked at 90
      // s. It has been idle for 30 s, so the timer is armed for 60 s more and fires at 150 s, just
      // 90 s after the renewal.
      armIdleTimer(s, opts_.idleLimit - idle);
      return;
    }
  }
  stopPlaybackSession(sessionId, kStopIdle);
}

std::shared_ptr<playbackSession> PlaybackSessions::lookup(std::string_view sessionId,
                                                          std::string_view entityId,
                                                          std::string_view profileId) const {
  std::shared_ptr<playbackSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return nullptr;
    s = it->second;
  }
  // The plan and profile are fixed at registration.
  if (s->plan_.entityId != entityId || s->profileId_ != profileOrDefault(profileId)) {
    return nullptr;
  }
  // The caller shares ownership, so the session stays valid after a stop removes it from the map,
  // but it may by then be "stopped".
  return s;
}

void PlaybackSessions::touchPlaybackSession(const std::shared_ptr<playbackSession>& s) {
  if (!s) return;
  std::lock_guard slk(s->mu);
  if (s->state_ == kStateStopped) return;
  s->lastActivity_ = opts_.clock->Now().UTC();
}

// All checks and the counting run under one hold of mu_, so two starts cannot both take the last
// place. The session's mu is taken inside mu_ here; code holding a session's mu must not then take
// mu_, or the two could deadlock.
base::Error PlaybackSessions::beginPlaybackProcess(const std::shared_ptr<playbackSession>& s) {
  std::lock_guard lk(mu_);
  if (closed_) return kErrPlaybackShuttingDown;
  if (s->ctx_.Done()) {
    bool expired = false;
    {
      std::lock_guard slk(s->mu);
      expired = s->lifetimeExpired_;
    }
    // The lifetime ends through a plain cancel, so the context's own error would not show the
    // expiry; the flag turns it into a deadline error.
    return expired ? base::kErrDeadlineExceeded : s->ctx_.Err();
  }
  if (opts_.maxProcesses > 0 && running_ >= opts_.maxProcesses) {
    return base::wrapf(kErrPlaybackBusy, "{}: {} transcodes running", kErrPlaybackBusy.message(),
                       running_);
  }
  const std::string& holder = s->userId_;
  if (opts_.maxProcesses > 0 && !s->owner_ && !holder.empty()) {
    // A member's share: half the processes, at least one. The owner is
    // never held to it.
    const std::size_t share = std::max<std::size_t>(1, opts_.maxProcesses / 2);
    if (auto it = runningBy_.find(holder); it != runningBy_.end() && it->second >= share) {
      return base::wrapf(kErrPlaybackBusy, "{}: this user's share of {} transcodes is in use",
                         kErrPlaybackBusy.message(), share);
    }
    // With a cap of 4, 3 running and none of them the owner's, a member is refused; once the owner
    // runs one, the fourth place is open. A cap of 1 is exempt, since otherwise no member could
    // ever start.
    if (opts_.maxProcesses >= 2 && ownerRunning_ == 0 && running_ + 1 >= opts_.maxProcesses) {
      return base::wrapf(kErrPlaybackBusy, "{}: the last transcode is kept for the owner",
                         kErrPlaybackBusy.message());
    }
  }
  if (opts_.freeSpace) {
    // Asked under mu_ so that two starts cannot both pass on the same
    // figure; the call is one statfs.
    if (auto free = opts_.freeSpace(); free && *free < kPlaybackMinFreeBytes) {
      return base::wrapf(kErrPlaybackBusy, "{}: less than 2 GiB free in the media cache",
                         kErrPlaybackBusy.message());
    }
  }
  // Counted only after every check has passed, so a refusal leaves no counter to restore.
  // finishPlaybackProcess lowers the same counters.
  ++running_;
  if (!holder.empty()) ++runningBy_[holder];
  if (s->owner_) ++ownerRunning_;
  processes_.Add();
  return {};
}

void PlaybackSessions::finishPlaybackProcess(const std::shared_ptr<playbackSession>& s,
                                             const base::Error& err) {
  std::function<void()> cleanup;
  std::string state;
  {
    std::lock_guard slk(s->mu);
    // Cleared so that a stop arriving from now on does not try to kill a process that has ended.
    s->command_ = nullptr;
    // A session already stopped keeps that state whatever the process returned, because being
    // cancelled by the stop often makes it end with an error.
    if (s->state_ != kStateStopped) {
      // An ended context counts as a cancellation, even if the process reported some other error,
      // except after an expired lifetime, where such an error makes the session "failed".
      const bool cancelled =
          base::Is(err, base::kErrCanceled) || (s->ctx_.Done() && !s->lifetimeExpired_);
      if (!err) {
        s->state_ = std::string(kStateFinished);
      } else if (cancelled) {
        s->state_ = std::string(kStateStopped);
      } else {
        s->state_ = std::string(kStateFailed);
        s->err_ = err;
      }
    }
    cleanup.swap(s->cleanup_);
    state = s->state_;
  }
  // The inputs are released before done_ ends, so whoever waits on done finds them gone.
  if (cleanup) cleanup();
  s->done_.cancel();
  {
    std::lock_guard lk(mu_);
    if (running_ > 0) --running_;
    if (auto it = runningBy_.find(s->userId_); it != runningBy_.end()) {
      // A user's entry goes away at zero, so the map holds only users with a process running.
      if (--it->second == 0) runningBy_.erase(it);
    }
    if (s->owner_ && ownerRunning_ > 0) --ownerRunning_;
  }
  // Comes after the counters are lowered, so a shutdown that has waited for every process also
  // finds runningProcesses at zero.
  processes_.Done();
  base::JsonObject fields;
  fields["entity"] = s->plan_.entityId;
  fields["session"] = s->plan_.playSessionId;
  fields["media"] = s->plan_.mediaType;
  fields["method"] = s->plan_.playMethod;
  fields["state"] = state;
  event("playback_session_end", state == kStateFailed, std::move(fields));
}

void PlaybackSessions::stopPlaybackSession(const std::string& sessionId, std::string_view reason) {
  std::shared_ptr<playbackSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    // Removal under mu_ decides who performs the stop: of two concurrent calls, one takes the
    // session and the other returns at once, without waiting for the process.
    sessions_.erase(it);
  }
  std::function<void()> kill, cleanup;
  std::string outputDir;
  {
    std::lock_guard slk(s->mu);
    if (s->idleTimer_) s->idleTimer_->Stop();
    if (s->lifetimeTimer_) s->lifetimeTimer_->Stop();
    s->state_ = std::string(kStateStopped);
    s->stopReason_ = std::string(reason);
    // Copied, not taken: the process is still attached until finishPlaybackProcess clears it.
    kill = s->command_;
    outputDir = s->outputDir_;
    cleanup.swap(s->cleanup_);
  }
  // Cancelled outside the lock: the context's own watch (a no-op by now,
  // the session being out of the registry) runs on this thread.
  s->cancel_();
  if (kill) {
    // Every input of the process releases itself when the context ends;
    // the clean-up is dropped so that the process's end does not run it
    // twice.
    if (!s->done_.ctx.WaitFor(opts_.stopWait)) {
      kill();
      if (!s->done_.ctx.WaitFor(opts_.killWait)) {
        base::Logf("playback session {} did not exit after kill", sessionId);
      }
    }
  } else {
    if (cleanup) cleanup();
    // No process will end this session, so done_ is closed here; otherwise finishPlaybackProcess
    // does it.
    s->done_.cancel();
  }
  // Comes after the waits, so that a process that ended in time is no longer writing into the
  // folder being removed.
  if (!outputDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(outputDir, ec);  // a failure is ignored
  }
  base::JsonObject fields;
  fields["entity"] = s->plan_.entityId;
  fields["session"] = s->plan_.playSessionId;
  fields["reason"] = std::string(reason);
  event("playback_session_stop", false, std::move(fields));
}

void PlaybackSessions::stopPlaybackSessions() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Set before the root is cancelled, because the watches read it to choose their stop reason,
    // and beginPlaybackProcess to refuse new processes.
    closed_ = true;
    // The ids are copied because each stop takes mu_ and erases from the map, which would deadlock
    // or break the iteration here.
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  // Cancelled outside the lock: each session's watch stops it at once, on
  // this thread, with "server_shutdown".
  root_.cancel();
  // Ids that a watch has already stopped are unknown by now and are skipped; this pass covers
  // those still registered.
  for (const auto& id : ids) stopPlaybackSession(id, kStopShutdown);
  if (!processes_.WaitFor(opts_.shutdownWait)) {
    base::Logf("playback shutdown timed out waiting for FFmpeg sessions");
  }
}

bool PlaybackSessions::playbackIsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t PlaybackSessions::size() const {
  std::lock_guard lk(mu_);
  // A session leaves the map when its stop begins, so one whose process is still ending is missing
  // here but counted by runningProcesses.
  return sessions_.size();
}

std::vector<std::string> PlaybackSessions::generatedSessionsFor(std::string_view entityId,
                                                                std::string_view deviceId,
                                                                std::string_view deviceProfileId,
                                                                std::string_view profileId) const {
  const std::string profile = profileOrDefault(profileId);
  std::vector<std::string> out;
  // mu_ alone is enough: the loop reads only the plan and profile, which do not change after
  // registration.
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : sessions_) {
    const playbackPlan& p = s->plan_;
    if (p.generated && p.entityId == entityId && p.deviceId == deviceId &&
        p.deviceProfileId == deviceProfileId && s->profileId_ == profile) {
      out.push_back(id);
    }
  }
  // The ids are a snapshot in map order; one may be stopped before the caller uses it, which
  // stopPlaybackSession accepts as an unknown id.
  return out;
}

std::size_t PlaybackSessions::runningProcesses() const {
  std::lock_guard lk(mu_);
  // Lowered just after done_ ends, so a caller woken by done may briefly still see that process
  // counted.
  return running_;
}

}  // namespace orvane::playback
