// The artwork selection route and the serving of remote pictures from their
// remote cache file, through the Server's handler over a real catalogue, a
// temporary artwork folder and a local server standing in for an image host.
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artphash/testing/pictures.h"
#include "graph/artwork/artworks.h"
#include "graph/reads/entity_reads.h"
#include "httpclient/testing/test_server.h"
#include "server/http/middleware.h"
#include "server/maintenance/remote_artwork.h"
#include "server/testing/console.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;

class ArtworkSelectionTest : public testing::OneLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openLibrary("movies", "Films", "Films", "media"));
    ASSERT_EQ(artphash::testing::InitVips("test"), 0);
    root_ = base_ + "/artwork";
    ServerOptions opts;
    opts.ArtworkCacheDir = root_;
    server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test", opts);
    handler_ = testing::AsConsole(server_->Handler());
    host_ = std::make_unique<httpclient::testing::TestServer>(
        [](const httpclient::testing::ServerRequest&) {
          return httpclient::testing::ServerResponse{};
        });
    entity_ = addEntity("Alien");
  }
  void TearDown() override {
    OneLibraryTest::TearDown();
    host_.reset();
  }

  std::string addEntity(const std::string& name) {
    core::Entity e{.type = "movies.movie", .canonicalName = name, .modeId = "movies"};
    auto id = store_->catalog().UpsertEntity(e);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  core::Artwork add(const std::string& entity, const std::string& uri, const std::string& kind,
                    bool materialized = false) {
    core::Artwork art{.entityId = entity, .kind = kind, .uri = uri, .source = "tmdb"};
    art.materialized = materialized;
    if (materialized) art.perceptualHash = "0123456789abcdef";
    EXPECT_FALSE(store_->artworks().AddArtwork(art));
    return find(entity, uri);
  }
  core::Artwork find(const std::string& entity, const std::string& uriOrId) {
    auto rows = store_->reads().ArtworkFor(ctx_, entity);
    EXPECT_TRUE(rows);
    for (const core::Artwork& a : rows ? *rows : std::vector<core::Artwork>{}) {
      if (a.uri == uriOrId || a.id == uriOrId) return a;
    }
    ADD_FAILURE() << "no artwork " << uriOrId;
    return {};
  }
  // An image host link whose host would be fetched if anything fetched.
  std::string link(std::string_view path) {
    return fmt::format("http://image.tmdb.org:{}{}", host_->port(), path);
  }
  // Writes a picture as the remote cache file of url.
  void cacheRemote(const std::string& url) {
    auto path = remoteArtworkCachePath(root_, url);
    ASSERT_TRUE(path);
    fs::create_directories(root_ + "/remote");
    artphash::testing::WriteBlackPNG(*path, 32, 48);
  }
  ResponseRecorder select(const std::string& entity, const std::string& body) {
    ResponseRecorder w;
    auto r = MakeRequest("PUT", "/api/entities/" + entity + "/artwork/selection", body);
    handler_(w, r);
    return w;
  }
  ResponseRecorder get(const std::string& target) {
    ResponseRecorder w;
    auto r = MakeRequest("GET", target);
    handler_(w, r);
    return w;
  }

  std::string root_;
  std::string entity_;
  std::unique_ptr<httpclient::testing::TestServer> host_;
};

TEST_F(ArtworkSelectionTest, OnlyCachedPrimaryPicturesCanBeChosen) {
  const core::Artwork fanart = add(entity_, link("/fanart.png"), "fanart");
  const core::Artwork logo = add(entity_, link("/logo.png"), "logo");
  const core::Artwork never = add(entity_, link("/never.png"), "poster");
  const std::string other = addEntity("Aliens");
  const core::Artwork foreign = add(other, link("/other.png"), "poster");
  cacheRemote(link("/other.png"));

  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fanart", fmt::format(R"({{"artworkId":"{}"}})", fanart.id), 400,
       "artwork candidate is not a primary poster, cover, photo, or thumbnail"},
      {"logo", fmt::format(R"({{"artworkId":" {} "}})", logo.id), 400,
       "artwork candidate is not a primary poster, cover, photo, or thumbnail"},
      {"never downloaded", fmt::format(R"({{"artworkId":"{}"}})", never.id), 409,
       "artwork is not available in Orvane's local cache"},
      {"another entity's picture", fmt::format(R"({{"artworkId":"{}"}})", foreign.id), 404,
       "artwork candidate not found"},
      {"no artworkId", "{}", 404, "artwork candidate not found"},
      {"empty body", "", 400, ""},
      {"not JSON", "artworkId=1", 400, ""},
      {"artworkId not text", R"({"artworkId":7})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w = select(entity_, c.body);
    EXPECT_EQ(w.code(), c.status) << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(w.body(), fmt::format("{{\"error\":\"{}\"}}\n", c.error));
    }
  }
  // Nothing was downloaded to answer, and nothing was chosen.
  EXPECT_EQ(host_->requests(), 0);
  EXPECT_FALSE(find(entity_, never.id).materialized);
  for (const core::Artwork& a : {find(entity_, fanart.id), find(entity_, never.id)}) {
    EXPECT_FALSE(a.selected);
  }
}

TEST_F(ArtworkSelectionTest, ACachedRemotePosterIsMaterialisedAndChosen) {
  const std::string url = link("/t/p/poster.png");
  const core::Artwork poster = add(entity_, url, "poster");
  cacheRemote(url);

  ResponseRecorder w = select(entity_, fmt::format(R"({{"artworkId":"{}"}})", poster.id));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), fmt::format(R"({{"entityId":"{}","artworkId":"{}","selected":true}})"
                                  "\n",
                                  entity_, poster.id));
  EXPECT_EQ(host_->requests(), 0);
  const core::Artwork after = find(entity_, poster.id);
  EXPECT_TRUE(after.materialized);
  EXPECT_TRUE(after.selected);
  EXPECT_EQ(after.uri, storage::FileURI(*remoteArtworkCachePath(root_, url)));
  EXPECT_EQ(after.sourceUri, url);  // the link stays the source
  EXPECT_EQ(after.width, 32);
  EXPECT_EQ(after.height, 48);

  // The artwork route serves the cached file.
  ResponseRecorder picture = get("/artwork/" + entity_);
  ASSERT_EQ(picture.code(), 200) << picture.body();
  EXPECT_EQ(picture.sent().Get("Content-Type"), "image/png");
}

TEST_F(ArtworkSelectionTest, AMaterialisedRemoteRowIsServedFromItsRemoteCacheFile) {
  const std::string url = link("/t/p/kept.png");
  add(entity_, url, "poster", /*materialized=*/true);
  EXPECT_EQ(get("/artwork/" + entity_).code(), 404);  // no cache file yet
  cacheRemote(url);
  ResponseRecorder picture = get("/artwork/" + entity_);
  ASSERT_EQ(picture.code(), 200) << picture.body();
  EXPECT_EQ(picture.sent().Get("Content-Type"), "image/png");
  EXPECT_EQ(artphash::testing::EncodedWidth(picture.body()), 32);
  EXPECT_EQ(host_->requests(), 0);
}

TEST_F(ArtworkSelectionTest, AMemberWhoIsNotTheOwnerIsRefused) {
  const std::string url = link("/t/p/poster.png");
  const core::Artwork poster = add(entity_, url, "poster");
  cacheRemote(url);
  ResponseRecorder w;
  auto r = MakeRequest("PUT", "/api/entities/" + entity_ + "/artwork/selection",
                       fmt::format(R"({{"artworkId":"{}"}})", poster.id));
  r.remoteAddr = "192.0.2.7:4000";
  auth::Session member;
  member.id = "s-member";
  member.userId = "member";
  r.ctx = WithSession(r.ctx, member);
  handler_(w, r);
  EXPECT_EQ(w.code(), 403) << w.body();
  EXPECT_FALSE(find(entity_, poster.id).selected);
}

}  // namespace
}  // namespace orvane::server
