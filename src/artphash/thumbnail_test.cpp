// Tests of thumbnail rendering: the size, format and name of what is written
// for each source format, and the sources refused before anything is
// decoded or written.
#include "artphash/thumbnail.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artphash/artphash.h"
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

  fs::path dir_;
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
    ASSERT_FALSE(RenderThumbnail(source, target, c.requested, c.png));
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
  ASSERT_FALSE(RenderThumbnail(source, (folder / "a-w160.jpg").string(), 160, false));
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
      {"empty bmp", emptyBmp, 160, "empty image"},
      {"as wide as asked", whole, 400, "source not larger than rendition"},
      {"narrower than asked", whole, 640, "source not larger than rendition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = (dir_ / c.name).string();
    std::ofstream(source, std::ios::binary) << c.bytes;
    const fs::path folder = dir_ / "out";
    base::Error err = RenderThumbnail(source, (folder / "r.jpg").string(), c.width, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
  }
  base::Error notLarger = RenderThumbnail(jpeg, (dir_ / "r.jpg").string(), 400, false);
  EXPECT_TRUE(notLarger.Is(kErrNotLarger));
}

// A source that passes its header check and fails while decoding (here a
// BMP whose rows are missing) leaves no temporary file behind.
TEST_F(RenderThumbnailTest, FailedDecodeRemovesItsTemporaryFile) {
  const std::vector<uint8_t> rgba(4 * 400 * 300, 90);
  const std::string cut = (dir_ / "cut.bmp").string();
  std::ofstream(cut, std::ios::binary)
      << testing::Bmp(rgba.data(), 400, 300, {.withPixels = false});
  const fs::path folder = dir_ / "out";
  base::Error err = RenderThumbnail(cut, (folder / "r.jpg").string(), 160, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "artphash: decode: truncated pixel data");
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(
      RenderThumbnail((dir_ / "missing.jpg").string(), (folder / "r.jpg").string(), 160, false));
}

}  // namespace
}  // namespace orvane::artphash
