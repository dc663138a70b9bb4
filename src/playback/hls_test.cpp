/*
 * Checks the HLS argument list, the subtitle graph, the playlist functions and the pacing
 * decisions against expected values written out in the tests. The argument tests start from one
 * base plan, change a few fields, and either compare the whole list or look for runs of adjacent
 * arguments in it. Input options and video encoder options are taken from their own helpers, so
 * here their place in the list is tested and not their content. The readiness tests put real files
 * into a temporary folder, while the rest work on values in memory, and no test starts ffmpeg. The
 * readiness and pacing tests share one sample playlist.
 */
#include "playback/hls.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/probe.h"
#include "playback/encoders.h"
#include "playback/sessions.h"

namespace orvane::playback {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Debian's ffmpeg 5.1: no readrate catch-up options, no hardware encoder.
ffmpegCapabilitySet debianCaps() {
  ffmpegCapabilitySet caps;
  caps.encoders = {"libx264"};
  return caps;
}

// A newer build that lists the pacing trio, with Intel Quick Sync.
ffmpegCapabilitySet trioCaps() {
  // Quick Sync is listed both as an encoder and as a hardware accelerator. Tests that expect no
  // "-hwaccel" use these capabilities, so its absence there comes from the plan or the forced
  // encoder and not from an ffmpeg that lacks it.
  ffmpegCapabilitySet caps;
  caps.encoders = {"libx264", "h264_qsv"};
  caps.hwaccels = {"qsv"};
  caps.readrateInitialBurst = true;
  caps.readrateCatchup = true;
  return caps;
}

// A 1080p H.264 film with AC-3 5.1, to 720p H.264 and stereo AAC.
playbackPlan transcodePlan() {
  playbackPlan plan;
  plan.playSessionId = "s1";
  plan.entityId = "e1";
  plan.playMethod = "transcode";
  plan.selection.videoStreamIndex = 0;
  plan.selection.audioStreamIndex = 1;
  // Positions in this vector equal the stream indexes, so tests reach the selected audio stream as
  // streams[1]. Keep that order when adding streams.
  plan.source.streams = {{.index = 0, .type = "video", .codec = "h264"},
                         {.index = 1, .type = "audio", .codec = "ac3", .channels = 6}};
  // Six source channels against two here, and AC-3 against AAC, make the audio a re-encode by
  // default. Height 720 is what brings the scale filter into the expected lists. No bitrate is
  // set, so a test that depends on one sets it itself.
  plan.output = {.container = "mp4",
                 .videoCodec = "h264",
                 .audioCodec = "aac",
                 .height = 720,
                 .audioChannels = 2};
  return plan;
}

// Joins the groups in the order given, which lets an expected list be written as head, input, tail
// and so on.
Args concat(std::vector<Args> parts) {
  Args out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The position of the first occurrence of seq in args, or -1.
long find(const Args& args, const Args& seq) {
  // Matches seq only as a run of neighbouring arguments, so finding {"-map", "0:0"} proves that
  // the value directly follows its option. An empty seq would match at 0.
  auto it = std::search(args.begin(), args.end(), seq.begin(), seq.end());
  return it == args.end() ? -1 : static_cast<long>(it - args.begin());
}

// Compares whole arguments, not substrings: counting "-c:a" does not see an option that merely
// begins with it.
long count(const Args& args, const std::string& value) {
  return std::count(args.begin(), args.end(), value);
}

TEST(HLSArgsTest, WholeListWithAndWithoutReadrateOptions) {
  // The part between the input and the video encoder, the same for both ffmpeg builds. The "?" in
  // "0:1?" lets ffmpeg go on when the audio stream is absent. In the filter, "min(720,ih)" never
  // enlarges a smaller picture and -2 derives an even width that keeps the aspect ratio. The comma
  // reaches ffmpeg with one backslash, as it would otherwise separate two filters.
  const Args tail = {"-copyts",
                     "-start_at_zero",
                     "-avoid_negative_ts",
                     "disabled",
                     "-map_metadata",
                     "-1",
                     "-map_chapters",
                     "-1",
                     "-map",
                     "0:0",
                     "-map",
                     "0:1?",
                     "-sn",
                     "-dn",
                     "-max_muxing_queue_size",
                     "2048",
                     "-vf",
                     "scale=-2:min(720\\,ih)"};
  // The keyframe expression is true at 0, 4, 8 s and so on, which has to agree with "-hls_time 4",
  // as the muxer can cut only at keyframes. 192k is the rate used when the plan names none. With
  // "temp_file" a segment is written under a temporary name and renamed when complete, and list
  // size 0 keeps all segments in the playlist.
  const Args audioAndMuxer = {"-force_key_frames",
                              "expr:gte(t,n_forced*4)",
                              "-c:a",
                              "aac",
                              "-b:a",
                              "192k",
                              "-ac",
                              "2",
                              "-f",
                              "hls",
                              "-hls_time",
                              "4",
                              "-hls_list_size",
                              "0",
                              "-hls_playlist_type",
                              "event",
                              "-hls_flags",
                              "independent_segments+temp_file",
                              "-hls_segment_type",
                              "fmp4",
                              "-hls_fmp4_init_filename",
                              "init.mp4",
                              "-hls_segment_filename",
                              "/cache/p-1/seg-%06d.m4s",
                              "/cache/p-1/media.m3u8"};
  const Args head = {"-hide_banner", "-loglevel", "warning", "-nostdin"};
  const Args input = media::ffmpegInputArgs(media::InputReach::kLocal, "file:/films/a.mkv");
  struct Case {
    std::string name;
    ffmpegCapabilitySet caps;
    std::string preferred;
    Args want;
  };
  // Pacing and "-hwaccel" are input options: ffmpeg applies them to the next "-i", so they must
  // stand before the input group. In the first case the capabilities offer neither, and the input
  // follows the head directly.
  const std::vector<Case> cases = {
      {"5.1: no readrate at all", debianCaps(), "libx264",
       concat({head, input, tail, videoEncoderArgsWithBitrate("libx264", 2500), audioAndMuxer})},
      {"the trio, with hardware decoding for qsv", trioCaps(), "h264_qsv",
       concat({head,
               {"-readrate", "1.05", "-readrate_initial_burst", "30", "-readrate_catchup", "1.5",
                "-hwaccel", "qsv"},
               input,
               tail,
               videoEncoderArgsWithBitrate("h264_qsv", 2500),
               audioAndMuxer})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playbackPlan plan = transcodePlan();
    // The plan counts in bit/s and the encoder helper in kbit/s, so 2,500,000 here matches the
    // 2500 in the expected lists.
    plan.output.videoBitrate = 2'500'000;
    EXPECT_EQ(playbackHLSArgsWithVideoEncoder({c.caps, c.preferred}, "file:/films/a.mkv",
                                              "/cache/p-1", "", plan),
              c.want);
  }
}

TEST(HLSArgsTest, EdgeCases) {
  const hlsEncoderChoice qsv{trioCaps(), "h264_qsv"};
  const hlsEncoderChoice plain{debianCaps(), "libx264"};
  // Puts the two arguments that seldom change last, with defaults. An empty forced encoder leaves
  // the choice to the preferred one.
  auto args = [](const hlsEncoderChoice& enc, const playbackPlan& plan, std::string forced = "",
                 std::string dir = "/cache/p-1") {
    return playbackHLSArgsWithVideoEncoder(enc, "file:/films/a.mkv", dir, forced, plan);
  };

  {
    SCOPED_TRACE("HEVC copy: hvc1 tag, no hardware decoding whatever the encoders");
    playbackPlan plan = transcodePlan();
    plan.playMethod = "direct_stream";
    plan.output.videoCodec = "hevc";
    // The source stream is still H.264 in this plan, so the hvc1 tag can come only from the output
    // codec. Apple's players need that tag to accept HEVC in fMP4. A copied stream is never
    // decoded, which rules out filters and forced keyframes as well.
    const Args a = args(qsv, plan);
    EXPECT_GE(find(a, {"-c:v", "copy", "-tag:v", "hvc1"}), 0);
    EXPECT_EQ(count(a, "-hwaccel"), 0);
    EXPECT_EQ(count(a, "-vf"), 0);
    EXPECT_EQ(count(a, "-force_key_frames"), 0);
  }
  {
    SCOPED_TRACE("H.264 copy has no tag");
    playbackPlan plan = transcodePlan();
    plan.playMethod = "direct_stream";
    EXPECT_EQ(count(args(plain, plan), "-tag:v"), 0);
  }
  {
    SCOPED_TRACE("start at 12.5 s: -ss before the first input only");
    playbackPlan plan = transcodePlan();
    plan.startPositionSec = 12.5;
    plan.externalAudioInput = "file:/films/a.de.m4a";
    const Args a = args(plain, plan);
    EXPECT_EQ(count(a, "-ss"), 1);
    // The option and its value take two places, so the first input's whitelist options must start
    // exactly two after "-ss": with "-ss" at 4, they start at 6. Both inputs are local files here,
    // and find returns the earlier match. The offset is printed with three decimals.
    EXPECT_EQ(find(a, {"-ss", "12.500"}) + 2,
              find(a, media::inputListArgs(media::InputReach::kLocal)));
    EXPECT_LT(find(a, {"-ss"}), find(a, {"-i"}));
  }
  {
    SCOPED_TRACE("external audio maps 1:a:0? and never the main audio; each input whitelisted");
    playbackPlan plan = transcodePlan();
    plan.externalAudioInput = "http://127.0.0.1:4000/media/x";
    // The main audio stream remains selected and is AC-3 with six channels. That the audio is
    // copied below shows that the codec choice looks at this external stream instead.
    plan.externalAudio =
        playbackMediaStream{.index = 0, .type = "audio", .codec = "aac", .channels = 2};
    const Args a = args(plain, plan);
    EXPECT_GE(find(a, {"-map", "1:a:0?"}), 0);
    EXPECT_EQ(find(a, {"-map", "0:1?"}), -1);
    EXPECT_GE(find(a, media::ffmpegInputArgs(media::InputReach::kLocal, "file:/films/a.mkv")), 0);
    EXPECT_GE(
        find(a, media::ffmpegInputArgs(media::InputReach::kProxy, "http://127.0.0.1:4000/media/x")),
        0);
    EXPECT_GE(find(a, {"-c:a", "copy"}), 0) << "the external AAC stereo track is copied";
  }
  {
    SCOPED_TRACE("no audio: -an and no audio codec");
    playbackPlan plan = transcodePlan();
    plan.selection.audioStreamIndex.reset();
    const Args a = args(plain, plan);
    EXPECT_GE(find(a, {"-an"}), 0);
    EXPECT_EQ(count(a, "-c:a"), 0);
  }
  {
    SCOPED_TRACE("forced libx264: no hardware decoding, the software encoder");
    // Quick Sync is both available and preferred here, so the result shows that a forced encoder
    // overrides the preference and takes hardware decoding away with it.
    const Args a = args(qsv, transcodePlan(), "libx264");
    EXPECT_EQ(count(a, "-hwaccel"), 0);
    EXPECT_GE(find(a, {"-c:v", "libx264"}), 0);
  }
  {
    SCOPED_TRACE("a % in the working folder is doubled in the segment pattern only");
    // The segment name goes through a printf-like format, where "%/" would be read as the start of
    // a conversion. The playlist path is used literally, so doubling the sign there would name
    // another folder.
    const Args a = args(plain, transcodePlan(), "", "/cache/100%/p-1");
    EXPECT_GE(find(a, {"-hls_segment_filename", "/cache/100%%/p-1/seg-%06d.m4s",
                       "/cache/100%/p-1/media.m3u8"}),
              0);
  }
  {
    SCOPED_TRACE("burn-in replaces the video map and the -vf chain");
    playbackPlan plan = transcodePlan();
    plan.selection.subtitleStreamIndex = 3;
    const Args a = args(plain, plan);
    // The graph's "[vout]" output takes the place of "0:0"; mapping both would put two video
    // streams into the output. The graph text comes from the function itself, as
    // SubtitleBurnInGraph checks its wording.
    EXPECT_GE(find(a, {"-filter_complex", playbackSubtitleFilter(plan), "-map", "[vout]"}), 0);
    EXPECT_EQ(count(a, "-vf"), 0);
    EXPECT_EQ(find(a, {"-map", "0:0"}), -1);
    // The subtitle stays selected, so only the changed play method can remove the graph.
    plan.playMethod = "direct_stream";
    EXPECT_EQ(count(args(plain, plan), "-filter_complex"), 0) << "a copy burns nothing in";
  }
}

TEST(HLSArgsTest, AudioCodecChoice) {
  struct Case {
    std::string name;
    std::string codec;
    int64_t channels;
    int64_t outChannels;
    int64_t outBitrate;
    std::string outCodec;
    Args want;
  };
  // A copy needs a matching codec and no reduction of channels: AAC with 6 channels is re-encoded
  // for 2 but copied for 0, which sets no limit. An empty output codec still allows the AAC copy.
  // The bitrate is cut and not rounded, so 128,999 bit/s gives 128k. More than two output channels
  // are reduced to 2, while mono stays at 1.
  const std::vector<Case> cases = {
      {"aac 6ch to 2ch re-encodes at 192k",
       "aac",
       6,
       2,
       0,
       "aac",
       {"-c:a", "aac", "-b:a", "192k", "-ac", "2"}},
      {"aac 6ch to 0 channels is copied", "aac", 6, 0, 0, "aac", {"-c:a", "copy"}},
      {"aac stereo to stereo is copied", "aac", 2, 2, 0, "", {"-c:a", "copy"}},
      {"the output bitrate, truncated to kbit/s",
       "ac3",
       6,
       2,
       128'999,
       "aac",
       {"-c:a", "aac", "-b:a", "128k", "-ac", "2"}},
      {"6 output channels become stereo",
       "ac3",
       6,
       6,
       0,
       "aac",
       {"-c:a", "aac", "-b:a", "192k", "-ac", "2"}},
      {"mono stays mono", "ac3", 1, 1, 0, "mp3", {"-c:a", "mp3", "-b:a", "192k", "-ac", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playbackPlan plan = transcodePlan();
    plan.source.streams[1].codec = c.codec;
    plan.source.streams[1].channels = c.channels;
    plan.output.audioChannels = c.outChannels;
    plan.output.audioBitrate = c.outBitrate;
    plan.output.audioCodec = c.outCodec;
    const Args a =
        playbackHLSArgsWithVideoEncoder({debianCaps(), "libx264"}, "file:/a.mkv", "/w", "", plan);
    // This has to be an ASSERT for the position check that follows: with -1 the slice below would
    // begin before the list, which is undefined behaviour.
    const long at = find(a, {"-c:a"});
    ASSERT_GE(at, 0);
    // Compares just as many arguments as the case lists, since the muxer options come after them.
    EXPECT_EQ(Args(a.begin() + at, a.begin() + at + static_cast<long>(c.want.size())), c.want);
  }
}

TEST(HLSArgsTest, SubtitleBurnInGraph) {
  struct Case {
    std::string name;
    bool interlaced;
    // 0 means no scaling, so the graph then ends at the overlay.
    int64_t height;
    std::string want;
  };
  // The overlay is drawn at the source's size, before any scaling.
  const std::vector<Case> cases = {
      {"deinterlace, overlay, scale", true, 720,
       "[0:0]yadif[vbase];[vbase][0:3]overlay,scale=-2:min(720\\,ih)[vout]"},
      {"overlay then scale", false, 720, "[0:0][0:3]overlay,scale=-2:min(720\\,ih)[vout]"},
      {"deinterlace and overlay", true, 0, "[0:0]yadif[vbase];[vbase][0:3]overlay[vout]"},
      {"overlay alone", false, 0, "[0:0][0:3]overlay[vout]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playbackPlan plan = transcodePlan();
    plan.selection.subtitleStreamIndex = 3;
    plan.output.height = c.height;
    // The plan carries interlacing as a reason code and not as a flag; this entry is what brings
    // yadif into the graph.
    if (c.interlaced) plan.reasons.push_back({"interlaced_video", ""});
    EXPECT_EQ(playbackSubtitleFilter(plan), c.want);
  }
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and different tests out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("hls-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tested function reads it. Binary mode keeps the byte count and line ends exact.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string playlist() const { return (dir_ / "media.m3u8").string(); }
  fs::path dir_;
};

// Two segments of 4 and 3.5 s without an end marker, so it reads as a playlist still being
// written. The pacing test relies on these lengths, so changing them changes its sums.
constexpr const char* kPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4.000000,\n"
    "seg-000000.m4s\n#EXTINF:3.500000,\nseg-000001.m4s\n";

TEST_F(ManifestTest, Readiness) {
  struct Case {
    std::string name;
    std::string playlist;  // empty: no playlist file
    int segmentBytes;      // of the first segment; -1: no file
    int minSegments;
    bool want;
  };
  // The third segment is only listed and never created. The three-segment case passes all the
  // same, because only the first segment is looked up on disk.
  const std::string three = std::string(kPlaylist) + "#EXTINF:4.000000,\nseg-000002.m4s\n";
  // The case with a path is trimmed of spaces and reduced to "seg-000000.m4s", which is then
  // looked for beside the playlist. The finished playlist lists 1 segment where 3 are asked for
  // and still passes, because nothing more will be added to it. Enough listed segments do not make
  // up for a missing first file.
  const std::vector<Case> cases = {
      {"playlist and a whole first segment", kPlaylist, 4, 1, true},
      {"no playlist", "", 4, 1, false},
      {"a 0-byte first segment", kPlaylist, 0, 1, false},
      {"the first segment missing", kPlaylist, -1, 1, false},
      {"no segment line yet", "#EXTM3U\n#EXT-X-VERSION:7\n", 4, 1, false},
      {"no #EXTM3U", "#EXTINF:4,\nseg-000000.m4s\n", 4, 1, false},
      {"a segment line naming a path: its base name counts",
       "#EXTM3U\n#EXTINF:4,\n  ../../elsewhere/seg-000000.m4s \n", 4, 1, true},
      {"two of three segments listed", kPlaylist, 4, 3, false},
      {"three segments listed", three, 4, 3, true},
      {"three listed, the first missing", three, -1, 3, false},
      {"a finished playlist of one segment",
       "#EXTM3U\n#EXTINF:1.5,\nseg-000000.m4s\n#EXT-X-ENDLIST\n", 4, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty folder keeps a playlist or segment of the previous case from
    // satisfying a case that expects none.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.playlist.empty()) write("media.m3u8", c.playlist);
    // 0 creates an empty file and -1 creates none: two different ways for a first segment to be
    // unusable.
    if (c.segmentBytes >= 0) write("seg-000000.m4s", std::string(c.segmentBytes, 'x'));
    EXPECT_EQ(playbackManifestReady(playlist(), c.minSegments), c.want);
  }
  // A folder under the segment's name is no segment.
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "seg-000000.m4s");
  write("media.m3u8", kPlaylist);
  EXPECT_FALSE(playbackManifestReady(playlist()));
}

// Clients that play HLS natively wait for three segments; the profile's
// HLS part is matched whole.
TEST(HLSStartTest, SegmentsByDeviceProfile) {
  struct Case {
    std::string_view id;
    int want;
  };
  // "no-hls" and "native-hlsx" guard against a substring or prefix match, and the empty identifier
  // falls back to 1.
  for (const auto& c : std::vector<Case>{{"web-v1:browser:native-hls:v-h264:a-aac", 3},
                                         {"web-v1:shell:native-hls:v-:a-", 3},
                                         {"web-v1:browser:hlsjs:v-h264,vp9:a-aac,opus", 1},
                                         {"web-v1:browser:no-hls:v-h264:a-aac", 1},
                                         {"web-v1:browser:native-hlsx:v-h264:a-aac", 1},
                                         {"", 1}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(playbackStartSegments(c.id), c.want);
  }
}

TEST(HLSPacingTest, SegmentNumbersAndMediaAhead) {
  struct Name {
    std::string asset;
    int64_t want;
  };
  // The prefix, the digits and the ".m4s" ending must all fit: "seg-12.m4s" is refused for having
  // fewer than the six digits the pattern writes.
  for (const auto& c : std::vector<Name>{{"seg-000000.m4s", 0},
                                         {"seg-000123.m4s", 123},
                                         {"seg-12.m4s", -1},
                                         {"seg-00001x.m4s", -1},
                                         {"init.mp4", -1},
                                         {"seg-000001.mp4", -1}}) {
    SCOPED_TRACE(c.asset);
    EXPECT_EQ(playbackSegmentNumber(c.asset), c.want);
  }
  // With -1 nothing has been fetched and both segments count, 4 + 3.5 = 7.5 s. After segment 0 the
  // 3.5 s remain, and after segment 1, the last one listed, nothing does.
  EXPECT_DOUBLE_EQ(playbackMediaAhead(kPlaylist, -1), 7.5);
  EXPECT_DOUBLE_EQ(playbackMediaAhead(kPlaylist, 0), 3.5);
  EXPECT_DOUBLE_EQ(playbackMediaAhead(kPlaylist, 1), 0);

  struct Step {
    bool paused;
    double ahead;
    PacingStep want;
  };
  // Between the two limits the current state is kept: 90 s ahead leaves a paused transcoder
  // paused, so it does not switch back and forth around a single limit. Exactly 120 does not pause
  // yet; the comparison is strict.
  for (const auto& c : std::vector<Step>{{false, 121, PacingStep::kPause},
                                         {false, 120, PacingStep::kNone},
                                         {true, 90, PacingStep::kNone},
                                         {true, 59.9, PacingStep::kResume},
                                         {false, 10, PacingStep::kNone},
                                         {true, 200, PacingStep::kNone}}) {
    SCOPED_TRACE(c.ahead);
    EXPECT_EQ(playbackPacingStep(c.paused, c.ahead), c.want);
  }
}

// What a session announces of its length: a transcode from its start
// position to the source's end; a copied video or an unknown length
// nothing, which keeps the transcoder's own playlist.
TEST(HLSWholePlaylistTest, AnnouncedLengthAndSegments) {
  struct Case {
    const char* name;
    std::string_view method;
    double duration;
    double start;
    double wantLength;
    int64_t wantSegments;  // for wantLength, when above 0
  };
  // From 2:30, 30 s are left: seven segments of 4 s and one of 2 s make 8. 173.6 s is 43 full
  // segments and 1.6 s, so 44. For 12.2 s the 0.2 s left over joins the third segment, while the
  // 0.3 s of 12.3 s becomes a fourth. A start at 181 of 180 s gives 0 and not a negative length.
  const Case cases[] = {
      {"a three-minute film", kTranscode, 180, 0, 180, 45},
      {"sought to 2:30", kTranscode, 180, 150, 30, 8},
      {"a remainder of 1.6 s is a segment", kTranscode, 173.6, 0, 173.6, 44},
      {"a remainder under a quarter second joins the last", kTranscode, 12.2, 0, 12.2, 3},
      {"a quarter second and more does not", kTranscode, 12.3, 0, 12.3, 4},
      {"shorter than a segment", kTranscode, 1.5, 0, 1.5, 1},
      {"started past the end", kTranscode, 180, 181, 0, 0},
      {"unknown length", kTranscode, 0, 0, 0, 0},
      {"copied video", kDirectStream, 180, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    playbackPlan plan = transcodePlan();
    plan.playMethod = std::string(c.method);
    plan.durationSec = c.duration;
    plan.startPositionSec = c.start;
    EXPECT_DOUBLE_EQ(playbackAnnouncedLength(plan), c.wantLength);
    // A length of 0 is left out because the segment count is at least 1 and would not equal the 0
    // in the table.
    if (c.wantLength > 0) EXPECT_EQ(playbackAnnouncedSegments(c.wantLength), c.wantSegments);
  }
}

// Every segment from the start, the last with the remainder, finished and
// without a media sequence: the form players take as a film, not a live
// stream.
TEST(HLSWholePlaylistTest, ListsEverySegmentOfTheLength) {
  // 10.5 s splits into 4 + 4 + 2.5. The whole text is compared, so the order of the tags and the
  // six decimals are fixed too.
  EXPECT_EQ(playbackWholePlaylist(10.5),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n"
            "#EXTINF:4.000000,\nseg-000000.m4s\n#EXTINF:4.000000,\nseg-000001.m4s\n"
            "#EXTINF:2.500000,\nseg-000002.m4s\n#EXT-X-ENDLIST\n");
  // 180 s makes 45 segments numbered from 0, so the last is 44 and number 45 must not appear. The
  // length divides evenly, and the last segment is a full 4 s with no empty one after it.
  const std::string whole = playbackWholePlaylist(180);
  EXPECT_EQ(whole.find("#EXT-X-MEDIA-SEQUENCE"), std::string::npos);
  EXPECT_NE(whole.find("#EXTINF:4.000000,\nseg-000044.m4s\n#EXT-X-ENDLIST\n"), std::string::npos);
  EXPECT_EQ(whole.find("seg-000045"), std::string::npos);
  // Each name is the one the transcoder writes.
  EXPECT_EQ(playbackSegmentNumber("seg-000044.m4s"), 44);
  // A joined remainder stays within the target duration's rounding.
  EXPECT_NE(playbackWholePlaylist(12.2).find("#EXT-X-TARGETDURATION:4\n"), std::string::npos);
  // The third segment takes 4 + 0.2 s. HLS compares a segment's length rounded to whole seconds
  // with the target duration, and as a joined remainder is under 0.25 s, the sum still rounds to
  // 4.
  EXPECT_NE(playbackWholePlaylist(12.2).find("#EXTINF:4.200000,\nseg-000002.m4s\n#EXT-X-ENDLIST"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::playback
