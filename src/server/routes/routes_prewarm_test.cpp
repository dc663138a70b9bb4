/*
 * Drives the prewarm endpoint through a whole server's handler and checks what the background task
 * reports, since the answer itself carries only a status. The fixture builds a server over one
 * library and adds film entities with or without a file; the test posts requests, waits for the
 * diagnostic event and compares its byte counts. The shutdown has to come before the final count,
 * because it joins the tasks that could still add an event.
 */
#include "server/routes/routes_prewarm.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "graph/catalog/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using live::StreamEvent;

namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;

class PrewarmRouteTest : public testing::OneLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openLibrary("movies", "Films", "Films", "films"));
    server_ = New(store_.get(), &registry_, &resolver_, nullptr, "test");
    handler_ = testing::AsConsole(server_->Handler());
  }

  // A film entity; with size >= 0 also a file of that many bytes.
  std::pair<std::string, std::string> addFilm(const std::string& name, int64_t size) {
    core::Entity e;
    e.type = "movies.movie";
    e.canonicalName = name;
    e.modeId = "movies";
    auto id = store_->catalog().UpsertEntity(e);
    EXPECT_TRUE(id) << id.error().message();
    if (size < 0) return {*id, ""};
    const std::string path = base_ + "/films/" + name + ".mkv";
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the catalogue learns of the file.
    std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'x');
    core::File f;
    f.libraryId = libraryId_;
    f.uri = storage::FileURI(path);
    f.path = path;
    f.extension = "mkv";
    f.size = size;
    f.scanStatus = "scanned";
    auto fileId = store_->catalog().UpsertFile(f);
    EXPECT_TRUE(fileId) << fileId.error().message();
    // LinkFileEntity returns an error, so false means the link was stored; without it the film
    // would have no file to resolve.
    EXPECT_FALSE(store_->catalog().LinkFileEntity(*fileId, *id, ""));
    return {*id, *fileId};
  }

  ResponseRecorder prewarm(const std::string& entityId) {
    ResponseRecorder w;
    auto r = MakeRequest("POST", "/api/playback/prewarm/" + entityId, "ignored body");
    handler_(w, r);
    return w;
  }

  std::vector<StreamEvent> prewarmEvents() {
    std::vector<StreamEvent> out;
    for (auto& e : server_->shared().events.diagEvents()) {
      if (e.kind == "playback_prewarm") out.push_back(e);
    }
    return out;
  }
};

TEST_F(PrewarmRouteTest, ReadsTheFilesRegionsInTheBackground) {
  const auto [film, file] = addFilm("Film", 600 << 10);
  const auto [bare, none] = addFilm("No File", -1);
  for (const std::string& id : {film, bare, std::string("no-such-entity")}) {
    SCOPED_TRACE(id);
    auto w = prewarm(id);
    EXPECT_EQ(w.code(), 202);
    EXPECT_EQ(w.body(), "");
  }
  // The read runs after the answer; only the prewarm with a file gets as
  // far as reading (the shutdown joins the others).
  EXPECT_TRUE(testing::WaitUntil([&] { return !prewarmEvents().empty(); }))
      << "the prewarm of the film with a file never read it";
  // Joins the remaining tasks, so that no late event can arrive after the exact count below.
  server_->Shutdown();
  const auto events = prewarmEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.at("entity").as_string(), film);
  EXPECT_EQ(events[0].fields.at("file").as_string(), file);
  EXPECT_EQ(events[0].fields.at("bytes").to_number<int64_t>(), 524288);
  // The tail starts where the head ended, so no byte counts twice: 614400 - 524288 = 90112, less
  // than the full 256 KiB.
  EXPECT_EQ(events[0].fields.at("tailBytes").to_number<int64_t>(), 90112);

  // After the shutdown a request still answers, and starts nothing.
  EXPECT_EQ(prewarm(film).code(), 202);
  // The list can be read at once, without waiting, because a stopped server has no task that could
  // add to it later.
  EXPECT_EQ(prewarmEvents().size(), 1u);
}

}  // namespace
}  // namespace orvane::server
