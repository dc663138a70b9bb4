// Tests of the embedded-picture cache: names, permissions, the header check
// and the write-then-rename rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "artphash/artphash.h"
#include "artphash/testing/pictures.h"
#include "base/crypto.h"
#include "mode/music/picture_cache.h"
#include "mode/music/tags_test_util.h"
#include "storage/file_uri.h"

namespace orvane::mode::music {
namespace {

namespace fs = std::filesystem;

TEST(ExtForPicture, ByExactMimeType) {
  struct Case {
    std::string mime, want;
  } cases[] = {{"image/gif", ".gif"}, {"image/png", ".png"}, {"image/jpeg", ".jpg"},
               {"", ".jpg"},          {"IMAGE/PNG", ".jpg"}, {"image/webp", ".jpg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(extForPicture(c.mime), c.want);
  }
}

mode_t permissions(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Small real pictures, told apart by their sizes.
std::string jpegOf(int width, int height) {
  EXPECT_EQ(artphash::testing::InitVips("picture_cache_test"), 0);
  const std::string bytes = artphash::testing::JpegClaiming(width, height);
  EXPECT_TRUE(artphash::ReadHeader(bytes)) << width << "x" << height;
  return bytes;
}

TEST(CachePicture, WritesOnePrivateFilePerPicture) {
  testutil::TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "artwork";
  const std::string jpeg = jpegOf(16, 16);
  const EmbeddedPicture pic{"image/jpeg", "Front Cover", "", jpeg};
  const std::string name = base::HexLower(base::Sha1(jpeg)) + ".jpg";

  auto first = cachePicture(dir.string(), pic);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, storage::FileURI((dir / name).string()));
  EXPECT_EQ(testutil::ReadFile(dir / name), jpeg);
  EXPECT_EQ(permissions(dir), 0700u);
  EXPECT_EQ(permissions(tmp.path() / "a"), 0700u);
  EXPECT_EQ(permissions(dir / name), 0600u);

  // An existing file is not rewritten, whatever it holds.
  std::ofstream(dir / name, std::ios::trunc) << "kept";
  auto again = cachePicture(dir.string(), pic);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(testutil::ReadFile(dir / name), "kept");

  // A picture without a MIME type is a JPEG; nothing temporary is left over.
  const std::string other = jpegOf(20, 10);
  ASSERT_TRUE(cachePicture(dir.string(), EmbeddedPicture{"", "", "", other}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {name, base::HexLower(base::Sha1(other)) + ".jpg"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

// A tag's picture passes the check every stored picture passes: bytes of
// no known format, or whose header declares more than the bounds, are
// refused and nothing is written.
TEST(CachePicture, RefusesWhatTheHeaderCheckRefuses) {
  ASSERT_EQ(artphash::testing::InitVips("picture_cache_test"), 0);
  testutil::TempDir tmp;
  const fs::path dir = tmp.path() / "artwork";
  struct Case {
    const char* name;
    std::string bytes;
    const base::Error& identity;
  };
  const Case cases[] = {
      {"jpeg of 65500 x 65500", artphash::testing::JpegClaiming(65500, 65500),
       artphash::kErrTooLarge},
      {"16-bit png over the decoded bytes", artphash::testing::Rgba16PngClaiming(6000, 6000),
       artphash::kErrTooLarge},
      {"not a picture", "jpeg bytes", artphash::kErrUnknownFormat},
      {"html", "<!doctype html><html></html>", artphash::kErrUnknownFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cached = cachePicture(dir.string(), EmbeddedPicture{"image/jpeg", "", "", c.bytes});
    ASSERT_FALSE(cached);
    EXPECT_TRUE(cached.error().Is(c.identity)) << cached.error().message();
    EXPECT_TRUE(cached.error().message().starts_with("cache picture: artphash: "))
        << cached.error().message();
    EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
  }
}

TEST(CachePicture, Errors) {
  testutil::TempDir tmp;
  const EmbeddedPicture pic{"image/jpeg", "", "", jpegOf(16, 16)};
  EXPECT_FALSE(cachePicture("", pic));
  // A directory that cannot be made: its parent is a regular file.
  std::ofstream(tmp.path() / "file") << "x";
  auto blocked = cachePicture((tmp.path() / "file" / "artwork").string(), pic);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("cache picture: "))
      << blocked.error().message();
}

}  // namespace
}  // namespace orvane::mode::music
