// The track listing route through the Server's route table, on a real
// catalogue, real folders and a clip made by ffmpeg.
#include "server/routes/routes_tracks.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "graph/catalog/catalog.h"
#include "graph/evidence/file_probes.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "playback/testing/media_fixtures.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
namespace clips = playback::testing;

// Sends track requests through the handler of a whole server, so routing, file resolution, probing
// and sidecar lookup run together. SetUp opens the library on the films folder and builds the
// server with an ffprobe path; addEntity then catalogues a file, and get returns the recorded
// reply. The file on disk and its catalogue rows are made separately: addEntity only records the
// path, so a test writes the file itself. One test follows a playable film into the reply and the
// stored probe, the other the refusals and a file that cannot be probed.
class TrackRoutesTest : public testing::OneLibraryTest {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once and the test body does not run, so nothing below needs to
    // allow for missing tools.
    if (!clips::haveMediaTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    // A fatal failure inside a helper returns only from that helper; the macro makes it end SetUp
    // too, before the server is built on a store that did not open.
    ASSERT_NO_FATAL_FAILURE(openLibrary("movies", "Films", "Films", "films"));
    fs::create_directories(base_ + "/films/Movie");
    ServerOptions opts;
    opts.FFprobe = clips::kFFprobePath;
    server_ = NewWithOptions(store_.get(), nullptr, &resolver_, nullptr, "test", opts);
    handler_ = testing::AsConsole(server_->Handler());
  }

  // An entity of type with one catalogued file at path.
  std::string addEntity(const std::string& type, const std::string& path,
                        std::string* fileId = nullptr) {
    core::Entity e;
    e.type = type;
    // The mode is the part of the type before the first dot: "movies.movie" gives "movies". A type
    // without a dot is taken whole.
    e.modeId = type.substr(0, type.find('.'));
    e.canonicalName = fs::path(path).stem().string();
    auto id = store_->catalog().UpsertEntity(e);
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // string; hence EXPECT.
    EXPECT_TRUE(id) << id.error().message();
    core::File f;
    f.libraryId = libraryId_;
    f.uri = storage::FileURI(path);
    f.path = path;
    // The extension is stored without its dot, ".mkv" as "mkv". The path must have one, because
    // substr(1) throws on an empty string.
    f.extension = fs::path(path).extension().string().substr(1);
    f.scanStatus = "scanned";
    auto file = store_->catalog().UpsertFile(f);
    EXPECT_TRUE(file) << file.error().message();
    EXPECT_FALSE(store_->catalog().LinkFileEntity(*file, *id, ""));
    if (fileId != nullptr) *fileId = *file;
    return *id;
  }

  testing::ResponseRecorder get(const std::string& target) {
    testing::ResponseRecorder w;
    auto r = testing::MakeRequest("GET", target);
    handler_(w, r);
    return w;
  }
};

TEST_F(TrackRoutesTest, ListsEmbeddedAndSidecarTracks) {
  const std::string movie = base_ + "/films/Movie/Movie.mkv";
  ASSERT_FALSE(clips::makeClipAt(clips::Clip::kMovieH264Ac3Mkv, movie));
  std::ofstream(base_ + "/films/Movie/Movie.en.forced.srt") << "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
  // One byte is no audio, yet the track is expected below with its language and default flag: both
  // come from the file name, "de" and "default".
  std::ofstream(base_ + "/films/Movie/Movie.de.default.mka") << "x";
  std::string fileId;
  const std::string id = addEntity("movies.movie", movie, &fileId);

  auto w = get("/api/video/" + id + "/tracks");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto body = base::ParseJson(w.body());
  ASSERT_TRUE(body) << w.body();
  const auto& audio = body->at("audio").as_array();
  // One track is embedded in the clip and one is the .mka beside it, with the embedded one first.
  ASSERT_EQ(audio.size(), 2u) << w.body();
  EXPECT_EQ(audio[0].at("codec").as_string(), "ac3");
  EXPECT_EQ(audio[0].at("channels").as_int64(), 6);
  EXPECT_EQ(audio[1].at("id").as_string(), "sidecar-audio-0");
  EXPECT_EQ(audio[1].at("title").as_string(), "de");
  EXPECT_EQ(audio[1].at("language").as_string(), "de");
  EXPECT_TRUE(audio[1].at("default").as_bool());
  const auto& subs = body->at("subtitles").as_array();
  ASSERT_EQ(subs.size(), 2u) << w.body();
  EXPECT_EQ(subs[0].at("codec").as_string(), "subrip");
  EXPECT_EQ(subs[0].at("language").as_string(), "eng");
  EXPECT_EQ(subs[1].at("id").as_string(), "sidecar-0");
  // The title is built from the name's parts: "en.forced" becomes "en Forced".
  EXPECT_EQ(subs[1].at("title").as_string(), "en Forced");
  EXPECT_TRUE(subs[1].at("forced").as_bool());
  EXPECT_EQ(subs[1].at("url").as_string(),
            "/subtitles/" + id + "/sidecar-0.vtt?fileId=" + fileId);
  EXPECT_FALSE(body->as_object().contains("sidecarError"));

  // The probe stored what it found: the catalogue now serves it.
  auto stored = store_->fileProbes().FileStreams(ctx_, fileId);
  ASSERT_TRUE(stored);
  // Three streams belong to the clip itself: its video, the ac3 audio and the subrip subtitles.
  // The two sidecars are not stored with them.
  EXPECT_EQ(stored->size(), 3u);
}

TEST_F(TrackRoutesTest, Refusals) {
  const std::string song = base_ + "/films/Movie/song.flac";
  std::ofstream(song) << "x";
  const std::string songId = addEntity("music.track", song);
  auto notVideo = get("/api/video/" + songId + "/tracks");
  EXPECT_EQ(notVideo.code(), 404);
  EXPECT_EQ(notVideo.body(), "{\"error\":\"not a video stream\"}\n");

  const std::string film = base_ + "/films/Movie/Other.mkv";
  std::ofstream(film) << "x";
  const std::string filmId = addEntity("movies.movie", film);
  // The film does have a file, but an unknown fileId is refused and does not fall back to it.
  auto noFile = get("/api/video/" + filmId + "/tracks?fileId=nope");
  EXPECT_EQ(noFile.code(), 404);
  EXPECT_EQ(noFile.body(), "{\"error\":\"no file for entity\"}\n");

  // A file ffprobe cannot read still answers, with no embedded tracks.
  auto unreadable = get("/api/video/" + filmId + "/tracks");
  EXPECT_EQ(unreadable.code(), 200);
  // Lists without tracks are written as null, not as empty arrays. The song.flac in the same
  // folder is not taken for a sidecar of Other.mkv.
  EXPECT_EQ(unreadable.body(), "{\"audio\":null,\"subtitles\":null}\n");
}

}  // namespace
}  // namespace orvane::server
