/*
 * Answers a request for a session's generated audio by running ffmpeg on the planned source and
 * passing its output through as the response body. The checks come first, while a refusal can
 * still send its own status; then the session's audio stream is claimed and the process is begun,
 * run, waited for and finished. Two kinds of stop meet here: the end of the request or session
 * cancels the process context, and the session's own stop reaches the child through a slot they
 * share.
 */
#include "server/playback_audio.h"

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "playback/audio_transcode.h"
#include "playback/transcode_errors.h"
#include "proc/process.h"
#include "server/access_policy.h"
#include "server/reply.h"

namespace orvane::server {

namespace {

// The running ffmpeg as the session's stop reaches it: held weakly, so that
// a stop that comes after the request is over finds nothing.
struct ChildSlot {
  std::mutex mu;
  std::weak_ptr<proc::ManagedChild> child;  // guarded by mu

  void set(const std::shared_ptr<proc::ManagedChild>& c) {
    std::lock_guard lk(mu);
    child = c;
  }
  // The lock is held only while the strong reference is taken. Stop runs outside it, so a slow
  // stop cannot block set, and the reference keeps the child alive until Stop returns.
  void stop() {
    std::shared_ptr<proc::ManagedChild> c;
    {
      std::lock_guard lk(mu);
      c = child.lock();
    }
    if (c) c->Stop();
  }
};

// Ends the process context when the request is over, and with it the
// arrangement that the request's end cancels it.
struct ProcessScope {
  base::CancelableContext proc;
  std::function<bool()> stopWatch;
  ~ProcessScope() {
    // Empty when the scope ends before the watch was set.
    if (stopWatch) stopWatch();
    proc.cancel();
  }
};

}  // namespace

void PlaybackAudio::servePlaybackAudio(
    ResponseWriter& w, Request& r, const std::shared_ptr<playback::playbackSession>& s) const {
  const std::string ffmpeg(base::TrimSpace(s_.ffmpeg));
  if (ffmpeg.empty()) {
    writeErr(w, 501, "generated playback is unavailable because FFmpeg is not configured");
    return;
  }
  // Fixed at registration.
  const playback::playbackPlan& plan = s->plan();
  const std::string plannedFileId = s->file().id;

  const auto format = playback::playbackAudioFormat(plan);
  if (!format) {
    writeErr(w, 422, "unsupported generated audio profile");
    return;
  }
  std::map<std::string, bool> allowedLibraries;
  // Stays null when there is no policy or the policy covers all libraries; otherwise it points at
  // the copy above.
  const std::map<std::string, bool>* allowed = nullptr;
  if (const auto policy = policyFromContext(r.ctx); policy && !policy->All) {
    allowedLibraries.insert(policy->allowed.begin(), policy->allowed.end());
    allowed = &allowedLibraries;
  }
  const StreamRoutes::StreamTarget target =
      s_.resolve(r.ctx, plan.entityId, plannedFileId, allowed);
  if (target.status != 0) {
    writeErr(w, target.status, target.error);
    return;
  }
  // The plan was made for one file. If the entity now resolves to another, the planned arguments
  // no longer describe the source.
  if (target.file.id != plannedFileId) {
    writeErr(w, 409, "playback source changed; request a new plan");
    return;
  }
  w.header().Set("Content-Type", format->contentType);
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Accept-Ranges", "none");

  // HEAD checks that the source can be reached, but neither claims the stream nor starts ffmpeg.
  if (r.method == "HEAD") {
    if (base::Error err = s_.inputs->verifyPlaybackSource(r.ctx, target.path)) {
      writeErr(w, 502, playback::playbackSourceUnavailable(err));
      return;
    }
    w.WriteHeader(200);
    return;
  }

  // Opened under the session's context, not the request's. Until setCleanup hands its cleanup to
  // the session, each early return below has to close it.
  auto input = s_.inputs->playbackFFmpegInput(s->context(), target.path, target.file);
  if (!input) {
    writeErr(w, 502, input.error());
    return;
  }
  if (!s->claimAudioStream()) {
    input->Close();
    writeErr(w, 409, "generated audio stream is already active");
    return;
  }

  // Derived from the session's context, with the request added by the watch, so the end of either
  // one cancels ffmpeg.
  ProcessScope scope{.proc = base::WithCancel(s->context()), .stopWatch = {}};
  scope.stopWatch = r.ctx.AfterFunc(scope.proc.cancel);

  auto args = playback::playbackAudioArgs(*input, format->encoder, format->outputFormat, plan);
  if (!args) {
    input->Close();
    writeErr(w, 502, args.error());
    return;
  }
  // The response's bytes are ffmpeg's output, written on the child's
  // watching thread while this one waits; the first one sends the status.
  std::atomic<bool> clientGone{false};
  proc::ManagedSpec spec;
  spec.spawn.path = ffmpeg;
  spec.spawn.args = std::move(*args);
  spec.onStdout = [&w, &clientGone, cancel = scope.proc.cancel](std::string_view chunk) {
    base::Error err = w.Write(chunk);
    if (!err) err = w.Flush();
    if (err) {
      // Set before the cancel, so that the code after Wait can tell a lost client from a stopped
      // session.
      clientGone = true;
      cancel();
    }
    return err;
  };

  if (base::Error refused = s_.sessions->beginPlaybackProcess(s)) {
    input->Close();
    w.header().Set("Retry-After", "5");
    writeErr(w, 503, refused);
    return;
  }
  auto slot = std::make_shared<ChildSlot>();
  s->attachProcess([slot] { slot->stop(); });
  s->setCleanup(input->cleanup);
  s->setState(playback::kStateRunning);

  auto started = proc::ManagedChild::Start(scope.proc.ctx, std::move(spec));
  if (!started) {
    const base::Error err = started.error();
    s_.sessions->finishPlaybackProcess(s, err);
    base::Logf("playback audio {}: ffmpeg did not start: {}", plan.playSessionId, err.message());
    writeErr(w, 502, playback::playbackProcessError(err, ""));
    return;
  }
  std::shared_ptr<proc::ManagedChild> child = std::move(*started);
  slot->set(child);

  const base::Error exit = child->Wait();
  const std::string errText = input->redact(child->stderrText());
  s->appendStderr(errText);
  const bool produced = w.headerWritten();
  // Ended from outside: the client left or the session was stopped.
  const bool ended = scope.proc.ctx.Done();
  base::Error result = exit;
  if (ended && (clientGone || r.ctx.Done())) {
    // The client left: a cancellation, so the session ends "stopped".
    result = base::kErrCanceled;
  } else if (!exit && !produced) {
    // A clean exit without a single byte would otherwise count as success and leave the request
    // unanswered.
    result = base::Error::New("FFmpeg exited before producing audio");
  }
  s_.sessions->finishPlaybackProcess(s, result);
  if (result && !ended) {
    base::Logf("playback audio {}: {}", plan.playSessionId,
               playback::playbackProcessError(result, errText).message());
  }
  // After the first chunk the status has been sent, so an error can be answered only while nothing
  // was written.
  if (!produced && !base::Is(result, base::kErrCanceled)) {
    writeErr(w, 502, playback::playbackProcessError(result, errText));
  }
}

}  // namespace orvane::server
