// The living home's hash, visit seed, pool ranking and card table. The
// hard-coded hashes and orders come from living_orders.py (beside this
// file), which computes them with hashlib alone.
#include "server/home/living_cards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "server/home/living_genres.h"

namespace orvane::server::home {
namespace living_cards_test {

using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Ages, UTC dates and seeds in these tests derive from this instant. Its date, 2025-03-01, goes
// into the hashed visit seed, so moving it to another day changes each jitter and invalidates the
// orders taken from the script.
const base::Time kNow = base::Time::FromCivil({2025, 3, 1, 12, 0, 0});

// A negative argument gives a time ahead of kNow: daysAgo(-17) adds 408 hours. The pools use this
// for entities and plays dated in the future.
base::Time daysAgo(int64_t days) { return kNow.Add(hours(-24 * days)); }

core::Entity entity(std::string id, std::string type, base::Time created,
                    base::JsonObject attrs = {}) {
  core::Entity e;
  // Copied rather than moved, because the canonical name two lines below still reads id. That name
  // is what an item shows as its title when attrs holds no "title".
  e.id = id;
  e.type = std::move(type);
  e.canonicalName = "Name " + id;
  e.attrs = std::move(attrs);
  e.createdAt = created;
  return e;
}

std::vector<std::string> ids(const std::vector<core::CardItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.entityId);
  return out;
}

// The cases pin down the separator. It stands only between neighbours, so no text and one empty
// text both hash zero bytes and agree, while two empty texts hash a single zero byte. For the same
// reason {"a", "b"} hashes three bytes and differs from {"ab"}.
TEST(LivingCardsTest, HashMatchesTheScript) {
  EXPECT_EQ(livingHash({}), 16406829232824261652u);
  EXPECT_EQ(livingHash({""}), 16406829232824261652u);
  EXPECT_EQ(livingHash({"", ""}), 7940984811893783192u);
  EXPECT_EQ(livingHash({"a"}), 14598278634844962250u);
  EXPECT_EQ(livingHash({"a", "b"}), 6463353407833682387u);
  EXPECT_EQ(livingHash({"ab"}), 18126461817693421348u);
}

TEST(LivingCardsTest, VisitSeed) {
  using namespace std::string_literals;
  // Longer than the 128-byte cut. The case that uses it puts two spaces in front, which shows that
  // trimming comes before cutting: the other way round only 126 of the x's would be left.
  const std::string longVisit(200, 'x');
  struct Case {
    const char* name;
    base::Time now;
    // want is a std::string built from s literals because the seed contains zero bytes; a plain C
    // string would end at the first one. In a new case, a visit or profile that starts with a
    // digit from 0 to 7 must not directly follow \0 in the literal, as the compiler would read it
    // as part of the octal escape.
    std::string session, profile, want;
  };
  const Case cases[] = {
      // 01:30 at +05:00 is the previous day in UTC.
      {"UTC date, trimmed visit", base::Time::FromCivil({2025, 3, 1, 1, 30, 0}, 0, 5 * 3600),
       "  s1 \t", "p", "2025-02-28\0s1\0p"s},
      {"no visit: daily", kNow, "", "default", "2025-03-01\0\0defaultdaily"s},
      {"white space only: daily", kNow, " \t\n ", "default", "2025-03-01\0\0defaultdaily"s},
      {"empty profile is default", kNow, "v", "", "2025-03-01\0v\0default"s},
      {"profile not trimmed", kNow, "v", " p ", "2025-03-01\0v\0 p "s},
      {"long visit cut to 128 bytes", kNow, "  " + longVisit, "p",
       "2025-03-01\0"s + std::string(128, 'x') + "\0p"s},
      {"four-digit year", base::Time::FromCivil({812, 1, 2, 0, 0, 0}), "v", "p",
       "0812-01-02\0v\0p"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(livingVisitSeed(c.now, c.session, c.profile), c.want);
  }
}

// The script's album pool: age in days and plays. a6 is created 17 days
// ahead, which counts as age 0 (unclamped it would score 180 and lead).
struct PoolFixture {
  std::vector<core::Entity> pool;
  // Holds entries for the played rows alone. a1 and a3 have none, which is how a never-played
  // entity looks to livingRank.
  std::unordered_map<std::string, LivingStat> stats;

  PoolFixture() {
    struct Row {
      const char* id;
      base::Time created;
      int64_t plays;
    };
    const Row rows[] = {{"a1", daysAgo(0), 0},  {"a2", daysAgo(2), 3}, {"a3", daysAgo(10), 0},
                        {"a4", daysAgo(30), 1}, {"a5", daysAgo(1), 2}, {"a6", daysAgo(-17), 4}};
    for (const Row& r : rows) {
      pool.push_back(entity(r.id, "music.album", r.created, {{"albumArtist", "Artist"}}));
      // The figures are seconds, plays and last play, so a2 with three plays gets 180 seconds,
      // last heard a day ago.
      if (r.plays > 0) stats[r.id] = {60.0 * r.plays, r.plays, daysAgo(1)};
    }
  }

  // Builds the seed the way livingHomeCards does for its first card, the visit seed followed by
  // "music-added", and uses the same limit of 12. The orders found here therefore hold for the
  // whole card too, as the last test checks.
  std::vector<core::CardItem> added(std::string_view session) const {
    return livingRank(pool, stats, {}, livingVisitSeed(kNow, session, "alice") + "music-added",
                      LivingRanking::kAdded, 12, kNow);
  }
};

// Two visits on the same day for the same profile differ only in jitter. That is enough for a2 and
// a3 to change places, while a1 and a6 lead and a4 stays last in both.
TEST(LivingCardsTest, AddedOrderFollowsTheVisit) {
  const PoolFixture f;
  EXPECT_THAT(ids(f.added("visit-1")), ElementsAre("a1", "a6", "a2", "a5", "a3", "a4"));
  EXPECT_THAT(ids(f.added("visit-2")), ElementsAre("a1", "a6", "a3", "a5", "a2", "a4"));
  // White space around the visit identifier is trimmed before hashing, so it must not produce
  // another order.
  EXPECT_EQ(f.added("visit-1"), f.added(" visit-1 "));
}

TEST(LivingCardsTest, ItemsCarryIdTypeTitleSubtitleAndRoute) {
  std::vector<core::Entity> pool = {
      entity("m1", "movies.movie", daysAgo(3), {{"title", "Heat"}, {"studio", "WB"}}),
      entity("m2", "movies.movie", daysAgo(3))};
  // Both films are equally old and unplayed, so the jitter alone decides which comes first. The
  // lines below therefore look the items up by id instead of by position.
  const auto items = livingRank(pool, {}, {}, "seed", LivingRanking::kAdded, 12, kNow);
  ASSERT_EQ(items.size(), 2u);
  const core::CardItem& heat = items[0].entityId == "m1" ? items[0] : items[1];
  const core::CardItem& bare = items[0].entityId == "m1" ? items[1] : items[0];
  EXPECT_EQ(heat, (core::CardItem{.entityId = "m1",
                                  .entityType = "movies.movie",
                                  .title = "Heat",
                                  .subtitle = "WB",
                                  .route = "#/entity/m1"}));
  // Without attributes the title falls back to the canonical name and the subtitle keeps its
  // default.
  EXPECT_EQ(bare, (core::CardItem{.entityId = "m2",
                                  .entityType = "movies.movie",
                                  .title = "Name m2",
                                  .route = "#/entity/m2"}));
}

TEST(LivingCardsTest, EqualScoresGoByIdAscending) {
  // t1120 and t1902 get the same jitter under this seed (the script found
  // them); same age and never played, so their scores tie exactly.
  const std::vector<core::Entity> pool = {entity("t1902", "music.album", daysAgo(5)),
                                          entity("t1120", "music.album", daysAgo(5))};
  // The tie exists for this exact text: the date, "tie", the substituted "default" profile and the
  // card key. Changing one of them, or an id, gives the two albums separate jitters, and the
  // comparison by id is no longer reached. The pool lists t1902 first so that keeping the input
  // order would fail the test.
  const std::string seed = livingVisitSeed(kNow, "tie", "") + "music-added";
  EXPECT_THAT(ids(livingRank(pool, {}, {}, seed, LivingRanking::kAdded, 12, kNow)),
              ElementsAre("t1120", "t1902"));
}

TEST(LivingCardsTest, KeepsAtMostTheLimit) {
  std::vector<core::Entity> pool;
  // Twenty candidates exceed both limits tried below, so the result size comes from the limit and
  // not from the pool.
  for (int i = 0; i < 20; ++i) pool.push_back(entity("e" + std::to_string(i), "tv.show", kNow));
  EXPECT_EQ(livingRank(pool, {}, {}, "s", LivingRanking::kRotated, 12, kNow).size(), 12u);
  EXPECT_EQ(livingRank(pool, {}, {}, "s", LivingRanking::kRotated, 3, kNow).size(), 3u);
  EXPECT_TRUE(livingRank({}, {}, {}, "s", LivingRanking::kAdded, 12, kNow).empty());
}

// Each case's scores lie more than the jitter's 3.2 apart, so the order
// holds for every seed; the seeds are tried to show it.
TEST(LivingCardsTest, EachRankingsConditionAndScore) {
  struct Case {
    const char* name;
    LivingRanking kind;
    std::vector<core::Entity> pool;
    // An entity missing here counts as never played, which differs from an entry with zero plays:
    // for kRediscover "never" qualifies by having no entry, while for kTop "skipped" has one and
    // is still left out.
    std::unordered_map<std::string, LivingStat> stats;
    std::set<std::string> favorite;
    // The complete expected result, so it also proves which entities are excluded. When adding a
    // case, keep neighbouring scores at least 3.2 apart. The release scores, for example, move by
    // 1.5 a year (2020 gives 180, 1990 gives 135), so films two years apart differ by 3 and could
    // swap, while three years give 4.5 and cannot.
    std::vector<std::string> want;
  };
  // Old enough for the age part of a score to be almost nothing. The figures noted for kAdded fit
  // 180 / (days + 18): 180 / 19 = 9.47 after one day, 180 / 36 = 5 after 18 and 180 / 418 = 0.43
  // here. Differences in the other cases then come from plays, ratings or years.
  const base::Time old = daysAgo(400);
  // Several cases sit on a boundary on purpose. A last play 29 days ago is too recent for
  // kRediscover and one 30 days ago qualifies; the year 1799 is refused and 1800 accepted. Ratings
  // and years stored as text count as absent, while whole and fractional numbers both work.
  const std::vector<Case> cases = {
      {"added: newest first",
       LivingRanking::kAdded,
       {entity("old", "music.album", old), entity("new", "music.album", daysAgo(1)),
        entity("mid", "music.album", daysAgo(18))},
       {{"new", {60, 1, daysAgo(1)}}, {"mid", {60, 1, daysAgo(1)}}, {"old", {60, 1, daysAgo(1)}}},
       {},
       // 9.47, 5 and 0.43.
       {"new", "mid", "old"}},
      {"top: played only, listening time first",
       LivingRanking::kTop,
       {entity("little", "music.artist", old), entity("none", "music.artist", old),
        entity("lots", "music.artist", old), entity("skipped", "music.artist", old)},
       {{"lots", {60000, 10, daysAgo(1)}},
        {"little", {60, 1, daysAgo(1)}},
        {"skipped", {0, 0, daysAgo(1)}}},
       {},
       // 16.2 and 2.08.
       {"lots", "little"}},
      {"rediscover: 30 days or never, favourite and rating count",
       LivingRanking::kRediscover,
       {entity("recent", "music.album", old),
        entity("text rating", "music.album", old, {{"rating", "5"}}),
        entity("never", "music.album", old), entity("loved", "music.album", old, {{"rating", 2}}),
        entity("future event", "music.album", old)},
       {{"recent", {600, 3, daysAgo(29)}},
        {"loved", {600, 3, daysAgo(35)}},
        {"text rating", {600, 3, daysAgo(30)}},
        {"future event", {600, 3, daysAgo(-40)}}},
       {"loved"},
       // loved 0.5 + 6 + 8; never 7 + 2; text rating 0.43 (text counts 0).
       {"loved", "never", "text rating"}},
      {"rotated: rating and age",
       LivingRanking::kRotated,
       {entity("watched", "movies.movie", old),
        entity("rated", "movies.movie", old, {{"rating", 4.0}}),
        entity("fresh", "movies.movie", kNow)},
       {{"watched", {60, 1, daysAgo(1)}},
        {"rated", {60, 1, daysAgo(1)}},
        {"fresh", {60, 1, daysAgo(1)}}},
       {},
       // 12.8, 9 and 0.8.
       {"rated", "fresh", "watched"}},
      {"rotated: unwatched first",
       LivingRanking::kRotated,
       {entity("watched", "movies.movie", old), entity("unwatched", "movies.movie", old)},
       {{"watched", {60, 1, daysAgo(1)}}},
       {},
       // 5.8 and 0.8.
       {"unwatched", "watched"}},
      {"top rated: rating above 0 only",
       LivingRanking::kTopRated,
       {entity("zero", "movies.movie", old, {{"rating", 0}}), entity("none", "movies.movie", old),
        entity("six", "movies.movie", old, {{"rating", 6}}),
        entity("text", "movies.movie", old, {{"rating", "9"}}),
        entity("best", "movies.movie", old, {{"rating", 8.3}})},
       {},
       {},
       // 42.5 and 31.
       {"best", "six"}},
      {"released: year 1800 or later, newest first",
       LivingRanking::kReleased,
       {entity("1799", "movies.movie", old, {{"year", 1799}}), entity("none", "movies.movie", old),
        entity("1800", "movies.movie", old, {{"year", 1800}}),
        entity("2020", "movies.movie", old, {{"year", 2020.0}}),
        entity("text", "movies.movie", old, {{"year", "2024"}}),
        entity("1990", "movies.movie", old, {{"year", 1990}})},
       {},
       {},
       // 180, 135 and -150.
       {"2020", "1990", "1800"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* seed : {"s1", "s2", "s3"}) {
      SCOPED_TRACE(seed);
      // Comparing the whole id list, in order, checks selection and ranking at once. The limit of
      // 12 is above every pool size here, so nothing is missing because of it.
      EXPECT_THAT(ids(livingRank(c.pool, c.stats, c.favorite, seed, c.kind, 12, kNow)),
                  ElementsAreArray(c.want));
    }
  }
}

// The subtitle of a rediscovered show depends on its history: one never played keeps its studio,
// one played before says how long ago. Seventy days are two full months of 30 days, hence "2mo".
TEST(LivingCardsTest, RediscoverSubtitles) {
  const std::vector<core::Entity> pool = {
      entity("never", "tv.show", daysAgo(90), {{"studio", "HBO"}}),
      entity("stale", "tv.show", daysAgo(90), {{"studio", "HBO"}})};
  const std::unordered_map<std::string, LivingStat> stats = {{"stale", {600, 2, daysAgo(70)}}};
  const auto items = livingRank(pool, stats, {}, "seed", LivingRanking::kRediscover, 12, kNow);
  // The order is certain for any seed. By the figures in the ranking table a never-played entity
  // scores 7 + 2 = 9, and a last play 70 days ago adds about 1, a gap well above the jitter. The
  // subtitle checks below rely on these positions.
  ASSERT_THAT(ids(items), ElementsAre("never", "stale"));
  EXPECT_EQ(items[0].subtitle, "HBO");
  EXPECT_EQ(items[1].subtitle, "Last played 2mo ago");
}

TEST(LivingCardsTest, PoolSizesAndEmptyPools) {
  EXPECT_EQ(livingPoolSize("music.album"), 160);
  EXPECT_EQ(livingPoolSize("music.artist"), 120);
  EXPECT_EQ(livingPoolSize("movies.movie"), 180);
  EXPECT_EQ(livingPoolSize("tv.show"), 140);
  // A type without a pool gets size 0.
  EXPECT_EQ(livingPoolSize("music.track"), 0);
  LivingData d;
  EXPECT_TRUE(d.poolsEmpty());
  // operator[] creates an empty vector under each of the four keys. poolsEmpty must look at the
  // vectors and not at the map, which now has entries although there is still no candidate.
  for (std::string_view t : kLivingPoolTypes) d.pools[std::string(t)];
  EXPECT_TRUE(d.poolsEmpty());
  d.pools["tv.show"].push_back(entity("s", "tv.show", kNow));
  EXPECT_FALSE(d.poolsEmpty());
}

// A record where every card has items.
LivingData fullData() {
  LivingData d;
  d.day = "2025-03-01";
  const base::Time old = daysAgo(100);
  d.pools["music.album"] = {entity("al1", "music.album", old), entity("al2", "music.album", kNow)};
  d.pools["music.artist"] = {entity("ar1", "music.artist", old)};
  // mv1 is the one film with a rating, so Top Rated Movies depends on it; New Releases takes both
  // films through their years. tv1 does the same for Top Rated Shows.
  d.pools["movies.movie"] = {entity("mv1", "movies.movie", old, {{"rating", 7.5}, {"year", 2001}}),
                             entity("mv2", "movies.movie", kNow, {{"year", 2020}})};
  d.pools["tv.show"] = {entity("tv1", "tv.show", old, {{"rating", 8}}),
                        entity("tv2", "tv.show", kNow)};
  // Top Artists takes played entities only. Without this entry the card would have no items, would
  // be left out and would shift the index of each card after it.
  d.stats["ar1"] = {3600, 5, daysAgo(40)};
  d.stats["tv1"] = {3600, 5, daysAgo(40)};
  LivingGenreCandidate bebop;
  bebop.id = "g1";
  bebop.name = "Bebop";
  bebop.top = "g0";
  bebop.count = 12;
  // bebop keeps an empty artworkEntityId, which the card test uses to expect a picture flag of
  // false.
  d.genres.candidates = {bebop};
  d.videoGenres["movies"] = {{"mg1", "Noir", "mv1", 1}};
  d.videoGenres["tv"] = {{"tg1", "Drama", "tv1", 2}};
  // One id comes from a ranked pool and the other is also a genre's title picture. al1 and mv1 are
  // absent, so each kind of card also meets a picture that does not exist.
  d.withArtwork = {"al2", "tv1"};
  return d;
}

// The items as ranked or picked, without the pictures' flags the card table
// adds.
std::vector<core::CardItem> withoutArtFlags(std::vector<core::CardItem> items) {
  // livingRank and the genre picks leave the flag unset, so clearing it makes whole items
  // comparable with their results. The parameter is a copy; the card's own flags stay intact for
  // the later checks.
  for (auto& i : items) i.hasArt.reset();
  return items;
}

TEST(LivingCardsTest, TheFourteenCardsInTableOrder) {
  const LivingData d = fullData();
  const auto cards = livingHomeCards(d, "alice", "v", kNow);
  struct Want {
    std::string_view modeId, section, title, subtitle;
    int64_t priority;
  };
  const Want want[] = {
      {"music", "Fresh in Your Library", "Fresh in Your Library",
       "New arrivals, reshuffled for this visit", 0},
      {"music", "Top Artists", "Top Artists", "Your listening time, with the order loosened up", 0},
      {"music", "Rediscover", "Rediscover", "Loved, highly rated, or waiting for another spin", 0},
      {"music", "Genres for You", "Genres for You", "Library genres, changing with your listening",
       36},
      {"movies", "Recently Added Movies", "Recently Added Movies",
       "The newest additions to your collection", 0},
      {"movies", "New Releases", "New Releases", "Recent films, newest first", 0},
      {"movies", "Movie Night", "Movie Night", "Recently added, rotated with unwatched picks", 0},
      {"movies", "Top Rated Movies", "Top Rated Movies", "The best-reviewed films you own", 0},
      {"movies", "Movie Genres", "Movie Genre Spotlights", "A different corner of your collection",
       55},
      {"tv", "Recently Added Shows", "Recently Added Shows", "The newest series in your library",
       0},
      {"tv", "What to Watch Next", "What to Watch Next", "Recent shows mixed with unwatched picks",
       0},
      {"tv", "Top Rated Shows", "Top Rated Shows", "The best-reviewed series you own", 0},
      {"tv", "Shows to Revisit", "Shows to Revisit", "Series that have been off your screen", 0},
      {"tv", "TV Genres", "TV Genre Spotlights", "A rotating lane through your shows", 65},
  };
  // Must stop the test on a mismatch: the loop indexes want by the number of cards, and the checks
  // after it use fixed positions up to 13.
  ASSERT_EQ(cards.size(), std::size(want));
  for (size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(want[i].section);
    EXPECT_EQ(cards[i].modeId, want[i].modeId);
    EXPECT_EQ(cards[i].section, want[i].section);
    EXPECT_EQ(cards[i].title, want[i].title);
    EXPECT_EQ(cards[i].subtitle, want[i].subtitle);
    EXPECT_EQ(cards[i].priority, want[i].priority);
    EXPECT_EQ(cards[i].route, "");
    EXPECT_FALSE(cards[i].items.empty());
  }
  // Ranked cards take the visit seed and their key, genre cards the visit
  // seed itself.
  const std::string seed = livingVisitSeed(kNow, "v", "alice");
  EXPECT_EQ(withoutArtFlags(cards[0].items),
            livingRank(d.pools.at("music.album"), d.stats, d.favorite, seed + "music-added",
                       LivingRanking::kAdded, 12, kNow));
  // Position 12 is "Shows to Revisit". Its seed key is "tv-forgotten", which resembles neither the
  // title nor the ranking's name. Renaming a key changes the card's order on every visit.
  EXPECT_EQ(withoutArtFlags(cards[12].items),
            livingRank(d.pools.at("tv.show"), d.stats, d.favorite, seed + "tv-forgotten",
                       LivingRanking::kRediscover, 12, kNow));
  // The genre cards have their own limits, 10 for music and 8 for films and series, against 12 for
  // the ranked cards. They share the bare visit seed because the pick functions add their own
  // texts to the hash.
  EXPECT_EQ(withoutArtFlags(cards[3].items), pickGenreCards(d.genres, seed, 10));
  EXPECT_EQ(withoutArtFlags(cards[8].items),
            pickVideoGenreCards(d.videoGenres.at("movies"), "movies", seed, 8));
  EXPECT_EQ(withoutArtFlags(cards[13].items),
            pickVideoGenreCards(d.videoGenres.at("tv"), "tv", seed, 8));
  // Each item says whether its picture exists: the ranked ones their
  // entity's, the genre lanes' their title's; a music genre without a
  // chosen picture has none.
  for (const auto& item : cards[0].items) EXPECT_EQ(item.hasArt, item.entityId == "al2");
  EXPECT_EQ(cards[3].items[0].hasArt, false);
  EXPECT_EQ(cards[8].items[0].hasArt, false);  // mv1
  EXPECT_EQ(cards[13].items[0].hasArt, true);  // tv1
  // Without the knowledge (a failed check) the ranked items do not say.
  LivingData unknown = fullData();
  // withArtwork stays filled, so the test proves that the flag alone silences the items. An unset
  // hasArt means "not known" and must stay distinct from false, which claims that there is no
  // picture.
  unknown.artworkKnown = false;
  EXPECT_EQ(livingHomeCards(unknown, "alice", "v", kNow)[0].items[0].hasArt, std::nullopt);
}

TEST(LivingCardsTest, CardsWithoutItemsAreLeftOut) {
  // A default record does not even have the pool keys, so the card table must cope with absent
  // pools as well as empty ones.
  EXPECT_TRUE(livingHomeCards(LivingData{}, "alice", "v", kNow).empty());
  LivingData d;
  // Films without year or rating: no New Releases, no Top Rated.
  d.pools["movies.movie"] = {entity("m1", "movies.movie", kNow),
                             entity("m2", "movies.movie", kNow, {{"year", 1799}})};
  std::vector<std::string> sections;
  for (const auto& c : livingHomeCards(d, "alice", "v", kNow)) sections.push_back(c.section);
  // Both films still appear under kAdded and kRotated, which demand neither year nor rating. The
  // missing music and series pools and the missing film genres account for the other absent cards.
  EXPECT_THAT(sections, ElementsAre("Recently Added Movies", "Movie Night"));
}

TEST(LivingCardsTest, SameVisitSameCardsAndDefaultProfile) {
  LivingData d = fullData();
  const PoolFixture f;
  d.pools["music.album"] = f.pool;
  // insert keeps entries already present. The fixture's ids (a1 to a6) do not collide with ar1 and
  // tv1, so both sets of figures survive.
  d.stats.insert(f.stats.begin(), f.stats.end());
  const auto first = livingHomeCards(d, "alice", "visit-1", kNow);
  EXPECT_EQ(first, livingHomeCards(d, "alice", "visit-1", kNow));
  // The six albums put in above guarantee a difference, since the script's orders for these two
  // visits are known to differ. fullData's two albums alone might fall in the same order for both.
  EXPECT_NE(first, livingHomeCards(d, "alice", "visit-2", kNow));
  EXPECT_EQ(livingHomeCards(d, "", "visit-1", kNow),
            livingHomeCards(d, "default", "visit-1", kNow));
  // An empty identifier and one of spaces both become the "daily" seed, so a caller without a
  // visit gets one stable order per day and profile.
  EXPECT_EQ(livingHomeCards(d, "alice", "", kNow), livingHomeCards(d, "alice", "  ", kNow));
  // The order of AddedOrderFollowsTheVisit, now reached through the whole card table. It breaks if
  // the first card's key, limit, ranking or pool changes.
  EXPECT_THAT(ids(first[0].items), ElementsAre("a1", "a6", "a2", "a5", "a3", "a4"));
}

}  // namespace living_cards_test
}  // namespace orvane::server::home
