// An import whose catalogue disk fills midway, then has room again: while
// it is full the library's scan record and the health answer carry the
// error; once space returns every track is imported with no restart and no
// job stays running.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/testing/full_disk.h"
#include "mode/music/music.h"
#include "mode/music/tags_test_util.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/import_run.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace import_full_disk {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;

constexpr int kTracks = 24;

// Fills the disk at the first "queue" event that shows a metadata job
// completed: the import has begun and is far from its end.
class FillingHub final : public LiveHub {
 public:
  explicit FillingHub(base::sqlite::testing::FullDisk& disk) : disk_(disk) {}

  void Publish(std::string_view topic, const base::JsonValue& data) override {
    if (topic != "queue") return;
    const auto* meta = data.as_object().if_contains("metadata");
    if (meta == nullptr || !meta->is_object()) return;
    if (meta->as_object().at("completed").to_number<int64_t>() < 1) return;
    std::lock_guard lock(mu_);
    if (filled_) return;
    disk_.Fill();
    filled_ = true;
    cv_.notify_all();
  }
  void CloseAll() override {}

  bool waitFilled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kPatience, [&] { return filled_; });
  }

 private:
  base::sqlite::testing::FullDisk& disk_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool filled_ = false;  // guarded by mu_
};

class FullDiskImportTest : public testing::ImportRunTest {
 protected:
  // The catalogue opens before the folder to fill is known: the layer that
  // can fill it must be in place first.
  static void SetUpTestSuite() { base::sqlite::testing::FullDisk::Install(); }

  void SetUp() override {
    ImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    disk_ = std::make_unique<base::sqlite::testing::FullDisk>(dir_);
    hub_ = std::make_unique<FillingHub>(*disk_);
    fs::create_directories(dir_ / "music");
    registry_.Register(mode::music::NewMode());
  }

  void TearDown() override {
    if (disk_) disk_->Free();
    ImportRunTest::TearDown();
  }

  void generateMusic() {
    std::string spec = "[";
    for (int i = 1; i <= kTracks; ++i) {
      if (i > 1) spec += ",";
      const std::string n = std::to_string(i);
      spec += R"({"path": "Band/Record/)" + n + R"( Song.flac", "format": "flac", "tags": )" +
              R"({"title": "Song )" + n + R"(", "artist": "Band", "album": "Record", "track": ")" +
              n + R"("}})";
    }
    spec += "]";
    std::ofstream(dir_ / "spec.json") << spec;
    ASSERT_TRUE(mode::music::testutil::GenerateAudioFrom(dir_ / "music", dir_ / "spec.json"))
        << "gen_audio.py failed";
  }

  base::JsonObject get(const std::string& target) {
    auto handler = testing::AsConsole(server_->Handler());
    ResponseRecorder w;
    auto r = MakeRequest("GET", target);
    handler(w, r);
    EXPECT_EQ(w.code(), 200) << target << ": " << w.body();
    auto v = base::ParseJson(w.body());
    if (!v || !v->is_object()) {
      ADD_FAILURE() << target << ": " << w.body();
      return {};
    }
    return v->as_object();
  }

  // The library's import error in the scan status; empty when none.
  std::string scanError(const std::string& libraryId) {
    base::JsonObject scans = get("/api/scans");
    const auto* record = scans.if_contains(libraryId);
    if (record == nullptr || !record->is_object()) return "";
    const auto* error = record->as_object().if_contains("error");
    return error != nullptr && error->is_string() ? std::string(error->as_string()) : "";
  }

  int64_t tracks() { return count("SELECT COUNT(*) FROM entities WHERE type = 'music.track'"); }

  std::unique_ptr<base::sqlite::testing::FullDisk> disk_;
  std::unique_ptr<FillingHub> hub_;  // outlives the server (the base's TearDown ends it)
};

TEST_F(FullDiskImportTest, TheImportWaitsOutAFullDiskAndImportsEveryTrackOnceSpaceReturns) {
  ASSERT_NO_FATAL_FAILURE(generateMusic());
  startServer(hub_.get());
  const core::Library music = createLibrary("music", "music");
  ASSERT_FALSE(server_->scan().startLibraryScanPath(music.id, "manual", ""));
  ASSERT_TRUE(hub_->waitFilled()) << "no metadata job completed";

  // While the disk is full: the scan record and the health answer say so.
  std::string error;
  EXPECT_TRUE(testing::WaitUntil([&] { return !(error = scanError(music.id)).empty(); }))
      << "the scan record never carried the import's error";
  EXPECT_NE(error.find("database or disk is full"), std::string::npos) << error;
  base::JsonObject health = get("/api/health");
  EXPECT_FALSE(health.at("ok").as_bool());
  ASSERT_TRUE(health.contains("checks")) << base::ToJSON(base::JsonValue(health));
  const auto& check = health.at("checks").as_array().at(0).as_object();
  EXPECT_EQ(check.at("name").as_string(), "catalogue_writes");
  EXPECT_FALSE(check.at("ok").as_bool());
  EXPECT_NE(std::string(check.at("message").as_string()).find("database or disk is full"),
            std::string::npos);
  EXPECT_LT(tracks(), kTracks) << "the disk filled after the import";

  // Space returns: the same server imports the rest.
  disk_->Free();
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  EXPECT_EQ(tracks(), kTracks);
  EXPECT_EQ(texts("SELECT status FROM metadata_queue GROUP BY status"),
            std::vector<std::string>{"completed"});
  // No job is left marked running by the full disk. The music analysis of
  // the imported tracks may still be under way once the import drained, so
  // its jobs are waited for rather than read at once.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return count("SELECT (SELECT COUNT(*) FROM metadata_queue WHERE status = 'running') + "
                 "(SELECT COUNT(*) FROM analysis_queue WHERE status = 'running')") == 0;
  })) << "a job stayed running";
  EXPECT_TRUE(testing::WaitUntil([&] { return scanError(music.id).empty(); }))
      << "the scan record kept the error";
  health = get("/api/health");
  EXPECT_TRUE(health.at("ok").as_bool());
  EXPECT_FALSE(health.contains("checks"));
}

}  // namespace import_full_disk
}  // namespace
}  // namespace orvane::server
