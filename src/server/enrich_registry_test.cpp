/*
 * Tests the picture confinement twice over a real directory tree: first through pictureRoots and
 * pictureWithinRoots directly, then end to end through a registry that reads a sidecar. The
 * fixture builds the tree anew for each test and offers a fake mount lookup, so no smb server is
 * needed. Expected paths are compared as exact strings, which works only because the base
 * directory is link-resolved first.
 */
#include "server/enrich_registry.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// films/ is the library folder with a film and its sidecar; outside/ holds a
// picture no library has; films/Heat/link.jpg leads there; mnt/share is
// where the smb library is "mounted".
class EnrichRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Roots come back with links resolved, so a temporary directory that itself sits behind a link
    // would make the string comparisons fail without this.
    base_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(base_ + "/films/Heat");
    fs::create_directories(base_ + "/outside");
    fs::create_directories(base_ + "/mnt/share/Films");
    for (const char* f :
         {"/films/Heat/poster.jpg", "/outside/secret.jpg", "/mnt/share/Films/poster.jpg"}) {
      std::ofstream(base_ + f) << "jpg";
    }
    // The link's own path lies under films/, so only a check that follows links can refuse it.
    fs::create_symlink(base_ + "/outside/secret.jpg", base_ + "/films/Heat/link.jpg");
  }

  nfo::MountedSMBPathFunc mounts() const {
    // The base path is captured by value, so the lookup carries its own copy into the registry's
    // closures. Only the one exact URI is mounted.
    return [base = base_](std::string_view uri) -> std::optional<std::string> {
      if (uri == "smb://nas/share/Films") return base + "/mnt/share/Films";
      return std::nullopt;
    };
  }

  TempDir tmp_;
  std::string base_;
};

TEST_F(EnrichRegistryTest, PictureConfinement) {
  const auto roots = pictureRoots(
      {storage::FileURI(base_ + "/films"), "smb://nas/share/Films", "smb://nas/x"}, mounts());
  // The unmounted share stays an smb root; the mounted one adds its mount.
  ASSERT_EQ(roots, (std::vector<std::string>{base_ + "/films", "smb://nas:445/share/Films",
                                             "smb://nas:445/x", base_ + "/mnt/share/Films"}));
  // The climbing and link cases both begin with the films root as text, so a plain prefix
  // comparison would wrongly accept them.
  struct Case {
    const char* name;
    std::string location;
    bool want;
  } cases[] = {
      {"inside", base_ + "/films/Heat/poster.jpg", true},
      {"inside as a file URI", storage::FileURI(base_ + "/films/Heat/poster.jpg"), true},
      {"outside", base_ + "/outside/secret.jpg", false},
      {"a link inside leading outside", base_ + "/films/Heat/link.jpg", false},
      {"climbing out", base_ + "/films/Heat/../../outside/secret.jpg", false},
      {"missing", base_ + "/films/Heat/none.jpg", false},
      {"on the mounted share", base_ + "/mnt/share/Films/poster.jpg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pictureWithinRoots(c.location, roots), c.want);
  }
  // Without a mount lookup only the listed roots count.
  EXPECT_EQ(pictureRoots({"smb://nas/share/Films"}, {}),
            (std::vector<std::string>{"smb://nas:445/share/Films"}));
}

TEST_F(EnrichRegistryTest, FilmSidecarThroughTheServerRegistry) {
  // Names four pictures: one inside the library, then three that all end at outside/secret.jpg, by
  // link, by relative climb and by absolute path.
  std::ofstream(base_ + "/films/Heat/movie.nfo")
      << "<movie><title>Heat</title><uniqueid type=\"imdb\">tt0113277</uniqueid>"
         "<thumb>poster.jpg</thumb><thumb>link.jpg</thumb><thumb>../../outside/secret.jpg</thumb>"
         "<fanart><thumb>" +
             base_ + "/outside/secret.jpg</thumb></fanart></movie>";
  auto reg =
      newEnrichRegistry({.mountedSMBPath = mounts(),
                         .libraryFolders = [&]() -> base::Result<std::vector<std::string>> {
                           // base_ is read through the fixture at each check, so this registry
                           // must not be used after the test ends.
                           return std::vector<std::string>{storage::FileURI(base_ + "/films")};
                         }});
  ASSERT_NE(reg, nullptr);
  auto providers = reg->Providers("movies");
  // Stops the test on a mismatch, as the next line indexes the first provider.
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]->ID(), "nfo");
  auto got = reg->Enrich(base::Context::Background(),
                         {.modeId = "movies", .filePath = base_ + "/films/Heat/Heat.mkv"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->result->identityLockSource, "nfo");
  // Of the four pictures only poster.jpg remains; the refused ones are dropped without failing the
  // lookup.
  ASSERT_EQ(got->result->artworkPaths.size(), 1u);
  EXPECT_EQ(got->result->artworkPaths[0].path, base_ + "/films/Heat/poster.jpg");

  // Without the library folders no picture is kept.
  auto bare = newEnrichRegistry({});
  // The film is still found from its sidecar; only its pictures are lost.
  got = bare->Enrich(base::Context::Background(),
                     {.modeId = "movies", .filePath = base_ + "/films/Heat/Heat.mkv"});
  ASSERT_TRUE(got && got->found);
  EXPECT_TRUE(got->result->artworkPaths.empty());
}

}  // namespace
}  // namespace orvane::server
