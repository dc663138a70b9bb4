/*
 * Builds the SQL of the content predicates and of the content-target closure, runs it over one
 * small catalogue, and checks which entities come out as having content. SetUp writes that
 * catalogue before each test, and the tests themselves only read it. holds() evaluates the direct
 * predicate for a single entity, while contentRoots() runs the closure with every entity as a
 * root. The two answers differ for a number of entities, so each has its own table of expected
 * results. Many entities hang on the same few tracks, shows and films, so changing one row of the
 * catalogue can move several expectations at once.
 */
#include "graph/browse/content_predicates.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/browse_index_test_fixture.h"

namespace orvane::graph {
namespace {

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty: an empty one is found at every
// position and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// A small catalogue that has, for every family, entities that reach a live
// file and entities that only seem to.
class ContentPredicatesTest : public BrowseIndexFixture {
 protected:
  void SetUp() override {
    BrowseIndexFixture::SetUp();
    // A file per entity that owns one: f_<entity>.
    auto owned = [&](const std::string& id, const std::string& type, const std::string& status,
                     const std::string& role = "") {
      // The identifier doubles as the canonical name. The link is written last because it names
      // both the file and the entity.
      entity(id, type, id);
      file("f_" + id, status);
      link("f_" + id, id, role);
    };
    // Music: tracks by file status, albums, editions and artists.
    owned("trk_live", "music.track", "scanned");
    // Pending counts as live: the status test excludes only missing and error, so a file still
    // waiting for its scan gives its track content.
    owned("trk_pending", "music.track", "pending");
    owned("trk_missing", "music.track", "missing");
    owned("trk_error", "music.track", "error");
    owned("trk_merged", "music.track", "scanned");
    owned("trk_edition", "music.track", "scanned");
    owned("trk_surv", "music.track", "missing");
    entity("alb_ok", "music.album", "alb_ok");
    // The hub of the music rows: most artists, genres and the label below are tied to alb_ok, and
    // trk_live is its only track. Another status for that one file would turn many expected
    // results to false.
    rel("alb_ok", "trk_live", "music.has_track");
    entity("alb_missing", "music.album", "alb_missing");
    rel("alb_missing", "trk_missing", "music.has_track");
    rel("alb_missing", "trk_error", "music.has_track");
    // An album with a live file of its own but no track. The direct predicate looks at tracks and
    // rejects it; the closure accepts the file.
    owned("alb_ownfile", "music.album", "scanned");
    entity("alb_merged", "music.album", "alb_merged");
    rel("alb_merged", "trk_merged", "music.has_track");
    // The merged album keeps its live track, so the merge alone makes its direct predicate false.
    // The closure still lists it.
    canonical("alb_merged", "alb_ok");
    // The survivor's own track is gone; its edition still plays.
    entity("alb_surv", "music.album", "alb_surv");
    rel("alb_surv", "trk_surv", "music.has_track");
    entity("alb_edition", "music.album", "alb_edition");
    rel("alb_edition", "trk_edition", "music.has_track");
    // Neither album passes the direct predicate: alb_surv has only a missing track, and
    // alb_edition is merged away. An artist credited on alb_surv still passes, because the artist
    // test also counts the tracks of editions merged into the credited album.
    canonical("alb_edition", "alb_surv");

    entity("art_aa", "music.artist", "Artist");
    rel("alb_ok", "art_aa", "music.by", "album_artist");
    entity("art_edition", "music.artist", "Edition Artist");
    rel("alb_surv", "art_edition", "music.by", "album_artist");
    // The surrounding spaces and mixed case check that the name is trimmed and compared without
    // regard to case.
    entity("art_va", "music.artist", "  various ARTISTS ");
    rel("alb_ok", "art_va", "music.by", "album_artist");
    // Here the canonical name is harmless and only the name attribute says Various Artists, so the
    // row is excluded only if the attribute is consulted before the canonical name.
    entity("art_va_attr", "music.artist", "VA Crew", R"({"name":" Various Artists"})");
    rel("alb_ok", "art_va_attr", "music.by", "album_artist");
    entity("art_track", "music.artist", "Track Artist");
    rel("trk_live", "art_track", "music.by", "track_artist");
    entity("art_composer", "music.artist", "Composer");
    // This edge runs from the artist to the track, the reverse of music.by, which runs from the
    // album or track to the artist.
    rel("art_composer", "trk_live", "music.composed");
    entity("art_manual", "music.artist", "Manual");
    // The same credit on the same album as art_aa has, apart from the last argument. That
    // difference alone must keep the artist out of both the predicate and the closure.
    rel("alb_ok", "art_manual", "music.by", "album_artist", "manual");
    entity("art_merged_only", "music.artist", "Merged Only");
    // The credit sits on the merged album only. It does not carry over to alb_ok, so the artist
    // has no content in either answer, even though the closure lists alb_merged itself.
    rel("alb_merged", "art_merged_only", "music.by", "album_artist");
    owned("art_ownfile", "music.artist", "scanned");

    // Genres: tagged tracks and albums, and a chain of subgenres.
    entity("gen_track", "music.genre", "gen_track");
    rel("trk_live", "gen_track", "music.genre");
    entity("gen_album", "music.genre", "gen_album");
    rel("alb_ok", "gen_album", "music.genre");
    entity("gen_missing", "music.genre", "gen_missing");
    // Tagged on a track and on an album, both without a live file, so that neither route to a
    // genre may let it through.
    rel("trk_missing", "gen_missing", "music.genre");
    rel("alb_missing", "gen_missing", "music.genre");
    chain("gen_deep", 3);  // gen_deep <- gen_deep1 <- gen_deep2 <- gen_deep3 (tagged)
    chain("gen_toodeep", 4);

    // Television.
    owned("ep_live", "tv.episode", "scanned");
    owned("ep_missing", "tv.episode", "missing");
    entity("season_live", "tv.season", "season_live");
    rel("ep_live", "season_live", "tv.in_season");
    entity("season_missing", "tv.season", "season_missing");
    rel("ep_missing", "season_missing", "tv.in_season");
    entity("show_live", "tv.show", "show_live");
    rel("season_live", "show_live", "tv.in_show");
    entity("show_missing", "tv.show", "show_missing");
    rel("season_missing", "show_missing", "tv.in_show");
    entity("tvact_show", "tv.actor", "tvact_show");
    rel("tvact_show", "show_live", "tv.acted_in");
    entity("tvact_season", "tv.actor", "tvact_season");
    // Credits on a season or an episode satisfy the direct predicate of an actor, but the closure
    // follows only those on a show. Each actor therefore gets a single credit, which keeps the
    // routes apart.
    rel("tvact_season", "season_live", "tv.acted_in");
    entity("tvact_episode", "tv.actor", "tvact_episode");
    rel("tvact_episode", "ep_live", "tv.acted_in");
    entity("tvact_none", "tv.actor", "tvact_none");
    rel("tvact_none", "show_missing", "tv.acted_in");
    rel("tvact_none", "ep_missing", "tv.acted_in");
    entity("tvnet", "tv.network", "tvnet");
    rel("tvnet", "show_live", "tv.aired_on");
    entity("tvyear", "tv.year", "tvyear");
    rel("ep_live", "tvyear", "tv.in_year");
    entity("tvgenre_show", "tv.genre", "tvgenre_show");
    rel("show_live", "tvgenre_show", "tv.in_genre");
    entity("tvgenre_episode", "tv.genre", "tvgenre_episode");
    // Tags on an episode and on a season, both live, count in neither answer; a television genre
    // gets content only from a show.
    rel("ep_live", "tvgenre_episode", "tv.in_genre");
    rel("season_live", "tvgenre_episode", "tv.in_genre");

    // Films: a playable film and one with only an extra.
    owned("mov_live", "movies.movie", "scanned", "primary");
    // Both films have a scanned file, so the role of the link is all that separates them.
    // Everything tied to mov_extra shows whether an extra counts for that type.
    owned("mov_extra", "movies.movie", "scanned", "extra:trailer");
    entity("dir_live", "movies.director", "dir_live");
    rel("dir_live", "mov_live", "movies.directed");
    entity("dir_extra", "movies.director", "dir_extra");
    rel("dir_extra", "mov_extra", "movies.directed");
    entity("act_live", "movies.actor", "act_live");
    rel("act_live", "mov_live", "movies.acted_in");
    entity("dec_extra", "movies.decade", "dec_extra");
    rel("mov_extra", "dec_extra", "movies.in_decade");
    entity("dec_live", "movies.decade", "dec_live");
    rel("mov_live", "dec_live", "movies.in_decade");
    entity("col_extra", "movies.collection", "col_extra");
    rel("mov_extra", "col_extra", "movies.in_collection");
    entity("mgen_extra", "movies.genre", "mgen_extra");
    rel("mov_extra", "mgen_extra", "movies.in_genre");

    // Games, comics, books and podcasts.
    owned("game_live", "games.game", "scanned");
    owned("game_error", "games.game", "error");
    owned("issue_live", "comics.issue", "scanned");
    entity("series_live", "comics.series", "series_live");
    rel("issue_live", "series_live", "comics.in_series");
    // A series with no issue at all, unlike show_missing and pod_missing, which do have episodes
    // but no live file behind them.
    entity("series_empty", "comics.series", "series_empty");
    owned("book_live", "audiobooks.book", "pending");
    owned("pep_live", "podcasts.episode", "scanned");
    owned("pep_missing", "podcasts.episode", "missing");
    entity("pod_live", "podcasts.podcast", "pod_live");
    rel("pep_live", "pod_live", "podcasts.in_podcast");
    entity("pod_missing", "podcasts.podcast", "pod_missing");
    rel("pep_missing", "pod_missing", "podcasts.in_podcast");

    // Types without a predicate, reached only through the closure.
    entity("label", "music.label", "label");
    rel("alb_ok", "label", "music.released_by");
    entity("platform", "games.platform", "platform");
    rel("game_live", "platform", "games.on_platform");
    entity("publisher", "comics.publisher", "publisher");
    // The publisher is the source of its edge, whereas the label above is the target of one. The
    // closure has to follow each relation in its own direction.
    rel("publisher", "series_live", "comics.published_by");
    entity("author", "audiobooks.author", "author");
    rel("author", "book_live", "audiobooks.wrote");
    entity("host", "podcasts.host", "host");
    rel("host", "pod_live", "podcasts.hosts");
    entity("host_missing", "podcasts.host", "host_missing");
    rel("host_missing", "pod_missing", "podcasts.hosts");
  }

  void canonical(const std::string& album, const std::string& into) {
    exec(
        "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
        "VALUES(?,?,'music.album','2024-01-01T00:00:00Z')",
        {album, into});
  }

  // A top-level genre with depth subgenres below it, one under the other;
  // only the deepest is on an album with a live track.
  void chain(const std::string& top, int depth) {
    entity(top, "music.genre", top);
    std::string parent = top;
    // With top gen_deep and depth 3 this creates gen_deep1, gen_deep2 and gen_deep3, each pointing
    // at the one before, and leaves parent at gen_deep3.
    for (int i = 1; i <= depth; ++i) {
      const std::string id = top + std::to_string(i);
      entity(id, "music.genre", id);
      rel(id, parent, "music.subgenre_of");
      parent = id;
    }
    // The tag goes on the last genre created, so the top is exactly depth steps away from it:
    // three steps are still found by the direct predicate, four are not. alb_ok must already exist
    // with its live track.
    rel("alb_ok", parent, "music.genre");
  }

  // Whether the predicate of the entity's type holds for it, written over
  // the outer table as "entities" or under the alias "e".
  bool holds(const std::string& id, bool aliased) {
    const std::string type = one("SELECT type FROM entities WHERE id=?", {id});
    ContentPredicate p = directContentPredicate(type);
    // An ASSERT macro cannot be used here because it returns without a value and this method
    // returns bool, so a type without a predicate is recorded as a failure and the query runs
    // regardless.
    EXPECT_TRUE(p.found) << type;
    std::string q =
        "SELECT COUNT(*) FROM entities WHERE entities.id=? AND entities.type=? AND (" + p.sql + ")";
    if (aliased) {
      // The dot keeps this off the table name after FROM, which the next replacement handles:
      // "FROM entities WHERE entities.id=?" ends as "FROM entities e WHERE e.id=?". A predicate
      // that spelled out "file_entities." would be mangled too, so it has to use an alias for that
      // table.
      replaceAll(q, "entities.", "e.");
      replaceAll(q, "FROM entities WHERE", "FROM entities e WHERE");
    }
    // Only the identifier and the type are bound, so the predicate must bring no placeholders of
    // its own.
    return one(q, {id, type}) == "1";
  }

  std::set<std::string> contentRoots() {
    // The final SELECT has no ORDER BY, so the rows go into a set and no test depends on their
    // order.
    auto r = rows(libraryContentRootsCTE("SELECT id FROM entities") +
                  "\nSELECT id FROM content_entities");
    return {r.begin(), r.end()};
  }
};

TEST_F(ContentPredicatesTest, PredicateOfEachFamily) {
  struct Case {
    std::string id;
    bool want;
  };
  const std::vector<Case> cases = {
      // Own files: any status but missing and error counts.
      {"trk_live", true},
      {"trk_pending", true},
      {"trk_missing", false},
      {"trk_error", false},
      {"game_live", true},
      {"game_error", false},
      {"issue_live", true},
      {"book_live", true},
      {"pep_live", true},
      {"pep_missing", false},
      {"ep_live", true},
      {"ep_missing", false},
      // Albums: through their own tracks, never merged away.
      {"alb_ok", true},
      {"alb_missing", false},
      {"alb_ownfile", false},
      {"alb_merged", false},
      {"alb_surv", false},
      {"alb_edition", false},
      // Artists: scan album-artist credits on surviving albums only.
      {"art_aa", true},
      {"art_edition", true},
      {"art_va", false},
      {"art_va_attr", false},
      {"art_track", false},
      {"art_composer", false},
      {"art_manual", false},
      {"art_merged_only", false},
      {"art_ownfile", false},
      // Genres: top level only, down to three levels of subgenres.
      {"gen_track", true},
      {"gen_album", true},
      {"gen_missing", false},
      {"gen_deep", true},
      {"gen_deep1", false},
      {"gen_deep3", false},
      {"gen_toodeep", false},
      {"gen_toodeep4", false},
      // Containers.
      {"season_live", true},
      {"season_missing", false},
      {"show_live", true},
      {"show_missing", false},
      {"series_live", true},
      {"series_empty", false},
      {"pod_live", true},
      {"pod_missing", false},
      // Television people and dimensions.
      {"tvact_show", true},
      {"tvact_season", true},
      {"tvact_episode", true},
      {"tvact_none", false},
      {"tvnet", true},
      {"tvyear", true},
      {"tvgenre_show", true},
      {"tvgenre_episode", false},
      // Films: extras do not count except for genres.
      {"mov_live", true},
      {"mov_extra", false},
      {"dir_live", true},
      {"dir_extra", false},
      {"act_live", true},
      {"dec_live", true},
      {"dec_extra", false},
      {"col_extra", false},
      {"mgen_extra", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Both spellings must give the same answer; a failure of the second alone points to a
    // reference to the tested row that the alias replacement missed or damaged.
    EXPECT_EQ(holds(c.id, false), c.want);
    EXPECT_EQ(holds(c.id, true), c.want) << "with the outer alias e";
  }
}

TEST_F(ContentPredicatesTest, TypesWithoutPredicateFallBack) {
  // Known types without a predicate and a type that does not exist get the same answer, so a
  // caller needs to check only found before turning to the closure.
  for (std::string_view type :
       {"music.composer", "music.label", "games.platform", "comics.publisher", "audiobooks.author",
        "podcasts.host", "no.such", ""}) {
    SCOPED_TRACE(type);
    ContentPredicate p = directContentPredicate(type);
    EXPECT_FALSE(p.found);
    EXPECT_EQ(p.sql, "");
  }
}

TEST_F(ContentPredicatesTest, ContentRootsOfTheClosure) {
  // One run answers every case below, since the closure takes all entities as roots.
  const std::set<std::string> roots = contentRoots();
  struct Case {
    std::string id;
    bool want;
  };
  const std::vector<Case> cases = {
      // Wider than the predicates: own files of any role, merged albums,
      // track-artist and composer credits.
      {"trk_live", true},
      {"trk_missing", false},
      {"alb_ok", true},
      {"alb_merged", true},
      {"alb_ownfile", true},
      {"alb_missing", false},
      {"art_aa", true},
      {"art_edition", true},
      {"art_track", true},
      {"art_composer", true},
      {"art_ownfile", true},
      // Various Artists adds nothing through its credits.
      {"art_va", false},
      {"art_va_attr", false},
      {"art_manual", false},
      {"art_merged_only", false},
      {"gen_album", true},
      {"gen_deep", false},  // the closure does not walk subgenres
      {"gen_deep3", true},
      {"label", true},
      {"mov_extra", true},
      {"dir_extra", true},
      {"dec_extra", true},
      {"tvact_show", true},
      // Television credits reach episodes only through shows here.
      {"tvact_season", false},
      {"tvact_episode", false},
      {"tvact_none", false},
      {"tvgenre_show", true},
      {"tvgenre_episode", false},
      {"show_live", true},
      {"show_missing", false},
      {"platform", true},
      {"publisher", true},
      {"author", true},
      {"host", true},
      {"host_missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(roots.count(c.id) == 1, c.want);
  }
}

// The one-root test agrees with the closure on every entity of the fixture,
// whatever the outer table's alias.
TEST_F(ContentPredicatesTest, OneRootTestAgreesWithTheClosure) {
  const std::set<std::string> roots = contentRoots();
  // Some entities must lie outside the closure, or a root test that is true for every row would
  // pass unnoticed.
  ASSERT_GT(rows("SELECT id FROM entities").size(), roots.size());
  for (std::string_view alias : {"e", "x"}) {
    SCOPED_TRACE(alias);
    // The alias names the outer table and also forms the expression handed to the root test, for
    // example "e.id". An inner table of the same alias would capture that expression and change
    // the result, hence a run with each of two aliases.
    auto tested = rows(fmt::format("SELECT {0}.id FROM entities {0} WHERE {1}", alias,
                                   libraryContentRootTest(std::string(alias) + ".id")));
    EXPECT_EQ(std::set<std::string>(tested.begin(), tested.end()), roots);
  }
}

TEST_F(ContentPredicatesTest, ClosureKeepsRootQueryArgumentsFirst) {
  // The arguments are bound in the order type, excluded identifier, LIKE pattern. If the closure
  // put the root query's placeholders after the caller's, "art%" would land in the root query and
  // the list would come out different.
  auto r = rows(libraryContentRootsCTE("SELECT id FROM entities WHERE type=? AND id<>?") +
                    "\nSELECT id FROM content_entities WHERE id LIKE ? ORDER BY id",
                {"music.artist", "art_aa", "art%"});
  // art_aa has content but is excluded by the root query's second argument. The Various Artists
  // rows, art_manual and art_merged_only are roots here and drop out because they reach no live
  // file.
  EXPECT_EQ(r,
            (std::vector<std::string>{"art_composer", "art_edition", "art_ownfile", "art_track"}));
}

}  // namespace
}  // namespace orvane::graph
