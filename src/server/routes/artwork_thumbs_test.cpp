// Tests of artwork renditions on a temporary artwork folder: which requests
// get one and under which name, size and format, which sources are refused,
// the sharing of one rendering among simultaneous requests, of the four
// slots among renderings and of the decode budget with the server's other
// decodes, and the memory of failed renderings.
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
#include "artphash/decode_budget.h"
#include "artphash/testing/pictures.h"
#include "base/time.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server::routes {

using artwork::thumbFileName;

namespace {

namespace fs = std::filesystem;
namespace pictures = artphash::testing;

// A name is the id, "-w", the width and an extension picked by transparency: png when transparent,
// jpg otherwise. The length limit lies between 128 and 129 characters. An empty id, a slash, a
// space, a byte outside ASCII and an embedded NUL each give no name at all rather than a
// cleaned-up one.
TEST(ThumbFileNameTest, SafeIdsOnly) {
  struct Case {
    std::string id;
    int64_t width;
    bool transparent;
    std::optional<std::string> want;
  };
  // The id with a NUL is built with its length of 3: from the literal alone the string would end
  // at the NUL and the case would test the harmless id "a".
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
  // Runs on the rendering thread as the onRender hook. It counts itself in, wakes waitForRunning,
  // then blocks. The wait gives mu_ up, so several renderings can stand here together while the
  // test reads the counters.
  void operator()(const std::string&) {
    std::unique_lock lock(mu_);
    ++started_;
    ++running_;
    if (running_ > mostAtOnce_) mostAtOnce_ = running_;
    changed_.notify_all();
    // Once the gate is open the condition holds at once, so renderings that start later pass
    // straight through.
    changed_.wait(lock, [&] { return open_; });
    // Falls when the hook returns, which is before the picture is rendered: running_ counts the
    // callers inside the hook, not finished files.
    --running_;
  }
  // One way: nothing closes the gate again. The flag is set under mu_, so a rendering cannot test
  // it, miss the notification and then sleep on.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Has no time limit: the call blocks for as long as fewer than n renderings stand in the hook.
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
  // Guards the flag and the three counters below.
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int started_ = 0;
  int running_ = 0;
  int mostAtOnce_ = 0;
};

// Gives each test a temporary folder of its own that serves as the artwork cache root. Sources lie
// in "pictures" and renditions appear beside them in "thumbs".
class ArtworkThumbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two starts report success differently: InitVips with 0, StartVips with a value that
    // tests false. A fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(pictures::InitVips("artwork_thumbs_test"), 0);
    ASSERT_FALSE(artphash::StartVips());
    std::string tmpl = ::testing::TempDir() + "/artwork-thumbs-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, hence the writable string,
    // which afterwards holds the real path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // "thumbs" is not created here, so the first rendition of a test also covers making that
    // folder.
    fs::create_directories(root_ / "pictures");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string picture(const std::string& name, int width, int height, bool transparent = false) {
    const std::string path = (root_ / "pictures" / name).string();
    pictures::WritePicture(path, width, height, transparent);
    return path;
  }
  // Writing to a name already in use replaces the file's content, which the test of remembered
  // failures relies on to mend its source.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (root_ / "pictures" / name).string();
    // The stream is a temporary: it is closed at the end of this statement, so the bytes are in
    // the file before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Names come in directory order, unsorted. A folder that does not exist yet reads as empty.
  std::vector<std::string> thumbNames() {
    std::vector<std::string> names;
    if (!fs::exists(root_ / "thumbs")) return names;
    for (const auto& e : fs::directory_iterator(root_ / "thumbs")) {
      names.push_back(e.path().filename());
    }
    return names;
  }
  // width is the width the catalogue knows, not the one requested; the cases use 0 for a picture
  // whose width was not stored.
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

// Heights follow the source's proportions: 1000 x 1500 at 320 gives 1500 * 320 / 1000 = 480, and
// 400 x 300 at 160 gives 120. A source that is merely not applicable gets no path and refused
// stays false; one that fails the picture check gets no path and refused is true.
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
    bool wantRefused = false;  // not to be served whole either
  };
  const std::string narrow = picture("narrow.jpg", 500, 400);
  // The two oversized sources hit different limits: 10000 x 6000 is 60 megapixels, over the 50,
  // while 6000 x 6000 is only 36 but takes 8 bytes a pixel as 16-bit RGBA, 288,000,000 bytes
  // decoded. The html and svg sources carry picture extensions, so their refusal has to come from
  // the content.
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
      {"cmyk jpeg after its profile", file("print.jpg", pictures::CmykJpeg(400, 300, 200, 40, 90)),
       row("print", 400), 160, "print-w160.jpg", "jpegload", 160, 120},
      {"animated webp", file("loop.webp", pictures::AnimatedWebp(400, 300, 3)), row("loop", 400),
       160, "loop-w160.jpg", "jpegload", 160, 120},
      {"html", file("page.jpg", "<!doctype html><html><body>no</body></html>"), row("html", 0), 160,
       "", "", 0, 0, true},
      {"svg", file("drawing.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), row("svg", 0),
       160, "", "", 0, 0, true},
      {"over 50 MP", file("huge.jpg", pictures::JpegClaiming(10000, 6000)), row("huge", 0), 160, "",
       "", 0, 0, true},
      {"over the decoded bytes", file("deep.png", pictures::Rgba16PngClaiming(6000, 6000)),
       row("deep", 0), 160, "", "", 0, 0, true},
      {"no source", "", row("nosource", 0), 160, "", "", 0, 0},
      {"no width", narrow, row("nowidth", 0), 0, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no failure remembered from an earlier case can answer this
    // one.
    ArtworkThumbs thumbs;
    // The folder keeps the renditions of earlier cases, so a case without one is checked against
    // this list rather than against an empty folder.
    const std::vector<std::string> before = thumbNames();
    const ArtworkThumbs::Rendition got =
        thumbs.artworkThumbFor(ctx_, root_.string(), c.source, c.width, c.artwork);
    EXPECT_EQ(got.refused, c.wantRefused);
    if (c.wantName.empty()) {
      EXPECT_EQ(got.path, std::nullopt);
      // Nothing may stay behind either, such as a partly written file.
      EXPECT_EQ(thumbNames(), before);
      continue;
    }
    // Fatal, because the path is dereferenced below; it ends the whole test, not just this case.
    ASSERT_TRUE(got.path);
    EXPECT_EQ(*got.path, (root_ / "thumbs" / c.wantName).string());
    const pictures::PictureFile f = pictures::ReadPictureFile(*got.path);
    EXPECT_EQ(f.loader, c.wantLoader);
    EXPECT_EQ(f.width, c.wantWidth);
    EXPECT_EQ(f.height, c.wantHeight);
    // Holds for the CMYK source too: its rendition has to be converted, not just scaled.
    EXPECT_EQ(f.interpretation, "srgb");
  }
  // No cache root: nothing.
  ArtworkThumbs thumbs;
  // The picture is 500 wide and 160 is asked for, so a rendition would apply; the empty root is
  // the one reason for getting none.
  EXPECT_EQ(thumbs.artworkThumbFor(ctx_, "", narrow, 160, row("nocache", 500)).path, std::nullopt);
}

TEST_F(ArtworkThumbsTest, AnExistingRenditionIsServedWithoutRendering) {
  std::atomic<int> renders = 0;
  // Services left out keep their defaults: a decode budget of the object's own and the system
  // clock.
  ArtworkThumbs thumbs({.onRender = [&](const std::string&) { ++renders; }});
  const std::string source = picture("cover.jpg", 800, 600);
  ASSERT_TRUE(thumbs.artworkThumbFor(ctx_, root_.string(), source, 320, row("c", 800)).path);
  ASSERT_TRUE(thumbs.artworkThumbFor(ctx_, root_.string(), source, 320, row("c", 800)).path);
  // The second request found the file of the first and never reached the hook.
  EXPECT_EQ(renders, 1);
  // An empty file left in the folder is no rendition: it is made again.
  std::ofstream((root_ / "thumbs" / "c-w160.jpg").string());
  ASSERT_TRUE(thumbs.artworkThumbFor(ctx_, root_.string(), source, 160, row("c", 800)).path);
  EXPECT_EQ(renders, 2);
  EXPECT_GT(fs::file_size(root_ / "thumbs" / "c-w160.jpg"), 0u);
}

TEST_F(ArtworkThumbsTest, SimultaneousRequestsShareOneRendering) {
  RenderGate gate;
  // The gate is wrapped in a lambda that refers to it: std::function needs a copyable target, and
  // a gate with its mutex cannot be copied.
  ArtworkThumbs thumbs({.onRender = [&](const std::string& t) { gate(t); }});
  const std::string source = picture("cover.jpg", 1200, 900);
  constexpr int kRequests = 10;
  // Sized before the threads start, so each thread writes its own element and no reallocation
  // moves them.
  std::vector<std::optional<std::string>> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = thumbs.artworkThumbFor(ctx_, root_.string(), source, 320, row("c", 1200)).path;
    });
  }
  // The first rendering is held until the other requests wait for it.
  gate.waitForRunning(1);
  // Of ten requests one renders and nine wait. A failure here is not fatal, so the gate still
  // opens and the threads are joined; destroying a joinable thread would end the process.
  EXPECT_TRUE(testing::WaitUntil([&] { return thumbs.waitingForTest() == kRequests - 1; }))
      << thumbs.waitingForTest() << " of " << kRequests - 1
      << " requests wait for the first rendering";
  gate.open();
  for (std::thread& t : threads) t.join();
  // Still 1 after the nine have returned: they took the owner's result instead of rendering in
  // turn.
  EXPECT_EQ(gate.started(), 1);
  for (const auto& a : answers) EXPECT_EQ(a, (root_ / "thumbs" / "c-w320.jpg").string());
}

TEST_F(ArtworkThumbsTest, AWaiterWhoseContextEndsGivesUpWhileTheOwnerFinishes) {
  RenderGate gate;
  ArtworkThumbs thumbs({.onRender = [&](const std::string& t) { gate(t); }});
  const std::string source = picture("cover.jpg", 1200, 900);
  std::optional<std::string> owner;
  std::thread first([&] {
    owner = thumbs.artworkThumbFor(ctx_, root_.string(), source, 320, row("c", 1200)).path;
  });
  gate.waitForRunning(1);
  // Derived from ctx_, which the owner uses: cancelling it ends the second request and leaves the
  // first alone.
  base::CancelableContext waiterCtx = base::WithCancel(ctx_);
  // Starts with a value, so the nullopt checked below can only have come from the request itself.
  std::optional<std::string> waiter = std::string("unset");
  std::thread second([&] {
    waiter =
        thumbs.artworkThumbFor(waiterCtx.ctx, root_.string(), source, 320, row("c", 1200)).path;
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
  // The waiter gave up without starting a rendering of its own.
  EXPECT_EQ(gate.started(), 1);
}

TEST_F(ArtworkThumbsTest, AtMostFourRenderAtOnce) {
  RenderGate gate;
  ArtworkThumbs thumbs({.onRender = [&](const std::string& t) { gate(t); }});
  const std::string source = picture("cover.jpg", 800, 600);
  // Two more than the slots, so four renderings stand in the gate and two have to wait.
  constexpr int kRenditions = 6;
  std::vector<std::optional<std::string>> answers(kRenditions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRenditions; ++i) {
    // Each request has its own id, hence its own target file; with one id they would share a
    // rendering and take a single slot.
    threads.emplace_back([&, i] {
      answers[i] = thumbs
                       .artworkThumbFor(ctx_, root_.string(), source, 320,
                                        row("c" + std::to_string(i), 800))
                       .path;
    });
  }
  gate.waitForRunning(ArtworkThumbs::kSlots);
  // The other renditions wait for a slot, where they would have started
  // were there no bound.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return thumbs.waitingForTest() == kRenditions - ArtworkThumbs::kSlots; }))
      << thumbs.waitingForTest() << " renditions wait for a slot";
  // Checked once the two others are known to wait, so the count is not merely low because they had
  // not arrived yet.
  EXPECT_EQ(gate.running(), ArtworkThumbs::kSlots);
  // A request whose context ends while it waits for a slot gets nothing.
  base::CancelableContext late = base::WithCancel(ctx_);
  // Cancelled before the call, so the request ends as soon as it has to wait. Its id is new, which
  // leaves the taken slots as the thing it waits for.
  late.cancel();
  EXPECT_EQ(thumbs.artworkThumbFor(late.ctx, root_.string(), source, 320, row("late", 800)).path,
            std::nullopt);
  gate.open();
  for (std::thread& t : threads) t.join();
  // Six and not seven: the cancelled request never reached the hook.
  EXPECT_EQ(gate.started(), kRenditions);
  // Exactly four: the gate held that many together, and the two that followed did not raise the
  // peak.
  EXPECT_EQ(gate.mostAtOnce(), ArtworkThumbs::kSlots);
  for (const auto& a : answers) EXPECT_TRUE(a);
}

// A rendering that failed is remembered: the next requests for it get
// nothing without a decode and without a log line, until the source
// changes or an hour has passed.
TEST_F(ArtworkThumbsTest, AFailedRenderingIsRememberedUntilItsSourceChanges) {
  std::atomic<int> renders = 0;
  base::Time now = base::Time::Now();
  // Guards now, which the clock service may read while the test moves it forward.
  std::mutex clockMu;
  ArtworkThumbs thumbs({.onRender = [&](const std::string&) { ++renders; },
                        .now =
                            [&] {
                              std::lock_guard lock(clockMu);
                              return now;
                            }});
  // A header that passes the check over rows that are not there.
  const std::vector<uint8_t> rgba(4 * 400 * 300, 90);
  const std::string broken =
      file("cut.bmp", pictures::Bmp(rgba.data(), 400, 300, {.withPixels = false}));
  testing::LogCapture log;
  // Asks for the same file, cut-w160.jpg, each time, so the calls share one remembered failure.
  auto ask = [&] {
    return thumbs.artworkThumbFor(ctx_, root_.string(), broken, 160, row("cut", 400));
  };
  // Matches on the id as well, so log lines about other artwork do not count.
  auto logged = [&] {
    int n = 0;
    for (const std::string& line : log.lines()) {
      if (line.find("artwork: thumbnail cut:") != std::string::npos) ++n;
    }
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    const ArtworkThumbs::Rendition r = ask();
    EXPECT_EQ(r.path, std::nullopt);
    EXPECT_FALSE(r.refused);  // a broken picture, not a refused one
  }
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(logged(), 1);

  // The other widths are renderings of their own.
  EXPECT_FALSE(thumbs.artworkThumbFor(ctx_, root_.string(), broken, 320, row("cut", 400)).path);
  // Failures are kept by target file: cut-w320.jpg is not cut-w160.jpg, so it gets an attempt of
  // its own.
  EXPECT_EQ(renders, 2);

  // A source rewritten is tried afresh, and once mended it renders.
  file("cut.bmp", pictures::Bmp(rgba.data(), 400, 300, {}));
  // The mended file is longer by its pixel rows. Its size alone sets it apart from the remembered
  // source, even if both writes fall on the same modification time.
  ASSERT_TRUE(ask().path);
  EXPECT_EQ(renders, 3);

  // A refusal is remembered as one: the source is not to be served whole.
  const std::string huge = file("huge.jpg", pictures::JpegClaiming(10000, 6000));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(thumbs.artworkThumbFor(ctx_, root_.string(), huge, 160, row("huge", 0)).refused);
  }
  // One more for two requests: the hook runs before the picture check, so a refusal counts as a
  // started rendering, and the second request was answered from memory.
  EXPECT_EQ(renders, 4);
  // An hour later the source is tried again.
  {
    std::lock_guard lock(clockMu);
    // Moves the clock by exactly the memory's length, which fixes the boundary: a failure that is
    // one full hour old no longer answers.
    now = now.Add(ArtworkThumbs::kFailureMemory);
  }
  EXPECT_TRUE(thumbs.artworkThumbFor(ctx_, root_.string(), huge, 160, row("huge", 0)).refused);
  EXPECT_EQ(renders, 5);
}

// Renditions hold their source's decoded bytes from the budget they share
// with the server's other decodes: with the budget taken, a rendition waits
// for it.
TEST_F(ArtworkThumbsTest, RenditionsWaitForTheSharedDecodeBudget) {
  // 800 * 600 * 3 = 1,440,000 bytes, the picture decoded at three bytes a pixel, so it fits only
  // while nothing else holds a part.
  auto budget = std::make_shared<artphash::DecodeBudget>(800 * 600 * 3);
  ArtworkThumbs thumbs({.budget = budget});
  const std::string source = picture("cover.jpg", 800, 600);
  // A single byte is enough: 1,439,999 remain, one too few for the picture.
  base::Result<artphash::DecodeBudget::Lease> other = budget->Acquire(ctx_, 1);
  ASSERT_TRUE(other.ok());
  std::optional<std::string> got;
  std::thread request(
      [&] { got = thumbs.artworkThumbFor(ctx_, root_.string(), source, 320, row("c", 800)).path; });
  ASSERT_TRUE(budget->waitForWaitingForTest(1)) << "the rendition never waited for the budget";
  // While it waits for the budget the request leaves no file in the folder.
  EXPECT_TRUE(thumbNames().empty());
  other->Release();
  request.join();
  EXPECT_EQ(got, (root_ / "thumbs" / "c-w320.jpg").string());
  // Both holders have given their bytes back; a rendition that kept its share would starve later
  // decodes.
  EXPECT_EQ(budget->inFlight(), 0);
}

}  // namespace
}  // namespace orvane::server::routes
