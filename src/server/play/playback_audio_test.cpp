// The generated audio stream with the real ffmpeg: through a real HTTP
// server where the wire matters (status, headers, body, a client that
// leaves), through a recorder for the answers that come before ffmpeg.
#include "server/play/playback_audio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "media/probe.h"
#include "playback/testing/fake_clock.h"
#include "playback/testing/media_fixtures.h"
#include "proc/process.h"
#include "server/http/http_server.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {

using http::HTTPServer;
using http::HTTPServerOptions;
using http::OpenSlots;
using http::Request;
using http::ResponseWriter;
using http::writeStallsForTest;
using play::PlaybackAudio;
using play::TranscodeInputs;

namespace {

namespace fs = std::filesystem;
namespace fixtures = playback::testing;
using namespace std::chrono_literals;

// A blocking HTTP/1.0 exchange over a socket, so that the body ends with
// the connection and arrives as it was written. Reads give up after 20 s.
class RawClient {
 public:
  // If the connection ends or times out before the head is complete, status stays 0 and headers
  // stays empty, so a check of the status fails instead of the client throwing.
  struct Head {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    // An absent header reads as "", which is how a test checks that a header was not sent.
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };

  // A small receive buffer keeps the server from running far ahead.
  RawClient(const std::string& addr, int rcvBuf = 0) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Set before connect, because the receive window that TCP offers in the handshake depends on
    // the buffer size at that moment.
    if (rcvBuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Request(const std::string& method, const std::string& path) {
    const std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL makes a send on a closed connection return an error that this check reports;
    // without it SIGPIPE could end the whole test process.
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  // Reads up to the blank line and takes the head out of buf_. Body bytes that came in the same
  // recv stay in buf_ for ReadBody, so ReadHead has to be called first.
  Head ReadHead() {
    Head h;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return h;
    }
    std::string block = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t pos = block.find("\r\n");
    // The status has a fixed place in the first line: in "HTTP/1.1 200 OK" the version takes
    // offsets 0 to 7 and a space offset 8, so the three digits start at 9.
    h.status = std::stoi(block.substr(9, 3));
    // At the top of each round pos is at the line break before a header. The head was cut before
    // its closing blank line, so the last header has no line break after it: next is then npos,
    // substr runs to the end of the block, and the loop stops.
    while (pos != std::string::npos) {
      std::size_t next = block.find("\r\n", pos + 2);
      std::string line = block.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF, and a plain char may be negative.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A header sent twice keeps only its last value here.
      h.headers[name] = value;
      pos = next;
    }
    return h;
  }
  // Body bytes until at least n arrived or the connection ended.
  std::string ReadBody(std::size_t n = std::string::npos) {
    // With the default n the size test stays true, so only the end of the connection or a time-out
    // ends the loop. Any other n is a minimum: all that has arrived is returned, which may be more
    // than n.
    while (buf_.size() < n && fill()) {
    }
    std::string out = std::move(buf_);
    // A moved-from string has an unspecified value, so it is cleared before the next read appends
    // to it.
    buf_.clear();
    return out;
  }
  // Closes with unread bytes: the kernel resets the connection.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // The destructor calls Close again after an explicit Close. Resetting fd_ keeps that second
    // call from closing a descriptor number that the process has since reused.
    fd_ = -1;
  }

 private:
  // Appends the result of one recv to buf_. False stands for an orderly end (0) as well as for a
  // reset or the receive time-out (-1), so a body that was cut short looks to the callers like one
  // that ended.
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// ffmpeg processes started by this test process that are still there.
int ffmpegChildren() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the directories with all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (ESRCH): skip it.
    const int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got <= 0) continue;
    const std::string stat(buf, static_cast<std::size_t>(got));
    // The closing parenthesis is searched from the end because a command name may contain one
    // itself, while the fields after it are a state letter and numbers.
    const auto open = stat.find('('), close = stat.rfind(')');
    // A space, the state letter and a space follow the parenthesis, so the parent's id starts at
    // close + 4. In "123 (ffmpeg) S 99 1" close is 11 and "99" starts at 15. A line too short for
    // that is skipped.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    // "pid (comm) state ppid ..."
    std::string rest = stat.substr(close + 4);
    // Counts direct children only. A child that has exited but has not been waited for keeps its
    // entry, name and parent, so a result of 0 also means that each ffmpeg child was reaped.
    if (stat.substr(open + 1, close - open - 1) == "ffmpeg" &&
        rest.substr(0, rest.find(' ')) == self) {
      ++n;
    }
  }
  return n;
}

// Gives "" when the body is not JSON, not an object or has no "error", so the caller's comparison
// fails and shows the difference.
std::string errorOf(const std::string& body) {
  auto parsed = base::ParseJson(body);
  if (!parsed || !parsed->is_object() || !parsed->as_object().contains("error")) return "";
  return std::string(parsed->as_object().at("error").as_string());
}

// One call of the registry's streamEvent callback, with the kind copied into a string because the
// callback gets only a view of it.
struct Event {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

class PlaybackAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::haveMediaTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    dir_ = fs::canonical(tmp_.path()).string();
    auto flac = fixtures::makeClip(fixtures::Clip::kFlac, dir_);
    ASSERT_TRUE(flac) << flac.error().message();
    flac_ = *flac;
  }
  void TearDown() override {
    // The server goes first, since its handler uses sessions_ and audio_. The sessions are stopped
    // while mu_ and events_ still exist, because their event callback writes to both.
    http_.reset();
    if (sessions_) sessions_->stopPlaybackSessions();
  }

  // ffmpeg at its usual place unless given; the resolver answers target_.
  void build(std::string ffmpeg = fixtures::kFFmpegPath) {
    // Replaces an earlier object, so a test may call build again for another ffmpeg. The registry
    // is passed as a raw pointer taken now: after sessions_ is replaced, build has to run again
    // before the next request.
    audio_.emplace(PlaybackAudio::Services{
        .ffmpeg = std::move(ffmpeg),
        .resolve =
            [this](const base::Context&, const std::string& entityId, const std::string& fileId,
                   const std::map<std::string, bool>* allowed) {
              // The resolver may run on a server thread or on a thread of the test, so target_ and
              // resolves_ are touched only under the lock.
              std::lock_guard lk(mu_);
              ++resolves_;
              EXPECT_EQ(entityId, "e1");
              EXPECT_EQ(fileId, "f1");
              EXPECT_EQ(allowed, nullptr);  // no access policy: every library
              return target_;
            },
        .inputs = &inputs_,
        .sessions = sessions_.get()});
  }

  // Serves GET and HEAD of /audio/{sessionId} over loopback HTTP.
  std::string listen() {
    // Port 0 makes the system choose a free port; Addr then gives the one that was bound.
    auto srv = HTTPServer::Listen(HTTPServerOptions{.addr = "127.0.0.1:0"},
                                  [this](ResponseWriter& w, Request& r) {
                                    // Drops the seven characters of "/audio/", so "/audio/s1"
                                    // gives "s1".
                                    const std::string id = r.path.substr(7);
                                    auto s = sessions_->lookup(id, "e1", "");
                                    if (!s) {
                                      w.WriteHeader(404);
                                      return;
                                    }
                                    audio_->servePlaybackAudio(w, r, s);
                                  });
    EXPECT_TRUE(srv) << srv.error().message();
    if (!srv) return "";
    http_ = std::move(*srv);
    return http_->Addr();
  }

  // Registers an audio session of e1 playing file f1 at path.
  std::shared_ptr<playback::playbackSession> session(const std::string& id,
                                                     const std::string& container,
                                                     const std::string& codec,
                                                     const std::string& path,
                                                     double start = 0) {
    playback::playbackPlan plan;
    plan.startPositionSec = start;
    plan.playSessionId = id;
    plan.entityId = "e1";
    plan.fileId = "f1";
    plan.mediaType = std::string(playback::kMediaAudio);
    plan.playMethod = std::string(playback::kTranscode);
    plan.protocol = std::string(playback::kProtocolHTTP);
    plan.generated = true;
    plan.url = "/playback/e1/" + id + "/stream." + container;
    plan.output.container = container;
    plan.output.audioCodec = codec;
    plan.output.audioBitrate = 128000;
    core::File f;
    f.id = "f1";
    f.path = path;
    f.uri = storage::FileURI(path);
    // Drops the dot, so ".flac" becomes "flac". The path must have an extension: substr(1) throws
    // on an empty string.
    f.extension = fs::path(path).extension().string().substr(1);
    {
      std::lock_guard lk(mu_);
      // Starts from a fresh target, which drops any status, error or file id that an earlier case
      // had set. A test that wants a different answer from the resolver has to change target_
      // after this call.
      target_ = playback::ResolvedSource{};
      target_.path = f.uri;
      target_.file = f;
    }
    EXPECT_FALSE(sessions_->registerPlaybackSession(plan, f, ""));
    // Looked up with the same entity and empty last argument as in the handler of listen(), so the
    // test watches the session that the handler serves.
    return sessions_->lookup(id, "e1", "");
  }

  // Runs the handler on the calling thread with a recorder and no socket. The path is a dummy: the
  // session is passed in directly, and the handler takes only the context and the method from the
  // request.
  testing::ResponseRecorder call(const std::shared_ptr<playback::playbackSession>& s,
                                 const std::string& method = "GET") {
    testing::ResponseRecorder w;
    auto r = testing::MakeRequest(method, "/audio/x");
    audio_->servePlaybackAudio(w, r, s);
    return w;
  }

  std::vector<Event> events() {
    // Returns a copy, so the caller can go through it without the lock while other threads add
    // events.
    std::lock_guard lk(mu_);
    return events_;
  }
  // The fields of the last "playback_session_end", with its urgency.
  std::optional<Event> lastEnd() {
    std::optional<Event> out;
    for (auto& e : events()) {
      // A later match replaces an earlier one, so with several sessions this is the latest end. An
      // empty result means that no session has ended yet.
      if (e.kind == "playback_session_end") out = e;
    }
    return out;
  }
  static std::string stateOf(const Event& e) {
    return std::string(e.fields.at("state").as_string());
  }

  // Makes a file by running ffmpeg with args (the output path last).
  std::string makeMedia(const std::string& name, std::vector<std::string> args) {
    const std::string path = dir_ + "/" + name;
    // Limits ffmpeg's output to errors, so that the failure message below shows the cause, and
    // lets it overwrite an existing file without asking.
    args.insert(args.begin(), {"-v", "error", "-y"});
    args.push_back(path);
    proc::SpawnSpec spec;
    spec.path = fixtures::kFFmpegPath;
    spec.args = std::move(args);
    auto ran = proc::Run(base::Context::Background(), spec);
    // Two kinds of failure are told apart: ran is false if the process could not be run, and
    // ran->exit is set if it ended badly. Each has its own message.
    EXPECT_TRUE(ran && !ran->exit) << (ran ? ran->err : ran.error().message());
    return path;
  }

  testing::TempDir tmp_;
  std::string dir_;
  std::string flac_;
  fixtures::FakeClock clock_{*base::ParseRFC3339("2026-03-04T05:06:07Z")};
  // The order of these members matters: resolver_ is given a raw pointer to local_, and inputs_
  // one to resolver_. Each is declared after what it points to and so is destroyed before it.
  std::unique_ptr<storage::LocalProvider> local_ = storage::NewLocal(nullptr);
  storage::Resolver resolver_ = storage::NewResolver({local_.get()});
  TranscodeInputs inputs_{&resolver_, OpenSlots(4)};
  std::mutex mu_;
  std::vector<Event> events_;               // guarded by mu_
  playback::ResolvedSource target_;         // guarded by mu_
  int resolves_ = 0;                        // guarded by mu_
  // Declared after clock_, mu_ and events_, which its options refer to, so this pointer is
  // released before they are destroyed.
  std::shared_ptr<playback::PlaybackSessions> sessions_ =
      playback::PlaybackSessions::New(playback::PlaybackSessionsOptions{
          .clock = &clock_,
          .streamEvent =
              [this](std::string_view kind, bool urgent, base::JsonObject fields) {
                std::lock_guard lk(mu_);
                events_.push_back(Event{std::string(kind), urgent, std::move(fields)});
              }});
  // Empty until build() is called, which a test must do before any request.
  std::optional<PlaybackAudio> audio_;
  std::unique_ptr<HTTPServer> http_;
};

TEST_F(PlaybackAudioTest, StreamsEachFormatOverHTTP) {
  build();
  const std::string addr = listen();
  struct Case {
    const char* container;
    const char* contentType;
    const char* codec;  // what ffprobe finds in the body
  };
  int n = 0;
  for (const Case& c : {Case{"mp3", "audio/mpeg", "mp3"}, Case{"aac", "audio/aac", "aac"}}) {
    SCOPED_TRACE(c.container);
    const std::string id = "s" + std::to_string(++n);
    auto s = session(id, c.container, c.codec, flac_);
    RawClient client(addr);
    client.Request("GET", "/audio/" + id);
    const auto head = client.ReadHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), c.contentType);
    EXPECT_EQ(head.header("cache-control"), "no-store");
    EXPECT_EQ(head.header("accept-ranges"), "none");
    // The length of audio that is still being generated is not known when the head is sent, so
    // there must be no content-length; the end of the connection marks the end of the body.
    EXPECT_EQ(head.header("content-length"), "");
    const std::string body = client.ReadBody();
    ASSERT_FALSE(body.empty());

    const std::string out = dir_ + "/body." + c.container;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // ffprobe opens it.
    std::ofstream(out, std::ios::binary) << body;
    auto probed = media::runFFprobe(base::Context::Background(), fixtures::kFFprobePath, out);
    ASSERT_TRUE(probed) << probed.error().message();
    ASSERT_EQ(probed->streams.size(), 1u);
    EXPECT_EQ(probed->streams[0].codec_name, c.codec);
    EXPECT_EQ(probed->streams[0].channels, 2);

    // The client may see the end of the body before the session has finished its own bookkeeping,
    // so the state and the end event are read only after done().
    ASSERT_TRUE(s->done().WaitFor(120s));
    EXPECT_EQ(s->state(), playback::kStateFinished);
    auto end = lastEnd();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->urgent);
    EXPECT_EQ(stateOf(*end), "finished");
  }
}

TEST_F(PlaybackAudioTest, HeadClaimsNothingAndOneGetStreams) {
  build();
  const std::string addr = listen();
  auto s = session("s1", "mp3", "mp3", flac_);
  {
    RawClient client(addr);
    client.Request("HEAD", "/audio/s1");
    const auto head = client.ReadHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "audio/mpeg");
    EXPECT_EQ(head.header("cache-control"), "no-store");
    EXPECT_EQ(head.header("accept-ranges"), "none");
    EXPECT_EQ(client.ReadBody(), "");
  }
  // The HEAD must leave the session as it was registered, with no end event, or the GET that
  // follows could not stream.
  EXPECT_EQ(s->state(), playback::kStateCreated);
  EXPECT_FALSE(lastEnd());
  {
    RawClient client(addr);
    client.Request("GET", "/audio/s1");
    EXPECT_EQ(client.ReadHead().status, 200);
    EXPECT_FALSE(client.ReadBody().empty());
  }
  // Waits until the first stream is over, so the 409 below shows that the claim outlasts the
  // stream and does not just keep two streams from overlapping.
  ASSERT_TRUE(s->done().WaitFor(120s));
  // Once streamed, never again; a HEAD still answers.
  RawClient again(addr);
  again.Request("GET", "/audio/s1");
  EXPECT_EQ(again.ReadHead().status, 409);
  EXPECT_EQ(errorOf(again.ReadBody()), "generated audio stream is already active");
  EXPECT_EQ(call(s, "HEAD").code(), 200);
}

TEST_F(PlaybackAudioTest, ConcurrentGetsStreamOnce) {
  build();
  auto s = session("s1", "aac", "aac", flac_);
  testing::ResponseRecorder a, b;
  // Each thread writes its own recorder, and a is read only after the join.
  std::thread other([&] { a = call(s); });
  b = call(s);
  other.join();
  std::vector<int> codes = {a.code(), b.code()};
  // Either request may win the claim, so the codes are sorted before they are compared.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{200, 409}));
}

TEST_F(PlaybackAudioTest, AnswersBeforeFFmpeg) {
  struct Case {
    const char* name;
    std::string ffmpeg;
    const char* container;
    const char* codec;
    // What the resolver answers: a status with its error, or another file.
    int resolveStatus;
    const char* resolveError;
    const char* resolvedFile;
    bool fileMissing;
    const char* method;
    int want;
    std::string wantError;  // a prefix
    bool wantResolved;
  };
  // The first two cases are refused before the resolver is asked, the others after it. Two of them
  // use HEAD, which shows that a HEAD goes through these checks as well and does not just answer
  // 200.
  const Case cases[] = {
      {"no ffmpeg", " ", "mp3", "mp3", 0, "", "f1", false, "GET", 501,
       "generated playback is unavailable because FFmpeg is not configured", false},
      {"unsupported pair", fixtures::kFFmpegPath, "mp3", "aac", 0, "", "f1", false, "GET", 422,
       "unsupported generated audio profile", false},
      {"no file", fixtures::kFFmpegPath, "mp3", "mp3", 404, "no file for entity", "f1", false,
       "GET", 404, "no file for entity", true},
      {"unreachable", fixtures::kFFmpegPath, "aac", "aac", 503, "file is currently unreachable",
       "f1", false, "HEAD", 503, "file is currently unreachable", true},
      {"file changed", fixtures::kFFmpegPath, "mp3", "mp3", 0, "", "f2", false, "GET", 409,
       "playback source changed; request a new plan", true},
      {"head of a missing source", fixtures::kFFmpegPath, "mp3", "mp3", 0, "", "f1", true, "HEAD",
       502, "playback source unavailable: ", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.ffmpeg);
    const std::string id = "s" + std::to_string(++n);
    auto s = session(id, c.container, c.codec, c.fileMissing ? dir_ + "/gone.flac" : flac_);
    {
      // Has to come after session(), which resets target_. The counter goes back to 0 so that it
      // covers this case alone.
      std::lock_guard lk(mu_);
      target_.status = c.resolveStatus;
      target_.error = c.resolveError;
      target_.file.id = c.resolvedFile;
      resolves_ = 0;
    }
    auto w = call(s, c.method);
    EXPECT_EQ(w.code(), c.want);
    // Compares only as many characters as wantError has, because an answer may go on with details,
    // as after "playback source unavailable: ".
    EXPECT_EQ(errorOf(w.body()).substr(0, c.wantError.size()), c.wantError) << w.body();
    EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
    {
      std::lock_guard lk(mu_);
      EXPECT_EQ(resolves_ > 0, c.wantResolved);
    }
    // Nothing ran and nothing was claimed.
    EXPECT_EQ(s->state(), playback::kStateCreated);
    // The claim can be taken only once, so success here proves that the refused request did not
    // take it. This uses the claim up and therefore stands last in the case.
    EXPECT_TRUE(s->claimAudioStream());
  }
  EXPECT_FALSE(lastEnd());
}

TEST_F(PlaybackAudioTest, FFmpegWithoutOutputAnswers502) {
  build();
  const std::string addr = listen();
  const std::string silent =
      makeMedia("picture.mkv", {"-f", "lavfi", "-i", "color=size=64x64:rate=5:duration=1", "-c:v",
                                "mpeg4"});
  struct Case {
    const char* name;
    std::string path;
    double start;
    std::string wantError;  // the session's error
    std::string wantTail;   // in ffmpeg's output, the answer and the log line
  };
  // In the first case ffmpeg itself fails and its exit status becomes the error. In the second it
  // is told to start at 100 s, past the end of the clip, and ends without any audio, so the error
  // is the session's own text.
  const Case cases[] = {
      {"no audio stream", silent, 0, "exit status 1", "does not contain any stream"},
      {"starts past the end", flac_, 100, "FFmpeg exited before producing audio", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    auto s = session(id, "aac", "aac", c.path, c.start);
    // Created before the request, so that the line logged when ffmpeg ends is caught.
    testing::LogCapture logs;
    RawClient client(addr);
    client.Request("GET", "/audio/" + id);
    EXPECT_EQ(client.ReadHead().status, 502);
    const std::string err = errorOf(client.ReadBody());
    // The answer may carry ffmpeg's output after the error, so only its start is compared. The
    // status checked below keeps the two apart, in error and stderrTail, and there the error must
    // match in full.
    EXPECT_EQ(err.substr(0, c.wantError.size()), c.wantError) << err;
    EXPECT_NE(err.find(c.wantTail), std::string::npos) << err;

    ASSERT_TRUE(s->done().WaitFor(120s));
    EXPECT_EQ(s->state(), playback::kStateFailed);
    const auto status = playback::playbackStatus(*s);
    EXPECT_EQ(status.error, c.wantError);
    EXPECT_NE(status.stderrTail.find(c.wantTail), std::string::npos);
    // The tail reaches the console log, never the event.
    bool logged = false;
    for (const auto& line : logs.lines()) {
      // The session's id and the tail must be on the same line, so a line about another session
      // does not count.
      logged = logged || (line.find("playback audio " + id) != std::string::npos &&
                          line.find(c.wantTail) != std::string::npos);
    }
    EXPECT_TRUE(logged);
    auto end = lastEnd();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->urgent);
    EXPECT_EQ(stateOf(*end), "failed");
    // The fields are serialised as a whole, so one search covers all of them, nested ones
    // included.
    const std::string fields = base::SerializeJson(base::JsonValue(end->fields));
    EXPECT_EQ(fields.find("Output file"), std::string::npos) << fields;
    EXPECT_EQ(fields.find("FFmpeg"), std::string::npos) << fields;
    // The claim stays.
    EXPECT_EQ(call(s).code(), 409);
  }
}

TEST_F(PlaybackAudioTest, RefusedOrFailedStartsKeepTheClaim) {
  struct Case {
    const char* name;
    std::string ffmpeg;
    bool shutDown;
    int want;
    const char* wantError;
    const char* wantRetryAfter;
    std::string wantState;
  };
  const Case cases[] = {
      {"registry shut down", fixtures::kFFmpegPath, true, 503, "playback service is shutting down",
       "5", std::string(playback::kStateStopped)},
      {"ffmpeg cannot start", "/nonexistent/ffmpeg", false, 502,
       "fork/exec /nonexistent/ffmpeg: No such file or directory", "",
       std::string(playback::kStateFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    playback::PlaybackSessionsOptions opts;
    opts.clock = &clock_;
    // Each case needs its own registry: the first one is shut down, and both register the id "s1".
    // build() has to follow, because audio_ still points to the previous registry.
    sessions_ = playback::PlaybackSessions::New(opts);
    build(c.ffmpeg);
    auto s = session("s1", "mp3", "mp3", flac_);
    // Shut down after the session was registered, so the request has a session to serve and it is
    // the start of ffmpeg that is refused.
    if (c.shutDown) sessions_->stopPlaybackSessions();
    auto w = call(s);
    EXPECT_EQ(w.code(), c.want);
    EXPECT_EQ(errorOf(w.body()), c.wantError);
    EXPECT_EQ(w.sent().Get("Retry-After"), c.wantRetryAfter);
    EXPECT_EQ(s->state(), c.wantState);
    // The second request gets 409 although nothing was streamed: the claim is taken before ffmpeg
    // is started and is not given back when the start fails.
    auto again = call(s);
    EXPECT_EQ(again.code(), 409);
    EXPECT_EQ(errorOf(again.body()), "generated audio stream is already active");
  }
}

// A source long enough that its stream cannot fit in the socket buffers:
// 15 minutes of tone.
class LongStreamTest : public PlaybackAudioTest {
 protected:
  void SetUp() override {
    PlaybackAudioTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before ffmpeg is run.
    if (IsSkipped()) return;
    // At the 128000 bit/s that session() asks for, 900 s come to about 14.4 MB.
    long_ = makeMedia("long.flac", {"-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=22050:duration=900", "-ac",
                                    "1", "-c:a", "flac"});
    build();
    addr_ = listen();
  }
  // The session ended "stopped", with this stop reason, ffmpeg gone and the
  // end event not urgent.
  void expectStoppedWithoutFFmpeg(const playback::playbackSession& s, const std::string& reason) {
    // Callers wait for done() first; a count taken earlier could still find ffmpeg running.
    EXPECT_EQ(ffmpegChildren(), 0);
    EXPECT_EQ(s.state(), playback::kStateStopped);
    EXPECT_EQ(playback::playbackStatus(s).stopReason, reason);
    auto end = lastEnd();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->urgent);
    EXPECT_EQ(stateOf(*end), "stopped");
  }

  std::string long_;
  std::string addr_;
};

TEST_F(LongStreamTest, ClientLeavingStopsFFmpeg) {
  auto s = session("s1", "mp3", "mp3", long_);
  {
    // The small buffer fills early, so most of the stream is still unsent and ffmpeg still has
    // work to do when the client leaves.
    RawClient client(addr_, 4096);
    client.Request("GET", "/audio/s1");
    ASSERT_EQ(client.ReadHead().status, 200);
    EXPECT_GE(client.ReadBody(1000).size(), 1000u);
    // Leaves with bytes unread: the connection is reset.
  }
  ASSERT_TRUE(s->done().WaitFor(120s));
  // Stopped by the cancellation, still registered, no stop reason.
  expectStoppedWithoutFFmpeg(*s, "");
  EXPECT_NE(sessions_->lookup("s1", "e1", ""), nullptr);
}

TEST_F(LongStreamTest, StoppingTheSessionStopsFFmpeg) {
  auto s = session("s1", "aac", "aac", long_);
  RawClient client(addr_);
  client.Request("GET", "/audio/s1");
  ASSERT_EQ(client.ReadHead().status, 200);
  EXPECT_GE(client.ReadBody(1000).size(), 1000u);
  // The client keeps reading; the body ends with the stop.
  std::string rest;
  // Reads on a thread of its own, so the client keeps draining the connection while the stop runs.
  // The join below has to come before rest and client go out of scope.
  std::thread reader([&] { rest = client.ReadBody(); });
  sessions_->stopPlaybackSession("s1", playback::kStopClient);
  reader.join();
  // A wait of zero only asks whether the session is over: it must be by the time the stop has
  // returned and the body has ended.
  EXPECT_TRUE(s->done().WaitFor(0s));
  expectStoppedWithoutFFmpeg(*s, "client_stop");
}

// A client that stops reading holds up only its own request: stopping the
// session ends ffmpeg and returns at once, long before the server gives up
// on the write.
TEST_F(LongStreamTest, StoppingTheSessionStopsFFmpegWhileTheClientStalls) {
  auto s = session("s1", "mp3", "mp3", long_);
  // Earlier tests in the process may have raised the counter already, so only a rise above this
  // value shows that this stream stalled.
  const uint64_t stallsBefore = writeStallsForTest();
  RawClient client(addr_, 4096);
  client.Request("GET", "/audio/s1");
  ASSERT_EQ(client.ReadHead().status, 200);
  EXPECT_GE(client.ReadBody(1000).size(), 1000u);
  // Reads nothing more, and keeps the connection, until the socket and the
  // server's buffers are full and the stream's write waits for the client.
  ASSERT_TRUE(testing::WaitUntil([&] { return writeStallsForTest() > stallsBefore; }))
      << "the stream's write never waited on the stalled client";
  // Runs on its own thread so that the wait below can report a stop that takes too long. That wait
  // is an EXPECT because an early return would destroy a thread not yet joined, which ends the
  // process.
  std::thread stopper([&] { sessions_->stopPlaybackSession("s1", playback::kStopClient); });
  // Waited for well within the server's 60 s write time-out.
  EXPECT_TRUE(s->done().WaitFor(30s));
  stopper.join();
  expectStoppedWithoutFFmpeg(*s, "client_stop");
}

}  // namespace
}  // namespace orvane::server
