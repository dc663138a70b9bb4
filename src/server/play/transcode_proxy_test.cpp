/*
 * Checks how a storage URI becomes an input for ffmpeg, and how the range proxy behind remote
 * files serves, refuses and closes. The first group needs no server: a stubbed mount lookup and an
 * SMB provider without shares are enough to look at paths and proxy URLs. The second starts a real
 * smbd, writes files into its share and fetches them over HTTP through the proxy; it is skipped
 * where smbd is not installed. The last group runs the prewarm reader over an in-memory stream and
 * compares the byte counts.
 */
#include "server/play/transcode_proxy.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "httpclient/httpclient.h"
#include "playback/probe_for_file.h"
#include "playback/source_identity.h"
#include "playback/testing/media_fixtures.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "storage/smb_provider.h"
#include "storage/testutil/smbd_server.h"

namespace orvane::server {

using http::OpenSlots;
using play::prewarmReadRegions;
using play::TranscodeInputs;

namespace {

namespace fs = std::filesystem;
using storage::testutil::SmbdServer;

// An empty string passes too, so the caller checks the length separately.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Bytes 0, 1, ..., 255, 0, 1, ... so that a range shows where it came from.
std::string pattern(std::size_t n) {
  // In a 1000-byte pattern the range 100-199 starts with byte value 100, so a shifted answer
  // differs from the expected slice. Values repeat after 256 bytes, so a shift by a multiple of
  // 256 shows only through lengths and headers.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
  return s;
}

class TranscodeProxyTest : public ::testing::Test {
 protected:
  const base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
};

TEST_F(TranscodeProxyTest, LocalAndMountedFilesAreReadByPath) {
  // No share is configured. That is enough here, since a proxy opens its source per request and
  // this test sends none.
  auto smb = storage::NewSMB([] { return std::vector<core::SMBShare>{}; });
  const storage::Resolver resolver = storage::NewResolver({smb.get()});
  // Knows a single URI, and only with size 42, so the mounted case also proves that the record's
  // size reaches the lookup.
  TranscodeInputs inputs(&resolver, OpenSlots(4), [](std::string_view uri, int64_t size) {
    if (uri == "smb://nas/media/mounted.mkv" && size == 42) {
      return std::optional<std::string>("/mnt/nas/mounted.mkv");
    }
    return std::optional<std::string>();
  });
  core::File f;
  f.id = "f1";
  f.size = 42;
  struct Case {
    const char* uri;
    const char* want;
  };
  // The first case shows percent decoding: "%20" in a file URI becomes a space. The second has no
  // scheme and passes through unchanged.
  for (const Case& c : {Case{"file:///srv/films/a%20b.mkv", "/srv/films/a b.mkv"},
                        Case{"/srv/films/a.mkv", "/srv/films/a.mkv"},
                        Case{"smb://nas/media/mounted.mkv", "/mnt/nas/mounted.mkv"}}) {
    SCOPED_TRACE(c.uri);
    auto in = inputs.playbackFFmpegInput(ctx_, c.uri, f);
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->input, c.want);
    EXPECT_FALSE(in->proxied);
    // An input read by path owns nothing, so its clean-up function is empty.
    EXPECT_FALSE(in->cleanup);
  }

  // Any other share's file gets a proxy: the loopback address, a port of
  // the system's choice, the source identity and 16 random bytes.
  const std::string uri = "smb://nas/media/film.mkv";
  // Two proxies for the same source, to show further down that their URLs differ.
  auto a = inputs.playbackFFmpegInput(ctx_, uri, f);
  auto b = inputs.playbackFFmpegInput(ctx_, uri, f);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(a->proxied);
  ASSERT_TRUE(a->cleanup);
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(a->input.starts_with(prefix)) << a->input;
  const std::size_t slash = a->input.find('/', prefix.size());
  ASSERT_NE(slash, std::string::npos);
  EXPECT_NE(std::stoi(a->input.substr(prefix.size(), slash - prefix.size())), 0);
  const std::string path = a->input.substr(slash);
  // The identity takes 64 hex digits, and 16 random bytes written as hex take 32.
  ASSERT_EQ(path.size(), std::string("/media/").size() + 64 + 32) << path;
  EXPECT_TRUE(path.starts_with("/media/" + playback::playbackSourceIdentity(uri, f)));
  // 7 is the length of "/media/", so only the identity and the random part are tested.
  EXPECT_TRUE(isLowerHex(path.substr(7)));
  EXPECT_NE(a->input, b->input);
  a->Close();
  a->Close();  // a second clean-up does nothing
  b->Close();

  // A context that has ended starts nothing; an unknown scheme has no
  // provider.
  base::CancelableContext ended = base::WithCancel(ctx_);
  // Cancelled before the call, so the check at the start of startPlaybackRangeProxy answers and no
  // listener is opened.
  ended.cancel();
  EXPECT_FALSE(inputs.startPlaybackRangeProxy(ended.ctx, uri, f));
  auto unknown = inputs.playbackFFmpegInput(ctx_, "ftp://host/x.mkv", f);
  ASSERT_FALSE(unknown);
}

// A real share through a real proxy.
class TranscodeProxySMBTest : public TranscodeProxyTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no test runs with the members below still
    // unset.
    if (!SmbdServer::Available()) GTEST_SKIP() << "smbd is not installed";
    auto smbd = SmbdServer::Start();
    ASSERT_TRUE(smbd) << smbd.error().message();
    smbd_ = std::move(*smbd);
    const std::string host = smbd_->hostPort();
    // The host is captured by value, as the provider keeps this function after SetUp has returned.
    smb_ = storage::NewSMB([host] {
      return std::vector<core::SMBShare>{
          {host, SmbdServer::kShare, SmbdServer::kUser, SmbdServer::kPassword, ""}};
    });
    resolver_ = storage::NewResolver({smb_.get()});
    // The mount lookup finds nothing, so each share file has to go through a proxy even on a
    // machine that has the share mounted.
    inputs_ = std::make_unique<TranscodeInputs>(
        &resolver_, OpenSlots(4),
        [](std::string_view, int64_t) { return std::optional<std::string>(); });
  }

  // The share file name with content, and its record.
  core::File put(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before any request can read it.
    std::ofstream(fs::path(smbd_->sharePath()) / name, std::ios::binary) << content;
    core::File f;
    f.id = "file-" + name;
    // The path deliberately differs from the URI: the proxy opens the URI but takes the content
    // type from the path's last element.
    f.path = "Films/" + name;
    f.uri = uri(name);
    f.size = static_cast<int64_t>(content.size());
    // This Unix time is Tue, 14 Nov 2023 22:13:20 GMT, the value expected later in Last-Modified.
    f.modifiedAt = base::Time::FromUnix(1700000000);
    return f;
  }
  std::string uri(const std::string& name) const {
    return smbd_->uri(SmbdServer::kShare) + "/" + name;
  }

  // An error here means that no HTTP answer came; a refusal such as 404 is still a successful
  // result with its status.
  base::Result<httpclient::Response> fetch(const std::string& method, const std::string& url,
                                           std::vector<httpclient::Header> headers = {}) {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    return client_.Fetch(ctx_, req);
  }

  // Members are destroyed in reverse order: the inputs go before the resolver they point to, then
  // the provider, and the server last.
  std::unique_ptr<SmbdServer> smbd_;
  std::unique_ptr<storage::SMBProvider> smb_;
  storage::Resolver resolver_ = storage::NewResolver({});
  std::unique_ptr<TranscodeInputs> inputs_;
  httpclient::Client client_{httpclient::Options{.timeout = std::chrono::seconds(30)}};
};

TEST_F(TranscodeProxySMBTest, ServesRangesOfItsOnePathUntilClosed) {
  const std::string content = pattern(1000);
  const core::File f = put("clip.mkv", content);
  auto in = inputs_->playbackFFmpegInput(ctx_, f.uri, f);
  ASSERT_TRUE(in) << in.error().message();
  ASSERT_TRUE(in->proxied);
  const std::string url = in->input;
  const std::string origin = url.substr(0, url.find('/', 7));

  // Both ends of a byte range are included, so 100-199 is 100 bytes.
  auto ranged = fetch("GET", url, {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(ranged) << ranged.error().message();
  EXPECT_EQ(ranged->head.status, 206);
  EXPECT_EQ(ranged->body, content.substr(100, 100));
  EXPECT_EQ(ranged->head.Get("Content-Range"), "bytes 100-199/1000");

  auto whole = fetch("GET", url);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->head.status, 200);
  EXPECT_EQ(whole->body, content);
  EXPECT_EQ(whole->head.Get("Content-Type"), "video/x-matroska");
  EXPECT_EQ(whole->head.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // HEAD must announce the full length while sending no body.
  auto head = fetch("HEAD", url);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->head.status, 200);
  EXPECT_EQ(head->head.Get("Content-Length"), "1000");
  EXPECT_EQ(head->body, "");

  struct Refusal {
    const char* name;
    std::string method;
    std::string url;
    std::vector<httpclient::Header> headers;
    int status;
  };
  const Refusal refusals[] = {
      {"other path", "GET", origin + "/media/other", {}, 404},
      {"identity alone", "GET", url.substr(0, url.size() - 32), {}, 404},
      {"below the path", "GET", url + "/x", {}, 404},
      {"post", "POST", url, {}, 405},
      {"another host", "GET", url, {{"Host", "evil.example"}}, 421},
      {"a rebound name", "GET", url, {{"Host", "localhost" + origin.substr(16)}}, 421},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    auto got = fetch(c.method, c.url, c.headers);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->head.status, c.status) << got->body;
    // Byte value 1 is the second byte of the pattern and does not occur in plain error text, so
    // finding it would mean that content leaked into a refusal.
    EXPECT_EQ(got->body.find('\x01'), std::string::npos);  // none of the file's bytes
    if (c.status == 405) EXPECT_EQ(got->head.Get("Allow"), "GET, HEAD");
  }

  // A source that went away answers 502 and names nothing.
  fs::remove(fs::path(smbd_->sharePath()) / "clip.mkv");
  // Each request opens the source anew, so the removal shows at once although earlier requests
  // succeeded.
  auto gone = fetch("GET", url);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->head.status, 502);
  EXPECT_EQ(gone->body, "source unavailable\n");

  in->Close();
  auto closed = fetch("GET", url);
  // The listener is gone, so the fetch fails in transport instead of getting a status.
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), httpclient::kErrTransport)) << closed.error().message();
}

TEST_F(TranscodeProxySMBTest, TheContextsEndClosesTheProxy) {
  const core::File f = put("song.flac", pattern(4096));
  base::CancelableContext session = base::WithCancel(ctx_);
  auto in = inputs_->playbackFFmpegInput(session.ctx, f.uri, f);
  ASSERT_TRUE(in) << in.error().message();
  // Proves that the proxy worked before the cancel, so the later failure can be put down to the
  // context's end.
  auto before = fetch("GET", in->input, {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->head.status, 206);

  // A transfer under way when the context ends is cut short.
  const core::File big = put("film.mkv", pattern(16 << 20));
  auto film = inputs_->playbackFFmpegInput(session.ctx, big.uri, big);
  ASSERT_TRUE(film) << film.error().message();
  int64_t received = 0;
  httpclient::Request req;
  req.url = film->input;
  // The request runs under ctx_, not the session's context. Cancelling the session therefore does
  // not cancel the client, and a short transfer has to come from the proxy.
  auto cut = client_.Do(ctx_, req, [&](std::string_view chunk) {
    // received is still zero only for the first chunk, so the cancel happens once, in the middle
    // of the transfer. Returning an empty error keeps the client reading.
    if (received == 0) session.cancel();
    received += static_cast<int64_t>(chunk.size());
    return base::Error();
  });
  // The client may report the cut as an error or as a short body; either will do, but a complete
  // film will not.
  EXPECT_FALSE(cut && received == big.size) << received;
  EXPECT_LT(received, big.size);

  auto after = fetch("GET", in->input);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), httpclient::kErrTransport)) << after.error().message();
  in->Close();  // after the context closed it: nothing more happens
  film->Close();
}

TEST_F(TranscodeProxySMBTest, TheProbeReadsSharesThroughTheProxy) {
  const std::string dir = (tmp_.path() / "clips").string();
  fs::create_directories(dir);
  auto clip = playback::testing::makeClip(playback::testing::Clip::kFlac, dir);
  ASSERT_TRUE(clip) << clip.error().message();
  std::ifstream in(*clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  core::File good = put("tone.flac", bytes);
  good.extension = "flac";
  core::File bad = put("broken.mkv", "this is no media file");
  bad.extension = "mkv";

  // The prober asks this function for its input, so ffprobe gets a proxy URL for share files, just
  // as a transcoder would.
  const playback::FileProber prober(playback::FileProberOptions{
      .ffprobe = playback::testing::kFFprobePath,
      .input = [this](const base::Context& ctx, std::string_view u, const core::File& f) {
        return inputs_->playbackFFmpegInput(ctx, u, f);
      }});
  const playback::VideoProbe probed = prober.videoProbeForFile(ctx_, good.uri, good);
  EXPECT_EQ(probed.source, "ffprobe") << probed.error;
  ASSERT_EQ(probed.streams.size(), 1u);
  EXPECT_EQ(probed.streams[0].codec, "flac");
  EXPECT_GT(probed.durationSec, 1.5);

  // ffprobe's complaint reaches the caller without the proxy's address.
  const playback::VideoProbe refused = prober.videoProbeForFile(ctx_, bad.uri, bad);
  // The file opens and is served, but its text is no media, so the failure comes from ffprobe and
  // not from the proxy.
  EXPECT_EQ(refused.source, "fallback");
  EXPECT_NE(refused.error, "");
  EXPECT_EQ(refused.error.find("127.0.0.1"), std::string::npos) << refused.error;
  EXPECT_EQ(refused.error.find("/media/"), std::string::npos) << refused.error;
}

TEST_F(TranscodeProxySMBTest, SourceCheckOpensWithoutReading) {
  const core::File f = put("here.mkv", "abc");
  // The check returns an error value, so false means that the source could be opened and closed.
  // The other two fail at different steps: the missing file at the open, the ftp URI at the
  // provider lookup.
  EXPECT_FALSE(inputs_->verifyPlaybackSource(ctx_, f.uri));
  EXPECT_TRUE(inputs_->verifyPlaybackSource(ctx_, uri("missing.mkv")));
  EXPECT_TRUE(inputs_->verifyPlaybackSource(ctx_, "ftp://host/x.mkv"));
}

// A stream over bytes held in memory.
class MemStream final : public core::ReadSeekCloser {
 public:
  explicit MemStream(std::size_t size) : size_(static_cast<int64_t>(size)) {}
  base::Error Close() override { return {}; }
  // Gives fewer bytes than asked near the end and zero at the end, which is what stops the reader
  // under test. The remainder is held at zero or above because Seek lets the position pass the
  // end.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const int64_t left = std::max<int64_t>(0, size_ - pos_);
    const auto k = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    std::fill(buf, buf + k, 'x');
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  base::Result<int64_t> Seek(int64_t off, core::SeekOrigin whence) override {
    pos_ = (whence == core::SeekOrigin::kEnd ? size_ : whence == core::SeekOrigin::kCurrent ? pos_ : 0) + off;
    return pos_;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

TEST(PrewarmReadRegionsTest, ReadsTheHeadAndTheTail) {
  struct Case {
    std::size_t size;
    int64_t head;
    int64_t tail;
  };
  // The sizes cover both sides of the head limit: a short file ends within the head, one of
  // exactly 524288 bytes has no tail, and 10 MiB gets the full 262144-byte tail. At 600 KiB the
  // tail is only what the head left over.
  for (const Case& c : {Case{600 << 10, 524288, 90112}, Case{524288, 524288, 0},
                        Case{1000, 1000, 0}, Case{10 << 20, 524288, 262144}}) {
    SCOPED_TRACE(c.size);
    MemStream s(c.size);
    EXPECT_EQ(prewarmReadRegions(s), std::make_pair(c.head, c.tail));
  }
}

}  // namespace
}  // namespace orvane::server
