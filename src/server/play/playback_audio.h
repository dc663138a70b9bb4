// The generated audio stream of a playback session over HTTP: the stream
// of playback/playback_audio.h answered through the server's writer, over
// the server's transcoder inputs, within the libraries of the request's
// access policy (none: every library). Errors are JSON as every answer's.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include <memory>
#include <string>

#include "playback/playback_audio.h"
#include "playback/resolved_source.h"
#include "playback/sessions.h"
#include "server/http/http.h"
#include "server/play/transcode_proxy.h"

namespace orvane::server::play {

class PlaybackAudio {
 public:
  struct Services {
    std::string ffmpeg;  // blank: 501, no generated audio
    playback::ResolveSourceFunc resolve;
    const TranscodeInputs* inputs = nullptr;
    playback::PlaybackSessions* sessions = nullptr;
  };
  // The pointers are borrowed and must outlive this object.
  explicit PlaybackAudio(Services services);

  // Answers one GET or HEAD of the session's audio stream, with the
  // answers of playback::PlaybackAudio::serve.
  void servePlaybackAudio(http::ResponseWriter& w, http::Request& r,
                          const std::shared_ptr<playback::playbackSession>& session) const;

 private:
  playback::PlaybackAudio audio_;
};

}  // namespace orvane::server::play
