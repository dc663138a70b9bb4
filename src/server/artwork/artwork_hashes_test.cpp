// The artwork hash backfill and its readers over a real catalogue on a
// temporary file: pictures written by the test in a library folder, the
// artwork cache and elsewhere, and a scripted SMB provider whose reads wait
// for the test.
#include "server/artwork/artwork_hashes.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "artphash/testing/pictures.h"
#include "graph/artwork/artworks.h"
#include "graph/catalog/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"
#include "storage/file_uri.h"
#include "storage/resolver.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace artwork_hashes {

using artwork::ArtworkHashContext;
using artwork::BackfillArtworkHashes;
using artwork::classifyArtworkKind;
using artwork::hashArtworkURI;
using artwork::isRemoteArtworkURI;
using artwork::kArtworkByteLimit;
using artwork::populateArtworkHash;
using artwork::readCachedArtworkBytes;
using artwork::readLocalArtworkBytes;
using http::OpenSlots;

namespace fs = std::filesystem;

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An SMB provider whose streams hand out fixed bytes; with hold set, the
// first read waits until the test lets it go (ignoring its context, as a
// share that has gone away may).
class ScriptedSMB final : public core::StorageProvider {
 public:
  explicit ScriptedSMB(std::string bytes) : bytes_(std::move(bytes)) {}
  // Lets a held read go and waits until no call is left inside, so that no
  // abandoned read outlives the provider.
  ~ScriptedSMB() override {
    release();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return inside_ == 0; });
  }

  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void waitHeld() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return waiting_; });
  }
  // Waits until no read is inside the provider any more.
  void waitIdle() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return inside_ == 0; });
  }
  std::vector<std::string> opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }

  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override {
    std::string out(uri);
    for (const auto& e : elems) out += "/" + e;
    return out;
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return std::vector<core::DirEntry>{};
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view uri) override {
    std::lock_guard lk(mu_);
    opened_.emplace_back(uri);
    return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<Stream>(*this));
  }
  std::string Scheme() const override { return "smb"; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view) override {
    return core::FileStat{.size = static_cast<int64_t>(bytes_.size())};
  }

 private:
  class Stream final : public core::ReadSeekCloser {
   public:
    explicit Stream(ScriptedSMB& f) : f_(f) {}
    base::Error Close() override { return base::Error(); }
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      std::unique_lock lk(f_.mu_);
      ++f_.inside_;
      f_.waiting_ = f_.held_;
      f_.cv_.notify_all();
      f_.cv_.wait(lk, [&] { return !f_.held_; });
      f_.waiting_ = false;
      const std::size_t take = std::min(n, f_.bytes_.size() - at_);
      std::copy_n(f_.bytes_.data() + at_, take, buf);
      at_ += take;
      --f_.inside_;
      f_.cv_.notify_all();
      return take;
    }
    base::Result<int64_t> Seek(int64_t, core::SeekOrigin) override { return int64_t{0}; }

   private:
    ScriptedSMB& f_;
    std::size_t at_ = 0;
  };

  const std::string bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;                // guarded by mu_
  bool waiting_ = false;             // guarded by mu_
  int inside_ = 0;                   // guarded by mu_
  std::vector<std::string> opened_;  // guarded by mu_
};

class ArtworkHashesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(artphash::testing::InitVips("test"), 0);
    base_ = fs::canonical(tmp_.path()).string();
    for (const char* d : {"media", "artwork", "elsewhere", "remote"}) {
      fs::create_directories(base_ + "/" + d);
    }
    auto store = graph::OpenTestStore(base_ + "/library.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    core::Library lib{
        .name = "Films",
        .modeId = "movies",
        .type = "movies",
        .folders = {{.uri = storage::FileURI(base_ + "/media")}, {.uri = "smb://nas/share/films"}}};
    auto created = store_->libraries().CreateLibrary(bg(), lib);
    ASSERT_TRUE(created) << created.error().message();
    ctx_.store = store_.get();
    ctx_.artworkCacheDir = base_ + "/artwork";
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  std::string addEntity(const std::string& name) {
    core::Entity e{.type = "movies.movie", .canonicalName = name, .modeId = "movies"};
    auto id = store_->catalog().UpsertEntity(e);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  void addArtwork(const std::string& entity, const std::string& uri, const std::string& kind) {
    core::Artwork art{.entityId = entity, .kind = kind, .uri = uri, .source = "local"};
    ASSERT_FALSE(store_->artworks().AddArtwork(art));
  }
  std::vector<core::Artwork> artworkOf(const std::string& entity) {
    auto rows = store_->reads().ArtworkFor(bg(), entity);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<core::Artwork>{};
  }

  server::testing::TempDir tmp_;
  std::string base_;
  std::unique_ptr<graph::Store> store_;
  ArtworkHashContext ctx_;
};

TEST(ArtworkKind, Classification) {
  struct Case {
    std::string kind, uri, provider, want;
  };
  const std::vector<Case> cases = {
      {"poster", "https://img.example/1-fanart.jpg", "", "fanart"},
      {"", "https://img.example/1_thumb.jpg", "", "thumbnail"},
      {"", "https://img.example/1.jpg", "", "poster"},
      {"poster", "https://img.example/thumbs/1.jpg", "", "poster"},
      {"cover", "file:///m/a.jpg", "", "cover"},
      {"", "file:///m/CUTOUT.png", "", "clearart"},
      {"", "https://assets.example/1-hdmusiclogo.png", "", "logo"},
      {"poster", "https://img.example/1.jpg", "", "poster"},
      {"", "https://img.example/1.jpg", "fanart", "fanart"},
      {"banner", "https://img.example/1.jpg", "", "banner"},
      {"  backdrop ", "https://img.example/wallpaper.jpg", "", "fanart"},
      {"  backdrop ", "https://img.example/1.jpg", "", "  backdrop "},
      {"", "https://img.example/Background-logo.jpg", "", "logo"},
      // Folders above the file name do not count.
      {"", "file:///m/Bruce Banner/cover.jpg", "", "poster"},
      {"cover", "file:///m/Bruce Banner/cover.jpg", "", "cover"},
      {"poster", "https://img.example/fanart/1.jpg", "", "poster"},
      {"", "https://img.example/thumbs/1.jpg", "", "poster"},
      {"", "C:\\Art\\Logos\\front.jpg", "", "poster"},
      {"", "C:\\Art\\front-banner.jpg", "", "banner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " | " + c.uri + " | " + c.provider);
    EXPECT_EQ(classifyArtworkKind(c.kind, c.uri, c.provider), c.want);
  }
  EXPECT_TRUE(isRemoteArtworkURI("https://a/b"));
  EXPECT_TRUE(isRemoteArtworkURI("http://a/b"));
  EXPECT_FALSE(isRemoteArtworkURI("HTTP://a/b"));
  EXPECT_FALSE(isRemoteArtworkURI("file:///a/b"));
}

TEST_F(ArtworkHashesTest, LocalReadsStayInsideTheRootsAndTheLimit) {
  const std::string limit(kArtworkByteLimit, 'x');
  std::ofstream(base_ + "/media/exact.bin", std::ios::binary) << limit;
  std::ofstream(base_ + "/media/over.bin", std::ios::binary) << limit << 'x';
  std::ofstream(base_ + "/media/empty.bin", std::ios::binary);
  std::ofstream(base_ + "/media/small.bin", std::ios::binary) << "picture";
  std::ofstream(base_ + "/artwork/cached.bin", std::ios::binary) << "cached";
  std::ofstream(base_ + "/elsewhere/outside.bin", std::ios::binary) << "secret";
  fs::create_symlink(base_ + "/elsewhere/outside.bin", base_ + "/media/link.bin");
  fs::create_directories(base_ + "/media/folder.bin");

  struct Case {
    std::string uri;
    std::optional<std::size_t> want;  // the size read; nothing when refused
  };
  const std::vector<Case> cases = {
      {storage::FileURI(base_ + "/media/small.bin"), 7},
      {base_ + "/media/small.bin", 7},  // a bare path is a local file too
      {storage::FileURI(base_ + "/media/exact.bin"), limit.size()},
      {storage::FileURI(base_ + "/artwork/cached.bin"), 6},
      {storage::FileURI(base_ + "/media/over.bin"), std::nullopt},
      {storage::FileURI(base_ + "/media/empty.bin"), std::nullopt},
      {storage::FileURI(base_ + "/media/missing.bin"), std::nullopt},
      {storage::FileURI(base_ + "/media/folder.bin"), std::nullopt},
      {storage::FileURI(base_ + "/elsewhere/outside.bin"), std::nullopt},
      {storage::FileURI(base_ + "/media/link.bin"), std::nullopt},
      {storage::FileURI(base_ + "/media/../elsewhere/outside.bin"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = readLocalArtworkBytes(ctx_, bg(), c.uri);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.want);
    }
  }
  EXPECT_EQ(ctx_.localReadSlots.free(), 4);

  // Without an artwork cache root its pictures are outside every root.
  ArtworkHashContext noCache = ctx_;
  noCache.artworkCacheDir.clear();
  EXPECT_FALSE(
      readLocalArtworkBytes(noCache, bg(), storage::FileURI(base_ + "/artwork/cached.bin")));

  // The cached-copy reader takes any path, with the same limit.
  EXPECT_EQ(readCachedArtworkBytes(base_ + "/elsewhere/outside.bin"), "secret");
  EXPECT_EQ(readCachedArtworkBytes(base_ + "/media/exact.bin")->size(), limit.size());
  EXPECT_FALSE(readCachedArtworkBytes(base_ + "/media/over.bin"));
  EXPECT_FALSE(readCachedArtworkBytes(base_ + "/media/empty.bin"));
  EXPECT_FALSE(readCachedArtworkBytes(base_ + "/media/missing.bin"));

  // A context that has ended reads nothing.
  auto ended = base::WithCancel(bg());
  ended.cancel();
  EXPECT_FALSE(
      readLocalArtworkBytes(ctx_, ended.ctx, storage::FileURI(base_ + "/media/small.bin")));
}

TEST_F(ArtworkHashesTest, SMBReadsGoThroughTheProviderAndKeepTheirSlotWhenAbandoned) {
  artphash::testing::WriteBlackPNG(base_ + "/remote/cover.png", 8, 8);
  ScriptedSMB smb(fileBytes(base_ + "/remote/cover.png"));
  const storage::Resolver resolver = storage::NewResolver({&smb});
  ctx_.storage = &resolver;

  // A picture under the library's share folder is read through the provider;
  // one elsewhere on the share is refused before any open.
  auto got = readLocalArtworkBytes(ctx_, bg(), "smb://nas/share/films/cover.png");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fileBytes(base_ + "/remote/cover.png"));
  EXPECT_FALSE(readLocalArtworkBytes(ctx_, bg(), "smb://nas/share/private/cover.png"));
  EXPECT_FALSE(readLocalArtworkBytes(ctx_, bg(), "smb://nas/share/films/../private/cover.png"));
  EXPECT_EQ(smb.opened(), std::vector<std::string>{"smb://nas:445/share/films/cover.png"});
  EXPECT_EQ(ctx_.batchOpenSlots.free(), 2);
  auto hashed = hashArtworkURI(ctx_, bg(), "smb://nas/share/films/cover.png");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->width, 8);

  // A caller that gives up gets nothing at once; the read goes on and keeps
  // its local read slot until it ends.
  smb.hold();
  auto stop = base::WithCancel(bg());
  auto abandoned = std::async(std::launch::async, [&] {
    return readLocalArtworkBytes(ctx_, stop.ctx, "smb://nas/share/films/cover.png");
  });
  smb.waitHeld();
  EXPECT_EQ(ctx_.localReadSlots.free(), 3);
  stop.cancel();
  EXPECT_FALSE(abandoned.get());
  EXPECT_EQ(ctx_.localReadSlots.free(), 3);
  smb.release();
  smb.waitIdle();
  EXPECT_TRUE(testing::WaitUntil([&] { return ctx_.localReadSlots.free() == 4; }))
      << "the abandoned read never gave its slot back";
  EXPECT_EQ(ctx_.localReadSlots.free(), 4);

  // Without storage an SMB picture is not read.
  ctx_.storage = nullptr;
  EXPECT_FALSE(readLocalArtworkBytes(ctx_, bg(), "smb://nas/share/films/cover.png"));
}

TEST_F(ArtworkHashesTest, TheLastCopyOfAContextJoinsAnAbandonedRead) {
  artphash::testing::WriteBlackPNG(base_ + "/remote/cover.png", 8, 8);
  ScriptedSMB smb(fileBytes(base_ + "/remote/cover.png"));
  const storage::Resolver resolver = storage::NewResolver({&smb});
  std::optional<ArtworkHashContext> a = ctx_;
  a->storage = &resolver;
  // The fixture's context takes read threads of its own, so that a is the
  // last copy that holds these.
  ctx_.readThreads = std::make_shared<base::OwnedThreads>();
  const OpenSlots slots = a->localReadSlots;

  smb.hold();
  auto stop = base::WithCancel(bg());
  auto abandoned = std::async(std::launch::async, [&] {
    return readLocalArtworkBytes(*a, stop.ctx, "smb://nas/share/films/cover.png");
  });
  smb.waitHeld();
  stop.cancel();
  EXPECT_FALSE(abandoned.get());
  // The read still holds its slot; the context's end waits until it is let
  // go and has given the slot back.
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    smb.release();
  });
  a.reset();
  EXPECT_EQ(slots.free(), 4);
  letGo.join();
}

TEST_F(ArtworkHashesTest, BackfillHashesStoresAndFoldsEachEntitysPictures) {
  artphash::testing::WriteBlackPNG(base_ + "/media/poster-small.png", 20, 30);
  artphash::testing::WriteBlackPNG(base_ + "/media/poster-large.png", 200, 300);
  artphash::testing::WriteBlackPNG(base_ + "/artwork/fanart.png", 64, 36);
  artphash::testing::WriteBlackPNG(base_ + "/elsewhere/poster.png", 40, 60);
  artphash::testing::WriteBlackPNG(base_ + "/remote/cached.png", 50, 50);
  std::ofstream(base_ + "/media/broken.png", std::ios::binary) << "not a picture";

  const std::string film = addEntity("Film");
  addArtwork(film, storage::FileURI(base_ + "/media/poster-small.png"), "poster");
  addArtwork(film, storage::FileURI(base_ + "/media/poster-large.png"), "poster");
  addArtwork(film, storage::FileURI(base_ + "/artwork/fanart.png"), "");
  addArtwork(film, storage::FileURI(base_ + "/elsewhere/poster.png"), "banner");
  addArtwork(film, storage::FileURI(base_ + "/media/broken.png"), "logo");
  const std::string other = addEntity("Other");
  addArtwork(other, "https://img.example/cover.jpg", "poster");
  ASSERT_EQ(artworkOf(film).size(), 5u);

  // Without the remote cache the remote picture keeps no hash.
  auto handled = BackfillArtworkHashes(ctx_, bg());
  ASSERT_TRUE(handled) << handled.error().message();
  EXPECT_EQ(*handled, 2);

  std::map<std::string, core::Artwork> byUri;
  for (const auto& a : artworkOf(film)) byUri[a.uri] = a;
  // The two black posters are near duplicates: one stays, the larger.
  EXPECT_EQ(byUri.count(storage::FileURI(base_ + "/media/poster-small.png")), 0u);
  ASSERT_EQ(byUri.count(storage::FileURI(base_ + "/media/poster-large.png")), 1u);
  const auto& poster = byUri[storage::FileURI(base_ + "/media/poster-large.png")];
  EXPECT_EQ(poster.perceptualHash.size(), 16u);
  EXPECT_EQ(poster.width, 200);
  EXPECT_EQ(poster.height, 300);
  EXPECT_FALSE(poster.hasTransparency);
  const auto& fanart = byUri[storage::FileURI(base_ + "/artwork/fanart.png")];
  EXPECT_EQ(fanart.width, 64);
  // Outside every root, and not a picture: no hash.
  EXPECT_EQ(byUri[storage::FileURI(base_ + "/elsewhere/poster.png")].perceptualHash, "");
  EXPECT_EQ(byUri[storage::FileURI(base_ + "/media/broken.png")].perceptualHash, "");
  EXPECT_EQ(artworkOf(other).at(0).perceptualHash, "");

  // With the remote cache the remote picture is hashed from its copy.
  std::vector<std::string> fetched;
  ctx_.cacheRemoteArtwork = [&](const base::Context&,
                                std::string_view uri) -> std::optional<std::string> {
    fetched.emplace_back(uri);
    return base_ + "/remote/cached.png";
  };
  handled = BackfillArtworkHashes(ctx_, bg());
  ASSERT_TRUE(handled);
  EXPECT_EQ(*handled, 2);
  EXPECT_EQ(fetched, std::vector<std::string>{"https://img.example/cover.jpg"});
  EXPECT_EQ(artworkOf(other).at(0).width, 50);

  // A row that has its hash is not read again.
  core::Artwork hashed = poster;
  hashed.width = 1;
  populateArtworkHash(ctx_, bg(), hashed);
  EXPECT_EQ(hashed.width, 1);
}

TEST_F(ArtworkHashesTest, BackfillStopsWithTheContext) {
  artphash::testing::WriteBlackPNG(base_ + "/media/poster.png", 20, 30);
  const std::string film = addEntity("Film");
  addArtwork(film, storage::FileURI(base_ + "/media/poster.png"), "poster");
  auto stop = base::WithCancel(bg());
  stop.cancel();
  auto handled = BackfillArtworkHashes(ctx_, stop.ctx);
  ASSERT_FALSE(handled);
  EXPECT_TRUE(handled.error().Is(base::kErrCanceled));
  EXPECT_EQ(artworkOf(film).at(0).perceptualHash, "");

  // Without a catalogue there is nothing to do.
  EXPECT_EQ(*BackfillArtworkHashes(ArtworkHashContext{}, bg()), 0);
}

}  // namespace artwork_hashes
}  // namespace
}  // namespace orvane::server
