// The generated audio stream of a playback session (see playback_audio.h).
#include "playback/playback_audio.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "media/probe.h"
#include "playback/audio_transcode.h"
#include "playback/transcode_errors.h"
#include "proc/process.h"

namespace orvane::playback {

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
  void stop() {
    std::shared_ptr<proc::ManagedChild> c;
    {
      std::lock_guard lk(mu);
      c = child.lock();
    }
    if (c) c->Stop();
  }
};

// ffmpeg's output on its way to the client. The child's watching thread
// puts chunks in and the request's thread writes them out, so a client that
// stops reading holds up only the request: a stop still reaches the watcher,
// which ends ffmpeg at once instead of after the write time-out.
class OutputPipe {
 public:
  // Waits while the pipe holds its bound; false once it was closed.
  bool put(std::string_view chunk) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || held_ < kMaxHeldBytes; });
    if (closed_) return false;
    held_ += chunk.size();
    chunks_.emplace_back(chunk);
    cv_.notify_all();
    return true;
  }
  // The output ended; what is held is still taken.
  void finish() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Nothing more goes in or comes out.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next chunk, waiting for one; nullopt once the output ended and was
  // all taken, or the pipe was closed.
  std::optional<std::string> take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ended_ || !chunks_.empty(); });
    if (closed_ || chunks_.empty()) return std::nullopt;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    held_ -= chunk.size();
    cv_.notify_all();
    return chunk;
  }

 private:
  // A few seconds of audio at any bitrate a profile asks for.
  static constexpr std::size_t kMaxHeldBytes = 256 * 1024;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;  // guarded by mu_
  std::size_t held_ = 0;            // guarded by mu_
  bool ended_ = false;              // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

// The process's end as the session is told of it, once: by the request
// when ffmpeg's output has all been written, or by the watcher as soon as
// ffmpeg exits when it was ended from outside, so that a stop does not wait
// for a client that no longer reads.
struct ProcessEnd {
  playback::PlaybackSessions* sessions = nullptr;
  std::shared_ptr<playback::playbackSession> session;
  base::Context request = base::Context::Background();
  std::atomic<bool> clientGone{false};
  std::atomic<bool> told{false};

  void finish(const base::Error& result) {
    if (!told.exchange(true)) sessions->finishPlaybackProcess(session, result);
  }
  // What a process ended from outside gives: the client leaving is a
  // cancellation; a stop or expiry of the session keeps ffmpeg's exit.
  base::Error endedFromOutside(const base::Error& exit) const {
    return clientGone.load() || request.Done() ? base::kErrCanceled : exit;
  }
};

// Ends the process context when the request is over, and with it the
// arrangement that the request's end cancels it.
struct ProcessScope {
  base::CancelableContext proc;
  std::function<bool()> stopWatch;
  ~ProcessScope() {
    if (stopWatch) stopWatch();
    proc.cancel();
  }
};

}  // namespace

void PlaybackAudio::serve(const AudioRequest& r, AudioAnswer& w,
                          const std::shared_ptr<playbackSession>& s) const {
  const std::string ffmpeg(base::TrimSpace(s_.ffmpeg));
  if (ffmpeg.empty()) {
    w.fail(501, "generated playback is unavailable because FFmpeg is not configured");
    return;
  }
  // Fixed at registration.
  const playback::playbackPlan& plan = s->plan();
  const std::string plannedFileId = s->file().id;

  const auto format = playback::playbackAudioFormat(plan);
  if (!format) {
    w.fail(422, "unsupported generated audio profile");
    return;
  }
  const ResolvedSource target = s_.resolve(r.ctx, plan.entityId, plannedFileId, r.allowed);
  if (target.status != 0) {
    w.fail(target.status, target.error);
    return;
  }
  if (target.file.id != plannedFileId) {
    w.fail(409, "playback source changed; request a new plan");
    return;
  }
  w.setHeader("Content-Type", format->contentType);
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("Accept-Ranges", "none");

  if (r.head) {
    if (base::Error err = s_.verifySource(r.ctx, target.path)) {
      w.fail(502, playback::playbackSourceUnavailable(err).message());
      return;
    }
    w.writeHeader(200);
    return;
  }

  auto input = s_.input(s->context(), target.path, target.file);
  if (!input) {
    w.fail(502, input.error().message());
    return;
  }
  if (!s->claimAudioStream()) {
    input->Close();
    w.fail(409, "generated audio stream is already active");
    return;
  }

  ProcessScope scope{.proc = base::WithCancel(s->context()), .stopWatch = {}};
  scope.stopWatch = r.ctx.AfterFunc(scope.proc.cancel);

  auto args = playback::playbackAudioArgs(*input, format->encoder, format->outputFormat, plan);
  if (!args) {
    input->Close();
    w.fail(502, args.error().message());
    return;
  }
  // The response's bytes are ffmpeg's output, handed over by the child's
  // watching thread and written by this one; the first sends the status.
  // The process context's end (the client left, the session stopped)
  // closes the pipe, which lets a watcher waiting on a full pipe go.
  auto pipe = std::make_shared<OutputPipe>();
  const std::function<bool()> pipeWatch = scope.proc.ctx.AfterFunc([pipe] { pipe->close(); });
  proc::ManagedSpec spec;
  spec.spawn.path = ffmpeg;
  spec.spawn.args = std::move(*args);
  spec.spawn.passEnv = media::ffmpegPassEnv();
  spec.onStdout = [pipe](std::string_view chunk) {
    return pipe->put(chunk) ? base::Error() : base::kErrCanceled;
  };
  auto end = std::make_shared<ProcessEnd>();
  end->sessions = s_.sessions;
  end->session = s;
  end->request = r.ctx;
  spec.onExit = [pipe, end, proc = scope.proc.ctx](const base::Error& exit) {
    pipe->finish();
    if (proc.Done()) end->finish(end->endedFromOutside(exit));
  };

  if (base::Error refused = s_.sessions->beginPlaybackProcess(s)) {
    input->Close();
    w.setHeader("Retry-After", "5");
    w.fail(503, refused.message());
    return;
  }
  auto slot = std::make_shared<ChildSlot>();
  s->attachProcess([slot] { slot->stop(); });
  s->setCleanup(input->cleanup);
  s->setState(playback::kStateRunning);

  auto started = proc::ManagedChild::Start(scope.proc.ctx, std::move(spec));
  if (!started) {
    const base::Error err = started.error();
    end->finish(err);
    base::Logf("playback audio {}: ffmpeg did not start: {}", plan.playSessionId, err.message());
    w.fail(502, playback::playbackProcessError(err, "").message());
    return;
  }
  std::shared_ptr<proc::ManagedChild> child = std::move(*started);
  slot->set(child);

  while (std::optional<std::string> chunk = pipe->take()) {
    if (base::Error err = w.write(*chunk)) {
      end->clientGone = true;
      pipe->close();
      scope.proc.cancel();
      break;
    }
  }
  const base::Error exit = child->Wait();
  if (pipeWatch) pipeWatch();
  const std::string errText = input->redact(child->stderrText());
  s->appendStderr(errText);
  const bool produced = w.headerWritten();
  // Ended from outside: the client left or the session was stopped.
  const bool ended = scope.proc.ctx.Done();
  base::Error result = exit;
  if (ended) {
    // The client leaving is a cancellation, so the session ends "stopped".
    result = end->endedFromOutside(exit);
  } else if (!exit && !produced) {
    result = base::Error::New("FFmpeg exited before producing audio");
  }
  end->finish(result);
  if (result && !ended) {
    base::Logf("playback audio {}: {}", plan.playSessionId,
               playback::playbackProcessError(result, errText).message());
  }
  if (!produced && !base::Is(result, base::kErrCanceled)) {
    w.fail(502, playback::playbackProcessError(result, errText).message());
  }
}

}  // namespace orvane::playback
