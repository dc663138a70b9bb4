/*
 * Checks the encoder choice, the option tables and the ffmpeg probe, first as plain functions and
 * then with running programs. The table tests feed hand-made capability sets and plans to the
 * functions and compare whole argument lists, so a changed order of options fails too. The probe
 * tests write a shell script that plays ffmpeg and logs its runs, which lets them count how often
 * the cache and the software fallback start a program. The last test chains probe, decision,
 * filter and encoder options into runs of an installed ffmpeg, and is skipped without one.
 */
#include "playback/encoders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "playback/ffmpeg_caps.h"
#include "playback/testing/media_fixtures.h"
#include "proc/process.h"

namespace orvane::playback {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

// Sets only the path and the arguments; the rest of the spec, such as the passEnv that the probe
// fills in, keeps its defaults.
proc::SpawnSpec command(std::string path, Args args) {
  proc::SpawnSpec spec;
  spec.path = std::move(path);
  spec.args = std::move(args);
  return spec;
}

// Both pacing flags stay false, so playbackReadrateArgs would answer nothing for such a set.
ffmpegCapabilitySet capsWith(nameSet encoders, nameSet hwaccels) {
  ffmpegCapabilitySet caps;
  caps.encoders = std::move(encoders);
  caps.hwaccels = std::move(hwaccels);
  return caps;
}

// The height and the bitrate (in bit/s) are the two sources of the target rate. Deinterlacing is
// asked for by a reason code in the plan, not by a flag.
playbackPlan planWith(int64_t height, int64_t videoBitrate, bool interlaced = false) {
  playbackPlan plan;
  plan.playMethod = "transcode";
  plan.output.height = height;
  plan.output.videoBitrate = videoBitrate;
  if (interlaced) plan.reasons.push_back({"interlaced_video", ""});
  return plan;
}

// The encoder a row chooses is fed on to videoDecodeArgs, so each row checks the pair as a run
// would use it. The row without ffmpeg shows that qsv decoding in the set goes unused once libx264
// is chosen.
TEST(VideoEncoderTest, PreferredEncoderAndDecodeOptions) {
  struct Case {
    std::string name;
    bool configured;
    ffmpegCapabilitySet caps;
    // "override" is special only after a member function's declarator, so it is a valid field name
    // here.
    std::string override;
    std::string want;
    Args wantDecode;
  };
  // An override that the set lacks is dropped: "h264_vaapi" with only NVENC found gives
  // "h264_nvenc". "libx264" is accepted even against an empty set. The spaces in " libx264 " check
  // that the override is trimmed before it is compared.
  const std::vector<Case> cases = {
      {"no ffmpeg", false, capsWith({"h264_qsv"}, {"qsv"}), "", "libx264", {}},
      {"qsv before nvenc, with its decoding",
       true,
       capsWith({"libx264", "h264_nvenc", "h264_qsv"}, {"qsv", "cuda"}),
       "",
       "h264_qsv",
       {"-hwaccel", "qsv"}},
      {"qsv without its acceleration", true, capsWith({"h264_qsv"}, {}), "", "h264_qsv", {}},
      // On Linux NVENC never gets a decoder option, not even with d3d11va.
      {"nvenc", true, capsWith({"h264_nvenc"}, {"d3d11va", "cuda"}), "", "h264_nvenc", {}},
      {"override libx264 over hardware", true, capsWith({"h264_qsv"}, {"qsv"}), " libx264 ",
       "libx264", {}},
      {"override libx264 after a failed probe", true, {}, "libx264", "libx264", {}},
      {"override vaapi found", true, capsWith({"h264_vaapi", "h264_nvenc"}, {"vaapi"}),
       "h264_vaapi", "h264_vaapi", {}},
      {"override vaapi not found", true, capsWith({"h264_nvenc"}, {}), "h264_vaapi",
       "h264_nvenc", {}},
      {"misspelt override", true, capsWith({"libx264"}, {}), "h264-qsv", "libx264", {}},
      {"nothing found", true, {}, "", "libx264", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = preferredVideoEncoder(c.configured, c.caps, c.override);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(videoDecodeArgs(c.caps, got), c.wantDecode);
  }
}

// The computed target, not the wanted one, is handed to videoBitrateArgs, so a row follows a plan
// all the way to its rate options.
TEST(VideoEncoderTest, DecisionAndRates) {
  struct Case {
    std::string name;
    playbackPlan plan;
    playbackVideoDecisionResult want;
    std::array<std::string, 3> wantRates;
  };
  // Divisions round down: 3500 * 4 / 3 is 4666.67 and gives "4666k". 999 bit/s is 0 kbit/s, which
  // counts as no bitrate, so the 480 lines decide and give 1600. For a target of 2, 4/3 rounds
  // down to 2 again and is raised to 3, so the maximum stays above the target. With neither height
  // nor bitrate the target stays 0, and the 6000 comes from videoBitrateArgs.
  const std::vector<Case> cases = {
      {"1080 lines, no bitrate", planWith(1080, 0), {false, 1080, 6000}, {"6000k", "8000k", "12000k"}},
      {"720 lines interlaced", planWith(720, 0, true), {true, 720, 3500}, {"3500k", "4666k", "7000k"}},
      {"bitrate wins over height", planWith(2160, 2'500'000), {false, 2160, 2500},
       {"2500k", "3333k", "5000k"}},
      {"sub-kbit bitrate falls to the height", planWith(480, 999), {false, 480, 1600},
       {"1600k", "2133k", "3200k"}},
      {"neither", planWith(0, 0), {false, 0, 0}, {"6000k", "8000k", "12000k"}},
      {"4k", planWith(2160, 0), {false, 2160, 16000}, {"16000k", "21333k", "32000k"}},
      {"1440", planWith(1440, 0), {false, 1440, 10000}, {"10000k", "13333k", "20000k"}},
      {"360", planWith(360, 0), {false, 360, 900}, {"900k", "1200k", "1800k"}},
      {"tiny", planWith(240, 0), {false, 240, 600}, {"600k", "800k", "1200k"}},
      {"tiny bitrate", planWith(0, 2000), {false, 0, 2}, {"2k", "3k", "4k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const playbackVideoDecisionResult got = playbackVideoDecision(c.plan);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(videoBitrateArgs(got.targetKbps), c.wantRates);
  }
}

TEST(VideoEncoderTest, EncoderOptionTable) {
  struct Case {
    std::string encoder;
    int64_t target;
    Args want;
  };
  // A target of 0 splits the encoders: libx264 turns to "-crf 23", the hardware rows get the
  // default 6000k. "something_else" comes out as libx264, so the "-c:v" value may differ from the
  // name asked for. For libx264, equal smallest and largest groups of 96 with scene-cut detection
  // off keep the key frames evenly spaced. The VAAPI row has no "-pix_fmt".
  const std::vector<Case> cases = {
      {"libx264", 0,
       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-crf", "23", "-g", "96",
        "-keyint_min", "96", "-sc_threshold", "0"}},
      {"libx264", 3500,
       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-b:v", "3500k",
        "-maxrate", "4666k", "-bufsize", "7000k", "-g", "96", "-keyint_min", "96",
        "-sc_threshold", "0"}},
      {"something_else", 0,
       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-crf", "23", "-g", "96",
        "-keyint_min", "96", "-sc_threshold", "0"}},
      {"h264_nvenc", 0,
       {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "hq", "-b:v", "6000k", "-maxrate",
        "8000k", "-bufsize", "12000k", "-pix_fmt", "yuv420p", "-g", "96"}},
      {"h264_qsv", 1600,
       {"-c:v", "h264_qsv", "-preset", "veryfast", "-b:v", "1600k", "-maxrate", "2133k",
        "-bufsize", "3200k", "-pix_fmt", "yuv420p", "-g", "96"}},
      {"h264_vaapi", 0,
       {"-c:v", "h264_vaapi", "-b:v", "6000k", "-maxrate", "8000k", "-bufsize", "12000k", "-g",
        "96"}},
      {"hevc_videotoolbox", 0,
       {"-c:v", "hevc_videotoolbox", "-b:v", "6000k", "-maxrate", "8000k", "-bufsize", "12000k",
        "-pix_fmt", "yuv420p", "-g", "96", "-sc_threshold", "0"}},
  };
  for (const Case& c : cases) {
    // The target is part of the trace because libx264 appears in more than one row.
    SCOPED_TRACE(c.encoder + " " + std::to_string(c.target));
    EXPECT_EQ(videoEncoderArgsWithBitrate(c.encoder, c.target), c.want);
  }
}

// The comma inside min() is escaped because a bare one would end the filter in ffmpeg's graph
// syntax; the doubled backslash here is a single one in the argument. With min(720,ih) a picture
// of 480 lines stays at 480, and -2 derives an even width from the aspect ratio.
TEST(VideoEncoderTest, Filters) {
  EXPECT_EQ(videoFilter(true, 720), "yadif,scale=-2:min(720\\,ih)");
  EXPECT_EQ(videoFilter(false, 0), "");
  EXPECT_EQ(videoFilter(true, 0), "yadif");
  EXPECT_THAT(videoPostSubtitleFilters(1080), ElementsAre("scale=-2:min(1080\\,ih)"));
  EXPECT_THAT(videoPostSubtitleFilters(-1), IsEmpty());
}

// One set is changed step by step through all four combinations of the two flags, so the order of
// the steps matters.
TEST(VideoEncoderTest, ReadrateOnlyWhenListed) {
  ffmpegCapabilitySet caps;
  EXPECT_THAT(playbackReadrateArgs(caps), IsEmpty());
  caps.readrateCatchup = true;  // catch-up alone still means the old pacing
  EXPECT_THAT(playbackReadrateArgs(caps), IsEmpty());
  caps.readrateInitialBurst = true;
  EXPECT_EQ(playbackReadrateArgs(caps),
            (Args{"-readrate", "1.05", "-readrate_initial_burst", "30", "-readrate_catchup", "1.5"}));
  caps.readrateCatchup = false;
  EXPECT_EQ(playbackReadrateArgs(caps), (Args{"-readrate", "1.05", "-readrate_initial_burst", "30"}));
}

// A folder with a stand-in ffmpeg: a shell script that logs its arguments,
// one run a line, and answers as the test wrote it.
class FakeFFmpeg {
 public:
  // The fresh ID gives each fake a folder and log of its own. The log line comes before the body
  // in the script, so a run that the body ends with an error is still counted.
  explicit FakeFFmpeg(const std::string& body)
      : dir_(fs::temp_directory_path() / ("orvane-fake-ffmpeg-" + base::NewID())) {
    fs::create_directories(dir_);
    path_ = (dir_ / "ffmpeg").string();
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is first run; Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream(path_) << "#!/bin/sh\necho \"$*\" >> '" << logPath() << "'\n" << body;
    ::chmod(path_.c_str(), 0755);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~FakeFFmpeg() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  std::string logPath() const { return (dir_ / "runs.log").string(); }
  // A log that does not exist yet, because the script has not run, reads as no lines.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The script joins its arguments with spaces, so text can span an option and its value, as
  // "-frames:v 1" does. A run counts once however often it holds the text.
  int runsContaining(std::string_view text) const {
    int n = 0;
    for (const std::string& r : runs()) n += r.find(text) != std::string::npos;
    return n;
  }

 private:
  fs::path dir_;
  std::string path_;
};

// Lists libx264 and h264_qsv with qsv decoding and the whole readrate trio;
// a one-frame trial to the null muxer passes, a real run with h264_qsv
// fails, everything else succeeds.
constexpr const char* kQsvFakeBody = R"(case "$*" in
  *-encoders*) printf ' V....D libx264   libx264 H.264\n V..... h264_qsv  QSV H.264\n V..... libx265 x\n'; exit 0 ;;
  *-hwaccels*) printf 'Hardware acceleration methods:\nqsv\ndrm\n'; exit 0 ;;
  *"-h full"*) printf -- '-readrate speed  read input\n-readrate_initial_burst  burst\n-readrate_catchup  catch up\n'; exit 0 ;;
  *"-frames:v 1"*) exit 0 ;;
  *h264_qsv*) echo 'qsv init failed' >&2; exit 1 ;;
esac
exit 0
)";

// The script's patterns are tried from the top. The trial's arguments hold both "-frames:v 1" and
// "h264_qsv", and the earlier pattern lets it pass; the real run holds only the second and fails.
// Its "-hwaccel qsv" does not match "*-hwaccels*", so it is not taken for a list request.
TEST(FFmpegCapabilitiesTest, FakeWithTrioTrialAndOneFallback) {
  FakeFFmpeg fake(kQsvFakeBody);
  const base::Context ctx = base::Context::Background();
  FFmpegCapabilityCache cache;
  // The spaces around the path check the trimming: the later Get with the bare path must find the
  // same entry. The cache is declared before the VideoEncoding that points to it, so it is
  // destroyed after it.
  VideoEncoding encoding({.ffmpeg = " " + fake.path() + " ", .encoderOverride = "", .cache = &cache});

  const ffmpegCapabilitySet caps = encoding.capabilities(ctx);
  // The set is ordered by name, not by the script's output. libx265, and drm below, are printed
  // too but are not known names.
  EXPECT_THAT(caps.encoders, ElementsAre("h264_qsv", "libx264"));
  EXPECT_THAT(caps.hwaccels, ElementsAre("qsv"));
  EXPECT_TRUE(caps.readrateInitialBurst);
  EXPECT_TRUE(caps.readrateCatchup);
  EXPECT_EQ(fake.runsContaining("-frames:v 1"), 1);  // only the hardware encoder is tried

  // The argument table of a 1080p interlaced source to 720p.
  const playbackPlan plan = planWith(720, 0, true);
  // One encoder name settles both the decoding and the encoding options. Forcing "libx264"
  // therefore also drops "-hwaccel qsv", which the fallback callback below checks.
  auto build = [&](std::string_view forced) {
    const std::string encoder = forced.empty() ? encoding.preferredEncoder(ctx) : std::string(forced);
    const playbackVideoDecisionResult d = playbackVideoDecision(plan);
    Args args = playbackReadrateArgs(encoding.capabilities(ctx));
    for (auto& a : encoding.decodeArgs(ctx, encoder)) args.push_back(a);
    args.insert(args.end(), {"-i", "file:/media/in.mkv", "-vf", videoFilter(d.deinterlace, d.maxHeight)});
    for (auto& a : videoEncoderArgsWithBitrate(encoder, d.targetKbps)) args.push_back(a);
    args.insert(args.end(), {"-f", "hls", "/tmp/out/media.m3u8"});
    return args;
  };
  EXPECT_EQ(build(""),
            (Args{"-readrate", "1.05", "-readrate_initial_burst", "30", "-readrate_catchup", "1.5",
                  "-hwaccel", "qsv", "-i", "file:/media/in.mkv", "-vf",
                  "yadif,scale=-2:min(720\\,ih)", "-c:v", "h264_qsv", "-preset", "veryfast",
                  "-b:v", "3500k", "-maxrate", "4666k", "-bufsize", "7000k", "-pix_fmt",
                  "yuv420p", "-g", "96", "-f", "hls", "/tmp/out/media.m3u8"}));

  std::vector<std::string> fallbacks;
  base::Error last = attemptWithSoftwareFallback(
      build,
      [&](const Args& args) {
        auto ran = proc::Run(ctx, command(fake.path(), args));
        // A program that could not start has no exit status, so its error comes from the failed
        // result. Otherwise the exit error is passed on, which is empty for status 0 and so
        // reports the second try's success.
        if (!ran) return EncodeAttempt{ran.error(), true};
        return EncodeAttempt{ran->exit, true};
      },
      [&](const base::Error& cause, const Args& args) {
        // The cause belongs to the failed run while args are those of the next one, hence the exit
        // status of h264_qsv beside the name libx264.
        fallbacks.push_back(cause.message() + " -> " + videoEncoderInArgs(args).value_or(""));
        EXPECT_EQ(std::count(args.begin(), args.end(), "-hwaccel"), 0);
      });
  EXPECT_FALSE(last) << last.message();
  EXPECT_THAT(fallbacks, ElementsAre("exit status 1 -> libx264"));
  // One run with h264_qsv and one with libx264; the trial writes to "-f null" and is not counted.
  EXPECT_EQ(fake.runsContaining("-f hls"), 2);

  // The probe ran once for this path: asking again runs nothing.
  const std::size_t before = fake.runs().size();
  EXPECT_EQ(cache.Get(ctx, fake.path()), caps);
  EXPECT_EQ(fake.runs().size(), before);
}

// Each try fails with a message naming its encoder, so the returned error shows which try it came
// from.
TEST(FFmpegCapabilitiesTest, FallbackOnlyOnceAndOnlyForHardware) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string name;
    std::string encoder;
    bool atFault;
    int wantAttempts;
  };
  // In the first row the libx264 run fails as well, still marked as the encoder's fault, and must
  // not lead to a third try. The last row uses a hardware encoder so that nothing but the cleared
  // flag can hold back the retry.
  const std::vector<Case> cases = {
      {"hardware fails twice: one fallback", "h264_qsv", true, 2},
      {"libx264 fails: no fallback", "libx264", true, 1},
      {"copy fails: no fallback", "copy", true, 1},
      {"cut off (time-out): no fallback", "h264_nvenc", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    int fallbacks = 0;
    base::Error last = attemptWithSoftwareFallback(
        [&](std::string_view forced) {
          return Args{"-c:v", forced.empty() ? c.encoder : std::string(forced)};
        },
        [&](const Args& args) {
          ++attempts;
          return EncodeAttempt{base::errorf("failed with {}", args[1]), c.atFault};
        },
        [&](const base::Error&, const Args&) { ++fallbacks; });
    EXPECT_EQ(attempts, c.wantAttempts);
    // Each try after the first must have been announced once: two attempts mean one callback, one
    // attempt means none.
    EXPECT_EQ(fallbacks, c.wantAttempts - 1);
    EXPECT_EQ(last.message(),
              "failed with " + std::string(c.wantAttempts == 2 ? "libx264" : c.encoder));
  }
}

TEST(FFmpegCapabilitiesTest, FailedProbeIsRememberedAndEmptyPathRunsNothing) {
  FakeFFmpeg fake("exit 1\n");
  const base::Context ctx = base::Context::Background();
  FFmpegCapabilityCache cache;
  // The blank path is trimmed to an empty key and answered before the map is looked at.
  EXPECT_EQ(cache.Get(ctx, "  "), ffmpegCapabilitySet{});
  EXPECT_EQ(cache.Get(ctx, fake.path()), ffmpegCapabilitySet{});
  const std::size_t probes = fake.runs().size();
  EXPECT_EQ(probes, 3u);  // -encoders, -hwaccels, -h full; no trial of nothing
  // An entry with empty sets is still an entry, so this call finds it and starts nothing.
  EXPECT_EQ(cache.Get(ctx, fake.path()), ffmpegCapabilitySet{});
  EXPECT_EQ(fake.runs().size(), probes);

  // The override names a hardware encoder to show that it carries no weight without a program.
  VideoEncoding unconfigured({.ffmpeg = "", .encoderOverride = "h264_qsv", .cache = &cache});
  EXPECT_EQ(unconfigured.preferredEncoder(ctx), "libx264");
  EXPECT_THAT(unconfigured.decodeArgs(ctx, "h264_qsv"), IsEmpty());
}

// One device node is enough. The answer only decides whether the strict check of the encoder set
// applies, so a machine with a node but no working encoder merely goes without that check.
bool haveGPU() {
  for (const char* dev : {"/dev/dri", "/dev/nvidia0", "/dev/nvidiactl"}) {
    if (fs::exists(dev)) return true;
  }
  return false;
}

// Debian's ffmpeg 5.1 lists qsv, nvenc and vaapi, but without the hardware
// none of them passes its trial, and it knows neither pacing option; the
// arguments built for it encode cleanly.
TEST(FFmpegCapabilitiesTest, RealFFmpegArgumentsRun) {
  if (!testing::haveMediaTools()) GTEST_SKIP() << "ffmpeg not installed";
  const base::Context ctx = base::Context::Background();
  FFmpegCapabilityCache cache;
  VideoEncoding encoding({.ffmpeg = testing::kFFmpegPath, .encoderOverride = "", .cache = &cache});
  const ffmpegCapabilitySet caps = encoding.capabilities(ctx);
  EXPECT_TRUE(caps.encoders.contains("libx264"));

  auto version = proc::Run(ctx, command(testing::kFFmpegPath, {"-version"}));
  ASSERT_TRUE(version);
  // The pacing options depend on the build, so their absence is expected for major version 5
  // alone; other versions go on without this check.
  if (version->out.starts_with("ffmpeg version 5.")) {
    EXPECT_FALSE(caps.readrateInitialBurst);
    EXPECT_FALSE(caps.readrateCatchup);
    EXPECT_THAT(playbackReadrateArgs(caps), IsEmpty());
  }
  if (!haveGPU()) {
    EXPECT_THAT(caps.encoders, ElementsAre("libx264"));
    EXPECT_EQ(encoding.preferredEncoder(ctx), "libx264");
  }

  struct Case {
    std::string name;
    playbackPlan plan;
    Args wantVideo;  // the filter and encoder options
  };
  const std::vector<Case> cases = {
      {"interlaced to 720p", planWith(720, 0, true),
       {"-vf", "yadif,scale=-2:min(720\\,ih)", "-c:v", "libx264", "-preset", "veryfast",
        "-pix_fmt", "yuv420p", "-b:v", "3500k", "-maxrate", "4666k", "-bufsize", "7000k", "-g",
        "96", "-keyint_min", "96", "-sc_threshold", "0"}},
      {"no target", planWith(0, 0),
       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-crf", "23", "-g", "96",
        "-keyint_min", "96", "-sc_threshold", "0"}},
  };
  const std::string encoder = encoding.preferredEncoder(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const playbackVideoDecisionResult d = playbackVideoDecision(c.plan);
    Args video;
    // The "no target" row asks for neither deinterlacing nor a height limit. Its chain is empty,
    // and "-vf" must then be left out together with its value.
    if (std::string f = videoFilter(d.deinterlace, d.maxHeight); !f.empty()) {
      video = {"-vf", f};
    }
    for (auto& a : videoEncoderArgsWithBitrate(encoder, d.targetKbps)) video.push_back(a);
    // The wanted lists are written for libx264. Where a hardware encoder passed its trial the
    // options differ, but the run below must still succeed.
    if (encoder == "libx264") {
      EXPECT_EQ(video, c.wantVideo);
    }

    // At this log level a clean run prints nothing, which the check for empty standard error
    // relies on.
    Args args = {"-hide_banner", "-nostdin", "-loglevel", "error"};
    for (auto& a : playbackReadrateArgs(caps)) args.push_back(a);
    for (auto& a : encoding.decodeArgs(ctx, encoder)) args.push_back(a);
    // 0.4 s at 25 frames a second is 10 frames. In the 720p row the 1280x1080 picture is scaled to
    // min(720, 1080) = 720 lines, and its width of 853.3 by aspect ratio is made even, as yuv420p
    // needs.
    args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=s=1280x1080:r=25:d=0.4"});
    args.insert(args.end(), video.begin(), video.end());
    // Key frames are forced at 0 s, 4 s and so on, of which this short clip reaches the first. The
    // null muxer discards the result, so no file is left behind.
    args.insert(args.end(), {"-force_key_frames", "expr:gte(t,n_forced*4)", "-f", "null", "-"});
    auto ran = proc::Run(ctx, command(testing::kFFmpegPath, args));
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->exit) << ran->exit.message() << ": " << ran->err;
    EXPECT_EQ(ran->err, "");
  }
}

}  // namespace
}  // namespace orvane::playback
