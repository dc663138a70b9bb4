/*
 * Tests the library-wide reads that EntityReads offers, in two ways. Small libraries written by
 * hand have their answers spelled out, while one generated library has its answers worked out
 * again by plain grouped SQL or by a pairwise loop. Ordered answers go through expectPrefixOf,
 * which lets ties fall either way; random ones are compared as sets with their candidates. The
 * generated library is built by the first test that needs it, closed, and copied as a file for the
 * later ones, so each test starts from the same rows. Statement hooks on the context serve to
 * fail, count or record the SQL a read runs.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"
#include "graph/testing/query_plan.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// One answer row as the comparisons see it: its sort key and its item.
struct Keyed {
  // Both sides build the key alike, each sort column's text followed by a bar, so two keys are
  // equal only when every sort column is. A most-played row with 12 events has "12|" and then its
  // last time and a bar.
  std::string key;
  // Must be unique within one answer, since a repeated item is reported as a row given twice. It
  // holds the entity's id or name, with the counts or times where the test wants them compared
  // too.
  std::string item;
};

// ours must be the first rows of the whole reference answer (full, in its
// order) cut at limit: the same number of rows, the same key sequence, and
// rows of equal key compared as a set (ties may be cut anywhere).
void expectPrefixOf(const std::vector<Keyed>& ours, const std::vector<Keyed>& full,
                    std::size_t limit, const std::string& what) {
  SCOPED_TRACE(what);
  // Has to stop the helper rather than just report, because the loop below indexes full by the
  // positions of ours. The stop leaves only this helper: the calling test goes on.
  ASSERT_EQ(ours.size(), std::min(limit, full.size()));
  std::map<std::string, std::set<std::string>> byKey;
  // Groups the whole answer, not just its first rows, so that a tie cut by the limit passes with
  // any of its members. With keys 5, 3, 3 and a limit of 2, the second row may be either of the
  // two items of key 3.
  for (const Keyed& k : full) byKey[k.key].insert(k.item);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // Position by position the keys must agree even though the items may not, which checks the
    // order and where the cut falls.
    EXPECT_EQ(ours[i].key, full[i].key) << "row " << i;
    EXPECT_TRUE(byKey[ours[i].key].contains(ours[i].item)) << ours[i].item;
    // Without this, a tie could be answered by the same item twice: both rows would have the right
    // key and be found in the set.
    EXPECT_TRUE(seen.insert(ours[i].item).second) << "twice: " << ours[i].item;
  }
}

// Fixture for the hand-made libraries. Its helpers write entities, files, credits and events
// straight into the tables, so a test can set up states and times of its own choosing and then ask
// the reads about them.
class HomeRailsTest : public ReadsFixture {
 protected:
  EntityReads& reads() { return store().reads(); }

  // An entity created at the given time.
  void entityAt(const std::string& id, const std::string& type, const std::string& name,
                const std::string& attrs, const std::string& createdAt) {
    // The mode is the type's part before the first dot, so "music.album" is stored under "music".
    // The created and updated times are the same text, given by the caller because the on-this-day
    // read depends on it.
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?,?,?,?,?,?,?,?)",
        {id, type, name, name, type.substr(0, type.find('.')), attrs, createdAt, createdAt});
  }
  // A track with a file of the status (none for "").
  void track(const std::string& id, const std::string& attrs = "{}",
             const std::string& status = "scanned") {
    // The id doubles as the name. The file's id is "f-" plus the track's, so a track made here has
    // at most one file, and the status "" leaves it with none, which makes it as unplayable as a
    // missing one.
    entity(id, "music.track", id, attrs);
    if (!status.empty()) {
      file("f-" + id, status);
      link("f-" + id, id);
    }
  }
  void play(const std::string& entityId, const std::string& type, const std::string& at,
            const sql::Arg& session = {}, const sql::Arg& position = {},
            const sql::Arg& duration = {}) {
    // The time is stored as given, and the rails hand that text back as lastPlayedAt. A session,
    // position or duration left out is a default argument value, the same as the null the
    // listening test passes by name.
    exec(
        "INSERT INTO play_events(id,entity_id,event_type,position_sec,duration_sec,session_id,"
        "created_at) VALUES(?,?,?,?,?,?,?)",
        {base::NewID(), entityId, type, position, duration, session, at});
  }
  // A time days before now, as stored (nine fractional digits).
  // A time before the test's first call of it, the same for every call:
  // two calls a second apart must give the same text.
  std::string daysAgo(int days, int seconds = 0) {
    // Filled by the first call and kept for the test's life, so that an expected time worked out
    // after the reads equals the one stored before them. Only its distance to the real clock
    // grows, by the time the test takes.
    if (start_.empty()) start_ = one("SELECT strftime('%Y-%m-%dT%H:%M:%S', 'now')");
    // More seconds means older: daysAgo(1, 30) lies ten seconds before daysAgo(1, 20). The fixed
    // width of the text, fraction included, makes comparing it as text the same as comparing the
    // times.
    return one("SELECT strftime('%Y-%m-%dT%H:%M:%S', ?, ?, ?) || '.000000000Z'",
               {start_, fmt::format("-{} days", days), fmt::format("-{} seconds", seconds)});
  }
  std::string start_;
  // Keeps the order of the answer, so comparing its result also checks the ranking.
  static std::vector<std::string> itemIDs(const std::vector<PlayedRailItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.entity.id);
    return out;
  }
};

// --- the played rails ---

TEST_F(HomeRailsTest, PlayedRailsShowAlbumsAndTheirOwnEntitiesButNeverTracks) {
  // The events in order from the newest are the film's start, the loose track's play, the skip on
  // t2, t2's complete, t1's play and the artist's repeat. A track's event is shown as its album,
  // so al takes two of them and its time is that of t2's complete, not of the later skip.
  entity("al", "music.album", "Album");
  track("t1");
  track("t2");
  rel("al", "t1", "music.has_track");
  rel("al", "t2", "music.has_track");
  track("loose");  // on no album
  entity("film", "movies.movie", "Film");
  entity("artist", "music.artist", "Artist");
  play("t1", "play", daysAgo(1, 30));
  play("t2", "complete", daysAgo(1, 20));
  play("t2", "skip", daysAgo(1, 10));    // never counts
  play("loose", "play", daysAgo(1, 5));  // lost to the rails
  play("film", "start", daysAgo(1, 1));
  play("artist", "repeat", daysAgo(2));

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // A prefix picks a whole mode, with or without its dot, and in the case it is stored in. Part of
  // a mode ("mus"), a full type ("music.album") and a percent sign all find nothing, so the text
  // is not used as a pattern. The wanted ids are in the order of the recent rail.
  const std::vector<Case> cases = {
      {"", {"film", "al", "artist"}},
      {"music", {"al", "artist"}},
      {"music.", {"al", "artist"}},
      {"movies", {"film"}},
      {"mus", {}},
      {"mus%", {}},
      {"%", {}},
      {"MUSIC", {}},
      {"music.album", {}},
      {std::string(33, 'a'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto recent = reads().RecentlyPlayed(ctx(), c.prefix, 18);
    ASSERT_TRUE(recent) << recent.error().message();
    EXPECT_EQ(itemIDs(*recent), c.want);
    auto most = reads().MostPlayed(ctx(), c.prefix, 30, 18);
    ASSERT_TRUE(most) << most.error().message();
    std::vector<std::string> mostIDs = itemIDs(*most);
    std::vector<std::string> want = c.want;
    // The list of wanted ids is ordered by last play, while this rail ranks by count first, which
    // puts al before the film. Sorting both sides compares only which items are shown; the ranking
    // is checked after the loop.
    std::sort(mostIDs.begin(), mostIDs.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(mostIDs, want);
  }
  auto recent = reads().RecentlyPlayed(ctx(), "", 18);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ((*recent)[1].playCount, 2);  // the album's two counted events
  EXPECT_EQ((*recent)[1].lastPlayedAt, daysAgo(1, 20));
  auto most = reads().MostPlayed(ctx(), "", 30, 18);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->front().entity.id, "al");
  EXPECT_EQ(most->front().playCount, 2);
}

// Twenty albums were played 20 days ago and five 40 days ago, each a second older than the one
// before, so every list size tells which limit and which window was used. With 25 or 20
// candidates, an answer of 18 can only come from the default limit.
TEST_F(HomeRailsTest, LimitsAndDaysOutsideTheirRangesTakeTheDefaults) {
  for (int i = 0; i < 25; ++i) {
    const std::string id = fmt::format("al{:02}", i);
    entity(id, "music.album", id);
    play(id, "play", daysAgo(i < 20 ? 20 : 40, i));
  }
  // Both ends of the range: zero and a negative number below it, and 201 as the first value above
  // it. Above the range the limit falls back to 18 and is not cut to 200, which would have given
  // 25 here.
  for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{201}}) {
    SCOPED_TRACE(limit);
    auto recent = reads().RecentlyPlayed(ctx(), "", limit);
    ASSERT_TRUE(recent) << recent.error().message();
    EXPECT_EQ(recent->size(), 18u);
    auto most = reads().MostPlayed(ctx(), "", 30, limit);
    ASSERT_TRUE(most) << most.error().message();
    EXPECT_EQ(most->size(), 18u);
  }
  // 200 is still accepted as asked, so all 25 albums come back; al00 leads, having no seconds
  // taken off its time.
  auto recent = reads().RecentlyPlayed(ctx(), "", 200);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 25u);
  EXPECT_EQ(recent->front().entity.id, "al00");
  // 0 days is 30: the twenty albums of 20 days ago, not those of 40.
  for (int64_t days : {int64_t{0}, int64_t{-5}, int64_t{30}}) {
    auto most = reads().MostPlayed(ctx(), "", days, 200);
    ASSERT_TRUE(most);
    EXPECT_EQ(most->size(), 20u) << days;
  }
  // A window of 50 days takes in the five albums of 40 days ago, which shows that the 20 found
  // above were held back by the window and not by the limit.
  auto most = reads().MostPlayed(ctx(), "", 50, 200);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 25u);
}

// 50,000 newer events on entities the rails never show: the walk hands
// over to the grouped query, which still finds the older albums.
TEST_F(HomeRailsTest, ALongWalkWithoutEnoughItemsFallsBackToTheGroupedQuery) {
  // The one play that counts is three days old and reaches both an album and an artist through t.
  // The loose tracks made next have no album and no credit, so neither rail gets an item from
  // their events.
  entity("al", "music.album", "Album");
  entity("ar", "music.artist", "Artist");
  track("t");
  rel("al", "t", "music.has_track");
  rel("t", "ar", "music.by");
  play("t", "play", daysAgo(3));
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at) "
      "SELECT 'loose' || i, 'music.track', 'loose' || i, 'loose' || i, 'music', '{}', "
      "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z' FROM n");
  // The counts of the entities these events name are never read: the
  // trigger that keeps them would make the insert slow.
  exec("DROP TRIGGER entity_play_count_event_insert");
  // Makes 50,001 events, as i runs from 0 to 50,000, spread evenly over the 500 loose tracks. They
  // are one second apart and start a day ago, so the oldest is under two days old and each of them
  // is newer than the play of t. A walk from the newest event must pass them all before it meets
  // an item.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
      "INSERT INTO play_events(id,entity_id,event_type,created_at) "
      "SELECT 'ev' || i, 'loose' || (i % 500), 'play', "
      "strftime('%Y-%m-%dT%H:%M:%S', 'now', '-1 days', printf('-%d seconds', i)) "
      "|| '.000000000Z' FROM n");
  // The count must be right as well as the album: it is 1, from the single play of t, with nothing
  // carried over from the events walked before.
  auto recent = reads().RecentlyPlayed(ctx(), "", 18);
  ASSERT_TRUE(recent) << recent.error().message();
  ASSERT_EQ(itemIDs(*recent), std::vector<std::string>{"al"});
  EXPECT_EQ(recent->front().playCount, 1);
  auto artists = reads().RecentlyPlayedArtists(ctx(), 18);
  ASSERT_TRUE(artists) << artists.error().message();
  ASSERT_EQ(itemIDs(*artists), std::vector<std::string>{"ar"});
  EXPECT_EQ(artists->front().playCount, 1);
}

// --- on this day ---

TEST_F(HomeRailsTest, OnThisDayShowsEarlierYearsAlbumsWithAPlayableTrack) {
  // The day is asked of SQLite, in the same clock and format as the stored times, so that the
  // albums' month and day are those of today. Each album differs from a shown one in a single
  // respect: its year, its day or the state of its file.
  const std::string year = one("SELECT strftime('%Y','now')");
  const std::string monthDay = one("SELECT strftime('-%m-%d','now')");
  const int thisYear = std::stoi(year);
  auto on = [&](int y) { return fmt::format("{:04}{}T08:00:00Z", y, monthDay); };
  struct Album {
    std::string id;
    std::string createdAt;
    std::string fileStatus;  // of its one track, "" for no file
  };
  // A pending file counts as playable; only missing and error, or having no file, keep an album
  // out. An album added today is left out too, as its year is not an earlier one.
  const std::vector<Album> albums = {
      {"last-year", on(thisYear - 1), "scanned"},
      {"ten-years", on(thisYear - 10), "pending"},
      {"this-year", on(thisYear), "scanned"},
      {"no-playable", on(thisYear - 2), "missing"},
      {"errored", on(thisYear - 3), "error"},
      {"no-file", on(thisYear - 4), ""},
      {"other-day", one("SELECT strftime('%Y-%m-%dT08:00:00Z','now','-1 years','-1 days')"),
       "scanned"},
      {"epoch", on(1970), "scanned"},
  };
  for (const Album& a : albums) {
    entityAt(a.id, "music.album", a.id, "{}", a.createdAt);
    track("t-" + a.id, "{}", a.fileStatus);
    rel(a.id, "t-" + a.id, "music.has_track");
  }
  auto got = reads().OnThisDayAdded(ctx(), 0);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::pair<std::string, int64_t>> seen;
  for (const auto& item : *got) seen.emplace_back(item.entity.id, item.yearsAgo);
  // The oldest comes first. The album dated 1970 is listed like the others but carries 0 years
  // rather than this year minus 1970, so a change to how the years are counted must keep that case
  // apart.
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"epoch", 0}, {"ten-years", 10}, {"last-year", 1}};
  EXPECT_EQ(seen, want);
  // The limit cuts after ordering, so one item means the oldest. The name hides the fixture's
  // one() for the rest of this test.
  auto one = reads().OnThisDayAdded(ctx(), 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(itemIDs(*one), std::vector<std::string>{"epoch"});
}

// --- decades and genres ---

TEST_F(HomeRailsTest, TheDecadeNeedsThreeAlbumsFrom1900On) {
  // An empty library is no error: the answer is 0, which stands for no decade.
  auto none = reads().RandomLibraryDecade(ctx());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
  int n = 0;
  auto album = [&](const std::string& attrs) {
    entity(fmt::format("al{}", n++), "music.album", "A", attrs);
  };
  // The seventies get two albums, one short of the three a decade needs. The four of 1899 would be
  // enough in number but lie before 1900, and the album without a year belongs to no decade, which
  // leaves the nineties alone.
  album(R"({"year":1971})");
  album(R"({"year":1978})");
  for (int y : {1990, 1991, 1995, 1999}) album(fmt::format(R"({{"year":{}}})", y));
  album(R"({"year":"1993"})");  // a text year counts by its value
  for (int i = 0; i < 4; ++i) album(R"({"year":1899})");
  album("{}");
  // The read picks at random among the decades that qualify, so it is asked many times: a second
  // decade wrongly let in would hardly stay hidden over twenty draws.
  for (int i = 0; i < 20; ++i) {
    auto d = reads().RandomLibraryDecade(ctx());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, 1990);
  }
}

// Rock reaches five albums only when "Rock" (three) and "  rock " (two) are one group, and it is
// the only genre to get there, as the array values of Jazz count three. The blank values are eight
// in all, more than any genre, and must still never be the answer.
TEST_F(HomeRailsTest, ATopGenreGroupsTrimmedValuesWithoutCase) {
  auto none = reads().RandomTopGenre(ctx());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "");
  int n = 0;
  auto album = [&](const std::string& attrs) {
    entity(fmt::format("al{}", n++), "music.album", "A", attrs);
  };
  for (int i = 0; i < 3; ++i) album(R"({"genres":["Rock","Jazz"]})");
  for (int i = 0; i < 2; ++i) album(R"({"genres":["  rock "," "]})");
  album(R"({"genres":"Jazz"})");  // not an array
  for (int i = 0; i < 6; ++i) album(R"({"genres":["   "]})");
  for (int i = 0; i < 10; ++i) {
    auto g = reads().RandomTopGenre(ctx());
    ASSERT_TRUE(g) << g.error().message();
    // Which spelling stands for the group is left open, but it has to be trimmed: "  rock " as
    // stored would fail.
    EXPECT_TRUE(*g == "Rock" || *g == "rock") << *g;
  }
}

// --- random track picks ---

TEST_F(HomeRailsTest, RandomPicksDrawDistinctPlayableTracksOfTheirCandidates) {
  // Albums of 1985, 1995 (text) and none; genres on the albums.
  entity("a85", "music.album", "A85", R"({"year":1985,"genres":[" Synth Pop "]})");
  // The genre is stored with spaces and capitals and asked for below as "synth pop", so the match
  // has to trim and ignore case on the stored side as well as on the asked one.
  entity("a95", "music.album", "A95", R"({"year":"1995","genres":["Grunge"]})");
  entity("a00", "music.album", "A00", R"({"year":1999.5,"genres":["grunge"]})");
  // The year 1999.5 counts as 1999. It is inside 1980 to 2000 and outside 1990 to 1999, because
  // the end of an era is not part of it.
  entity("ano", "music.album", "Ano", "{}");
  std::map<std::string, std::vector<std::string>> albumTracks;
  for (const std::string al : {"a85", "a95", "a00", "ano"}) {
    // Three of each album's four tracks are playable, which gives twelve, and the loose one makes
    // thirteen. Only the playable ones are noted in albumTracks, from which the expected sets are
    // built.
    for (int i = 0; i < 4; ++i) {
      const std::string t = fmt::format("{}-t{}", al, i);
      // The last track of each album has only a missing file.
      track(t, "{}", i == 3 ? "missing" : "scanned");
      rel(al, t, "music.has_track");
      if (i < 3) albumTracks[al].push_back(t);
    }
  }
  track("loose");  // on no album, playable
  track("gone", "{}", "error");
  entity("film", "movies.movie", "Film");
  // The film has a good file of its own, so only its type can keep it out of the track picks.
  file("f-film", "scanned", "lib2");
  link("f-film", "film");
  play("a85-t0", "skip", daysAgo(1));  // any event makes a track played
  play("loose", "progress", daysAgo(1));

  // Turns a draw into a set for comparing and fails when the draw held a track twice, which the
  // set alone would hide. The set's order is also what std::includes needs later.
  auto setOf = [](const std::vector<core::Entity>& es) {
    std::set<std::string> s;
    for (const auto& e : es) s.insert(e.id);
    EXPECT_EQ(s.size(), es.size()) << "a track twice";
    return s;
  };
  auto join = [&](std::initializer_list<std::string> albums) {
    std::set<std::string> s;
    for (const auto& a : albums) s.insert(albumTracks[a].begin(), albumTracks[a].end());
    return s;
  };
  // Random picks may take the loose track, but the picks by era and by genre may not: the year and
  // the genres are read from albums, and it is on none. Deep cuts lose the two tracks with events
  // and keep eleven of the thirteen.
  std::set<std::string> all = join({"a85", "a95", "a00", "ano"});
  all.insert("loose");
  std::set<std::string> unplayed = all;
  unplayed.erase("a85-t0");
  unplayed.erase("loose");

  struct Case {
    std::string name;
    std::function<base::Result<std::vector<core::Entity>>(int64_t)> read;
    std::set<std::string> candidates;
  };
  // An era whose start is after its end is empty rather than turned round, and a genre must match
  // a whole value: "synth" does not find " Synth Pop ".
  const std::vector<Case> cases = {
      {"random", [&](int64_t l) { return reads().RandomPlayableTracks(ctx(), l); }, all},
      {"deep cuts", [&](int64_t l) { return reads().DeepCutTracks(ctx(), l); }, unplayed},
      {"1980-2000", [&](int64_t l) { return reads().TracksFromEra(ctx(), 1980, 2000, l); },
       join({"a85", "a95", "a00"})},
      {"1990-1999", [&](int64_t l) { return reads().TracksFromEra(ctx(), 1990, 1999, l); },
       join({"a95"})},
      {"1985-1986", [&](int64_t l) { return reads().TracksFromEra(ctx(), 1985, 1986, l); },
       join({"a85"})},
      {"2000-1980", [&](int64_t l) { return reads().TracksFromEra(ctx(), 2000, 1980, l); }, {}},
      {"grunge", [&](int64_t l) { return reads().TracksInGenre(ctx(), " GRUNGE", l); },
       join({"a95", "a00"})},
      {"synth pop", [&](int64_t l) { return reads().TracksInGenre(ctx(), "synth pop", l); },
       join({"a85"})},
      {"synth", [&](int64_t l) { return reads().TracksInGenre(ctx(), "synth", l); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit above the number of candidates must return every one of them, which makes the random
    // read exact: the draw equals the candidate set, with none missing and none foreign.
    auto whole = c.read(100);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(setOf(*whole), c.candidates);
    auto two = c.read(2);
    ASSERT_TRUE(two) << two.error().message();
    const std::set<std::string> some = setOf(*two);
    // The smaller of the two numbers, so that the cases without candidates expect an empty draw
    // and not a failure.
    EXPECT_EQ(some.size(), std::min<std::size_t>(2, c.candidates.size()));
    EXPECT_TRUE(std::includes(c.candidates.begin(), c.candidates.end(), some.begin(), some.end()));
    // Here zero and negative limits mean no tracks at all, unlike the rails, where they take the
    // default.
    for (int64_t limit : {int64_t{0}, int64_t{-3}}) {
      auto none = c.read(limit);
      ASSERT_TRUE(none);
      EXPECT_TRUE(none->empty());
    }
  }
}

// Five albums of twenty tracks each, so that a run's length tells how many albums it took. A
// track's id names its album and place, as in "al3-07", which lets the checks read the album back
// from the first three characters.
TEST_F(HomeRailsTest, AnAlbumRunTakesWholeAlbumsInTrackOrderUntilTheLimit) {
  for (int a = 0; a < 5; ++a) {
    const std::string al = fmt::format("al{}", a);
    entity(al, "music.album", al);
    for (int i = 0; i < 20; ++i) {
      const std::string t = fmt::format("{}-{:02}", al, i);
      // Track i: disc 2 for the last five; the first of each disc without
      // a number, which sorts after the disc's numbered tracks.
      // Odd albums carry the names the scan writes ("disc", "trackNo").
      const int disc = i < 15 ? 1 : 2;
      // Both spellings of the disc and track number must sort alike. Odd albums use one pair and
      // even albums the other, so any run of two or more albums out of the five may mix them.
      const char* discKey = a % 2 ? "disc" : "discNumber";
      const char* trackKey = a % 2 ? "trackNo" : "trackNumber";
      const std::string attrs =
          i == 0 || i == 15 ? fmt::format(R"({{"{}":{}}})", discKey, disc)
                            : fmt::format(R"({{"{}":{},"{}":{}}})", discKey, disc, trackKey, i);
      track(t, attrs);
      rel(al, t, "music.has_track");
    }
  }
  entity("dead", "music.album", "Dead");  // no live track: never drawn
  track("dead-t", "{}", "missing");
  rel("dead", "dead-t", "music.has_track");

  // The order for one album is 01 to 14, then 00, then 16 to 19, then 15. Tracks 00 and 15 have no
  // number and go to the end of their own disc, not to the end of the album.
  auto expected = [](const std::string& al) {
    std::vector<std::string> out;
    for (int i = 1; i < 15; ++i) out.push_back(fmt::format("{}-{:02}", al, i));
    out.push_back(al + "-00");
    for (int i = 16; i < 20; ++i) out.push_back(fmt::format("{}-{:02}", al, i));
    out.push_back(al + "-15");
    return out;
  };
  auto run = reads().RandomAlbumRun(ctx(), 5, 60);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->size(), 60u);
  std::set<std::string> albums;
  // A limit of 60 is exactly three albums, so each block of twenty must be one whole album in
  // order, and no album may come twice.
  for (std::size_t at = 0; at < 60; at += 20) {
    const std::string al = (*run)[at].id.substr(0, 3);
    EXPECT_TRUE(albums.insert(al).second);
    const std::vector<std::string> got =
        ids(std::vector<core::Entity>(run->begin() + static_cast<std::ptrdiff_t>(at),
                                      run->begin() + static_cast<std::ptrdiff_t>(at + 20)));
    EXPECT_EQ(got, expected(al));
  }
  // A cut album; the album count's bounds.
  run = reads().RandomAlbumRun(ctx(), 2, 30);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->size(), 30u);
  // With a limit of 30 the first album is whole and the second gives only its first ten tracks, 01
  // to 10: the cut follows the order and takes nothing out of the middle.
  const std::string second = (*run)[20].id.substr(0, 3);
  std::vector<std::string> cut = expected(second);
  cut.resize(10);
  EXPECT_EQ(ids(std::vector<core::Entity>(run->begin() + 20, run->end())), cut);
  // Album counts below 1 and above 10 are replaced, not refused. The track limit of 1000 is out of
  // the way, so 100 tracks show that the replacement is at least five, all the albums that can be
  // drawn.
  for (int64_t albumsAsked : {int64_t{0}, int64_t{11}, int64_t{-1}}) {
    run = reads().RandomAlbumRun(ctx(), albumsAsked, 1000);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->size(), 100u) << albumsAsked;  // five albums of 20
  }
  // Ten is accepted, and asking for more albums than there are gives those that exist.
  run = reads().RandomAlbumRun(ctx(), 10, 1000);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->size(), 100u);
  run = reads().RandomAlbumRun(ctx(), 3, 0);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->empty());
}

// --- artists and listening ---

TEST_F(HomeRailsTest, RecentArtistsFollowCreditsAndCountCreditsFromPlayedEntities) {
  // Artist va is stored with spaces and capitals around the name that is left out, and the label
  // is credited like an artist but has another type. Both hang on t4, played today, so either
  // would come first if it were let in.
  entity("ar1", "music.artist", "One");
  entity("ar2", "music.artist", "Two");
  entity("va", "music.artist", " Various Artists ");
  entity("notartist", "music.label", "Label");
  for (const std::string t : {"t1", "t2", "t3", "t4"}) track(t);
  rel("t1", "ar1", "music.by");
  rel("t2", "ar1", "music.by", "featured");
  rel("t3", "ar1", "music.by");  // never played: not counted
  rel("t2", "ar2", "music.by");
  rel("t4", "va", "music.by");
  rel("t4", "notartist", "music.by");
  play("t1", "play", daysAgo(3));
  play("t1", "play", daysAgo(2));
  play("t2", "start", daysAgo(4));
  play("t3", "skip", daysAgo(0));
  play("t4", "play", daysAgo(0));
  auto got = reads().RecentlyPlayedArtists(ctx(), 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(itemIDs(*got), (std::vector<std::string>{"ar1", "ar2"}));
  EXPECT_EQ((*got)[0].lastPlayedAt, daysAgo(2));
  // The count is of credits from played entities, not of events: ar1 has t1, played twice, and t2,
  // which makes 2. Its credit on t3 adds nothing, since a skip does not make a track played, and
  // does not move the time to today either.
  EXPECT_EQ((*got)[0].playCount, 2);
  EXPECT_EQ((*got)[1].lastPlayedAt, daysAgo(4));
  EXPECT_EQ((*got)[1].playCount, 1);
  got = reads().RecentlyPlayedArtists(ctx(), 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(itemIDs(*got), std::vector<std::string>{"ar1"});
}

// Adds up to t1 320 (120 + 200), t2 60 (50 + 10) and t3 5, which is 385 seconds for the artist and
// for the album. By genre, Rock and ROCK are one name with 320 + 60 = 380, and Jazz has the 5.
TEST_F(HomeRailsTest, ListeningTimeCountsTheLongestPointOfEachSession) {
  entity("ar", "music.artist", "Artist");
  entity("va", "music.artist", "various artists");
  entity("al", "music.album", "Album");
  entity("g1", "music.genre", "Rock");
  entity("g2", "music.genre", "ROCK");
  entity("g3", "music.genre", "Jazz");
  // Every track is credited to both artists, so the compilation name would have the same 385
  // seconds as the real one if it were not left out of the list.
  for (const std::string t : {"t1", "t2", "t3", "zero"}) {
    track(t);
    rel("al", t, "music.has_track");
    rel(t, "ar", "music.by");
    rel(t, "va", "music.by");
  }
  rel("t1", "g1", "music.genre");
  rel("t2", "g2", "music.genre");
  rel("t3", "g3", "music.genre");
  rel("zero", "g3", "music.genre");
  const sql::Arg null;
  // t1: one session at 30, 120, 90 seconds counts 120; an event without a
  // session is its own (its duration when it has no position): 200.
  play("t1", "start", daysAgo(1, 9), "s1", 30.0);
  play("t1", "play", daysAgo(1, 8), "s1", 120.0);
  play("t1", "complete", daysAgo(1, 7), "s1", 90.0);
  play("t1", "progress", daysAgo(1, 6), "s1", 900.0);  // not counted
  play("t1", "play", daysAgo(1, 5), null, null, 200.0);
  // t2: two sessions, 50 + 10; one outside the window.
  play("t2", "play", daysAgo(2), "a", 50.0);
  play("t2", "play", daysAgo(2, 1), "b", 10.0);
  // Nine days old: outside the default window that a request of 0 days takes, inside the 10 days
  // asked for at the end, where it lifts the total from 385 to 1385.
  play("t2", "play", daysAgo(9), "c", 1000.0);
  // t3: 5; zero: sessions of nothing.
  play("t3", "repeat", daysAgo(3), "x", null, 5.0);
  // Neither a session without a position or duration nor one at position zero fails the sum; both
  // simply count as 0 seconds.
  play("zero", "play", daysAgo(3), "z");
  play("zero", "play", daysAgo(3, 1), null, 0.0);

  auto stats = reads().ListeningStats(ctx(), 0, 0);
  ASSERT_TRUE(stats) << stats.error().message();
  ASSERT_EQ(stats->artists.size(), 1u);
  EXPECT_EQ(stats->artists[0].entity->id, "ar");
  EXPECT_DOUBLE_EQ(stats->artists[0].seconds, 385);
  ASSERT_EQ(stats->albums.size(), 1u);
  EXPECT_EQ(stats->albums[0].entity->id, "al");
  EXPECT_DOUBLE_EQ(stats->albums[0].seconds, 385);
  ASSERT_EQ(stats->genres.size(), 2u);
  EXPECT_FALSE(stats->genres[0].entity.has_value());
  // The entry may carry the spelling of either genre entity, so the name is compared in lower
  // case. It has no entity because it stands for a name that several entities can share.
  EXPECT_EQ(base::ToLowerSimple(stats->genres[0].name), "rock");
  EXPECT_DOUBLE_EQ(stats->genres[0].seconds, 380);
  EXPECT_EQ(stats->genres[1].name, "Jazz");  // "zero" adds nothing
  EXPECT_DOUBLE_EQ(stats->genres[1].seconds, 5);
  auto wide = reads().ListeningStats(ctx(), 10, 1);
  ASSERT_TRUE(wide);
  EXPECT_DOUBLE_EQ(wide->artists[0].seconds, 1385);
  EXPECT_EQ(wide->genres.size(), 1u);
}

// An unplayed artist scores one point for each genre shared with each played artist. Rock alone
// gives u-a and u-b 4 points, from p1 to p4, while u-c has pop with p1 and jazz with p4, which
// makes 2. Equal scores are ordered by id, and folk, which no played artist has, scores nothing.
TEST_F(HomeRailsTest, RecommendationsRankUnplayedAlbumArtistsBySharedGenres) {
  auto artistWithAlbum = [&](const std::string& id, const std::string& name,
                             const std::vector<std::string>& genres) {
    // An artist's genres are those of the albums credited to it as album_artist. The album has no
    // tracks, so the artist stays unplayed until a track credited to it gets an event.
    entity(id, "music.artist", name);
    entity("al-" + id, "music.album", "Album " + id);
    rel("al-" + id, id, "music.by", "album_artist");
    for (const auto& g : genres) rel("al-" + id, g, "music.genre");
  };
  for (const std::string g : {"rock", "pop", "jazz", "folk"}) entity(g, "music.genre", g);
  artistWithAlbum("p1", "Zed", {"rock", "pop"});
  artistWithAlbum("p2", "Abe", {"rock"});
  artistWithAlbum("p3", "Moe", {"rock"});
  artistWithAlbum("p4", "Bea", {"rock", "jazz"});
  artistWithAlbum("u-b", "Unplayed B", {"rock"});
  artistWithAlbum("u-a", "Unplayed A", {"rock"});
  artistWithAlbum("u-c", "Unplayed C", {"pop", "jazz"});
  artistWithAlbum("u-folk", "Folk", {"folk"});
  artistWithAlbum("va", "Various Artists", {"rock"});

  // With nothing played there is nobody to compare with: the answer is empty and not an error.
  auto none = reads().RecommendedArtists(ctx(), 12);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Played through any credit of any role, by any event type.
  for (const std::string p : {"p1", "p2", "p3", "p4"}) {
    track("t-" + p);
    rel("t-" + p, p, "music.by", p == "p4" ? "featured" : "");
  }
  play("t-p1", "skip", daysAgo(1));
  play("t-p2", "play", daysAgo(1));
  play("t-p3", "progress", daysAgo(1));
  play("t-p4", "complete", daysAgo(1));
  auto got = reads().RecommendedArtists(ctx(), 0);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> order;
  for (const auto& r : *got) order.push_back(r.entity.id);
  // u-a and u-b share rock with four played artists; u-c pop and jazz with
  // one each.
  EXPECT_EQ(order, (std::vector<std::string>{"u-a", "u-b", "u-c"}));
  // Four names share rock with u-a, and the first three in byte order are kept, so Zed drops out.
  // The names were given in another order than the ids (p1 is Zed) to tell the two apart.
  EXPECT_EQ((*got)[0].reasons, (std::vector<std::string>{"Abe", "Bea", "Moe"}));
  EXPECT_EQ((*got)[2].reasons, (std::vector<std::string>{"Bea", "Zed"}));
  got = reads().RecommendedArtists(ctx(), 1);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().entity.id, "u-a");
}

// A failing statement fails the read with its own error, whichever
// statement of the read it is.
TEST_F(HomeRailsTest, AFailingStatementFailsTheReadWithItsError) {
  // One small library that gives the reads something to find: al is played through t, and al2
  // belongs to an artist without plays who shares its genre. Only statements that a read really
  // runs over these rows are counted and failed below.
  entity("al", "music.album", "Album", R"({"year":1990,"genres":["Rock"]})");
  entity("ar", "music.artist", "Artist");
  entity("ar2", "music.artist", "Other");
  track("t");
  rel("al", "t", "music.has_track");
  rel("al", "ar", "music.by", "album_artist");
  rel("t", "ar", "music.by");
  play("t", "play", daysAgo(1), "s", 10.0);
  entity("al2", "music.album", "Album 2");
  rel("al2", "ar2", "music.by", "album_artist");
  entity("g", "music.genre", "Rock");
  rel("al", "g", "music.genre");
  rel("al2", "g", "music.genre");
  const base::Error boom = base::Error::New("boom");
  // Each read is wrapped to give back just its error, so reads with different result types can
  // share one loop. The context is a parameter because the faults are attached to it.
  auto& r = reads();
  const std::vector<std::pair<std::string, std::function<base::Error(const base::Context&)>>>
      readsToFail = {
          {"recent", [&](const base::Context& c) { return r.RecentlyPlayed(c, "", 5).error(); }},
          {"most", [&](const base::Context& c) { return r.MostPlayed(c, "", 5, 5).error(); }},
          {"on this day", [&](const base::Context& c) { return r.OnThisDayAdded(c, 5).error(); }},
          {"random", [&](const base::Context& c) { return r.RandomPlayableTracks(c, 5).error(); }},
          {"deep", [&](const base::Context& c) { return r.DeepCutTracks(c, 5).error(); }},
          {"era",
           [&](const base::Context& c) { return r.TracksFromEra(c, 1980, 2000, 5).error(); }},
          {"genre", [&](const base::Context& c) { return r.TracksInGenre(c, "rock", 5).error(); }},
          {"decade", [&](const base::Context& c) { return r.RandomLibraryDecade(c).error(); }},
          {"top genre", [&](const base::Context& c) { return r.RandomTopGenre(c).error(); }},
          {"run", [&](const base::Context& c) { return r.RandomAlbumRun(c, 5, 5).error(); }},
          {"artists",
           [&](const base::Context& c) { return r.RecentlyPlayedArtists(c, 5).error(); }},
          {"listening", [&](const base::Context& c) { return r.ListeningStats(c, 5, 5).error(); }},
          {"recommended",
           [&](const base::Context& c) { return r.RecommendedArtists(c, 5).error(); }},
      };
  for (const auto& [name, read] : readsToFail) {
    // Count the read's statements, then fail each in turn.
    int statements = 0;
    // A dry run: the hook is called for each statement and returns an empty error, which lets the
    // statement go ahead. The count it leaves is the number of faults to try, so a statement added
    // to a read is covered without a change here.
    ASSERT_FALSE(read(sql::WithStatementFault(ctx(), [&](std::string_view) {
      ++statements;
      return base::Error();
    }))) << name;
    ASSERT_GT(statements, 0) << name;
    // The recommendations' artist lookups come after their one query.
    const int failable = name == "recommended" ? 1 : statements;
    for (int failing = 0; failing < failable; ++failing) {
      int at = 0;
      // The hook fails only the statement whose turn it is and lets those before it run, so the
      // error has to travel back from that point of the read. at starts again at 0 for every
      // round.
      const base::Error err = read(sql::WithStatementFault(
          ctx(), [&](std::string_view) { return at++ == failing ? boom : base::Error(); }));
      EXPECT_TRUE(base::Is(err, boom)) << name << " statement " << failing << ": " << err.message();
    }
  }
  // Except a recommended artist's own lookup: the artist is left out.
  int at = 0;
  // Number 0 is the one query of the read, so number 1 is the lookup of the only recommended
  // artist, and leaving it out empties the list. The call after this one runs without the fault
  // and finds ar2, which shows that the fault was the cause.
  auto got = r.RecommendedArtists(
      sql::WithStatementFault(ctx(),
                              [&](std::string_view) { return at++ == 1 ? boom : base::Error(); }),
      5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  got = r.RecommendedArtists(ctx(), 5);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().entity.id, "ar2");
}

// The records' members as the answers carry them: empty ones left out.
TEST_F(HomeRailsTest, RecordsLeaveTheirEmptyMembersOut) {
  core::Entity e{.id = "x", .type = "music.album", .canonicalName = "X"};
  auto json = [](const auto& v) {
    base::JsonWriter w;
    WriteJSON(w, v);
    return w.Take();
  };
  // The expected texts are put together around the entity's own JSON, so a change to how entities
  // are written does not disturb this test, which is about the members around it.
  const std::string entity = [&] {
    base::JsonWriter w;
    core::WriteJSON(w, e);
    return w.Take();
  }();
  struct Case {
    std::string got;
    std::string want;
  };
  // Empty text, zero counts, empty lists and an unset hasArt are left out, but seconds is written
  // even when it is 0: a listening entry always says how long. The order of the members is
  // compared as well, since the texts must be equal.
  const std::vector<Case> cases = {
      {json(PlayedRailItem{.entity = e}), R"({"entity":)" + entity + "}"},
      {json(PlayedRailItem{.entity = e, .lastPlayedAt = "t", .playCount = 2, .yearsAgo = 3}),
       R"({"entity":)" + entity + R"(,"lastPlayedAt":"t","playCount":2,"yearsAgo":3})"},
      {json(ListeningStatEntry{.entity = e, .seconds = 1.5}),
       R"({"entity":)" + entity + R"(,"seconds":1.5})"},
      {json(ListeningStatEntry{.name = "Rock", .seconds = 0}), R"({"name":"Rock","seconds":0})"},
      {json(RecommendedArtist{.entity = e}), R"({"entity":)" + entity + "}"},
      {json(RecommendedArtist{.entity = e, .reasons = {"A", "B"}}),
       R"({"entity":)" + entity + R"(,"reasons":["A","B"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// --- the reads against the plain grouped queries over a generated library ---

class HomeRailsSeededTest : public HomeRailsTest {
 protected:
  static constexpr int kArtists = 40;
  static constexpr int kAlbums = 80;
  // Leaves twenty albums without events. Their artists come from a range of their own, which gives
  // the recommendations and the deep cuts something to find.
  static constexpr int kHeardAlbums = 60;  // the albums the events name
  static constexpr int kTracksPerAlbum = 8;
  // The first seeded test compares the table's row count with this number written as text, so the
  // two change together.
  static constexpr int kEvents = 10000;

  // The library is generated once per run of the suite and copied for
  // each test.
  static std::filesystem::path& templateFile() {
    // An empty path means that no library has been generated yet. Being static, it outlives the
    // fixture object, which is new for each test.
    static std::filesystem::path path;
    return path;
  }
  static void TearDownTestSuite() {
    if (!templateFile().empty()) std::filesystem::remove_all(templateFile().parent_path());
    // Cleared after the directory is removed, so that a second run of the suite in the same
    // process generates again instead of copying from a file that is gone.
    templateFile().clear();
  }
  void SetUp() override {
    HomeRailsTest::SetUp();
    if (templateFile().empty()) {
      generate();
      // A fatal check inside generate() leaves only generate(), so it is looked for here.
      // Returning before the path is set keeps a half-made library from becoming the template.
      if (HasFatalFailure()) return;
      waitForBackfill();
      // The store is closed before its file is copied, in both branches: here so that the copy is
      // complete, below so that no open connection sits on the file being replaced.
      ASSERT_FALSE(store().Close());
      store_.reset();
      const auto dir = std::filesystem::temp_directory_path() / ("orvane-rails-" + base::NewID());
      std::filesystem::create_directories(dir);
      templateFile() = dir / "library.db";
      copyCatalogue(path(), templateFile().string());
    } else {
      waitForBackfill();
      ASSERT_FALSE(store().Close());
      store_.reset();
      // The base fixture has already made a catalogue at path(); it is overwritten with the
      // template, and open() then opens the replaced file. Whichever test runs first makes the
      // template, so the tests can run singly or in any order.
      copyCatalogue(templateFile().string(), path());
    }
    open();
  }

  // A closed catalogue file with its log, when it has one.
  static void copyCatalogue(const std::string& from, const std::string& to) {
    for (const std::string suffix : {"", "-wal"}) {
      // The old log goes even when the source has none, because SQLite would otherwise try to
      // apply a log left by the replaced database to the new file. The -shm file is only an index
      // of that log and is built again on opening.
      std::filesystem::remove(to + suffix);
      if (std::filesystem::exists(from + suffix)) {
        std::filesystem::copy_file(from + suffix, to + suffix);
      }
    }
    std::filesystem::remove(to + "-shm");
  }

  // Builds the library inside one transaction, which keeps thousands of inserts quick and leaves
  // nothing behind when a step fails before the commit. The order of the draws is part of the
  // result: a draw added in the middle changes everything drawn after it.
  void generate() {
    std::mt19937 rng(20261231);
    // Takes the remainder itself because the engine's numbers are fixed by the standard, while
    // those of the library's distributions may differ from one platform to another.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx) << tx.error().message();
    auto run = [&](std::string_view q, const sql::Args& args) {
      auto r = tx->Exec(ctx(), q, args);
      // A failed check leaves only this lambda, so the inserts after it still run; SetUp sees the
      // failure once generate() has returned.
      ASSERT_TRUE(r) << q << ": " << r.error().message();
    };
    auto ent = [&](const std::string& id, const std::string& type, const std::string& name,
                   const std::string& attrs, const std::string& createdAt) {
      run("INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
          "updated_at) VALUES(?,?,?,?,?,?,?,?)",
          {id, type, name, name, type.substr(0, type.find('.')), attrs, createdAt, createdAt});
    };
    int relN = 0;
    auto edge = [&](const std::string& from, const std::string& to, const std::string& type,
                    const std::string& role) {
      // Random draws can name the same edge twice, for example one genre for an album in both of
      // its turns, and the second one is dropped instead of failing the library.
      run("INSERT OR IGNORE INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
          "created_at) VALUES(?,?,?,?,?,'scan','2024-01-01T00:00:00Z')",
          {fmt::format("r{}", relN++), from, to, type, role});
    };
    const std::string monthDay = one("SELECT strftime('-%m-%d','now')");
    const int thisYear = std::stoi(one("SELECT strftime('%Y','now')"));
    const std::vector<std::string> genreNames = {"Rock", "Jazz",  "Pop",   "Folk",
                                                 "Soul", "Blues", "Metal", "Punk"};
    for (std::size_t g = 0; g < genreNames.size(); ++g) {
      // Gives the genre list names that differ only by case: this entity is "pop" and the one
      // added after the loop is "POP". Their seconds must end up in one entry.
      ent(fmt::format("g{}", g), "music.genre", g == 2 ? "pop" : genreNames[g], "{}",
          "2024-01-01T00:00:00Z");
    }
    ent("g-pop2", "music.genre", "POP", "{}", "2024-01-01T00:00:00Z");
    for (int a = 0; a < kArtists; ++a) {
      // Multiplying by 17 modulo 40 visits every number once, so the names are distinct but not in
      // the order of the ids: ar01 is Artist 17 and ar02 is Artist 34. An ordering by name and one
      // by id therefore give different answers.
      const std::string name =
          a == 7 ? "Various Artists" : fmt::format("Artist {:02}", (a * 17) % kArtists);
      ent(fmt::format("ar{:02}", a), "music.artist", name, "{}", "2024-01-01T00:00:00Z");
    }
    std::vector<std::string> playable;
    for (int al = 0; al < kAlbums; ++al) {
      const std::string id = fmt::format("al{:02}", al);
      std::string attrs = "{";
      // Every ninth album has no year, and among the others every thirteenth has it as text. The
      // years run from 1895 to 2024, so a few may fall before 1900, where the decades begin.
      if (al % 9 != 0) {
        const int year = 1895 + pick(130);
        attrs += al % 13 == 0 ? fmt::format(R"("year":"{}",)", year)
                              : fmt::format(R"("year":{},)", year);
      }
      attrs += R"("genres":[)";
      for (int k = 0, n = 1 + pick(3); k < n; ++k) {
        if (k) attrs += ",";
        const std::string& g = genreNames[static_cast<std::size_t>(pick(6))];
        // About one genre in three is written in lower case with a space on each side, so grouping
        // by the stored value would split what the reads have to keep together.
        attrs += pick(3) == 0 ? fmt::format(R"(" {} ")", base::ToLowerSimple(g)) : "\"" + g + "\"";
      }
      attrs += "]}";
      // Every fifth album, sixteen in all, was added on today's month and day between one and
      // thirty years ago. The others get a day from the 10th to the 19th of a month from January
      // to September.
      const std::string created =
          al % 5 == 0
              ? fmt::format("{:04}{}T0{}:00:00Z", thisYear - 1 - pick(30), monthDay, al % 10)
              : fmt::format("20{:02}-0{}-1{}T00:00:00Z", 10 + pick(15), 1 + pick(9), pick(10));
      ent(id, "music.album", "Album " + id, attrs, created);
      // The last albums are never played, nor their artists.
      const bool heard = al < kHeardAlbums;
      // Heard albums draw their artists from ar00 to ar29 and the rest from ar30 to ar39. As the
      // events name only heard albums, loose tracks and films, the last ten artists are never
      // played.
      auto artistOf = [&] { return fmt::format("ar{:02}", heard ? pick(30) : 30 + pick(10)); };
      edge(id, artistOf(), "music.by", "album_artist");
      for (int k = 0, n = pick(3); k < n; ++k) {
        edge(id, fmt::format("g{}", pick(8)), "music.genre", "");
      }
      if (al % 11 == 0) edge(id, "g-pop2", "music.genre", "");
      for (int t = 0; t < kTracksPerAlbum; ++t) {
        const std::string tid = fmt::format("{}-t{}", id, t);
        // Track 3 has neither a disc nor a track number, so it counts as disc 1 and comes after
        // that disc's numbered ones: the order is 0, 1, 2, 4, 3 and then disc 2 with 5, 6 and 7.
        std::string tattrs =
            t == 3 ? "{}" : fmt::format(R"({{"discNumber":{},"trackNumber":{}}})", t / 5 + 1, t);
        ent(tid, "music.track", "Track " + tid, tattrs, created);
        edge(id, tid, "music.has_track", "");
        edge(tid, artistOf(), "music.by", t % 4 == 0 ? "featured" : "");
        if (pick(2) == 0) edge(tid, fmt::format("g{}", pick(8)), "music.genre", "");
        // Of ten equally likely kinds, one has no file, one a missing file, one a file in error
        // and seven a scanned one. About three tracks in ten are therefore not playable, for three
        // different reasons.
        const int fileKind = pick(10);
        if (fileKind != 0) {
          const std::string status = fileKind == 1   ? "missing"
                                     : fileKind == 2 ? "error"
                                                     : "scanned";
          run("INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
              "VALUES(?,'lib1',?,?,100,'flac',?)",
              {"f-" + tid, "file:///m/" + tid, "/m/" + tid, status});
          run("INSERT INTO file_entities(file_id,entity_id) VALUES(?,?)", {"f-" + tid, tid});
          if (status == "scanned") playable.push_back(tid);
        }
      }
    }
    // A track on two albums, tracks on none, films.
    edge("al01", "al02-t1", "music.has_track", "");
    for (int t = 0; t < 20; ++t) {
      ent(fmt::format("loose{}", t), "music.track", fmt::format("Loose {}", t), "{}",
          "2024-01-01T00:00:00Z");
      edge(fmt::format("loose{}", t), fmt::format("ar{:02}", pick(30)), "music.by", "");
    }
    for (int f = 0; f < 10; ++f) {
      ent(fmt::format("film{}", f), "movies.movie", fmt::format("Film {}", f), "{}",
          "2024-01-01T00:00:00Z");
    }
    // play and complete appear twice to be drawn twice as often. Six of the eight places are types
    // that count for the rails; skip and progress are there to be left out.
    const std::vector<std::string> types = {"start", "play",     "complete", "repeat",
                                            "skip",  "progress", "play",     "complete"};
    // The events in one statement, from a JSON array of their rows.
    base::JsonWriter events;
    events.BeginArray();
    for (int e = 0; e < kEvents; ++e) {
      std::string entityId;
      const int kind = pick(100);
      // Out of a hundred events, 85 go to album tracks, 7 to loose tracks, 5 to films and 3 to an
      // album itself. The last kind checks that an album played directly and one played through
      // its tracks share one row.
      if (kind < 85) {
        entityId = fmt::format("al{:02}-t{}", pick(kHeardAlbums), pick(kTracksPerAlbum));
      } else if (kind < 92) {
        entityId = fmt::format("loose{}", pick(20));
      } else if (kind < 97) {
        entityId = fmt::format("film{}", pick(10));
      } else {
        entityId = fmt::format("al{:02}", pick(kHeardAlbums));
      }
      events.BeginArray();
      events.String(fmt::format("e{:05}", e));
      events.String(entityId);
      events.String(types[static_cast<std::size_t>(pick(8))]);
      // Distinct times over the last 60 days, most of them recent.
      events.Int((kEvents - e) * 500 + pick(400));
      events.Int(pick(1000000000));
      if (pick(4) == 0) {
        events.Null();
      } else {
        events.String(fmt::format("s{}", pick(3000)));
      }
      if (pick(5) == 0) {
        events.Null();
      } else {
        events.Double(static_cast<double>(pick(400)));
      }
      if (pick(3) == 0) {
        events.Null();
      } else {
        events.Double(static_cast<double>(pick(300)));
      }
      events.EndArray();
    }
    events.EndArray();
    // The numbers after ->> are positions in each row's array, so they must follow the order of
    // the writes above: id, entity, type, seconds, nanoseconds, session, position, duration. A
    // JSON null arrives as an SQL NULL. The fraction is padded to nine digits to keep the times in
    // order as text.
    run("INSERT INTO play_events(id,entity_id,event_type,created_at,session_id,position_sec,"
        "duration_sec) SELECT j.value->>0, j.value->>1, j.value->>2, "
        "strftime('%Y-%m-%dT%H:%M:%S','now',printf('-%d seconds', j.value->>3)) || "
        "printf('.%09dZ', j.value->>4), j.value->>5, j.value->>6, j.value->>7 "
        "FROM json_each(?) j ORDER BY j.key",
        {events.str()});
    ASSERT_FALSE(tx->Commit());
  }

  // Each row of a reference query as keyed rows: key from columns
  // keyColumns, the item from the others.
  std::vector<Keyed> reference(const std::string& q, const sql::Args& args,
                               std::vector<int> keyColumns) {
    std::vector<Keyed> out;
    // Expects each row as one line with its columns joined by bars, so a value that holds a bar
    // would shift the columns after it.
    for (const std::string& line : rows(q, args)) {
      std::vector<std::string> cols;
      std::size_t start = 0;
      for (;;) {
        auto bar = line.find('|', start);
        cols.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      Keyed k;
      // The key columns are joined in the order asked for, not in the order of the query: {2, 1}
      // puts the count before the time, as the most-played rail sorts.
      for (int c : keyColumns) k.key += cols[static_cast<std::size_t>(c)] + "|";
      // The item is the whole line, key columns included, so the caller has to write its own rows
      // with the same columns in the same order.
      k.item = line;
      out.push_back(std::move(k));
    }
    return out;
  }
  // Three decimals: sums of the same numbers added in another order can differ in their last bits,
  // and such a difference must not count as another key.
  static std::string secs(double v) { return fmt::format("{:.3f}", v); }
};

// The plain grouped form of the played rails (a LIKE over the prefix, as
// the rails were first written).
constexpr std::string_view kPlayedRailReference = R"sql(
SELECT d.id, MAX(pe.created_at) AS last_played, COUNT(*) AS n
FROM play_events pe
JOIN entities ev ON ev.id = pe.entity_id
LEFT JOIN relationships r ON r.to_entity_id = pe.entity_id AND r.rel_type = 'music.has_track'
JOIN entities d ON d.id = COALESCE(r.from_entity_id, pe.entity_id)
WHERE pe.event_type IN ('start','play','complete','repeat') AND pe.created_at >= ?1
  AND d.type <> 'music.track' AND (?2 = '' OR d.type LIKE ?2 || '%')
GROUP BY d.id)sql";

// Each prefix is tried with a limit that cuts hard, the default size and the largest one allowed.
// Where the largest limit does not cut, the two sides must agree on every row, counts and times
// included.
TEST_F(HomeRailsSeededTest, PlayedRailsMatchTheGroupedQuery) {
  ASSERT_EQ(one("SELECT COUNT(*) FROM play_events"), "10000");
  for (const std::string prefix : {"", "music.", "movies."}) {
    for (int64_t limit : {int64_t{5}, int64_t{18}, int64_t{200}}) {
      const std::string what = fmt::format("prefix '{}' limit {}", prefix, limit);
      auto recent = reads().RecentlyPlayed(ctx(), prefix, limit);
      ASSERT_TRUE(recent) << recent.error().message();
      std::vector<Keyed> ours;
      for (const auto& i : *recent) {
        ours.push_back({i.lastPlayedAt + "|",
                        fmt::format("{}|{}|{}", i.entity.id, i.lastPlayedAt, i.playCount)});
      }
      expectPrefixOf(ours,
                     reference(std::string(kPlayedRailReference) + " ORDER BY last_played DESC",
                               {"", prefix}, {1}),
                     static_cast<std::size_t>(limit), "recent " + what);
      for (int64_t days : {int64_t{1}, int64_t{7}, int64_t{30}}) {
        auto most = reads().MostPlayed(ctx(), prefix, days, limit);
        ASSERT_TRUE(most) << most.error().message();
        ours.clear();
        for (const auto& i : *most) {
          ours.push_back({fmt::format("{}|{}|", i.playCount, i.lastPlayedAt),
                          fmt::format("{}|{}|{}", i.entity.id, i.lastPlayedAt, i.playCount)});
        }
        // The bound has no fraction, while the stored times have one. Compared as text, "." sorts
        // before "Z", so an event within the bound's own second lies before the bound and is left
        // out.
        const std::string since =
            one("SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now',?)", {fmt::format("-{} days", days)});
        expectPrefixOf(
            ours,
            reference(std::string(kPlayedRailReference) + " ORDER BY n DESC, last_played DESC",
                      {since, prefix}, {2, 1}),
            static_cast<std::size_t>(limit), fmt::format("most {} days {}", days, what));
      }
    }
  }
}

// Three reads with nothing in common but their method: each is answered again by a single grouped
// statement over the same rows and compared by key.
TEST_F(HomeRailsSeededTest, OnThisDayAndArtistsAndListeningMatchTheGroupedQueries) {
  auto onThisDay = reads().OnThisDayAdded(ctx(), 30);
  ASSERT_TRUE(onThisDay) << onThisDay.error().message();
  std::vector<Keyed> ours;
  for (const auto& i : *onThisDay) {
    ours.push_back({base::FormatSecondsTime(i.entity.createdAt) + "|",
                    fmt::format("{}|{}", i.entity.id, i.yearsAgo)});
  }
  const auto onThisDayFull = reference(
      "SELECT e.id, CAST(strftime('%Y','now') AS INTEGER) - CAST(strftime('%Y', e.created_at) AS "
      "INTEGER), e.created_at FROM entities e WHERE e.type = 'music.album' "
      "AND strftime('%m-%d', e.created_at) = strftime('%m-%d','now') "
      "AND CAST(strftime('%Y', e.created_at) AS INTEGER) < CAST(strftime('%Y','now') AS INTEGER) "
      "AND EXISTS (SELECT 1 FROM relationships r JOIN file_entities fe ON fe.entity_id = "
      "r.to_entity_id JOIN files f ON f.id = fe.file_id WHERE r.from_entity_id = e.id AND "
      "r.rel_type = 'music.has_track' AND f.scan_status NOT IN ('missing','error')) "
      "ORDER BY e.created_at ASC",
      {}, {2});
  std::vector<Keyed> full;
  for (const Keyed& k : onThisDayFull) {
    // Drops the last column, the created time, from the item. It is in the key already, and the
    // rows built from the read carry only the id and the years.
    full.push_back({k.key, k.item.substr(0, k.item.rfind('|'))});
  }
  // Makes sure that the day's albums really are there: with an empty reference the comparison
  // would pass without testing anything.
  ASSERT_GE(full.size(), 5u);
  expectPrefixOf(ours, full, 30, "on this day");

  // At most 29 artists can appear, the thirty of the heard albums less the one named Various
  // Artists, so 60 compares the whole list. Albums are credited too, so an event on an album
  // itself counts as a credit of its artist.
  for (int64_t limit : {int64_t{5}, int64_t{18}, int64_t{60}}) {
    auto artists = reads().RecentlyPlayedArtists(ctx(), limit);
    ASSERT_TRUE(artists) << artists.error().message();
    ours.clear();
    for (const auto& i : *artists) {
      ours.push_back({i.lastPlayedAt + "|",
                      fmt::format("{}|{}|{}", i.entity.id, i.lastPlayedAt, i.playCount)});
    }
    expectPrefixOf(ours,
                   reference(R"sql(
WITH last AS (SELECT entity_id, MAX(created_at) AS t FROM play_events
              WHERE event_type IN ('start','play','complete','repeat') GROUP BY entity_id)
SELECT a.id, MAX(l.t) AS last_played, COUNT(*) FROM last l
JOIN relationships r ON r.from_entity_id = l.entity_id AND r.rel_type = 'music.by'
JOIN entities a ON a.id = r.to_entity_id
WHERE a.type = 'music.artist' AND lower(trim(a.canonical_name)) <> 'various artists'
GROUP BY a.id ORDER BY last_played DESC)sql",
                             {}, {1}),
                   static_cast<std::size_t>(limit), fmt::format("artists {}", limit));
  }

  // The sixty days reach past the oldest event, at about 58 days, so the last round covers the
  // whole history, while the shorter ones also test the bound.
  for (int64_t days : {int64_t{1}, int64_t{7}, int64_t{60}}) {
    auto stats = reads().ListeningStats(ctx(), days, 30);
    ASSERT_TRUE(stats) << stats.error().message();
    const std::string since =
        one("SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now',?)", {fmt::format("-{} days", days)});
    // Two steps that must not be merged: first the furthest point of each session on each entity,
    // with an event that has no session standing as its own, then the sum per entity. Adding up
    // positions directly would count a session once for each of its events.
    const std::string base = R"sql(
WITH sess AS (SELECT entity_id, COALESCE(NULLIF(session_id,''), id) AS sk,
                     MAX(COALESCE(position_sec, duration_sec, 0)) AS s
              FROM play_events WHERE event_type IN ('start','play','complete','repeat')
                AND created_at >= ?1 GROUP BY entity_id, sk),
listened AS (SELECT entity_id, SUM(s) AS secs FROM sess GROUP BY entity_id HAVING SUM(s) > 0)
)sql";
    auto keyedEntities = [&](const std::vector<ListeningStatEntry>& entries) {
      std::vector<Keyed> out;
      for (const auto& e : entries) {
        // An entry without an entity gets a text that no id equals, so it fails the comparison
        // instead of reading an unset value.
        out.push_back({secs(e.seconds) + "|", e.entity ? e.entity->id : "<none>"});
      }
      return out;
    };
    auto keyedReference = [&](const std::string& q) {
      std::vector<Keyed> out;
      for (const std::string& line : rows(q, {since})) {
        // The seconds are the last column, after the last bar. They go through a number and secs()
        // to get the same rounding as the read's values, whatever way SQLite printed them.
        const auto bar = line.rfind('|');
        out.push_back({secs(std::stod(line.substr(bar + 1))) + "|", line.substr(0, bar)});
      }
      return out;
    };
    const std::string what = fmt::format("listening {} days", days);
    expectPrefixOf(keyedEntities(stats->artists), keyedReference(base + R"sql(
SELECT a.id, SUM(l.secs) AS t FROM listened l
JOIN relationships r ON r.from_entity_id = l.entity_id AND r.rel_type = 'music.by'
JOIN entities a ON a.id = r.to_entity_id
WHERE a.type = 'music.artist' AND lower(trim(a.canonical_name)) <> 'various artists'
GROUP BY a.id ORDER BY t DESC)sql"),
                   30, what + " artists");
    expectPrefixOf(keyedEntities(stats->albums), keyedReference(base + R"sql(
SELECT a.id, SUM(l.secs) AS t FROM listened l
JOIN relationships r ON r.to_entity_id = l.entity_id AND r.rel_type = 'music.has_track'
JOIN entities a ON a.id = r.from_entity_id WHERE a.type = 'music.album'
GROUP BY a.id ORDER BY t DESC)sql"),
                   30, what + " albums");
    std::vector<Keyed> genres;
    for (const auto& g : stats->genres) {
      EXPECT_FALSE(g.entity.has_value());
      genres.push_back({secs(g.seconds) + "|", base::ToLowerSimple(g.name)});
    }
    expectPrefixOf(genres, keyedReference(base + R"sql(
SELECT lower(g.canonical_name), SUM(l.secs) AS t FROM listened l
JOIN relationships r ON r.from_entity_id = l.entity_id AND r.rel_type = 'music.genre'
JOIN entities g ON g.id = r.to_entity_id WHERE g.type = 'music.genre'
GROUP BY lower(g.canonical_name) ORDER BY t DESC)sql"),
                   30, what + " genres");
  }
}

// A random answer has no single right value, so each one is tested for what must hold in any draw:
// its members are candidates, none comes twice, and there are as many as the limit and the
// candidates allow.
TEST_F(HomeRailsSeededTest, RandomReadsDrawFromTheCandidatesOfTheGroupedQueries) {
  auto set = [&](const std::string& q, const sql::Args& args = {}) {
    std::vector<std::string> r = rows(q, args);
    return std::set<std::string>(r.begin(), r.end());
  };
  const std::string playable =
      "SELECT DISTINCT t.id FROM entities t JOIN file_entities fe ON fe.entity_id = t.id "
      "JOIN files f ON f.id = fe.file_id WHERE t.type = 'music.track' "
      "AND f.scan_status NOT IN ('missing','error')";
  // Left open on purpose: each case adds its own condition on the album al and the closing
  // bracket.
  const std::string inAlbum =
      " AND EXISTS (SELECT 1 FROM relationships r JOIN entities al ON al.id = r.from_entity_id "
      "WHERE r.to_entity_id = t.id AND r.rel_type = 'music.has_track' AND al.type = 'music.album' "
      "AND ";
  struct Case {
    std::string name;
    std::function<base::Result<std::vector<core::Entity>>(int64_t)> read;
    std::set<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"random", [&](int64_t l) { return reads().RandomPlayableTracks(ctx(), l); }, set(playable)},
      {"deep cuts", [&](int64_t l) { return reads().DeepCutTracks(ctx(), l); },
       set(playable + " AND NOT EXISTS (SELECT 1 FROM play_events p WHERE p.entity_id = t.id)")},
      {"1970-1990", [&](int64_t l) { return reads().TracksFromEra(ctx(), 1970, 1990, l); },
       set(playable + inAlbum +
           "CAST(json_extract(al.attrs,'$.year') AS INTEGER) >= 1970 AND "
           "CAST(json_extract(al.attrs,'$.year') AS INTEGER) < 1990)")},
      {"pop", [&](int64_t l) { return reads().TracksInGenre(ctx(), "Pop", l); },
       set(playable + inAlbum +
               "EXISTS (SELECT 1 FROM json_each(al.attrs, '$.genres') g "
               "WHERE lower(trim(g.value)) = lower(trim(?1))))",
           {"Pop"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard on the generated data: with few or no candidates the checks below would say little.
    ASSERT_GE(c.candidates.size(), 10u);
    for (int64_t limit : {int64_t{1}, int64_t{7}, int64_t{60}, int64_t{100000}}) {
      auto got = c.read(limit);
      ASSERT_TRUE(got) << got.error().message();
      std::set<std::string> drawn;
      for (const auto& e : *got) {
        EXPECT_TRUE(c.candidates.contains(e.id)) << e.id;
        EXPECT_TRUE(drawn.insert(e.id).second) << e.id;
      }
      // The largest limit is far above the number of tracks, so there the draw has to be the
      // complete candidate set.
      EXPECT_EQ(got->size(), std::min<std::size_t>(c.candidates.size(), limit));
    }
  }

  const std::set<std::string> decades =
      set("SELECT (CAST(json_extract(attrs,'$.year') AS INTEGER) / 10) * 10 AS d FROM entities "
          "WHERE type = 'music.album' AND CAST(json_extract(attrs,'$.year') AS INTEGER) >= 1900 "
          "GROUP BY d HAVING COUNT(*) >= 3");
  ASSERT_FALSE(decades.empty());
  const std::set<std::string> genres =
      set("SELECT lower(trim(g.value)) FROM entities e, json_each(e.attrs, '$.genres') g "
          "WHERE e.type = 'music.album' AND trim(g.value) <> '' "
          "GROUP BY lower(trim(g.value)) HAVING COUNT(*) >= 5");
  ASSERT_FALSE(genres.empty());
  for (int i = 0; i < 10; ++i) {
    auto d = reads().RandomLibraryDecade(ctx());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(decades.contains(std::to_string(*d))) << *d;
    auto g = reads().RandomTopGenre(ctx());
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_TRUE(genres.contains(base::ToLowerSimple(*g))) << *g;
    // The lookup above only lowers the case, and this one asks in addition that the stored spaces
    // are gone from the answer itself.
    EXPECT_EQ(*g, std::string(base::TrimSpace(*g)));
  }

  // Each album run: whole albums of the candidates in the albums' track
  // order, the last one cut at the limit.
  const std::set<std::string> runAlbums =
      set("SELECT DISTINCT r.from_entity_id FROM relationships r JOIN file_entities fe ON "
          "fe.entity_id = r.to_entity_id JOIN files f ON f.id = fe.file_id "
          "WHERE r.rel_type = 'music.has_track' AND f.scan_status NOT IN ('missing','error')");
  // The full playable track list of one album, in the order the run must use: a missing disc is 1,
  // a missing track number is 9999 and so comes last, and the sort name settles what is left.
  // DISTINCT keeps a track with several files from appearing more than once.
  auto albumTracks = [&](const std::string& album) {
    return rows(
        "SELECT DISTINCT t.id FROM relationships r JOIN entities t ON t.id = r.to_entity_id "
        "JOIN file_entities fe ON fe.entity_id = t.id JOIN files f ON f.id = fe.file_id "
        "WHERE r.from_entity_id = ?1 AND r.rel_type = 'music.has_track' AND t.type = "
        "'music.track' AND f.scan_status NOT IN ('missing','error') "
        "ORDER BY CAST(COALESCE(json_extract(t.attrs,'$.discNumber'),1) AS INTEGER), "
        "CAST(COALESCE(json_extract(t.attrs,'$.trackNumber'),9999) AS INTEGER), t.sort_name",
        {album});
  };
  // Three cuts inside the first albums, while 200 is more than five albums can hold here, so that
  // run has to end because its albums are used up.
  for (int64_t limit : {int64_t{3}, int64_t{20}, int64_t{200}}) {
    auto run = reads().RandomAlbumRun(ctx(), 5, limit);
    ASSERT_TRUE(run) << run.error().message();
    const std::vector<std::string> got = ids(*run);
    std::size_t at = 0;
    std::set<std::string> used;
    while (at < got.size()) {
      // The album whose tracks begin here (a track's album by its id).
      const std::string album = got[at].substr(0, got[at].find('-'));
      ASSERT_TRUE(runAlbums.contains(album)) << album;
      ASSERT_TRUE(used.insert(album).second) << album;
      const std::vector<std::string> want = albumTracks(album);
      // Compares as much of the album as the run still has, which is all of it except at the end,
      // where the limit may have cut.
      const std::size_t n = std::min(want.size(), got.size() - at);
      EXPECT_EQ(
          std::vector<std::string>(got.begin() + static_cast<std::ptrdiff_t>(at),
                                   got.begin() + static_cast<std::ptrdiff_t>(at + n)),
          std::vector<std::string>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n)));
      at += n;
      // When more tracks follow, this album was not the last one and must be complete: only the
      // final album may be short.
      if (at < got.size()) {
        EXPECT_EQ(n, want.size());
      }
    }
    EXPECT_LE(got.size(), static_cast<std::size_t>(limit));
    EXPECT_LE(used.size(), 5u);
    // A run below its limit can only have stopped at the number of albums asked for, so all five
    // must have been used.
    if (got.size() < static_cast<std::size_t>(limit)) {
      EXPECT_EQ(used.size(), 5u);
    }
  }
}

TEST_F(HomeRailsSeededTest, RecommendationsMatchThePairwiseComparison) {
  // The album-artist rows and the played flag, then every unplayed artist
  // compared with every played one.
  struct Info {
    std::string name;
    std::set<std::string> genres;
    bool played = false;
  };
  std::map<std::string, Info> infos;
  // One line for each album artist, album and genre, so an artist comes back many times and the
  // set gathers its genres. played looks at any credit and any event type, unlike the rails. An
  // artist whose albums have no genre edge gives no line, as it could neither be recommended nor
  // be a reason.
  for (const std::string& line : rows(R"sql(
SELECT a.id, a.canonical_name, g.to_entity_id,
       EXISTS (SELECT 1 FROM relationships c JOIN play_events p ON p.entity_id = c.from_entity_id
               WHERE c.to_entity_id = a.id AND c.rel_type = 'music.by')
FROM relationships r JOIN entities a ON a.id = r.to_entity_id
JOIN relationships g ON g.from_entity_id = r.from_entity_id AND g.rel_type = 'music.genre'
WHERE r.rel_type = 'music.by' AND r.role = 'album_artist' AND a.type = 'music.artist'
  AND lower(trim(a.canonical_name)) <> 'various artists')sql")) {
    const auto b1 = line.find('|');
    const auto b2 = line.find('|', b1 + 1);
    const auto b3 = line.rfind('|');
    Info& info = infos[line.substr(0, b1)];
    info.name = line.substr(b1 + 1, b2 - b1 - 1);
    info.genres.insert(line.substr(b2 + 1, b3 - b2 - 1));
    info.played = line.substr(b3 + 1) == "1";
  }
  struct Scored {
    std::string id;
    int64_t overlap = 0;
    std::set<std::string> reasons;
  };
  std::vector<Scored> scored;
  for (const auto& [id, info] : infos) {
    if (info.played) continue;
    Scored s{.id = id, .overlap = 0, .reasons = {}};
    // Points add up over pairs: two genres shared with one played artist and one with another make
    // 3. A shared genre thus weighs more the more played artists have it.
    for (const auto& [otherId, other] : infos) {
      if (!other.played) continue;
      int64_t shared = 0;
      for (const auto& g : info.genres) shared += other.genres.contains(g) ? 1 : 0;
      if (shared > 0) {
        // A set of names, so two played artists of the same name give one reason, and the order is
        // by bytes, as the read promises.
        s.reasons.insert(other.name);
        s.overlap += shared;
      }
    }
    if (s.overlap > 0) scored.push_back(std::move(s));
  }
  // The id settles equal scores, which makes the order complete: this test compares position by
  // position and needs no allowance for ties.
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.overlap != b.overlap ? a.overlap > b.overlap : a.id < b.id;
  });
  ASSERT_GE(scored.size(), 3u);
  for (int64_t limit : {int64_t{1}, int64_t{12}, int64_t{30}}) {
    auto got = reads().RecommendedArtists(ctx(), limit);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), std::min<std::size_t>(scored.size(), limit));
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].entity.id, scored[i].id) << i;
      // The set is already in byte order, so its first three names are the ones the read has to
      // give.
      std::vector<std::string> smallest(scored[i].reasons.begin(), scored[i].reasons.end());
      if (smallest.size() > 3) smallest.resize(3);
      EXPECT_EQ((*got)[i].reasons, smallest) << scored[i].id;
    }
  }
}

// The rails that must stay near their answer's size: no statement passes
// over a catalogue table (the windowed counts read one range of the events'
// type-and-time index), the walk reads its index in order, and no read
// sorts at random.
TEST_F(HomeRailsSeededTest, StatementsSeekTheirRowsInsteadOfScanning) {
  // The fault hook is used as a recorder: it copies each statement's text, since the view is only
  // lent to it, and returns an empty error so that the statement runs as usual.
  std::vector<std::string> statements;
  const base::Context recording = sql::WithStatementFault(ctx(), [&](std::string_view text) {
    statements.emplace_back(text);
    return base::Error();
  });
  auto& r = reads();
  ASSERT_TRUE(r.RecentlyPlayed(recording, "music", 18));
  ASSERT_TRUE(r.MostPlayed(recording, "", 30, 18));
  ASSERT_TRUE(r.OnThisDayAdded(recording, 12));
  ASSERT_TRUE(r.RecentlyPlayedArtists(recording, 18));
  ASSERT_TRUE(r.ListeningStats(recording, 7, 8));
  // Marks where the five reads with a bounded answer end. Their statements are held to the plan
  // checks; those recorded after this point, the random reads and the recommendations, are only
  // searched for random().
  const std::size_t bounded = statements.size();
  ASSERT_TRUE(r.RandomPlayableTracks(recording, 10));
  ASSERT_TRUE(r.DeepCutTracks(recording, 10));
  ASSERT_TRUE(r.TracksFromEra(recording, 1970, 1990, 10));
  ASSERT_TRUE(r.TracksInGenre(recording, "rock", 10));
  ASSERT_TRUE(r.RandomAlbumRun(recording, 5, 30));
  ASSERT_TRUE(r.RandomLibraryDecade(recording));
  ASSERT_TRUE(r.RandomTopGenre(recording));
  ASSERT_TRUE(r.RecommendedArtists(recording, 12));

  // Matches a plan line that scans one of the listed tables or aliases; scans of other names, such
  // as a subquery's result, pass. A statement that gives a table a new alias needs that alias
  // added here, or its scan goes unnoticed.
  const std::regex scan(
      R"((^|\n)SCAN (e|r|g|a|d|t|x|w|c|p|f|fe|pe|ev|entities|relationships|play_events)( |\n|$))");
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const std::string& q = statements[i];
    EXPECT_EQ(q.find("random()"), std::string::npos) << q;
    if (i >= bounded) continue;
    auto planned = QueryPlanUnbound(ctx(), db(), q);
    ASSERT_TRUE(planned) << planned.error().message() << "\n" << q;
    const std::string& plan = *planned;
    EXPECT_FALSE(std::regex_search(plan, scan)) << q << "\n" << plan;
    // A walk of the events reads the index in order; a grouped count of a
    // range of it sorts only its groups.
    if (q.find("INDEXED BY idx_play_events_type") != std::string::npos &&
        q.find("GROUP BY") == std::string::npos) {
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << q << "\n" << plan;
    }
  }
}

}  // namespace
}  // namespace orvane::graph
