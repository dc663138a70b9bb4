// The generated audio stream over HTTP (see playback_audio.h).
#include "server/play/playback_audio.h"

#include <map>
#include <string_view>
#include <utility>

#include "server/access/access_policy.h"
#include "server/http/reply.h"

namespace orvane::server::play {

using access::policyFromContext;
using http::Request;
using http::ResponseWriter;
using http::writeErr;

namespace {

// The stream's answer as the server's writer sends it.
class WriterAnswer final : public playback::AudioAnswer {
 public:
  explicit WriterAnswer(ResponseWriter& w) : w_(w) {}
  void setHeader(std::string_view name, std::string_view value) override {
    w_.header().Set(std::string(name), std::string(value));
  }
  void fail(int status, std::string_view message) override { writeErr(w_, status, message); }
  void writeHeader(int status) override { w_.WriteHeader(status); }
  // Flushes after each successful write, so that a piece of audio is passed on when it is produced
  // and not held back until a buffer fills. If the write fails the flush is skipped, and the
  // caller gets the write's own error.
  base::Error write(std::string_view bytes) override {
    base::Error err = w_.Write(bytes);
    if (!err) err = w_.Flush();
    return err;
  }
  bool headerWritten() const override { return w_.headerWritten(); }

 private:
  ResponseWriter& w_;
};

}  // namespace

// The two lambdas copy the borrowed inputs pointer, so they do not depend on the services argument
// once the constructor returns.
PlaybackAudio::PlaybackAudio(Services services)
    : audio_(playback::PlaybackAudio::Services{
          .ffmpeg = std::move(services.ffmpeg),
          .resolve = std::move(services.resolve),
          .input =
              [inputs = services.inputs](const base::Context& ctx, std::string_view uri,
                                         const core::File& file) {
                return inputs->playbackFFmpegInput(ctx, uri, file);
              },
          .verifySource =
              [inputs = services.inputs](const base::Context& ctx, std::string_view uri) {
                return inputs->verifyPlaybackSource(ctx, uri);
              },
          .sessions = services.sessions}) {}

void PlaybackAudio::servePlaybackAudio(ResponseWriter& w, Request& r,
                                       const std::shared_ptr<playback::playbackSession>& s) const {
  // Declared at function level because req.allowed only points to it: the map has to live until
  // serve returns.
  std::map<std::string, bool> allowedLibraries;
  playback::AudioRequest req{.ctx = r.ctx, .head = r.method == "HEAD", .allowed = nullptr};
  // A null allowed means every library, so it stays null both without a policy and with one that
  // has All set. A restricted policy with no libraries still gives a non-null pointer, to an empty
  // map, which is a different thing from no restriction.
  if (const auto policy = policyFromContext(r.ctx); policy && !policy->All) {
    allowedLibraries.insert(policy->allowed.begin(), policy->allowed.end());
    req.allowed = &allowedLibraries;
  }
  WriterAnswer answer(w);
  audio_.serve(req, answer, s);
}

}  // namespace orvane::server::play
