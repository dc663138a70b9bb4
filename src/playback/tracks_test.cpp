/*
 * Checks the track lists against real files in a temporary folder, while the probe is built by
 * hand, so neither ffmpeg nor ffprobe is needed. The fixture makes a folder with a dummy film and
 * a resolver over the local provider; a test adds sidecar files by name, asks for the lists and
 * compares fields or the JSON text. Sidecars must be created before the listing, since the lists
 * come from the folder's contents at that moment. The subtitle path tests at the end use no
 * fixture and touch no disk.
 */
#include "playback/tracks.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::playback {
namespace {

namespace fs = std::filesystem;

// Fills in just the fields that place a stream in a list; language, channels and disposition are
// set by the test that needs them.
core::FileStream stream(int64_t index, const char* type, const char* codec) {
  core::FileStream s;
  s.streamIndex = index;
  s.streamType = type;
  s.codec = codec;
  return s;
}

// Each test gets its own fixture and so its own folder, which keeps one test's sidecars out of
// another's lists.
class TracksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new id in the name keeps test processes that run at the same time from sharing a folder.
    dir_ = fs::temp_directory_path() / ("orvane-tracks-" + base::NewID());
    fs::create_directories(dir_);
    resolver_ = storage::NewResolver({&local_});
    touch("Movie.mkv");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // listing. The content does not matter here, as the probe is supplied by the test.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::string mediaURI() const { return storage::FileURI((dir_ / "Movie.mkv").string()); }
  // A null storage here means the fixture's resolver, unlike in videoTracksForFile, where null
  // turns sidecars off.
  VideoTracks list(const VideoProbe& probe, const storage::Resolver* storage = nullptr) {
    return videoTracksForFile(base::Context::Background(), storage ? storage : &resolver_, "e1",
                              "f1", mediaURI(), probe);
  }

  fs::path dir_;
  // Declared before resolver_, which is given its address, so that it is destroyed after it.
  storage::LocalProvider local_{nullptr, {}};
  storage::Resolver resolver_;
};

TEST_F(TracksTest, EmbeddedThenSidecars) {
  touch("Movie.en.forced.srt");
  touch("Movie.de.default.mka");
  VideoProbe probe;
  // The video and attachment streams must appear in neither list, yet they still take up container
  // indexes, which is why ids and indexes differ below.
  probe.streams = {stream(0, "video", "h264"), stream(1, "audio", "ac3"),
                   stream(2, "subtitle", "subrip"), stream(3, "subtitle", "hdmv_pgs_subtitle"),
                   stream(4, "attachment", "ttf")};
  probe.streams[1].language = "eng";
  probe.streams[1].channels = 6;
  // Two spellings of a set flag are covered: the number 1 here and the string "yes" for the
  // subtitle.
  probe.streams[1].disposition.text = R"({"default":1})";
  probe.streams[2].disposition.text = R"({"forced":"yes"})";

  const VideoTracks got = list(probe);
  ASSERT_EQ(got.audio.size(), 2u);
  EXPECT_EQ(got.audio[0].id, "0");
  EXPECT_EQ(got.audio[0].index, 1);
  EXPECT_TRUE(got.audio[0].isDefault);
  EXPECT_EQ(got.audio[0].source, "embedded");
  EXPECT_EQ(got.audio[1].id, "sidecar-audio-0");
  // One embedded audio track comes before it, so the ordinal is 1 while the id starts again at 0.
  EXPECT_EQ(got.audio[1].ordinal, 1);
  EXPECT_EQ(got.audio[1].index, -1);
  EXPECT_EQ(got.audio[1].codec, "matroska");
  EXPECT_EQ(got.audio[1].language, "de");
  EXPECT_EQ(got.audio[1].title, "de");
  EXPECT_TRUE(got.audio[1].isDefault);
  EXPECT_TRUE(got.audio[1].external);
  EXPECT_EQ(got.audio[1].uri, storage::FileURI((dir_ / "Movie.de.default.mka").string()));

  ASSERT_EQ(got.subtitles.size(), 3u);
  const auto& pgs = got.subtitles[1];
  EXPECT_EQ(got.subtitles[0].id, "0");
  EXPECT_TRUE(got.subtitles[0].forced);
  EXPECT_FALSE(got.subtitles[0].bitmap);
  EXPECT_EQ(pgs.id, "1");
  EXPECT_EQ(pgs.index, 3);
  EXPECT_EQ(pgs.embeddedOrdinal, 1);
  EXPECT_TRUE(pgs.bitmap);
  EXPECT_TRUE(pgs.burnIn);
  EXPECT_EQ(pgs.url, "/subtitles/e1/1.vtt?fileId=f1");
  const auto& side = got.subtitles[2];
  EXPECT_EQ(side.id, "sidecar-0");
  EXPECT_EQ(side.ordinal, 2);
  // Two embedded subtitles come first, and a subtitle sidecar's index repeats its ordinal.
  EXPECT_EQ(side.index, 2);
  EXPECT_EQ(side.language, "en");
  EXPECT_TRUE(side.forced);
  EXPECT_EQ(side.title, "en Forced");
  EXPECT_EQ(side.url, "/subtitles/e1/sidecar-0.vtt?fileId=f1");
  EXPECT_EQ(side.textUrl, side.url);
  EXPECT_TRUE(got.sidecarError.empty());

  // What a client reads: no storage URI, flags left out when false.
  const std::string json = base::ToJSON(got);
  EXPECT_EQ(json.find("file://"), std::string::npos);
  // Pins the member order as well as the values; "channels" is missing because a sidecar's count
  // stays 0.
  EXPECT_NE(json.find(R"({"id":"sidecar-audio-0","ordinal":1,"index":-1,"codec":"matroska",)"
                      R"("language":"de","title":"de","default":true,)"
                      R"("external":true,"source":"sidecar"})"),
            std::string::npos)
      << json;
}

TEST_F(TracksTest, SidecarsAreTitledByLanguageAndFlags) {
  // Sidecars of a film whose name has spaces and a year.
  const std::string film = (dir_ / "Film (2020).mkv").string();
  touch("Film (2020).mkv");
  const struct {
    const char* name;
    const char* kind;  // "audio" or "subtitle"
    const char* codec;
    const char* title;
  } cases[] = {
      {"Film (2020).de.mka", "audio", "matroska", "de"},
      {"Film (2020).en.Director Commentary.mka", "audio", "matroska", "Director Commentary"},
      {"Film (2020).en.sdh.srt", "subtitle", "srt", "en SDH"},
      {"Film (2020).en.sdh.forced.srt", "subtitle", "srt", "en SDH Forced"},
      {"Film (2020).eng.Commentary.ass", "subtitle", "ass", "eng Commentary"},
      {"Film (2020).fr.vtt", "subtitle", "webvtt", "fr"},
      {"Film (2020).pt.forced.VTT", "subtitle", "webvtt", "pt Forced"},
      {"Film (2020).srt", "subtitle", "srt", "Film (2020)"},
  };
  for (const auto& c : cases) touch(c.name);
  const VideoTracks got = videoTracksForFile(base::Context::Background(), &resolver_, "e1", "f1",
                                             storage::FileURI(film), VideoProbe{});
  // The sum catches extra entries too: the two .mkv files in the folder must not be listed as
  // sidecars.
  ASSERT_EQ(got.audio.size() + got.subtitles.size(), std::size(cases)) << base::ToJSON(got);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uri = storage::FileURI((dir_ / c.name).string());
    // Tracks are found by URI, so the test does not depend on the order of the listing. Returning
    // false makes a sidecar in the wrong list, or in none, fail the check below.
    auto match = [&](const auto& list) {
      for (const auto& t : list) {
        if (t.uri == uri) {
          EXPECT_EQ(t.codec, c.codec);
          EXPECT_EQ(t.title, c.title);
          EXPECT_EQ(t.source, "sidecar");
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(std::string_view(c.kind) == "audio" ? match(got.audio) : match(got.subtitles));
  }
}

TEST_F(TracksTest, EmptyProbeAndFolder) {
  // Empty lists are written as null, not as [], and the empty sidecarError is left out.
  EXPECT_EQ(base::ToJSON(list(VideoProbe{})), R"({"audio":null,"subtitles":null})");
}

TEST_F(TracksTest, FailedListingKeepsEmbeddedTracks) {
  // With no provider the sidecar listing fails, which must cost neither embedded track and must
  // leave the reason in sidecarError.
  storage::Resolver none;  // no provider for "file"
  VideoProbe probe;
  probe.streams = {stream(0, "audio", "aac"), stream(1, "subtitle", "ass")};
  const VideoTracks got = list(probe, &none);
  EXPECT_EQ(got.audio.size(), 1u);
  EXPECT_EQ(got.subtitles.size(), 1u);
  EXPECT_NE(got.sidecarError.find("no storage provider"), std::string::npos);
}

TEST(SubtitlePathTest, Escaping) {
  // In the query a space becomes "+".
  EXPECT_EQ(videoSubtitlePath("e1", "f 1", "sidecar-0"), "/subtitles/e1/sidecar-0.vtt?fileId=f+1");
  // A "/" in an id must not start a new path segment, and a blank file id adds no query at all.
  EXPECT_EQ(videoSubtitlePath("e/1;x", "  ", "0"), "/subtitles/e%2F1%3Bx/0.vtt");
  // The two escapes differ: "&" and "=" stay as they are in the path but are encoded in the query,
  // where they would split the value.
  EXPECT_EQ(videoSubtitlePath("a$&+:=@~", "a&b=c", "1"),
            "/subtitles/a$&+:=@~/1.vtt?fileId=a%26b%3Dc");
}

TEST(SubtitlePathTest, ExternalImageTrackIsNotBurnedIn) {
  VideoSubtitleTrack t;
  t.id = "sidecar-0";
  // The upper-case short name must also count as an image codec, beside the "hdmv_pgs_subtitle"
  // used above.
  t.codec = "PGS";
  t.external = true;
  decorateSubtitleTrack("e1", "", t);
  EXPECT_TRUE(t.bitmap);
  EXPECT_FALSE(t.burnIn);
  EXPECT_EQ(t.url, "/subtitles/e1/sidecar-0.vtt");
}

}  // namespace
}  // namespace orvane::playback
