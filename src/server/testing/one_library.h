// The setting many route tests start from: a catalogue in a temporary
// folder with one local library, the local storage that reads it, and a
// Server the test builds over them with the options it needs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "base/context.h"
#include "core/catalog.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/file_probes.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/server.h"
#include "server/testing/fake_mode.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server::testing {

class OneLibraryTest : public ::testing::Test {
 protected:
  // Opens the catalogue, registers a fake mode modeId named modeName and
  // creates the library libraryName of that mode over base_/folder (made
  // here, with its parents). Call it under ASSERT_NO_FATAL_FAILURE.
  void openLibrary(const std::string& modeId, const std::string& modeName,
                   const std::string& libraryName, const std::string& folder) {
    base_ = std::filesystem::canonical(tmp_.path()).string();
    std::filesystem::create_directories(base_ + "/" + folder);
    auto store = graph::OpenTestStore(base_ + "/library.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    registry_.Register(std::make_shared<FakeMode>(modeId, modeName));
    local_ = storage::NewLocal(nullptr);
    resolver_ = storage::NewResolver({local_.get()});

    core::Library lib;
    lib.name = libraryName;
    lib.modeId = modeId;
    lib.folders = {core::LibraryFolder{.uri = storage::FileURI(base_ + "/" + folder)}};
    auto created = store_->libraries().CreateLibrary(ctx_, lib);
    ASSERT_TRUE(created) << created.error().message();
    libraryId_ = created->id;
  }

  // An entity of type (its mode the part before the first ".", its name the
  // file's stem) with one scanned file at path in the library; the entity's
  // id, and the file's in *fileId when asked for.
  std::string addEntityWithFile(const std::string& type, const std::string& path,
                                std::string* fileId = nullptr) {
    core::Entity e;
    e.type = type;
    e.modeId = type.substr(0, type.find('.'));
    e.canonicalName = std::filesystem::path(path).stem().string();
    auto id = store_->catalog().UpsertEntity(e);
    EXPECT_TRUE(id) << id.error().message();
    core::File f;
    f.libraryId = libraryId_;
    f.uri = storage::FileURI(path);
    f.path = path;
    f.extension = std::filesystem::path(path).extension().string().substr(1);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) f.size = static_cast<int64_t>(size);
    f.scanStatus = "scanned";
    auto file = store_->catalog().UpsertFile(f);
    EXPECT_TRUE(file) << file.error().message();
    if (!id || !file) return "";
    EXPECT_FALSE(store_->catalog().LinkFileEntity(*file, *id, ""));
    if (fileId != nullptr) *fileId = *file;
    return *id;
  }

  // The stored streams of the 12 s test clip on fileId: H.264 1080p and
  // AC-3 5.1, each durationMs long.
  void storeClipStreams(const std::string& fileId, int64_t durationMs) {
    core::FileStream v{.streamIndex = 0, .streamType = "video", .codec = "h264"};
    v.width = 1920;
    v.height = 1080;
    v.durationMs = durationMs;
    core::FileStream a{.streamIndex = 1, .streamType = "audio", .codec = "ac3"};
    a.channels = 6;
    a.durationMs = durationMs;
    EXPECT_FALSE(store_->fileProbes().ReplaceFileStreams(ctx_, fileId, "ffprobe", {v, a}));
  }

  // The Server goes first: it holds the store and the storage.
  void TearDown() override { server_.reset(); }

  TempDir tmp_;
  std::string base_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  std::string libraryId_;
};

}  // namespace orvane::server::testing
