// The living home's genre candidates, their artwork and the per-visit
// genre picks. The hard-coded orders come from living_orders.py (beside
// this file), which computes them with hashlib alone.
#include "server/home/living_genres.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "server/home/living_cards.h"

namespace orvane::server::home {
namespace living_genres_test {

using ::testing::ElementsAre;
using Row = graph::MusicGenreCardRow;

// Keeps the candidates' own order, so the ElementsAre checks below cover the order as well as the
// membership.
std::vector<std::string> candidateIds(const LivingGenreData& d) {
  std::vector<std::string> out;
  for (const auto& c : d.candidates) out.push_back(c.id);
  return out;
}

// The pointer refers into d, so d must be a named object that outlives its use. It is null when no
// candidate has the id, and the tests dereference it unchecked, so an id dropped from the
// candidates crashes the test instead of failing an expectation.
const LivingGenreCandidate* find(const LivingGenreData& d, std::string_view id) {
  for (const auto& c : d.candidates) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::vector<std::string> itemIds(const std::vector<core::CardItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.entityId);
  return out;
}

// A candidate without designated initializers (its members have no
// default member initializers to fall back on).
LivingGenreCandidate candidate(std::string id, std::string name, std::string artist,
                               std::string top, int64_t count, std::string artwork = "") {
  LivingGenreCandidate c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.artist = std::move(artist);
  c.top = std::move(top);
  c.count = count;
  c.artworkEntityId = std::move(artwork);
  return c;
}

// The script's visit seed.
const std::string kSeed =
    livingVisitSeed(base::Time::FromCivil({2025, 3, 1, 12, 0, 0}), "visit-1", "alice");

TEST(LivingGenresTest, RootWalk) {
  // The rows cover each way a walk can end: "subsub" climbs two steps to a real root, "orphan"
  // names a parent that has no row, "self" is its own parent, and c1 -> c2 -> c3 -> c1 is a cycle
  // without a root.
  const std::map<std::string, std::string, std::less<>> parents = {
      {"root", ""}, {"sub", "root"}, {"subsub", "sub"}, {"orphan", "gone"},
      {"c1", "c2"}, {"c2", "c3"},    {"c3", "c1"},      {"self", "self"}};
  struct Case {
    std::string id, want;
  };
  // An id without a row is its own root, while a missing parent still becomes the answer ("orphan"
  // gives "gone"). In the cycle the result depends on the start: from c1 the walk passes c2 and
  // c3, meets c1 again and stops there, and from c2 it ends at c2.
  const Case cases[] = {{"root", "root"},   {"sub", "root"},        {"subsub", "root"},
                        {"orphan", "gone"}, {"unknown", "unknown"}, {"c1", "c1"},
                        {"c2", "c2"},       {"self", "self"}};
  for (const Case& c : cases) {
    // The cases share one expectation, so the id is added to the failure message to tell which of
    // them broke.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(livingGenreRoot(parents, c.id), c.want);
  }
}

TEST(LivingGenresTest, AlbumCountsDecidePrimaryAndSecondary) {
  // Nine primaries: the secondaries (large sub-genres, roots with albums)
  // are appended in row order; a sub-genre of 1 album and an empty root
  // never are.
  std::vector<Row> rows = {
      {"jazz", "Jazz", "", 3, ""},   {"big", "Big", "jazz", 401, ""},
      {"one", "One", "jazz", 1, ""}, {"edge", "Edge", "jazz", 400, ""},
      {"empty", "Empty", "", 0, ""}, {"two", "Two", "jazz", 2, ""},
  };
  // With "edge" (400) and "two" (2) on the inclusive bounds of the primary range, these seven rows
  // make nine primaries, one short of the ten at which the secondaries are dropped.
  for (int i = 0; i < 7; ++i) rows.push_back({"p" + std::to_string(i), "P", "jazz", 5, ""});
  const LivingGenreData nine = musicGenreCandidates(rows, {});
  EXPECT_THAT(candidateIds(nine),
              ElementsAre("edge", "two", "p0", "p1", "p2", "p3", "p4", "p5", "p6", "jazz", "big"));
  // The root counts its whole subtree, its own direct albums included.
  EXPECT_EQ(find(nine, "jazz")->count, 3 + 401 + 1 + 400 + 2 + 7 * 5);
  // A sub-genre counts its direct albums alone, unlike the root above, whose total for these rows
  // is 842.
  EXPECT_EQ(find(nine, "big")->count, 401);
  EXPECT_EQ(find(nine, "edge")->top, "jazz");
  // A root is its own top, so code that looks up a candidate's root needs no special case for it.
  EXPECT_EQ(find(nine, "jazz")->top, "jazz");

  // Ten primaries: the secondaries are dropped.
  rows.push_back({"p7", "P", "jazz", 5, ""});
  // "p7" is the tenth primary, so "jazz" and "big" disappear although their own counts still
  // qualify them as secondaries.
  EXPECT_THAT(candidateIds(musicGenreCandidates(rows, {})),
              ElementsAre("edge", "two", "p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"));
}

TEST(LivingGenresTest, BestArtistOfEachRoot) {
  const std::vector<Row> rows = {
      {"rock", "Rock", "", 1, "rockArtist"},
      {"punk", "Punk", "rock", 5, "punkArtist"},
      {"indie", "Indie", "rock", 5, "indieArtist"},  // ties punk and comes later: wins
      {"grunge", "Grunge", "rock", 9, ""},           // most albums but names no artist
      {"metal", "Metal", "rock", 3, ""},
      {"folk", "Folk", "", 4, ""},
      {"acid", "Acid Folk", "folk", 2, ""},
  };
  const LivingGenreData d = musicGenreCandidates(rows, {});
  // The whole map is compared, which also proves that "folk" has no entry: no row of its subtree
  // names an artist, and such a root is left out instead of being stored with an empty value.
  EXPECT_EQ(d.bestArt, (std::map<std::string, std::string>{{"rock", "indieArtist"}}));
  EXPECT_EQ(find(d, "punk")->artist, "punkArtist");
  // "metal" names no artist and takes its root's best one. "acid" falls back the same way but
  // finds nothing under "folk", so its artist stays empty.
  EXPECT_EQ(find(d, "metal")->artist, "indieArtist");
  EXPECT_EQ(find(d, "acid")->artist, "");
  // The row's own artist comes first even for a root whose bestArt is someone else, here
  // "indieArtist".
  EXPECT_EQ(find(d, "rock")->artist, "rockArtist");
}

TEST(LivingGenresTest, AffinityAddsToTheGenreAndItsRoot) {
  const std::vector<Row> rows = {{"rock", "Rock", "", 1, ""},
                                 {"punk", "Punk", "rock", 5, ""},
                                 {"hardcore", "Hardcore", "punk", 5, ""},
                                 {"metal", "Metal", "rock", 3, ""}};
  // One 10-minute play in hardcore: 1 event + 600 s / 600 = 2; half that
  // on rock itself, which is its own root.
  const std::map<std::string, double> amounts = {{"hardcore", 2}, {"rock", 1}, {"unknown", 5}};
  // Three primaries are fewer than ten, so "rock" is appended as a secondary and can be looked up
  // below.
  const LivingGenreData d = musicGenreCandidates(rows, amounts);
  EXPECT_EQ(find(d, "hardcore")->affinity, 2);
  // Its own 1 plus the 2 of "hardcore", whose root it is. Its own amount is not added a second
  // time for being its own root, and the 5 of "unknown", which has no row, reaches no candidate.
  EXPECT_EQ(find(d, "rock")->affinity, 3);
  // "punk" lies between "hardcore" and "rock" but gets nothing: listening counts for the genre
  // itself and its root, not for the levels between them.
  EXPECT_EQ(find(d, "punk")->affinity, 0);
  EXPECT_EQ(find(d, "metal")->affinity, 0);
}

TEST(LivingGenresTest, ArtworkFallsBackFromArtistToRootToAlbumArtist) {
  LivingGenreData d;
  // No entry for "gone", the root of the candidate "orphan", so the root step must also cope with
  // a root that is missing from the map.
  d.bestArt = {{"rock", "rockBest"}, {"folk", "folkBest"}};
  d.candidates = {
      candidate("own", "Own", "ownArtist", "rock", 1),
      candidate("root", "Root", "noArt", "rock", 1),
      candidate("album", "Album", "noArt", "folk", 1),
      candidate("none", "None", "", "folk", 1),
      candidate("orphan", "Orphan", "", "gone", 1),
  };
  // "noArt" belongs to two candidates but is listed once, and the empty artists of "none" and
  // "orphan" are left out. The best artists are included because they may be needed as the
  // fallback.
  EXPECT_THAT(livingGenreArtworkChecks(d),
              ElementsAre("folkBest", "noArt", "ownArtist", "rockBest"));
  // "noArt" and "folkBest" are missing here, which makes the second and third candidates move on
  // to their next choice.
  const std::set<std::string> withArtwork = {"ownArtist", "rockBest"};
  const std::map<std::string, std::string> albumArtists = {{"album", "albumArtist"},
                                                           {"orphan", "orphanArtist"}};
  // "own" stops at its artist and "root" at "rockBest". "album" fails on both "noArt" and
  // "folkBest" and takes the album artist. "none" has no album artist either and stays empty,
  // while "orphan" reaches its album artist without any artist or root entry.
  const LivingGenreData got = assignLivingGenreArtwork(d, withArtwork, albumArtists);
  std::vector<std::string> art;
  for (const auto& c : got.candidates) art.push_back(c.artworkEntityId);
  EXPECT_THAT(art, ElementsAre("ownArtist", "rockBest", "albumArtist", "", "orphanArtist"));
}

// All five have the same count and no artist, so neither can explain the order of the picks.
LivingGenreData fiveGenres() {
  LivingGenreData d;
  for (const char* id : {"g1", "g2", "g3", "g4", "g5"}) {
    d.candidates.push_back(candidate(id, std::string("Name ") + id, "", id, 7));
  }
  return d;
}

TEST(LivingGenresTest, MusicPicksByJitterAndAffinity) {
  LivingGenreData d = fiveGenres();
  // Asking for 10 of five candidates returns the five, without padding or repeats.
  EXPECT_THAT(itemIds(pickGenreCards(d, kSeed, 10)), ElementsAre("g5", "g1", "g4", "g3", "g2"));
  // A smaller n cuts the same order short; it does not draw again.
  EXPECT_THAT(itemIds(pickGenreCards(d, kSeed, 2)), ElementsAre("g5", "g1"));
  // Above the jitter's 8.325, an affinity of 9 always leads.
  d.candidates[1].affinity = 9;
  // Index 1 is "g2", last in the order above. It moves to the front even if its jitter is 0, since
  // 9 exceeds the largest jitter, and the other four keep their relative order.
  EXPECT_THAT(itemIds(pickGenreCards(d, kSeed, 10)), ElementsAre("g2", "g5", "g1", "g4", "g3"));
  EXPECT_TRUE(pickGenreCards(LivingGenreData{}, kSeed, 10).empty());
}

TEST(LivingGenresTest, MusicItems) {
  LivingGenreData d;
  d.candidates = {candidate("g1", "Bebop", "ar1", "g1", 12, "ar1"),
                  candidate("g2", "Swing", "ar2", "g2", 1)};
  const auto items = pickGenreCards(d, kSeed, 10);
  ASSERT_EQ(items.size(), 2u);
  // Which of the two comes first depends on the seed's jitter, so the items are told apart by id
  // to keep this test about their fields.
  const auto& bebop = items[0].entityId == "g1" ? items[0] : items[1];
  const auto& swing = items[0].entityId == "g1" ? items[1] : items[0];
  EXPECT_EQ(bebop, (core::CardItem{.entityId = "g1",
                                   .entityType = "music.genre",
                                   .title = "Bebop",
                                   .subtitle = "12 albums",
                                   .artworkEntityId = "ar1",
                                   .route = "#/entity/g1"}));
  // The artwork is expected to be empty although the candidate has the artist "ar2": the pick
  // copies artworkEntityId and does not fall back to the artist. The subtitle has no singular
  // form, hence "1 albums".
  EXPECT_EQ(swing, (core::CardItem{.entityId = "g2",
                                   .entityType = "music.genre",
                                   .title = "Swing",
                                   .subtitle = "1 albums",
                                   .route = "#/entity/g2"}));
}

TEST(LivingGenresTest, VideoPicksByHashPerMode) {
  std::vector<LivingVideoGenre> genres;
  for (const char* id : {"g1", "g2", "g3", "g4", "g5"}) {
    // Counts play no part in the order.
    genres.push_back({id, std::string("Name ") + id, std::string("art-") + id, id[1] - '0'});
  }
  // The mode is part of what is hashed, so the same genres and seed give a different order here
  // than for "tv" below, and the two cards do not mirror each other.
  EXPECT_THAT(itemIds(pickVideoGenreCards(genres, "movies", kSeed, 8)),
              ElementsAre("g4", "g5", "g3", "g1", "g2"));
  EXPECT_THAT(itemIds(pickVideoGenreCards(genres, "tv", kSeed, 8)),
              ElementsAre("g5", "g3", "g1", "g2", "g4"));
  EXPECT_THAT(itemIds(pickVideoGenreCards(genres, "tv", kSeed, 2)), ElementsAre("g5", "g3"));
  const auto items = pickVideoGenreCards(genres, "tv", kSeed, 1);
  ASSERT_EQ(items.size(), 1u);
  // The count comes from the digit in the id, so "g5" has 5 titles. The type and the artwork show
  // that the mode and the genre's art reach the item.
  EXPECT_EQ(items[0], (core::CardItem{.entityId = "g5",
                                      .entityType = "tv.genre",
                                      .title = "Name g5",
                                      .subtitle = "5 titles",
                                      .artworkEntityId = "art-g5",
                                      .route = "#/entity/g5"}));
  EXPECT_TRUE(pickVideoGenreCards({}, "tv", kSeed, 8).empty());
}

}  // namespace living_genres_test
}  // namespace orvane::server::home
