// The music repairs' skip marker: what moves the revisions it records, when
// it is stored and when a plan skips.
#include "graph/music/repair_run.h"

#include <gtest/gtest.h>

#include <string>

#include "graph/music/music_store_test_fixture.h"
#include "graph/scan/group_commit.h"

namespace orvane::graph {
namespace {

// Checks, on a store holding one music artist and one film, when the skip marker holds and how
// slices run. The plan helper counts the runs of its callback, which tells a skipped plan from one
// that ran. Both helpers turn an error into a failed expectation and return a default value, so
// the test body goes on.
class MusicRepairRunTest : public MusicStoreTest {
 protected:
  void SetUp() override {
    MusicStoreTest::SetUp();
    exec(
        "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) "
        "VALUES('a1','music.artist','Alpha','music','{}','t','t'),"
        "('m1','movie','Film','movies','{}','t','t')");
  }

  MusicRepairRevisions revisions() {
    auto got = musicRepairRevisionsTx(ctx_, store_->DB());
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : MusicRepairRevisions{};
  }

  // Plans with a plan that counts its runs.
  MusicRepairPlanned plan(const MusicRepairEnv& env, int& runs) {
    auto got =
        planMusicRepair(ctx_, env, "test", [&](const base::Context&, base::sqlite::Executor&) {
          ++runs;
          return base::Error();
        });
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : MusicRepairPlanned{};
  }
};

TEST_F(MusicRepairRunTest, ExternalIdentifierWritesMoveOnlyTheirRevision) {
  const MusicRepairRevisions before = revisions();
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES('x1','m1','imdb','tt1')");
  MusicRepairRevisions after = revisions();
  EXPECT_EQ(after.externalIds, before.externalIds + 1);
  EXPECT_EQ(after.graph, before.graph);  // a film's identifier is no music change

  struct Case {
    const char* name;
    const char* sql;
    bool moves;
  };
  // The cases run in order on the same row x1, each on what the one before left. The delete has to
  // come last: an update after it would touch no row.
  const Case cases[] = {
      {"url only", "UPDATE external_ids SET url='u' WHERE id='x1'", false},
      {"value", "UPDATE external_ids SET external_id='tt2' WHERE id='x1'", true},
      {"provider", "UPDATE external_ids SET provider='tmdb' WHERE id='x1'", true},
      {"entity", "UPDATE external_ids SET entity_id='a1' WHERE id='x1'", true},
      {"delete", "DELETE FROM external_ids WHERE id='x1'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, so the expected step is that case's own, 1 or 0, and not a running
    // total.
    const int64_t was = revisions().externalIds;
    exec(c.sql);
    EXPECT_EQ(revisions().externalIds, was + (c.moves ? 1 : 0));
  }
}

TEST_F(MusicRepairRunTest, MarkerSkipsUntilARevisionOrTheDatasetMoves) {
  MetadataWriteBatcher writes(store_.get(), ctx_);
  MusicRepairEnv env{*store_, &writes};
  int runs = 0;
  MusicRepairPlanned first = plan(env, runs);
  EXPECT_FALSE(first.clean);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(markMusicRepairClean(ctx_, env, "test", first.at));

  const int64_t takes = store_->writerLockStats().takes;
  EXPECT_TRUE(plan(env, runs).clean);
  // The 1 is from the first plan; the skipped one left the callback alone.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(store_->writerLockStats().takes, takes);  // a clean plan takes no lock

  // Another repair's marker is its own.
  auto other =
      planMusicRepair(ctx_, env, "other", [&](const base::Context&, base::sqlite::Executor&) {
        ++runs;
        return base::Error();
      });
  ASSERT_TRUE(other);
  // The marker was stored under "music_repair_clean:test", so the lookup for "other" finds no row.
  EXPECT_FALSE(other->clean);

  // A new dataset version, an identifier and a music entity each end the skip.
  MusicRepairEnv withDataset{*store_, &writes, MusicRepairDataset{.version = "mb-2"}};
  // Both revisions still equal the marker's; the version alone makes the text differ.
  EXPECT_FALSE(plan(withDataset, runs).clean);
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES('x1','m1','imdb','tt1')");
  // The film's identifier moves the external identifier revision and not the graph revision, and
  // one of the two is enough to end the skip.
  EXPECT_FALSE(plan(env, runs).clean);
  // Planning by itself stores no marker, so this plan runs as well, and its revisions are the ones
  // marked next.
  MusicRepairPlanned again = plan(env, runs);
  ASSERT_FALSE(markMusicRepairClean(ctx_, env, "test", again.at));
  EXPECT_TRUE(plan(env, runs).clean);
  // Renaming the music artist moves the graph revision, the remaining part of the marker.
  exec("UPDATE entities SET canonical_name='Alpha 2' WHERE id='a1'");
  EXPECT_FALSE(plan(env, runs).clean);
}

TEST_F(MusicRepairRunTest, MarkerIsNotStoredWhenTheCatalogueMovedSinceThePlan) {
  MusicRepairEnv env{*store_, nullptr};
  int runs = 0;
  MusicRepairPlanned planned = plan(env, runs);
  // The write falls between plan and mark, so the marking task reads revisions other than
  // planned.at.
  exec("UPDATE entities SET canonical_name='Alpha 2' WHERE id='a1'");
  // Declining to store the marker still reports success; only the next plan shows that none holds.
  ASSERT_FALSE(markMusicRepairClean(ctx_, env, "test", planned.at));
  EXPECT_FALSE(plan(env, runs).clean);
}

TEST_F(MusicRepairRunTest, SlicesRunInOrderAndStopAtTheFirstError) {
  int hooks = 0;
  // The hook runs once per task, so hooks counts the slices begun.
  MusicRepairEnv env{*store_, nullptr, {}, [&] { ++hooks; }};
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  base::Error err = runMusicRepairSlices(ctx_, env, 7, 3,
                                         [&](const base::Context&, base::sqlite::Tx&, std::size_t b,
                                             std::size_t e, std::vector<std::string>&) {
                                           seen.emplace_back(b, e);
                                           // The second slice starts at 3 and fails, so the third,
                                           // [6,7), never begins.
                                           if (b == 3) return base::Error::New("slice failed");
                                           return base::Error();
                                         });
  EXPECT_EQ(err.message(), "slice failed");
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {3, 6}}));
  // The failing slice counts too, since its hook ran before it.
  EXPECT_EQ(hooks, 2);
}

}  // namespace
}  // namespace orvane::graph
