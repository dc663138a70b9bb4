// The music repair journal's retention over a real catalogue.
#include "graph/music/repair_journal.h"

#include <gtest/gtest.h>

#include <string>

#include "graph/music/music_store_test_fixture.h"
#include "graph/scan/group_commit.h"

namespace orvane::graph {
namespace {

// Fills the journal with rows at chosen times, prunes it through a write batcher and checks both
// the rows left and the writer-lock takes. The insert helper gives all rows of a call the same
// time, so each call stands for one age group around the cutoff.
class MusicRepairJournalTest : public MusicStoreTest {
 protected:
  void journal(int64_t n, const std::string& at) {
    for (int64_t i = 0; i < n; ++i) {
      exec(
          "INSERT INTO music_repair_journal(repair,action,entity_id,entity_type,created_at) "
          "VALUES('test','merge',?1,'music.artist',?2)",
          {"e" + std::to_string(i), at});
    }
  }
  int64_t rows(const std::string& where) {
    int64_t n = 0;
    base::Error err =
        store_->DB().QueryRow(ctx_, "SELECT count(*) FROM music_repair_journal WHERE " + where, {},
                              [&](const base::sqlite::Row& r) {
                                n = r.Int(0);
                                return base::Error();
                              });
    EXPECT_FALSE(err) << err.message();
    return n;
  }
};

TEST_F(MusicRepairJournalTest, RemovesOnlyRowsOlderThanTheCutoffInChunks) {
  // More old rows than one task removes, then rows at and after the cutoff.
  journal(kMusicRepairJournalPruneChunk + 5, "2026-01-01T00:00:00.000000000Z");
  // These rows carry the cutoff time itself and must stay, because the delete compares with a
  // strict less-than.
  journal(3, "2026-06-01T00:00:00.000000000Z");
  journal(2, "2026-09-01T00:00:00.000000000Z");
  MetadataWriteBatcher writes(store_.get(), ctx_);
  const MusicRepairEnv env{*store_, &writes};
  // Parsed without a fraction; the prune formats it with nine digits, which gives the same text as
  // the three rows above.
  auto cutoff = base::ParseRFC3339("2026-06-01T00:00:00Z");
  ASSERT_TRUE(cutoff) << cutoff.error().message();

  // Read after the inserts, so the differences below count the prunes alone.
  const int64_t takes = store_->writerLockStats().takes;
  auto removed = pruneMusicRepairJournalBefore(ctx_, env, *cutoff);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, kMusicRepairJournalPruneChunk + 5);
  // 2005 old rows make one task of 2000 and one of 5.
  EXPECT_EQ(store_->writerLockStats().takes - takes, 2);
  // The condition "1" holds for every row: 3 at the cutoff and 2 after it remain.
  EXPECT_EQ(rows("1"), 5);

  // Nothing old is left: no task, no lock.
  auto again = pruneMusicRepairJournalBefore(ctx_, env, *cutoff);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(store_->writerLockStats().takes - takes, 2);
}

}  // namespace
}  // namespace orvane::graph
