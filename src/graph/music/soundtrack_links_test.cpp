/*
 * Checks the soundtrack linking pass from both ends: the name key both sides are compared by, and
 * the links the pass leaves in a real store. The link tests insert album and game rows with plain
 * SQL, run the pass and read the relationships back as text, so they do not depend on the pass's
 * own count. Most of them go through the music store's LinkSoundtracks. The two that are about
 * task limits and cancelling call linkSoundtracksRun, where the clock can be replaced, because
 * real time would make the number of pairs in a task vary.
 */
#include "graph/music/soundtrack_links.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "graph/music/music.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/scan/group_commit.h"

namespace orvane::graph {
namespace {

// Each row gives a text and its exact key. The rows cover the places where a plain ASCII
// lower-casing would go wrong, and texts that reduce to the empty key, which the linking must
// never treat as a match.
TEST(SoundtrackNormNameTest, Keys) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Some Disc: Remix", "some disc remix"},
      {"  some-disc   remix!! ", "some disc remix"},
      {"Café Noir", "caf noir"},  // an accented letter splits the word
      {"\u212A2", "k2"},          // KELVIN SIGN lower-cases to an ASCII "k"
      {"ÀB", "b"},
      {"Disc 2 (Deluxe)", "disc 2 deluxe"},
      {"", ""},
      {"?!- …", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normName(c.text), c.want);
  }
}

class SoundtrackLinksTest : public MusicStoreTest {
 protected:
  // A sortName of nullopt is stored as NULL. The canonical name falls back to the id, so a test
  // that leaves it out cannot match through the title by accident.
  void album(const std::string& id, std::optional<std::string> sortName,
             const std::string& canonical = "") {
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,created_at,updated_at) "
        "VALUES(?1,'music.album',?2,?3,'music','t','t')",
        {id, canonical.empty() ? id : canonical, sortName});
  }
  // A game with the hint, or with no hint attribute at all.
  void game(const std::string& id, std::optional<std::string> hint) {
    // SQL decides between no attribute and an empty one: nullopt binds NULL and stores '{}', while
    // "" stores an attribute with an empty text. Both must lead to no link, but by different
    // paths.
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?1,'games.game',?1,?1,'games',CASE WHEN ?2 IS NULL THEN '{}' ELSE "
        "json_object('soundtrackHint',?2) END,'t','t')",
        {id, hint});
  }
  // Every soundtrack link as "game>album".
  std::vector<std::string> links() {
    // Sorted by the joined text, so a test can compare the whole list. With ten or more games,
    // "g10" would come before "g2".
    return strings(
        "SELECT from_entity_id||'>'||to_entity_id FROM relationships WHERE "
        "rel_type='has_soundtrack' ORDER BY 1");
  }
  std::vector<std::string> strings(const std::string& query) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(ctx_, query, {}, [&](const base::sqlite::Row& r) {
      out.push_back(r.Text(0));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  // A failed pass answers -1, which no expected count equals, so the caller's comparison fails too
  // instead of reading a missing value.
  int64_t link(MetadataWriteBatcher* writes) {
    auto got = store_->music().LinkSoundtracks(ctx_, writes);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : -1;
  }
};

// Every case checks both the returned count and the stored links. In the two-albums case "Some
// Disc" and "SOME-DISC" share the key "some disc", so g1 gets no link, while g2 still gets a3: an
// ambiguous key affects only its own games.
TEST_F(SoundtrackLinksTest, LinksAGameOnlyToTheOneAlbumOfItsKey) {
  struct Album {
    std::string id;
    std::optional<std::string> sortName;
    std::string canonical = "";
  };
  struct Game {
    std::string id;
    std::optional<std::string> hint;
  };
  struct Case {
    std::string name;
    std::vector<Album> albums;
    std::vector<Game> games;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a match", {{"a1", "Some Disc: The Music"}}, {{"g1", "some disc the music"}}, {"g1>a1"}},
      {"no match", {{"a1", "Some Disc"}}, {{"g1", "other disc"}}, {}},
      {"a game without a hint", {{"a1", "Some Disc"}}, {{"g1", std::nullopt}}, {}},
      {"an empty key never matches",
       {{"a1", "???"}, {"a2", std::nullopt}},
       {{"g1", ""}, {"g2", "--"}},
       {}},
      {"two albums with one key link no game",
       {{"a1", "Some Disc"}, {"a2", "SOME-DISC"}, {"a3", "Other"}},
       {{"g1", "some disc"}, {"g2", "other"}},
       {"g2>a3"}},
      {"the sort name counts, not the title",
       {{"a1", "Game, The", "The Game"}},
       {{"g1", "the game"}, {"g2", "game the"}},
       {"g2>a1"}},
      {"two games share one album",
       {{"a1", "Some Disc"}},
       {{"g1", "some disc"}, {"g2", "Some Disc!"}},
       {"g1>a1", "g2>a1"}},
      {"no album", {}, {{"g1", "some disc"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids a1 and g1, so each starts without entities. The comparison of
    // links() also relies on the earlier relationships going with them.
    exec("DELETE FROM entities");
    for (const auto& a : c.albums) album(a.id, a.sortName, a.canonical);
    for (const auto& g : c.games) game(g.id, g.hint);
    MetadataWriteBatcher writes(store_.get(), ctx_);
    EXPECT_EQ(link(&writes), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(links(), c.want);
  }
}

// Passes no batcher, so this also covers the path where a task runs as its own write transaction.
// The first query reads the relationship the claim produced, the second the claim itself; source
// and confidence must agree in both.
TEST_F(SoundtrackLinksTest, TheLinkIsAnInferredClaim) {
  album("a1", "Some Disc");
  game("g1", "some disc");
  EXPECT_EQ(link(nullptr), 1);
  EXPECT_EQ(strings("SELECT COALESCE(role,'')||'|'||source||'|'||confidence FROM relationships "
                    "WHERE rel_type='has_soundtrack'"),
            std::vector<std::string>{"|crossmedia.inferred|0.55"});
  EXPECT_EQ(strings("SELECT source||'|'||confidence||'|'||priority||'|'||status||'|'||"
                    "evidence_code FROM relationship_claims"),
            std::vector<std::string>{"crossmedia.inferred|0.55|20|accepted|unique_normalized_name"});
}

// The third game has no album, so both calls answer 2 rather than 3. The claims are counted as
// well as the links, since a duplicate claim would not show as a second relationship.
TEST_F(SoundtrackLinksTest, ASecondCallGivesTheSameCountAndNoDuplicate) {
  album("a1", "Some Disc");
  album("a2", "Other Disc");
  game("g1", "some disc");
  game("g2", "other disc");
  game("g3", "missing disc");
  MetadataWriteBatcher writes(store_.get(), ctx_);
  EXPECT_EQ(link(&writes), 2);
  EXPECT_EQ(link(&writes), 2);
  EXPECT_EQ(links(), (std::vector<std::string>{"g1>a1", "g2>a2"}));
  EXPECT_EQ(strings("SELECT COUNT(*) FROM relationship_claims"), std::vector<std::string>{"2"});
}

TEST_F(SoundtrackLinksTest, ATaskEndsAtItsSizeOrOnceItsBudgetIsSpent) {
  struct Case {
    std::string name;
    int games;
    std::chrono::milliseconds step;  // the clock's advance at each reading
    int64_t wantTasks;
  };
  const Case cases[] = {
      // A clock that stands still: tasks of 500, 500 and 1.
      {"size", 1001, std::chrono::milliseconds(0), 3},
      // 1 ms a reading and a 10 ms budget: ten pairs a task.
      {"budget", 30, std::chrono::milliseconds(1), 3},
      // A budget spent before the first pair still takes one.
      {"one at least", 2, std::chrono::milliseconds(20), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM entities");
    // Each game matching an album of its own.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,created_at,updated_at) "
        "SELECT 'a'||i,'music.album','a'||i,'Disc '||i,'music','t','t' FROM n",
        {static_cast<int64_t>(c.games)});
    // The hint is in lower case and the sort name is not: game 7 has "disc 7" and album 7 "Disc
    // 7". They meet only through the common key.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
        "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) "
        "SELECT 'g'||i,'games.game','g'||i,'games',json_object('soundtrackHint','disc '||i),"
        "'t','t' FROM n",
        {static_cast<int64_t>(c.games)});
    // The clock is never set back between tasks, so a task must measure its budget from its own
    // start. Measured from the start of the pass, the 30 pairs would not split evenly into three
    // tasks.
    std::chrono::steady_clock::time_point now{};
    SoundtrackLinkOptions options{.budget = std::chrono::milliseconds(10), .clock = [&] {
                                    now += c.step;
                                    return now;
                                  }};
    MetadataWriteBatcher writes(store_.get(), ctx_);
    SoundtrackLinkRun run = linkSoundtracksRun(ctx_, *store_, &writes, options);
    EXPECT_FALSE(run.err) << run.err.message();
    EXPECT_EQ(run.linked, c.games);
    // Counts the batches the writer ran, which shows where the tasks ended; the number of links
    // alone would be the same for every split.
    EXPECT_EQ(writes.Batches(), c.wantTasks);
    EXPECT_EQ(strings("SELECT COUNT(*) FROM relationships WHERE rel_type='has_soundtrack'"),
              std::vector<std::string>{std::to_string(c.games)});
  }
}

// The 600 pairs make a full task of 500 and a rest of 100. The rest must not be written, and the
// result must carry both the error and the 500 links already committed.
TEST_F(SoundtrackLinksTest, ACancelledPassKeepsTheTasksCommittedBefore) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,created_at,updated_at) "
      "SELECT 'a'||i,'music.album','a'||i,'Disc '||i,'music','t','t' FROM n");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
      "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) "
      "SELECT 'g'||i,'games.game','g'||i,'games',json_object('soundtrackHint','disc '||i),'t','t' "
      "FROM n");
  auto cancelable = base::WithCancel(ctx_);
  // The first batch is cancelled before it commits; it was applied, so it
  // commits, and the pass stops before its second task.
  MetadataWriteBatcher writes(store_.get(), ctx_,
                              {.hook = [&](std::size_t) { cancelable.cancel(); }});
  // A clock that stands still never spends the budget, so only the size limit ends the first task
  // and the expected 500 is exact on a slow machine too.
  const SoundtrackLinkOptions frozen{.clock = [] { return std::chrono::steady_clock::time_point{}; }};
  SoundtrackLinkRun run = linkSoundtracksRun(cancelable.ctx, *store_, &writes, frozen);
  EXPECT_TRUE(run.err.Is(base::kErrCanceled)) << run.err.message();
  EXPECT_EQ(run.linked, 500);
  EXPECT_EQ(strings("SELECT COUNT(*) FROM relationships WHERE rel_type='has_soundtrack'"),
            std::vector<std::string>{"500"});
}

}  // namespace
}  // namespace orvane::graph
