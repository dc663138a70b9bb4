#include "server/routes/video_badges.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/evidence.h"

namespace orvane::server {

using routes::VideoTechBadges;
using routes::videoTechBadges;
using routes::videoTechBadgesOfStreams;

namespace {

core::FileStream video(int64_t width, int64_t height, std::string color = "",
                       int64_t durationMs = 0) {
  core::FileStream s;
  s.streamType = "video";
  s.width = width;
  s.height = height;
  s.colorMetadata.text = std::move(color);
  s.durationMs = durationMs;
  return s;
}

core::FileStream audio(std::string codec, int64_t channels, int64_t durationMs = 0) {
  core::FileStream s;
  s.streamType = "audio";
  s.codec = std::move(codec);
  s.channels = channels;
  s.durationMs = durationMs;
  return s;
}

core::FileStream subtitle() {
  core::FileStream s;
  s.streamType = "subtitle";
  return s;
}

TEST(VideoTechBadges, Walk) {
  const struct {
    std::string label;
    std::vector<core::FileStream> streams;
    std::vector<std::string> badges;
    double runtimeSec;
  } cases[] = {
      {"scope 4K", {video(3840, 1600)}, {"4K"}, 0},
      {"tall 4K", {video(2000, 1800)}, {"4K"}, 0},
      {"1080p", {video(1920, 800)}, {"1080p"}, 0},
      {"720p", {video(1280, 534)}, {"720p"}, 0},
      {"720p by height", {video(960, 700)}, {"720p"}, 0},
      {"SD", {video(720, 576)}, {"SD"}, 0},
      {"no dimensions", {video(0, 0)}, {}, 0},
      {"PQ", {video(3840, 2160, R"({"transfer":"smpte2084"})")}, {"4K", "HDR"}, 0},
      {"HLG upper case", {video(1920, 1080, R"({"transfer":"HLG"})")}, {"1080p", "HDR"}, 0},
      {"ARIB is not HDR", {video(1920, 1080, R"({"transfer":"ARIB-STD-B67"})")}, {"1080p"}, 0},
      {"colour without an object", {video(1920, 1080, R"(["smpte2084"])")}, {"1080p"}, 0},
      {"HDR without dimensions", {video(0, 0, R"({"transfer":"smpte2084"})")}, {"HDR"}, 0},
      {"5.1 EAC3", {video(1920, 1080), audio("eac3", 6)}, {"1080p", "5.1 EAC3"}, 0},
      {"7.1", {audio("truehd", 8)}, {"7.1 TRUEHD"}, 0},
      {"mono gives the codec alone", {audio("aac", 1)}, {"AAC"}, 0},
      {"stereo", {audio("opus", 2)}, {"Stereo OPUS"}, 0},
      {"audio without codec skipped",
       {audio("", 6), audio("dts", 7), audio("aac", 2)},
       {"5.1 DTS"},
       0},
      {"three subtitles",
       {video(720, 480), subtitle(), subtitle(), subtitle()},
       {"SD", "3 subs"},
       0},
      {"a second video stream is not asked once something was said",
       {video(720, 480), video(3840, 2160)},
       {"SD"},
       0},
      {"an early audio badge hides the video stream",
       {audio("aac", 2), video(1920, 1080)},
       {"Stereo AAC"},
       0},
      {"video duration wins",
       {video(1920, 1080, "", 7200000), audio("aac", 2, 9000000)},
       {"1080p", "Stereo AAC"},
       7200},
      {"audio duration without video duration",
       {video(1920, 1080), audio("aac", 2, 5400000)},
       {"1080p", "Stereo AAC"},
       5400},
      {"longest stream", {video(1, 1, "", 1500), video(0, 0, "", 2500)}, {"SD"}, 2.5},
      {"no streams", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const VideoTechBadges got = videoTechBadgesOfStreams(c.streams);
    EXPECT_EQ(got.badges, c.badges);
    EXPECT_DOUBLE_EQ(got.runtimeSec, c.runtimeSec);
  }
}

TEST(VideoTechBadges, NoStoreGivesNothing) {
  const VideoTechBadges got = videoTechBadges(base::Context::Background(), nullptr, "f1");
  EXPECT_TRUE(got.badges.empty());
  EXPECT_EQ(got.runtimeSec, 0);
}

}  // namespace
}  // namespace orvane::server
