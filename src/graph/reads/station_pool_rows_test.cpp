// The rows of the station track pool on a real catalogue: which tracks are
// playable and played, the album runs' order, album years and genres, the
// hero candidates; and the reload of drawn tracks.
#include "graph/reads/station_pool_rows.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/reads_test_fixture.h"

namespace orvane::graph {
namespace station_pool_rows_test {

// Rowids are handed out by the database, so the tests name entities by text id and look the rowids
// up when they build the rows they expect. Order by rowid is therefore never assumed from the id.
class StationPoolRowsTest : public ReadsFixture {
 protected:
  // std::stoll throws on text that holds no number, so look a rowid up while its entity still
  // exists.
  int64_t rowid(const std::string& id) {
    return std::stoll(one("SELECT rowid FROM entities WHERE id=?", {id}));
  }
  // Inserts a track with exactly one file, whose id is "f-" plus the track's id. The status
  // belongs to that file, not to the entity, and tests that change a file later rely on the id
  // pattern.
  void track(const std::string& id, const std::string& attrs = "{}",
             const std::string& status = "scanned") {
    entity(id, "music.track", id, attrs);
    file("f-" + id, status);
    link("f-" + id, id);
  }
  // Every call makes a new event with a fresh id, so playing the same entity twice gives two rows
  // to count, both with the same timestamp.
  void play(const std::string& entityId, const std::string& type = "play") {
    exec(
        "INSERT INTO play_events(id,entity_id,event_type,created_at) "
        "VALUES(?,?,?,'2024-02-01T00:00:00Z')",
        {base::NewID(), entityId, type});
  }
  // Keeps order and repeats, so a comparison also checks those.
  std::vector<std::string> trackIds(const std::vector<StationTrack>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.entity.id);
    return out;
  }
  // A failed read is recorded as a test failure and turned into empty rows, so the calling test
  // runs on instead of using a missing value.
  StationPoolRows read() {
    auto rows = ReadStationPoolRows(ctx(), store());
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : StationPoolRows{};
  }
};

TEST_F(StationPoolRowsTest, TracksArePlayableOnesWithTheirPlayedFlag) {
  track("ok");
  track("missing", "{}", "missing");
  track("failed", "{}", "error");
  track("pending", "{}", "pending");
  // No file is linked at all, which must leave the track out just as a missing or failed file
  // does.
  entity("nofile", "music.track", "nofile");
  // One file is missing and a second one is not; a single playable file is enough to keep the
  // track, and it must appear once.
  track("both", "{}", "missing");
  file("f-both-2");
  link("f-both-2", "both");
  // Has a scanned file but is no track, so a playable file alone does not bring an entity into the
  // pool.
  entity("film", "movies.movie", "film");
  file("f-film", "scanned", "lib2");
  link("f-film", "film");
  play("ok", "skip");  // any event type counts as played

  const StationPoolRows rows = read();
  std::vector<StationTrackRow> want = {{rowid("ok"), "ok", true},
                                       {rowid("pending"), "pending", false},
                                       {rowid("both"), "both", false}};
  // The rows are expected by ascending rowid. Sorting here keeps the test independent of how
  // rowids were assigned.
  std::sort(want.begin(), want.end(),
            [](const auto& a, const auto& b) { return a.rowid < b.rowid; });
  EXPECT_EQ(rows.tracks, want);
}

TEST_F(StationPoolRowsTest, AlbumTracksComeInDiscThenTrackOrderUnnumberedLast) {
  entity("al", "music.album", "al");
  track("d2t1", R"({"discNumber":2,"trackNumber":1})");
  // Created before d1none-a but expected after it, so the order among unnumbered tracks cannot
  // come from insertion.
  track("d1none-b", "{}", "scanned");
  track("d1none-a", "{}");
  track("d1t2", R"({"disc":1,"trackNo":"2"})");  // the scanner's names, as text
  // Without a disc number a track belongs with disc 1: this one comes before d1t2, and the
  // unnumbered "plain" still comes before d2t1.
  track("d1t1", R"({"trackNumber":1})");
  track("plain");
  rel("al", "d2t1", "music.has_track");
  rel("al", "d1none-b", "music.has_track");
  rel("al", "d1none-a", "music.has_track");
  rel("al", "d1t2", "music.has_track");
  rel("al", "d1t2", "music.has_track", "second role");  // two edges, one row
  rel("al", "d1t1", "music.has_track");
  rel("al", "plain", "music.has_track");
  // A track on two albums gets one row under each of them.
  entity("al2", "music.album", "al2");
  rel("al2", "d1t1", "music.has_track");

  const StationPoolRows rows = read();
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& r : rows.albumTracks) {
    // Turns track rowids back into ids so that a mismatch prints readable names.
    got.emplace_back(r.albumRowid, one("SELECT id FROM entities WHERE rowid=?", {r.trackRowid}));
  }
  const int64_t al = rowid("al"), al2 = rowid("al2");
  std::vector<std::pair<int64_t, std::string>> want = {
      {al, "d1t1"},  {al, "d1t2"}, {al, "d1none-a"}, {al, "d1none-b"},
      {al, "plain"}, {al, "d2t1"}, {al2, "d1t1"}};
  // Albums are expected by rowid. The al2 row is written last, so if al2 has the lower rowid,
  // rotating by one moves that row to the front and leaves the order within al alone.
  if (al2 < al) std::rotate(want.begin(), want.end() - 1, want.end());
  EXPECT_EQ(got, want);
}

TEST_F(StationPoolRowsTest, AlbumYearsAndGenres) {
  // The year is read from the front of a date text, giving 1995. Of the four genres the blank two
  // are dropped and " Jazz " is trimmed.
  entity("a1", "music.album", "a1", R"({"year":"1995-03-01","genres":[" Jazz ","","  ","rock"]})");
  entity("a2", "music.album", "a2", R"({"genres":["jazz","jazz"]})");
  entity("a3", "music.album", "a3", R"({"year":"unknown"})");
  // An artist with the same attributes must add neither an album row nor a genre row.
  entity("art", "music.artist", "art", R"({"year":1990,"genres":["x"]})");

  const StationPoolRows rows = read();
  // A missing year and an unreadable one differ: a2 has no year attribute and gives nullopt, while
  // "unknown" on a3 gives 0.
  std::vector<StationAlbumRow> wantAlbums = {
      {rowid("a1"), 1995}, {rowid("a2"), std::nullopt}, {rowid("a3"), 0}};
  EXPECT_EQ(rows.albums, wantAlbums);
  // Each row carries the trimmed spelling and its lower-case form. The repeated "jazz" of a2 stays
  // as two rows, so repeats are not merged at this stage.
  std::vector<StationAlbumGenreRow> wantGenres = {{rowid("a1"), "Jazz", "jazz"},
                                                  {rowid("a1"), "rock", "rock"},
                                                  {rowid("a2"), "jazz", "jazz"},
                                                  {rowid("a2"), "jazz", "jazz"}};
  EXPECT_EQ(rows.albumGenres, wantGenres);
}

TEST_F(StationPoolRowsTest, HeroCandidatesAndTheirPlays) {
  entity("painted", "music.artist", "Painted");
  // Has artwork and a credit on a played track, yet is left out for its name, even with blanks
  // around it.
  entity("va", "music.artist", " Various Artists ");
  // Has a credit on a played track but no artwork, so it is no candidate either.
  entity("bare", "music.artist", "Bare");
  entity("al", "music.album", "al");
  entity("plain", "music.album", "plain");
  artwork("w1", "painted", "poster", "local", "file:///p.jpg");
  artwork("w2", "va", "poster", "local", "file:///v.jpg");
  artwork("w3", "al", "poster", "local", "file:///a.jpg");
  track("t1");
  track("t2");
  rel("t1", "painted", "music.by");
  rel("t1", "painted", "music.by", "composer");  // a second credit edge
  rel("al", "painted", "music.by", "album_artist");
  rel("t2", "bare", "music.by");
  rel("t2", "va", "music.by");
  play("t1");
  play("al", "start");
  // Both artists credited on t2 are ruled out, so this play must show up in no hero row.
  play("t2");

  const StationPoolRows rows = read();
  EXPECT_EQ(rows.heroAlbums, std::vector<std::string>{"al"});
  // Two edges from t1 count its one play twice, the album's play once.
  EXPECT_EQ(rows.heroArtists,
            (std::vector<StationHeroArtistRow>{{rowid("painted"), "painted", 3}}));
  // Only credits of tracks are listed: the album's own credit to the same artist is absent. The
  // two edges from t1 stay as two equal rows.
  std::vector<StationTrackCreditRow> want = {{rowid("t1"), rowid("painted")},
                                             {rowid("t1"), rowid("painted")}};
  EXPECT_EQ(rows.heroCredits, want);
}

TEST_F(StationPoolRowsTest, AnEmptyCatalogueGivesNoRows) {
  // An empty catalogue must read as a success, since read() itself reports an error as a failure.
  const StationPoolRows rows = read();
  EXPECT_TRUE(rows.tracks.empty());
  EXPECT_TRUE(rows.albumTracks.empty());
  EXPECT_TRUE(rows.albums.empty());
  EXPECT_TRUE(rows.heroAlbums.empty());
  EXPECT_TRUE(rows.heroArtists.empty());
}

TEST_F(StationPoolRowsTest, ReloadKeepsTheOrderAndDropsTracksNoLongerPlayable) {
  track("a");
  track("b");
  track("c");
  track("d");
  entity("al", "music.album", "al");
  // Collected before the changes below, because b has no rowid to look up once it is deleted. The
  // list also holds an album, a repeat of a and a rowid that no entity here has.
  const std::vector<int64_t> drawn = {rowid("c"), rowid("a"), rowid("al"), rowid("b"),
                                      rowid("d"), rowid("a"), 999999};
  exec("DELETE FROM entities WHERE id='b'");
  // The entity stays, but its only file is now missing, so d is no longer playable.
  exec("UPDATE files SET scan_status='missing' WHERE id='f-d'");

  auto got = ReadStationTracks(ctx(), store(), drawn);
  ASSERT_TRUE(got) << got.error().message();
  // What is left of c, a, al, b, d, a, 999999 is c, a, a: the order drawn is kept, and a track
  // drawn twice comes back twice.
  EXPECT_EQ(trackIds(*got), (std::vector<std::string>{"c", "a", "a"}));
  EXPECT_EQ((*got)[0].rowid, rowid("c"));
  EXPECT_EQ((*got)[0].entity.type, "music.track");

  // An empty draw is a success with no tracks, not an error.
  auto none = ReadStationTracks(ctx(), store(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace station_pool_rows_test
}  // namespace orvane::graph
