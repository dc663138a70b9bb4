#include "playback/subtitle_vtt.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/crypto.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::playback {
namespace {

namespace fs = std::filesystem;

TEST(SubtitleVTT, Timestamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The values sit close to the rounding edges. 0.0625 s is exactly 62.5 ms and goes up to 63,
  // 0.0004 s is 0.4 ms and goes down to 0, and 86399.9994 s stays at 23:59:59.999 where a little
  // more would carry into the next day. 360000 s shows the hours growing to three digits.
  const std::pair<double, const char*> cases[] = {
      {-1, "00:00:00.000"},       {nan, "00:00:00.000"},        {inf, "00:00:00.000"},
      {0, "00:00:00.000"},        {0.0625, "00:00:00.063"},     {59.9996, "00:01:00.000"},
      {3661.001, "01:01:01.001"}, {360000, "100:00:00.000"},    {5.25, "00:00:05.250"},
      {0.0004, "00:00:00.000"},   {86399.9994, "23:59:59.999"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(formatVTTTimestamp(seconds), want) << seconds;
}

TEST(SubtitleVTT, ImageTrackStandIn) {
  const std::string withFFmpeg =
      "Image subtitle track is bitmap. Switch to the burned-in video rendition to view it.";
  const std::string without = "Image subtitle track is bitmap. Burn-in playback requires ffmpeg.";
  struct Case {
    bool ffmpeg;
    double duration;
    std::string end, message;
  };
  // Only 5.25 lies strictly between 0 and 8 and is used as the end; the value 8 itself takes the
  // default branch, with the same result.
  const Case cases[] = {
      {true, 5.25, "00:00:05.250", withFFmpeg},
      {true, 0, "00:00:08.000", withFFmpeg},
      {true, 3600, "00:00:08.000", withFFmpeg},
      {true, 8, "00:00:08.000", withFFmpeg},
      {false, std::numeric_limits<double>::quiet_NaN(), "00:00:08.000", without},
      {false, -2, "00:00:08.000", without},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(buildImageSubtitleFallbackVTT(c.ffmpeg, c.duration),
              "WEBVTT\n\n00:00:00.000 --> " + c.end + "\n" + c.message + "\n\n");
  }
}

class SubtitleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-vtt-" + base::NewID());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces a file of the same name, which the tests use to edit one in place. Binary mode keeps
  // the bytes as given, and the stream is closed before the path is returned, so readers see the
  // full text.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(SubtitleFiles, WebVTTCheck) {
  // The byte order mark followed by "WEBVT" is eight bytes long but only five after the mark, so
  // the length has to be judged once the mark is gone. A leading space is not skipped.
  const std::pair<const char*, bool> cases[] = {
      {"WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nHi\n", true},
      {"\xEF\xBB\xBFWEBVTT\n", true},
      {"WEBVTT", true},
      {"", false},
      {"WEBVT", false},
      {"\xEF\xBB\xBFWEBVT", false},
      {"1\n00:00:01,000 --> 00:00:02,000\nHi\n", false},
      {" WEBVTT\n", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(validWebVTTFile(write("t.vtt", text)), want) << text;
  }
  EXPECT_FALSE(validWebVTTFile((dir_ / "missing.vtt").string()));
  EXPECT_FALSE(validWebVTTFile(dir_.string()));  // a folder cannot be read as a file
}

TEST_F(SubtitleFiles, CacheKeyFollowsTheFileTheTrackAndTheSidecar) {
  // Owns the provider whose raw pointer goes to the resolver, so it is declared first and outlives
  // it.
  auto local = storage::NewLocal(nullptr);
  const storage::Resolver resolver = storage::NewResolver({local.get()});
  const base::Context ctx = base::Context::Background();
  const std::string srt = write("Movie.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");

  // This media file does not exist on disk and need not: its key fields come from the record, and
  // only a sidecar is looked up in storage.
  core::File file{.id = "f1", .uri = "file:///films/Movie.mkv", .size = 1000};
  VideoSubtitleTrack embedded{.id = "0", .codec = "subrip"};
  VideoSubtitleTrack sidecar{.id = "sidecar-0", .codec = "srt", .external = true,
                             .uri = storage::FileURI(srt)};
  // On failure this records the error and returns an empty string, which the 64-character check
  // below would also catch.
  auto key = [&](const core::File& f, const VideoSubtitleTrack& t) {
    auto k = subtitleCacheKey(ctx, &resolver, f, t);
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : std::string();
  };

  // Without a modification time the field is left out altogether.
  std::string data;
  // The last two fields are the default embedded ordinal, 0, and the empty track URI. An empty
  // field still adds its zero byte, unlike the missing modification time.
  for (const char* f : {"subtitle-v1", "f1", "file:///films/Movie.mkv", "1000", "0", "subrip",
                        "0", ""}) {
    data.append(f);
    data.push_back('\0');
  }
  EXPECT_EQ(key(file, embedded), base::HexLower(base::Sha256(data)));

  // Every input is part of the key.
  const std::string base = key(file, embedded);
  core::File touched = file;
  touched.modifiedAt = base::Time::FromUnix(1714558830, 500'000'000);
  core::File grown = file;
  grown.size = 1001;
  VideoSubtitleTrack second = embedded;
  second.embeddedOrdinal = 1;
  for (const std::string& other : {key(touched, embedded), key(grown, embedded),
                                   key(file, second), key(file, sidecar)}) {
    EXPECT_NE(other, base);
    EXPECT_EQ(other.size(), 64u);
  }

  // Editing the sidecar gives a new key.
  const std::string before = key(file, sidecar);
  // Asking twice without a change must give the same key, or a stored conversion would never be
  // found again.
  EXPECT_EQ(key(file, sidecar), before);
  // The new text is three bytes longer ("Hello" for "Hi"), so the key changes by size even when
  // both writes fall within one tick of the file system's clock.
  write("Movie.en.srt", "1\n00:00:01,000 --> 00:00:03,000\nHello\n");
  EXPECT_NE(key(file, sidecar), before);

  // A sidecar that cannot be examined fails the key.
  VideoSubtitleTrack gone = sidecar;
  gone.uri = storage::FileURI((dir_ / "gone.srt").string());
  // Called directly because the key helper above reports any error as a test failure. The provider
  // is found for this URI, and it is the Stat of the absent file that fails.
  EXPECT_FALSE(subtitleCacheKey(ctx, &resolver, file, gone));
}

}  // namespace
}  // namespace orvane::playback
