// The generated audio stream's first byte: a 4-minute FLAC tone made by
// ffmpeg at start, streamed as AAC and as MP3 through the stream handler
// over loopback HTTP (a session registered for every request; the time runs
// from sending the request to the first body byte), beside ffmpeg alone
// with the same arguments writing to a pipe (the time from the start to its
// first output byte). The two alternate; the medians and their ratio are
// reported (goal: the first byte within 150 ms).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/time.h"
#include "media_bench.h"
#include "playback/audio_transcode.h"
#include "playback/sessions.h"
#include "playback/testing/fake_clock.h"
#include "playback/testing/media_fixtures.h"
#include "proc/process.h"
#include "server/http/http_server.h"
#include "server/play/playback_audio.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace {

namespace fs = std::filesystem;
namespace fixtures = orvane::playback::testing;
using orvane::base::Context;
using orvane::bench::Clock;
using orvane::bench::median;
using orvane::bench::millis;

orvane::playback::PlaybackSessionsOptions sessionOptions(orvane::playback::Clock* clock) {
  orvane::playback::PlaybackSessionsOptions opts;
  opts.clock = clock;
  return opts;
}

// Members are built top to bottom and destroyed in reverse, and later ones hold pointers to
// earlier ones: the resolver to local, inputs to the resolver, sessions to clock, audio to inputs
// and sessions. Keep that order when adding a member. The callbacks set in open() capture this, so
// a Fixture must stay at one address once opened.
struct Fixture {
  fs::path dir;
  std::string flac;
  orvane::core::File file;
  // Gives the sessions a fixed time that nothing here moves forward. The measurements use the
  // bench Clock instead.
  fixtures::FakeClock clock{*orvane::base::ParseRFC3339("2026-03-04T05:06:07Z")};
  std::unique_ptr<orvane::storage::LocalProvider> local = orvane::storage::NewLocal(nullptr);
  orvane::storage::Resolver resolver = orvane::storage::NewResolver({local.get()});
  orvane::server::play::TranscodeInputs inputs{&resolver, orvane::server::http::OpenSlots(4)};
  std::shared_ptr<orvane::playback::PlaybackSessions> sessions =
      orvane::playback::PlaybackSessions::New(sessionOptions(&clock));
  std::optional<orvane::server::play::PlaybackAudio> audio;
  std::unique_ptr<orvane::server::http::HTTPServer> http;
  uint16_t port = 0;
  // Number of the last plan made, shared by both kinds of run, so session ids rise but may have
  // gaps between server runs.
  int next = 0;

  // Makes the clip first, then the file record, the audio service and the listener that serve it.
  // False means that ffmpeg or the listener failed; http is then still null, which the destructor
  // copes with.
  bool open() {
    dir = fs::temp_directory_path() / ("orvane-playback-audio-bench-" + orvane::base::NewID());
    fs::create_directories(dir);
    flac = (dir / "tone.flac").string();
    if (!orvane::bench::runFFmpeg("playback_audio_bench",
                                  {"-v", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=44100:duration=240", "-ac",
                                   "2", "-c:a", "flac", flac})) {
      return false;
    }
    file.id = "f1";
    file.path = flac;
    file.uri = orvane::storage::FileURI(flac);
    file.extension = "flac";
    audio.emplace(orvane::server::play::PlaybackAudio::Services{
        .ffmpeg = fixtures::kFFmpegPath,
        .resolve =
            [this](const Context&, const std::string&, const std::string&,
                   const std::map<std::string, bool>*) {
              // The arguments are ignored: whatever the session asks for, the source is the one
              // generated clip.
              return orvane::playback::ResolvedSource{.path = file.uri, .file = file, .status = 0, .error = {}};
            },
        .inputs = &inputs,
        .sessions = sessions.get()});
    // Port 0 lets the system pick a free port, which is read back from the listener's address
    // below.
    auto srv = orvane::server::http::HTTPServer::Listen(
        {.addr = "127.0.0.1:0"},
        [this](orvane::server::http::ResponseWriter& w, orvane::server::http::Request& r) {
          // The path without its leading slash is the session id, so "/s3" looks up "s3". The
          // entity "e1" has to match the one plan() sets.
          auto s = sessions->lookup(r.path.substr(1), "e1", "");
          if (!s) {
            w.WriteHeader(404);
            return;
          }
          audio->servePlaybackAudio(w, r, s);
        });
    if (!srv) return false;
    http = std::move(*srv);
    const std::string addr = http->Addr();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    return true;
  }

  ~Fixture() {
    // The server goes before the sessions are stopped, and the clip's directory last, once its
    // users have been shut down.
    http.reset();
    sessions->stopPlaybackSessions();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Describes a generated audio stream under a new session id on each call. The container's name
  // doubles as the codec's, which suits the two values used here, "aac" and "mp3".
  orvane::playback::playbackPlan plan(const std::string& container) {
    orvane::playback::playbackPlan p;
    p.playSessionId = "s" + std::to_string(++next);
    p.entityId = "e1";
    p.fileId = "f1";
    p.mediaType = "audio";
    p.generated = true;
    p.output.container = container;
    p.output.audioCodec = container;
    p.output.audioBitrate = 192000;
    p.output.audioChannels = 2;
    return p;
  }

  // One GET of a fresh session's stream: milliseconds to the first body
  // byte, or a negative number on failure. The client then leaves, which
  // ends the session's ffmpeg.
  double serverOnce(const std::string& container) {
    const auto p = plan(container);
    // A true result is an error, so the run counts as failed before any socket is opened.
    if (sessions->registerPlaybackSession(p, file, "")) return -1;
    // Held from before the request, so that the end of the session can still be awaited after the
    // client has closed.
    auto session = sessions->lookup(p.playSessionId, "e1", "");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    // An HTTP/1.0 request keeps chunked framing out of the answer, so what follows the blank line
    // counts as body.
    const std::string req = "GET /" + p.playSessionId + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // Started after the connect, so neither registering the session nor opening the connection is
    // timed.
    const auto start = Clock::now();
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[16384];
    double ms = -1;
    // Headers and body may arrive in separate pieces, so reading goes on until a body byte is
    // there. A close or an error before that leaves ms at -1.
    while (ms < 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      // The blank line takes four bytes: if it starts at 120, the body starts at 124, and 125
      // bytes are needed for the first body byte.
      if (end != std::string::npos && got.size() > end + 4) ms = millis(Clock::now() - start);
    }
    // An error answer can have a body too, and its quick first byte must not pass for a stream's.
    if (!got.starts_with("HTTP/1.1 200")) ms = -1;
    ::close(fd);
    // Waits up to ten seconds for the session to finish, so that its ffmpeg does not compete with
    // the next timed run; after that the session is stopped either way.
    session->done().WaitFor(std::chrono::seconds(10));
    sessions->stopPlaybackSession(p.playSessionId, "client_stop");
    return ms;
  }

  // ffmpeg alone with the same arguments: milliseconds to its first output
  // byte, or a negative number on failure.
  double bareOnce(const std::string& container) {
    // Only supplies the encoding settings; no session is registered for it.
    const auto p = plan(container);
    // The result is dereferenced directly, so container must be a format playbackAudioFormat
    // knows.
    const auto format = orvane::playback::playbackAudioFormat(p);
    auto args = orvane::playback::playbackAudioArgs(orvane::playback::TranscodeInput{.input = flac},
                                                    format->encoder, format->outputFormat, p);
    if (!args) return -1;
    orvane::proc::SpawnSpec spec;
    spec.path = fixtures::kFFmpegPath;
    spec.args = std::move(*args);
    // Starting the process is part of the measured time.
    const auto start = Clock::now();
    auto child = orvane::proc::Child::Start(Context::Background(), spec);
    if (!child) return -1;
    char buf[16384];
    // Blocks until ffmpeg writes something or closes its output; zero or a negative count is a
    // failed run. The child is killed and waited for only after the time is taken.
    const ssize_t n = ::read((*child)->stdoutFd(), buf, sizeof buf);
    const double ms = n > 0 ? millis(Clock::now() - start) : -1;
    (*child)->Kill();
    (void)(*child)->Wait();
    return ms;
  }
};

// Both benchmarks dereference this, so it has to be set before they run.
Fixture* fixture = nullptr;

void firstByte(benchmark::State& state, const std::string& container) {
  const auto runs = orvane::bench::alternate(
      state, nullptr, [&] { return fixture->serverOnce(container); },
      [&] { return fixture->bareOnce(container); });
  runs.count(state, "ffmpeg");
  std::printf(
      "FLAC to %s, first byte: median %.2f ms through the server; ffmpeg alone: median %.2f ms; "
      "ratio %.3f over %zu alternating runs (goal <= 150 ms)\n",
      container.c_str(), median(runs.served), median(runs.alone), runs.ratio(),
      runs.served.size());
}

void BM_FirstByteAAC(benchmark::State& state) { firstByte(state, "aac"); }
void BM_FirstByteMP3(benchmark::State& state) { firstByte(state, "mp3"); }
// With manual time the benchmark reports the times handed to it, not the whole iteration with its
// session setup and ffmpeg shutdown.
BENCHMARK(BM_FirstByteAAC)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_FirstByteMP3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  return orvane::bench::benchMain(argc, argv, "playback_audio_bench",
                                  "the clip or the server", fixture);
}
