/*
 * Checks the repair that brings the playCount member of entity attrs in line with the counted play
 * events. The tests with a database insert entities and events, overwrite attrs so that the
 * triggers' own count is lost, then run the plan, the write or both. Events go in before setAttrs,
 * because a later event sets a trigger to work on the stored text again; one test does that on
 * purpose. The last test runs the repair on a store without a database.
 */
#include "graph/playstate/play_counts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "graph/playstate/play_events.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/store_test_peer.h"

namespace orvane::graph {
namespace {

class PlayCountMaterializeTest : public MusicStoreTest {
 protected:
  void entity(const std::string& id) {
    exec(
        "INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at) "
        "VALUES(?,'music.track',?,'{}','t','t')",
        {id, id});
  }
  void play(const std::string& id, const std::string& type) {
    exec(
        "INSERT INTO play_events(id,entity_id,event_type,created_at) "
        "VALUES(?,?,?,'2024-01-01T00:00:00Z')",
        {base::NewID(), id, type});
  }
  // Stores attrs as given, as a payload written before the triggers would be.
  // "null" stores NULL.
  void setAttrs(const std::string& id, const std::string& attrs) {
    exec("UPDATE entities SET attrs=NULLIF(?,'null') WHERE id=?", {attrs, id});
  }
  // NULL is read as "", which still differs from "{}", so a row left at NULL cannot pass for an
  // emptied object.
  std::string attrs(const std::string& id) {
    std::string out;
    base::Error err =
        store_->DB().QueryRow(ctx_, "SELECT COALESCE(attrs,'') FROM entities WHERE id=?", {id},
                              [&](const base::sqlite::Row& row) {
                                out = row.Text(0);
                                return base::Error();
                              });
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  // Two readings around a call show whether that call took the writer lock.
  int64_t takes() const { return store_->writerLockStats().takes; }
};

TEST_F(PlayCountMaterializeTest, CountsCountedEventsAndRemoveStaleMembers) {
  struct Case {
    std::string id;
    std::vector<std::string> events;
    std::string stored;  // attrs before the run
    std::string want;    // attrs after it
  };
  // e3's "wrong" casts to 0, not 2, so it is rewritten. e5's JSON null still counts as a member
  // for json_type and is removed. e7's NULL is treated as '{}' before json_set. e8 passes the LIKE
  // test through its value but has no such member, so it is not planned; e4 already equals its
  // count of 1.
  const std::vector<Case> cases{
      {"e1", {"play", "play", "complete", "skip"}, "{}", R"({"playCount":3})"},
      {"e2", {}, R"({"playCount":7,"x":1})", R"({"x":1})"},
      {"e3", {"repeat", "start"}, R"({"playCount":"wrong"})", R"({"playCount":2})"},
      {"e4", {"play"}, R"({"playCount":1,"y":2})", R"({"playCount":1,"y":2})"},
      {"e5", {}, R"({"playCount":null})", "{}"},
      {"e6", {"skip", "pause"}, R"({"playCount":2})", "{}"},
      {"e7", {"complete"}, "null", R"({"playCount":1})"},
      {"e8", {}, R"({"z":"playCount"})", R"({"z":"playCount"})"},
  };
  for (const Case& c : cases) {
    entity(c.id);
    for (const std::string& e : c.events) play(c.id, e);
    setAttrs(c.id, c.stored);
  }

  auto planned = planOnSnapshot(ctx_, *store_, planEntityPlayCountsTx);
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ(*planned, (std::vector<std::string>{"e1", "e2", "e3", "e5", "e6", "e7"}));

  MetadataWriteBatcher writes(store_.get(), ctx_);
  auto n = store_->playEvents().MaterializeEntityPlayCounts(ctx_, &writes);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 6);
  // Six planned entities fit in one chunk of at most 500, hence a single batch.
  EXPECT_EQ(writes.Batches(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(attrs(c.id), c.want);
  }

  // Nothing differs any more: nothing is submitted, no lock taken.
  const int64_t before = takes();
  n = store_->playEvents().MaterializeEntityPlayCounts(ctx_, &writes);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(writes.Batches(), 1);
  EXPECT_EQ(takes(), before);
}

TEST_F(PlayCountMaterializeTest, TheWriteRechecksEachEntity) {
  entity("e1"), entity("e2");
  play("e1", "play"), play("e2", "play");
  setAttrs("e1", "{}");
  setAttrs("e2", "{}");
  auto planned = planOnSnapshot(ctx_, *store_, planEntityPlayCountsTx);
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_EQ(planned->size(), 2u);
  // e1 gets a second play (the trigger counts it) before the write.
  play("e1", "complete");
  // Starts at -1 so that a callback that never ran cannot be mistaken for a run that wrote
  // nothing.
  int64_t changed = -1;
  ASSERT_FALSE(store_->RunExclusiveWriteTx(ctx_, [&](base::sqlite::Tx& tx) -> base::Error {
    auto r = materializeEntityPlayCountsTx(ctx_, tx, *planned);
    if (!r) return r.error();
    changed = *r;
    return base::Error();
  }));
  // Both entities were planned, but e1 already holds 2 by now, so the UPDATE's WHERE clause
  // matches e2 alone. A write that relied on the plan would answer 2.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(attrs("e1"), R"({"playCount":2})");
  EXPECT_EQ(attrs("e2"), R"({"playCount":1})");
}

TEST_F(PlayCountMaterializeTest, AFailingStatementIsReturnedAndRollsTheChunkBack) {
  entity("e1");
  play("e1", "play");
  setAttrs("e1", "{}");
  // The plan only selects, so its text lacks "UPDATE entities" and it succeeds under this context;
  // the fault strikes the first write of the chunk.
  const base::Context failing =
      base::sqlite::WithStatementFault(ctx_, [](std::string_view sql) -> base::Error {
        if (sql.find("UPDATE entities") != std::string_view::npos) return base::errorf("disk full");
        return base::Error();
      });
  // With a null batcher the chunk runs in an exclusive write transaction of the store.
  auto n = store_->playEvents().MaterializeEntityPlayCounts(failing, nullptr);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "disk full");
  EXPECT_EQ(attrs("e1"), "{}");
}

// HasWriterPool is tested before any snapshot is planned, so the empty run comes back as 0 changed
// and no error.
TEST(PlayCountMaterializeNoDatabaseTest, AStoreWithoutADatabaseWritesNothing) {
  std::unique_ptr<Store> store = StoreTestPeer::unopened();
  PlayEvents events(*store);
  auto n = events.MaterializeEntityPlayCounts(base::Context::Background(), nullptr);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace orvane::graph
