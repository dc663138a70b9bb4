// A processor plug-in whose module never returns, run by the server as the
// import does: the server answers meanwhile, the run is killed at its
// deadline (or when its caller goes), and nothing is stored of it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "graph/catalog/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/plugins/manager.h"
#include "server/plugins/wasm_host.h"
#include "server/server.h"
#include "server/testing/catalogue_rows.h"
#include "server/testing/console.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A line in the log: the first one that holds text fulfils the promise.
class LogWatch {
 public:
  explicit LogWatch(std::string text) : text_(std::move(text)) {
    base::SetLogSinkForTest([this](std::string_view line) {
      if (!seen_ && line.find(text_) != std::string_view::npos) {
        seen_ = true;
        promise_.set_value();
      }
    });
  }
  ~LogWatch() { base::SetLogSinkForTest(nullptr); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;
  std::future<void> seen() { return promise_.get_future(); }

 private:
  std::string text_;
  bool seen_ = false;  // under the logger's lock
  std::promise<void> promise_;
};

class LoopingProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::OpenTestStore((tmp_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    core::Library lib{.name = "Music", .modeId = "music", .type = "music"};
    lib.folders.push_back(core::LibraryFolder{.uri = "file:///music"});
    auto created = store_->libraries().CreateLibrary(ctx_, lib);
    ASSERT_TRUE(created) << created.error().message();
    auto file = store_->catalog().UpsertFile(core::File{
        .libraryId = created->id, .uri = "file:///music/a.flac", .path = "/music/a.flac"});
    ASSERT_TRUE(file) << file.error().message();
    req_.fileId = *file;

    const fs::path dir = tmp_.path() / "plugins" / "spin";
    fs::create_directories(dir);
    std::ifstream module(std::string(ORVANE_WASM_TEST_MODULES) + "/looping.wasm", std::ios::binary);
    std::ofstream(dir / "module.wasm", std::ios::binary) << module.rdbuf();
    std::ofstream(dir / "plugin.json")
        << R"({"id":"spin","name":"Spin","version":"1","type":"processor",)"
           R"("permissions":["wasm"],"entry":{"wasm":"module.wasm"}})";
    server_ = New(store_.get(), &registry_, nullptr, nullptr, "2.0.0");
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    if (store_) (void)store_->Close();
  }

  // The server's plug-ins: the folder's, processors stopped after timeout.
  void usePlugins(std::chrono::nanoseconds timeout) {
    auto manager = std::make_unique<plugins::Manager>(
        (tmp_.path() / "plugins").string(), nullptr,
        plugins::ManagerOptions{.processors = {.timeout = timeout}, .wasm = &runners_});
    ASSERT_FALSE(manager->Rescan(ctx_));
    ASSERT_FALSE(manager->SetEnabled(ctx_, "spin", true));
    server_->setPluginsForTest(std::move(manager));
  }

  int healthCode() {
    auto handler = testing::AsConsole(server_->Handler());
    testing::ResponseRecorder w;
    auto r = testing::MakeRequest("GET", "/api/health");
    handler(w, r);
    return w.code();
  }

  std::string storedRuns() {
    return testing::firstRowLine(*store_, "SELECT COUNT(*) FROM provenance WHERE analyzer='spin'");
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  plugins::WASMRunners runners_{{.runnerPath = ORVANE_WASM_RUNNER}};
  std::unique_ptr<Server> server_;
  core::ScanAnalysisRequest req_;
};

// While the module loops the server answers; the run goes when its caller
// does, long before its own deadline.
TEST_F(LoopingProcessorTest, TheServerAnswersWhileAModuleLoops) {
  usePlugins(plugins::kProcessorTimeout);
  LogWatch watch("plugins: wasm spin: looping");
  auto looping = watch.seen();
  auto caller = base::WithCancel(ctx_);
  auto run = std::async(std::launch::async,
                        [&] { return server_->runPluginProcessors(caller.ctx, req_); });
  looping.wait();
  EXPECT_EQ(healthCode(), 200);
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  caller.cancel();
  EXPECT_FALSE(run.get());
  EXPECT_EQ(storedRuns(), "0");
}

// With the deadline shortened, the looping run is killed at it and fails;
// the server still answers, and nothing is stored.
TEST_F(LoopingProcessorTest, ALoopingModuleIsKilledAtItsDeadline) {
  constexpr auto kDeadline = 300ms;
  usePlugins(kDeadline);
  testing::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->runPluginProcessors(ctx_, req_));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDeadline);
  bool killed = false;
  for (const auto& line : log.lines()) {
    killed = killed ||
             (line.find("plugins: processor spin error: wasm call stopped") != std::string::npos);
  }
  EXPECT_TRUE(killed);
  EXPECT_EQ(healthCode(), 200);
  EXPECT_EQ(storedRuns(), "0");
}

}  // namespace
}  // namespace orvane::server
