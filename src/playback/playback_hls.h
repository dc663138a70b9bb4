// The HLS transcoder of generated video sessions: the first asset request
// of a session starts one ffmpeg process in the background that writes the
// session's playlist and fMP4 segments into its working folder; every asset
// request waits until the start-up has settled and learns whether the
// playlist can be served. A hardware video encoder that fails is replaced
// once by libx264. Without ffmpeg's own input pacing the process is paused
// while it runs far ahead of its client.
//
// Thread safety: every call is safe from any thread at once. No lock is
// held while ffmpeg starts or while a request waits. The destructor waits
// for the background start-ups and process watchers, which end once the
// session registry has stopped their sessions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "playback/encoders.h"
#include "playback/range_proxy.h"
#include "playback/resolved_source.h"
#include "playback/sessions.h"

namespace orvane::proc {
class ManagedChild;
}

namespace orvane::playback {

// "playback segment was never written": the session's transcoder ended
// without the segment a request waited for.
extern const base::Error kErrPlaybackSegmentGone;

class PlaybackHLS {
 public:
  struct Services {
    playback::PlaybackSessions* sessions = nullptr;     // required
    ResolveSourceFunc resolve;                          // resolves the entity's file; required
    playback::TranscodeInputFunc input;                 // the transcoder input; required
    const playback::VideoEncoding* encoding = nullptr;  // null: libx264, no capabilities
    std::string ffmpeg;                                 // blank: no generated playback
    // The folder of the working folders; borrowed, read at every start.
    const std::string* mediaCacheDir = nullptr;
    // Records a stream event ("playback_process_start",
    // "playback_hardware_fallback"); may be empty. No event carries what
    // ffmpeg printed.
    std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)> streamEvent;
    // Pauses a process without input pacing that runs ahead of its client.
    bool pacing = true;
    std::chrono::nanoseconds startupBudget = std::chrono::seconds(45);
    std::chrono::nanoseconds settleWait = std::chrono::seconds(46);
    std::chrono::nanoseconds poll = std::chrono::milliseconds(75);
    std::chrono::nanoseconds pacingPoll = std::chrono::milliseconds(500);
  };
  // Every pointer is borrowed and must outlive this object.
  explicit PlaybackHLS(Services services);
  ~PlaybackHLS();
  PlaybackHLS(const PlaybackHLS&) = delete;
  PlaybackHLS& operator=(const PlaybackHLS&) = delete;

  // Starts s's transcoder on the first call (or the first after a refusal)
  // and waits, bounded by ctx and the settle wait, until its start-up has
  // settled; later calls get the settled outcome at once. No error when the playlist can be served;
  // the start-up's error (kErrPlaybackBusy when no transcoder may start now), ctx's, or "timed out
  // waiting for the playback session to settle".
  base::Error ensurePlaybackHLS(const base::Context& ctx,
                                const std::shared_ptr<playback::playbackSession>& s);

  // Waits, bounded by ctx and the settle wait, until the transcoder of s
  // has written the segment named asset whole into the session's working
  // folder (it renames a segment there once complete). No error once it is
  // there; kErrPlaybackSegmentGone once the session's transcoder ended
  // without it; ctx's error; or "timed out waiting for the playback
  // segment".
  base::Error awaitPlaybackSegment(const base::Context& ctx,
                                   const std::shared_ptr<playback::playbackSession>& s,
                                   std::string_view asset);

  // The working folder of a session.
  std::string workDirFor(std::string_view playSessionId) const;

 private:
  void runPlaybackHLS(std::shared_ptr<playback::playbackSession> s,
                      std::shared_ptr<playback::playbackSession::startAttempt> attempt);
  base::Error startPlaybackHLS(const std::shared_ptr<playback::playbackSession>& s);
  base::Result<std::shared_ptr<proc::ManagedChild>> startPlaybackCommand(
      const std::shared_ptr<playback::playbackSession>& s, const std::vector<std::string>& args,
      const playback::playbackPlan& plan);
  void recordPlaybackHardwareFallback(const base::Error& cause,
                                      const std::vector<std::string>& args,
                                      const playback::playbackPlan& plan);
  void startWatcher(const std::shared_ptr<playback::playbackSession>& s,
                    std::shared_ptr<proc::ManagedChild> child,
                    std::function<std::string(std::string_view)> redact, bool paced);
  void event(std::string_view kind, bool urgent, base::JsonObject fields) const;
  // Runs fn on a background thread of this object's, joined when it goes.
  void spawn(std::function<void()> fn);

  Services s_;
  base::OwnedThreads tasks_;
};

}  // namespace orvane::playback
