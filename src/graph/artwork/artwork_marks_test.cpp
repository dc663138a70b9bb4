/*
 * Exercises the artwork store's marks: a picture entering or leaving the cache, and the effects on
 * the materialise queue, the user's selection and the entity. A test seeds rows through the
 * fixture's helpers, calls store().artworks(), then checks the returned value, the tables or both.
 * Rows seeded without a source count as local, so they are eligible for queue jobs, while a row
 * with a remote source is not. Blank or unknown input is expected to succeed and change nothing,
 * which is why several checks look for zero or false instead of an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "graph/artwork/artwork_records.h"
#include "graph/artwork/artworks.h"
#include "graph/queues.h"
#include "graph/refresh_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

class ArtworkMarksTest : public RefreshQueueTest {
 protected:
  void materialize(const std::string& id, const std::string& cached, int64_t width = 600,
                   const std::string& hash = "ABCDEF0123456789") {
    base::Error err =
        store().artworks().MarkArtworkMaterialized(ctx(), id, cached, hash, width, 900, false);
    // A fatal assertion inside a helper returns from the helper only, so the calling test carries
    // on after a failure here.
    ASSERT_FALSE(err) << err.message();
  }

  std::string text(std::string_view query, const std::string& arg) {
    std::string out = "<none>";
    (void)db().QueryRow(ctx(), query, {arg}, [&](const base::sqlite::Row& r) {
      out = r.IsNull(0) ? "<null>" : r.Text(0);
      return base::Error();
    });
    return out;
  }

  // Inserts the selection with plain SQL, so a test can point it at a row that a later call is
  // going to delete.
  void choose(const std::string& entity, const std::string& artworkId) {
    exec(
        "INSERT INTO artwork_selections(entity_id, slot, artwork_id, source, updated_at) "
        "VALUES (?, 'poster', ?, 'user', 'x')",
        {entity, artworkId});
  }
};

TEST_F(ArtworkMarksTest, MaterialisingFoldsIdentityDuplicatesAndKeepsTheChoice) {
  const std::string entity = addEntity();
  ArtworkFields f;
  f.uri = "/media/film/poster.jpg";
  const std::string keep = addArtwork(entity, f);
  // Only the source location is set, so the hash given to the duplicate below depends on that
  // location and not on a kind or an entity.
  core::Artwork probe;
  probe.sourceUri = f.uri;
  const std::string identity = artworkIdentity(probe);
  ArtworkFields dup;
  dup.kind = "thumbnail";
  dup.uri = "https://elsewhere/poster.jpg";
  dup.identityHash = identity;
  const std::string other = addArtwork(entity, dup);
  choose(entity, other);
  // Starts from a failed job to show that materialising settles it whatever state it was in
  // before.
  setArtworkJob(keep, "failed", 3, nowText());

  // The width of 0 stands for an unknown size and must be stored as NULL. The upper-case default
  // hash must come back in lower case.
  materialize(keep, "artwork://cache/ab.jpg", 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE id = ?", {other}), 0);
  EXPECT_EQ(text("SELECT artwork_id FROM artwork_selections WHERE entity_id = ?", entity), keep);
  EXPECT_EQ(text("SELECT uri FROM artwork WHERE id = ?", keep), "artwork://cache/ab.jpg");
  // The cached URI replaced uri, so the old location has to survive in source_uri; the identity
  // checked below still derives from it.
  EXPECT_EQ(text("SELECT source_uri FROM artwork WHERE id = ?", keep), "/media/film/poster.jpg");
  EXPECT_EQ(text("SELECT perceptual_hash FROM artwork WHERE id = ?", keep), "abcdef0123456789");
  EXPECT_EQ(text("SELECT width FROM artwork WHERE id = ?", keep), "<null>");
  EXPECT_EQ(text("SELECT identity_hash FROM artwork WHERE id = ?", keep), identity);
  EXPECT_EQ(artworkJob(keep)->status, "completed");

  // A second materialisation keeps the first source location.
  materialize(keep, "artwork://cache/cd.jpg");
  EXPECT_EQ(text("SELECT source_uri FROM artwork WHERE id = ?", keep), "/media/film/poster.jpg");
  EXPECT_EQ(text("SELECT width FROM artwork WHERE id = ?", keep), "600");
}

// Here the clash is on the cached URI itself: another row already has it as its uri, and must go
// so that the kept row can take it.
TEST_F(ArtworkMarksTest, RowHoldingTheCachedUriIsRemovedFirst) {
  const std::string entity = addEntity();
  const std::string keep = addArtwork(entity);
  ArtworkFields holder;
  holder.uri = "artwork://cache/ab.jpg";
  holder.sourceUri = "https://other/poster.jpg";
  const std::string taken = addArtwork(entity, holder);
  materialize(keep, "artwork://cache/ab.jpg");
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE id = ?", {taken}), 0);
  EXPECT_EQ(count("SELECT materialized FROM artwork WHERE id = ?", {keep}), 1);
}

// The helper asserts success, so each of these three calls must return no error as well as leave
// the row unmaterialised.
TEST_F(ArtworkMarksTest, BlankArgumentsOrUnknownRowChangeNothing) {
  const std::string entity = addEntity();
  const std::string art = addArtwork(entity);
  materialize(art, "artwork://cache/ab.jpg", 600, "  ");
  materialize(art, "  ", 600);
  materialize("no-such-artwork", "artwork://cache/ab.jpg");
  EXPECT_EQ(count("SELECT materialized FROM artwork WHERE id = ?", {art}), 0);
}

// Uses a list of over a thousand ids, with a blank and a repeat, to show that the counts hold for
// large and untidy input.
TEST_F(ArtworkMarksTest, UnmaterialisingRequeuesLocalPicturesOnly) {
  const std::string entity = addEntity();
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) {
    ArtworkFields f;
    f.materialized = i % 2 == 0;
    // Row 1 is odd and would be unmaterialised; it is made a cached remote picture instead, the
    // one row that must lose its mark without gaining a job.
    if (i == 1) {
      f.source = "tmdb";
      f.uri = "https://image.tmdb.org/one.jpg";
      f.materialized = true;
    }
    ids.push_back(addArtwork(entity, f));
  }
  ids.push_back(" ");
  ids.push_back(ids[0]);
  auto n = store().artworks().MarkArtworkUnmaterialized(ctx(), ids);
  ASSERT_TRUE(n) << n.error().message();
  // The 600 even rows plus row 1 were materialised, which gives 601. The blank id and the second
  // ids[0] add nothing.
  EXPECT_EQ(*n, 601);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE materialized = 1"), 0);
  // All 1200 rows are now unmaterialised, and all but the remote row 1 are local, which leaves
  // 1199 jobs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork_materialize_queue WHERE status = 'pending'"), 1199);
  EXPECT_FALSE(artworkJob(ids[1]));
}

TEST_F(ArtworkMarksTest, UnmaterialisingKeepsJobsUnderWayAndRenewsSettledOnes) {
  const std::string entity = addEntity();
  struct Case {
    std::string status;
    int64_t attempts;
    std::string wantStatus;
    int64_t wantAttempts;
    bool wantUpdated;
  };
  // Jobs that are pending or running keep their attempts and time; completed and failed ones
  // return to pending with attempts at 0 and a new time.
  const std::vector<Case> cases = {
      {"running", 2, "running", 2, false},
      {"pending", 1, "pending", 1, false},
      {"completed", 1, "pending", 0, true},
      {"failed", 4, "pending", 0, true},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ArtworkFields f;
    f.materialized = true;
    ids.push_back(addArtwork(entity, f));
    setArtworkJob(ids.back(), c.status, c.attempts, "2020-01-01 00:00:00 +0000 UTC");
  }
  auto n = store().artworks().MarkArtworkUnmaterialized(ctx(), ids);
  ASSERT_TRUE(n) << n.error().message();
  // The count is of artwork rows that lost the mark, so it includes the two whose jobs stay
  // untouched.
  EXPECT_EQ(*n, static_cast<int64_t>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    auto job = artworkJob(ids[i]);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, cases[i].wantStatus);
    EXPECT_EQ(job->attempts, cases[i].wantAttempts);
    EXPECT_EQ(job->updatedAt != "2020-01-01 00:00:00 +0000 UTC", cases[i].wantUpdated);
  }
}

TEST_F(ArtworkMarksTest, ReadsForTheAuditAndTheRefresh) {
  const std::string entity = addEntity();
  std::vector<std::string> materialized;
  for (int i = 0; i < 7; ++i) {
    ArtworkFields f;
    f.materialized = i != 3;
    std::string id = addArtwork(entity, f);
    if (f.materialized) materialized.push_back(id);
  }
  // Pages are expected in ascending id order, so the seeded ids are sorted before the comparison.
  std::sort(materialized.begin(), materialized.end());
  std::vector<std::string> walked;
  std::string after;
  // Walks by cursor: six materialised rows at four a page give pages of 4 and 2, then an empty one
  // that ends the loop. The cursor must exclude the id it names, or the last row would come back
  // for ever.
  for (;;) {
    auto page = store().artworks().MaterializedArtworkLocations(ctx(), after, 4);
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    for (const auto& loc : *page) walked.push_back(loc.id);
    after = page->back().id;
  }
  EXPECT_EQ(walked, materialized);

  auto unmat = store().artworks().UnmaterializedArtworkFor(ctx(), entity);
  ASSERT_TRUE(unmat);
  ASSERT_EQ(unmat->size(), 1u);
  EXPECT_EQ((*unmat)[0].source, "sidecar");
  EXPECT_FALSE((*unmat)[0].materialized);
}

TEST_F(ArtworkMarksTest, MigrationRunsOnce) {
  const std::string a = addEntity();
  const std::string b = addEntity();
  const std::string done = addEntity();
  addArtwork(a);
  addArtwork(a);
  addArtwork(b);
  ArtworkFields m;
  m.materialized = true;
  addArtwork(done, m);

  auto n = store().artworks().EnqueueUnmaterializedArtworkMigration(
      ctx(), " artwork_materialization_migration_v1 ");
  ASSERT_TRUE(n) << n.error().message();
  // Jobs are counted per entity: a has two unmaterialised rows but needs one refresh, b needs
  // another, and done needs none.
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(refreshJob(a));
  EXPECT_FALSE(refreshJob(done));
  // The marker is stored under the trimmed key, so the later call without spaces finds it and
  // queues nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = "
                  "'artwork_materialization_migration_v1' AND value = 'complete'"),
            1);
  n = store().artworks().EnqueueUnmaterializedArtworkMigration(
      ctx(), "artwork_materialization_migration_v1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  n = store().artworks().EnqueueUnmaterializedArtworkMigration(ctx(), "  ");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

// The type and name passed in are what the caller read earlier; the write happens only while the
// entity still has both.
TEST_F(ArtworkMarksTest, GuardedUpdateAppliesOnlyToTheEntityAsRead) {
  const std::string entity =
      addEntity("movies.movie", "Film", "Old text", R"({"keep":1,"drop":"x"})");
  // A null value clears its key, a new key is added, and keys not named, such as keep, stay as
  // they were.
  std::map<std::string, boost::json::value> attrs{{"drop", nullptr}, {"added", "y"}};
  auto ok = store().artworks().UpdateEntityPresentationIfCurrent(ctx(), entity, "movies.movie",
                                                                 "Film", "  ", &attrs);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);
  // The blank description passed above means no change, not an empty text.
  EXPECT_EQ(text("SELECT description FROM entities WHERE id = ?", entity), "Old text");
  EXPECT_EQ(text("SELECT json_extract(attrs, '$.drop') IS NULL AND "
                 "json_extract(attrs, '$.keep') = 1 AND json_extract(attrs, '$.added') = 'y' "
                 "FROM entities WHERE id = ?",
                 entity),
            "1");

  ok = store().artworks().UpdateEntityPresentationIfCurrent(ctx(), entity, "movies.movie",
                                                            "Renamed", "New text", nullptr);
  ASSERT_TRUE(ok);
  // The stored name is still "Film", so the guard fails: the result is false, not an error.
  EXPECT_FALSE(*ok);
  ok = store().artworks().UpdateEntityPresentationIfCurrent(ctx(), entity, " ", "Film", "New",
                                                            nullptr);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  // Both guards match again, and the description is stored without its outer spaces.
  ok = store().artworks().UpdateEntityPresentationIfCurrent(ctx(), entity, "movies.movie", "Film",
                                                            " New text ", nullptr);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(text("SELECT description FROM entities WHERE id = ?", entity), "New text");
}

}  // namespace
}  // namespace orvane::graph
