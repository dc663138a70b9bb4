// The station track pool on a real catalogue: each station draws only from
// its matching tracks, plays recorded after the build count, a rebuild sees
// catalogue changes, the reload drops tracks deleted since the build, and
// the heroes come from the candidate lists.
#include "server/home/station_pool.h"

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "graph/reads_test_fixture.h"
#include "server/home/station_table.h"

namespace orvane::server::home {
namespace station_pool_test {

// Drives the station pool through a real store: a test inserts catalogue rows with the helpers,
// calls build(), then draws queues and heroes. Each draw helper seeds its own generator, so a
// queue depends only on the seed and the pool's state and a failing seed can be replayed. The
// order of calls matters, because tracks added after build() can't be drawn until the next build,
// while MarkPlayed and deleted rows take effect on later draws without one.
class StationPoolTest : public graph::ReadsFixture {
 protected:
  // The base fixture goes first because the pool is made on its store().
  void SetUp() override {
    graph::ReadsFixture::SetUp();
    pool_ = std::make_unique<StationPool>(store());
  }
  void TearDown() override {
    // The pool goes before the fixture, so that it never outlives the store it was given.
    pool_.reset();
    graph::ReadsFixture::TearDown();
  }
  void track(const std::string& id, const std::string& attrs = "{}") {
    entity(id, "music.track", id, attrs);
    // The linked file is what makes a track playable; tests reach it as "f-" plus the track id to
    // change its scan_status.
    file("f-" + id);
    link("f-" + id, id);
  }
  // An album with n tracks "<album>-<i>" (numbered 1..n on disc 1).
  void album(const std::string& id, int n, const std::string& attrs = "{}") {
    entity(id, "music.album", id, attrs);
    for (int i = 1; i <= n; ++i) {
      const std::string t = id + "-" + std::to_string(i);
      track(t, R"({"trackNo":)" + std::to_string(i) + "}");
      rel(id, t, "music.has_track");
    }
  }
  // Writes only the event row, with a fresh id so that one track can be played repeatedly. A test
  // that plays after a build calls MarkPlayed as well.
  void play(const std::string& entityId) {
    exec(
        "INSERT INTO play_events(id,entity_id,event_type,created_at) "
        "VALUES(?,?,'play','2024-02-01T00:00:00Z')",
        {base::NewID(), entityId});
  }
  void build() {
    base::Error err = pool_->Build(ctx());
    // A failed ASSERT leaves only this helper, not the calling test, which goes on to its draws.
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(pool_->ready());
  }
  StationQueue queue(std::string_view station, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto q = pool_->Queue(ctx(), station, rng);
    EXPECT_TRUE(q) << q.error().message();
    // Two layers are checked before the double dereference: the outer one holds an error, the
    // inner one is empty when there is no queue. ADD_FAILURE is used because ASSERT can't return
    // from a function with a value.
    if (!q || !*q) {
      ADD_FAILURE() << "no queue for " << station;
      return {};
    }
    return **q;
  }
  std::string hero(std::string_view station, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto h = pool_->Hero(station, rng);
    EXPECT_TRUE(h.has_value());
    // An empty string is a real answer, a station without candidates, so a missing hero needs a
    // different text.
    return h.value_or("<none>");
  }
  // The ids of the station's tracks over many seeds.
  std::set<std::string> drawnOver(std::string_view station, int seeds) {
    std::set<std::string> out;
    for (int s = 0; s < seeds; ++s) {
      // The loop binds to a member of the temporary queue, which keeps the whole temporary alive
      // until the loop ends.
      for (const auto& t : queue(station, static_cast<uint64_t>(s)).tracks) out.insert(t.id);
    }
    return out;
  }
  // Cuts at the last hyphen: "s90a-2" gives "s90a".
  static std::string prefix(const std::string& id) { return id.substr(0, id.rfind('-')); }

  std::unique_ptr<StationPool> pool_;
};

TEST_F(StationPoolTest, NothingBeforeTheFirstBuild) {
  album("al", 3);
  std::mt19937_64 rng(1);
  EXPECT_FALSE(pool_->ready());
  pool_->MarkPlayed("al-1");
  for (const StationDef& s : kStations) {
    SCOPED_TRACE(s.id);
    EXPECT_FALSE(pool_->Draw(s.id, rng));
    auto q = pool_->Queue(ctx(), s.id, rng);
    // Having no pool yet is not an error: the result succeeds and holds no queue.
    ASSERT_TRUE(q);
    EXPECT_FALSE(*q);
    EXPECT_FALSE(pool_->Hero(s.id, rng));
  }
  build();
  EXPECT_FALSE(pool_->Draw("unknown", rng));
  EXPECT_FALSE(pool_->Hero("unknown", rng));
}

TEST_F(StationPoolTest, AnEmptyCatalogueGivesEmptyQueuesAndNoHeroes) {
  build();
  for (const StationDef& s : kStations) {
    SCOPED_TRACE(s.id);
    // Unlike the state before a build, a queue and a hero exist here but are empty. Time travel
    // and style keep their table names because no decade or genre was drawn.
    const StationQueue q = queue(s.id, 7);
    EXPECT_EQ(q.name, s.name);
    EXPECT_TRUE(q.tracks.empty());
    EXPECT_EQ(hero(s.id, 7), "");
  }
}

TEST_F(StationPoolTest, LibraryDrawsSixtyDistinctPlayableTracksDifferingBySeed) {
  album("al", 70);
  track("lost");
  // Leaves "lost" in the catalogue with its file gone; with the film below, it is a row that must
  // not count among the 70 candidates.
  exec("UPDATE files SET scan_status='missing' WHERE id='f-lost'");
  entity("film", "movies.movie", "film");
  build();
  const StationQueue a = queue("library", 1);
  const StationQueue b = queue("library", 2);
  EXPECT_EQ(a.name, "Library Radio");
  // 70 candidates against a limit of 60 fill the queue and leave ten out of each draw.
  ASSERT_EQ(a.tracks.size(), 60U);
  std::set<std::string> ids;
  for (const auto& t : a.tracks) ids.insert(t.id);
  EXPECT_EQ(ids.size(), 60U);
  EXPECT_FALSE(ids.count("lost"));
  std::vector<std::string> first, second, again;
  for (const auto& t : a.tracks) first.push_back(t.id);
  for (const auto& t : b.tracks) second.push_back(t.id);
  for (const auto& t : queue("library", 1).tracks) again.push_back(t.id);
  EXPECT_NE(first, second);
  EXPECT_EQ(first, again);
  // The union over 20 seeds shows that every album track can be drawn, and that neither "lost" nor
  // the film ever is.
  EXPECT_EQ(drawnOver("library", 20).size(), 70U);
}

TEST_F(StationPoolTest, DeepCutsNeverHoldAPlayedTrack) {
  album("al", 80);
  for (int i = 1; i <= 10; ++i) play("al-" + std::to_string(i));
  build();
  std::set<std::string> drawn = drawnOver("deep-cuts", 30);
  EXPECT_EQ(drawn.size(), 70U);
  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(drawn.count("al-" + std::to_string(i)));
  EXPECT_EQ(queue("deep-cuts", 3).tracks.size(), 60U);

  // Played after the build: gone from every later draw.
  for (int i = 11; i <= 30; ++i) pool_->MarkPlayed("al-" + std::to_string(i));
  // An id that is no track must be ignored; the count of 50 below would show a wrong removal.
  pool_->MarkPlayed("not-a-track");
  drawn = drawnOver("deep-cuts", 30);
  EXPECT_EQ(drawn.size(), 50U);
  for (int i = 1; i <= 30; ++i) EXPECT_FALSE(drawn.count("al-" + std::to_string(i)));
  // 80 tracks less 30 played leave 50, so the queue comes out short instead of being filled up
  // with played tracks.
  EXPECT_EQ(queue("deep-cuts", 3).tracks.size(), 50U);
}

TEST_F(StationPoolTest, APlayMarkedDuringABuildIsKeptInTheNewPool) {
  album("al", 3);
  build();
  bool marked = false;
  // The play is recorded while the build reads (its snapshot lacks it).
  const base::Context during = base::sqlite::WithStatementFault(ctx(), [&](std::string_view) {
    // The hook runs on the build's statements; the flag limits the mark to the first one.
    if (!marked) {
      marked = true;
      pool_->MarkPlayed("al-1");
    }
    return base::Error();
  });
  ASSERT_FALSE(pool_->Build(during));
  ASSERT_TRUE(marked);
  // No event row was written for "al-1", so only the mark can keep it out. A build that dropped
  // marks made while it ran would bring the track back.
  EXPECT_EQ(drawnOver("deep-cuts", 10), (std::set<std::string>{"al-2", "al-3"}));
}

TEST_F(StationPoolTest, AFailedBuildKeepsThePoolItHad) {
  album("al", 3);
  build();
  // Added so that a half-finished new pool would show itself by drawing "more" tracks.
  album("more", 3);
  const base::Context failing = base::sqlite::WithStatementFault(ctx(), [](std::string_view sql) {
    return sql.find("music.has_track") != std::string_view::npos ? base::Error::New("disk on fire")
                                                                 : base::Error();
  });
  base::Error err = pool_->Build(failing);
  EXPECT_EQ(err.message(), "disk on fire");
  EXPECT_TRUE(pool_->ready());
  EXPECT_EQ(drawnOver("library", 5), (std::set<std::string>{"al-1", "al-2", "al-3"}));
}

TEST_F(StationPoolTest, DrawsMarksAndBuildsRunTogether) {
  album("al", 80, R"({"year":1991,"genres":["Jazz"]})");
  album("bl", 10, R"({"year":1992,"genres":["Jazz"]})");
  // Three Jazz entries here and one on each album above make five, the number a genre needs, and
  // the three years share a decade, so style and time travel have something to draw.
  album("cl", 10, R"({"year":1993,"genres":["Jazz","Jazz","Jazz"]})");
  build();
  std::atomic<bool> failed{false};
  std::vector<std::thread> drawers;
  for (int w = 0; w < 4; ++w) {
    drawers.emplace_back([&, w] {
      // One generator per thread, since a standard engine must not be shared without a lock.
      std::mt19937_64 rng(static_cast<uint64_t>(w));
      for (int i = 0; i < 200; ++i) {
        for (const StationDef& s : kStations) {
          auto d = pool_->Draw(s.id, rng);
          // Only a missing hero counts as a failure; an empty one is allowed, as deep cuts may run
          // out of candidates.
          if (!d || d->tracks.size() > StationPool::kQueueTracks || !pool_->Hero(s.id, rng)) {
            failed = true;
          }
        }
      }
    });
  }
  // As the play route does: the event is committed, then marked.
  std::thread marker([&] {
    for (int i = 1; i <= 80; ++i) {
      // With the event committed first, a build either reads it or is still open to the mark that
      // follows. The other way round, a build could start after the mark and read before the
      // event.
      play("al-" + std::to_string(i));
      pool_->MarkPlayed("al-" + std::to_string(i));
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pool_->Build(ctx()));
  marker.join();
  for (auto& t : drawers) t.join();
  EXPECT_FALSE(failed.load());
  // Every mark outlived the builds that ran beside it.
  std::set<std::string> drawn = drawnOver("deep-cuts", 10);
  // All 80 "al" tracks are played, which leaves 10 from "bl" and 10 from "cl".
  EXPECT_EQ(drawn.size(), 20U);
  for (const auto& id : drawn) EXPECT_NE(prefix(id), "al") << id;
}

TEST_F(StationPoolTest, TimeTravelDrawsADecadeOfThreeAlbumsAndItsTracks) {
  album("s70a", 2, R"({"year":1971})");
  album("s70b", 2, R"({"year":1975})");
  album("s90a", 2, R"({"year":1990})");
  // A year stored as text counts like a number; without it the nineties would have two albums, one
  // too few.
  album("s90b", 2, R"({"year":"1999"})");
  album("s90c", 0, R"({"year":1994})");  // counts for the decade, holds nothing
  // Three albums share this decade, so the count is met, yet a year of 1899 must not make it
  // eligible.
  album("old1", 2, R"({"year":1899})");
  album("old2", 2, R"({"year":1899})");
  album("old3", 2, R"({"year":1899})");
  album("s00", 2, R"({"year":2000})");
  build();
  for (uint64_t seed = 0; seed < 10; ++seed) {
    const StationQueue q = queue("time-travel", seed);
    EXPECT_EQ(q.name, "Time Travel \u2014 1990s");
    // Two tracks each from "s90a" and "s90b", none from "s90c".
    ASSERT_EQ(q.tracks.size(), 4U);
    for (const auto& t : q.tracks) {
      EXPECT_TRUE(prefix(t.id) == "s90a" || prefix(t.id) == "s90b") << t.id;
    }
  }
}

TEST_F(StationPoolTest, TimeTravelWithoutADecadeKeepsItsNameAndNoTracks) {
  album("a", 3, R"({"year":1899})");
  album("b", 3, R"({"year":1899})");
  album("c", 3, R"({"year":1899})");
  // A single album from the eighties is too few and the three from 1899 don't count, so no decade
  // is left.
  album("d", 3, R"({"year":1985})");
  build();
  const StationQueue q = queue("time-travel", 5);
  EXPECT_EQ(q.name, "Time Travel Radio");
  EXPECT_TRUE(q.tracks.empty());
}

TEST_F(StationPoolTest, StyleDrawsAGenreOfFiveAlbumRowsIgnoringCaseAndBlanks) {
  album("j1", 1, R"({"genres":["Jazz"]})");
  album("j2", 1, R"({"genres":["Jazz","Rock"]})");
  album("j3", 1, R"({"genres":["Jazz"]})");
  // This spelling and the next must fold into "Jazz" to reach five rows; an exact match would find
  // three.
  album("j4", 1, R"({"genres":[" jazz "]})");
  album("j5", 1, R"({"genres":["jazz  "]})");
  album("r1", 1, R"({"genres":["Rock"]})");
  // Brings Rock to four rows, with one each from "j2" and "r1", so it stays one short.
  album("r2", 1, R"({"genres":["rock","Rock"]})");
  album("none", 1);
  build();
  std::set<std::string> drawn;
  for (uint64_t seed = 0; seed < 10; ++seed) {
    const StationQueue q = queue("style", seed);
    EXPECT_EQ(q.name, "Style Radio \u2014 Jazz");
    for (const auto& t : q.tracks) drawn.insert(t.id);
  }
  EXPECT_EQ(drawn, (std::set<std::string>{"j1-1", "j2-1", "j3-1", "j4-1", "j5-1"}));
}

TEST_F(StationPoolTest, StyleWithoutAFrequentGenreKeepsItsNameAndNoTracks) {
  // The blank and the empty entry must not pass for genres.
  album("r1", 1, R"({"genres":["Rock"," ",""]})");
  build();
  const StationQueue q = queue("style", 5);
  EXPECT_EQ(q.name, "Style Radio");
  EXPECT_TRUE(q.tracks.empty());
}

TEST_F(StationPoolTest, AlbumRunsAreWholeAlbumsInOrderUntilSixty) {
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) album(name, 20);
  // Album "g": two discs, an unnumbered track after the numbered ones of
  // its disc, and a track no longer playable.
  entity("g", "music.album", "g");
  track("g-d2", R"({"disc":2,"trackNo":1})");
  track("g-none", R"({"disc":1})");
  track("g-d1", R"({"disc":1,"trackNo":2})");
  track("g-lost", R"({"disc":1,"trackNo":1})");
  exec("UPDATE files SET scan_status='error' WHERE id='f-g-lost'");
  // Related in an order unlike the expected one, so the run must be sorted by disc and track
  // number.
  for (const char* t : {"g-d2", "g-none", "g-d1", "g-lost"}) rel("g", t, "music.has_track");
  build();

  std::map<std::string, std::vector<std::string>> want;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    for (int i = 1; i <= 20; ++i) want[name].push_back(std::string(name) + "-" + std::to_string(i));
  }
  want["g"] = {"g-d1", "g-none", "g-d2"};
  std::set<std::string> firstAlbums;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    const StationQueue q = queue("random-album", seed);
    EXPECT_EQ(q.name, "Random Album Radio");
    ASSERT_LE(q.tracks.size(), 60U);
    // Cut into albums: each run is its album's tracks in order, whole
    // unless the queue ends in it, and no album comes twice.
    std::set<std::string> seen;
    size_t i = 0;
    int albums = 0;
    while (i < q.tracks.size()) {
      // Album names are one letter long, so the first character identifies the album.
      const std::string a = q.tracks[i].id.substr(0, 1);
      EXPECT_TRUE(seen.insert(a).second) << a;
      if (albums++ == 0) firstAlbums.insert(a);
      const auto& w = want[a];
      size_t k = 0;
      while (i < q.tracks.size() && k < w.size()) {
        EXPECT_EQ(q.tracks[i].id, w[k]);
        ++i;
        ++k;
      }
      // Only the run that meets the end of the queue may be short.
      if (i < q.tracks.size()) EXPECT_EQ(k, w.size());
    }
    EXPECT_LE(albums, 5);
    // A queue ends at sixty tracks or five albums. Three albums of 20 fill it; with "g" among the
    // first three, 20 + 20 + 3 = 43, and the fourth album is cut after 17.
    EXPECT_TRUE(q.tracks.size() == 60U || albums == 5) << q.tracks.size();
  }
  EXPECT_GT(firstAlbums.size(), 1U);
}

TEST_F(StationPoolTest, ARebuildSeesTheCatalogueChange) {
  album("old", 3);
  build();
  album("new", 3);
  // The new album is in the store already, but the pool still draws from what it read at the
  // build.
  EXPECT_EQ(drawnOver("library", 5).size(), 3U);
  build();
  EXPECT_EQ(drawnOver("library", 5),
            (std::set<std::string>{"old-1", "old-2", "old-3", "new-1", "new-2", "new-3"}));
}

TEST_F(StationPoolTest, TheReloadDropsATrackDeletedAfterTheBuild) {
  album("al", 5);
  build();
  exec("DELETE FROM entities WHERE id='al-2'");
  // The second way to lose a track: the entity stays, but its file is no longer playable.
  exec("UPDATE files SET scan_status='missing' WHERE id='f-al-4'");
  EXPECT_EQ(drawnOver("library", 5), (std::set<std::string>{"al-1", "al-3", "al-5"}));
  const StationQueue run = queue("random-album", 1);
  std::vector<std::string> ids;
  for (const auto& t : run.tracks) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"al-1", "al-3", "al-5"}));
}

TEST_F(StationPoolTest, TheReloadDropsARowidTakenOverByAnotherTrack) {
  album("al", 3);
  build();
  const std::string was = one("SELECT rowid FROM entities WHERE id='al-3'");
  exec("DELETE FROM entities WHERE id='al-3'");
  track("other");
  // Checks the premise: SQLite normally numbers a new row one above the highest, so deleting the
  // last row frees its rowid for "other".
  ASSERT_EQ(one("SELECT rowid FROM entities WHERE id='other'"), was);
  // "other" must be absent too: the pool chose "al-3", and a rowid alone would load the wrong
  // track.
  EXPECT_EQ(drawnOver("library", 5), (std::set<std::string>{"al-1", "al-2"}));
}

TEST_F(StationPoolTest, HeroesComeFromTheirCandidates) {
  entity("top", "music.artist", "Top");
  entity("quiet", "music.artist", "Quiet");
  entity("va", "music.artist", "Various Artists");
  entity("bare", "music.artist", "Bare");
  artwork("w-top", "top", "poster", "local", "file:///top.jpg");
  artwork("w-quiet", "quiet", "poster", "local", "file:///quiet.jpg");
  artwork("w-va", "va", "poster", "local", "file:///va.jpg");
  album("pictured", 2);
  album("plain", 2);
  artwork("w-al", "pictured", "poster", "local", "file:///al.jpg");
  rel("pictured-1", "top", "music.by");
  rel("pictured-2", "quiet", "music.by");
  rel("plain-1", "va", "music.by");
  rel("plain-2", "bare", "music.by");
  play("pictured-1");
  // Gives "va" as many plays as "top", so only its being Various Artists keeps it from being the
  // library hero.
  play("plain-1");
  build();

  std::set<std::string> any, deep, albums;
  for (uint64_t seed = 0; seed < 30; ++seed) {
    EXPECT_EQ(hero("library", seed), "top");
    any.insert(hero("style", seed));
    any.insert(hero("time-travel", seed));
    deep.insert(hero("deep-cuts", seed));
    albums.insert(hero("random-album", seed));
  }
  // Any artist with a picture qualifies except "va"; "bare" has none.
  EXPECT_EQ(any, (std::set<std::string>{"top", "quiet"}));
  EXPECT_EQ(deep, (std::set<std::string>{"quiet"}));
  EXPECT_EQ(albums, (std::set<std::string>{"pictured"}));

  // Plays recorded after the build: "quiet" is played, then the most played.
  pool_->MarkPlayed("pictured-2");
  // The mark on the track counts for its artist, so no unplayed candidate remains.
  EXPECT_EQ(hero("deep-cuts", 1), "");
  pool_->MarkPlayed("pictured-2");
  // Marks add up: "quiet" now has two plays against one for "top".
  EXPECT_EQ(hero("library", 1), "quiet");
}

}  // namespace station_pool_test
}  // namespace orvane::server::home
