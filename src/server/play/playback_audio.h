// The generated audio stream of a playback session: ffmpeg encodes the
// session's file to AAC (in ADTS) or MP3 and its standard output is piped
// straight into the HTTP response, without a length and without byte
// ranges. A session carries one such stream in its lifetime; HEAD only
// checks that the source can be read. The status waits for ffmpeg's first
// output byte, so an ffmpeg that fails before producing audio answers 502
// instead of an empty 200. ffmpeg's error output goes to the session (its
// owner's status) and the console log only.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once. A request waits for its ffmpeg on its own thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "playback/sessions.h"
#include "server/routes/file_stream.h"
#include "server/http/http.h"
#include "server/play/transcode_proxy.h"

namespace orvane::server::inline play {

class PlaybackAudio {
 public:
  // Resolves an entity's playable file (a file id picks that file) among
  // the libraries allowed (null: every library), as
  // StreamRoutes::resolveStreamTargetFile does; ctx is the request's.
  using ResolveFunc = std::function<StreamRoutes::StreamTarget(
      const base::Context& ctx, const std::string& entityId, const std::string& fileId,
      const std::map<std::string, bool>* allowed)>;

  struct Services {
    std::string ffmpeg;  // blank: 501, no generated audio
    ResolveFunc resolve;
    const TranscodeInputs* inputs = nullptr;
    playback::PlaybackSessions* sessions = nullptr;
  };
  // The pointers are borrowed and must outlive this object.
  explicit PlaybackAudio(Services services) : s_(std::move(services)) {}

  // Answers one GET or HEAD of the session's audio stream, resolving its
  // file within the libraries of the request's access policy (none: every
  // library). Errors, as JSON:
  // 501 without ffmpeg; 422 "unsupported generated audio profile"; the
  // resolution's status and message; 409 "playback source changed; request
  // a new plan"; 502 for a HEAD whose source cannot be read, an input that
  // cannot be opened, an ffmpeg that cannot start or that ends before its
  // first byte; 409 "generated audio stream is already active" once the
  // stream was claimed; 503 with Retry-After for a refused process start.
  // A write that fails (a client that went away, or a writer that refuses
  // once the caller's access was ended), and a stop of the session, end
  // ffmpeg; the session ends "stopped" then.
  void servePlaybackAudio(ResponseWriter& w, Request& r,
                          const std::shared_ptr<playback::playbackSession>& session) const;

 private:
  Services s_;
};

}  // namespace orvane::server::play
