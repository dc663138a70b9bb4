// The chapter markers route through the Server's route table, on a real
// catalogue and a clip whose chapters the media probe stored.
#include "server/routes/routes_markers.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "graph/evidence/file_probes.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "playback/testing/media_fixtures.h"
#include "server/import/media_probe_job.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using import::MediaProbeJobOptions;
using import::MediaProbeJobs;

namespace {

namespace fs = std::filesystem;
namespace clips = playback::testing;

// Checks the markers endpoint from catalogue to JSON reply. The fixture opens one film library and
// a server over it; a helper then catalogues a file, chapters reach the store through the real
// media probe or by a direct write, and a GET reads the markers back. The direct writes let the
// cases without markers run where ffmpeg is absent.
class MarkerRoutesTest : public testing::OneLibraryTest {
 protected:
  void SetUp() override {
    // A fatal failure inside openLibrary returns only from that function; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(openLibrary("movies", "Films", "Films", "films"));
    server_ = NewWithOptions(store_.get(), nullptr, &resolver_, nullptr, "test", ServerOptions{});
    handler_ = testing::AsConsole(server_->Handler());
  }

  // An entity of type with one catalogued file at path (made when absent),
  // and that file's record.
  std::string addFilm(const std::string& type, const std::string& path, core::File& file) {
    // A file that already exists, such as a generated clip, is left alone. Otherwise one byte is
    // enough, because the route reads stored data and never opens the media.
    if (!fs::exists(path)) std::ofstream(path) << "x";
    const std::string id = addEntityWithFile(type, path);
    auto stored = store_->reads().FileForEntityInLibraries(ctx_, id, nullptr);
    EXPECT_TRUE(stored) << stored.error().message();
    // On failure the caller's record stays untouched and the test is already marked as failed.
    if (stored) file = *stored;
    return id;
  }

  testing::ResponseRecorder get(const std::string& target) {
    testing::ResponseRecorder w;
    auto r = testing::MakeRequest("GET", target);
    handler_(w, r);
    return w;
  }
};

TEST_F(MarkerRoutesTest, IntroFromTheProbedChapters) {
  if (!clips::haveMediaTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string movie = base_ + "/films/movie.mkv";
  // The call returns an error, so false means success. The clip has to exist before addFilm, which
  // would otherwise put its one-byte placeholder there.
  ASSERT_FALSE(clips::makeClipAt(clips::Clip::kMovieH264Ac3Mkv, movie));
  core::File file;
  const std::string id = addFilm("movies.movie", movie, file);
  // The import's probe stores the chapters "Opening" (0-3 s) and
  // "Chapter 2" (3-12 s).
  MediaProbeJobOptions options;
  options.store = store_.get();
  options.storage = &resolver_;
  options.ffprobe = clips::kFFprobePath;
  MediaProbeJobs probe(options);
  core::ScanAnalysisRequest req;
  req.modeId = "movies";
  req.reason = "import";
  req.file = file;
  req.fileId = file.id;
  // The probe is called directly instead of being queued, so the chapters are stored before the
  // request below.
  auto probed = probe.probeFileOutput(ctx_, req);
  ASSERT_TRUE(probed) << probed.error().message();

  auto w = get("/api/video/" + id + "/markers");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto body = base::ParseJson(w.body());
  ASSERT_TRUE(body) << w.body();
  const auto& markers = body->at("markers").as_array();
  // Two chapters give one marker: "Opening" is recognised as an intro from 0 to 3 seconds, while
  // "Chapter 2" names neither an intro nor credits.
  ASSERT_EQ(markers.size(), 1u) << w.body();
  const auto& intro = markers[0].as_object();
  EXPECT_EQ(intro.at("type").as_string(), "intro");
  EXPECT_EQ(intro.at("startSec").to_number<double>(), 0);
  EXPECT_EQ(intro.at("endSec").to_number<double>(), 3);
  EXPECT_EQ(intro.at("title").as_string(), "Opening");
  EXPECT_EQ(intro.at("confidence").to_number<double>(), 0.75);
  EXPECT_FALSE(intro.at("source").as_string().empty());
}

TEST_F(MarkerRoutesTest, AnswersWithoutMarkers) {
  core::File film;
  // This file is never probed, so it has no chapters, and the route answers with an empty list,
  // not an error.
  const std::string filmId = addFilm("movies.movie", base_ + "/films/plain.mkv", film);
  struct Case {
    const char* name;
    std::string target;
    int code;
    std::string body;
  };
  core::File song;
  const std::string songId = addFilm("music.track", base_ + "/films/song.flac", song);
  const Case cases[] = {
      {"no chapters", "/api/video/" + filmId + "/markers", 200, "{\"markers\":[]}\n"},
      {"not a video", "/api/video/" + songId + "/markers", 404,
       "{\"error\":\"not a video stream\"}\n"},
      {"no such entity", "/api/video/nope/markers", 404, "{\"error\":\"no file for entity\"}\n"},
  };
  for (const Case& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.code(), c.code) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
  }

  // Chapters without a marker title, and a credits chapter without an end
  // and no stored streams to end it, still give the empty list.
  core::FileChapter plain;
  plain.id = "a";
  plain.chapterIndex = 1;
  plain.endMs = 5000;
  plain.title = "Chapter 1";
  // Starts at 5000 ms and has no end. The file's duration would supply one, but with no streams
  // stored it stays 0, so no credits marker is produced.
  core::FileChapter credits;
  credits.id = "b";
  credits.chapterIndex = 2;
  credits.startMs = 5000;
  credits.title = "Credits";
  // Must come after the loop, whose first case relies on this film having no chapters.
  ASSERT_FALSE(store_->fileProbes().ReplaceFileChapters(ctx_, film.id, "nfo", {plain, credits}));
  auto w = get("/api/video/" + filmId + "/markers");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"markers\":[]}\n");
}

}  // namespace
}  // namespace orvane::server
