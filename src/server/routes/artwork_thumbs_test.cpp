// Tests of artwork renditions on a temporary artwork folder: which requests
// get one and under which name, size and format, and the sharing of one
// rendering among simultaneous requests and of the four slots among
// renderings.
#include "server/routes/artwork_thumbs.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "artphash/artphash.h"
#include "artphash/testing/pictures.h"
#include "server/testing/wait_until.h"

namespace orvane::server::inline routes {
namespace {

namespace fs = std::filesystem;
namespace pictures = artphash::testing;

TEST(ThumbFileNameTest, SafeIdsOnly) {
  struct Case {
    std::string id;
    int64_t width;
    bool transparent;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a1", 320, false, "a1-w320.jpg"},
      {"Ab-9._x", 160, true, "Ab-9._x-w160.png"},
      {std::string(128, 'z'), 640, false, std::string(128, 'z') + "-w640.jpg"},
      {std::string(129, 'z'), 640, false, std::nullopt},
      {"", 320, false, std::nullopt},
      {"../up", 320, false, std::nullopt},
      {"a/b", 320, false, std::nullopt},
      {"a b", 320, false, std::nullopt},
      {"caf\xc3\xa9", 320, false, std::nullopt},
      {std::string("a\0b", 3), 320, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(thumbFileName(c.id, c.width, c.transparent), c.want);
  }
}

// Holds renderings in the hook until released, counting them.
class RenderGate {
 public:
  void operator()(const std::string&) {
    std::unique_lock lock(mu_);
    ++started_;
    ++running_;
    if (running_ > mostAtOnce_) mostAtOnce_ = running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --running_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void waitForRunning(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int mostAtOnce() {
    std::lock_guard lock(mu_);
    return mostAtOnce_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int started_ = 0;
  int running_ = 0;
  int mostAtOnce_ = 0;
};

class ArtworkThumbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pictures::InitVips("artwork_thumbs_test"), 0);
    ASSERT_FALSE(artphash::StartVips());
    std::string tmpl = ::testing::TempDir() + "/artwork-thumbs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "pictures");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string picture(const std::string& name, int width, int height, bool transparent = false) {
    const std::string path = (root_ / "pictures" / name).string();
    pictures::WritePicture(path, width, height, transparent);
    return path;
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (root_ / "pictures" / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::vector<std::string> thumbNames() {
    std::vector<std::string> names;
    if (!fs::exists(root_ / "thumbs")) return names;
    for (const auto& e : fs::directory_iterator(root_ / "thumbs")) {
      names.push_back(e.path().filename());
    }
    return names;
  }
  static core::Artwork row(const std::string& id, int64_t width, bool transparent = false) {
    core::Artwork a;
    a.id = id;
    a.width = width;
    a.hasTransparency = transparent;
    return a;
  }

  fs::path root_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ArtworkThumbsTest, RenditionsMadeAndRefused) {
  struct Case {
    const char* name;
    std::string source;
    core::Artwork artwork;
    int64_t width;
    // Empty: no rendition.
    std::string wantName;
    const char* wantLoader;
    int wantWidth;
    int wantHeight;
  };
  const std::string narrow = picture("narrow.jpg", 500, 400);
  const Case cases[] = {
      {"500 wide at 640", narrow, row("narrow", 500), 640, "", "", 0, 0},
      {"stored width 0, narrower picture", narrow, row("unknown", 0), 640, "", "", 0, 0},
      {"1000 x 1500 at 320", picture("cover.jpg", 1000, 1500), row("cover", 1000), 320,
       "cover-w320.jpg", "jpegload", 320, 480},
      {"transparent logo at 160", picture("logo.png", 600, 300, true), row("logo", 600, true), 160,
       "logo-w160.png", "pngload", 160, 80},
      {"bmp at 160", picture("scan.bmp", 400, 200), row("scan", 0), 160, "scan-w160.jpg",
       "jpegload", 160, 80},
      {"unsafe id", narrow, row("../narrow", 0), 160, "", "", 0, 0},
      {"129-character id", narrow, row(std::string(129, 'n'), 0), 160, "", "", 0, 0},
      {"html", file("page.jpg", "<!doctype html><html><body>no</body></html>"), row("html", 0), 160,
       "", "", 0, 0},
      {"svg", file("drawing.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), row("svg", 0),
       160, "", "", 0, 0},
      {"over 50 MP", file("huge.jpg", pictures::JpegClaiming(10000, 6000)), row("huge", 0), 160, "",
       "", 0, 0},
      {"no source", "", row("nosource", 0), 160, "", "", 0, 0},
      {"no width", narrow, row("nowidth", 0), 0, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArtworkThumbs thumbs;
    const std::vector<std::string> before = thumbNames();
    std::optional<std::string> got =
        thumbs.artworkThumbFor(ctx_, root_.string(), c.source, c.width, c.artwork);
    if (c.wantName.empty()) {
      EXPECT_EQ(got, std::nullopt);
      EXPECT_EQ(thumbNames(), before);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (root_ / "thumbs" / c.wantName).string());
    const pictures::PictureFile f = pictures::ReadPictureFile(*got);
    EXPECT_EQ(f.loader, c.wantLoader);
    EXPECT_EQ(f.width, c.wantWidth);
    EXPECT_EQ(f.height, c.wantHeight);
  }
  // No cache root: nothing.
  ArtworkThumbs thumbs;
  EXPECT_EQ(thumbs.artworkThumbFor(ctx_, "", narrow, 160, row("nocache", 500)), std::nullopt);
}

TEST_F(ArtworkThumbsTest, AnExistingRenditionIsServedWithoutRendering) {
  std::atomic<int> renders = 0;
  ArtworkThumbs thumbs([&](const std::string&) { ++renders; });
  const std::string source = picture("cover.jpg", 800, 600);
  ASSERT_TRUE(thumbs.artworkThumbFor(ctx_, root_.string(), source, 320, row("c", 800)));
  ASSERT_TRUE(thumbs.artworkThumbFor(ctx_, root_.string(), source, 320, row("c", 800)));
  EXPECT_EQ(renders, 1);
  // An empty file left in the folder is no rendition: it is made again.
  std::ofstream((root_ / "thumbs" / "c-w160.jpg").string());
  ASSERT_TRUE(thumbs.artworkThumbFor(ctx_, root_.string(), source, 160, row("c", 800)));
  EXPECT_EQ(renders, 2);
  EXPECT_GT(fs::file_size(root_ / "thumbs" / "c-w160.jpg"), 0u);
}

TEST_F(ArtworkThumbsTest, SimultaneousRequestsShareOneRendering) {
  RenderGate gate;
  ArtworkThumbs thumbs([&](const std::string& t) { gate(t); });
  const std::string source = picture("cover.jpg", 1200, 900);
  constexpr int kRequests = 10;
  std::vector<std::optional<std::string>> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = thumbs.artworkThumbFor(ctx_, root_.string(), source, 320, row("c", 1200));
    });
  }
  // The first rendering is held until the other requests wait for it.
  gate.waitForRunning(1);
  EXPECT_TRUE(testing::WaitUntil([&] { return thumbs.waitingForTest() == kRequests - 1; }))
      << thumbs.waitingForTest() << " of " << kRequests - 1
      << " requests wait for the first rendering";
  gate.open();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(gate.started(), 1);
  for (const auto& a : answers) EXPECT_EQ(a, (root_ / "thumbs" / "c-w320.jpg").string());
}

TEST_F(ArtworkThumbsTest, AWaiterWhoseContextEndsGivesUpWhileTheOwnerFinishes) {
  RenderGate gate;
  ArtworkThumbs thumbs([&](const std::string& t) { gate(t); });
  const std::string source = picture("cover.jpg", 1200, 900);
  std::optional<std::string> owner;
  std::thread first(
      [&] { owner = thumbs.artworkThumbFor(ctx_, root_.string(), source, 320, row("c", 1200)); });
  gate.waitForRunning(1);
  base::CancelableContext waiterCtx = base::WithCancel(ctx_);
  std::optional<std::string> waiter = std::string("unset");
  std::thread second([&] {
    waiter = thumbs.artworkThumbFor(waiterCtx.ctx, root_.string(), source, 320, row("c", 1200));
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return thumbs.waitingForTest() == 1; }))
      << "the second request never waited for the owner's rendering";
  waiterCtx.cancel();
  second.join();
  EXPECT_EQ(waiter, std::nullopt);
  EXPECT_EQ(gate.running(), 1);  // the owner still renders
  gate.open();
  first.join();
  EXPECT_EQ(owner, (root_ / "thumbs" / "c-w320.jpg").string());
  EXPECT_EQ(gate.started(), 1);
}

TEST_F(ArtworkThumbsTest, AtMostFourRenderAtOnce) {
  RenderGate gate;
  ArtworkThumbs thumbs([&](const std::string& t) { gate(t); });
  const std::string source = picture("cover.jpg", 800, 600);
  constexpr int kRenditions = 6;
  std::vector<std::optional<std::string>> answers(kRenditions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRenditions; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = thumbs.artworkThumbFor(ctx_, root_.string(), source, 320,
                                          row("c" + std::to_string(i), 800));
    });
  }
  gate.waitForRunning(ArtworkThumbs::kSlots);
  // The other renditions wait for a slot, where they would have started
  // were there no bound.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return thumbs.waitingForTest() == kRenditions - ArtworkThumbs::kSlots; }))
      << thumbs.waitingForTest() << " renditions wait for a slot";
  EXPECT_EQ(gate.running(), ArtworkThumbs::kSlots);
  // A request whose context ends while it waits for a slot gets nothing.
  base::CancelableContext late = base::WithCancel(ctx_);
  late.cancel();
  EXPECT_EQ(thumbs.artworkThumbFor(late.ctx, root_.string(), source, 320, row("late", 800)),
            std::nullopt);
  gate.open();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(gate.started(), kRenditions);
  EXPECT_EQ(gate.mostAtOnce(), ArtworkThumbs::kSlots);
  for (const auto& a : answers) EXPECT_TRUE(a);
}

}  // namespace
}  // namespace orvane::server::inline routes
