// The automatic version-set reconciliation over a small generated catalogue
// (catalog_gen.h) against the whole-catalogue computation it replaced: a
// full load, the owner's decisions left out, the grouping and the stored
// signatures. After the first run and after each change to one of its
// inputs, the stored automatic sets and the answered counts are the ones
// the full computation gives; a change to nothing it reads is answered
// from the last run without a write.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "catalog_gen.h"
#include "catalog_test_support.h"
#include "core/household.h"
#include "graph/browse/version_grouping.h"
#include "graph/browse/version_set_writes.h"
#include "graph/browse/version_sets.h"
#include "graph/playstate/playstate.h"
#include "graph/store.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Error;
using graph::VersionSetReconcileCounts;

// What the whole-catalogue computation answers and would store.
struct FullAnswer {
  // Totals of the sets the grouping gives, split into album and track sets; the test holds them
  // against the counts a reconciliation returns.
  VersionSetReconcileCounts counts;
  // Compared as a vector, so both the content and the order have to match the stored signatures.
  std::vector<std::string> signatures;
};

// The computation as it was before runs were recorded: everything loaded
// in one snapshot, the files and albums the owner decided on left out.
FullAnswer fullComputation(graph::Store& store) {
  const base::Context ctx = base::Context::Background();
  // One read transaction serves the three loads, so files and owner decisions come from the same
  // state of the catalogue.
  auto tx = store.readDB().Begin(ctx);
  EXPECT_TRUE(tx);
  auto files = graph::loadMusicVersionFiles(ctx, *tx);
  auto locked = graph::loadLockedVersionMembers(ctx, *tx);
  auto owner = graph::loadOwnerVersionMembers(ctx, *tx);
  EXPECT_TRUE(files && locked && owner);
  // With an empty fileId the key stands for the entity as a whole rather than for one of its
  // files.
  auto decided = [&](std::string_view entityId, std::string_view fileId) {
    const std::string key = graph::versionMemberKey(entityId, fileId);
    return locked->count(key) > 0 || owner->count(key) > 0;
  };
  std::vector<graph::musicVersionFile> kept;
  std::set<std::string> keptOutAlbums;
  for (auto& f : *files) {
    // A file drops out when the owner decided on that very file or on its whole entity.
    if (decided(f.entityId, f.fileId) || decided(f.entityId, "")) continue;
    // A decision on the album holds back the album alone: its files stay in kept and can still
    // form track sets. The album id has to be read before f is moved from on the next line.
    if (!f.albumId.empty() && decided(f.albumId, "")) keptOutAlbums.insert(f.albumId);
    kept.push_back(std::move(f));
  }
  FullAnswer out;
  const auto sets = graph::autoMusicVersionSets(kept, keptOutAlbums);
  for (const auto& s : sets) {
    const auto members = static_cast<int64_t>(s.members.size());
    // Whatever is not an album set counts as a track set. An album set of 2 members and a track
    // set of 3 give albumSets 1, albumMembers 2, trackSets 1 and trackMembers 3.
    if (s.mediaType == "album") {
      ++out.counts.albumSets;
      out.counts.albumMembers += members;
    } else {
      ++out.counts.trackSets;
      out.counts.trackMembers += members;
    }
  }
  out.signatures = graph::desiredAutoVersionSignatures(sets);
  return out;
}

class VersionSetsCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-version-sets-catalog-" + base::NewID());
    fs::create_directories(dir_);
    // The test deletes and updates rows, so it works on a copy in its own folder.
    auto path = CopyOfTestCatalog(CatalogGenOptions{.scale = 0.005, .seed = 28}, dir_);
    ASSERT_TRUE(path) << path.error().message();
    auto s = graph::Store::Open(*path);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // Scale and seed repeat those of the copy above; with other values the landmark ids would
    // belong to a different catalogue.
    landmarks_ = BenchCatalogLandmarks(
        CatalogGenOptions{.scale = 0.005, .seed = 28, .cacheDir = dir_.string()});
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when store_ may still be null. The store
    // is closed before its folder is removed.
    if (store_) (void)store_->Close();
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void exec(std::string_view q, const sql::Args& args = {}) {
    auto r = store_->DB().Exec(ctx_, q, args);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  // The first column of the row as text. The result stays empty if the callback never runs, which
  // is why the test checks the ids it gets for emptiness.
  std::string one(std::string_view q, const sql::Args& args = {}) {
    std::string out;
    Error err = store_->DB().QueryRow(ctx_, q, args, [&](const sql::Row& row) {
      out = row.Text(0);
      return Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }

  // Reconciles and compares with the full computation over the catalogue
  // as it is now.
  void reconcileMatchesFullComputation() {
    auto got = graph::VersionSets(*store_).ReconcileMusicVersionSets(ctx_);
    ASSERT_TRUE(got) << got.error().message();
    const FullAnswer want = fullComputation(*store_);
    EXPECT_EQ(*got, want.counts);
    // Begun after the reconciliation, so the snapshot includes the sets it has just stored.
    auto tx = store_->readDB().Begin(ctx_);
    ASSERT_TRUE(tx);
    auto stored = graph::currentAutoVersionSignatures(ctx_, *tx);
    ASSERT_TRUE(stored) << stored.error().message();
    // Counts alone would miss a wrong grouping: two sets of 2 members that swapped one member each
    // still count as 2 sets and 4 members.
    EXPECT_EQ(*stored, want.signatures);
  }

  fs::path dir_;
  std::unique_ptr<graph::Store> store_;
  CatalogLandmarks landmarks_;
  base::Context ctx_ = base::Context::Background();
};

// The steps build on each other: the catalogue is never reset, so each change is reconciled on top
// of the earlier ones and their order matters.
TEST_F(VersionSetsCatalogTest, EveryRunStoresWhatTheFullComputationGives) {
  ASSERT_FALSE(landmarks_.doubledAlbumIds.empty());
  {
    SCOPED_TRACE("first run");
    reconcileMatchesFullComputation();
  }
  // Without this, a catalogue that yields no sets would pass each comparison with both sides
  // empty.
  ASSERT_GT(std::stoll(one("SELECT COUNT(*) FROM version_sets")), 0);
  const std::string album = landmarks_.doubledAlbumIds.front();
  // Files and tracks of the doubled album, by path.
  const std::string firstFile = one(
      "SELECT f.id FROM music_file_album_sources s JOIN files f ON f.id=s.file_id "
      "WHERE s.album_entity_id=? ORDER BY f.path LIMIT 1",
      {album});
  const std::string secondTrack = one(
      "SELECT fe.entity_id FROM music_file_album_sources s JOIN files f ON f.id=s.file_id "
      "JOIN file_entities fe ON fe.file_id=f.id WHERE s.album_entity_id=? "
      "ORDER BY f.path LIMIT 1 OFFSET 1",
      {album});
  // The offset counts in the album as it is before any change. Once the first file is deleted the
  // same query would pick a later file, so all ids are read up front.
  const std::string anotherFile = one(
      "SELECT f.id FROM music_file_album_sources s JOIN files f ON f.id=s.file_id "
      "WHERE s.album_entity_id=? ORDER BY f.path LIMIT 1 OFFSET 2",
      {album});
  ASSERT_FALSE(firstFile.empty() || secondTrack.empty() || anotherFile.empty());

  // The changes run in this order, with a reconciliation after each. The last two use the same
  // file, so the second of them brings back what the first took away.
  const struct {
    const char* what;
    std::string change;
    sql::Args args;
  } changes[] = {
      {"a file goes", "DELETE FROM files WHERE id=?", {firstFile}},
      {"a track is retitled",
       "UPDATE entities SET attrs=json_set(attrs,'$.title','Another Song') WHERE id=?",
       {secondTrack}},
      {"a file goes missing", "UPDATE files SET scan_status='missing' WHERE id=?", {anotherFile}},
      {"a file comes back", "UPDATE files SET scan_status='scanned' WHERE id=?", {anotherFile}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    exec(c.change, c.args);
    reconcileMatchesFullComputation();
  }

  {
    SCOPED_TRACE("the owner takes a member out");
    const std::string set = one(
        "SELECT id FROM version_sets WHERE provenance='auto' AND media_type='track' "
        "ORDER BY id LIMIT 1");
    // The primary member is excluded, so the removal hits one of the others; the set id is bound
    // twice, once for each placeholder.
    const std::string member = one(
        "SELECT id FROM version_set_members WHERE set_id=? AND id<>"
        "(SELECT primary_member_id FROM version_sets WHERE id=?) ORDER BY id LIMIT 1",
        {set, set});
    // The call returns an error, so false means that the removal succeeded.
    ASSERT_FALSE(graph::VersionSets(*store_).RemoveVersionMember(ctx_, set, member));
    reconcileMatchesFullComputation();
  }

  {
    SCOPED_TRACE("a progress write changes nothing the sets read");
    const std::string film = one("SELECT id FROM entities WHERE type='movies.movie' LIMIT 1");
    auto stored = store_->playState().UpsertProgress(
        ctx_, core::PlaybackProgress{
                  .entityId = film, .profileId = "default", .positionSec = 30, .durationSec = 60});
    ASSERT_TRUE(stored) << stored.error().message();
    // Read after the progress write, so that write is already included and a later difference can
    // come only from the reconciliation.
    const uint64_t generation = store_->WriteGeneration();
    reconcileMatchesFullComputation();
    // An unchanged generation shows that the run wrote nothing, while the helper has already
    // checked that its counts and the stored sets are still right.
    EXPECT_EQ(store_->WriteGeneration(), generation);
  }
}

}  // namespace
}  // namespace orvane::bench
