// The generated audio stream of a playback session: ffmpeg encodes the
// session's file to AAC (in ADTS) or MP3 and its standard output is piped
// straight into the answer, without a length and without byte ranges. A
// session carries one such stream in its lifetime; HEAD only checks that
// the source can be read. The status waits for ffmpeg's first output byte,
// so an ffmpeg that fails before producing audio answers 502 instead of an
// empty 200. ffmpeg's error output goes to the session (its owner's
// status) and the console log only. The answer is written through
// AudioAnswer, which the server implements over its HTTP writer.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once. A request waits for its ffmpeg on its own thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "playback/range_proxy.h"
#include "playback/resolved_source.h"
#include "playback/sessions.h"

namespace orvane::playback {

// The answer of one audio request as the stream writes it.
class AudioAnswer {
 public:
  virtual ~AudioAnswer() = default;
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // The whole answer: status with the JSON error body {"error": message}.
  virtual void fail(int status, std::string_view message) = 0;
  // The status of an answer without a body.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes and hands them on at once; the first write sends
  // status 200. An error once the client went away or the answer was ended.
  virtual base::Error write(std::string_view bytes) = 0;
  // Whether the status has been sent.
  virtual bool headerWritten() const = 0;
};

// One audio request: its context, whether it is a HEAD, and the libraries
// its caller may use (null: every library).
struct AudioRequest {
  base::Context ctx = base::Context::Background();
  bool head = false;
  const std::map<std::string, bool>* allowed = nullptr;
};

class PlaybackAudio {
 public:
  struct Services {
    std::string ffmpeg;  // blank: 501, no generated audio
    ResolveSourceFunc resolve;
    // The transcoder's input of a storage URI, and the quick check that a
    // source can be opened.
    TranscodeInputFunc input;
    std::function<base::Error(const base::Context& ctx, std::string_view uri)> verifySource;
    PlaybackSessions* sessions = nullptr;
  };
  // The pointers are borrowed and must outlive this object.
  explicit PlaybackAudio(Services services) : s_(std::move(services)) {}

  // Answers one GET or HEAD of the session's audio stream, resolving its
  // file within the libraries the request allows. Errors:
  // 501 without ffmpeg; 422 "unsupported generated audio profile"; the
  // resolution's status and message; 409 "playback source changed; request
  // a new plan"; 502 for a HEAD whose source cannot be read, an input that
  // cannot be opened, an ffmpeg that cannot start or that ends before its
  // first byte; 409 "generated audio stream is already active" once the
  // stream was claimed; 503 with Retry-After for a refused process start.
  // A write that fails (a client that went away, or an answer that refuses
  // once the caller's access was ended), and a stop of the session, end
  // ffmpeg; the session ends "stopped" then.
  void serve(const AudioRequest& r, AudioAnswer& w,
             const std::shared_ptr<playbackSession>& session) const;

 private:
  Services s_;
};

}  // namespace orvane::playback
