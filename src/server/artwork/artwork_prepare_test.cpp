// The catalogue cache and the preparation of artwork rows on a temporary
// artwork folder and library.
#include "server/artwork/artwork_prepare.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "server/artwork/remote_artwork.h"
#include "server/testing/artwork_cache.h"
#include "storage/file_uri.h"

namespace orvane::server {

using artwork::artworkFileExtension;
using artwork::artworkSource;
using artwork::artworkSourceLabel;
using artwork::artworkStoreURI;
using artwork::artworkURIInPersistentCache;
using artwork::kArtworkByteLimit;
using artwork::markArtworkMaterialized;
using artwork::prepareArtwork;
using artwork::prepareMaterializedArtwork;
using artwork::writeCatalogArtwork;

namespace {

namespace fs = std::filesystem;

// These tests run the pure naming rules over tables, then work on files in a temporary folder: the
// fixture's root_ is the artwork cache and base_ holds the media and "elsewhere" folders beside
// it. Pictures are written first, so the digest of the returned bytes predicts the cache file's
// name. The row tests pass the fixture's hash_ to the preparation functions, and one swaps its
// remote callback to see what is fetched. The last test marks a stored row twice to compare a real
// change with a repeat.
class ArtworkPrepareTest : public testing::ArtworkCacheTest {};

// These rules depend on their string arguments alone, so a plain TEST without the cache fixture is
// enough.
TEST(ArtworkPrepareRules, ExtensionsSourcesLabelsAndStoreURIs) {
  struct ExtCase {
    std::string origin, want;
  };
  // The extension is lower-cased and comes from the last path segment, with the query cut off
  // first. So "a.webp?name=b.png" gives ".webp", and the dot in "a.b/c" belongs to a folder and
  // gives the ".jpg" fallback. ".svg" falls back as well, because only listed picture extensions
  // are kept.
  const std::vector<ExtCase> exts = {
      {"file:///m/Cover.JPEG", ".jpeg"},
      {"file:///m/cover", ".jpg"},
      {"/m/a.PNG", ".png"},
      {"C:\\m\\a.gif", ".gif"},
      {"https://x.example/a.b/c", ".jpg"},
      {"https://x.example/a.webp?name=b.png", ".webp"},
      {"/m/folder.tbn", ".tbn"},
      {"/m/a.svg", ".jpg"},
      {"", ".jpg"},
  };
  for (const auto& c : exts) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(artworkFileExtension(c.origin), c.want);
  }

  struct SourceCase {
    std::string uri, provider, source, label;
  };
  // Source and label are decided separately. A named provider wins over the host, and one without
  // a label of its own, such as "musicbrainz", is shown as it is. The "nfo" row keeps "nfo" as its
  // source, yet its label is "Local artwork". The tmdb host is not among the recognised services,
  // so with a blank provider it ends at "enrich".
  const std::vector<SourceCase> sources = {
      {"https://e-cdns-images.dzcdn.net/images/a.jpg", "enrich", "deezer", "Deezer"},
      {"https://img.example/a.jpg", "musicbrainz", "musicbrainz", "musicbrainz"},
      {"https://assets.fanart.tv/a.jpg", "", "fanarttv", "fanart.tv"},
      {"https://upload.wikimedia.org/a.jpg", " enrich ", "wikimedia", "Wikimedia Commons"},
      {"https://r2.theaudiodb.com/a.jpg", "", "theaudiodb", "TheAudioDB"},
      {"https://i.discogs.com/a.jpg", "", "discogs", "Discogs"},
      {"https://lastfm.freetls.fastly.net/a.jpg", "", "lastfm", "Last.fm"},
      {"https://coverartarchive.org/a.jpg", "", "coverartarchive", "Cover Art Archive"},
      {"file:///m/a.jpg", "", "local", "Local artwork"},
      {"/m/a.jpg", "enrich", "local", "Local artwork"},
      {"https://image.tmdb.org/a.jpg", "", "enrich", "Enrichment"},
      {"https://image.tmdb.org/a.jpg", "  tmdb ", "tmdb", "tmdb"},
      {"file:///m/a.nfo.jpg", "nfo", "nfo", "Local artwork"},
  };
  // Both functions get the untrimmed provider, so " enrich " must still count as "enrich" and "
  // tmdb " must come out as "tmdb".
  for (const auto& c : sources) {
    SCOPED_TRACE(c.uri + " | " + c.provider);
    EXPECT_EQ(artworkSource(c.uri, c.provider), c.source);
    EXPECT_EQ(artworkSourceLabel(c.uri, c.provider), c.label);
  }

  struct StoreCase {
    std::string path;
    std::optional<std::string> want;
  };
  const std::vector<StoreCase> stores = {
      {"  /m/a b.jpg ", storage::FileURI("/m/a b.jpg")},
      {"file:///m/a.jpg", "file:///m/a.jpg"},
      {"smb://nas/share/a.jpg", "smb://nas/share/a.jpg"},
      {" https://image.tmdb.org/a.jpg", "https://image.tmdb.org/a.jpg"},
      {"relative/a.jpg", std::nullopt},
      {"HTTP://image.tmdb.org/a.jpg", std::nullopt},
      {"ftp://host/a.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : stores) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(artworkStoreURI(c.path), c.want);
  }
}

// The same bytes are written under several origins: the digest stays the same while the extension
// follows the origin.
TEST_F(ArtworkPrepareTest, CatalogueFilesAreNamedByTheirBytes) {
  // The helper writes PNG data under a ".JPEG" name, so the expected ".jpeg" shows that the
  // extension comes from the origin and not from the contents.
  const std::string bytes = png(base_ + "/media/Cover.JPEG");
  const std::string digest = base::HexLower(base::Sha256(bytes));
  auto path = writeCatalogArtwork(root_, bytes, storage::FileURI(base_ + "/media/Cover.JPEG"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, root_ + "/catalog/" + digest + ".jpeg");
  EXPECT_EQ(testing::cacheTestBytes(*path), bytes);
  // Masking with perms::all leaves the whole mode to compare, so both folders must be exactly
  // 0700, with nothing for group or others.
  EXPECT_EQ(fs::status(root_ + "/catalog").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
  // An origin without extension, and one already written.
  EXPECT_EQ(writeCatalogArtwork(root_, bytes, "/elsewhere/cover"),
            root_ + "/catalog/" + digest + ".jpg");
  // Filler of the picture's length is planted under the expected name. If the function wrote the
  // file again, the filler would be gone, so its survival proves that the existing file was
  // reused.
  testing::writeCacheTestFile(root_ + "/catalog/" + digest + ".png",
                              std::string(bytes.size(), 'z'));
  EXPECT_EQ(writeCatalogArtwork(root_, bytes, "/m/x.png"), root_ + "/catalog/" + digest + ".png");
  EXPECT_EQ(testing::cacheTestBytes(root_ + "/catalog/" + digest + ".png"),
            std::string(bytes.size(), 'z'));

  // Zero bytes after the image data leave the header intact, so this stays an acceptable picture
  // while reaching the limit to the byte.
  std::string exact = bytes;
  exact.resize(static_cast<std::size_t>(kArtworkByteLimit), '\0');
  struct Case {
    std::string name;
    std::string root, bytes;
    bool ok;
  };
  // The cases sit on both sides of the size limit and then try content without an acceptable
  // header. The declared PNG is small in bytes but claims 30000 x 30000 = 900,000,000 pixels, so
  // the size limit alone would let it pass.
  const std::vector<Case> cases = {
      {"exactly the limit", root_, exact, true},
      {"one byte over", root_, exact + '\0', false},
      {"empty", root_, "", false},
      {"svg", root_, "<svg xmlns='http://www.w3.org/2000/svg'/>", false},
      {"html", root_, "<!DOCTYPE html><html></html>", false},
      {"declares 900 MP", root_, testing::declaredPNG(30000, 30000), false},
      {"no cache root", "", bytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeCatalogArtwork(c.root, c.bytes, "/m/a.png").has_value(), c.ok);
  }
  for (const std::string& name : cacheFiles("catalog")) {
    EXPECT_FALSE(name.starts_with("art-")) << name;
  }
  // The four files are the first picture as .jpeg, .jpg and .png, and the padded picture, which
  // has a digest of its own. A refused case that left anything behind would raise the count.
  EXPECT_EQ(cacheFiles("catalog").size(), 4u);
}

// Containment has to be judged on resolved paths, so links are laid in both directions across the
// cache's border.
TEST_F(ArtworkPrepareTest, WhatLiesInThePersistentCache) {
  fs::create_directories(root_ + "/catalog");
  testing::writeCacheTestFile(root_ + "/catalog/a.png", "x");
  testing::writeCacheTestFile(base_ + "/elsewhere/b.png", "x");
  // This link has a name inside the cache but a target outside it, while the next one is a way
  // into the cache from outside. Comparing path text would get both wrong.
  fs::create_symlink(base_ + "/elsewhere/b.png", root_ + "/catalog/link.png");
  fs::create_symlink(root_, base_ + "/elsewhere/root-link");
  struct Case {
    std::string uri;
    bool want;
  };
  // The missing file counts as inside because its folder does, so a true result does not prove
  // that the file exists. The "/../" path begins with the root's text but resolves to a place
  // outside it.
  const std::vector<Case> cases = {
      {storage::FileURI(root_ + "/catalog/a.png"), true},
      {root_ + "/catalog/a.png", true},
      {storage::FileURI(root_ + "/catalog/missing.png"), true},
      {storage::FileURI(base_ + "/elsewhere/root-link/catalog/a.png"), true},
      {storage::FileURI(root_ + "/catalog/link.png"), false},
      {storage::FileURI(root_ + "/../elsewhere/b.png"), false},
      {storage::FileURI(base_ + "/elsewhere/b.png"), false},
      {"https://image.tmdb.org/a.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(artworkURIInPersistentCache(root_, c.uri), c.want);
  }
  EXPECT_FALSE(artworkURIInPersistentCache("", storage::FileURI(root_ + "/catalog/a.png")));
}

// Preparing a link copies nothing: the row's URI stays at the picture, and materialised depends on
// where that picture lies.
TEST_F(ArtworkPrepareTest, PreparedRowsAsLinks) {
  png(base_ + "/media/poster.png", 20, 10);
  fs::create_directories(root_ + "/catalog");
  png(root_ + "/catalog/cached.png");
  testing::writeCacheTestFile(base_ + "/media/broken.png", "not a picture");
  const std::string entity = addEntity("Alien");

  // The path is bare and the texts carry spaces, so the row shows both the conversion to a file
  // URI and the trimming.
  const enrich::Art local{.kind = "poster",
                          .path = base_ + "/media/poster.png",
                          .caption = " Teaser ",
                          .author = " Studio "};
  auto row = prepareArtwork(hash_, ctx_, entity, "", local);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->entityId, entity);
  EXPECT_EQ(row->uri, storage::FileURI(base_ + "/media/poster.png"));
  EXPECT_EQ(row->sourceUri, row->uri);
  EXPECT_EQ(row->source, "local");
  EXPECT_EQ(row->sourceLabel, "Local artwork");
  EXPECT_EQ(row->caption, "Teaser");
  EXPECT_EQ(row->author, "Studio");
  EXPECT_EQ(row->width, 20);
  // The hash is text of 16 characters; the broken picture below has an empty one instead.
  EXPECT_EQ(row->perceptualHash.size(), 16u);
  EXPECT_FALSE(row->materialized);  // hashed, but outside the cache

  auto cached = prepareArtwork(hash_, ctx_, entity, "",
                               {.kind = "cover", .path = root_ + "/catalog/cached.png"});
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->materialized);

  // An undecodable picture still gives its row, unhashed and not
  // materialised; a relative path gives none.
  auto broken = prepareArtwork(hash_, ctx_, entity, "nfo",
                               {.kind = "poster", .path = base_ + "/media/broken.png"});
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->perceptualHash, "");
  EXPECT_FALSE(broken->materialized);
  EXPECT_FALSE(prepareArtwork(hash_, ctx_, entity, "", {.path = "media/poster.png"}));
}

// Materialising gives the row two locations: uri is the cached copy and sourceUri is where the
// picture came from.
TEST_F(ArtworkPrepareTest, MaterializedRowsCopyTheirBytes) {
  const std::string bytes = png(base_ + "/media/front.png", 30, 20);
  const std::string digest = base::HexLower(base::Sha256(bytes));
  const std::string first = addEntity("Alien");
  const std::string second = addEntity("Aliens");
  // The kind is left empty to show that the row falls back to "poster".
  const enrich::Art candidate{.kind = "", .path = storage::FileURI(base_ + "/media/front.png")};

  // Two entities use one picture. The cache name depends on the bytes and the extension only, so
  // both rows must share a single file.
  auto a = prepareMaterializedArtwork(hash_, ctx_, first, "", candidate);
  auto b = prepareMaterializedArtwork(hash_, ctx_, second, "", candidate);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->uri, root_ + "/catalog/" + digest + ".png");
  EXPECT_EQ(b->uri, a->uri);  // one file for both
  EXPECT_EQ(a->sourceUri, candidate.path);
  EXPECT_EQ(a->kind, "poster");
  EXPECT_EQ(a->width, 30);
  EXPECT_TRUE(a->materialized);
  EXPECT_EQ(cacheFiles("catalog"), std::vector<std::string>{digest + ".png"});

  // A remote picture goes through the remote fetch and keeps its link as
  // source.
  png(base_ + "/elsewhere/fetched.png");
  std::vector<std::string> fetched;
  // The stub replaces the network fetch and records each URI it is asked for. Its file lies
  // outside "catalog", which shows that the row takes the path the callback returns without
  // copying it again.
  hash_.cacheRemoteArtwork = [&](const base::Context&, std::string_view uri) {
    fetched.emplace_back(uri);
    return std::optional<std::string>(base_ + "/elsewhere/fetched.png");
  };
  auto remote = prepareMaterializedArtwork(hash_, ctx_, first, "enrich",
                                           {.path = "https://assets.fanart.tv/fanart/a.png"});
  ASSERT_TRUE(remote);
  EXPECT_EQ(fetched, std::vector<std::string>{"https://assets.fanart.tv/fanart/a.png"});
  EXPECT_EQ(remote->uri, base_ + "/elsewhere/fetched.png");
  EXPECT_EQ(remote->sourceUri, "https://assets.fanart.tv/fanart/a.png");
  EXPECT_EQ(remote->source, "fanarttv");

  // These files are valid pictures of the limit and of one byte more, so size alone decides
  // between them.
  paddedPNG(base_ + "/media/exact.png", static_cast<std::size_t>(kArtworkByteLimit));
  paddedPNG(base_ + "/media/over.png", static_cast<std::size_t>(kArtworkByteLimit) + 1);
  // This picture is as valid as those under "media", so its refusal below comes from its folder.
  // The rule concerns the candidate's path: the stub's file in the same folder was accepted above.
  png(base_ + "/elsewhere/outside.png");
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {base_ + "/media/exact.png", true},
      {base_ + "/media/over.png", false},
      {base_ + "/elsewhere/outside.png", false},
      {base_ + "/media/missing.png", false},
      {"media/front.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(prepareMaterializedArtwork(hash_, ctx_, first, "", {.path = c.path}).has_value(),
              c.ok);
  }
  // Without a callback a remote candidate cannot be fetched, and the result must be empty rather
  // than a call through an empty function.
  hash_.cacheRemoteArtwork = nullptr;
  EXPECT_FALSE(
      prepareMaterializedArtwork(hash_, ctx_, first, "", {.path = "https://image.tmdb.org/a.png"}));
}

// Renditions are named by the row's id, not by the picture, so they would go on showing the old
// picture if a change left them in place.
TEST_F(ArtworkPrepareTest, AChangedPictureLosesItsRenditions) {
  const std::string entity = addEntity("Alien");
  png(base_ + "/media/a.png");
  core::Artwork row =
      addArtwork(entity, storage::FileURI(base_ + "/media/a.png"), "poster", "local");
  fs::create_directories(root_ + "/thumbs");
  // The formats are mixed on purpose: deletion has to try both extensions for each width, whatever
  // transparency the new hash reports.
  const std::vector<std::string> renditions = {row.id + "-w160.jpg", row.id + "-w320.png",
                                               row.id + "-w640.jpg"};
  auto makeRenditions = [&] {
    for (const auto& name : renditions) testing::writeCacheTestFile(root_ + "/thumbs/" + name, "t");
    // This file belongs to another id and must outlive the deletion, which may touch only the
    // marked row's names.
    testing::writeCacheTestFile(root_ + "/thumbs/other-w160.jpg", "t");
  };
  makeRenditions();
  const artphash::HashResult hash{.text = "00ff00ff00ff00ff", .width = 16, .height = 16};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. The URI
  // moves from the media file to the cache path, which is the change that triggers the deletion.
  ASSERT_FALSE(markArtworkMaterialized(*store_, root_, ctx_, row, root_ + "/catalog/x.png", hash));
  EXPECT_EQ(cacheFiles("thumbs"), std::vector<std::string>{"other-w160.jpg"});

  // Marked again with the same location and hash, the renditions stay.
  row = artworkOf(entity).front();
  // The row was read back first, so it now holds the stored URI and hash. With the earlier copy
  // the call would look like another change.
  makeRenditions();
  ASSERT_FALSE(markArtworkMaterialized(*store_, root_, ctx_, row, row.uri, hash));
  // Three renditions and the other row's file make four.
  EXPECT_EQ(cacheFiles("thumbs").size(), 4u);
}

}  // namespace
}  // namespace orvane::server
