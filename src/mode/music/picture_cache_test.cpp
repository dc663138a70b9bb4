// Tests of the embedded-picture cache: names, placement, permissions and the
// write-then-rename rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

TEST(ArtworkDir, Placement) {
  EXPECT_EQ(*ArtworkDir("/data//art/./x/", "/home/u/.config", ""), "/data/art/x");
  EXPECT_EQ(*ArtworkDir("", "/home/u/.config", "/home/u/.cache"),
            "/home/u/.config/quorvex/artwork");
  EXPECT_EQ(*ArtworkDir("", "", "/home/u/.cache"), "/home/u/.cache/quorvex/artwork");
  EXPECT_FALSE(ArtworkDir("", "", ""));
}

mode_t permissions(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(CachePicture, WritesOnePrivateFilePerPicture) {
  testutil::TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "artwork";
  const EmbeddedPicture pic{"image/jpeg", "Front Cover", "", "jpeg bytes"};
  const std::string name = base::HexLower(base::Sha1("jpeg bytes")) + ".jpg";

  auto first = cachePicture(dir.string(), pic);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, storage::FileURI((dir / name).string()));
  EXPECT_EQ(testutil::ReadFile(dir / name), "jpeg bytes");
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
  ASSERT_TRUE(cachePicture(dir.string(), EmbeddedPicture{"", "", "", "other"}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {name, base::HexLower(base::Sha1("other")) + ".jpg"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST(CachePicture, Errors) {
  testutil::TempDir tmp;
  const EmbeddedPicture pic{"image/png", "", "", "png"};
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
