// The artwork selection route and the serving of remote pictures from their
// remote cache file, through the Server's handler over a real catalogue, a
// temporary artwork folder and a local server standing in for an image host.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artphash/testing/pictures.h"
#include "base/crypto.h"
#include "graph/artwork/artworks.h"
#include "graph/reads/entity_reads.h"
#include "httpclient/testing/test_server.h"
#include "mode/music/music.h"
#include "mode/music/tags_test_util.h"
#include "server/artwork/remote_artwork.h"
#include "server/http/middleware.h"
#include "server/testing/console.h"
#include "server/testing/import_run.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"

namespace orvane::server {

using artwork::remoteArtworkCachePath;
using http::WithSession;

namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;

// A film library, an artwork cache root and the Server over them, with the
// requests of the artwork routes.
class ArtworkRouteTest : public testing::OneLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openLibrary("movies", "Films", "Films", "media"));
    ASSERT_EQ(artphash::testing::InitVips("test"), 0);
    root_ = base_ + "/artwork";
    ServerOptions opts;
    opts.ArtworkCacheDir = root_;
    server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test", opts);
    handler_ = testing::AsConsole(server_->Handler());
  }

  std::string addEntity(const std::string& name) {
    core::Entity e{.type = "movies.movie", .canonicalName = name, .modeId = "movies"};
    auto id = store_->catalog().UpsertEntity(e);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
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
  ResponseRecorder get(const std::string& target) {
    ResponseRecorder w;
    auto r = MakeRequest("GET", target);
    handler_(w, r);
    return w;
  }

  std::string root_;
};

class ArtworkSelectionTest : public ArtworkRouteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ArtworkRouteTest::SetUp());
    host_ = std::make_unique<httpclient::testing::TestServer>(
        [](const httpclient::testing::ServerRequest&) {
          return httpclient::testing::ServerResponse{};
        });
    entity_ = addEntity("Alien");
  }
  void TearDown() override {
    ArtworkRouteTest::TearDown();
    host_.reset();
  }

  core::Artwork add(const std::string& entity, const std::string& uri, const std::string& kind,
                    bool materialized = false) {
    core::Artwork art{.entityId = entity, .kind = kind, .uri = uri, .source = "tmdb"};
    art.materialized = materialized;
    if (materialized) art.perceptualHash = "0123456789abcdef";
    EXPECT_FALSE(store_->artworks().AddArtwork(art));
    return find(entity, uri);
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

// --- serving pictures ---

// The artwork route over pictures already in the artwork cache, as scans,
// imports and the materialisation jobs leave them.
class ArtworkServeTest : public ArtworkRouteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ArtworkRouteTest::SetUp());
    fs::create_directories(root_ + "/catalog");
  }

  // Writes bytes as name in the cache and adds it as a poster of entity:
  // materialised and unmeasured (as an embedded cover is stored), or left
  // for the route to decode and mark. The row's id.
  std::string addCached(const std::string& entity, const std::string& name,
                        const std::string& bytes, bool materialized) {
    const std::string path = root_ + "/catalog/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    core::Artwork art{.entityId = entity,
                      .kind = "poster",
                      .uri = storage::FileURI(path),
                      .source = "embedded",
                      .materialized = materialized};
    EXPECT_FALSE(store_->artworks().AddArtwork(art));
    // The server's materialisation pass may already have taken the row up:
    // it then has its cached address and keeps this one as its source.
    auto rows = store_->reads().ArtworkFor(ctx_, entity);
    EXPECT_TRUE(rows);
    for (const core::Artwork& a : rows ? *rows : std::vector<core::Artwork>{}) {
      if (a.uri == art.uri || a.sourceUri == art.uri) return a.id;
    }
    ADD_FAILURE() << "no artwork " << art.uri;
    return "";
  }
  // The picture an answer holds, from its bytes.
  artphash::testing::PictureFile answered(const ResponseRecorder& w) {
    const std::string path = base_ + "/answer";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << w.body();
    return artphash::testing::ReadPictureFile(path);
  }
};

// A CMYK JPEG whose profile fills its first megabyte and an animated WebP of
// half a megabyte get their renditions at the asked width, in sRGB, the
// first frame of the animation.
TEST_F(ArtworkServeTest, CmykAndAnimatedPicturesGetRenditions) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"print.jpg", artphash::testing::CmykJpeg(400, 300, 200, 40, 90)},
      {"loop.webp", artphash::testing::AnimatedWebp(400, 300, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entity = addEntity(c.name);
    const std::string id = addCached(entity, c.name, c.bytes, /*materialized=*/false);
    ResponseRecorder w = get("/artwork/" + entity + "?w=160");
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(w.sent().Get("ETag"), "\"" + id + "-w160\"");
    EXPECT_LT(w.body().size(), c.bytes.size() / 4);
    const artphash::testing::PictureFile got = answered(w);
    EXPECT_EQ(got.loader, "jpegload");
    EXPECT_EQ(got.width, 160);
    EXPECT_EQ(got.height, 120);
    EXPECT_EQ(got.interpretation, "srgb");
    EXPECT_EQ(got.bands, 3);
  }
}

// A picture's media type comes from its bytes, never its name: a GIF, a PNG
// and a WebP named *.jpg are served whole as what they are at every width
// they are not wider than, and get a JPEG rendition at the widths they are
// wider than.
TEST_F(ArtworkServeTest, APicturesTypeComesFromItsBytes) {
  struct Case {
    const char* name;
    const char* format;  // the suffix the picture is made with
    int width, height;
    const char* type;
    const char* loader;
  };
  const Case cases[] = {
      {"small gif", ".gif", 120, 90, "image/gif", "gifload"},
      {"gif", ".gif", 800, 600, "image/gif", "gifload"},
      {"png", ".png", 800, 600, "image/png", "pngload"},
      {"webp", ".webp", 800, 600, "image/webp", "webpload"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = base_ + "/made" + c.format;
    artphash::testing::WritePicture(made, c.width, c.height);
    std::ifstream in(made, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string entity = addEntity(c.name);
    addCached(entity, "cover-" + std::to_string(++n) + ".jpg", bytes, /*materialized=*/false);
    for (int width : {0, 160, 320, 640}) {
      SCOPED_TRACE(width);
      ResponseRecorder w =
          get("/artwork/" + entity + (width > 0 ? "?w=" + std::to_string(width) : ""));
      ASSERT_EQ(w.code(), 200) << w.body();
      const artphash::testing::PictureFile got = answered(w);
      if (width > 0 && width < c.width) {
        EXPECT_EQ(w.sent().Get("Content-Type"), "image/jpeg");
        EXPECT_EQ(got.loader, "jpegload");
        EXPECT_EQ(got.width, width);
      } else {
        EXPECT_EQ(w.sent().Get("Content-Type"), c.type);
        EXPECT_EQ(got.loader, c.loader);
        EXPECT_EQ(w.body(), bytes);
      }
    }
  }
}

// A picture whose rendition fails is served whole, and the failure is
// remembered: the next request neither decodes it nor logs it again.
TEST_F(ArtworkServeTest, AFailedRenditionIsRememberedAcrossRequests) {
  const std::vector<uint8_t> rgba(4 * 400 * 300, 90);
  const std::string cut =
      artphash::testing::Bmp(rgba.data(), 400, 300, {.withPixels = false});
  const std::string entity = addEntity("Cut");
  const std::string id = addCached(entity, "cut.bmp", cut, /*materialized=*/true);
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    ResponseRecorder w = get("/artwork/" + entity + "?w=160");
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(w.sent().Get("ETag"), "\"" + id + "\"");
    EXPECT_EQ(w.body(), cut);
  }
  int logged = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("artwork: thumbnail " + id) != std::string::npos) ++logged;
  }
  EXPECT_EQ(logged, 1);
}

// A picture already stored whose header the check refuses (a JPEG that
// declares 65,500 x 65,500 pixels, a 16-bit PNG that declares more decoded
// bytes than the bound) is served neither whole nor as a rendition; the
// entity's next picture is served in its place.
TEST_F(ArtworkServeTest, RefusedPicturesAreNeverServed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"bomb.jpg", artphash::testing::JpegClaiming(65500, 65500)},
      {"deep.png", artphash::testing::Rgba16PngClaiming(6000, 6000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entity = addEntity(c.name);
    addCached(entity, c.name, c.bytes, /*materialized=*/true);
    for (const std::string& query : {"", "?w=160", "?w=640"}) {
      SCOPED_TRACE(query);
      ResponseRecorder w = get("/artwork/" + entity + query);
      EXPECT_EQ(w.code(), 404) << w.body().size() << " bytes served";
      EXPECT_EQ(w.body().substr(0, 64), "no servable artwork\n");
    }
    const std::string fine = addCached(entity, std::string("fine-") + c.name + ".png",
                                       artphash::testing::BlackPNG(32, 48), true);
    for (const std::string& query : {"", "?w=160"}) {
      SCOPED_TRACE(query);
      ResponseRecorder w = get("/artwork/" + entity + query);
      ASSERT_EQ(w.code(), 200) << w.body();
      EXPECT_EQ(w.sent().Get("ETag"), "\"" + fine + "\"");
      EXPECT_EQ(artphash::testing::EncodedWidth(w.body()), 32);
    }
  }
}

// --- pictures from tags ---

class EmbeddedArtworkTest : public testing::ImportRunTest {
 protected:
  void SetUp() override {
    ImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(artphash::testing::InitVips("test"), 0);
    fs::create_directories(dir_ / "music");
    registry_.Register(mode::music::NewMode());
  }

  // The album of that name (its canonical name ends with it).
  std::string album(const std::string& name) {
    const auto ids = texts("SELECT id FROM entities WHERE type = 'music.album' AND "
                           "canonical_name LIKE '%" +
                           name + "'");
    EXPECT_EQ(ids.size(), 1u) << name;
    return ids.empty() ? "" : ids[0];
  }
  ResponseRecorder get(const std::string& target) {
    ResponseRecorder w;
    auto r = MakeRequest("GET", target);
    testing::AsConsole(server_->Handler())(w, r);
    return w;
  }

  testing::ScanDoneHub hub_;  // outlives the server (the base's TearDown ends it)
};

// A tag's picture whose header declares 65,500 x 65,500 pixels is not
// stored, so its album has no picture to serve, whole or reduced; the
// album beside it, whose tag holds a real picture, has its cover.
TEST_F(EmbeddedArtworkTest, ATagsPictureOverTheBoundsIsNeverStoredNorServed) {
  const fs::path bomb = dir_ / "bomb.jpg";
  std::ofstream(bomb, std::ios::binary) << artphash::testing::JpegClaiming(65500, 65500);
  const fs::path files = dir_ / "files.json";
  std::ofstream(files) << R"([
    {"path": "Band/Bomb/01 Blast.mp3", "format": "mp3-id3v24", "cover": ")" + bomb.string() +
                             R"(",
     "tags": {"title": "Blast", "artist": "Band", "album": "Bomb", "track": "1"}},
    {"path": "Band/Fine/01 Calm.mp3", "format": "mp3-id3v24", "cover": "embedded",
     "tags": {"title": "Calm", "artist": "Band", "album": "Fine", "track": "1"}}
  ])";
  ASSERT_TRUE(mode::music::testutil::GenerateAudioFrom(dir_ / "music", files))
      << "gen_audio.py failed";
  startServer(&hub_);
  const core::Library music = createLibrary("music", "music");
  ASSERT_FALSE(server_->scan().startLibraryScanPath(music.id, "manual", ""));
  ASSERT_TRUE(hub_.waitScans(1));
  ASSERT_TRUE(waitDrained()) << "the import never drained";

  const std::string bombAlbum = album("Bomb");
  const std::string fineAlbum = album("Fine");
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE entity_id = '" + bombAlbum +
                  "' AND materialized = 1"),
            0);
  for (const std::string& query : {"", "?w=160", "?w=640"}) {
    SCOPED_TRACE(query);
    ResponseRecorder w = get("/artwork/" + bombAlbum + query);
    EXPECT_EQ(w.code(), 404) << w.body().size() << " bytes served";
  }
  // Nothing of the picture reached the cache.
  const std::string bombName =
      base::HexLower(base::Sha1(artphash::testing::JpegClaiming(65500, 65500)));
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "artwork")) {
    EXPECT_EQ(e.path().filename().string().find(bombName), std::string::npos) << e.path();
  }

  ResponseRecorder cover = get("/artwork/" + fineAlbum);
  ASSERT_EQ(cover.code(), 200) << cover.body();
  EXPECT_EQ(cover.sent().Get("Content-Type"), "image/png");
}

}  // namespace
}  // namespace orvane::server
