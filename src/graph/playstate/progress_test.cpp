/*
 * Runs PlayState through the fixture's store and checks progress reports, catalogue lengths,
 * recent progress, favourites, continue watching and the deletion of a profile. Helpers such as
 * entity, file and event set up rows, a PlayState call acts on them, and the test compares what
 * the call returns or what plain SQL then finds in the tables. Entities have to exist before a
 * report names them, because progress rows carry foreign keys. An Error is true on failure, so
 * success is asserted with EXPECT_FALSE there, whereas a Result is true when it holds a value.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/playstate/playstate_test_fixture.h"
#include "graph/sql_helpers.h"

namespace orvane::graph {
namespace {

class ProgressTest : public PlayStateFixture {};

// One report and the row it must leave: position, duration ("NULL" when
// unknown) and completion.
struct Step {
  double pos;
  // Zero or less means the player gave no length. Without a catalogue length the upsert then
  // stores NULL in a first row and keeps the stored duration in a later one.
  double dur;
  // The report's claim to be finished. UpsertProgress passes Claim::kChecked, so the flag alone
  // completes nothing; the position has to reach the line.
  bool flagged;
  // The last character has to stay the completion digit, since the first test reads it with back()
  // to check the returned row.
  std::string want;  // "position|duration|completed" as stored
};

// The catalogue knows no length for these films, so EntityLength gives 0 and completion is
// measured against the report's duration, or against the stored one when the report has none.
TEST_F(ProgressTest, UpsertAppliesTheReportRules) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // With 600 s the line is 0.95 * 600 = 570, so 570 completes and 569.9 does not. The report of
  // 960 without a duration is not complete by its own numbers; the CASE in the update falls back
  // to the stored 1000 and finds 960 >= 950. Position 3 is below 5 and takes its own completion, 0
  // even when flagged, while position 5 already falls under the sticking rule.
  const std::vector<Case> cases = {
      {"negative values read as zero and unknown", {{-3, -1, false, "0.0|NULL|0"}}},
      {"95 % of the duration completes an unflagged first report",
       {{570, 600, false, "570.0|600.0|1"}}},
      {"just under the line stays open", {{569.9, 600, false, "569.9|600.0|0"}}},
      {"completion sticks until a restart below 5 s clears it",
       {{570, 600, false, "570.0|600.0|1"},
        {300, 600, false, "300.0|600.0|1"},
        {3, 600, false, "3.0|600.0|0"}}},
      {"a flagged restart is checked like any claim",
       {{570, 600, false, "570.0|600.0|1"}, {3, 600, true, "3.0|600.0|0"}}},
      {"a report without duration keeps the stored one and completes against it",
       {{100, 1000, false, "100.0|1000.0|0"}, {960, 0, false, "960.0|1000.0|1"}}},
      {"a flag short of the reported duration completes nothing",
       {{21.6, 173.6, true, "21.6|173.6|0"}}},
      {"a flag without any length completes nothing", {{10, 0, true, "10.0|NULL|0"}}},
      {"position 5 is no restart",
       {{570, 600, false, "570.0|600.0|1"}, {5, 600, false, "5.0|600.0|1"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new entity for each case, because completion sticks in the row and would leak from one
    // case into the next.
    const std::string id = "m" + std::to_string(n++);
    entity(id, "movies.movie", "Film " + id);
    std::string firstId;
    bool before = false;  // a first report finds no row
    for (const auto& s : c.steps) {
      auto write = ps().UpsertProgress(ctx(), report(id, s.pos, s.dur, s.flagged));
      ASSERT_TRUE(write) << write.error().message();
      // wasCompleted is read before the upsert within the same write, so it has to equal the
      // completion that the previous step returned.
      EXPECT_EQ(write->wasCompleted, before);
      const core::PlaybackProgress& got = write->progress;
      before = got.completed;
      // Reads the table itself, so the stored values are checked apart from those that the
      // RETURNING clause hands back.
      EXPECT_EQ(one("SELECT position_sec,duration_sec,completed FROM playback_progress "
                    "WHERE entity_id=?",
                    {id}),
                s.want);
      // The returned row is the stored row; the id stays across updates.
      EXPECT_EQ(got.entityId, id);
      EXPECT_EQ(got.profileId, "default");
      EXPECT_EQ(got.completed, s.want.back() == '1');
      EXPECT_EQ(got.id.size(), 32u);
      if (firstId.empty()) firstId = got.id;
      // Every upsert offers a fresh newID(), but the conflict branch does not set id, so the first
      // one remains.
      EXPECT_EQ(got.id, firstId);
      // The empty profile id stands for "default" here, so this read finds the row whose profileId
      // was just checked.
      auto read = ps().Progress(ctx(), "", id);
      ASSERT_TRUE(read && *read);
      EXPECT_EQ(**read, got);
    }
  }
}

TEST_F(ProgressTest, TheCatalogueLengthDecidesCompletion) {
  // The film is 174 s long; players report other lengths (a growing
  // playlist, a wrong header) and claim completion at their end.
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The line is 0.95 * 174 = 165.3 for every step, whatever length the player reports, and 174 is
  // also what gets stored as the duration. So 33 of a reported 33.6 stays open although it is past
  // 95 % of that figure, and 166 of a reported 400 completes although 400 would ask for 380.
  const std::vector<Case> cases = {
      {"the end of a growing playlist is no end", {{33, 33.6, false, "33.0|174.0|0"}}},
      {"a completion claimed early is refused", {{21.6, 173.6, true, "21.6|174.0|0"}}},
      {"a claim at the catalogue's end stands", {{170, 173.6, true, "170.0|174.0|1"}}},
      {"95 % of the catalogue's length completes unclaimed", {{165.3, 0, false, "165.3|174.0|1"}}},
      {"a player's longer length does not hold completion back",
       {{166, 400, false, "166.0|174.0|1"}}},
      {"a later report past the line completes",
       {{20, 0, false, "20.0|174.0|0"}, {168, 0, false, "168.0|174.0|1"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(n++);
    probedFilm(id, 174);
    for (const auto& s : c.steps) {
      upsert(report(id, s.pos, s.dur, s.flagged));
      EXPECT_EQ(one("SELECT position_sec,duration_sec,completed FROM playback_progress "
                    "WHERE entity_id=?",
                    {id}),
                s.want);
    }
  }
  // A manual mark is no player's claim.
  probedFilm("marked", 174);
  // No report came before this mark, so the watched state can come only from SetWatched.
  ASSERT_TRUE(ps().SetWatched(ctx(), "", "marked", true));
  EXPECT_EQ(state("marked"), (WatchedState{true, 1, 1}));
}

TEST_F(ProgressTest, EntityLengthReadsWhatTheCatalogueKnows) {
  struct Case {
    std::string name;
    // Runs after the entity and its linked file id + ".a" exist, so a case adds only the lengths
    // or further files it needs. Streams and containers are given in milliseconds, want in
    // seconds.
    std::function<void(const std::string& id)> setUp;
    double want;
  };
  // The order of sources counts, not the size: 120.5 s of video wins over 130 s of audio and 140 s
  // of container. Within one kind of stream the longest wins, 120500 over 100000.
  const std::vector<Case> cases = {
      {"nothing known", [](const std::string&) {}, 0},
      {"the longest video stream before audio and container",
       [&](const std::string& id) {
         stream(id + ".a", "video", 100000);
         stream(id + ".a", "video", 120500);
         stream(id + ".a", "audio", 130000);
         container(id + ".a", 140000);
       },
       120.5},
      {"the audio stream without video",
       [&](const std::string& id) {
         stream(id + ".a", "audio", 61000);
         container(id + ".a", 62000);
       },
       61},
      {"the container without streams", [&](const std::string& id) { container(id + ".a", 90000); },
       90},
      {"a file that knows none gives way to one that does",
       [&](const std::string& id) {
         // File ".a" is linked too but has no length. Its row yields NULL, which the reader skips,
         // so the result is 75 whichever of the two files is preferred.
         file(id + ".b", "scanned", "lib2", "mkv");
         link(id + ".b", id);
         stream(id + ".b", "video", 75000);
       },
       75},
      {"extras and missing files are not the entity's length",
       [&](const std::string& id) {
         // Both files carry a video length, so a link wrongly taken as playable would give 30 or
         // 40. The only playable file, ".a", knows none, and the read falls through to the
         // durationSec attribute.
         file(id + ".x", "scanned", "lib2", "mkv");
         link(id + ".x", id, "extra-trailer");
         stream(id + ".x", "video", 30000);
         file(id + ".m", "missing", "lib2", "mkv");
         link(id + ".m", id);
         stream(id + ".m", "video", 40000);
         exec("UPDATE entities SET attrs='{\"durationSec\":200}' WHERE id=?", {id});
       },
       200},
      {"runtime minutes at last",
       [&](const std::string& id) {
         // The runtime is JSON text, not a number; reading the column as a double turns "3" into 3
         // minutes, hence 180 s.
         exec("UPDATE entities SET attrs='{\"runtime\":\"3\"}' WHERE id=?", {id});
       },
       180},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "e" + std::to_string(n++);
    entity(id, "movies.movie", "Film " + id);
    file(id + ".a", "scanned", "lib2", "mkv");
    link(id + ".a", id);
    c.setUp(id);
    auto got = ps().EntityLength(ctx(), store().DB(), id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_DOUBLE_EQ(*got, c.want);
  }
}

TEST_F(ProgressTest, UnknownEntityOrProfileFailsOnForeignKey) {
  entity("m", "movies.movie", "Film");
  // EntityLength treats an unknown entity as length 0 without an error, so the refusal comes from
  // the insert and not from the length read.
  EXPECT_FALSE(ps().UpsertProgress(ctx(), report("nope", 10, 100)));
  EXPECT_FALSE(ps().UpsertProgress(ctx(), report("m", 10, 100, false, "nobody")));
  EXPECT_EQ(one("SELECT COUNT(*) FROM playback_progress"), "0");
}

TEST_F(ProgressTest, ProgressAndDeleteOfMissingRows) {
  entity("m", "movies.movie", "Film");
  // A missing row is no failure: the Result holds a value, and that value is an empty optional.
  auto none = ps().Progress(ctx(), "", "m");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(ps().DeleteProgress(ctx(), "", "m"));
  upsert(report("m", 10, 100));
  EXPECT_FALSE(ps().DeleteProgress(ctx(), "default", "m"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM playback_progress"), "0");
}

TEST_F(ProgressTest, RecentProgressLimitsAndOrder) {
  for (int i = 0; i < 205; ++i) {
    // Starting at 1000 keeps the ids equally long, so their text order is also their numeric
    // order.
    const std::string id = "m" + std::to_string(1000 + i);
    // Row 204 is completed and must not be listed, which leaves 204 open rows, enough to fill the
    // largest page of 200. The seconds run from 10 to 59 and then wrap, so they keep two digits
    // and sort as text; rows 0, 1, 100, 101, 200 and 201 all fall on second 10.
    entity(id, "movies.movie", id);
    // Two rows share each time, so the id breaks ties.
    exec(
        "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,completed,updated_at) "
        "VALUES(?,?,'default',10,?,?)",
        {"p" + id, id, i == 204 ? 1 : 0,
         "2024-01-01T00:00:" + std::to_string(10 + i / 2 % 50) + ".000000000Z"});
  }
  struct Case {
    int64_t limit;
    size_t want;
  };
  // A limit outside 1 to 200 becomes the default of 40 and is not clamped to the nearest bound:
  // 201 gives 40, not 200.
  for (const Case c : {Case{0, 40}, {-5, 40}, {500, 40}, {201, 40}, {200, 200}, {3, 3}}) {
    SCOPED_TRACE(c.limit);
    auto r = ps().RecentProgress(ctx(), "", c.limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), c.want);
  }
  auto r = ps().RecentProgress(ctx(), "", 200);
  ASSERT_TRUE(r);
  for (const auto& p : *r) EXPECT_FALSE(p.completed);
  // Comparing neighbours is enough to prove the whole order. The id comparison is strict, so a row
  // listed twice would fail as well.
  for (size_t i = 1; i < r->size(); ++i) {
    const auto& a = (*r)[i - 1];
    const auto& b = (*r)[i];
    EXPECT_TRUE(a.updatedAt.After(b.updatedAt) ||
                (a.updatedAt.Equal(b.updatedAt) && a.entityId > b.entityId))
        << a.entityId << " before " << b.entityId;
  }
}

TEST_F(ProgressTest, FavouritesKeepTheFirstTimeAndOrder) {
  entity("a", "movies.movie", "A", "{}", "zz");
  entity("b", "movies.movie", "B", "{}", "aa");
  entity("c", "movies.movie", "C", "{}", "mm");
  ASSERT_FALSE(ps().AddFavorite(ctx(), "", "a"));
  const std::string first = one("SELECT created_at FROM favorites WHERE entity_id='a'");
  ASSERT_FALSE(ps().AddFavorite(ctx(), "default", "a"));
  // The second add succeeds but leaves the first created_at, so adding a favourite again does not
  // move it up the list.
  EXPECT_EQ(one("SELECT created_at FROM favorites WHERE entity_id='a'"), first);
  EXPECT_EQ(one("SELECT COUNT(*) FROM favorites"), "1");
  EXPECT_FALSE(ps().RemoveFavorite(ctx(), "", "b"));  // not a favourite
  EXPECT_TRUE(ps().AddFavorite(ctx(), "", "missing"));  // foreign key

  // b and c share a time: FavoriteIDs breaks the tie by id descending,
  // Favorites by sort name ascending.
  exec("UPDATE favorites SET created_at='2024-01-01T00:00:00.000000000Z'");
  // The sort names run against the ids: b has "aa" and c has "mm". The tie therefore comes out as
  // c, b from FavoriteIDs and as b, c from Favorites, while the older a is last in both.
  exec("INSERT INTO favorites(entity_id,profile_id,created_at) VALUES "
       "('b','default','2024-02-01T00:00:00.000000000Z'),"
       "('c','default','2024-02-01T00:00:00.000000000Z')");
  auto ids = ps().FavoriteIDs(ctx(), "");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"c", "b", "a"}));
  auto ents = ps().Favorites(ctx(), "");
  ASSERT_TRUE(ents);
  std::vector<std::string> order;
  for (const auto& e : *ents) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ((*ents)[0].canonicalName, "B");

  ASSERT_FALSE(ps().RemoveFavorite(ctx(), "", "c"));
  ids = ps().FavoriteIDs(ctx(), "");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "a"}));
  auto other = ps().FavoriteIDs(ctx(), "someone");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

std::vector<std::string> entries(const std::vector<ContinueItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.entityId);
  return out;
}

TEST_F(ProgressTest, ContinueWatchingKeepsWhatIsUnderWay) {
  struct Case {
    std::string name;
    std::string type;
    std::string event;
    double pos, dur;
    bool continued;
  };
  // Both bounds are strict, so 3 of 100 is not yet under way. A game needs no position or
  // duration, only an event of kind start, play or progress, which is why "repeat" drops it. The
  // album would satisfy LeavesUnderWay with 50 of 100, so it is kept out by its type through a
  // rule outside that function.
  const std::vector<Case> cases = {
      {"film at 2 %", "movies.movie", "progress", 2, 100, false},
      {"film at exactly 3 %", "movies.movie", "progress", 3, 100, false},
      {"film at 50 %", "movies.movie", "progress", 50, 100, true},
      {"film at 96 %", "movies.movie", "progress", 96, 100, false},
      {"film without duration", "movies.movie", "play", 50, 0, false},
      {"film skipped at 50 %", "movies.movie", "skip", 50, 100, false},
      {"film completed", "movies.movie", "complete", 50, 100, false},
      {"game started with nothing known", "games.game", "start", 0, 0, true},
      {"game repeated", "games.game", "repeat", 0, 0, false},
      {"album played", "music.album", "play", 50, 100, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "x" + std::to_string(n++);
    entity(id, c.type, c.name);
    event("ev" + id, id, c.event, c.pos, c.dur, "2024-03-01T00:00:00.000000000Z");
    auto got = ps().ContinueWatchingForProfile(ctx(), "", 40);
    ASSERT_TRUE(got) << got.error().message();
    const auto ids = entries(*got);
    // Looks for this case's id only, so the outcome does not depend on other entries in the page.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id) != ids.end(), c.continued);
    exec("DELETE FROM play_events");
  }
}

TEST_F(ProgressTest, ContinueWatchingGroupsSeriesAndTitles) {
  series();
  exec("UPDATE entities SET attrs='{\"title\":\"  The Show \"}' WHERE id='show'");
  // Title and name are both blank after trimming, so the display title falls back to the canonical
  // name, itself trimmed.
  entity("loose", "tv.episode", "  Loose Episode ", R"({"title":"   ","name":""})");
  entity("film", "movies.movie", "Film", R"({"title":" ","name":" Named "})");
  // Earlier events say "progress"; only the latest per entity counts.
  event("a1", "s1e1", "progress", 50, 100, "2024-03-01T00:00:01.000000000Z");
  event("a2", "s2e2", "progress", 40, 100, "2024-03-01T00:00:02.000000000Z");
  event("a3", "loose", "progress", 30, 100, "2024-03-01T00:00:03.000000000Z");
  event("a4", "film", "progress", 20, 100, "2024-03-01T00:00:04.000000000Z");
  // Equal times: the greater event id is the latest.
  event("a5", "film", "skip", 20, 100, "2024-03-01T00:00:05.000000000Z");
  // If a5 won the tie, its "skip" would end the entry and the film would be missing; the position
  // of 25 below shows that a6 was used.
  event("a6", "film", "progress", 25, 100, "2024-03-01T00:00:05.000000000Z");
  auto got = ps().ContinueWatchingForProfile(ctx(), "", 0);
  ASSERT_TRUE(got) << got.error().message();
  // s1e1 is under way too, but it belongs to the same series as the newer s2e2 and a series gets
  // one item. The limit of 0 reads as the default page.
  ASSERT_EQ(entries(*got), (std::vector<std::string>{"film", "loose", "s2e2"}));
  const ContinueItem& film = (*got)[0];
  EXPECT_EQ(film.title, "Named");
  EXPECT_EQ(film.type, "movies.movie");
  EXPECT_EQ(film.positionSec, 25);
  EXPECT_EQ(film.durationSec, 100);
  EXPECT_TRUE(film.showId.empty());
  const ContinueItem& loose = (*got)[1];
  EXPECT_EQ(loose.title, "Loose Episode");
  // This episode has no season relationship, so the series join yields NULL and the entry is
  // grouped under its own id.
  EXPECT_TRUE(loose.showId.empty());
  EXPECT_TRUE(loose.showTitle.empty());
  const ContinueItem& ep = (*got)[2];
  EXPECT_EQ(ep.showId, "show");
  EXPECT_EQ(ep.showTitle, "The Show");
  EXPECT_EQ(ep.title, "Episode s2e2");
  EXPECT_EQ(ep.updatedAt, parseGraphTime("2024-03-01T00:00:02.000000000Z"));

  auto limited = ps().ContinueWatchingForProfile(ctx(), "", 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(entries(*limited), (std::vector<std::string>{"film", "loose"}));

  // A manual mark is the latest event and ends the entry; unwatched too.
  ASSERT_TRUE(ps().SetWatched(ctx(), "", "s2e2", true));
  // Marking as unwatched also adds an event that is not under way, so the entry goes although
  // nothing was finished.
  ASSERT_TRUE(ps().SetWatched(ctx(), "", "loose", false));
  got = ps().ContinueWatchingForProfile(ctx(), "", 40);
  ASSERT_TRUE(got);
  // With s2e2 finished the series' remaining entry is s1e1.
  EXPECT_EQ(entries(*got), (std::vector<std::string>{"film", "s1e1"}));
  // Another profile's events are not this profile's.
  auto other = ps().ContinueWatchingForProfile(ctx(), "someone", 40);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(ProgressTest, DeletingAProfileTakesItsStateAndLeavesDefaultsOwn) {
  series();
  auto kid = hh().CreateProfileForUser(ctx(), "owner", "Kid", "");
  ASSERT_TRUE(kid);
  for (const std::string p : {kid->id, std::string("default")}) {
    // 90 of 100 lies below the line, so this row stays open; the completed row comes from the mark
    // on s1e2.
    upsert(report("s1e1", 90, 100, false, p));
    ASSERT_FALSE(ps().AddFavorite(ctx(), p, "show"));
    ASSERT_TRUE(ps().SetWatched(ctx(), p, "s1e2", true));
  }
  ASSERT_FALSE(ps().RebuildWatchedRollups(ctx()));
  // ?1 is used four times, so a single argument feeds all four counts.
  const char* count =
      "SELECT (SELECT COUNT(*) FROM playback_progress WHERE profile_id=?1)||'|'||"
      "(SELECT COUNT(*) FROM favorites WHERE profile_id=?1)||'|'||"
      "(SELECT COUNT(*) FROM watched_rollups WHERE profile_id=?1)||'|'||"
      "(SELECT COUNT(*) FROM play_events WHERE profile_id=?1)";
  // The two progress rows are the report on s1e1 and the mark on s1e2. The single play event
  // belongs to the mark, as a progress report writes none.
  EXPECT_EQ(one(count, {kid->id}), "2|1|3|1");
  ASSERT_FALSE(hh().DeleteProfile(ctx(), kid->id));
  EXPECT_EQ(one(count, {kid->id}), "0|0|0|0");
  // Both profiles hold state for the same entities, so a deletion that matched by entity instead
  // of by profile would show here.
  EXPECT_EQ(one(count, {"default"}), "2|1|3|1");
}

}  // namespace
}  // namespace orvane::graph
