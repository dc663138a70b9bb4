#include "graph/playstate/daily_mixes.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/float32_blob.h"
#include "base/text.h"
#include "graph/playstate/playstate_test_fixture.h"
#include "graph/store.h"
#include "testsupport/wait_until.h"

namespace orvane::graph {
// Helpers named after the file: the unity build puts its neighbours' own
// helpers in the same compiler run.
namespace daily_mixes_test {

using std::chrono::hours;

const base::Time kNow = base::Time::FromCivil({2026, 6, 15, 12, 0, 0});

std::string ago(int h) { return base::FormatNineTime(kNow.Add(-base::Duration(hours(h)))); }

// A provider answering fixed neighbour lists per anchor, counting its
// calls; a closed gate holds every call until it opens; a set error fails
// every call.
class FakeProvider final : public MixNeighborProvider {
 public:
  base::Result<std::vector<MixNeighbor>> MixNeighbors(const base::Context&,
                                                      std::string_view anchorId,
                                                      int64_t limit) override {
    std::unique_lock lk(mu_);
    calls_[std::string(anchorId)]++;
    lastLimit_ = limit;
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return gateOpen_; });
    if (fail_) return fail_;
    auto it = answers_.find(std::string(anchorId));
    if (it == answers_.end()) return std::vector<MixNeighbor>{};
    return it->second;
  }

  void answer(const std::string& anchor, const std::vector<std::pair<std::string, double>>& ns) {
    std::lock_guard lk(mu_);
    auto& list = answers_[anchor];
    for (const auto& [id, score] : ns) {
      MixNeighbor n;
      n.entity.id = id;
      n.entity.type = "music.track";
      n.entity.canonicalName = id;
      n.subjectId = id;
      n.score = score;
      n.similarity = score;
      n.basis = " vector ";
      list.push_back(n);
    }
  }
  int64_t calls(const std::string& anchor) {
    std::lock_guard lk(mu_);
    return calls_[anchor];
  }
  int64_t lastLimit() {
    std::lock_guard lk(mu_);
    return lastLimit_;
  }
  void closeGate() {
    std::lock_guard lk(mu_);
    gateOpen_ = false;
  }
  void openGate() {
    std::lock_guard lk(mu_);
    gateOpen_ = true;
    cv_.notify_all();
  }
  bool waitEntered(int64_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return entered_ >= n; });
  }
  void failWith(base::Error e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<MixNeighbor>> answers_;
  std::map<std::string, int64_t> calls_;
  int64_t lastLimit_ = 0;
  int64_t entered_ = 0;
  bool gateOpen_ = true;
  base::Error fail_;
};

class DailyMixesTest : public PlayStateFixture {
 protected:
  // Album A1 by Ann (a1 played three times, a2 completed once), the loose
  // track x1 by Xo (repeated twice), album A2 by Ann (b1, b2) played only as
  // the album (twice), and the unplayed track n1. The provider gives a1 the
  // neighbours x1 and n1, scored above every play.
  void library() {
    entity("ann", "music.artist", "Ann");
    musicAlbum("A1", "ann", {"a1", "a2"});
    musicAlbum("A2", "ann", {"b1", "b2"});
    exec(R"(UPDATE entities SET attrs='{"artist":"Ann"}' WHERE id IN ('A1','A2'))");
    entity("x1", "music.track", "x1", R"({"artist":"Xo"})");
    entity("n1", "music.track", "n1");
    int n = 0;
    const auto play = [&](const std::string& id, const std::string& type, int h) {
      event("ev" + std::to_string(++n), id, type, 0, 0, ago(h));
    };
    play("a1", "play", 1);
    play("a1", "start", 2);
    play("a1", "play", 3);
    play("a2", "complete", 4);
    play("x1", "repeat", 5);
    play("x1", "repeat", 6);
    play("A2", "play", 7);
    play("A2", "play", 8);
    play("a1", "skip", 9);  // not a counted play
    provider.answer("a1", {{"x1", 9}, {"n1", 8}});
  }

  base::Result<std::vector<DailyMix>> mixes(base::Time at = kNow, int64_t neighborLimit = 0,
                                            int64_t trackLimit = 3) {
    return store().dailyMixes().DailyMixesForProfile(ctx(), "", at, {}, 6, trackLimit,
                                                     neighborLimit, &provider);
  }

  FakeProvider provider;
};

std::vector<std::string> itemIDs(const DailyMix& m) {
  std::vector<std::string> out;
  for (const auto& t : m.items) out.push_back(t.entity.id);
  return out;
}

TEST_F(DailyMixesTest, SeedsMakeNumberedTitledMixesWithoutSharedTracks) {
  library();
  auto got = mixes();
  ASSERT_TRUE(got) << got.error().message();
  // A1 makes the first mix; x1, all of whose tracks A1's mix took, makes
  // none; A2's album tracks make the second, numbered without a gap and
  // titled by number since "Ann Mix" is taken.
  ASSERT_EQ(got->size(), 2u);
  const DailyMix& first = (*got)[0];
  const DailyMix& second = (*got)[1];
  EXPECT_EQ(first.id, "daily-01");
  EXPECT_EQ(first.title, "Ann Mix");
  EXPECT_EQ(first.theme, "Ann");
  EXPECT_EQ(first.profileId, "default");
  EXPECT_EQ(first.basis, "recent-heavy-rotation+semantic");
  EXPECT_EQ(first.seedIds, (std::vector<std::string>{"A1", "a1"}));
  // Familiar tracks first although the neighbour scores higher; the mix
  // stops at the limit, so n1 is never added.
  EXPECT_EQ(itemIDs(first), (std::vector<std::string>{"a1", "a2", "x1"}));
  EXPECT_TRUE(first.items[0].familiar);
  EXPECT_EQ(first.items[0].basis, "recent");
  EXPECT_EQ(first.items[0].plays, 3);
  EXPECT_DOUBLE_EQ(first.items[0].score, 3.0);
  EXPECT_DOUBLE_EQ(first.items[1].score, 1.25);
  EXPECT_FALSE(first.items[2].familiar);
  EXPECT_EQ(first.items[2].basis, "vector");
  EXPECT_EQ(first.items[2].seedId, "a1");
  EXPECT_EQ(provider.lastLimit(), 9);  // three times the track limit

  EXPECT_EQ(second.id, "daily-02");
  EXPECT_EQ(second.title, "Daily Mix 2");
  EXPECT_EQ(second.seedIds, (std::vector<std::string>{"A2", "b1", "b2"}));
  ASSERT_EQ(second.items.size(), 2u);
  for (const auto& t : second.items) {
    EXPECT_EQ(t.basis, "album") << t.entity.id;
    EXPECT_TRUE(t.familiar);
    EXPECT_DOUBLE_EQ(t.score, 2.0);
    EXPECT_EQ(t.plays, 0);
  }
  std::set<std::string> seen;
  for (const auto& m : *got) {
    for (const auto& id : itemIDs(m)) EXPECT_TRUE(seen.insert(id).second) << id << " twice";
  }
  // The seed without a mix still asked for its own neighbours.
  EXPECT_EQ(provider.calls("x1"), 1);
}

TEST_F(DailyMixesTest, SeedsTiedAtTheCutFollowTheirSortNames) {
  // Fourteen loose tracks played once each at the same time: more seeds
  // tie than one mix fetches (twelve), so the names decide. The names run
  // against the identifiers; the last track's album is a track, so its
  // plays stay its own.
  for (int i = 0; i < 14; ++i) {
    const std::string id = fmt::format("s{:02}", i);
    const std::string attrs =
        i == 13 ? R"({"artist":"Nia","albumId":"s12"})" : R"({"artist":"Art"})";
    entity(id, "music.track", fmt::format("N{:02}", 13 - i), attrs);
    event("e" + id, id, "play", 0, 0, ago(2));
  }
  auto got = store().dailyMixes().DailyMixesForProfile(ctx(), "", kNow, {}, 1, 3, 0, &provider);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].seedIds.front(), "s13");
  EXPECT_EQ((*got)[0].title, "Nia Mix");
}

TEST_F(DailyMixesTest, ADayKeepsItsMixesAndTheNextDayRebuilds) {
  library();
  auto first = mixes();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(provider.calls("a1"), 1);
  // Plays added later the same day change nothing, nor does a caller that
  // edits its copy.
  event("late", "n1", "repeat", 0, 0, ago(0));
  (*first)[0].items.clear();
  auto again = mixes(kNow.Add(hours(6)));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(provider.calls("a1"), 1);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ(itemIDs((*again)[0]), (std::vector<std::string>{"a1", "a2", "x1"}));

  // The next day builds again and drops the earlier day's result.
  auto next = mixes(kNow.Add(hours(24)));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(provider.calls("a1"), 2);
  ASSERT_TRUE(mixes());
  EXPECT_EQ(provider.calls("a1"), 3);

  // A failing provider fails the call and stores nothing.
  provider.failWith(base::Error::New("neighbours down"));
  auto failed = mixes(kNow.Add(hours(48)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "neighbours down");
  provider.failWith({});
  ASSERT_TRUE(mixes(kNow.Add(hours(48))));
  EXPECT_EQ(provider.calls("a1"), 5);
}

TEST_F(DailyMixesTest, WithoutPlaysTheEmptyAnswerIsNotKept) {
  auto got = mixes();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  library();
  got = mixes();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 2u);
}

TEST_F(DailyMixesTest, ConcurrentCallersShareOneBuild) {
  library();
  provider.closeGate();
  constexpr int kCallers = 20;
  std::vector<base::Result<std::vector<DailyMix>>> got(kCallers, std::vector<DailyMix>{});
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) threads.emplace_back([&, i] { got[i] = mixes(); });
  // The one build is inside the provider while the others wait for it.
  ASSERT_TRUE(provider.waitEntered(1));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return store().dailyMixes().WaitingCallers() == kCallers - 1; }))
      << "waiting: " << store().dailyMixes().WaitingCallers();
  provider.openGate();
  for (auto& t : threads) t.join();
  EXPECT_EQ(provider.calls("a1"), 1);
  EXPECT_EQ(store().dailyMixes().WaitingCallers(), 0);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(got[i]) << got[i].error().message();
    EXPECT_EQ(*got[i], *got[0]) << "caller " << i;
  }
  EXPECT_EQ(got[0]->size(), 2u);
}

TEST_F(DailyMixesTest, TheCacheKeepsTheMostRecentlyUsedEntries) {
  library();
  // Each neighbour limit is a key of its own.
  const auto build = [&](int64_t key) {
    auto got = mixes(kNow, key);
    ASSERT_TRUE(got) << got.error().message();
  };
  for (int64_t key = 1; key <= static_cast<int64_t>(kDailyMixCacheEntries); ++key) build(key);
  ASSERT_EQ(provider.calls("a1"), static_cast<int64_t>(kDailyMixCacheEntries));
  build(1);  // kept, and now the most recently used
  EXPECT_EQ(provider.calls("a1"), static_cast<int64_t>(kDailyMixCacheEntries));
  build(kDailyMixCacheEntries + 1);  // pushes out key 2, the least recently used
  EXPECT_EQ(provider.calls("a1"), static_cast<int64_t>(kDailyMixCacheEntries) + 1);
  build(1);
  EXPECT_EQ(provider.calls("a1"), static_cast<int64_t>(kDailyMixCacheEntries) + 1);
  build(2);
  EXPECT_EQ(provider.calls("a1"), static_cast<int64_t>(kDailyMixCacheEntries) + 2);
}

TEST_F(DailyMixesTest, TheStoreProviderRanksAudioNeighboursAmongTracks) {
  entity("t0", "music.track", "t0");
  entity("t1", "music.track", "Zed");
  entity("t2", "music.track", "Abe");
  entity("t3", "music.track", "t3");
  entity("al", "music.album", "al");
  const auto vector = [&](const std::string& id, std::vector<float> v) {
    const std::string blob = base::EncodeFloat32Vector(v);
    exec(
        "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,model_version,dim,"
        "vector_blob,created_at) VALUES(?,'entity',?,'audio','local-audio-dsp','v1',?,?,"
        "'2024-01-01T00:00:00Z')",
        {"fv-" + id, id, static_cast<int64_t>(v.size()), base::sqlite::Blob{blob}});
  };
  vector("t0", {1, 0, 0});
  vector("t1", {1, 1, 0});  // ties with t2: by sort label, Abe first
  vector("t2", {1, 0, 1});
  vector("t3", {0, 1, 0});
  vector("al", {1, 0, 0});  // not a track
  StoreMixNeighborProvider p(store());
  auto got = p.MixNeighbors(ctx(), "t0", 10);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> ids;
  for (const auto& n : *got) {
    ids.push_back(n.subjectId);
    EXPECT_EQ(n.basis, "vector");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"t2", "t1", "t3"}));
  EXPECT_NEAR((*got)[0].similarity, 0.7071, 1e-3);
  for (const std::string anchor : {"", "nobody"}) {
    auto none = p.MixNeighbors(ctx(), anchor, 10);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty()) << anchor;
  }
}

}  // namespace daily_mixes_test
}  // namespace orvane::graph
