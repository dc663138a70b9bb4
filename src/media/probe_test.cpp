/*
 * Checks the probe at two levels. The ProbeOutputTest cases feed hand-written JSON or stream
 * fields to the decoder and the conversions and need no tools. The FFprobeTest cases run the real
 * ffprobe and ffmpeg on small files generated in a directory of their own, and are skipped when
 * either tool is not on PATH. Between them they pin down the lenient conversions, the refusal of
 * playlist-like inputs, and which failures carry the media probe mark.
 */
#include "media/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "media/vocabulary.h"
#include "proc/process.h"

namespace orvane::media {
namespace {

namespace fs = std::filesystem;

// EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT; after a
// decode error the test is marked failed but goes on with what was read.
ffprobeOutput decode(std::string_view text) {
  ffprobeOutput out;
  base::Error err = base::FromJSON(text, out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

// The first stream mixes blank, padded and missing members to reach the trimming and fallback
// paths; the second has unreadable or zero values wherever another source should take over.
TEST(ProbeOutputTest, StreamsBecomeStreamRecords) {
  ffprobeOutput out = decode(R"({
    "streams": [
      {"index": 0, "codec_name": "h264", "codec_type": "video", "profile": "High",
       "level": 41, "width": 1920, "height": 1080, "pix_fmt": "yuv420p",
       "avg_frame_rate": " ", "r_frame_rate": " 24000/1001 ", "field_order": "tt",
       "color_range": "tv", "color_space": " ", "color_primaries": "bt709",
       "bits_per_raw_sample": "8", "duration": "10.0005", "bit_rate": " 5000000 ",
       "disposition": {"default": 1, "forced": 0},
       "tags": {"language": "  ", "LANGUAGE": " eng ", "TITLE": "Main"}},
      {"index": 1, "codec_name": "aac", "codec_type": "audio", "level": -99,
       "sample_rate": "48000", "channels": 2, "channel_layout": "stereo",
       "bits_per_sample": 16, "bits_per_raw_sample": 0, "bit_rate": "n/a",
       "duration": "n/a", "tags": {"DURATION": "00:42:10.125000000"}}
    ],
    "format": {"format_name": "matroska,webm", "duration": "5400.250000", "probe_score": 100}
  })");
  std::vector<core::FileStream> got = fileStreamsFromProbeOutput(out, "prov-1");
  ASSERT_EQ(got.size(), 2u);
  const core::FileStream& v = got[0];
  EXPECT_EQ(v.streamIndex, 0);
  EXPECT_EQ(v.streamType, "video");
  EXPECT_EQ(v.codec, "h264");
  EXPECT_EQ(v.profile, "High");
  EXPECT_EQ(v.level, "41");
  // "language" is present but blank, so the padded "LANGUAGE" is used and trimmed.
  EXPECT_EQ(v.language, "eng");
  EXPECT_EQ(v.title, "Main");
  EXPECT_EQ(v.disposition.text, R"({"default":1,"forced":0})");
  // 10.0005 s is 10000.5 ms, and the half rounds up.
  EXPECT_EQ(v.durationMs, 10001);
  EXPECT_EQ(v.bitrate, 5000000);
  EXPECT_EQ(v.bitDepth, 8);
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.height, 1080);
  // The average rate is a single blank, so r_frame_rate takes its place, trimmed.
  EXPECT_EQ(v.frameRate, "24000/1001");
  EXPECT_EQ(v.pixelFormat, "yuv420p");
  // The blank space and the absent transfer are left out, and the keys come in sorted order, not
  // in the order of the JSON above.
  EXPECT_EQ(v.colorMetadata.text, R"({"primaries":"bt709","range":"tv"})");
  // ffprobeStream has no field for "field_order", so it can only get here through Raw.
  EXPECT_NE(v.rawJson.text.find(R"("field_order":"tt")"), std::string::npos);
  EXPECT_EQ(v.provenanceId, "prov-1");
  EXPECT_TRUE(v.id.empty() && v.fileId.empty() && v.source.empty());

  const core::FileStream& a = got[1];
  EXPECT_EQ(a.level, "");  // not positive
  EXPECT_EQ(a.sampleRate, 48000);
  EXPECT_EQ(a.bitrate, 0);
  EXPECT_EQ(a.bitDepth, 16);  // the raw sample depth gave nothing
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.channelLayout, "stereo");
  // "n/a" does not parse, so 00:42:10.125 counts: 42 * 60 + 10.125 = 2530.125 s.
  EXPECT_EQ(a.durationMs, 2530125);  // from the tag
  EXPECT_TRUE(a.colorMetadata.empty());
  // A stream without a disposition gives no JSON at all, not "{}".
  EXPECT_TRUE(a.disposition.empty());

  EXPECT_EQ(ffprobeFormatName(out), "matroska,webm");
  EXPECT_DOUBLE_EQ(ffprobeDuration(out), 5400.25);
  // What the catalogue stores: the duration times 1000, rounded half away.
  EXPECT_EQ(std::llround(ffprobeDuration(out) * 1000), 5400250);
}

// Each text breaks a different level of the document: a stream member, the stream list, a tag, the
// format object and the document itself.
TEST(ProbeOutputTest, WrongMemberTypesFailTheOutput) {
  const char* cases[] = {
      R"({"streams": [{"index": "0"}]})",
      R"({"streams": {"index": 0}})",
      R"({"streams": [{"index": 0, "tags": {"title": 5}}]})",
      R"({"format": []})",
      R"([])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ffprobeOutput out;
    // An Error converts to true when it holds a failure, so this expects the decode to fail.
    EXPECT_TRUE(base::FromJSON(text, out));
  }
}

// Covers the choice between the duration text and the tags, and the 30 day limit on both. "1e12"
// seconds is 1e15 ms and 999999 hours is about 3.6e12 ms, both past 2592000000, while 2592000 s
// lands exactly on the limit and is kept. A padded tag is read because firstNonBlank trims it; the
// padded " 2.0" is not, as the duration text is parsed untrimmed.
TEST(ProbeOutputTest, StreamDuration) {
  const struct {
    const char* name;
    std::string duration;
    std::map<std::string, std::string> tags;
    int64_t want;
  } cases[] = {
      {"seconds", "1.2345", {}, 1235},
      {"zero falls back to the tag", "0", {{"DURATION", "00:00:01.5"}}, 1500},
      {"blank duration, lower-case tag", "", {{"duration", " 01:00:00 "}}, 3600000},
      {"upper-case tag first", "", {{"DURATION", "00:00:02"}, {"duration", "00:00:03"}}, 2000},
      {"two parts", "x", {{"DURATION", "42:10.1"}}, 0},
      {"negative part", "", {{"DURATION", "-1:00:00"}}, 0},
      {"unreadable part", "", {{"DURATION", "aa:00:00"}}, 0},
      {"surrounding blanks are unreadable", " 2.0", {}, 0},
      {"overflowing seconds", "1e300", {}, 0},
      {"absurd seconds are unknown", "1e12", {}, 0},
      {"absurd tag is unknown", "", {{"DURATION", "999999:00:00"}}, 0},
      {"thirty days is still known", "2592000", {}, 2592000000},
      {"nothing", "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ffprobeStream s;
    s.duration = c.duration;
    s.tags = c.tags;
    EXPECT_EQ(streamDurationMS(s), c.want);
  }
}

// Runs through the number kinds as well as the texts. 18446744073709551615 does not fit int64_t
// and so takes the unsigned branch; "nan" and "inf" do parse, so it is boundedDurationSec that
// turns them into 0. 2592000 is the last accepted value and half a second more is unknown.
TEST(ProbeOutputTest, ContainerDuration) {
  const struct {
    const char* format;
    double want;
  } cases[] = {
      {R"({"duration": 12.5})", 12.5},        {R"({"duration": 7})", 7},
      {R"({"duration": " 3.25 "})", 3.25},    {R"({"duration": "n/a"})", 0},
      {R"({"duration": true})", 0},           {R"({})", 0},
      // Durations no real file has are unknown.
      {R"({"duration": 1e300})", 0},          {R"({"duration": "1e300"})", 0},
      {R"({"duration": -4.5})", 0},           {R"({"duration": "-4.5"})", 0},
      {R"({"duration": "nan"})", 0},          {R"({"duration": "inf"})", 0},
      {R"({"duration": 18446744073709551615})", 0},
      {R"({"duration": 2592000})", 2592000},  {R"({"duration": 2592000.5})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ffprobeOutput out = decode(std::string(R"({"format": )") + c.format + "}");
    EXPECT_DOUBLE_EQ(ffprobeDuration(out), c.want);
  }
  // A format_name of the wrong kind is no decode error, since format keeps members of any kind;
  // the reader gives an empty name.
  EXPECT_EQ(ffprobeFormatName(decode(R"({"format": {"format_name": 3}})")), "");
}

// The tools come from PATH, as on the build machines.
std::string onPath(const std::string& name) {
  // getenv gives null when PATH is unset, and a string_view must not be built from null.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = dir + "/" + name;
    // An empty PATH entry is skipped; otherwise the candidate would be "/ffprobe" in the root
    // directory.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

class FFprobeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ffprobe_ = onPath("ffprobe");
    ffmpeg_ = onPath("ffmpeg");
    // GTEST_SKIP returns from SetUp at once, so dir_ is still empty when TearDown runs.
    if (ffprobe_.empty() || ffmpeg_.empty()) GTEST_SKIP() << "ffprobe or ffmpeg not on PATH";
    // The process id and the test name keep test processes that run at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("orvane-probe-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left behind by an earlier process with the same id would otherwise mix its files
    // into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // googletest calls TearDown after a skipped SetUp too, hence the check for a directory that
    // was never chosen.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A tiny file made by ffmpeg from generated tone and picture.
  std::string make(const std::string& name, std::vector<std::string> codec_args, bool video) {
    // The tone is the first input and the picture, when asked for, the second; both last half a
    // second. No overwrite option is passed, so a name can be made only once per test.
    proc::SpawnSpec spec;
    spec.path = ffmpeg_;
    spec.args = {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5"};
    if (video) {
      spec.args.insert(spec.args.end(),
                       {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=0.5"});
    }
    spec.args.insert(spec.args.end(), codec_args.begin(), codec_args.end());
    std::string out = (dir_ / name).string();
    spec.args.push_back(out);
    auto ran = proc::Run(base::Context::Background(), spec);
    // A failure is recorded without stopping the test, and the path is returned either way. The
    // message tells a run that exited badly from one that never started.
    EXPECT_TRUE(ran && !ran->exit) << name << ": " << (ran ? ran->err : ran.error().message());
    return out;
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool opens it.
    std::ofstream(p) << text;
    return p;
  }

  std::string ffprobe_, ffmpeg_;
  fs::path dir_;
};

TEST_F(FFprobeTest, CommonFormatsProbe) {
  // An empty args list leaves the codec to ffmpeg's default for the file extension.
  const struct {
    std::string name;
    std::vector<std::string> args;
    bool video;
    std::string container;  // normalised from ffprobe's format name
  } cases[] = {
      {"a.mkv", {"-c:v", "mpeg4", "-c:a", "flac"}, true, "mkv"},
      {"a.mp4", {"-c:v", "mpeg4", "-c:a", "aac"}, true, "mp4"},
      {"a.ts", {"-c:v", "mpeg2video", "-c:a", "mp2"}, true, "ts"},
      {"a.flac", {}, false, "flac"},
      {"a.mp3", {}, false, "mp3"},
      {"a.wav", {}, false, "wav"},
      {"a.ogg", {"-c:a", "flac"}, false, "ogv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make(c.name, c.args, c.video);
    auto probed = probeFile(base::Context::Background(), ffprobe_, path);
    ASSERT_TRUE(probed) << probed.error().message();
    ASSERT_EQ(probed->streams.size(), c.video ? 2u : 1u);
    // The sources last 0.5 s; the lower bound leaves room for the way each container counts
    // frames.
    EXPECT_GT(probed->durationSec, 0.3);
    EXPECT_EQ(normalizeContainer("", probed->formatName), c.container);
    bool has_audio = false;
    // Looks for audio anywhere in the list, so the test does not depend on the stream order a
    // container ends up with.
    for (const auto& s : probed->streams) has_audio |= s.streamType == "audio";
    EXPECT_TRUE(has_audio);
  }
}

TEST_F(FFprobeTest, PlaylistShapedFilesAreRefused) {
  // A real, readable file: if a playlist were followed, its audio would show up as a stream in the
  // result.
  std::string media = make("inner.flac", {}, false);
  const struct {
    std::string name, text;
  } cases[] = {
      {"local.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + media +
                         "\n#EXT-X-ENDLIST\n"},
      {"remote.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n"
                      "http://127.0.0.1:9/x.ts\n#EXT-X-ENDLIST\n"},
      {"list.ffconcat", "ffconcat version 1.0\nfile '" + media + "'\n"},
      // A playlist dressed as a media file is refused all the same.
      {"disguised.mkv", "ffconcat version 1.0\nfile 'file:" + media + "'\n"},
      {"list.m3u", media + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probed = probeFile(base::Context::Background(), ffprobe_, write(c.name, c.text));
    // Either outcome is accepted, an error or a probe without streams; what must not happen is
    // that a stream of the listed file appears.
    if (probed) {
      EXPECT_TRUE(probed->streams.empty());
    } else {
      EXPECT_FALSE(probed.error().message().empty());
    }
  }
}

// What ffmpeg gets as an input carries the same lists: a playlist dressed as
// a Matroska file, naming a loopback listener and a local file, is refused
// and the listener is never called.
TEST_F(FFprobeTest, FFmpegInputRefusesPlaylists) {
  // Non-blocking, so that the accept after each run returns at once when nobody has connected
  // instead of hanging the test.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one; getsockname reads it back for the
  // URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before any tool runs. A connection would then wait in the queue until accept,
  // so looking only after ffmpeg has exited does not miss it.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/seg.ts";

  // Lies in the same directory as the playlists written below, which is what makes the relative
  // name 'inner.flac' point at a real file.
  const std::string media = make("inner.flac", {}, false);
  const struct {
    std::string name, text;
  } cases[] = {
      {"hls.mkv", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + url +
                      "\n#EXTINF:1,\nfile:" + media + "\n#EXT-X-ENDLIST\n"},
      {"concat.mkv", "ffconcat version 1.0\nfile '" + url + "'\nfile 'file:" + media + "'\n"},
      // A name beside the list is one ffmpeg's own checks let through.
      {"relative.mkv", "ffconcat version 1.0\nfile 'inner.flac'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = localFileInput(write(c.name, c.text));
    ASSERT_TRUE(input) << input.error().message();
    proc::SpawnSpec spec;
    spec.path = ffmpeg_;
    spec.args = {"-hide_banner", "-nostdin", "-v", "error"};
    for (auto& a : ffmpegInputArgs(InputReach::kLocal, *input)) spec.args.push_back(a);
    // The null muxer makes ffmpeg read and decode the input without writing a file.
    spec.args.insert(spec.args.end(), {"-f", "null", "-"});
    auto ran = proc::Run(base::Context::Background(), spec);
    ASSERT_TRUE(ran) << ran.error().message();
    // ran itself only says that ffmpeg started and ended; exit holds the failure that is expected
    // here.
    EXPECT_TRUE(ran->exit);
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    // EAGAIN means the queue is empty; another errno would mean that accept failed for a different
    // reason and proves nothing about a connection.
    EXPECT_EQ(errno, EAGAIN);
  }
  ::close(listener);

  // The same run on the real file passes the lists.
  proc::SpawnSpec plain;
  // The counterpart to the refusals: the same arguments work on a plain FLAC file, so it is the
  // playlist content that was refused and not the command line.
  plain.path = ffmpeg_;
  plain.args = {"-hide_banner", "-nostdin", "-v", "error"};
  for (auto& a : ffmpegInputArgs(InputReach::kLocal, *localFileInput(media))) {
    plain.args.push_back(a);
  }
  plain.args.insert(plain.args.end(), {"-f", "null", "-"});
  auto ran = proc::Run(base::Context::Background(), plain);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->exit) << ran->err;

  // Fixes the order as well as the values: ffmpeg applies input options to the next "-i", so the
  // lists have to stand before it.
  EXPECT_EQ(ffmpegInputArgs(InputReach::kProxy, "http://127.0.0.1:1/media/x"),
            (std::vector<std::string>{"-protocol_whitelist", "http,tcp", "-format_whitelist",
                                      std::string(kFormatWhitelist), "-i",
                                      "http://127.0.0.1:1/media/x"}));
  EXPECT_EQ(localFileInput("rel/x.mkv").error().message(), "path is not absolute: rel/x.mkv");
}

TEST_F(FFprobeTest, NamesAreNeverOptionsOrProtocols) {
  // A file whose name reads like an option or a protocol is still that file.
  std::string flac = make("-i.flac", {}, false);
  // The name reaches ffprobe inside "file:<dir>/-i.flac", so its leading dash is never at the
  // start of an argument.
  auto probed = probeFile(base::Context::Background(), ffprobe_, flac);
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_EQ(probed->streams.size(), 1u);

  // Fails in localFileInput, before a process is started, so nothing has to listen on that port.
  auto relative = runFFprobe(base::Context::Background(), ffprobe_, "http://127.0.0.1:9/x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "media probe: path is not absolute: http://127.0.0.1:9/x");
}

TEST_F(FFprobeTest, Failures) {
  // A failed run carries ffprobe's own report and the probe mark; a run
  // that never started does not.
  auto missing = runFFprobe(base::Context::Background(), ffprobe_, (dir_ / "none.mkv").string());
  ASSERT_FALSE(missing);
  // The path is absolute, so it passes localFileInput and the complaint comes from ffprobe itself.
  EXPECT_TRUE(IsMediaProbeError(missing.error()));
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos)
      << missing.error().message();

  std::string garbage = (dir_ / "garbage.wav").string();
  {
    // The inner block closes the stream, so all 4096 bytes are on disk before the probe reads
    // them.
    std::ofstream out(garbage, std::ios::binary);
    out << std::string(4096, 'x');
  }
  auto invalid = runFFprobe(base::Context::Background(), ffprobe_, garbage);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(IsMediaProbeError(invalid.error()));
  EXPECT_FALSE(invalid.error().message().empty());

  // The media path need not exist either: the start of the program fails first, and that error is
  // returned as it is, without a prefix or the mark.
  auto no_tool = runFFprobe(base::Context::Background(), "/nonexistent/ffprobe", "/x.mkv");
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error().message(), "fork/exec /nonexistent/ffprobe: No such file or directory");
  EXPECT_FALSE(IsMediaProbeError(no_tool.error()));

  base::CancelableContext cc = base::WithCancel(base::Context::Background());
  // Cancelled before the run begins. make uses a background context of its own, so only the probe
  // sees the cancellation.
  cc.cancel();
  auto ended = runFFprobe(cc.ctx, ffprobe_, make("b.flac", {}, false));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::kErrCanceled));
  EXPECT_FALSE(IsMediaProbeError(ended.error()));
}

TEST_F(FFprobeTest, PipedInput) {
  std::string path = make("piped.mkv", {"-c:v", "mpeg4", "-c:a", "flac"}, true);
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  auto probed = runFFprobeReader(base::Context::Background(), ffprobe_,
                                 [&](char* buf, std::size_t n) -> base::Result<std::size_t> {
                                   // Never hands out more than the buffer holds or than is left.
                                   // Once pos reaches the end take is 0, which marks the end of
                                   // the input.
                                   std::size_t take = std::min(n, bytes.size() - pos);
                                   std::copy_n(bytes.data() + pos, take, buf);
                                   pos += take;
                                   return take;
                                 });
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_EQ(probed->streams.size(), 2u);
  // "pipe:0" carries no file name or extension, so ffprobe has to recognise Matroska from the
  // bytes alone.
  EXPECT_EQ(ffprobeFormatName(*probed), "matroska,webm");

  // A stream that breaks off is a read failure, not ffprobe's verdict on
  // the file.
  auto broken = runFFprobeReader(
      base::Context::Background(), ffprobe_, [](char*, std::size_t) -> base::Result<std::size_t> {
        // Fails on the very first read, so ffprobe gets no data at all.
        return base::Error::New("read smb://nas/x.mkv: connection reset");
      });
  ASSERT_FALSE(broken);
  EXPECT_FALSE(IsMediaProbeError(broken.error()));
  // The reader's own text is kept behind the prefix, so the cause can still be read from the
  // message.
  EXPECT_EQ(broken.error().message(),
            "media probe: read input: read smb://nas/x.mkv: connection reset");
}

}  // namespace
}  // namespace orvane::media
