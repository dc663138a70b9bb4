/*
 * Drives library-scan and metadata-batch writers against a real SQLite catalogue in a temporary
 * directory and checks what ends up committed. A test usually takes a writer from begin(), upserts
 * files and entities, links them or queues work, then ends with Commit or Rollback; committed()
 * reads through the store's read handle, so it sees finished windows but not the open one. The
 * writer commits by itself as file writes pile up, which explains most of the expected numbers: a
 * rollback, or the kill in the crash test, costs the open window and leaves the earlier ones.
 * Other tests change rows behind the writer's back, to show when remembered names, entities and
 * edges must be looked up or written again.
 */
#include "graph/scan/scan_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/queues.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// A function-local static is initialised once even when threads race to it, so the test body and
// the helper threads share one context, and the reference stays valid for the rest of the run.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The arguments fix the path and the size, so calling it twice with the same ones describes an
// unchanged file: musicFile(7) is /music/f7.flac with 1007 bytes each time. The rescan tests
// depend on that. The file's id is left unset; links and jobs use the id that UpsertFile returns.
core::File musicFile(int n, std::string_view prefix = "f") {
  core::File f;
  f.libraryId = "lib1";
  f.path = "/music/" + std::string(prefix) + std::to_string(n) + ".flac";
  f.uri = "file://" + f.path;
  f.size = 1000 + n;
  f.extension = "flac";
  f.detectedType = "audio";
  return f;
}

// A given id is a proposal, not a promise: if an album with a matching name is already known,
// UpsertEntity answers with that album's id. Callers therefore go on with the returned id and not
// with the one they passed.
core::Entity album(std::string name, std::string id = "") {
  core::Entity e;
  e.id = std::move(id);
  e.type = "music.album";
  e.canonicalName = std::move(name);
  e.modeId = "music";
  return e;
}

// Two entities written through w and the scan "music.has_track" edge
// between them (not yet asserted); blank endpoints when a write failed.
core::Relationship scanHasTrackEdge(ScanWriter& w) {
  auto alb = w.UpsertEntity(album("Help!"));
  auto trk = w.UpsertEntity(album("Yesterday"));
  // EXPECT does not leave the function, so the code below still runs after a failed write and must
  // not dereference a failed result. Callers assert that both ids are filled before they use the
  // edge.
  EXPECT_TRUE(alb && trk);
  return {.fromEntityId = alb ? *alb : "",
          .toEntityId = trk ? *trk : "",
          .relType = "music.has_track",
          .source = "scan",
          .confidence = 1};
}

// modeId stays empty here. The browse row test, whose rows carry a mode, sets it before the
// upsert.
core::Entity musicTrack(std::string name) {
  core::Entity e;
  e.type = "music.track";
  e.canonicalName = std::move(name);
  return e;
}

int64_t countRows(sql::Executor& db, std::string_view query, const sql::Args& args = {}) {
  int64_t n = -1;
  base::Error err = db.QueryRow(bg(), query, args, [&n](const sql::Row& row) {
    n = row.Int(0);
    return base::Error();
  });
  EXPECT_FALSE(err) << err.message();
  return n;
}

// True when the catalogue at db has every browse trigger and no marker row.
void expectBrowseTriggersIntact(sql::Executor& db) {
  // A suspension can show in two ways, as missing triggers or as a marker row in meta, so both are
  // checked. Looking up each trigger by name also tells which one is missing.
  for (const std::string& name : hydrateIndexTriggerNames()) {
    EXPECT_EQ(
        countRows(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name=?", {name}),
        1)
        << name;
  }
  EXPECT_EQ(countRows(db, "SELECT COUNT(*) FROM meta WHERE key=?", {kHydrateIndexSuspendedKey}), 0);
}

// Gives each test its own directory and database, named with a new id, so nothing a test commits
// is seen by another. The store is opened once per test, while a test may run several writers on
// it one after the other; what the store shares between writers lives on from one to the next.
class ScanWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-scanwriter-" + base::NewID());
    std::filesystem::create_directories(dir_);
    auto s = OpenTestStore(path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // musicFile puts lib1 into its files and the snapshot tests ask for that library, so the row
    // is there before a writer starts. A base::Error is true when something failed, hence
    // ASSERT_FALSE on the error.
    ASSERT_FALSE(store_->DB()
                     .Exec(bg(),
                           "INSERT INTO libraries(id,name,mode_id,library_type,created_at,"
                           "updated_at) VALUES('lib1','Music','music','music',"
                           "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')")
                     .error());
  }

  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped at a fatal assertion, so store_ may still be
    // null. The store is closed and destroyed before its directory is removed.
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string path() const { return (dir_ / "library.db").string(); }

  // Committed state, as another connection sees it.
  int64_t committed(std::string_view query, const sql::Args& args = {}) {
    return countRows(store_->ReadDB(), query, args);
  }

  // Failure is reported but not fatal here, and the null result makes the caller's ASSERT_TRUE(w)
  // stop the test. Tests that reuse a variable with w = begin(...) end the old writer first,
  // because the new one is begun before the assignment destroys the old object.
  std::unique_ptr<ScanWriter> begin(bool metadata = false) {
    auto w = metadata ? store_->scanWriters().BeginMetadataWrite(bg())
                      : store_->scanWriters().BeginScanWrite(bg());
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }

  // The rescan cases below; withSnapshot reads the writer's file snapshot
  // before the rescan, as a library scan does.
  void runRescanCases(bool withSnapshot);

  // A thread that waits for the writer lock as an interactive writer, then
  // writes the meta row "interactive" and sets written; answered once it
  // waits.
  std::thread startInteractiveWrite(std::atomic<bool>& written) {
    // Call this while a scan writer is open: otherwise the lock could be granted at once and the
    // loop below might spin without ever seeing a waiter. The flag is captured by reference, so it
    // must outlive the thread, and the caller must join the thread, since destroying a joinable
    // std::thread ends the process.
    std::thread t([this, &written] {
      WriterRelease release = store_->lockInteractiveWriter();
      auto r = store_->DB().Exec(bg(), "INSERT INTO meta(key,value) VALUES('interactive','1')");
      EXPECT_TRUE(r);
      // Set after the insert and before the lock is given back, so that by the time the scan
      // writer holds the lock again the flag is already true. This lets callers check it before
      // they join.
      written = true;
      release();
    });
    while (!store_->InteractiveWriterWaiting()) std::this_thread::yield();
    return t;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(ScanWriterTest, ThousandTwoHundredFilesCommitThreeWindows) {
  auto w = begin();
  ASSERT_TRUE(w);
  std::vector<int64_t> seenAfter;  // committed files after writes 500, 501, 1000, 1001, 1200
  for (int i = 1; i <= 1200; ++i) {
    auto id = w->UpsertFile(musicFile(i));
    ASSERT_TRUE(id) << id.error().message();
    core::ScanAnalysisRequest req;
    req.fileId = *id;
    req.modeId = "music";
    req.reason = "embedded_tags";
    ASSERT_FALSE(w->QueueMetadata(bg(), req));
    ASSERT_FALSE(w->QueueMetadata(bg(), req));  // same file twice: one job
    if (i == 500 || i == 501 || i == 1000 || i == 1001 || i == 1200) {
      seenAfter.push_back(committed("SELECT COUNT(*) FROM files"));
    }
  }
  // A window is committed by the file write that comes after it is full. Write 500 still shows 0
  // committed files; write 501 first commits those 500 and then opens the next window. Write 1000
  // still shows 500, write 1001 shows 1000, and the last 200 files stay invisible until Commit.
  EXPECT_EQ(seenAfter, (std::vector<int64_t>{0, 500, 500, 1000, 1000}));
  // Jobs land with the window of their files.
  EXPECT_EQ(committed("SELECT COUNT(*) FROM metadata_queue"), 1000);
  // The counts are kept by the writer and include the open window: 1200 metadata jobs here against
  // 1000 committed ones. The first number is metadata and the second analysis. Queueing each file
  // twice did not raise it to 2400.
  EXPECT_EQ(w->QueuedWorkCounts(), std::make_pair(int64_t{1200}, int64_t{0}));

  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM files"), 1200);
  EXPECT_EQ(committed("SELECT COUNT(*) FROM metadata_queue"), 1200);
  expectBrowseTriggersIntact(store_->DB());

  // After the end: rollback is harmless, everything else is finished.
  EXPECT_FALSE(w->Rollback());
  EXPECT_TRUE(base::Is(w->Commit(bg()), sql::kErrTxDone));
  core::ScanAnalysisRequest late;
  late.fileId = "x";
  EXPECT_TRUE(base::Is(w->QueueAnalysis(bg(), late), sql::kErrTxDone));
  EXPECT_TRUE(base::Is(w->UpsertFile(musicFile(9999)).error(), sql::kErrTxDone));
  // The counts can still be read once the writer has ended, and the refused analysis request above
  // did not raise the second one.
  EXPECT_EQ(w->QueuedWorkCounts(), std::make_pair(int64_t{1200}, int64_t{0}));
}

TEST_F(ScanWriterTest, InteractiveWriterGetsThroughAtNextSinkWrite) {
  auto w = begin();
  ASSERT_TRUE(w);
  auto fileId = w->UpsertFile(musicFile(1));
  ASSERT_TRUE(fileId);

  std::atomic<bool> written{false};
  std::thread interactive = startInteractiveWrite(written);

  // An entity write (not only a file or link write) lets it through.
  auto entityId = w->UpsertEntity(album("Abbey Road"));
  ASSERT_TRUE(entityId) << entityId.error().message();
  // The upsert gives way before it does its own work: it commits the open window, lets the waiting
  // thread have the lock, and goes on once it has the lock again. The flag is thus set when
  // UpsertEntity returns, even though the thread has not been joined.
  EXPECT_TRUE(written.load());
  interactive.join();
  EXPECT_EQ(committed("SELECT COUNT(*) FROM files"), 1);  // the first window

  // The file id comes from the window committed by the yield and the entity id from the one after
  // it. Ids stay usable across windows of the same writer, so a caller need not know that a commit
  // happened in between.
  ASSERT_FALSE(w->LinkFileEntity(*fileId, *entityId, ""));
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM file_entities"), 1);
  EXPECT_EQ(committed("SELECT COUNT(*) FROM meta WHERE key='interactive'"), 1);
}

TEST_F(ScanWriterTest, RollbackKeepsEarlierWindowsAndRestoresSuspension) {
  for (bool metadata : {false, true}) {
    SCOPED_TRACE(metadata ? "metadata batch (marker)" : "library scan (drop)");
    // The two rounds need different paths. With the same prefix, the second round would offer
    // files that are already stored unchanged; those are not written, so no window would fill up
    // and nothing would be committed before the rollback.
    const std::string prefix = metadata ? "m" : "s";
    // The second round starts with the 500 files the first one committed, so the check below
    // compares the difference and not the total.
    const int64_t before = committed("SELECT COUNT(*) FROM files");
    auto w = begin(metadata);
    ASSERT_TRUE(w);
    auto ent = w->UpsertEntity(album("Album " + prefix));
    ASSERT_TRUE(ent);
    ASSERT_FALSE(w->AddExternalID(
        {.entityId = *ent, .provider = "musicbrainz.release_group", .externalId = "mb-" + prefix}));
    // 520 files cross one window border: write 501 commits the first 500 files together with the
    // entity and its external id, and files 501 to 520 sit in the open window that Rollback throws
    // away.
    for (int i = 1; i <= 520; ++i) ASSERT_TRUE(w->UpsertFile(musicFile(i, prefix)));
    // Other connections never see the suspension.
    expectBrowseTriggersIntact(store_->ReadDB());
    ASSERT_FALSE(w->Rollback());
    EXPECT_FALSE(w->Rollback());

    EXPECT_EQ(committed("SELECT COUNT(*) FROM files") - before, 500);
    EXPECT_EQ(committed("SELECT COUNT(*) FROM external_ids WHERE external_id=?", {"mb-" + prefix}),
              1);
    // The external id row was committed with its window, but its claim was not. Claims are
    // collected until the writer's final Commit, so a writer that is rolled back leaves none
    // behind, even for committed windows.
    EXPECT_EQ(committed("SELECT COUNT(*) FROM identity_claims"), 0);
    expectBrowseTriggersIntact(store_->DB());
  }
}

TEST_F(ScanWriterTest, IdentityClaimsOnlyAfterFinalCommit) {
  auto w = begin();
  ASSERT_TRUE(w);
  auto ent = w->UpsertEntity(album("Revolver"));
  ASSERT_TRUE(ent);
  // The padding is deliberate: the value is stored trimmed, as rg-1, which the query after the
  // commit looks for.
  ASSERT_FALSE(w->AddExternalID(
      {.entityId = *ent, .provider = "musicbrainz.release_group", .externalId = " rg-1 "}));
  // A different later value keeps the stored one but still claims.
  ASSERT_FALSE(w->AddExternalID(
      {.entityId = *ent, .provider = "musicbrainz.release_group", .externalId = "rg-2"}));
  // One file more than a window holds, so the entity and its external id are committed while the
  // writer is still open. That separates the two moments: the id row is visible here and the
  // claims are not yet.
  for (int i = 1; i <= 501; ++i) ASSERT_TRUE(w->UpsertFile(musicFile(i)));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM external_ids WHERE entity_id=?", {*ent}), 1);
  EXPECT_EQ(committed("SELECT COUNT(*) FROM identity_claims"), 0);

  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM external_ids WHERE external_id='rg-1'"), 1);
  // Both offered values become claims, including rg-2, which did not replace the stored rg-1. One
  // stored id and two claims is therefore the right result.
  EXPECT_EQ(committed("SELECT COUNT(*) FROM identity_claims WHERE entity_id=? AND "
                      "external_id IN ('rg-1','rg-2') AND source='external_ids'",
                      {*ent}),
            2);
}

TEST_F(ScanWriterTest, NameCacheMatchesAndSurvivesIntoMetadataBatch) {
  auto w = begin();
  ASSERT_TRUE(w);
  auto a = w->UpsertEntity(album("Abbey Road", "new-id-1"));
  ASSERT_TRUE(a);
  // Lookup-key hit and a second album id with the same name: one album.
  auto b = w->UpsertEntity(album("abbey  ROAD"));
  auto c = w->UpsertEntity(album("Abbey Road", "new-id-2"));
  ASSERT_TRUE(b);
  ASSERT_TRUE(c);
  // Names are compared by lookup key, which ignores case and runs of spaces, so "abbey  ROAD"
  // becomes "abbey road" and finds the first album. For the third upsert the name match wins over
  // the offered new-id-2.
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(*c, *a);
  // Committed now so that its name is handed on in the cache; its row is then deleted directly in
  // the database, which leaves a cached name without an entity.
  auto gone = w->UpsertEntity(album("Let It Be"));
  ASSERT_TRUE(gone);
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM entities WHERE lookup_key='abbey road'"), 1);

  // Deleted after the cache was handed over: the batch's hit is a miss and
  // it creates the entity afresh, so a link to it succeeds.
  ASSERT_TRUE(store_->DB().Exec(bg(), "DELETE FROM entities WHERE id=?", {*gone}));
  auto m = begin(/*metadata=*/true);
  ASSERT_TRUE(m);
  auto again = m->UpsertEntity(album("Abbey Road"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  auto fresh = m->UpsertEntity(album("Let It Be"));
  ASSERT_TRUE(fresh);
  // A new id shows that the cached one was checked against the catalogue and not simply returned.
  // Returning the deleted id would make the link below point to an entity that does not exist.
  EXPECT_NE(*fresh, *gone);
  auto file = m->UpsertFile(musicFile(1));
  ASSERT_TRUE(file);
  EXPECT_FALSE(m->LinkFileEntity(*file, *fresh, ""));
  ASSERT_FALSE(m->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM file_entities WHERE entity_id=?", {*fresh}), 1);
  expectBrowseTriggersIntact(store_->DB());
}

// Metadata batches share one name cache. What a rolled-back task or batch
// put in it is taken back: otherwise a later entity that reuses the id
// would answer for the rolled-back name.
TEST_F(ScanWriterTest, TheSharedNameCacheForgetsRolledBackNames) {
  struct Case {
    std::string name;
    bool wholeBatch;
  };
  const std::vector<Case> cases = {{"a rolled-back task", false}, {"a rolled-back batch", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n is raised on the next line, so the id and the name of one case share a number: reused-0
    // with "Gone 0", then reused-1 with "Gone 1".
    const std::string reused = "reused-" + std::to_string(n);
    const std::string gone = "Gone " + std::to_string(n++);
    // The cache holds the type already, so the rolled-back name goes into
    // the shared cache rather than into a fresh read of the window.
    auto w = begin(/*metadata=*/true);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->UpsertEntity(album("Kept " + gone)));
    ASSERT_FALSE(w->Commit(bg()));

    w = begin(/*metadata=*/true);
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->BeginTask());
    // No album has this name yet, so the proposed id is taken and the cache now maps "Gone 0" to
    // reused-0. The undo below has to remove that pair along with the row.
    ASSERT_TRUE(w->UpsertEntity(album(gone, reused)));
    if (c.wholeBatch) {
      ASSERT_FALSE(w->Rollback());
      w = begin(/*metadata=*/true);
      ASSERT_TRUE(w);
    } else {
      ASSERT_FALSE(w->RollbackTask());
    }
    // Gives the freed id to an album with another name. If the cache still held the old pair, the
    // next upsert of "Gone 0" would find reused-0, see a row that exists, and wrongly answer with
    // "Other Gone 0".
    auto other = w->UpsertEntity(album("Other " + gone, reused));
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, reused);
    auto again = w->UpsertEntity(album(gone));
    ASSERT_TRUE(again);
    EXPECT_NE(*again, reused);
    ASSERT_FALSE(w->Commit(bg()));
    EXPECT_EQ(
        committed("SELECT COUNT(*) FROM entities WHERE canonical_name=? AND id=?", {gone, *again}),
        1);
    // The next batch, on the same shared cache, agrees.
    w = begin(/*metadata=*/true);
    ASSERT_TRUE(w);
    auto next = w->UpsertEntity(album(gone));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, *again);
    ASSERT_FALSE(w->Commit(bg()));
  }
}

// Other writers may change the entities the shared cache names between two
// batches: each batch matches what the catalogue holds when it runs.
TEST_F(ScanWriterTest, TheSharedNameCacheFollowsEntitiesOtherWritersChanged) {
  struct Case {
    std::string name;
    std::vector<std::string> change;  // run by another writer; ?1 is the cached entity
    std::string want;                 // "cached", "B" (the entity named anew) or "new"
  };
  // The row carries the lookup key "help", the same key that album("Help!") is matched by, so an
  // upsert of that name has to end at B once the cached entity is gone or renamed.
  const std::string insertB =
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,created_at,updated_at,"
      "lookup_key) VALUES('B','music.album','Help!','Edited','music','2024-01-01T00:00:00Z',"
      "'2024-01-01T00:00:00Z','help')";
  const std::vector<Case> cases = {
      {"edited", {"UPDATE entities SET sort_name='Edited' WHERE id=?1"}, "cached"},
      {"deleted", {"DELETE FROM entities WHERE id=?1"}, "new"},
      {"deleted and named anew", {"DELETE FROM entities WHERE id=?1", insertB}, "B"},
      {"renamed and named anew",
       {"UPDATE entities SET canonical_name='Renamed',lookup_key='renamed' WHERE id=?1", insertB},
       "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without entities, so a row B from an earlier case cannot match the name.
    // The files stay, and musicFile(1) is the same file in all cases.
    ASSERT_FALSE(store_->DB().Exec(bg(), "DELETE FROM entities").error());
    auto w = begin(/*metadata=*/true);
    ASSERT_TRUE(w);
    auto cached = w->UpsertEntity(album("Help!"));
    ASSERT_TRUE(cached);
    ASSERT_FALSE(w->Commit(bg()));

    for (const std::string& statement : c.change) {
      sql::Args args;
      // insertB has no parameter, so it runs without arguments; the statements that contain ?1 get
      // the id the first batch wrote.
      if (statement.find("?1") != std::string::npos) args.emplace_back(*cached);
      ASSERT_FALSE(store_->DB().Exec(bg(), statement, args).error()) << statement;
    }

    w = begin(/*metadata=*/true);
    ASSERT_TRUE(w);
    auto got = w->UpsertEntity(album("Help!"));
    ASSERT_TRUE(got);
    auto file = w->UpsertFile(musicFile(1));
    ASSERT_TRUE(file);
    EXPECT_FALSE(w->LinkFileEntity(*file, *got, "main"));  // a row that exists
    ASSERT_FALSE(w->Commit(bg()));
    // An edit keeps the entity, so the cached id still holds. After a delete or a rename the
    // cached id must not be used: the upsert takes B if that row now owns the name, and otherwise
    // creates an entity with a new id.
    if (c.want == "cached") EXPECT_EQ(*got, *cached);
    if (c.want == "B") EXPECT_EQ(*got, "B");
    if (c.want == "new") EXPECT_NE(*got, *cached);
    // The batch's upsert wrote its own sort name over whatever was stored.
    EXPECT_EQ(committed("SELECT COUNT(*) FROM entities WHERE id=? AND canonical_name='Help!' AND "
                        "sort_name='Help!'",
                        {*got}),
              1);
    // Removes the link made above before the next case clears the entities it points to.
    ASSERT_FALSE(store_->DB().Exec(bg(), "DELETE FROM file_entities").error());
  }
}

TEST_F(ScanWriterTest, RenameThroughFileRoleWritesLookupKey) {
  auto w = begin();
  ASSERT_TRUE(w);
  auto file = w->UpsertFile(musicFile(1));
  auto ent = w->UpsertEntity(album("Old Name"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(ent);
  ASSERT_FALSE(w->LinkFileEntity(*file, *ent, "main"));
  // The file already has an entity in the role "main", so that entity is renamed instead of a
  // second one being created. Its id stays, the doubled space is reduced to one, and the lookup
  // key must change with the name, or later lookups would go on finding it by "old name".
  auto renamed = w->UpsertEntityForFileRole(bg(), *file, "main", album("New  Name"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, *ent);
  // The old name stays in this writer's cache.
  auto old = w->UpsertEntity(album("Old Name"));
  ASSERT_TRUE(old);
  // The old name still leads to the same entity, and this upsert does not rename it back: the
  // final count finds "New Name" in the row.
  EXPECT_EQ(*old, *ent);
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM entities WHERE id=? AND canonical_name='New Name' "
                      "AND lookup_key='new name'",
                      {*ent}),
            1);
}

TEST_F(ScanWriterTest, ClearsScanEdgesAndLinksInsideTheWindow) {
  auto w = begin();
  ASSERT_TRUE(w);
  auto file = w->UpsertFile(musicFile(1));
  auto alb = w->UpsertEntity(album("Help!"));
  auto trk = w->UpsertEntity(musicTrack("Yesterday"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(alb);
  ASSERT_TRUE(trk);
  ASSERT_FALSE(w->LinkFileEntity(*file, *trk, ""));
  ASSERT_FALSE(w->LinkFileEntity(*file, *trk, ""));  // existing link: no second row
  ASSERT_TRUE(w->UpsertRelationship({.fromEntityId = *alb,
                                     .toEntityId = *trk,
                                     .relType = "music.has_track",
                                     .source = "scan",
                                     .confidence = 1}));

  // The track is the target of the edge, so this shows that edges are cleared from that end too.
  // Relation types are trimmed and blank ones skipped, so the list amounts to music.has_track
  // alone.
  auto edges = w->ClearScanRelationshipsForEntity(bg(), *trk, {" music.has_track ", ""});
  ASSERT_TRUE(edges) << edges.error().message();
  EXPECT_EQ(*edges, 1);
  // The repeated type must not count the link twice: the result is the number of links removed,
  // here 1.
  auto links = w->ClearFileEntityLinksByType(bg(), *file, {"music.track", "music.track"});
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(*links, 1);
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM relationships"), 0);
  EXPECT_EQ(committed("SELECT COUNT(*) FROM file_entities"), 0);

  // Blank input still returns quietly once the writer has ended; real
  // work fails on the finished transaction.
  auto none = w->ClearFileEntityLinksByType(bg(), " ", {"music.track"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // A blank provider leaves nothing to store, so the call returns without an error before the
  // ended transaction matters. The link below has complete ids and does need the transaction, so
  // it fails.
  EXPECT_FALSE(w->AddExternalID({.entityId = *alb, .provider = "", .externalId = "x"}));
  EXPECT_TRUE(base::Is(w->LinkFileEntity(*file, *trk, ""), sql::kErrTxDone));
}

TEST_F(ScanWriterTest, MetadataJobRevisionIsCheckedInsideTheWindow) {
  auto w = begin(/*metadata=*/true);
  ASSERT_TRUE(w);
  // No such job was queued, and a missing job answers in the same way as one whose revision has
  // moved on. A caller can treat both as work that is no longer its own.
  EXPECT_TRUE(
      base::Is(w->RequireMetadataJobRevision("job", "file"), kErrMetadataJobRevisionSuperseded));
  ASSERT_FALSE(w->Rollback());
  EXPECT_TRUE(base::Is(w->RequireMetadataJobRevision("job", "file"), sql::kErrTxDone));
}

// A task's own statements are refused outside a task and stand or fall
// with it; fn's error comes back unchanged.
TEST_F(ScanWriterTest, TaskStatementsStandOrFallWithTheirTask) {
  auto w = begin(/*metadata=*/true);
  ASSERT_TRUE(w);
  // Returns a statement for RunInTask that inserts one meta row. The key is captured by value
  // because the inner function outlives this call's parameter. Reading meta after the commit then
  // shows which of the statements took effect.
  auto mark = [](std::string key) {
    return [key](sql::Tx& tx) -> base::Error {
      auto res = tx.Exec(bg(), "INSERT INTO meta(key,value) VALUES(?, '1')", {key});
      return res ? base::Error() : res.error();
    };
  };
  // Without an open task there is nothing the statement could be undone with, so it is refused
  // before it runs: no row "outside" exists at the end. The empty second argument names no file.
  EXPECT_EQ(w->RunInTask(bg(), "", mark("outside")).message(), "scan writer has no open task");

  // BeginTask, RunInTask and RollbackTask return an error that is true on failure, hence
  // ASSERT_FALSE, while EndTask returns a result that is true on success. A task is closed by
  // EndTask or RollbackTask before the next one begins.
  ASSERT_FALSE(w->BeginTask());
  ASSERT_FALSE(w->RunInTask(bg(), "", mark("kept")));
  ASSERT_TRUE(w->EndTask());
  ASSERT_FALSE(w->BeginTask());
  ASSERT_FALSE(w->RunInTask(bg(), "", mark("undone")));
  ASSERT_FALSE(w->RollbackTask());
  ASSERT_FALSE(w->BeginTask());
  const base::Error refused = base::Error::New("refused");
  EXPECT_TRUE(base::Is(w->RunInTask(bg(), "", [&](sql::Tx&) { return refused; }), refused));
  ASSERT_FALSE(w->RollbackTask());
  ASSERT_FALSE(w->Commit(bg()));

  EXPECT_EQ(committed("SELECT COUNT(*) FROM meta WHERE key='kept'"), 1);
  EXPECT_EQ(committed("SELECT COUNT(*) FROM meta WHERE key IN ('undone','outside')"), 0);
  EXPECT_TRUE(base::Is(w->RunInTask(bg(), "", mark("late")), sql::kErrTxDone));
}

// A task without a savepoint that failed before it changed anything is
// undone alone and the window goes on; one that changed a row, queued work
// or cached a name can only go with its whole window: the writer rolls the
// window back (the task before it too) and goes on in a new one.
TEST_F(ScanWriterTest, WindowTaskIsUndoneAloneOnlyWhenItChangedNothing) {
  struct Case {
    const char* name;
    std::function<base::Error(ScanWriter&)> change;  // null: changes nothing
    bool windowRolledBack;
  };
  const std::vector<Case> cases = {
      {"changes nothing", nullptr, false},
      {"writes a row",
       [](ScanWriter& w) {
         return w.RunInTask(bg(), "", [](sql::Tx& tx) -> base::Error {
           auto r = tx.Exec(bg(), "INSERT INTO meta(key,value) VALUES('written','1')");
           return r ? base::Error() : r.error();
         });
       },
       true},
      {"queues work",
       [](ScanWriter& w) {
         core::ScanAnalysisRequest job;
         job.fileId = "f-queued";
         return w.QueueMetadata(bg(), job);
       },
       true},
      {"caches a name", [](ScanWriter& w) { return w.UpsertEntity(album("Cached")).error(); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = std::string("kept ") + c.name;
    auto w = begin(/*metadata=*/true);
    ASSERT_TRUE(w);
    // The first task ends normally and its row waits in the open window. It stands for earlier
    // work that the second task's undo may or may not take along.
    ASSERT_FALSE(w->BeginTask(TaskUndo::kWindow));
    ASSERT_FALSE(w->RunInTask(bg(), "", [&](sql::Tx& tx) -> base::Error {
      auto r = tx.Exec(bg(), "INSERT INTO meta(key,value) VALUES(?, '1')", {kept});
      return r ? base::Error() : r.error();
    }));
    ASSERT_TRUE(w->EndTask());

    ASSERT_FALSE(w->BeginTask(TaskUndo::kWindow));
    // A case without a change leaves the second task empty, the one kind of task here that can be
    // undone without giving up the window.
    if (c.change) ASSERT_FALSE(c.change(*w));
    base::Error undone = w->RollbackTask();
    if (c.windowRolledBack) {
      EXPECT_TRUE(base::Is(undone, kErrScanWriterWindowRolledBack)) << undone.message();
    } else {
      EXPECT_FALSE(undone) << undone.message();
    }
    const std::string after = std::string("after ") + c.name;
    ASSERT_FALSE(w->BeginTask(TaskUndo::kWindow));
    ASSERT_FALSE(w->RunInTask(bg(), "", [&](sql::Tx& tx) -> base::Error {
      auto r = tx.Exec(bg(), "INSERT INTO meta(key,value) VALUES(?, '1')", {after});
      return r ? base::Error() : r.error();
    }));
    ASSERT_TRUE(w->EndTask());
    ASSERT_FALSE(w->Commit(bg()));
    // This is the price of a window rollback: the row of the finished first task is gone as well.
    // Seeing kErrScanWriterWindowRolledBack, a caller has to redo the tasks of that window,
    // whereas after a plain undo they are still in place.
    EXPECT_EQ(committed("SELECT COUNT(*) FROM meta WHERE key=?", {kept}),
              c.windowRolledBack ? 0 : 1);
    EXPECT_EQ(committed("SELECT COUNT(*) FROM meta WHERE key=?", {after}), 1);
    EXPECT_EQ(committed("SELECT COUNT(*) FROM meta WHERE key=?", {kHydrateIndexSuspendedKey}), 0);
    EXPECT_EQ(committed("SELECT COUNT(*) FROM meta WHERE key='written'"), 0);
    EXPECT_EQ(committed("SELECT COUNT(*) FROM metadata_queue WHERE file_id='f-queued'"), 0);
    EXPECT_EQ(committed("SELECT COUNT(*) FROM entities WHERE canonical_name='Cached'"), 0);
  }
}

// A window rolled back for a task keeps what the windows before it
// committed, the identity claims they collected included: the writer's
// commit still writes those.
TEST_F(ScanWriterTest, WindowRollbackKeepsTheClaimsOfCommittedWindows) {
  auto w = begin(/*metadata=*/true);
  ASSERT_TRUE(w);
  auto ent = w->UpsertEntity(album("Rubber Soul"));
  ASSERT_TRUE(ent);
  ASSERT_FALSE(w->AddExternalID(
      {.entityId = *ent, .provider = "musicbrainz.release_group", .externalId = "rg-9"}));
  // The 501st file write commits the first window.
  for (int i = 1; i <= kScanWriterCheckpointEvery + 1; ++i)
    ASSERT_TRUE(w->UpsertFile(musicFile(i)));
  // The entity is visible to another connection, which proves that the first window has been
  // committed before the task below makes the writer give up the second one.
  EXPECT_EQ(committed("SELECT COUNT(*) FROM entities WHERE id=?", {*ent}), 1);

  ASSERT_FALSE(w->BeginTask(TaskUndo::kWindow));
  ASSERT_TRUE(w->UpsertEntity(album("Gone Again")));
  ASSERT_TRUE(base::Is(w->RollbackTask(), kErrScanWriterWindowRolledBack));
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM identity_claims WHERE entity_id=? AND "
                      "external_id='rg-9'",
                      {*ent}),
            1);
  EXPECT_EQ(committed("SELECT COUNT(*) FROM entities WHERE canonical_name='Gone Again'"), 0);
  // File 501 was written after the first window's commit, so it went with the second window,
  // together with the album "Gone Again". Exactly one full window remains.
  EXPECT_EQ(committed("SELECT COUNT(*) FROM files"), kScanWriterCheckpointEvery);
}

// A task's statement that changes what a file's tracks show leaves the
// browse index as the triggers would have left it outside the writer, once
// the file is named: the same rows, times aside.
TEST_F(ScanWriterTest, TaskStatementsNamingAFileRefreshItsBrowseRows) {
  std::string file;
  {
    auto w = begin();
    ASSERT_TRUE(w);
    auto f = w->UpsertFile(musicFile(1));
    auto alb = w->UpsertEntity(album("Help!"));
    core::Entity t = musicTrack("Yesterday");
    t.modeId = "music";
    auto trk = w->UpsertEntity(t);
    ASSERT_TRUE(f && alb && trk);
    ASSERT_FALSE(w->LinkFileEntity(*f, *trk, ""));
    ASSERT_TRUE(w->UpsertRelationship({.fromEntityId = *alb,
                                       .toEntityId = *trk,
                                       .relType = "music.has_track",
                                       .source = "scan",
                                       .confidence = 1}));
    ASSERT_FALSE(w->Commit(bg()));
    file = *f;
  }
  // Joins the columns of each row into one string and orders the rows by id, so two states of the
  // index can be compared as plain vectors. Times are left out because they differ between runs
  // that otherwise give the same rows.
  auto browseRows = [&] {
    std::vector<std::string> out;
    base::Error err = store_->ReadDB().Query(
        bg(),
        "SELECT id||'|'||type||'|'||mode_id||'|'||title||'|'||sort_name||'|'||year||'|'||"
        "has_art||'|'||parent_ids||'|'||duration_sec||'|'||focus||'|'||hidden_version "
        "FROM hydrate_index ORDER BY id",
        {}, [&](const sql::Row& row) {
          out.push_back(row.Text(0));
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  };
  // Runs outside a scan writer, so the browse triggers are active and give the reference result.
  // The file id is bound as the only parameter, so each statement and each undo in the table below
  // must have exactly one placeholder.
  auto plainWrite = [&](const std::string& statement) {
    ASSERT_FALSE(store_->RunExclusiveWriteTx(bg(), [&](sql::Tx& tx) -> base::Error {
      auto res = tx.Exec(bg(), statement, {file});
      return res ? base::Error() : res.error();
    }));
  };
  struct Case {
    std::string name, statement, undo;
  };
  const std::vector<Case> cases = {
      {"the file leaves the catalogue", "UPDATE files SET scan_status='missing' WHERE id=?",
       "UPDATE files SET scan_status='scanned' WHERE id=?"},
      {"the file gets a stream",
       "INSERT INTO file_streams(id,file_id,stream_index,stream_type,duration_ms,source) "
       "VALUES('s1',?,0,'audio',185000,'local.header')",
       "DELETE FROM file_streams WHERE file_id=?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = browseRows();
    ASSERT_FALSE(before.empty());
    plainWrite(c.statement);
    const std::vector<std::string> triggered = browseRows();
    // Guards the test itself: if the statement did not change the browse rows, the comparison
    // below would pass without showing a refresh. The undo must then bring back the same rows,
    // since both rounds start from them.
    EXPECT_NE(triggered, before);
    plainWrite(c.undo);
    ASSERT_EQ(browseRows(), before);

    // The same statement runs twice through a writer, first naming no file and then naming the one
    // it changes, so the difference in the index can only come from the name.
    for (const std::string named : {std::string(), file}) {
      auto w = begin(/*metadata=*/true);
      ASSERT_TRUE(w);
      ASSERT_FALSE(w->BeginTask());
      ASSERT_FALSE(w->RunInTask(bg(), named, [&](sql::Tx& tx) -> base::Error {
        auto res = tx.Exec(bg(), c.statement, {file});
        return res ? base::Error() : res.error();
      }));
      ASSERT_TRUE(w->EndTask());
      ASSERT_FALSE(w->Commit(bg()));
      // Unnamed, nothing refreshes the rows the suspended triggers missed.
      EXPECT_EQ(browseRows(), named.empty() ? before : triggered);
      // Undone with active triggers, which compute the file's rows anew. That restores the
      // starting state in both rounds, also after the unnamed one, where the tables had changed
      // and the index had not.
      plainWrite(c.undo);
    }
  }
}

// What a rescan's writer makes of a file the catalogue has already
// imported, by the state its jobs were left in and by what changed.
struct RescanCase {
  // The defaults describe an import that finished without trouble and a rescan that finds the same
  // file and asks for the same pipeline version. A case names just what differs from that, plus
  // the expected result.
  std::string name;
  std::string metadataStatus = "completed";
  // Empty is stored as NULL, meaning no error. A completed job that still carries an error counts
  // as unfinished and is queued again.
  std::string lastError{};
  // Empty means that the import queues no analysis job at all, which is not the same as a job in
  // some unfinished state.
  std::string analysisStatus = "completed";
  int64_t sizeDelta = 0;
  int64_t mtimeDeltaNanos = 0;
  int64_t pipelineVersion = 11;
  bool computeContentHash = false;
  bool metadataBatch = false;  // a metadata batch's writer instead of a scan's
  // In the order of QueuedWorkCounts: metadata first, then analysis.
  std::pair<int64_t, int64_t> queued;
  std::string metadataAfter;  // the metadata job's status after the commit
};

void ScanWriterTest::runRescanCases(bool withSnapshot) {
  // The time lies 0.4 seconds into its second. Adding 0.3 seconds gives 0.7 in the same second,
  // which counts as unchanged; adding 2 seconds reaches another second and counts as a change.
  const base::Time mtime = base::Time::FromUnix(1'700'000'000, 400'000'000);
  // Wherever metadata is queued, analysis is queued too, even if its own job was completed,
  // because it has to follow the new metadata run. The reverse does not hold: a failed or absent
  // analysis job gives {0, 1} and leaves the completed metadata job alone.
  const std::vector<RescanCase> cases = {
      {.name = "unchanged and finished", .queued = {0, 0}, .metadataAfter = "completed"},
      {.name = "mtime differs below a second",
       .mtimeDeltaNanos = 300'000'000,
       .queued = {0, 0},
       .metadataAfter = "completed"},
      {.name = "analysis failed",
       .analysisStatus = "failed",
       .queued = {0, 1},
       .metadataAfter = "completed"},
      {.name = "no analysis job",
       .analysisStatus = "",
       .queued = {0, 1},
       .metadataAfter = "completed"},
      {.name = "size changed", .sizeDelta = 1, .queued = {1, 1}, .metadataAfter = "pending"},
      {.name = "mtime changed",
       .mtimeDeltaNanos = 2'000'000'000,
       .queued = {1, 1},
       .metadataAfter = "pending"},
      {.name = "pipeline version changed",
       .pipelineVersion = 12,
       .queued = {1, 1},
       .metadataAfter = "pending"},
      {.name = "content hash asked for",
       .computeContentHash = true,
       .queued = {1, 1},
       .metadataAfter = "pending"},
      {.name = "job pending",
       .metadataStatus = "pending",
       .queued = {1, 1},
       .metadataAfter = "pending"},
      {.name = "job running",
       .metadataStatus = "running",
       .queued = {1, 1},
       .metadataAfter = "running"},
      {.name = "job failed",
       .metadataStatus = "failed",
       .queued = {1, 1},
       .metadataAfter = "pending"},
      {.name = "completed with an error",
       .lastError = "tag read failed",
       .queued = {1, 1},
       .metadataAfter = "pending"},
      // Queued, and merged by the queue into the same request as before.
      {.name = "metadata batch writer",
       .metadataBatch = true,
       .queued = {1, 1},
       .metadataAfter = "completed"},
  };
  int n = 0;
  for (const RescanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a file of its own, so the jobs and the stored size left by one case cannot
    // influence the next.
    core::File file = musicFile(++n);
    file.modifiedAt = mtime;
    auto request = [](const core::File& f, const std::string& id, int64_t pipeline) {
      core::ScanAnalysisRequest r;
      r.modeId = "music";
      r.reason = "embedded_tags";
      r.pipelineVersion = pipeline;
      r.computeContentFingerprint = true;
      r.file = f;
      r.fileId = id;
      return r;
    };

    // The first scan, then the jobs as the import left them.
    std::string id;
    {
      auto w = begin();
      ASSERT_TRUE(w);
      auto got = w->UpsertFile(file);
      ASSERT_TRUE(got) << got.error().message();
      id = *got;
      ASSERT_FALSE(w->QueueMetadata(bg(), request(file, id, 11)));
      if (!c.analysisStatus.empty()) {
        ASSERT_FALSE(w->QueueAnalysis(
            bg(), {.modeId = "music", .reason = "import", .file = file, .fileId = id}));
      }
      ASSERT_FALSE(w->Commit(bg()));
    }
    // The commit leaves the jobs as the queue made them, so the wanted state is written over them
    // directly. For a case without an analysis job the second update matches no row and does
    // nothing.
    ASSERT_FALSE(
        store_->DB()
            .Exec(bg(), "UPDATE metadata_queue SET status=?, last_error=? WHERE file_id=?",
                  {c.metadataStatus, c.lastError.empty() ? sql::Arg() : sql::Arg(c.lastError), id})
            .error());
    ASSERT_FALSE(store_->DB()
                     .Exec(bg(), "UPDATE analysis_queue SET status=? WHERE file_id=?",
                           {c.analysisStatus, id})
                     .error());

    // The rescan, as the music scan asks for a linked file.
    core::File again = file;
    again.size += c.sizeDelta;
    again.modifiedAt = mtime.Add(std::chrono::nanoseconds(c.mtimeDeltaNanos));
    auto w = begin(c.metadataBatch);
    ASSERT_TRUE(w);
    // Taken before the upsert and the requests, since it must hold the file and its jobs as the
    // last import left them. With or without it the same expectations apply.
    if (withSnapshot) {
      auto snapshot = w->SnapshotLibraryFiles(bg(), "lib1");
      ASSERT_TRUE(snapshot) << snapshot.error().message();
    }
    auto got = w->UpsertFile(again);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, id);
    core::ScanAnalysisRequest meta = request(again, id, c.pipelineVersion);
    // The finished job had computed the fingerprint, so a rescan that no longer asks for it needs
    // no new run. Asking for something the job had not done, such as the content hash, does need
    // one.
    meta.computeContentFingerprint = false;
    meta.computeContentHash = c.computeContentHash;
    ASSERT_FALSE(w->QueueMetadata(bg(), meta));
    ASSERT_FALSE(w->QueueAnalysis(
        bg(), {.modeId = "music", .reason = "import", .file = again, .fileId = id}));
    // Checked before the commit, and counted by this writer alone: the jobs of the first scan
    // belonged to another writer and are not included.
    EXPECT_EQ(w->QueuedWorkCounts(), c.queued);
    ASSERT_FALSE(w->Commit(bg()));
    EXPECT_EQ(committed("SELECT COUNT(*) FROM metadata_queue WHERE file_id=? AND status=?",
                        {id, c.metadataAfter}),
              1);
    EXPECT_EQ(committed("SELECT size FROM files WHERE id=?", {id}), again.size);
  }
}

TEST_F(ScanWriterTest, RescanQueuesOnlyWorkThatIsNotFinished) { runRescanCases(false); }

// The snapshot's job states decide as the queue tables do.
TEST_F(ScanWriterTest, RescanFromTheFileSnapshotQueuesTheSameWork) { runRescanCases(true); }

// A request the writer queues makes the snapshot forget the file: its row
// and jobs are about to change.
TEST_F(ScanWriterTest, QueuedWorkIsForgottenBySnapshot) {
  core::File file = musicFile(1);
  std::string id;
  {
    auto w = begin();
    ASSERT_TRUE(w);
    auto got = w->UpsertFile(file);
    ASSERT_TRUE(got) << got.error().message();
    id = *got;
    ASSERT_FALSE(w->QueueMetadata(
        bg(), {.modeId = "music", .reason = "embedded_tags", .file = file, .fileId = id}));
    ASSERT_FALSE(w->Commit(bg()));
  }
  auto w = begin();
  ASSERT_TRUE(w);
  auto snapshot = w->SnapshotLibraryFiles(bg(), "lib1");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // Jobs answers null for a file the snapshot does not hold, so this first shows that the file is
  // known. Without it the null expected further down would prove nothing.
  ASSERT_NE((*snapshot)->Jobs(id), nullptr);
  EXPECT_EQ((*snapshot)->Jobs(id)->status, "pending");
  // Pending, so queued again.
  ASSERT_FALSE(w->QueueMetadata(
      bg(), {.modeId = "music", .reason = "embedded_tags", .file = file, .fileId = " " + id}));
  EXPECT_EQ(w->QueuedWorkCounts(), std::make_pair(int64_t{1}, int64_t{0}));
  // The snapshot obtained earlier changes under the caller: the entry is dropped when the request
  // is queued. Results of Jobs should therefore be looked up again after queueing and not kept.
  // The request's id had a leading blank and still hit the right entry.
  EXPECT_EQ((*snapshot)->Jobs(id), nullptr);
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_TRUE(base::Is(w->SnapshotLibraryFiles(bg(), "lib1").error(), sql::kErrTxDone));
}

// A rescan that finds every file unchanged writes nothing, yet still lets a
// waiting interactive writer through.
TEST_F(ScanWriterTest, UnchangedFileLetsAWaitingInteractiveWriterThrough) {
  auto w = begin();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->NoteUnchangedFile()) << "nobody waits: nothing to do";

  std::atomic<bool> written{false};
  std::thread interactive = startInteractiveWrite(written);
  // Two calls at most, so a writer that gives way on the second one passes too, while one that
  // never gives way fails at the next line instead of looping for ever. A scan of unchanged files
  // has no other call that could let the waiting writer in.
  for (int i = 0; i < 2 && !written.load(); ++i) ASSERT_FALSE(w->NoteUnchangedFile());
  EXPECT_TRUE(written.load());
  interactive.join();
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM meta WHERE key='interactive'"), 1);
  expectBrowseTriggersIntact(store_->ReadDB());
}

// An unchanged file is not written again: a rescan of more files than a
// window holds takes no checkpoint, which would commit a new schema.
TEST_F(ScanWriterTest, UnchangedFilesAreNotRewritten) {
  {
    auto w = begin();
    ASSERT_TRUE(w);
    for (int i = 1; i <= 600; ++i) ASSERT_TRUE(w->UpsertFile(musicFile(i)));
    ASSERT_FALSE(w->Commit(bg()));
  }
  // SQLite raises schema_version when a schema change is committed. A library scan suspends the
  // browse triggers by dropping them, so committing a window halfway would raise this number; that
  // makes it a way to see checkpoints from outside.
  const int64_t schema = committed("PRAGMA schema_version");
  const int64_t revision = committed("SELECT revision FROM migration_graph_revision");
  auto w = begin();
  ASSERT_TRUE(w);
  for (int i = 1; i <= 600; ++i) ASSERT_TRUE(w->UpsertFile(musicFile(i)));
  // Read while the writer is still open, after 600 upserts against a window of 500. An equal
  // version means that the unchanged files did not count towards the window.
  EXPECT_EQ(committed("PRAGMA schema_version"), schema);
  core::File changed = musicFile(7);
  changed.size = 1;
  ASSERT_TRUE(w->UpsertFile(changed));
  ASSERT_FALSE(w->Commit(bg()));
  // One changed file among 600 raises the revision by exactly one. Had the unchanged files been
  // written as well, their window would have been committed on its own and the revision would have
  // moved further.
  EXPECT_EQ(committed("SELECT revision FROM migration_graph_revision"), revision + 1);
  EXPECT_EQ(committed("SELECT size FROM files WHERE path='/music/f7.flac'"), 1);
}

// Counts the rows written to entities from here on (every update of a row,
// whatever changed), in the catalogue itself.
void countEntityUpdates(sql::Executor& db) {
  // The counter sits in a table of the same database, so it follows the transaction of the writes
  // it counts: an update that is rolled back is not counted. The table and its single row must
  // exist before the trigger that updates them.
  for (const char* q : {"CREATE TABLE test_entity_updates(n INTEGER NOT NULL)",
                        "INSERT INTO test_entity_updates VALUES(0)",
                        "CREATE TRIGGER test_count_entity_updates AFTER UPDATE ON entities "
                        "BEGIN UPDATE test_entity_updates SET n=n+1; END"}) {
    auto r = db.Exec(bg(), q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
}

// The no-change test restores its row with an SQL statement that spells out these same values, the
// attributes as JSON text included. A change here has to be made there as well.
core::Entity abbeyRoad(std::string id = "") {
  core::Entity e = album("Abbey Road", std::move(id));
  e.sortName = "Abbey";
  e.description = "Recorded at EMI";
  e.attrs["title"] = "Abbey Road";
  e.attrs["year"] = 1969;
  return e;
}

TEST_F(ScanWriterTest, AnEntityUpsertThatChangesNothingWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(core::Entity&)> edit;
    bool writes;
  };
  // The cases spell out how an upsert merges into the stored row. An empty description and a
  // left-out attribute keep what is stored, and a null for an attribute the row does not have
  // changes nothing. A description of one blank is a value, and a null for a stored attribute is a
  // change.
  const std::vector<Case> cases = {
      {"the same upsert", [](core::Entity&) {}, false},
      {"an empty description keeps the stored", [](core::Entity& e) { e.description.clear(); },
       false},
      {"a blank one does not", [](core::Entity& e) { e.description = " "; }, true},
      {"stored attributes only",
       [](core::Entity& e) {
         e.attrs.clear();
         e.attrs["year"] = 1969;
       },
       false},
      {"a null for a missing attribute",
       [](core::Entity& e) { e.attrs["single"] = base::JsonValue(nullptr); }, false},
      {"another sort name", [](core::Entity& e) { e.sortName = "Road"; }, true},
      {"another description", [](core::Entity& e) { e.description = "Remastered"; }, true},
      {"another attribute value", [](core::Entity& e) { e.attrs["year"] = 2019; }, true},
      {"a new attribute", [](core::Entity& e) { e.attrs["single"] = true; }, true},
      {"a null for a stored attribute",
       [](core::Entity& e) { e.attrs["year"] = base::JsonValue(nullptr); }, true},
  };
  {
    auto w = begin();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->UpsertEntity(abbeyRoad("alb1")));
    ASSERT_FALSE(w->Commit(bg()));
  }
  countEntityUpdates(store_->DB());
  // The update time is part of the text, so a write that only touched the time would show up as
  // well. It is kept as the last field, which lets the reset below cut it out after the last
  // separator.
  auto stored = [&] {
    std::string out;
    EXPECT_FALSE(store_->ReadDB().QueryRow(
        bg(), "SELECT sort_name||'|'||description||'|'||attrs||'|'||updated_at FROM entities", {},
        [&out](const sql::Row& row) {
          out = row.Text(0);
          return base::Error();
        }));
    return out;
  };
  const std::string base = stored();

  for (const Case& c : cases) {
    // By the entity's own id and through the writer's name cache.
    for (const std::string id : {"alb1", ""}) {
      SCOPED_TRACE(c.name + (id.empty() ? " (by name)" : " (by id)"));
      core::Entity e = abbeyRoad(id);
      c.edit(e);
      auto w = begin(/*metadata=*/true);
      ASSERT_TRUE(w);
      // The same upsert runs twice in one writer. For a case that writes, the first call makes the
      // change and the second must see that it is done, so the counter reads 1 and not 2.
      for (int i = 0; i < 2; ++i) {
        auto got = w->UpsertEntity(e);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, "alb1");
      }
      ASSERT_FALSE(w->Commit(bg()));
      // A write happens once: the second upsert finds it made.
      EXPECT_EQ(committed("SELECT n FROM test_entity_updates"), c.writes ? 1 : 0);
      EXPECT_EQ(stored() != base, c.writes) << stored();
      // Back to the base row for the next case.
      ASSERT_TRUE(
          store_->DB().Exec(bg(),
                            "UPDATE entities SET sort_name='Abbey',description='Recorded at EMI',"
                            "attrs='{\"title\":\"Abbey Road\",\"year\":1969}',updated_at=?",
                            {base.substr(base.rfind('|') + 1)}));
      // Restoring the row is itself an update of entities and raises the counter, so the counter
      // is set back after it, not before.
      ASSERT_TRUE(store_->DB().Exec(bg(), "UPDATE test_entity_updates SET n=0"));
      ASSERT_EQ(stored(), base);
    }
  }
}

TEST_F(ScanWriterTest, ARememberedEntityIsWrittenAgainOnceItsRowMayHaveChanged) {
  auto sortName = [&] {
    std::string out;
    EXPECT_FALSE(store_->ReadDB().QueryRow(bg(), "SELECT sort_name FROM entities", {},
                                           [&out](const sql::Row& row) {
                                             out = row.Text(0);
                                             return base::Error();
                                           }));
    return out;
  };
  // Has the same name as abbeyRoad() and so means the same entity; only the sort name differs.
  // Reading the sort name at the end tells which of the two was written last.
  core::Entity other = abbeyRoad();
  other.sortName = "Other";
  auto w = begin(/*metadata=*/true);
  ASSERT_TRUE(w);
  auto file = w->UpsertFile(musicFile(1));
  ASSERT_TRUE(file);
  auto id = w->UpsertEntity(other);
  ASSERT_TRUE(id);
  ASSERT_FALSE(w->LinkFileEntity(*file, *id, "main"));
  // Remembered as written, then written through the file role.
  ASSERT_TRUE(w->UpsertEntity(abbeyRoad()));
  ASSERT_TRUE(w->UpsertEntity(abbeyRoad()));
  // Changes the stored sort name to "Other" by a different route. If the writer still trusted its
  // memory of the last abbeyRoad() upsert, the next one would be skipped and the row would keep
  // "Other".
  ASSERT_TRUE(w->UpsertEntityForFileRole(bg(), *file, "main", other));
  ASSERT_TRUE(w->UpsertEntity(abbeyRoad()));
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(sortName(), "Abbey");

  // Remembered inside a task that is rolled back.
  w = begin(/*metadata=*/true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->UpsertEntity(other));
  ASSERT_FALSE(w->BeginTask());
  ASSERT_TRUE(w->UpsertEntity(abbeyRoad()));
  ASSERT_TRUE(w->UpsertEntity(abbeyRoad()));
  ASSERT_FALSE(w->RollbackTask());
  // The rollback put "Other" back into the row, while the writes remembered inside the task said
  // "Abbey". That memory must go with the task, or this upsert would be taken for a repetition.
  ASSERT_TRUE(w->UpsertEntity(abbeyRoad()));
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(sortName(), "Abbey");

  // Remembered before a checkpoint that lets another writer change it.
  w = begin(/*metadata=*/true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->UpsertEntity(abbeyRoad()));
  std::thread interactive([&] {
    WriterRelease release = store_->lockInteractiveWriter();
    EXPECT_TRUE(store_->DB().Exec(bg(), "UPDATE entities SET sort_name='Edited'"));
    release();
  });
  while (!store_->InteractiveWriterWaiting()) std::this_thread::yield();
  ASSERT_TRUE(w->UpsertEntity(abbeyRoad()));  // yields first, then upserts
  interactive.join();
  ASSERT_FALSE(w->Commit(bg()));
  // The other writer set "Edited" while the scan writer had given up the lock. "Abbey" here shows
  // that nothing remembered from before the yield was used to skip the upsert after it.
  EXPECT_EQ(sortName(), "Abbey");
}

TEST_F(ScanWriterTest, ARememberedEdgeIsAssertedAgainAfterItsEntityIsCleared) {
  auto w = begin(/*metadata=*/true);
  ASSERT_TRUE(w);
  const core::Relationship rel = scanHasTrackEdge(*w);
  ASSERT_FALSE(rel.fromEntityId.empty() || rel.toEntityId.empty());
  const std::string& alb = rel.fromEntityId;
  const std::string& trk = rel.toEntityId;
  auto first = w->UpsertRelationship(rel);
  auto again = w->UpsertRelationship(rel);
  ASSERT_TRUE(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Either end can be the one that is cleared, so the writer has to forget the edge by its source
  // as well as by its target. The edge made in the first round is the one cleared in the second.
  for (const std::string& cleared : {trk, alb}) {
    SCOPED_TRACE(cleared == trk ? "target cleared" : "source cleared");
    auto n = w->ClearScanRelationshipsForEntity(bg(), cleared, {"music.has_track"});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1);
    auto made = w->UpsertRelationship(rel);
    ASSERT_TRUE(made) << made.error().message();
    // A new id proves that the edge was inserted again. The remembered answer would have been the
    // id of the deleted row, with no edge left in the catalogue.
    EXPECT_NE(*made, *first);
  }
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM relationships"), 1);
  EXPECT_EQ(committed("SELECT COUNT(*) FROM relationship_claims"), 1);
}

TEST_F(ScanWriterTest, ARememberedEdgeIsAssertedAgainAfterATaskNamingItsEntityDeletedIt) {
  auto w = begin(/*metadata=*/true);
  ASSERT_TRUE(w);
  const core::Relationship rel = scanHasTrackEdge(*w);
  ASSERT_FALSE(rel.fromEntityId.empty() || rel.toEntityId.empty());
  const std::string& alb = rel.fromEntityId;
  const std::string& trk = rel.toEntityId;
  for (const std::string& named : {trk, alb}) {
    SCOPED_TRACE(named == trk ? "target named" : "source named");
    // Asserted twice, so the claim is remembered as one that changes nothing.
    ASSERT_TRUE(w->UpsertRelationship(rel));
    ASSERT_TRUE(w->UpsertRelationship(rel));
    ASSERT_FALSE(w->BeginTask());
    // The statement deletes the edge directly in the transaction, where the writer cannot see it.
    // Naming an entity is how the caller tells the writer that what it remembers about that entity
    // may be outdated; one of the two ends is enough.
    ASSERT_FALSE(w->RunInTask(bg(), std::vector<std::string>{named},
                              [&](sql::Tx& tx, CatalogWriter&) -> base::Error {
                                auto res = tx.Exec(bg(),
                                                   "DELETE FROM relationships WHERE "
                                                   "from_entity_id=? AND to_entity_id=?",
                                                   {alb, trk});
                                if (!res) return res.error();
                                // Makes sure the edge existed and was deleted in each round.
                                // Otherwise the upsert after the task would show nothing about
                                // forgetting.
                                EXPECT_EQ(res->rowsAffected, 1);
                                return base::Error();
                              }));
    ASSERT_TRUE(w->EndTask());
    auto made = w->UpsertRelationship(rel);
    ASSERT_TRUE(made) << made.error().message();
  }
  ASSERT_FALSE(w->Commit(bg()));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM relationships"), 1);
  EXPECT_EQ(committed("SELECT COUNT(*) FROM relationship_claims"), 1);
}

// A scan killed at a random moment leaves a consistent catalogue: the
// windows committed before the kill, all browse triggers, no marker.
TEST(ScanWriterCrashTest, KilledScanLeavesConsistentCatalogue) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-scancrash-" + base::NewID());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "library.db").string();
  {
    auto s = OpenTestStore(path);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->DB().Exec(bg(),
                                "INSERT INTO libraries(id,name,mode_id,library_type,created_at,"
                                "updated_at) VALUES('lib1','Music','music','music',"
                                "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')"));
    // Closed before the first fork, since an SQLite connection must not be carried over into a
    // child process. Parent and child each open the database for themselves from here on.
    ASSERT_FALSE((*s)->Close());
  }
  // The kill moments come from one seed, printed so that a failing run can
  // be replayed with ORVANE_CRASH_SEED set to it.
  uint32_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("ORVANE_CRASH_SEED"); fixed != nullptr && *fixed != '\0') {
    seed = static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
  }
  std::cout << "ORVANE_CRASH_SEED=" << seed << std::endl;
  SCOPED_TRACE("ORVANE_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  int64_t lastFiles = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, with a different code for each step that can fail, so it
      // neither runs the parent's exit handlers nor reports gtest results of its own.
      auto s = OpenTestStore(path);
      if (!s) _exit(2);
      auto w = (*s)->scanWriters().BeginScanWrite(bg());
      if (!w) _exit(3);
      const std::string prefix = "r" + std::to_string(round) + "-";
      // Runs until the kill. The order within a pass matters for the counts below: a window is
      // committed at the start of a file write, when the previous file already has its entity and
      // its link. The round in the prefix gives each child new files to write.
      for (int i = 0;; ++i) {
        auto f = (*w)->UpsertFile(musicFile(i, prefix));
        if (!f) _exit(4);
        core::Entity track;
        track.type = "music.track";
        track.canonicalName = prefix + std::to_string(i);
        track.modeId = "music";
        auto e = (*w)->UpsertEntity(track);
        if (!e) _exit(5);
        if ((*w)->LinkFileEntity(*f, *e, "")) _exit(6);
      }
    }
    // Waits between 100 and 799 milliseconds. A short wait may end before the child has filled a
    // window, which is a valid outcome too and leaves the file count of the round before.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 700));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that failed on its own is still there to be waited for, so the kill succeeds all the
    // same. This check tells the two apart and prints the child's exit code.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    // Inspect with a plain connection before any migration could repair.
    auto conn = sql::Conn::Open({.filename = path});
    ASSERT_TRUE(conn) << conn.error().message();
    std::string check;
    ASSERT_FALSE((*conn)->QueryRow(bg(), "PRAGMA integrity_check", {}, [&](const sql::Row& row) {
      check = row.Text(0);
      return base::Error();
    }));
    EXPECT_EQ(check, "ok");
    expectBrowseTriggersIntact(**conn);
    const int64_t files = countRows(**conn, "SELECT COUNT(*) FROM files");
    EXPECT_EQ(files % kScanWriterCheckpointEvery, 0);
    // Not strictly greater, as a round may be killed before its first commit. A smaller number
    // would mean that files committed in an earlier round had been lost.
    EXPECT_GE(files, lastFiles);
    // Each committed window holds its files with their entities and links.
    EXPECT_EQ(countRows(**conn, "SELECT COUNT(*) FROM file_entities"), files);
    EXPECT_EQ(countRows(**conn, "SELECT COUNT(*) FROM entities WHERE type='music.track'"), files);
    lastFiles = files;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::graph
