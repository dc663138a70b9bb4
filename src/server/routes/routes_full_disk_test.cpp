// The write routes on a catalogue whose disk is full: every write answers
// an error and leaves nothing behind, as a read and a restart show, and
// /api/health names the failing catalogue writes; once space returns the
// same writes answer success and are stored, and health is ok again.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/testing/full_disk.h"
#include "core/catalog.h"
#include "graph/catalog/catalog.h"
#include "graph/collections/collections.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/playstate/playstate.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {

using http::Handler;

namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;

// One write route, the read that shows what it stored, and the text that
// read holds exactly when the write is stored (a removal: while the removed
// row is still there).
struct WriteCase {
  std::string name;
  std::string method, target, body;
  std::string read;
  // Must not occur in the read before the write is made; the test asserts this for each case.
  std::string marker;
  // Turns the meaning of the marker round in stored(): the write counts as stored once the marker
  // is gone.
  bool removes = false;
};

// Owns the disk that can be filled, the store and the server on top of it. open() and close() can
// be repeated over the same library.db, which is how the test restarts the server while the data
// stays.
class FullDiskRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path()).string();
    // The folder that the test's libraries point to.
    fs::create_directories(base_ + "/Music");
    // Before the catalogue opens: its connections then write through the disk.
    disk_ = std::make_unique<base::sqlite::testing::FullDisk>(base_);
    registry_.Register(std::make_shared<testing::FakeMode>("music", "Music"));
    local_ = storage::NewLocal(nullptr);
    // The resolver is given a plain pointer; local_ is declared before it and is therefore
    // destroyed after it.
    resolver_ = storage::NewResolver({local_.get()});
    // An ASSERT inside open() only leaves open() itself; the wrapper makes its failure end SetUp
    // too.
    ASSERT_NO_FATAL_FAILURE(open());
  }

  void TearDown() override {
    // Comes first so that closing has room to write, also when a failed assertion left the test
    // with the disk still full.
    disk_->Free();
    close();
  }

  void open() {
    auto store = graph::OpenTestStore(base_ + "/library.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // The server gets plain pointers to the store, the registry and the resolver, so these must
    // outlive it.
    server_ = New(store_.get(), &registry_, &resolver_, nullptr, "test");
    // Only the requests write: no scheduled task writes while the disk is full.
    LibraryScanTestPeer::stopScheduledTasks(*server_);
    handler_ = testing::AsConsole(server_->Handler());
  }

  void close() {
    // The server goes before the store it points to.
    server_.reset();
    // Close returns an error value that is false on success. store_ is null when open() failed,
    // and then there is nothing to close.
    if (store_) EXPECT_FALSE(store_->Close());
    store_.reset();
  }

  ResponseRecorder call(const std::string& method, const std::string& target,
                        std::string body = "") {
    ResponseRecorder w;
    auto r = MakeRequest(method.c_str(), target, std::move(body));
    handler_(w, r);
    return w;
  }

  // Whether the case's read shows its write stored.
  bool stored(const WriteCase& c) {
    auto w = call("GET", c.read);
    // Expected on a full disk as well: reads have to go on working while writes are refused.
    EXPECT_EQ(w.code(), 200) << c.read << ": " << w.body();
    const bool present = w.body().find(c.marker) != std::string::npos;
    return c.removes ? !present : present;
  }

  // What /api/health says: "ok", or the message of its failing check.
  std::string health() {
    auto w = call("GET", "/api/health");
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::ParseJson(w.body());
    // An answer of an unexpected shape is returned whole, here and below, so the caller's
    // comparison fails and prints it.
    if (!v || !v->is_object()) return w.body();
    const base::JsonObject& o = v->as_object();
    // A healthy answer that still lists checks is unexpected too, and does not count as "ok".
    if (o.at("ok").as_bool()) return o.contains("checks") ? w.body() : "ok";
    if (!o.contains("checks")) return w.body();
    const base::JsonObject& check = o.at("checks").as_array().at(0).as_object();
    if (check.at("name").as_string() != "catalogue_writes" || check.at("ok").as_bool()) {
      return w.body();
    }
    return std::string(check.at("message").as_string());
  }

  // The id of what a POST to target with body created.
  std::string created(const std::string& target, const std::string& body) {
    // A failed creation is recorded but does not stop the test; the id is then empty.
    auto w = call("POST", target, body);
    EXPECT_EQ(w.code(), 201) << target << ": " << w.body();
    auto v = base::ParseJson(w.body());
    if (!v || !v->is_object() || !v->as_object().contains("id")) return "";
    return std::string(v->at("id").as_string());
  }

  std::string entity(const std::string& type, const std::string& name) {
    // The mode is the part of the type before the dot: "movies.movie" gives "movies" and
    // "music.album" gives "music". A type without a dot would be used whole.
    auto id = store_->catalog().UpsertEntity(
        core::Entity{.type = type, .canonicalName = name, .modeId = type.substr(0, type.find('.'))});
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Written straight to the store, not through the route, because the routes are what is being
  // tested.
  std::string library(const std::string& name) {
    core::Library lib{.name = name, .modeId = "music", .type = "music"};
    lib.folders = {core::LibraryFolder{.uri = storage::FileURI(base_ + "/Music")}};
    auto created = store_->libraries().CreateLibrary(ctx_, lib);
    EXPECT_TRUE(created) << created.error().message();
    return created ? created->id : "";
  }

  const base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::string base_;
  std::unique_ptr<base::sqlite::testing::FullDisk> disk_;
  modes::Registry registry_;
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<Server> server_;
  Handler handler_;
};

// Takes the same requests through three stages: each is refused while the disk is full, then each
// succeeds with space back, and finally the reads are repeated after a restart.
TEST_F(FullDiskRoutesTest, WritesOnAFullDiskAnswerAnErrorAndStoreNothing) {
  // What the writes act on, stored while there is room.
  const std::string film = entity("movies.movie", "Heat");
  const std::string seen = entity("movies.movie", "Ronin");
  const std::string liked = entity("movies.movie", "Alien");
  const std::string resumed = entity("movies.movie", "Brazil");
  const std::string album = entity("music.album", "Blue");
  const std::string kept = library("Kept Library");
  const std::string doomed = library("Doomed Library");
  // Gives the case that removes a favourite something to remove.
  ASSERT_FALSE(store_->playState().AddFavorite(ctx_, "", liked));
  // Position 21 is the marker of the case that removes this progress; the case that stores
  // progress uses 37 on another film.
  auto progress = call("PUT", "/api/progress/" + resumed, R"({"positionSec":21,"durationSec":90})");
  ASSERT_EQ(progress.code(), 200) << progress.body();
  // The "Doomed" rows are there to be deleted; the others are changed or added to.
  const std::string rainy = created("/api/collections", R"({"name":"Rainy Day"})");
  const std::string doomedCollection = created("/api/collections", R"({"name":"Doomed Day"})");
  const std::string sam = created("/api/users", R"({"displayName":"Sam"})");
  const std::string kim = created("/api/users", R"({"displayName":"Kim"})");
  const std::string lee = created("/api/users", R"({"displayName":"Lee"})");

  // A piece of JSON shared by the creating and the renaming case, with the folder's URI as the
  // only element of the array.
  const std::string folders = R"("folders":[")" + storage::FileURI(base_ + "/Music") + R"("])";
  // Cases may share a row only if their reads do not clash: film is used for progress, a favourite
  // and a collection item, each read through another route. A new name must not be part of the old
  // one; "Kimberly" is not found in "Kim", so the rename can be told apart.
  const std::vector<WriteCase> cases = {
      {"progress", "PUT", "/api/progress/" + film, R"({"positionSec":37,"durationSec":100})",
       "/api/progress/" + film, R"("positionSec":37)"},
      {"progress removed", "DELETE", "/api/progress/" + resumed, "", "/api/progress/" + resumed,
       R"("positionSec":21)", true},
      {"watched", "POST", "/api/entities/" + seen + "/watched", R"({"watched":true})",
       "/api/progress/" + seen, R"("completed":true)"},
      {"favourite", "POST", "/api/favorites/" + film, "", "/api/favorites", film},
      {"favourite removed", "DELETE", "/api/favorites/" + liked, "", "/api/favorites", liked,
       true},
      {"listen later", "POST", "/api/listen-later/" + album, "", "/api/listen-later", album},
      {"library created", "POST", "/api/libraries",
       R"({"name":"New Library","modeId":"music","type":"music",)" + folders + "}",
       "/api/libraries", "New Library"},
      {"library renamed", "PUT", "/api/libraries/" + kept,
       R"({"name":"Renamed Library",)" + folders + "}", "/api/libraries", "Renamed Library"},
      {"library deleted", "DELETE", "/api/libraries/" + doomed, "", "/api/libraries",
       "Doomed Library", true},
      {"collection created", "POST", "/api/collections", R"({"name":"Road Trip"})",
       "/api/collections", "Road Trip"},
      {"collection item", "POST", "/api/collections/" + rainy + "/items",
       R"({"entityId":")" + film + R"("})", "/api/collections/" + rainy, film},
      {"collection deleted", "DELETE", "/api/collections/" + doomedCollection, "",
       "/api/collections", "Doomed Day", true},
      {"settings", "PUT", "/api/settings", R"({"metadataMaintenance":{"batchSize":77}})",
       "/api/settings", R"("batchSize":77)"},
      {"remote access", "PUT", "/api/remote-access", R"({"enabled":false})",
       "/api/remote-access", R"("enabled":false)"},
      {"user", "POST", "/api/users", R"({"displayName":"Robin"})", "/api/users", "Robin"},
      {"user renamed", "PATCH", "/api/users/" + kim, R"({"displayName":"Kimberly"})",
       "/api/users", "Kimberly"},
      {"user deleted", "DELETE", "/api/users/" + lee, "", "/api/users", lee, true},
      {"user grants", "PUT", "/api/users/" + sam + "/grants",
       R"({"grants":[{"libraryId":")" + kept + R"(","canView":true}]})",
       "/api/users/" + sam + "/grants", kept},
      {"invitation", "POST", "/api/invitations",
       R"({"hintEmail":"ann@example.com","grants":[{"libraryId":")" + kept + R"("}]})",
       "/api/invitations", "ann@example.com"},
      {"profile", "POST", "/api/profiles", R"({"name":"Kids"})", "/api/profiles", "Kids"},
  };

  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a marker that was there from the start would let the later success pass prove
    // nothing.
    ASSERT_FALSE(stored(c)) << "the fixture already holds the write";
    store_->storageHealth().NoteWritten();  // the previous case's refusal is over
    disk_->Fill();
    auto w = call(c.method, c.target, c.body);
    // A 4xx would mean that the request itself was refused, which also stores nothing but says
    // nothing about the disk.
    EXPECT_GE(w.code(), 500) << w.body();
    EXPECT_FALSE(stored(c)) << "the refused write shows in the read";
    // Asked while the disk is still full, right after the refused write.
    EXPECT_EQ(health(), "catalogue writes fail: database or disk is full");
    // Gives the space back for the next case. When an assertion leaves the loop early, TearDown
    // does it.
    disk_->Free();
  }
  // Shows that the disk really turned writes away, so the errors above did not all come from
  // somewhere else.
  EXPECT_GT(disk_->refused(), 0);

  // The same requests in the same order, now with room. Their success shows that they were well
  // formed, so the refusals above were not due to their content.
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(c.method, c.target, c.body);
    EXPECT_GE(w.code(), 200) << w.body();
    EXPECT_LT(w.code(), 300) << w.body();
    EXPECT_TRUE(stored(c));
    EXPECT_EQ(health(), "ok") << "a stored write ends the fault";
  }

  // After a restart every write that answered success is there.
  close();
  // A new store and a new server over the same file, so nothing held in memory by the old ones can
  // answer these reads.
  ASSERT_NO_FATAL_FAILURE(open());
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(stored(c));
  }
}

}  // namespace
}  // namespace orvane::server
