// Shared fixture of the browse-index, snapshot and version-set tests: a real
// catalogue on a temporary file, access to the browse index's private
// operations, and helpers that write catalogue rows with plain SQL and read
// the index back.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/browse/browse_index.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "graph/store_test_peer.h"
#include "testsupport/wait_until.h"

namespace orvane::graph {

// Test-only access to the private state of the browse index and, through
// StoreTestPeer, of the store that owns it.
class BrowseIndexTestPeer {
 public:
  // Returned by reference, so a test can set the flag as well as read it.
  static std::atomic<bool>& ready(Store& s) { return s.browse().hydrateIndexReady_; }
  static std::atomic<bool>& backfillActive(Store& s) {
    return s.browse().hydrateIndexBackfillActive_;
  }
  static WriterLock& writerLock(Store& s) { return StoreTestPeer::writerLock(s); }
  static bool closed(Store& s) { return StoreTestPeer::closed(s); }
  static void startBackfill(Store& s) { s.browse().startHydrateIndexBackfill(); }
  static base::Error migrate(Store& s) { return StoreTestPeer::migrate(s); }
  static base::Result<bool> readyFromDB(Store& s, const base::Context& ctx) {
    return s.browse().hydrateIndexReadyFromDB(ctx);
  }
  static base::Error refreshIDs(Store& s, const base::Context& ctx,
                                const std::vector<std::string>& ids, std::string_view updatedAt,
                                bool serialized) {
    return s.browse().refreshHydrateIndexIDsWithUpdatedAt(ctx, ids, updatedAt, serialized);
  }
  // Calls the browse index's own member function, not the free function of the same name, which
  // takes the Store.
  static base::Result<std::optional<VersionSetDetail>> versionSetByID(Store& s,
                                                                      const base::Context& ctx,
                                                                      std::string_view id) {
    return s.browse().versionSetByID(ctx, id);
  }
};

// Gives each test its own database file and store. The row helpers write plain SQL through the
// store's pool, so a test controls exactly which catalogue rows exist.
class BrowseIndexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh identifier keeps tests that run at the same time out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("orvane-browse-" + base::NewID());
    std::filesystem::create_directories(dir_);
    open();
    // Both libraries exist before any helper runs, since file() puts its rows in lib1 unless told
    // otherwise.
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('lib1','Music','music','music','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z'),"
        "('lib2','Films','movies','movies','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  }

  void TearDown() override {
    // The store is closed and destroyed before its directory is removed, so the database is no
    // longer in use when its file goes. The check covers a test whose store never opened, and a
    // close error is dropped because the data is discarded anyway.
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string path() const { return (dir_ / "library.db").string(); }

  // Kept apart from SetUp so that reopen() can open the same path again with its rows still in
  // place.
  void open() {
    auto s = OpenTestStore(path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // The order matters: the backfill must have ended before the store closes, and the old store
  // must be gone before the file is opened again. References taken earlier from store() or db()
  // are invalid afterwards.
  void reopen() {
    waitForBackfill();
    ASSERT_FALSE(store_->Close());
    store_.reset();
    open();
  }
  // Waits until no backfill task runs.
  void waitForBackfill() {
    // Checks every 5 ms and gives up after 120 s. It shows only that no backfill is active, not
    // that the index is ready.
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return !BrowseIndexTestPeer::backfillActive(*store_).load(); },
                               std::chrono::seconds(120), std::chrono::milliseconds(5)))
        << "the browse-index backfill still ran after 120 s";
  }

  Store& store() { return *store_; }
  base::sqlite::Pool& db() { return store_->DB(); }
  const base::Context& ctx() const { return ctx_; }

  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    // A failed ASSERT leaves only this helper; the test is marked as failed but its body continues
    // with the next statement.
    auto res = db().Exec(ctx_, q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }

  // Each row of a query, its columns joined by "|" (NULL as "NULL").
  std::vector<std::string> rows(std::string_view q, const base::sqlite::Args& args = {}) {
    std::vector<std::string> out;
    // Rows gathered before an error are still returned, with the error recorded as a failure. A
    // row of 1, NULL and "x" becomes "1|NULL|x", so a stored text "NULL" looks the same as a real
    // NULL.
    base::Error err = db().Query(ctx_, q, args, [&](const base::sqlite::Row& row) {
      std::string line;
      for (int i = 0; i < row.ColumnCount(); ++i) {
        if (i) line += "|";
        line += row.IsNull(i) ? "NULL" : row.Text(i);
      }
      out.push_back(std::move(line));
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }
  std::string one(std::string_view q, const base::sqlite::Args& args = {}) {
    auto r = rows(q, args);
    // The marker tells a missing row from a row whose text is empty. Of several rows only the
    // first counts, so the query should fix the order where that matters.
    return r.empty() ? "<no row>" : r.front();
  }

  void entity(const std::string& id, const std::string& type, const std::string& name,
              const std::string& attrs = "{}", const std::string& sortName = "",
              const std::string& mode = "") {
    // The mode defaults to the type up to its first dot: "music.track" gives "music". In a type
    // without a dot find returns npos, and substr then takes the whole text.
    std::string m = mode.empty() ? type.substr(0, type.find('.')) : mode;
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?,?,?,?,?,?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, type, name, sortName.empty() ? name : sortName, m, attrs});
  }
  // The extension is stored as given and also appended after a dot: "f-t1" with the default yields
  // the path "/m/f-t1.flac".
  void file(const std::string& id, const std::string& status = "scanned",
            const std::string& library = "lib1", const std::string& ext = "flac") {
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
        "VALUES(?,?,?,?,100,?,?)",
        {id, library, "file:///m/" + id + "." + ext, "/m/" + id + "." + ext, ext, status});
  }
  void link(const std::string& fileId, const std::string& entityId, const std::string& role = "") {
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,?)",
         {fileId, entityId, role});
  }
  void rel(const std::string& from, const std::string& to, const std::string& type,
           const std::string& role = "", const std::string& source = "scan") {
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
        "created_at) VALUES(?,?,?,?,?,?,'2024-01-01T00:00:00Z')",
        {from + ">" + type + ">" + to + ">" + role, from, to, type, role, source});
  }
  // A track with a live file on an album by an artist (album artist by
  // scan), the relationships the scan writes.
  void musicAlbum(const std::string& album, const std::string& artist,
                  const std::vector<std::string>& tracks) {
    // The artist is not created here; the caller adds that entity itself, as the relationship
    // below points to it.
    entity(album, "music.album", album);
    rel(album, artist, "music.by", "album_artist", "scan");
    for (const auto& t : tracks) {
      // The JSON is joined from raw text, so identifiers must not contain quotes or backslashes.
      // For t1 it reads {"albumId":"A1","artistId":"artist"}.
      entity(t, "music.track", t, R"({"albumId":")" + album + R"(","artistId":")" + artist + "\"}");
      // The file identifier is always "f-" and the track's, so t1 gets f-t1; tests rely on this to
      // name the files.
      file("f-" + t);
      link("f-" + t, t);
      // The link is stored in both directions, album to track and track to album.
      rel(album, t, "music.has_track");
      rel(t, album, "music.on");
    }
  }

  // The identifiers of the index rows, sorted.
  std::vector<std::string> indexIDs() { return rows("SELECT id FROM hydrate_index ORDER BY id"); }
  bool hasRow(const std::string& id) {
    return one("SELECT COUNT(*) FROM hydrate_index WHERE id=?", {id}) == "1";
  }
  int64_t revision() {
    // The singleton row must exist: for the "<no row>" marker std::stoll throws instead of
    // returning a number.
    return std::stoll(one("SELECT revision FROM hydrate_revision WHERE singleton=1"));
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace orvane::graph
