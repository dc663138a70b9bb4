// The Server's import end to end: a scan through the Server registers the
// files, its import workers run the metadata jobs and the media probes, and
// the catalogue ends up with what the files say, while "queue" events keep
// to their pace. Then the import service's own lifecycle, on its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/libraries/libraries.h"
#include "graph/queues/file_queues.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "mode/movies/movies.h"
#include "mode/music/local_metadata.h"
#include "mode/music/music.h"
#include "mode/music/tags_test_util.h"
#include "modes/registry.h"
#include "proc/process.h"
#include "server/import/import_service.h"
#include "server/scan/library_scan.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/import_run.h"
#include "server/testing/recorder.h"
#include "server/testing/temp_catalogue.h"
#include "server/testing/wait_until.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace import_service {

using http::Request;
using import::ImportService;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Keeps the "queue" events with the time each arrived and the scans' end.
class QueueRecorder final : public LiveHub {
 public:
  struct Event {
    Clock::time_point at;
    int64_t metadataPending = 0;
    int64_t metadataRunning = 0;
  };

  void Publish(std::string_view topic, const base::JsonValue& data) override {
    std::lock_guard lock(mu_);
    if (topic == "scan") {
      const auto* phase = data.as_object().if_contains("phase");
      if (phase != nullptr && phase->is_string() && phase->as_string() == "done") ++scansDone_;
      cv_.notify_all();
      return;
    }
    if (topic != "queue") return;
    const auto& meta = data.as_object().at("metadata").as_object();
    events_.push_back({Clock::now(), meta.at("pending").to_number<int64_t>(),
                       meta.at("running").to_number<int64_t>()});
  }
  void CloseAll() override {}

  bool waitScans(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return scansDone_ >= n; });
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int scansDone_ = 0;          // guarded by mu_
  std::vector<Event> events_;  // guarded by mu_
};

class ImportServiceTest : public testing::ImportRunTest {
 protected:
  void SetUp() override {
    ImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(dir_ / "music");
    fs::create_directories(dir_ / "films");
    registry_.Register(mode::music::NewMode());
    registry_.Register(mode::movies::NewMode());
  }

  void generateMusic() {
    const fs::path spec = dir_ / "spec.json";
    std::ofstream(spec) << R"([
      {"path": "Band/First Record/01 Opening.flac", "format": "flac",
       "tags": {"title": "Opening", "artist": "Band", "album": "First Record", "track": "1"}},
      {"path": "Band/First Record/02 Middle.mp3", "format": "mp3-id3v24",
       "tags": {"title": "Middle", "artist": "Band", "album": "First Record", "track": "2"}},
      {"path": "Band/First Record/03 Closing.mp3", "format": "mp3-id3v23",
       "tags": {"title": "Closing", "artist": "Band", "album": "First Record", "track": "3"}},
      {"path": "Singer/Solo/01 Alone.flac", "format": "flac",
       "tags": {"title": "Alone", "artist": "Singer", "album": "Solo", "track": "1"}}
    ])";
    ASSERT_TRUE(mode::music::testutil::GenerateAudioFrom(dir_ / "music", spec))
        << "gen_audio.py failed";
    // Two copies of one file and one file that is not audio at all.
    fs::copy_file(dir_ / "music/Singer/Solo/01 Alone.flac",
                  dir_ / "music/Singer/Solo/02 Again.flac");
    std::ofstream(dir_ / "music/Singer/Solo/03 Broken.flac", std::ios::binary)
        << std::string(3000, 'x');
  }

  void makeFilm(const std::string& name) {
    const fs::path meta = dir_ / "meta.txt";
    std::ofstream(meta) << ";FFMETADATA1\nIMDB_ID=tt0111161\n";
    proc::SpawnSpec spec;
    spec.path = ffmpeg_;
    spec.args = {"-v",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=32x32:rate=5:duration=0.4",
                 "-i",
                 meta.string(),
                 "-map_metadata",
                 "1",
                 "-c:v",
                 "mpeg4",
                 "-y",
                 (dir_ / "films" / name).string()};
    auto ran = proc::Run(ctx_, spec, {});
    ASSERT_TRUE(ran && !ran->exit) << (ran ? ran->err : ran.error().message());
  }

  // The import of the audio analysis tests, until its metadata jobs and
  // probes drained and both files' analysis jobs wait: a music library of
  // two tracks of one second. The maintenance window is twelve hours away
  // while the files are imported, so that no analysis job is claimed before
  // the file's metadata job linked its track (the scan queues both jobs at
  // once, and an analysis that finds no track is done).
  void importTwoTracks() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const int start = (local.tm_hour + 12) % 24;
    ASSERT_FALSE(store_->settings().SetSettings(
        ctx_, {{"metadata_maintenance_mode", "scheduled"},
               {"metadata_maintenance_start_hour", std::to_string(start)},
               {"metadata_maintenance_end_hour", std::to_string((start + 1) % 24)}}));
    ASSERT_TRUE(mode::music::testutil::GenerateAudio(dir_ / "music", R"([
      {"path": "Duo/Pair/01 Left.flac", "format": "flac", "duration": 1.0,
       "tags": {"title": "Left", "artist": "Duo", "album": "Pair", "track": "1"}},
      {"path": "Duo/Pair/02 Right.mp3", "format": "mp3-id3v24", "duration": 1.0,
       "tags": {"title": "Right", "artist": "Duo", "album": "Pair", "track": "2"}}
    ])")) << "gen_audio.py failed";
    fs::remove(dir_ / "music/spec.json");
    startServer(&hub_);
    const core::Library music = createLibrary("music", "music");
    ASSERT_FALSE(server_->scan().startLibraryScanPath(music.id, "manual", ""));
    ASSERT_TRUE(hub_.waitScans(1));
    ASSERT_TRUE(waitDrained()) << "the import never drained";
    ASSERT_TRUE(testing::WaitUntil([&] {
      return count("SELECT COUNT(*) FROM analysis_queue WHERE mode_id = 'music'") == 2;
    })) << "the music analysis jobs were never queued";
  }

  QueueRecorder hub_;  // outlives the server (the base's TearDown ends it)
};

TEST_F(ImportServiceTest, ScannedFoldersBecomeTheCatalogueTheirFilesDescribe) {
  generateMusic();
  makeFilm("The Shawshank Redemption (1994).mkv");
  startServer(&hub_);
  const core::Library music = createLibrary("music", "music");
  const core::Library films = createLibrary("movies", "films");
  ASSERT_FALSE(server_->scan().startLibraryScanPath(music.id, "manual", ""));
  ASSERT_FALSE(server_->scan().startLibraryScanPath(films.id, "manual", ""));
  ASSERT_TRUE(hub_.waitScans(2));
  ASSERT_TRUE(waitDrained()) << "the import never drained";

  // Every metadata job completed: the broken file's with its rejection.
  EXPECT_EQ(texts("SELECT status FROM metadata_queue GROUP BY status"),
            std::vector<std::string>{"completed"});
  EXPECT_EQ(texts("SELECT canonical_name FROM entities WHERE type = 'music.album' "
                  "ORDER BY canonical_name"),
            (std::vector<std::string>{"Band \u2014 First Record", "Singer \u2014 Solo"}));
  EXPECT_EQ(texts("SELECT canonical_name FROM entities WHERE type = 'music.artist' "
                  "ORDER BY canonical_name"),
            (std::vector<std::string>{"Band", "Singer"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type = 'music.track'"), 5);
  EXPECT_EQ(texts("SELECT scan_status FROM files WHERE path LIKE '%Broken.flac'"),
            std::vector<std::string>{"error"});
  // The duplicate copies are told apart by their full hashes: both have
  // the same one, and no more than one job per copy asked for it (how many
  // depends on which of their jobs ran first).
  const auto hashes = texts(
      "SELECT COALESCE(content_hash, '') FROM files WHERE "
      "path LIKE '%Alone.flac' OR path LIKE '%Again.flac'");
  EXPECT_EQ(hashes.size(), 2u);
  if (hashes.size() == 2) {
    EXPECT_EQ(hashes[0].size(), 64u);
    EXPECT_EQ(hashes[0], hashes[1]);
  }
  EXPECT_LE(count("SELECT COUNT(*) FROM metadata_queue WHERE request_json LIKE "
                  "'%content_hash_collision%'"),
            2);

  // The film was probed: its streams, and the identifier its tags carry.
  EXPECT_GE(count("SELECT COUNT(*) FROM file_streams s JOIN files f ON f.id = s.file_id "
                  "WHERE f.library_id = '" +
                  films.id + "' AND s.source = 'ffprobe'"),
            1);
  EXPECT_EQ(texts("SELECT x.external_id FROM external_ids x JOIN entities e ON e.id = x.entity_id "
                  "WHERE e.type = 'movies.movie' AND x.provider = 'imdb'"),
            std::vector<std::string>{"tt0111161"});

  // At most one "queue" event per 250 ms (the first at once, each taking
  // its statistics read to go out), and the last one, trailing the last
  // job, shows the metadata queue empty.
  // The trailing event follows the last job within the 250 ms throttle;
  // a loaded machine may take longer to deliver it.
  std::vector<QueueRecorder::Event> events;
  EXPECT_TRUE(testing::WaitUntil([&] {
    events = hub_.events();
    return !events.empty() && events.back().metadataPending == 0 &&
           events.back().metadataRunning == 0;
  })) << "no queue event showed the drained metadata queue";
  ASSERT_FALSE(events.empty());
  const auto span = events.back().at - events.front().at;
  EXPECT_LE(static_cast<int64_t>(events.size()), span / std::chrono::milliseconds(250) + 2)
      << events.size() << " events in " << std::chrono::duration<double>(span).count() << " s";
  EXPECT_EQ(events.back().metadataPending, 0);
  EXPECT_EQ(events.back().metadataRunning, 0);
}

// A lyrics tag beyond the bound is stored cut at the end of its last whole
// line that fits, and the track's detail answers the cut text.
TEST_F(ImportServiceTest, LyricsBeyondTheBoundAreStoredCutAtALineEnd) {
  std::string lyrics;
  for (int i = 0; lyrics.size() <= mode::music::kMaxLyricsBytes + 4096; ++i) {
    lyrics += fmt::format("\u00C6tt l\u00EDna {} \u2014 \u00F8 \u00E5\n", i);
  }
  lyrics.pop_back();
  std::string escaped;  // as a JSON string's contents
  for (char c : lyrics) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const fs::path files = dir_ / "files.json";
  std::ofstream(files) << R"([{"path": "Poet/Verses/01 Long.flac", "format": "flac", "tags": )"
                       << R"({"title": "Long", "artist": "Poet", "album": "Verses", "track": "1", )"
                       << R"("lyrics": ")" << escaped << R"("}}])";
  ASSERT_TRUE(mode::music::testutil::GenerateAudioFrom(dir_ / "music", files))
      << "gen_audio.py failed";
  startServer(&hub_);
  const core::Library music = createLibrary("music", "music");
  ASSERT_FALSE(server_->scan().startLibraryScanPath(music.id, "manual", ""));
  ASSERT_TRUE(hub_.waitScans(1));
  ASSERT_TRUE(waitDrained()) << "the import never drained";

  const auto stored = texts("SELECT plain_text FROM lyrics");
  ASSERT_EQ(stored.size(), 1u);
  const std::string& cut = stored[0];
  EXPECT_LE(cut.size(), mode::music::kMaxLyricsBytes);
  EXPECT_GT(cut.size(), mode::music::kMaxLyricsBytes - 64);  // no more than a line short
  ASSERT_LT(cut.size(), lyrics.size());
  EXPECT_TRUE(lyrics.starts_with(cut));
  EXPECT_EQ(lyrics[cut.size()], '\n');

  const auto tracks = texts("SELECT id FROM entities WHERE type = 'music.track'");
  ASSERT_EQ(tracks.size(), 1u);
  auto handler = testing::AsConsole(server_->Handler());
  testing::ResponseRecorder w;
  Request r = testing::MakeRequest("GET", "/api/entities/" + tracks[0]);
  handler(w, r);
  ASSERT_EQ(w.code(), 200) << w.body().substr(0, 500);
  auto detail = base::ParseJson(w.body());
  ASSERT_TRUE(detail && detail->is_object());
  const auto* answered = detail->as_object().if_contains("lyrics");
  ASSERT_NE(answered, nullptr);
  EXPECT_TRUE(answered->at("plainText").as_string() == cut);
}

// The owner's GET of path through the Server's handler, as JSON.
base::JsonValue ownerGet(Server& server, const std::string& path) {
  auto handler = testing::AsConsole(server.Handler());
  testing::ResponseRecorder w;
  Request r = testing::MakeRequest("GET", path);
  handler(w, r);
  EXPECT_EQ(w.code(), 200) << path << ": " << w.body().substr(0, 500);
  auto parsed = base::ParseJson(w.body());
  EXPECT_TRUE(parsed) << w.body().substr(0, 500);
  return parsed ? *parsed : base::JsonValue();
}

// A member of the import queue's analysis progress; null when the answer
// leaves it out.
const base::JsonValue* analysisMember(const base::JsonValue& queue, std::string_view name) {
  const auto* analysis = queue.is_object() ? queue.as_object().if_contains("analysis") : nullptr;
  if (analysis == nullptr || !analysis->is_object()) return nullptr;
  return analysis->as_object().if_contains(name);
}
// A figure of it; 0 when left out.
int64_t analysisFigure(const base::JsonValue& queue, std::string_view name) {
  const auto* v = analysisMember(queue, name);
  return v != nullptr && v->is_number() ? v->to_number<int64_t>() : 0;
}

// The codes of the import queue's notices.
std::vector<std::string> noticeCodes(const base::JsonValue& queue) {
  std::vector<std::string> codes;
  const auto* notices = queue.is_object() ? queue.as_object().if_contains("notices") : nullptr;
  if (notices == nullptr || !notices->is_array()) return codes;
  for (const auto& n : notices->as_array()) {
    if (const auto* code = n.is_object() ? n.as_object().if_contains("code") : nullptr;
        code != nullptr && code->is_string()) {
      codes.emplace_back(code->as_string());
    }
  }
  return codes;
}

// With ffmpeg, the music import's analysis jobs run: every track gets its
// local audio evidence, a vector and a waveform, its detail answers its
// audio features, and the queue drains without a notice about the analysis.
TEST_F(ImportServiceTest, MusicAnalysisJobsGiveTracksTheirAudioFeatures) {
  importTwoTracks();
  if (HasFatalFailure()) return;
  // The maintenance off: music analysis runs at once.
  ASSERT_FALSE(store_->settings().SetSetting(ctx_, "metadata_maintenance_mode", "off"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    return count("SELECT COUNT(*) FROM analysis_queue WHERE status = 'completed'") == 2;
  })) << "the music analysis jobs never drained";
  EXPECT_EQ(texts("SELECT status FROM analysis_queue GROUP BY status"),
            std::vector<std::string>{"completed"});

  const auto tracks = texts("SELECT id FROM entities WHERE type = 'music.track' ORDER BY id");
  ASSERT_EQ(tracks.size(), 2u);
  for (const std::string& track : tracks) {
    SCOPED_TRACE(track);
    EXPECT_EQ(texts("SELECT text_value FROM observations WHERE subject_id = '" + track +
                    "' AND namespace = 'local.audio' AND key = 'status'"),
              std::vector<std::string>{"ok"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM feature_vectors WHERE subject_id = '" + track + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM waveform_peaks WHERE entity_id = '" + track + "'"), 1);
    const base::JsonValue detail = ownerGet(*server_, "/api/entities/" + track);
    const base::JsonValue* features = nullptr;
    if (const auto* entity = detail.is_object() ? detail.as_object().if_contains("entity") : nullptr;
        entity != nullptr && entity->is_object()) {
      if (const auto* attrs = entity->as_object().if_contains("attrs");
          attrs != nullptr && attrs->is_object()) {
        features = attrs->as_object().if_contains("audioFeatures");
      }
    }
    ASSERT_TRUE(features != nullptr && features->is_object()) << base::ToJSON(detail);
    EXPECT_TRUE(features->as_object().contains("loudness_lufs"));
    EXPECT_TRUE(features->as_object().contains("duration_sec"));
  }

  const base::JsonValue queue = ownerGet(*server_, "/api/import-queue");
  EXPECT_EQ(analysisFigure(queue, "pending"), 0);
  EXPECT_EQ(analysisFigure(queue, "completed"), 2);
  const auto codes = noticeCodes(queue);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "audio_analysis_unavailable"), 0);
}

// Without ffmpeg no music analysis job is claimed: they wait, unstarted,
// and the queue says why.
class ImportServiceWithoutFFmpegTest : public ImportServiceTest {
 protected:
  void adjustServerOptions(ServerOptions& opts) override { opts.FFmpeg = ""; }
};

TEST_F(ImportServiceWithoutFFmpegTest, MusicAnalysisJobsWaitWithANotice) {
  importTwoTracks();
  if (HasFatalFailure()) return;
  // With the maintenance off, the workers pass the music analysis lanes
  // while a film's probe runs after them; the music jobs stay unclaimed.
  ASSERT_FALSE(store_->settings().SetSetting(ctx_, "metadata_maintenance_mode", "off"));
  makeFilm("Film (2001).mkv");
  const core::Library films = createLibrary("movies", "films");
  ASSERT_FALSE(server_->scan().startLibraryScanPath(films.id, "manual", ""));
  ASSERT_TRUE(hub_.waitScans(2));
  ASSERT_TRUE(testing::WaitUntil([&] {
    return count("SELECT COUNT(*) FROM analysis_queue WHERE mode_id = 'movies' AND "
                 "status = 'completed'") == 1;
  })) << "the film was never probed";

  EXPECT_EQ(texts("SELECT status || '/' || attempts FROM analysis_queue WHERE mode_id = 'music'"),
            (std::vector<std::string>{"pending/0", "pending/0"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE namespace = 'local.audio'"), 0);
  const base::JsonValue queue = ownerGet(*server_, "/api/import-queue");
  EXPECT_EQ(analysisFigure(queue, "pending"), 2);
  const base::JsonValue* state = analysisMember(queue, "state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(base::ToJSON(*state), "\"unavailable\"");
  const auto codes = noticeCodes(queue);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "audio_analysis_unavailable"), 1);
}

// --- the service's own lifecycle, without a Server ---

// The service goes before the catalogue and the clock it borrows.
class ImportServiceLifecycleTest : public ::testing::Test {
 protected:
  ImportService& make(int64_t workers) {
    service_ = std::make_unique<ImportService>(
        ImportService::Services{.store = catalogue_.get(),
                                .importWorkers = workers,
                                .analysisWorkers = workers > 0 ? 1 : 0,
                                .clock = &clock_,
                                .background = &background_,
                                .scanActive = [this] {
                                  ++scanChecks_;
                                  return false;
                                }});
    return *service_;
  }

  testing::TempCatalogue catalogue_;
  testing::FakeScanClock clock_{base::Time::Now()};
  BackgroundContext background_;
  std::atomic<int> scanChecks_{0};
  std::unique_ptr<ImportService> service_;
};

TEST_F(ImportServiceLifecycleTest, WithoutTheOptionalPiecesEveryCallIsHarmless) {
  ImportService& import = make(0);
  const base::Context ctx = background_.ctx();
  import.startWorkers(ctx);
  import.wake();
  import.publishProgress(ctx);
  import.invalidateMetadataFinalization();
  EXPECT_FALSE(import.libraryOffline(ctx, "lib-a"));
  EXPECT_EQ(import.currentSpoolDir(), "");
  auto stats = import.RuntimeImportQueueStats(ctx);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->metadata.pending, 0);
  for (int i = 0; i < 2; ++i) {
    import.stopWorkers();
    import.Stop();
    import.removeSpool();
  }
}

TEST_F(ImportServiceLifecycleTest, StopEndsTheDelayedFinalisationBeforeItsTime) {
  catalogue_.open();
  ImportService& import = make(1);
  import.startWorkers(background_.ctx());
  import.startDelayedMusicFinalization(background_.ctx());
  import.stopWorkers();
  import.Stop();
  // The wait was cut short: the finalisation never looked at the scans,
  // and no second one starts.
  EXPECT_EQ(scanChecks_, 0);
  import.startDelayedMusicFinalization(background_.ctx());
  import.Stop();
  EXPECT_EQ(scanChecks_, 0);
  EXPECT_FALSE(background_.ctx().Done());
}

TEST_F(ImportServiceLifecycleTest, TheEndedBackgroundContextEndsTheDelayedFinalisation) {
  catalogue_.open();
  ImportService& import = make(1);
  import.startDelayedMusicFinalization(background_.ctx());
  background_.cancel();
  import.Stop();
  EXPECT_EQ(scanChecks_, 0);
}

}  // namespace import_service
}  // namespace
}  // namespace orvane::server
