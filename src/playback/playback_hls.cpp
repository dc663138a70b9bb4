// The HLS transcoder of generated video sessions (see playback_hls.h).
#include "playback/playback_hls.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "media/probe.h"
#include "playback/hls.h"
#include "playback/transcode_errors.h"
#include "proc/process.h"

namespace orvane::playback {
namespace {

namespace fs = std::filesystem;
using playback::playbackSession;

// How often a watcher looks at its process and its session's end.
constexpr auto kWatchTick = std::chrono::milliseconds(50);

template <typename T>
base::JsonValue jsonOf(const T& v) {
  auto parsed = base::ParseJson(base::ToJSON(v));
  return parsed ? *parsed : base::JsonValue();
}

std::string valueAfter(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return "";
}

// The input text ffmpeg is given: a local file always as "file:<path>", so
// that no part of its name is read as an option or another protocol.
base::Result<std::string> inputText(const playback::TranscodeInput& in) {
  if (in.proxied) return in.input;
  return media::localFileInput(in.input);
}

// Empties the working folder: removed with everything in it, made again
// private to this user.
base::Error freshDir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return base::errorf("remove playback folder: {}", ec.message());
  fs::create_directories(dir, ec);
  if (ec) return base::errorf("create playback folder: {}", ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::errorf("create playback folder: {}", ec.message());
  return {};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool wholeFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

const base::Error kErrPlaybackSegmentGone =
    base::Error::Sentinel("playback segment was never written");

PlaybackHLS::PlaybackHLS(Services services) : s_(std::move(services)) {}

PlaybackHLS::~PlaybackHLS() { tasks_.JoinAll(); }

void PlaybackHLS::spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }

void PlaybackHLS::event(std::string_view kind, bool urgent, base::JsonObject fields) const {
  if (s_.streamEvent) s_.streamEvent(kind, urgent, std::move(fields));
}

std::string PlaybackHLS::workDirFor(std::string_view playSessionId) const {
  const std::string base = s_.mediaCacheDir != nullptr ? *s_.mediaCacheDir : std::string();
  return (fs::path(base) / ("playback-" + std::string(playSessionId))).string();
}

base::Error PlaybackHLS::ensurePlaybackHLS(const base::Context& ctx,
                                           const std::shared_ptr<playbackSession>& s) {
  bool first = false;
  auto attempt = s->startAttemptFor(&first);
  if (first) spawn([this, s, attempt] { runPlaybackHLS(s, attempt); });

  // The start-up always settles its attempt, also when the session stops
  // meanwhile, so the wait is for that alone.
  auto wait = base::WithTimeout(ctx, s_.settleWait);
  auto stopReady = attempt->ready.ctx.AfterFunc(wait.cancel);
  wait.ctx.Wait();
  stopReady();
  wait.cancel();

  if (attempt->ready.ctx.Done()) {
    // Written before ready closed.
    if (attempt->refused) return attempt->refused;
    if (attempt->err) return attempt->err;
    return playback::playbackHLSStartupResult(*s);
  }
  if (ctx.Done()) return ctx.Err();
  return base::Error::New("timed out waiting for the playback session to settle");
}

base::Error PlaybackHLS::awaitPlaybackSegment(const base::Context& ctx,
                                              const std::shared_ptr<playbackSession>& s,
                                              std::string_view asset) {
  const std::string path = (fs::path(s->outputDir()) / asset).string();
  auto budget = base::WithTimeout(ctx, s_.settleWait);
  base::Error err;
  while (!wholeFile(path)) {
    // Once no transcoder can run, the file is there or never will be.
    if (s->done().Done()) {
      if (!wholeFile(path)) err = kErrPlaybackSegmentGone;
      break;
    }
    if (budget.ctx.WaitFor(s_.poll)) {
      err = ctx.Done() ? ctx.Err() : base::Error::New("timed out waiting for the playback segment");
      break;
    }
  }
  budget.cancel();
  return err;
}

void PlaybackHLS::runPlaybackHLS(std::shared_ptr<playbackSession> s,
                                 std::shared_ptr<playbackSession::startAttempt> attempt) {
  base::Error err = startPlaybackHLS(s);
  if (base::Is(err, playback::kErrPlaybackBusy)) {
    // Nothing was started: the session waits for a later request.
    base::Logf("playback session {}: {}", s->plan().playSessionId, err.message());
    s->refuseStart(attempt, err);
    return;
  }
  // Waiters learn the outcome before the failure stops the session, which
  // may wait seconds for ffmpeg to go.
  s->settleStart(attempt, err);
  if (err) {
    // The whole error, ffmpeg's output tail included, goes to the console
    // log; the session keeps it for its owner.
    base::Logf("playback session {}: start-up failed: {}", s->plan().playSessionId, err.message());
    s->failStart(err);
  }
}

base::Error PlaybackHLS::startPlaybackHLS(const std::shared_ptr<playbackSession>& s) {
  // 1. and 2.
  const std::string ffmpeg(base::TrimSpace(s_.ffmpeg));
  if (ffmpeg.empty()) {
    return base::Error::New("generated playback is unavailable because FFmpeg is not configured");
  }
  playback::playbackPlan plan = s->plan();
  const std::string fileId = s->file().id;
  const base::Context& ctx = s->context();

  // 3. and 4. The entity's file as it is now.
  auto target = s_.resolve(ctx, plan.entityId, fileId, nullptr);
  if (target.status != 0) {
    return playback::playbackHTTPStatusError(target.status, base::Error::New(target.error));
  }
  if (target.file.id != fileId) {
    return base::Error::New("playback source changed; request a new plan");
  }

  // 5. and 6. The inputs.
  auto main = s_.input(ctx, target.path, target.file);
  if (!main) return playback::playbackSourceUnavailable(main.error());
  auto mainText = inputText(*main);
  if (!mainText) {
    main->Close();
    return playback::playbackSourceUnavailable(mainText.error());
  }
  playback::TranscodeInput external;
  if (!plan.externalAudioUri.empty()) {
    core::File f;
    f.id = fileId + "-external-audio";
    f.path = plan.externalAudioUri;
    auto ext = s_.input(ctx, plan.externalAudioUri, f);
    base::Result<std::string> extText =
        ext ? inputText(*ext) : base::Result<std::string>(ext.error());
    if (!extText) {
      if (ext) ext->Close();
      main->Close();
      return playback::playbackSourceUnavailable(
          base::wrapf(extText.error(), "external audio: {}", extText.error().message()));
    }
    external = std::move(*ext);
    plan.externalAudioInput = std::move(*extText);
  }
  const playback::TranscodeInput mainIn = *main;
  // Released in the reverse order of opening.
  auto cleanup = [external, mainIn] {
    external.Close();
    mainIn.Close();
  };
  auto redact = [external, mainIn](std::string_view text) {
    return external.redact(mainIn.redact(text));
  };

  // 7. and 8. The folder, then the registry's count.
  const std::string dir = workDirFor(plan.playSessionId);
  if (auto err = freshDir(dir)) {
    cleanup();
    return err;
  }
  if (auto err = s_.sessions->beginPlaybackProcess(s)) {
    cleanup();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return err;
  }
  // 9. From here the session owns the clean-up.
  s->setState(playback::kStateStarting);
  s->setCleanup(cleanup);
  s->setOutputDir(dir);

  playback::hlsEncoderChoice choice;
  if (s_.encoding != nullptr) {
    choice.caps = s_.encoding->capabilities(ctx);
    choice.preferredEncoder = s_.encoding->preferredEncoder(ctx);
  } else {
    choice.preferredEncoder = std::string(playback::kSoftwareVideoEncoder);
  }
  const bool paced = s_.pacing && !choice.caps.readrateInitialBurst;
  const std::string playlist = (fs::path(dir) / playback::kPlaybackPlaylistName).string();
  const int startSegments = playback::playbackStartSegments(plan.deviceProfileId);
  const auto deadline = std::chrono::steady_clock::now() + s_.startupBudget;

  // 10. to 13. One run, and the one retry with libx264 when a hardware
  // encoder failed to start or exited before the playlist.
  bool watching = false;  // a watcher owns the process's end
  base::Error finishCause;
  auto attempt = [&](const std::vector<std::string>& args) -> playback::EncodeAttempt {
    auto child = startPlaybackCommand(s, args, plan);
    if (!child) {
      finishCause = child.error();
      return {playback::playbackProcessError(child.error(), s->stderrText()), true};
    }
    while (true) {
      if (playback::playbackManifestReady(playlist, startSegments)) {
        s->moveState(playback::kStateStarting, playback::kStateRunning);
        s_.sessions->touchPlaybackSession(s);
        startWatcher(s, *child, redact, paced);
        watching = true;
        return {};
      }
      if (ctx.Done()) {
        startWatcher(s, *child, redact, paced);
        watching = true;
        return {ctx.Err(), false};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        // The failure cancels the session's context, which stops ffmpeg.
        startWatcher(s, *child, redact, paced);
        watching = true;
        return {base::Error::New("timed out waiting for FFmpeg to produce a playback manifest"),
                false};
      }
      auto exit = (*child)->WaitFor(s_.poll);
      if (!exit) continue;
      s->replaceStderr(redact((*child)->stderrText()));
      if (playback::playbackManifestReady(playlist, startSegments)) {
        s->moveState(playback::kStateStarting, playback::kStateRunning);
        startWatcher(s, *child, redact, paced);
        watching = true;
        return {};
      }
      finishCause = *exit ? *exit : base::Error::New("FFmpeg exited before producing a manifest");
      return {playback::playbackProcessError(finishCause, s->stderrText()), true};
    }
  };
  auto build = [&](std::string_view forced) {
    return playback::playbackHLSArgsWithVideoEncoder(choice, *mainText, dir, forced, plan);
  };
  base::Error folderErr;
  auto onFallback = [&](const base::Error&, const std::vector<std::string>& args) {
    // The event names the failure without ffmpeg's output, which may name
    // the server's paths and reaches only the console and the owner.
    recordPlaybackHardwareFallback(finishCause, args, plan);
    folderErr = freshDir(dir);
    s->replaceStderr("");
  };
  base::Error err = playback::attemptWithSoftwareFallback(
      build,
      [&](const std::vector<std::string>& args) -> playback::EncodeAttempt {
        if (folderErr) {
          finishCause = folderErr;
          return {folderErr, false};
        }
        return attempt(args);
      },
      onFallback);
  if (err && !watching) s_.sessions->finishPlaybackProcess(s, finishCause);
  return err;
}

base::Result<std::shared_ptr<proc::ManagedChild>> PlaybackHLS::startPlaybackCommand(
    const std::shared_ptr<playbackSession>& s, const std::vector<std::string>& args,
    const playback::playbackPlan& plan) {
  base::JsonObject fields;
  fields["entity"] = plan.entityId;
  fields["session"] = plan.playSessionId;
  fields["method"] = plan.playMethod;
  fields["encoder"] = valueAfter(args, "-c:v");
  fields["decoder"] = valueAfter(args, "-hwaccel");
  fields["selection"] = jsonOf(plan.selection);
  fields["output"] = jsonOf(plan.output);
  event("playback_process_start", false, std::move(fields));

  proc::ManagedSpec spec;
  spec.spawn.path = std::string(base::TrimSpace(s_.ffmpeg));
  spec.spawn.args = args;
  spec.spawn.passEnv = media::ffmpegPassEnv();
  auto started = proc::ManagedChild::Start(s->context(), std::move(spec));
  if (!started) return started.error();
  std::shared_ptr<proc::ManagedChild> child = std::move(*started);
  s->attachProcess([child] { child->Stop(); });
  return child;
}

void PlaybackHLS::recordPlaybackHardwareFallback(const base::Error& cause,
                                                 const std::vector<std::string>& args,
                                                 const playback::playbackPlan& plan) {
  base::JsonObject fields;
  fields["entity"] = plan.entityId;
  fields["session"] = plan.playSessionId;
  fields["cause"] = cause ? cause.message() : std::string();
  fields["encoder"] = valueAfter(args, "-c:v");
  event("playback_hardware_fallback", true, std::move(fields));
}

void PlaybackHLS::startWatcher(const std::shared_ptr<playbackSession>& s,
                               std::shared_ptr<proc::ManagedChild> child,
                               std::function<std::string(std::string_view)> redact, bool paced) {
  spawn([this, s, child = std::move(child), redact = std::move(redact), paced] {
    const std::string playlist =
        (fs::path(s->outputDir()) / playback::kPlaybackPlaylistName).string();
    std::optional<base::Error> exit;
    auto nextPace = std::chrono::steady_clock::now();
    while (!(exit = child->WaitFor(kWatchTick))) {
      // The session's end stops the process from here, not only through
      // the context's own callbacks: the registry's stop runs among those
      // and waits for this process, so the child's callback would come only
      // after that wait.
      if (s->context().Done()) {
        child->Stop();
        continue;
      }
      if (std::chrono::steady_clock::now() < nextPace) continue;
      nextPace = std::chrono::steady_clock::now() + s_.pacingPoll;
      s->replaceStderr(redact(child->stderrText()));
      if (!paced) continue;
      const double ahead =
          playback::playbackMediaAhead(readFile(playlist), s->lastFetchedSegment());
      switch (playback::playbackPacingStep(child->paused(), ahead)) {
        case playback::PacingStep::kPause:
          child->Pause();
          break;
        case playback::PacingStep::kResume:
          child->Resume();
          break;
        case playback::PacingStep::kNone:
          break;
      }
    }
    s->replaceStderr(redact(child->stderrText()));
    if (s->context().Done()) {
      // The server ended the session (a stop, its lifetime, the shutdown,
      // a failed start-up) and with it ffmpeg, which then exits with a
      // status of its own choosing (255 after SIGTERM): a stop, not a
      // failure of the transcode.
      base::Logf("playback session {}: ffmpeg stopped", s->plan().playSessionId);
    } else if (*exit) {
      base::Logf("playback session {}: ffmpeg ended: {}", s->plan().playSessionId,
                 playback::playbackProcessError(*exit, s->stderrText()).message());
    }
    s_.sessions->finishPlaybackProcess(s, *exit);
  });
}

}  // namespace orvane::playback
