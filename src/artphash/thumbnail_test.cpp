// Tests of thumbnail rendering: the size, format and name of what is written
// for each source format, and the sources refused before anything is
// decoded or written.
#include "artphash/thumbnail.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vips/vips8>

#include "artphash/artphash.h"
#include "artphash/decode_budget.h"
#include "artphash/testing/pictures.h"

namespace orvane::artphash {
namespace {

namespace fs = std::filesystem;
using testing::PictureFile;
using testing::ReadPictureFile;
using testing::WritePicture;

class RenderThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::InitVips("thumbnail_test"), 0);
    ASSERT_FALSE(StartVips());
    std::string tmpl = ::testing::TempDir() + "/render-thumbnail-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The names in the folder, without the folder.
  std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
  }

  // RenderThumbnail with a budget of the server's size.
  base::Error render(const std::string& source, const std::string& target, int64_t width,
                     bool png) {
    return RenderThumbnail(ctx_, budget_, source, target, width, png);
  }

  fs::path dir_;
  const base::Context ctx_ = base::Context::Background();
  DecodeBudget budget_;
};

TEST_F(RenderThumbnailTest, SizeAndFormatOfEachSource) {
  struct Case {
    const char* source;
    int width;
    int height;
    bool transparent;
    int64_t requested;
    bool png;
    int wantWidth;
    int wantHeight;
    const char* wantLoader;
    int wantBands;
  };
  const Case cases[] = {
      {"cover.jpg", 1000, 1500, false, 320, false, 320, 480, "jpegload", 3},
      {"logo.png", 600, 300, true, 160, true, 160, 80, "pngload", 4},
      {"half-up.png", 200, 101, false, 100, false, 100, 51, "jpegload", 3},  // 50.5
      {"down.png", 300, 200, false, 100, false, 100, 67, "jpegload", 3},     // 66.7
      {"line.png", 400, 1, false, 100, false, 100, 1, "jpegload", 3},        // 0.25
      {"cover.gif", 500, 400, false, 160, false, 160, 128, "jpegload", 3},
      {"cover.webp", 500, 400, false, 160, false, 160, 128, "jpegload", 3},
      {"cover.bmp", 300, 200, false, 150, false, 150, 100, "jpegload", 3},
      {"logo.bmp", 300, 200, true, 150, true, 150, 100, "pngload", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string source = (dir_ / c.source).string();
    WritePicture(source, c.width, c.height, c.transparent);
    // Into a folder that does not exist yet, over a stale rendition.
    const fs::path folder = dir_ / "thumbs" / c.source;
    const std::string target = (folder / "r").string();
    fs::create_directories(folder);
    std::ofstream(target) << "stale";
    ASSERT_FALSE(render(source, target, c.requested, c.png));
    const PictureFile got = ReadPictureFile(target);
    EXPECT_EQ(got.loader, c.wantLoader);
    EXPECT_EQ(got.width, c.wantWidth);
    EXPECT_EQ(got.height, c.wantHeight);
    EXPECT_EQ(got.bands, c.wantBands);
    EXPECT_THAT(namesIn(folder), ::testing::ElementsAre("r"));
  }
}

TEST_F(RenderThumbnailTest, CreatesItsFoldersPrivate) {
  const std::string source = (dir_ / "cover.jpg").string();
  WritePicture(source, 400, 300);
  const fs::path folder = dir_ / "cache" / "thumbs";
  ASSERT_FALSE(render(source, (folder / "a-w160.jpg").string(), 160, false));
  for (const fs::path& f : {folder.parent_path(), folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
  }
}

// Every refusal writes nothing: no target and no temporary file.
TEST_F(RenderThumbnailTest, RefusalsWriteNothing) {
  const std::string jpeg = (dir_ / "cover.jpg").string();
  WritePicture(jpeg, 400, 300);
  std::string whole;
  {
    std::ifstream in(jpeg, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string emptyBmp = "BM" + std::string(52, '\0');
  emptyBmp[14] = 40;  // an information header of zero by zero pixels
  emptyBmp[28] = 24;
  struct Case {
    const char* name;
    std::string bytes;
    int64_t width;
    std::string want;
  };
  const Case cases[] = {
      {"html", "<!doctype html><html><body>cover</body></html>", 160,
       "artphash: unknown image format"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"900\"/>", 160,
       "artphash: unknown image format"},
      {"over 50 MP", testing::JpegClaiming(10000, 6000), 160,
       "artphash: image of 10000x6000 pixels is larger than 50 megapixels"},
      {"over the decoded bytes", testing::Rgba16PngClaiming(6000, 6000), 160,
       "artphash: image of 6000x6000 pixels decodes to 288000000 bytes, more than 200000000"},
      {"empty bmp", emptyBmp, 160, "empty image"},
      {"as wide as asked", whole, 400, "source not larger than rendition"},
      {"narrower than asked", whole, 640, "source not larger than rendition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = (dir_ / c.name).string();
    std::ofstream(source, std::ios::binary) << c.bytes;
    const fs::path folder = dir_ / "out";
    base::Error err = render(source, (folder / "r.jpg").string(), c.width, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
  }
  base::Error notLarger = render(jpeg, (dir_ / "r.jpg").string(), 400, false);
  EXPECT_TRUE(notLarger.Is(kErrNotLarger));
}

// Pictures whose header lies beyond their first quarter megabyte, and
// pictures whose colours are not 8-bit sRGB, come out at the asked width
// as 8-bit sRGB: a CMYK JPEG after its megabyte of profile, an animated
// WebP of half a megabyte (its first frame), a 16-bit PNG.
TEST_F(RenderThumbnailTest, PicturesOfEveryKindComeOutAsSrgb) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t width;
    bool png;
    int wantHeight;
  };
  const std::vector<uint16_t> samples(4 * 300 * 200, 40000);
  const Case cases[] = {
      {"cmyk.jpg", testing::CmykJpeg(400, 300, 200, 40, 90), 160, false, 120},
      {"animated.webp", testing::AnimatedWebp(400, 300, 3), 160, false, 120},
      {"deep.png",
       [&] {
         const std::string path = (dir_ / "deep-source.png").string();
         vips::VImage::new_from_memory(const_cast<uint16_t*>(samples.data()), samples.size() * 2,
                                       300, 200, 4, VIPS_FORMAT_USHORT)
             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
             .pngsave(path.c_str());
         std::ifstream in(path, std::ios::binary);
         return std::string(std::istreambuf_iterator<char>(in), {});
       }(),
       150, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = (dir_ / c.name).string();
    std::ofstream(source, std::ios::binary) << c.bytes;
    const std::string target = (dir_ / "out" / c.name).string() + (c.png ? ".png" : ".jpg");
    base::Error err = render(source, target, c.width, c.png);
    ASSERT_FALSE(err) << err.message();
    const PictureFile got = ReadPictureFile(target);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.wantHeight);
    EXPECT_EQ(got.interpretation, "srgb");
    EXPECT_EQ(got.bytesPerBand, 1);
  }
  // The CMYK picture keeps its colour through the conversion.
  const std::vector<double> rgb = testing::BandAverages((dir_ / "out" / "cmyk.jpg.jpg").string());
  ASSERT_EQ(rgb.size(), 3u);
  EXPECT_NEAR(rgb[0], 200, 25);
  EXPECT_NEAR(rgb[1], 40, 25);
  EXPECT_NEAR(rgb[2], 90, 25);
}

// A rendition holds its source's decoded bytes from the budget: a budget
// smaller than them refuses it before anything is written.
TEST_F(RenderThumbnailTest, HoldsTheSourcesDecodedBytesFromTheBudget) {
  const std::string source = (dir_ / "cover.png").string();
  WritePicture(source, 400, 300);  // 3 bands of 8 bits
  const fs::path folder = dir_ / "out";
  DecodeBudget small(400 * 300 * 3 - 1);
  base::Error err = RenderThumbnail(ctx_, small, source, (folder / "r.jpg").string(), 160, false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kErrOverBudget)) << err.message();
  EXPECT_FALSE(fs::exists(folder / "r.jpg"));
  DecodeBudget exact(400 * 300 * 3);
  ASSERT_FALSE(RenderThumbnail(ctx_, exact, source, (folder / "r.jpg").string(), 160, false));
  EXPECT_EQ(exact.inFlight(), 0);
}

// A rendition of a large JPEG or WebP decodes it shrunk on load (a WebP
// loaded by hand at the scale needed) and holds what that decode holds:
// well under a byte a pixel, except what the decoders keep whole whatever
// the size (a progressive JPEG's coefficients, counted as its decoded
// bytes; a lossless WebP's 4 bytes a pixel); a PNG decodes whole. So a
// lossy WebP renders under a budget smaller than its decoded bytes.
TEST_F(RenderThumbnailTest, LargePicturesRenderShrunkOnLoad) {
  constexpr int kWidth = 2400;
  constexpr int kHeight = 1600;
  constexpr int64_t kPixels = int64_t{kWidth} * kHeight;
  struct Case {
    const char* name;  // the file, with libvips's save options in brackets
    int64_t leaseAtLeast, leaseAtMost;
  };
  const Case cases[] = {
      {"lossy.webp", 1, kPixels / 2},
      {"baseline.jpg", 1, kPixels / 4},
      {"progressive.jpg[interlace]", 3 * kPixels, 3 * kPixels},
      {"lossless.webp[lossless,effort=0]", 4 * kPixels, 4 * kPixels + kPixels / 2},
      {"plain.png", 3 * kPixels, 3 * kPixels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePicture((dir_ / c.name).string(), kWidth, kHeight);
    const std::string name(c.name);
    const std::string source = (dir_ / name.substr(0, name.find('['))).string();
    const std::string target = source + ".out.jpg";
    DecodeBudget budget;
    ASSERT_FALSE(RenderThumbnail(ctx_, budget, source, target, 160, false));
    EXPECT_GE(budget.mostInFlight(), c.leaseAtLeast);
    EXPECT_LE(budget.mostInFlight(), c.leaseAtMost);
    EXPECT_EQ(budget.inFlight(), 0);
    const PictureFile got = ReadPictureFile(target);
    EXPECT_EQ(got.loader, "jpegload");
    EXPECT_EQ(got.width, 160);
    EXPECT_EQ(got.height, 107);
  }
  DecodeBudget small(kPixels);
  EXPECT_FALSE(RenderThumbnail(ctx_, small, (dir_ / "lossy.webp").string(),
                               (dir_ / "small.jpg").string(), 320, false));
}

// Renditions and hashes of a lossless WebP at once share one budget, each
// holding libwebp's whole buffer: with room for one, no two hold their
// leases together, and each gets its turn.
TEST_F(RenderThumbnailTest, ConcurrentDecodesShareTheBudget) {
  constexpr int64_t kPixels = 1000 * 800;
  WritePicture((dir_ / "cover.webp[lossless,effort=0]").string(), 1000, 800);
  const std::string source = (dir_ / "cover.webp").string();
  std::ifstream in(source, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // What each holds on its own.
  DecodeBudget renderAlone;
  ASSERT_FALSE(RenderThumbnail(ctx_, renderAlone, source, (dir_ / "alone.jpg").string(), 160,
                               false));
  DecodeBudget hashAlone;
  ASSERT_TRUE(Decode(ctx_, hashAlone, bytes).ok());
  const int64_t most = std::max(renderAlone.mostInFlight(), hashAlone.mostInFlight());
  const int64_t least = std::min(renderAlone.mostInFlight(), hashAlone.mostInFlight());
  EXPECT_GE(least, 4 * kPixels);

  DecodeBudget shared(most + least / 2);
  constexpr int kDecoders = 8;
  std::latch start(kDecoders);
  std::vector<std::string> failures(kDecoders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDecoders; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (i % 2 == 0) {
        const std::string target = (dir_ / ("r" + std::to_string(i) + ".jpg")).string();
        if (base::Error err = RenderThumbnail(ctx_, shared, source, target, 160, false)) {
          failures[i] = err.message();
        }
      } else if (base::Result<HashResult> r = Decode(ctx_, shared, bytes); !r.ok()) {
        failures[i] = r.error().message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::Each(""));
  EXPECT_LE(shared.mostInFlight(), most);
  EXPECT_EQ(shared.inFlight(), 0);
}

// A source that passes its header check and fails while decoding (here a
// BMP whose rows are missing) leaves no temporary file behind.
TEST_F(RenderThumbnailTest, FailedDecodeRemovesItsTemporaryFile) {
  const std::vector<uint8_t> rgba(4 * 400 * 300, 90);
  const std::string cut = (dir_ / "cut.bmp").string();
  std::ofstream(cut, std::ios::binary)
      << testing::Bmp(rgba.data(), 400, 300, {.withPixels = false});
  const fs::path folder = dir_ / "out";
  base::Error err = render(cut, (folder / "r.jpg").string(), 160, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "artphash: decode: truncated pixel data");
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(
      render((dir_ / "missing.jpg").string(), (folder / "r.jpg").string(), 160, false));
}

}  // namespace
}  // namespace orvane::artphash
