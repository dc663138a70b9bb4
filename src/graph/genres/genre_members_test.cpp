/*
 * Checks the trigger-kept genre_members table against a query that works out the same rows from
 * relationships, entities and artwork. One test runs a chain of writes over a single catalogue and
 * compares the two after each step, so a trigger that misses a case shows up under that step's
 * name. The other empties the table by hand and calls migrateGenreMembers with and without its
 * mark in meta, to show that the fill runs once and gives the same rows as the triggers.
 */
#include "graph/genres/genre_members.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/reads_test_fixture.h"

namespace orvane::graph {
namespace {

// The members as the triggers keep them, and as the catalogue says they
// are, computed from scratch.
constexpr std::string_view kKept =
    "SELECT rel_id, genre_id, member_type, entity_id, has_art, COALESCE(sort_name,'<null>'), "
    "canonical_name FROM genre_members ORDER BY rel_id";
// Columns and order must match kKept, as the two results are compared whole. The '<null>' text
// keeps a cleared sort name distinct from an empty one.
constexpr std::string_view kTruth =
    "SELECT r.id, r.to_entity_id, e.type, e.id, EXISTS (SELECT 1 FROM artwork a WHERE "
    "a.entity_id=e.id), COALESCE(e.sort_name,'<null>'), e.canonical_name FROM relationships r "
    "JOIN entities e ON e.id=r.from_entity_id WHERE r.rel_type='music.genre' AND e.type IN "
    "('music.album','music.artist') ORDER BY r.id";

class GenreMembersTest : public ReadsFixture {
 protected:
  // Leaves three kept rows: al1 and al2 in rock, ar1 in jazz. The edge of t1 is not kept while it
  // is a track, and the "music.by" edge is there to be turned into a genre edge later.
  void SetUp() override {
    ReadsFixture::SetUp();
    entity("rock", "music.genre", "Rock");
    entity("jazz", "music.genre", "Jazz");
    entity("al1", "music.album", "First");
    entity("al2", "music.album", "Second");
    entity("ar1", "music.artist", "Artist");
    entity("t1", "music.track", "Track");
    rel("al1", "rock", "music.genre");
    rel("al2", "rock", "music.genre");
    rel("ar1", "jazz", "music.genre");
    rel("t1", "rock", "music.genre");
    rel("al1", "ar1", "music.by", "album_artist");
  }
};

// Every kind of write the catalogue makes to an edge, a member or its
// artwork leaves the kept members equal to the catalogue's.
TEST_F(GenreMembersTest, EveryWriteKeepsTheMembersEqualToTheCatalogue) {
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  // The steps share one database and build on each other, so their order matters. Removing w1 must
  // leave al2 flagged, because w2 remains; moving w2 then clears al2 and flags al1. The type
  // change of the "music.by" edge gives al1 a second row, with ar1 in the genre column, and both
  // rows go when al1 becomes a track. By then t1 has edges to rock and jazz, so becoming an artist
  // adds two rows.
  const std::vector<Step> steps = {
      {"the start", [] {}},
      {"artwork added", [&] { artwork("w1", "al2", "cover", "sidecar", "file:///c.jpg"); }},
      {"a second artwork", [&] { artwork("w2", "al2", "back", "sidecar", "file:///b.jpg"); }},
      {"one of two removed", [&] { exec("DELETE FROM artwork WHERE id='w1'"); }},
      {"artwork moved", [&] { exec("UPDATE artwork SET entity_id='al1' WHERE id='w2'"); }},
      {"renamed", [&] { exec("UPDATE entities SET sort_name='Aaa', canonical_name='Z' WHERE id='al2'"); }},
      {"sort name cleared", [&] { exec("UPDATE entities SET sort_name=NULL WHERE id='al1'"); }},
      {"edge repointed", [&] { exec("UPDATE relationships SET to_entity_id='jazz' WHERE from_entity_id='al2' AND rel_type='music.genre'"); }},
      {"edge moved to another source", [&] { exec("UPDATE relationships SET from_entity_id='t1' WHERE from_entity_id='ar1' AND rel_type='music.genre'"); }},
      {"edge type changed", [&] { exec("UPDATE relationships SET rel_type='music.genre' WHERE from_entity_id='al1' AND rel_type='music.by'"); }},
      {"album becomes a track", [&] { exec("UPDATE entities SET type='music.track' WHERE id='al1'"); }},
      {"track becomes an artist", [&] { exec("UPDATE entities SET type='music.artist' WHERE id='t1'"); }},
      {"edge deleted", [&] { exec("DELETE FROM relationships WHERE from_entity_id='al2'"); }},
      {"member deleted", [&] { exec("DELETE FROM entities WHERE id='t1'"); }},
      {"genre deleted", [&] { exec("DELETE FROM entities WHERE id='jazz'"); }},
      {"a new edge", [&] { rel("ar1", "rock", "music.genre", "x"); }},
  };
  for (const Step& step : steps) {
    step.write();
    EXPECT_EQ(rows(kKept), rows(kTruth)) << "after " << step.name;
  }
  // The artist's new edge is what is left.
  EXPECT_EQ(one("SELECT entity_id FROM genre_members"), "ar1");
}

// A catalogue the triggers did not keep from the start is filled once.
TEST_F(GenreMembersTest, AnOpenFillsTheMembersOnceFromTheCatalogue) {
  // Gives one member artwork, so the refill below has to produce both values of has_art.
  artwork("w1", "ar1", "photo", "embedded", "file:///p.jpg");
  ASSERT_EQ(rows(kKept), rows(kTruth));
  // Empties only the kept table; the mark in meta stays, so the next call must leave it empty.
  exec("DELETE FROM genre_members");
  ASSERT_FALSE(migrateGenreMembers(db()));
  EXPECT_TRUE(rows(kKept).empty()) << "the fill ran again although it was marked done";
  exec("DELETE FROM meta WHERE key='genre_members_filled'");
  ASSERT_FALSE(migrateGenreMembers(db()));
  EXPECT_EQ(rows(kKept), rows(kTruth));
  // The edges of al1, al2 and ar1; the count also rules out two empty results passing as equal.
  EXPECT_EQ(rows(kKept).size(), 3u);
}

}  // namespace
}  // namespace orvane::graph
