#include "graph/genres/genre_pages.h"

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"
#include "graph/testing/query_plan.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

class GenrePagesTest : public ReadsFixture {
 protected:
  GenrePage page(const std::string& id, const std::string& profile = "") {
    auto p = store().genrePages().GenreDetail(ctx(), id, profile);
    EXPECT_TRUE(p) << p.error().message();
    if (!p || !p->has_value()) {
      ADD_FAILURE() << "no page for " << id;
      return {};
    }
    return **p;
  }
  void genre(const std::string& id, const std::string& name, const std::string& sortName = "") {
    entity(id, "music.genre", name, "{}", sortName);
  }
  // An album of the genre by the artist (album artist).
  void album(const std::string& id, const std::string& genreId, const std::string& artist = "") {
    entity(id, "music.album", id);
    rel(id, genreId, "music.genre");
    if (!artist.empty()) rel(id, artist, "music.by", "album_artist");
  }
  void artist(const std::string& id, const std::string& name, const std::string& genreId,
              bool picture = true, const std::string& attrs = "{}") {
    entity(id, "music.artist", name, attrs);
    if (!genreId.empty()) rel(id, genreId, "music.genre");
    if (picture) artwork("art-" + id, id, "photo", "embedded", "file:///p/" + id + ".jpg");
  }
  void play(const std::string& entityId, const std::string& type) {
    exec(
        "INSERT INTO play_events(id,entity_id,event_type,created_at) "
        "VALUES(?,?,?,'2024-01-01T00:00:00Z')",
        {base::NewID(), entityId, type});
  }
  std::map<std::string, MusicGenreCardRow> cardRows() {
    auto rows = store().genrePages().MusicGenreCardData(ctx());
    EXPECT_TRUE(rows) << rows.error().message();
    std::map<std::string, MusicGenreCardRow> out;
    if (rows) {
      for (auto& r : *rows) out[r.id] = r;
    }
    return out;
  }
};

TEST_F(GenrePagesTest, UnknownGenreAnswersNoneAndTypeReadSaysNoRows) {
  auto p = store().genrePages().GenreDetail(ctx(), "nope", "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->has_value());
  auto type = store().genrePages().EntityType(ctx(), "nope");
  ASSERT_FALSE(type);
  EXPECT_TRUE(base::Is(type.error(), sql::kErrNoRows)) << type.error().message();
  genre("g", "Rock");
  type = store().genrePages().EntityType(ctx(), "g");
  ASSERT_TRUE(type) << type.error().message();
  EXPECT_EQ(*type, "music.genre");
}

// Thirty albums: the total counts them all, the page lists 24 of them, those
// with artwork first, then by sort name; tracks of the genre count for
// neither list.
TEST_F(GenrePagesTest, ListsTwentyFourAlbumsArtworkFirstAndCountsThemAll) {
  genre("g", "Ambient");
  for (int i = 0; i < 30; ++i) album(fmt::format("a{:02}", i), "g");
  for (int i : {27, 29, 28}) {
    artwork(fmt::format("c{}", i), fmt::format("a{:02}", i), "cover", "embedded", "file:///c.jpg");
  }
  entity("t1", "music.track", "T1");
  rel("t1", "g", "music.genre");
  artist("ar2", "Beta", "g", false);
  artist("ar1", "Alpha", "g", false);

  const GenrePage p = page("g");
  EXPECT_EQ(p.extras.albumTotal, 30);
  EXPECT_EQ(p.extras.artistTotal, 2);
  std::vector<std::string> want = {"a27", "a28", "a29"};
  for (int i = 0; i < 21; ++i) want.push_back(fmt::format("a{:02}", i));
  want.push_back("ar1");
  want.push_back("ar2");
  EXPECT_EQ(ids(p.detail.incoming), want);
  ASSERT_EQ(p.detail.relationships.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const core::EntityRelation& rel = p.detail.relationships[i];
    EXPECT_EQ(rel.direction, "incoming");
    EXPECT_EQ(rel.relationship.relType, "music.genre");
    EXPECT_EQ(rel.relationship.fromEntityId, want[i]);
    EXPECT_EQ(rel.relationship.toEntityId, "g");
    ASSERT_TRUE(rel.entity.has_value());
    EXPECT_EQ(rel.entity->id, want[i]);
  }
  EXPECT_TRUE(p.detail.outgoing.empty());
  EXPECT_FALSE(p.detail.file.has_value());
  EXPECT_TRUE(p.detail.files.empty());
  EXPECT_TRUE(p.detail.chapters.empty());
  // No listed artist has artwork and there is no child genre.
  EXPECT_EQ(p.extras.heroArtistId, "");
  EXPECT_TRUE(p.extras.subgenres.empty());
}

// The genre's own rows: the favourite of the default profile for a blank
// one, artwork in display order, external identifiers by provider, parents
// outgoing and children incoming by sort name.
TEST_F(GenrePagesTest, EntityArtworkIdentifiersFavouriteAndGenreEdges) {
  entity("g", "music.genre", "Indie Rock", R"({"origin":"UK"})");
  genre("p", "Rock", "b-rock");
  genre("c2", "Shoegaze", "b-shoe");
  genre("c1", "Dream Pop", "c-dream");
  genre("c3", "Britpop", "a-brit");
  rel("g", "p", "music.subgenre_of");
  for (const char* c : {"c1", "c2", "c3"}) rel(c, "g", "music.subgenre_of");
  rel("g", "p", "music.related");  // not a genre edge: not read
  exec("UPDATE relationships SET confidence=0.5 WHERE from_entity_id='c1'");
  artwork("w1", "g", "fanart", "provider", "https://x/1.jpg", 100, 100);
  artwork("w2", "g", "poster", "provider", "https://x/2.jpg", 100, 100);
  artwork("w3", "g", "backdrop", "provider", "https://x/3.jpg", 10, 10);
  selectArtwork("g", "w3");
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES "
      "('x1','g','wikidata','Q2'),('x2','g','musicbrainz','m1'),('x3','g','discogs','d9')");
  exec("INSERT INTO favorites(entity_id,profile_id,created_at) VALUES('g','default','x')");

  GenrePage p = page("g", "");
  EXPECT_EQ(p.detail.entity.canonicalName, "Indie Rock");
  EXPECT_EQ(base::ToJSON(p.detail.entity.attrs), R"({"origin":"UK"})");
  EXPECT_TRUE(p.detail.favorite);
  EXPECT_FALSE(page("g", "someone-else").detail.favorite);
  std::vector<std::string> art;
  for (const auto& a : p.detail.artwork) art.push_back(a.id);
  EXPECT_EQ(art, (std::vector<std::string>{"w3", "w2", "w1"}));
  std::vector<std::string> providers;
  for (const auto& x : p.detail.externalIds) providers.push_back(x.provider);
  EXPECT_EQ(providers, (std::vector<std::string>{"discogs", "musicbrainz", "wikidata"}));
  EXPECT_EQ(ids(p.detail.outgoing), (std::vector<std::string>{"p"}));
  EXPECT_EQ(ids(p.detail.incoming), (std::vector<std::string>{"c3", "c2", "c1"}));
  // Both directions in one order.
  std::vector<std::string> edges;
  for (const auto& r : p.detail.relationships) {
    edges.push_back(r.direction + ":" + r.entity->id + ":" + r.relationship.relType + ":" +
                    fmt::format("{}", r.relationship.confidence));
  }
  EXPECT_EQ(edges, (std::vector<std::string>{
                       "incoming:c3:music.subgenre_of:0", "outgoing:p:music.subgenre_of:0",
                       "incoming:c2:music.subgenre_of:0", "incoming:c1:music.subgenre_of:0.5"}));
  // Each child has a card, in the order of the relationships.
  std::vector<std::string> cards;
  for (const auto& c : p.extras.subgenres) cards.push_back(c.id + "=" + c.name);
  EXPECT_EQ(cards, (std::vector<std::string>{"c3=Britpop", "c2=Shoegaze", "c1=Dream Pop"}));
}

// The hero: the first listed artist with artwork whose name carries no
// "[credit:"; else the first child card's artist; else none.
TEST_F(GenrePagesTest, HeroSkipsCreditArtistsAndFallsBackToChildCards) {
  genre("g", "Jazz");
  artist("cr", "[credit: Someone]", "g");  // sorts first, has artwork and most albums
  for (const char* a : {"j1", "j2", "j3"}) album(a, "g", "cr");
  artist("bare", "Aaron", "g", false);
  artist("pic", "Zed", "g");
  EXPECT_EQ(page("g").extras.heroArtistId, "pic");

  // Without a listed artist that has artwork, the first child card that
  // has an artist fronts the page.
  genre("h", "Blues");
  artist("h-bare", "Aaron Two", "h", false);
  genre("hc1", "Alpha Blues");  // no artist of its own
  genre("hc2", "Beta Blues");
  rel("hc1", "h", "music.subgenre_of");
  rel("hc2", "h", "music.subgenre_of");
  artist("hc2-a", "Beta Player", "hc2");
  artist("hc2-cr", "[credit: X]", "hc2");
  album("hb1", "hc2", "hc2-cr");
  const GenrePage blues = page("h");
  EXPECT_EQ(blues.extras.heroArtistId, "hc2-a");
  ASSERT_EQ(blues.extras.subgenres.size(), 2u);
  EXPECT_EQ(blues.extras.subgenres[0].artistId, "");
  EXPECT_EQ(blues.extras.subgenres[1].artistId, "hc2-a");
  EXPECT_EQ(blues.extras.subgenres[1].albumCount, 1);
}

// A child's top artist: album count in that child first, then popularity,
// then the smaller id; a child without albums counts 0.
TEST_F(GenrePagesTest, ChildTopArtistsRankAlbumsThenPopularityThenId) {
  genre("g", "Electronic");
  const struct {
    std::string child;
    std::vector<std::pair<std::string, int>> artists;  // id, albums in the child
    std::vector<std::string> popularity;               // attrs.popularity per artist
    std::string want;
    int64_t albums;
  } cases[] = {
      {"k1", {{"k1-x", 2}, {"k1-y", 1}}, {"10", "90"}, "k1-x", 3},
      {"k2", {{"k2-x", 1}, {"k2-z", 1}}, {"10", "\"90\""}, "k2-z", 2},
      {"k3", {{"k3-b", 1}, {"k3-a", 1}}, {"5", "5"}, "k3-a", 2},
      {"k4", {}, {}, "", 0},
  };
  for (const auto& c : cases) {
    genre(c.child, "Child " + c.child);
    rel(c.child, "g", "music.subgenre_of");
    for (std::size_t i = 0; i < c.artists.size(); ++i) {
      const auto& [id, n] = c.artists[i];
      artist(id, "Name " + id, c.child, true, R"({"popularity":)" + c.popularity[i] + "}");
      for (int k = 0; k < n; ++k) album(fmt::format("{}-al{}", id, k), c.child, id);
    }
  }
  // An album of the child whose artist has no edge to the child: counted
  // for the child, never its artist.
  artist("stray", "Stray", "", true, R"({"popularity":1000})");
  album("k1-stray-al", "k1", "stray");
  // An album by k4's would-be artist in another genre gives it no count.
  const GenrePage p = page("g");
  ASSERT_EQ(p.extras.subgenres.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.child);
    EXPECT_EQ(p.extras.subgenres[i].id, c.child);
    EXPECT_EQ(p.extras.subgenres[i].artistId, c.want);
    EXPECT_EQ(p.extras.subgenres[i].albumCount, c.albums + (c.child == "k1" ? 1 : 0));
  }
  EXPECT_EQ(p.extras.heroArtistId, "k1-x");
}

// A genre of another mode lists nothing: only music relationships are read.
TEST_F(GenrePagesTest, OtherModeGenreListsNoRelatedEntities) {
  entity("tg", "tv.genre", "Drama");
  entity("ep", "tv.episode", "Pilot");
  rel("ep", "tg", "tv.in_genre");
  const GenrePage p = page("tg");
  EXPECT_EQ(p.detail.entity.type, "tv.genre");
  EXPECT_TRUE(p.detail.incoming.empty());
  EXPECT_TRUE(p.detail.relationships.empty());
  EXPECT_EQ(p.extras.albumTotal, 0);
  EXPECT_EQ(p.extras.artistTotal, 0);
}

// The card rows: parent, direct albums and a top artist whose plays of the
// listening kinds (not skips) add to its popularity.
TEST_F(GenrePagesTest, CardDataRowsCarryParentAlbumsAndTopArtist) {
  genre("rock", "Rock");
  genre("indie", "Indie Rock");
  rel("indie", "rock", "music.subgenre_of");
  genre("empty", "Polka");
  entity("tvg", "tv.genre", "Drama");
  album("r1", "rock");
  album("r2", "rock");
  album("i1", "indie");
  entity("trk", "music.track", "Song");
  rel("trk", "rock", "music.genre");
  // Equal album counts (none) in rock: popularity 5 against 3 plus plays.
  artist("pop5", "Five", "rock", true, R"({"popularity":5})");
  artist("played", "Played", "rock", true, R"({"popularity":3})");
  for (const char* t : {"skip", "skip", "skip", "pause"}) play("played", t);
  artist("cred", "[credit: Y]", "rock", true, R"({"popularity":100})");
  artist("nopic", "No Picture", "rock", false, R"({"popularity":100})");

  auto rows = cardRows();
  ASSERT_EQ(rows.size(), 3u);  // music genres only
  EXPECT_EQ(rows["rock"], (MusicGenreCardRow{"rock", "Rock", "", 2, "pop5"}));
  EXPECT_EQ(rows["indie"], (MusicGenreCardRow{"indie", "Indie Rock", "rock", 1, ""}));
  EXPECT_EQ(rows["empty"], (MusicGenreCardRow{"empty", "Polka", "", 0, ""}));

  play("played", "play");  // 3 + 3 > 5
  EXPECT_EQ(cardRows()["rock"].artistId, "played");
}

TEST_F(GenrePagesTest, ApplyGenreDescriptionsByExactCanonicalName) {
  genre("g1", "Rock");
  genre("g2", "Jazz");
  entity("tv", "tv.genre", "Rock");
  entity("ar", "music.artist", "Jazz");
  exec("UPDATE entities SET description='old' WHERE id='g2'");
  const std::map<std::string, std::string> texts = {
      {"Rock", "Loud guitars."}, {"Jazz", "Swing."}, {"jazz", "lower"}, {"Polka", "none"}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    exec("UPDATE entities SET updated_at='2000-01-01T00:00:00Z'");
    auto n = store().genrePages().ApplyGenreDescriptions(ctx(), texts);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(rows("SELECT id, COALESCE(description,'') FROM entities ORDER BY id"),
              (std::vector<std::string>{"ar|", "g1|Loud guitars.", "g2|Swing.", "tv|"}));
    // The update time is written even when the text was there already.
    EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE updated_at<>'2000-01-01T00:00:00Z'"), "2");
  }
  auto none = store().genrePages().ApplyGenreDescriptions(ctx(), {{"Polka", "x"}});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);

  // A failing statement undoes every change.
  const base::Context failing = sql::WithStatementFault(ctx(), [](std::string_view q) {
    return q.find("UPDATE entities") != std::string_view::npos &&
                   q.find("description") != std::string_view::npos
               ? base::Error::New("disk I/O error")
               : base::Error();
  });
  auto failed = store().genrePages().ApplyGenreDescriptions(failing, {{"Rock", "new"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(one("SELECT description FROM entities WHERE id='g1'"), "Loud guitars.");
}

// Only the music genres without a description take their text; a second
// call finds none to describe.
TEST_F(GenrePagesTest, FillGenreDescriptionsLeavesDescribedGenresAlone) {
  genre("g1", "Rock");
  genre("g2", "Jazz");
  genre("g3", "Polka");
  entity("tv", "tv.genre", "Rock");
  exec("UPDATE entities SET description='kept' WHERE id='g2'");
  const std::map<std::string, std::string> texts = {{"Rock", "Loud."}, {"Jazz", "Swing."}};
  auto n = store().genrePages().FillGenreDescriptions(ctx(), texts);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(rows("SELECT id, COALESCE(description,'') FROM entities ORDER BY id"),
            (std::vector<std::string>{"g1|Loud.", "g2|kept", "g3|", "tv|"}));
  n = store().genrePages().FillGenreDescriptions(ctx(), texts);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
}

// The hero and child card reads are best effort: their failure leaves the
// figures empty and the page still answers.
TEST_F(GenrePagesTest, FailedHeroAndCardReadsLeaveFiguresEmpty) {
  genre("g", "Soul");
  genre("c", "Neo-Soul");
  rel("c", "g", "music.subgenre_of");
  artist("a", "Singer", "g");
  artist("ca", "Child Singer", "c");
  album("al", "c", "ca");
  const base::Context failing = sql::WithStatementFault(ctx(), [](std::string_view q) {
    return q.find("json_each(?1) j") != std::string_view::npos ? base::Error::New("busy")
                                                               : base::Error();
  });
  auto p = store().genrePages().GenreDetail(failing, "g", "");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->extras.heroArtistId, "");
  ASSERT_EQ((*p)->extras.subgenres.size(), 1u);
  EXPECT_EQ((*p)->extras.subgenres[0], (GenreSubgenreCard{"c", "Neo-Soul", "", 0}));
  // Without the fault the same page has them.
  const GenrePage whole = page("g");
  EXPECT_EQ(whole.extras.heroArtistId, "a");
  EXPECT_EQ(whole.extras.subgenres[0], (GenreSubgenreCard{"c", "Neo-Soul", "ca", 1}));
}

TEST_F(GenrePagesTest, ExtrasJSON) {
  GenreDetailExtras e{.albumTotal = 3, .artistTotal = 1};
  EXPECT_EQ(base::ToJSON(e), R"({"albumTotal":3,"artistTotal":1})");
  e.heroArtistId = "h";
  e.subgenres = {{"c", "Child", "", 0}, {"d", "Dub", "a", 2}};
  EXPECT_EQ(base::ToJSON(e), R"({"albumTotal":3,"artistTotal":1,"heroArtistId":"h","subgenres":[)"
                             R"({"id":"c","name":"Child","albumCount":0},)"
                             R"({"id":"d","name":"Dub","artistId":"a","albumCount":2}]})");
}

// Every statement seeks the rows it is about: none scans the entities,
// relationships, artwork or play events, and the statements of one page
// (or of a list of genres) never walk every edge of a type; only the card
// data, which answers for the whole catalogue, walks the genre edges.
TEST_F(GenrePagesTest, StatementsSeekTheirRowsInsteadOfScanning) {
  genre("g", "Rock");
  genre("c", "Indie");
  genre("p", "Pop/Rock");
  rel("c", "g", "music.subgenre_of");
  rel("g", "p", "music.subgenre_of");
  artist("a", "Artist", "g");
  artist("ca", "Child Artist", "c");
  album("al", "g", "a");
  album("cal", "c", "ca");
  play("a", "play");

  std::vector<std::string> statements;
  const base::Context recording = sql::WithStatementFault(ctx(), [&](std::string_view text) {
    if (!text.starts_with("BEGIN")) statements.emplace_back(text);
    return base::Error();
  });
  auto& genres = store().genrePages();
  ASSERT_TRUE(genres.GenreDetail(recording, "g", ""));
  ASSERT_TRUE(genres.GenreAlbums(recording, {"g", "c"}));
  ASSERT_TRUE(genres.EntityType(recording, "g"));
  ASSERT_TRUE(genres.ApplyGenreDescriptions(recording, {{"Rock", "r"}}));
  // The page's eleven, the albums, the type and one description.
  const std::size_t bounded = statements.size();
  EXPECT_EQ(bounded, 14u);
  ASSERT_TRUE(genres.MusicGenreCardData(recording));
  EXPECT_EQ(statements.size(), bounded + 3);

  // A whole-table pass over a table the catalogue grows with.
  const std::regex scan(
      R"((^|\n)SCAN (e|r|g|a|o|b|ag|w|p|x|f|sel|entities|relationships)( |\n|$))");
  // Every edge of one type: an index searched on its type alone.
  const std::regex byTypeAlone(R"(SEARCH \w+ USING (COVERING )?INDEX idx_rel_\w+ \(rel_type=\?\))");
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const std::string& q = statements[i];
    auto planned = QueryPlanUnbound(ctx(), db(), q);
    ASSERT_TRUE(planned) << planned.error().message() << "\n" << q;
    const std::string& plan = *planned;
    EXPECT_FALSE(std::regex_search(plan, scan)) << q << "\n" << plan;
    if (i < bounded) EXPECT_FALSE(std::regex_search(plan, byTypeAlone)) << q << "\n" << plan;
  }
}

}  // namespace
}  // namespace orvane::graph
