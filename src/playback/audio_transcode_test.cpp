/*
 * Checks the audio format table and the ffmpeg argument list, first as plain data and then by
 * running ffmpeg. The helpers build a small plan, turn it into arguments for a fixed local file
 * and pick out the value behind a flag. One test compares complete lists, so that order counts,
 * and another varies single plan fields and looks only at the flags they affect. The last test
 * encodes a generated clip and has ffprobe confirm the result; it is skipped where the tools are
 * missing.
 */
#include "playback/audio_transcode.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "media/probe.h"
#include "playback/testing/media_fixtures.h"
#include "proc/process.h"

namespace orvane::playback {
namespace {

namespace fs = std::filesystem;

// Bitrate, channels, start and stream keep the plan's own defaults, which the arguments turn into
// 256k, 2 channels, no -ss and the first audio stream.
playbackPlan audioPlan(std::string container, std::string codec) {
  playbackPlan p;
  p.mediaType = std::string(kMediaAudio);
  p.generated = true;
  p.output.container = std::move(container);
  p.output.audioCodec = std::move(codec);
  return p;
}

TEST(AudioTranscodeTest, FormatsOfContainerAndCodec) {
  struct Case {
    const char* container;
    const char* codec;
    bool supported;
    const char* encoder;
    const char* outputFormat;
    const char* contentType;
  };
  // Container and codec must match as a pair, so "mp3" with "aac" fails though each name occurs in
  // a supported row. The codec "mp2" passes because its normal form is "mp3".
  const Case cases[] = {
      {"aac", "aac", true, "aac", "adts", "audio/aac"},
      {"mp3", "mp3", true, "libmp3lame", "mp3", "audio/mpeg"},
      // Both names are compared in their normal forms.
      {" .AAC", "AAC", true, "aac", "adts", "audio/aac"},
      {"mp3", "mp2", true, "libmp3lame", "mp3", "audio/mpeg"},
      {"mp3", "aac", false, "", "", ""},
      {"aac", "mp3", false, "", "", ""},
      {"ogg", "opus", false, "", "", ""},
      {"mp4", "aac", false, "", "", ""},
      {"", "", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.container) + "/" + c.codec);
    const auto f = playbackAudioFormat(audioPlan(c.container, c.codec));
    ASSERT_EQ(f.has_value(), c.supported);
    // An unsupported row has no format to look into, and reading f would be undefined.
    if (!f) continue;
    EXPECT_EQ(f->encoder, c.encoder);
    EXPECT_EQ(f->outputFormat, c.outputFormat);
    EXPECT_EQ(f->contentType, c.contentType);
  }
}

std::vector<std::string> localArgs(const playbackPlan& plan) {
  // The file name starts with a dash on purpose: the path reaches ffmpeg behind "file:" and so
  // cannot be taken for an option.
  auto args = playbackAudioArgs(TranscodeInput{.input = "/srv/music/-x.flac"}, "libmp3lame",
                                "mp3", plan);
  // ASSERT_TRUE cannot be used in a function that returns a value. On failure the empty list is
  // returned, and the caller's comparisons fail instead of reading a missing result.
  EXPECT_TRUE(args) << args.error().message();
  return args ? *args : std::vector<std::string>{};
}

// The value after the first occurrence of flag, "" when the flag is absent.
std::string after(const std::vector<std::string>& args, const std::string& flag) {
  // Stopping one short of the end keeps args[i + 1] in range when the flag is the last element.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

TEST(AudioTranscodeTest, ArgumentsInOrder) {
  // The input options come from the media helper, so this test fixes their place in the list,
  // after -nostdin and before -i, and not their content.
  const std::vector<std::string> list = media::inputListArgs(media::InputReach::kLocal);
  std::vector<std::string> want = {"-hide_banner", "-loglevel", "warning", "-nostdin"};
  want.insert(want.end(), list.begin(), list.end());
  for (const char* a : {"-i", "file:/srv/music/-x.flac", "-map", "0:a:0?", "-vn", "-sn", "-dn",
                        "-map_metadata", "-1", "-c:a", "libmp3lame", "-b:a", "256k", "-ac", "2",
                        "-f", "mp3", "pipe:1"}) {
    want.emplace_back(a);
  }
  EXPECT_EQ(localArgs(audioPlan("mp3", "mp3")), want);

  // A start position and a chosen stream; a proxied input keeps its URL
  // and takes the proxy's protocols.
  playbackPlan p = audioPlan("aac", "aac");
  // Seconds are written with three decimals, so 83.25 becomes "83.250". The bitrate of 192000
  // becomes "192k".
  p.startPositionSec = 83.25;
  p.selection.audioStreamIndex = 3;
  p.output.audioBitrate = 192000;
  p.output.audioChannels = 1;
  const std::string url = "http://127.0.0.1:4000/media/abc";
  auto proxied = playbackAudioArgs(TranscodeInput{.input = url, .proxied = true}, "aac", "adts", p);
  ASSERT_TRUE(proxied) << proxied.error().message();
  std::vector<std::string> wantProxied = {"-hide_banner", "-loglevel", "warning", "-nostdin",
                                          "-ss", "83.250"};
  // The helper's list holds the input options together with the URL, so -ss has to stand before
  // all of it and -map after it.
  for (const std::string& a : media::ffmpegInputArgs(media::InputReach::kProxy, url)) {
    wantProxied.push_back(a);
  }
  for (const char* a : {"-map", "0:3", "-vn", "-sn", "-dn", "-map_metadata", "-1", "-c:a", "aac",
                        "-b:a", "192k", "-ac", "1", "-f", "adts", "pipe:1"}) {
    wantProxied.emplace_back(a);
  }
  EXPECT_EQ(*proxied, wantProxied);

  // A relative local path is refused before any argument is built, and the error names the path as
  // it was given.
  auto relative = playbackAudioArgs(TranscodeInput{.input = "music/a.flac"}, "aac", "adts", p);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "path is not absolute: music/a.flac");
}

// Varies one or two plan fields per row, with attention to the values on either side of each
// fallback.
TEST(AudioTranscodeTest, BitrateChannelsStartAndMap) {
  struct Case {
    const char* name;
    int64_t bitrate;
    int64_t channels;
    double start;
    // Stream 0 is a real choice and gives "0:0"; only an absent value gives "0:a:0?". Testing the
    // index for being non-zero would mix up the two.
    std::optional<int64_t> stream;
    const char* wantBitrate;
    const char* wantChannels;
    const char* wantStart;  // "" for no "-ss"
    const char* wantMap;
  };
  // Bitrates are divided by 1000 without rounding, so 96999 gives 96k. 999 and -5 both come to 0
  // in that division and take 256k. Channel counts other than 1 and 2, such as 6, 0 and -1, become
  // 2, and a start of 0 or below adds no -ss.
  const Case cases[] = {
      {"defaults", 0, 0, 0, std::nullopt, "256k", "2", "", "0:a:0?"},
      {"128 kbit/s", 128000, 2, 0, std::nullopt, "128k", "2", "", "0:a:0?"},
      {"truncated", 96999, 2, 0, std::nullopt, "96k", "2", "", "0:a:0?"},
      {"under 1 kbit/s", 999, 2, 0, std::nullopt, "256k", "2", "", "0:a:0?"},
      {"negative", -5, 2, 0, std::nullopt, "256k", "2", "", "0:a:0?"},
      {"mono", 64000, 1, 0, std::nullopt, "64k", "1", "", "0:a:0?"},
      {"six channels", 0, 6, 0, std::nullopt, "256k", "2", "", "0:a:0?"},
      {"negative channels", 0, -1, 0, std::nullopt, "256k", "2", "", "0:a:0?"},
      {"start", 0, 2, 12.5, std::nullopt, "256k", "2", "12.500", "0:a:0?"},
      {"negative start", 0, 2, -3, std::nullopt, "256k", "2", "", "0:a:0?"},
      {"stream 0", 0, 2, 0, 0, "256k", "2", "", "0:0"},
      {"stream 2", 0, 2, 0, 2, "256k", "2", "", "0:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    playbackPlan p = audioPlan("mp3", "mp3");
    p.output.audioBitrate = c.bitrate;
    p.output.audioChannels = c.channels;
    p.startPositionSec = c.start;
    p.selection.audioStreamIndex = c.stream;
    const auto args = localArgs(p);
    EXPECT_EQ(after(args, "-b:a"), c.wantBitrate);
    EXPECT_EQ(after(args, "-ac"), c.wantChannels);
    // An empty expectation means that the flag is absent, since after returns "" in that case.
    EXPECT_EQ(after(args, "-ss"), c.wantStart);
    EXPECT_EQ(after(args, "-map"), c.wantMap);
  }
}

// The arguments as ffmpeg takes them: the output of each format is what
// its Content-Type says, with the channels and start asked for.
TEST(AudioTranscodeTest, FFmpegEncodesEachFormat) {
  if (!testing::haveMediaTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  // A fresh identifier in the name keeps runs at the same time from sharing the folder.
  const fs::path dir = fs::temp_directory_path() / ("orvane-audio-" + base::NewID());
  fs::create_directories(dir);
  auto flac = testing::makeClip(testing::Clip::kFlac, dir.string());
  ASSERT_TRUE(flac) << flac.error().message();
  struct Case {
    const char* container;
    const char* codec;
    int64_t channels;
    double start;
    const char* wantCodec;
    int64_t wantChannels;
  };
  // The rows cover both formats and both channel rules: 1 is kept, while 6 comes out as 2. The
  // second row also runs with a start position.
  for (const Case& c : {Case{"aac", "aac", 1, 0, "aac", 1}, Case{"mp3", "mp3", 6, 0.5, "mp3", 2}}) {
    SCOPED_TRACE(c.container);
    playbackPlan p = audioPlan(c.container, c.codec);
    p.output.audioChannels = c.channels;
    p.startPositionSec = c.start;
    const auto format = playbackAudioFormat(p);
    ASSERT_TRUE(format);
    // Encoder and output format come from playbackAudioFormat, so the two functions are tested
    // together.
    auto args = playbackAudioArgs(TranscodeInput{.input = *flac}, format->encoder,
                                  format->outputFormat, p);
    ASSERT_TRUE(args) << args.error().message();
    proc::SpawnSpec spec;
    spec.path = testing::kFFmpegPath;
    spec.args = *args;
    auto ran = proc::Run(base::Context::Background(), spec);
    ASSERT_TRUE(ran) << ran.error().message();
    // exit converts to true when the run failed, and the message then includes what ffmpeg wrote
    // to standard error.
    ASSERT_FALSE(ran->exit) << ran->exit.message() << ": " << ran->err;
    ASSERT_FALSE(ran->out.empty());
    // The encoded bytes were captured from standard output, so they are stored in a file that
    // ffprobe can open.
    const fs::path out = dir / (std::string("out.") + c.container);
    std::ofstream(out, std::ios::binary) << ran->out;
    auto probed = media::runFFprobe(base::Context::Background(), testing::kFFprobePath,
                                    out.string());
    ASSERT_TRUE(probed) << probed.error().message();
    // Exactly one stream shows that nothing besides the mapped audio was written.
    ASSERT_EQ(probed->streams.size(), 1u);
    EXPECT_EQ(probed->streams[0].codec_name, c.wantCodec);
    EXPECT_EQ(probed->streams[0].channels, c.wantChannels);
    // ADTS is what ffprobe's "aac" demuxer reads.
    EXPECT_EQ(std::string(probed->format.at("format_name").as_string()), c.container);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::playback
