// The living home's genre lane reads: recent listening per music genre,
// an album artist with artwork per genre, and the film and series genres.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph/genres/genre_pages.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// Adds the one write these tests need beyond the fixture's own helpers. The default profile is the
// name MusicGenreListening puts in place of an empty profile id, so events written without a
// profile are the ones a read with "" finds.
class GenreLanesTest : public ReadsFixture {
 protected:
  void play(const std::string& id, const std::string& entityId, const std::string& at,
            const std::string& type = "play", double pos = 0,
            const std::string& profile = "default") {
    exec(
        "INSERT INTO play_events(id,entity_id,profile_id,event_type,position_sec,created_at) "
        "VALUES(?,?,?,?,?,?)",
        {id, entityId, profile, type, pos, at});
  }
};

TEST_F(GenreLanesTest, ListeningCountsTheProfilesEventsSinceTheTimeByGenreEdge) {
  entity("rock", "music.genre", "Rock");
  entity("jazz", "music.genre", "Jazz");
  entity("t1", "music.track", "T1");
  entity("t2", "music.track", "T2");
  rel("t1", "rock", "music.genre");
  rel("t1", "jazz", "music.genre");
  rel("t2", "jazz", "music.genre");
  exec("INSERT INTO profiles(id,name,created_at) VALUES('kid','Kid','2024-01-01T00:00:00Z')");
  // Track t1 has edges to both genres, so this event counts once in rock and once in jazz.
  play("a", "t1", "2025-03-01T10:00:00Z", "play", 600);
  // The query does not look at the event type, so a skip counts as an event too and adds 0
  // seconds.
  play("b", "t1", "2025-03-02T10:00:00Z", "skip");
  play("c", "t2", "2025-02-28T23:59:59Z", "play", 60);  // before the time
  // Were the profile ignored, jazz would come out as 3 events and 630 seconds.
  play("d", "t2", "2025-03-01T10:00:00Z", "progress", 30, "kid");
  auto got = store().genrePages().MusicGenreListening(ctx(), "", "2025-03-01T00:00:00Z");
  ASSERT_TRUE(got) << got.error().message();
  // Events a and b reach both genres through t1: 2 events and 600 + 0 seconds each. The same
  // seconds appear under each genre, so the sums can't be added up to a listening total.
  const std::map<std::string, std::pair<int64_t, double>> want = {{"rock", {2, 600.0}},
                                                                  {"jazz", {2, 600.0}}};
  EXPECT_EQ(*got, want);
}

TEST_F(GenreLanesTest, AlbumArtistsWithArtworkPerGenre) {
  entity("rock", "music.genre", "Rock");
  entity("jazz", "music.genre", "Jazz");
  entity("pop", "music.genre", "Pop");
  for (const std::string a : {"ar1", "ar2", "ar3"}) entity(a, "music.artist", a);
  artwork("art-ar2", "ar2", "photo", "embedded", "file:///p/ar2.jpg");
  artwork("art-ar3", "ar3", "photo", "embedded", "file:///p/ar3.jpg");
  entity("al1", "music.album", "al1");
  entity("al2", "music.album", "al2");
  entity("al3", "music.album", "al3");
  rel("al1", "rock", "music.genre");
  rel("al1", "ar1", "music.by", "album_artist");  // no artwork
  rel("al2", "rock", "music.genre");
  rel("al2", "ar3", "music.by", "album_artist");
  // Written after ar3 on purpose: the query takes the smallest artist id, not the first edge.
  rel("al2", "ar2", "music.by", "album_artist");
  rel("al3", "jazz", "music.genre");
  rel("al3", "ar3", "music.by", "performer");  // not an album artist
  auto got = store().genrePages().GenreAlbumArtistsWithArtwork(ctx(), {"rock", "jazz", "pop"});
  ASSERT_TRUE(got) << got.error().message();
  // Rock drops ar1 for want of artwork and picks ar2 from ar2 and ar3. Jazz and pop have no artist
  // to offer and get no key at all, rather than an empty id.
  const std::map<std::string, std::string> want = {{"rock", "ar2"}};
  EXPECT_EQ(*got, want);
  auto none = store().genrePages().GenreAlbumArtistsWithArtwork(ctx(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(GenreLanesTest, VideoGenresCountDistinctTitlesOfTheirModeOnly) {
  entity("drama", "tv.genre", "Drama");
  entity("crime", "tv.genre", "Crime");
  entity("empty", "tv.genre", "Empty");
  entity("fdrama", "movies.genre", "Drama");
  entity("show-b", "tv.show", "B");
  entity("show-a", "tv.show", "A");
  entity("ep", "tv.episode", "Ep");
  entity("film", "movies.movie", "Film");
  rel("show-b", "drama", "tv.in_genre");
  rel("show-b", "drama", "tv.in_genre", "again");  // a second edge counts the show once
  rel("show-a", "drama", "tv.in_genre");
  rel("ep", "crime", "tv.in_genre");    // not a show
  rel("film", "crime", "tv.in_genre");  // another mode's title
  rel("film", "fdrama", "movies.in_genre");
  auto tv = store().genrePages().VideoGenres(ctx(), "tv");
  ASSERT_TRUE(tv) << tv.error().message();
  // Three edges reach drama, but they come from two shows, and the smallest id is show-a although
  // show-b was linked first. Crime and empty have no show left after the type test, so the inner
  // joins give them no row.
  const std::vector<VideoGenreRow> wantTv = {
      {.id = "drama", .name = "Drama", .firstTitleId = "show-a", .titles = 2}};
  EXPECT_EQ(*tv, wantTv);
  auto movies = store().genrePages().VideoGenres(ctx(), "movies");
  ASSERT_TRUE(movies) << movies.error().message();
  // Both modes have a genre named Drama; the entity type built from the mode keeps them apart.
  const std::vector<VideoGenreRow> wantMovies = {
      {.id = "fdrama", .name = "Drama", .firstTitleId = "film", .titles = 1}};
  EXPECT_EQ(*movies, wantMovies);
}

}  // namespace
}  // namespace orvane::graph
