// The setting of the artwork store tests: a catalogue in a temporary folder
// with one local library over "media", an artwork cache root "artwork", a
// folder "elsewhere" outside both, the readers' context over them, and
// pictures made for the tests (a real PNG, one padded to a size, one that
// only declares a size in its header).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artphash/testing/pictures.h"
#include "base/context.h"
#include "core/catalog.h"
#include "graph/artwork/artworks.h"
#include "graph/catalog/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/artwork/artwork_hashes.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"

namespace orvane::server::testing {

inline std::string cacheTestBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeCacheTestFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The PNG of a picture that declares width by height pixels in its header
// and holds no pixel data worth decoding.
inline std::string declaredPNG(uint32_t width, uint32_t height) {
  auto crc = [](std::string_view data) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](std::string_view type, const std::string& data) {
    const std::string body = std::string(type) + data;
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc(body));
  };
  // 8-bit greyscale, no interlace.
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "") +
         chunk("IEND", "");
}

class ArtworkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(artphash::testing::InitVips("test"), 0);
    base_ = std::filesystem::canonical(tmp_.path()).string();
    for (const char* d : {"media", "elsewhere"})
      std::filesystem::create_directories(base_ + "/" + d);
    root_ = base_ + "/artwork";
    auto store = graph::OpenTestStore(base_ + "/library.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    core::Library lib{.name = "Films",
                      .modeId = "movies",
                      .type = "movies",
                      .folders = {{.uri = storage::FileURI(base_ + "/media")}}};
    auto created = store_->libraries().CreateLibrary(ctx_, lib);
    ASSERT_TRUE(created) << created.error().message();
    hash_.store = store_.get();
    hash_.artworkCacheDir = root_;
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  // A real PNG picture of width by height, written at path and returned.
  std::string png(const std::string& path, int width = 16, int height = 16) {
    artphash::testing::WriteBlackPNG(path, width, height);
    return cacheTestBytes(path);
  }
  // A real PNG padded with zero bytes to size bytes, written at path.
  std::string paddedPNG(const std::string& path, std::size_t size) {
    std::string bytes = png(path);
    bytes.resize(size, '\0');
    writeCacheTestFile(path, bytes);
    return bytes;
  }
  std::string addEntity(const std::string& name) {
    core::Entity e{.type = "movies.movie", .canonicalName = name, .modeId = "movies"};
    auto id = store_->catalog().UpsertEntity(e);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  // Adds the picture and gives the stored row.
  core::Artwork addArtwork(const std::string& entity, const std::string& uri,
                           const std::string& kind, const std::string& source) {
    core::Artwork art{.entityId = entity, .kind = kind, .uri = uri, .source = source};
    EXPECT_FALSE(store_->artworks().AddArtwork(art));
    for (const core::Artwork& row : artworkOf(entity)) {
      if (row.uri == uri) return row;
    }
    ADD_FAILURE() << "no row for " << uri;
    return {};
  }
  std::vector<core::Artwork> artworkOf(const std::string& entity) {
    auto rows = store_->reads().ArtworkFor(ctx_, entity);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<core::Artwork>{};
  }
  // The names of the files in a folder under the cache root.
  std::vector<std::string> cacheFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/" + folder, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  const base::Context ctx_ = base::Context::Background();
  TempDir tmp_;
  std::string base_;
  std::string root_;
  std::unique_ptr<graph::Store> store_;
  artwork::ArtworkHashContext hash_;
};

}  // namespace orvane::server::testing
