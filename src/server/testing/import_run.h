// The setting of the end-to-end import tests: a catalogue in a fresh
// temporary folder, the local storage, ffmpeg's tools, a Server with four
// import workers over them whose online enrichment reaches a loopback fake
// that knows nothing (never an outside service), a live hub that tells when
// scans are done, and the reads that tell when the import has drained. The
// test registers its modes and makes its folders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/libraries/libraries.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/server.h"
#include "server/testing/library_scan_peer.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::server::testing {

// The live hub of an import test: counts the scans that reached their
// "done" phase.
class ScanDoneHub final : public LiveHub {
 public:
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    if (topic != "scan") return;
    const auto* phase = data.as_object().if_contains("phase");
    if (phase == nullptr || !phase->is_string() || phase->as_string() != "done") return;
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }
  void CloseAll() override {}

  // Waits (up to 120 s) until n scans are done.
  bool waitScans(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;  // guarded by mu_
};

class ImportRunTest : public ::testing::Test {
 protected:
  // Skips the test when ffprobe or ffmpeg is missing; otherwise makes dir_
  // and opens the catalogue in it.
  void SetUp() override {
    ffprobe_ = tool("ffprobe");
    ffmpeg_ = tool("ffmpeg");
    if (ffprobe_.empty() || ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("orvane-import-" + base::NewID());
    std::filesystem::create_directories(dir_);
    auto store = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    local_ = storage::NewLocal(nullptr);
    resolver_ = storage::NewResolver({local_.get()});
  }

  // The Server goes first, before anything of the derived fixture (its live
  // hub) and before the catalogue closes.
  void TearDown() override {
    server_.reset();
    if (store_) (void)store_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A Server with four import workers and its artwork under dir_, its
  // events to hub (borrowed; must outlive the Server).
  void startServer(LiveHub* hub) {
    // The nightly maintenance window lies half a day from now, so that no
    // bulk music analysis or maintenance pass joins the import under test
    // at whatever hour the tests run (a fixture that wants them sets the
    // maintenance mode).
    const int hour = base::InZone(base::Time::Now(), base::LocalZone()).ToCivil().hour;
    ASSERT_FALSE(store_->settings().SetSettings(
        ctx_, {{"metadata_maintenance_start_hour", std::to_string((hour + 12) % 24)},
               {"metadata_maintenance_end_hour", std::to_string((hour + 13) % 24)}}));
    ServerOptions opts;
    opts.FFprobe = ffprobe_;
    opts.FFmpeg = ffmpeg_;
    opts.ImportWorkers = 4;
    opts.ArtworkCacheDir = (dir_ / "artwork").string();
    const std::string quiet = quietServices_.origin();
    opts.ServicesForTest = ServerOptions::TestServices{
        .endpoints = serviceEndpointsAt(quiet),
        .spacing = std::chrono::milliseconds(1)};
    // A file the test made bad fails its tries one after another rather
    // than over the production backoff.
    opts.ImportRetryBaseDelayForTest = std::chrono::milliseconds(1);
    adjustServerOptions(opts);
    server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test", opts);
    LibraryScanTestPeer::setHub(*server_, hub);
  }

  // A derived fixture's changes to the Server's options before it starts.
  virtual void adjustServerOptions(ServerOptions&) {}

  // The Server's providers reach the outside services at fake, every
  // request of one service spaced by spacing.
  void useServices(const wikimedia::testing::FakeWikimedia& fake,
                   std::chrono::nanoseconds spacing) {
    const std::string origin = fake.origin();
    server_->setServiceEndpointsForTest(serviceEndpointsAt(origin), spacing);
  }

  // The library of modeId, named after it, over dir_/folder.
  core::Library createLibrary(const std::string& modeId, const std::string& folder) {
    core::Library lib{.name = modeId,
                      .modeId = modeId,
                      .type = modeId,
                      .folders = {{.uri = storage::FileURI((dir_ / folder).string())}}};
    auto created = store_->libraries().CreateLibrary(ctx_, lib);
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : core::Library{};
  }

  int64_t count(const std::string& query) {
    int64_t n = -1;
    auto err = store_->DB().QueryRow(ctx_, query, {}, [&n](const base::sqlite::Row& r) {
      n = r.Int(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  std::vector<std::string> texts(const std::string& query) {
    std::vector<std::string> out;
    auto err = store_->DB().Query(ctx_, query, {}, [&out](const base::sqlite::Row& r) {
      out.push_back(r.Text(0));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // Waits (up to 120 s) until no metadata job and no media probe is pending
  // or running; the music analysis jobs (the audio analysis, which may
  // still run) do not count.
  bool waitDrained() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (count("SELECT (SELECT COUNT(*) FROM metadata_queue WHERE status IN "
                "('pending','running')) + (SELECT COUNT(*) FROM analysis_queue "
                "WHERE status IN ('pending','running') AND mode_id <> 'music')") == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  const base::Context ctx_ = base::Context::Background();
  // Answers every request with an empty document: nothing is found.
  wikimedia::testing::FakeWikimedia quietServices_{{{.path = "/", .body = "{}", .prefix = true}}};
  std::string ffprobe_, ffmpeg_;
  std::filesystem::path dir_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  std::unique_ptr<Server> server_;

 private:
  static std::string tool(const char* name) {
    for (const std::string dir : {"/usr/bin/", "/usr/local/bin/"}) {
      if (std::filesystem::exists(dir + name)) return dir + name;
    }
    return "";
  }
};

}  // namespace orvane::server::testing
