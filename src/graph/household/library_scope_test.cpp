/*
 * Fills a test catalogue with entities, files and relationships, then checks in which libraries an
 * entity is found to live. Most tests go through libsOf, which takes the answer of
 * EntityLibraryIDs and holds two other forms of the same rule against it: the test appended to a
 * statement and VisibleEntityIDs. A path changed in one form alone therefore fails here. Rows have
 * to be in place before libsOf is called, since it reads the database at once. The remaining tests
 * count statements, read query plans for the use of indexes, and compare the forms over a
 * generated catalogue.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "graph/household/household_rows.h"
#include "graph/household/household_test_fixture.h"
#include "graph/household/library_scope.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

using Libs = std::set<std::string>;

// The helpers that ask library by library try lib1, lib2 and lib3 only, so a file placed in a
// library of another name would make their answers differ from the lookup's.
class LibraryScopeTest : public HouseholdFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, because exec needs the database it prepares.
    HouseholdFixture::SetUp();
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('lib3','Shows','tv','tv','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  }

  // An entity with one file of the given status in library.
  void withFile(const std::string& id, const std::string& library,
                const std::string& type = "music.track", const std::string& status = "scanned") {
    // The link comes last, as it joins two rows that have to exist. The file id is derived from
    // the entity id, t1 giving f-t1, so a second call for the same id would repeat both ids.
    entity(id, type, id);
    file("f-" + id, status, library);
    link("f-" + id, id);
  }

  // The libraries of id by the lookup; the in-statement test of every
  // library must agree with it.
  Libs libsOf(const std::string& id) {
    auto res = hh().EntityLibraryIDs(ctx(), {id});
    EXPECT_TRUE(res) << res.error().message();
    // An empty set is a valid answer, for an entity that lives nowhere. A failed lookup or an
    // absent key returns a marker that equals no library instead, so it cannot pass for that
    // answer.
    if (!res || !res->contains(id)) return {"<no entry>"};
    EXPECT_EQ(filteredLibsOf(id), res->at(id)) << "the in-statement test disagrees";
    EXPECT_EQ(visibleLibsOf(id), res->at(id)) << "the visibility test disagrees";
    return res->at(id);
  }
  // The libraries among lib1..lib3 whose scope test keeps the entity row.
  Libs filteredLibsOf(const std::string& id) {
    Libs out;
    for (const char* lib : {"lib1", "lib2", "lib3"}) {
      // The id is bound first because q already holds one placeholder. The appended test numbers
      // its own after it: id is ?1, "elsewhere" ?2 and lib ?3.
      sql::Args args = {id};
      std::string q = "SELECT COUNT(*) FROM entities WHERE entities.id=?";
      // No test puts a file in "elsewhere", so it adds nothing to the answer; it makes the test
      // run with a list of two libraries and find the match in second place.
      appendLibraryScopeTest(LibraryScope::Libraries({"elsewhere", lib}), "entities.id", q, args);
      // A query that fails leaves -1, which the check below treats as not kept, in addition to the
      // reported error.
      int64_t n = -1;
      base::Error err = db().QueryRow(ctx(), q, args, [&](const sql::Row& row) {
        n = row.Int(0);
        return base::Error();
      });
      EXPECT_FALSE(err) << err.message();
      if (n > 0) out.insert(lib);
    }
    return out;
  }

  // The libraries among lib1..lib3 in which VisibleEntityIDs finds id.
  Libs visibleLibsOf(const std::string& id) {
    Libs out;
    for (const char* lib : {"lib1", "lib2", "lib3"}) {
      // One library is asked at a time, beside the same idle "elsewhere", so that the answers add
      // up to a set that can be compared with the lookup's.
      auto res = hh().VisibleEntityIDs(ctx(), {id}, {{"elsewhere", true}, {lib, true}});
      EXPECT_TRUE(res) << res.error().message();
      if (res && res->contains(id)) out.insert(lib);
    }
    return out;
  }

  // The count runs on through a test, so one that has already queried has to compare with an
  // earlier reading, not with zero.
  int64_t statements() { return hh().libraryScopeStatementsForTest(); }

  // The detail lines of the statement's query plan.
  std::vector<std::string> planOf(const std::string& q, const sql::Args& args) {
    std::vector<std::string> plan;
    base::Error err = db().Query(ctx(), "EXPLAIN QUERY PLAN " + q, args, [&](const sql::Row& row) {
      // EXPLAIN QUERY PLAN returns four columns, and the last, at index 3, is the readable text
      // such as "SEARCH sc_f USING INDEX ...".
      plan.push_back(row.Text(3));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return plan;
  }
};

// Blank ids are dropped after trimming, and when none is left the lookup answers without running a
// statement.
TEST_F(LibraryScopeTest, InputsAreTrimmedAndDeduplicated) {
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{" ", "", "\t"}}) {
    auto res = hh().EntityLibraryIDs(ctx(), ids);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->empty());
  }
  EXPECT_EQ(statements(), 0);

  withFile("t1", "lib1");
  // Five inputs shrink to two keys: three spellings of t1 become one, the empty one goes, and
  // "unknown" keeps an entry with an empty set although no such entity exists.
  auto res = hh().EntityLibraryIDs(ctx(), {" t1", "t1 ", "", "unknown", "t1"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(*res, (std::map<std::string, Libs>{{"t1", {"lib1"}}, {"unknown", {}}}));
  EXPECT_EQ(statements(), 1);
}

TEST_F(LibraryScopeTest, OneStatementPerFiveHundredIDs) {
  std::vector<std::string> ids;
  // 1001 ids make batches of 500, 500 and 1, hence three statements. The files sit on the first id
  // of each batch in input order, so a batch whose rows were lost or overwritten would show.
  for (int i = 0; i < 1001; ++i) ids.push_back("id-" + std::to_string(i));
  withFile("id-0", "lib1");
  withFile("id-500", "lib2");
  withFile("id-1000", "lib3");
  auto res = hh().EntityLibraryIDs(ctx(), ids);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(statements(), 3);
  EXPECT_EQ(res->size(), 1001u);
  EXPECT_EQ(res->at("id-0"), Libs{"lib1"});
  EXPECT_EQ(res->at("id-500"), Libs{"lib2"});
  EXPECT_EQ(res->at("id-1000"), Libs{"lib3"});
  // This id has no entity row, yet it is present in the answer; at() would throw if it were not.
  EXPECT_EQ(res->at("id-999"), Libs{});
}

TEST_F(LibraryScopeTest, AFailedStatementKeepsWhatWasFilled) {
  auto cancelled = base::WithCancel(ctx());
  // Cancelling before the call makes the statement itself fail, after the ids have been taken in.
  cancelled.cancel();
  std::map<std::string, Libs> out;
  base::Error err = hh().EntityLibraryIDs(cancelled.ctx, {"a", "b"}, out);
  EXPECT_TRUE(err);
  // The form with an out parameter has already given each id an empty set when the statement
  // fails, so a caller finds its keys even then. The form below returns the error and no map.
  EXPECT_EQ(out, (std::map<std::string, Libs>{{"a", {}}, {"b", {}}}));
  auto res = hh().EntityLibraryIDs(cancelled.ctx, {"a"});
  EXPECT_FALSE(res);
}

TEST_F(LibraryScopeTest, OnlyMissingAndFailedFilesHide) {
  struct Case {
    std::string status;
    Libs want;
  };
  const std::vector<Case> cases = {{"scanned", {"lib1"}},
                                   {"pending", {"lib1"}},
                                   {"metadata_pending", {"lib1"}},
                                   {"missing", {}},
                                   {"error", {}}};
  // Each status gets an entity of its own, such as t-pending, so that a present file from an
  // earlier case cannot make a later one visible.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    withFile("t-" + c.status, "lib1", "music.track", c.status);
    EXPECT_EQ(libsOf("t-" + c.status), c.want);
  }
}

TEST_F(LibraryScopeTest, AlbumLivesWhereItsTracksLive) {
  entity("al", "music.album", "Album");
  withFile("t1", "lib1");
  withFile("t2", "lib2");
  withFile("t3", "lib3", "music.track", "missing");
  // The album is tied to its tracks in both directions, from the album by music.has_track and from
  // the track by music.on, and both must count. The track t3 is linked just as well, but its file
  // is missing, so lib3 stays out.
  rel("al", "t1", "music.has_track");
  rel("t2", "al", "music.on");
  rel("al", "t3", "music.has_track");
  EXPECT_EQ(libsOf("al"), (Libs{"lib1", "lib2"}));
}

TEST_F(LibraryScopeTest, ArtistReachesTracksOnlyThroughScannedCredits) {
  entity("ar", "music.artist", "Artist");
  withFile("byScan", "lib1");
  withFile("byOther", "lib2");
  withFile("noRole", "lib3");
  // The last two arguments are the role and the source of the credit. The three tracks lie in
  // different libraries, so the answer tells which credit was followed: a source other than "scan"
  // or an empty role is not.
  rel("byScan", "ar", "music.by", "track_artist", "scan");
  rel("byOther", "ar", "music.by", "track_artist", "musicbrainz");
  rel("noRole", "ar", "music.by", "", "scan");
  EXPECT_EQ(libsOf("ar"), Libs{"lib1"});

  entity("albumArtist", "music.artist", "Album Artist");
  entity("al", "music.album", "Album");
  entity("al2", "music.album", "Album 2");
  withFile("onAlbum", "lib2");
  withFile("onAlbum2", "lib3");
  // The same rule one step further away: the artist is credited on the album, and the album leads
  // to the track. The scanned credit brings lib2, while the one from another source leaves lib3
  // unreached.
  rel("al", "albumArtist", "music.by", "album_artist", "scan");
  rel("al", "onAlbum", "music.has_track");
  rel("al2", "albumArtist", "music.by", "album_artist", "discogs");
  rel("al2", "onAlbum2", "music.has_track");
  EXPECT_EQ(libsOf("albumArtist"), Libs{"lib2"});

  // A non-artist root gains nothing through the artist paths.
  entity("notArtist", "music.composer", "Someone");
  withFile("t9", "lib1");
  // This credit has the same role and source as byScan above; only the root's type differs, so the
  // type alone closes the path.
  rel("t9", "notArtist", "music.by", "track_artist", "scan");
  EXPECT_EQ(libsOf("notArtist"), Libs{});
}

TEST_F(LibraryScopeTest, VariousArtistsReachNothing) {
  struct Case {
    std::string canonical, attrs;
    bool reaches;
  };
  // A name in the attributes decides alone when it is there, even an empty one: "various Artists "
  // with an empty name still reaches its tracks. Without it the canonical name decides. The
  // comparison ignores case and surrounding white space, tabs included, but wants the whole name,
  // so "Various Artist" is an ordinary artist.
  const std::vector<Case> cases = {
      {"Various Artists", "{}", false},
      {"VARIOUS ARTISTS", "{}", false},
      {"  various artists\t", "{}", false},
      {"VA Collective", R"({"name":" Various artists "})", false},
      {"Various Artists (1)", R"({"name":"Someone Else"})", true},
      {"various Artists ", R"({"name":""})", true},
      {"Various Artist", "{}", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canonical + " " + c.attrs);
    // The case number keeps the graphs apart: case 0 uses va0, al0, tt0 and at0. The track credit
    // leads to lib1 and the album credit to lib2, so an artist that reaches nothing has both paths
    // closed.
    const std::string ar = "va" + std::to_string(n), al = "al" + std::to_string(n),
                      t1 = "tt" + std::to_string(n), t2 = "at" + std::to_string(n);
    ++n;
    entity(ar, "music.artist", c.canonical, c.attrs);
    entity(al, "music.album", "Album " + ar);
    withFile(t1, "lib1");
    withFile(t2, "lib2");
    rel(t1, ar, "music.by", "track_artist", "scan");
    rel(al, ar, "music.by", "album_artist", "scan");
    rel(al, t2, "music.has_track");
    EXPECT_EQ(libsOf(ar), c.reaches ? (Libs{"lib1", "lib2"}) : Libs{});
  }
}

TEST_F(LibraryScopeTest, MappedAlbumsCountThroughTheirCanonical) {
  entity("artist", "music.artist", "Artist");
  entity("onlyOnSource", "music.artist", "Source Only");
  entity("src", "music.album", "Album (source)");
  entity("canon", "music.album", "Album");
  withFile("srcTrack", "lib1");
  withFile("canonTrack", "lib2");
  rel("src", "srcTrack", "music.has_track");
  rel("canon", "canonTrack", "music.has_track");
  rel("src", "artist", "music.by", "album_artist", "scan");
  rel("canon", "artist", "music.by", "album_artist", "scan");
  // This artist has no credit except on the album that is mapped below, which shows whether such a
  // credit is dropped or carried over to the canonical album.
  rel("src", "onlyOnSource", "music.by", "album_artist", "scan");
  exec(
      "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
      "VALUES('src','canon','music.album','x')");
  // The canonical album brings its own tracks and those of its sources; the
  // mapped source album credits no one.
  EXPECT_EQ(libsOf("artist"), (Libs{"lib1", "lib2"}));
  EXPECT_EQ(libsOf("onlyOnSource"), Libs{});
  // The albums themselves still live where their tracks live.
  EXPECT_EQ(libsOf("src"), Libs{"lib1"});
}

TEST_F(LibraryScopeTest, ShowsThroughTheirSeasons) {
  // Only the episode has a file. The season and the director reach it in one step, the show in two
  // by way of the season, and the actor, network and genre in three by way of show and season.
  entity("show", "tv.show", "Show");
  entity("season", "tv.season", "Season 1");
  withFile("ep", "lib3", "tv.episode");
  rel("season", "show", "tv.in_show");
  rel("ep", "season", "tv.in_season");
  entity("actor", "tv.person", "Actor");
  entity("network", "tv.network", "Network");
  entity("genre", "tv.genre", "Drama");
  entity("director", "tv.person", "Director");
  rel("actor", "show", "tv.acted_in");
  rel("network", "show", "tv.aired_on");
  rel("show", "genre", "tv.in_genre");
  rel("director", "ep", "tv.directed");
  for (const char* id : {"show", "season", "actor", "network", "genre", "director"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(libsOf(id), Libs{"lib3"});
  }
}

// One case per kind of path: R is the root, T the target with a file, M a
// middle entity; edges are (from, to, type).
TEST_F(LibraryScopeTest, EveryPathShape) {
  struct Edge {
    std::string from, to, type;
  };
  struct Case {
    std::vector<Edge> edges;
    bool reaches;
  };
  // A chain is followed from R whatever way its edges point: in the fourth case the walk goes back
  // from R to M, then forward to T. The cases expected to fail show that a step fits only its own
  // direction, that types are compared with case, and that steps of different paths cannot be
  // combined, as with movies.in_genre followed by music.has_track.
  const std::vector<Case> cases = {
      {{{"R", "T", "music.composed"}}, true},
      {{{"R", "M", "music.composed"}, {"M", "T", "music.has_track"}}, true},
      {{{"T", "R", "music.genre"}}, true},
      {{{"M", "R", "music.released_by"}, {"M", "T", "music.has_track"}}, true},
      {{{"M", "R", "music.mood"}, {"M", "T", "music.has_track"}}, true},
      {{{"R", "T", "movies.cinematography"}}, true},
      {{{"T", "R", "movies.in_collection"}}, true},
      {{{"R", "T", "tv.wrote"}}, true},
      {{{"T", "R", "games.in_franchise"}}, true},
      {{{"R", "T", "games.credit"}}, true},
      {{{"T", "R", "comics.story_arc"}}, true},
      {{{"R", "T", "comics.cover_art"}}, true},
      {{{"R", "T", "comics.published_by"}}, true},
      {{{"R", "M", "comics.published_by"}, {"T", "M", "comics.in_series"}}, true},
      {{{"R", "T", "audiobooks.narrated"}}, true},
      {{{"T", "R", "audiobooks.in_year"}}, true},
      {{{"T", "R", "podcasts.in_year"}}, true},
      {{{"R", "M", "podcasts.hosts"}, {"T", "M", "podcasts.in_podcast"}}, true},
      {{{"M", "R", "podcasts.in_network"}, {"T", "M", "podcasts.in_podcast"}}, true},
      // Types outside the walk, the wrong direction and longer chains lead
      // nowhere.
      {{{"R", "T", "music.featured"}}, false},
      {{{"T", "R", "music.has_track"}}, false},
      {{{"R", "T", "music.on"}}, false},
      {{{"R", "T", "Music.has_track"}}, false},
      {{{"M", "R", "movies.in_genre"}, {"M", "T", "music.has_track"}}, false},
      {{{"R", "M", "music.has_track"}, {"M", "T", "music.has_track"}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The prefix separates the cases within one database, so the first uses c0-R, c0-M and c0-T. M
    // is created even where no edge uses it.
    const std::string p = "c" + std::to_string(n++) + "-";
    std::string trace;
    for (const Edge& e : c.edges) trace += e.from + "-" + e.type + "->" + e.to + " ";
    SCOPED_TRACE(trace);
    // The invented entity types show that these paths depend on the type of the relationship and
    // not on that of the entities.
    entity(p + "R", "x.root", p + "R");
    entity(p + "M", "x.middle", p + "M");
    withFile(p + "T", "lib2", "x.target");
    for (const Edge& e : c.edges) rel(p + e.from, p + e.to, e.type);
    EXPECT_EQ(libsOf(p + "R"), c.reaches ? Libs{"lib2"} : Libs{});
  }
}

TEST_F(LibraryScopeTest, VisibleEntityIDsAndEntityInLibraries) {
  withFile("t1", "lib1");
  withFile("t2", "lib2");
  entity("nowhere", "music.artist", "Nobody");
  // The padded " t1" is expected back as "t1": the answer holds trimmed ids, not the caller's
  // spelling.
  const std::vector<std::string> ids = {" t1", "t2", "nowhere"};

  struct Case {
    std::string name;
    AllowedLibraries allowed;
    std::set<std::string> want;
  };
  // A library mapped to false counts the same as one left out, and a library that holds nothing,
  // like "other", does no harm.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"false only", {{"lib1", false}}, {}},
      {"lib1", {{"lib1", true}, {"lib2", false}}, {"t1"}},
      {"both", {{"lib1", true}, {"lib2", true}, {"other", true}}, {"t1", "t2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = hh().VisibleEntityIDs(ctx(), ids, c.allowed);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(*res, c.want);
  }

  // The next three calls cannot keep anything, having no ids, a blank id or no allowed library,
  // and each must answer without a statement. The count is read first because the cases above have
  // already run some.
  const int64_t before = statements();
  auto none = hh().VisibleEntityIDs(ctx(), {}, {{"lib1", true}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto blank = hh().EntityInLibraries(ctx(), "  ", {{"lib1", true}});
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  auto noAllowed = hh().EntityInLibraries(ctx(), "t1", {});
  ASSERT_TRUE(noAllowed);
  EXPECT_FALSE(*noAllowed);
  EXPECT_EQ(statements(), before);

  auto in = hh().EntityInLibraries(ctx(), " t1 ", {{"lib1", true}});
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_TRUE(*in);
  // The entity lives in lib1, which is listed but with false, so being a key of the map is not
  // enough.
  auto out = hh().EntityInLibraries(ctx(), "t1", {{"lib2", true}, {"lib1", false}});
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
}

TEST_F(LibraryScopeTest, StatementSeeksThroughTheIndexes) {
  // The text is built for three ids, so three values have to be bound even though only its plan is
  // read.
  const std::vector<std::string> plan =
      planOf(household_internal::libraryScopeSQL(3), {"a", "b", "c"});
  std::string all;
  for (const std::string& line : plan) all += line + "\n";
  SCOPED_TRACE(all);
  int relSearches = 0;
  for (const std::string& line : plan) {
    // The root set and the pairs it reaches are the only scans; every step
    // along relationships, file links and files is sought from an entity.
    if (line.rfind("SCAN ", 0) == 0) {
      const bool allowed = line == "SCAN r" || line == "SCAN a" || line == "SCAN roots" ||
                           line == "SCAN pr" || line.find("CONSTANT ROWS") != std::string::npos;
      EXPECT_TRUE(allowed) << line;
    }
    // The second name is the index SQLite makes by itself for a unique or primary key of the
    // table; a search through it is held to the same rule.
    if (line.find("INDEX idx_rel_") != std::string::npos ||
        line.find("INDEX sqlite_autoindex_relationships") != std::string::npos) {
      ++relSearches;
      // The text also matches a longer column name ending in entity_id, so an index led from
      // either end of a relationship passes, while one used without an entity does not.
      EXPECT_NE(line.find("entity_id=?"), std::string::npos) << line;
    }
  }
  // Without a lower bound the test would pass on a plan in which no line matched the names above,
  // as after a renaming of the indexes.
  EXPECT_GE(relSearches, 20);
  EXPECT_NE(all.find("idx_fe_entity"), std::string::npos);
}

// A list page within some libraries: the outer rows come from the page's
// own read, and every step of the in-statement test is sought by entity or
// file id, never scanned.
TEST_F(LibraryScopeTest, InStatementTestSeeksThroughTheIndexes) {
  sql::Args args = {"music.album"};
  std::string q = "SELECT id FROM entities WHERE entities.type=?";
  appendLibraryScopeTest(LibraryScope::Libraries({"lib1", "lib2"}), "entities.id", q, args);
  q += " ORDER BY entities.sort_name COLLATE NOCASE, entities.id LIMIT ? OFFSET ?";
  // Limit and offset are added after the scope's values because their placeholders follow it in
  // the text: the type is ?1, the libraries ?2 and ?3, the limit ?4 and the offset ?5.
  args.emplace_back(50);
  args.emplace_back(0);
  const std::vector<std::string> plan = planOf(q, args);
  std::string all;
  for (const std::string& line : plan) all += line + "\n";
  SCOPED_TRACE(all);
  int searches = 0;
  for (const std::string& line : plan) {
    // The prefix of the aliases tells the steps of the scope test from the outer read of entities,
    // which may scan or sort as it likes here.
    if (line.find(" sc_") == std::string::npos) continue;
    EXPECT_EQ(line.rfind("SEARCH ", 0), 0u) << line;
    ++searches;
  }
  // Guards against an empty pass: if the aliases changed, the loop would skip each line and check
  // nothing.
  EXPECT_GE(searches, 40);
  EXPECT_NE(all.find("idx_fe_entity"), std::string::npos);
  EXPECT_NE(all.find("SEARCH sc_f USING INDEX sqlite_autoindex_files_1 (id=?)"), std::string::npos);
}

// Over a generated catalogue of every walked shape, VisibleEntityIDs keeps
// exactly the entities whose libraries, as EntityLibraryIDs lists them,
// meet the allowed ones, whatever the batch and the allowed set.
TEST_F(LibraryScopeTest, VisibilityAgreesWithTheLibrariesOnAGeneratedCatalogue) {
  const char* const types[] = {"music.has_track", "music.on",      "music.genre",
                               "music.released_by", "music.composed", "tv.in_season",
                               "tv.in_show",       "movies.acted_in", "music.featured"};
  const char* const libs[] = {"lib1", "lib2", "lib3"};
  // A fixed seed gives the same sequence of numbers on each run, so a disagreement can be
  // reproduced.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    // Unsigned arithmetic wraps at 32 bits, which is the modulus of this generator. Its lowest
    // bits repeat after short periods, so the result is taken from the bits above the eighth.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  constexpr int kEntities = 1200;
  std::vector<std::string> ids;
  for (int i = 0; i < kEntities; ++i) {
    const std::string id = "g" + std::to_string(i);
    ids.push_back(id);
    // About one entity in six is an artist, and each seventh carries the Various Artists name, so
    // some artists have their credits closed to them.
    const bool artist = next(6) == 0;
    entity(id, artist ? "music.artist" : "x.thing", id,
           i % 7 == 0 ? R"({"name":" Various artists "})" : "{}");
    // About a third of the entities get a file of their own, and roughly one in eight of those is
    // missing; the rest can be visible only through relationships.
    if (next(3) == 0) {
      const std::string f = "gf" + std::to_string(i);
      file(f, next(8) == 0 ? "missing" : "scanned", libs[next(3)]);
      link(f, id);
    }
  }
  // Two edges per entity on average, with ends drawn freely, so chains, loops and edges from an
  // entity to itself can occur. About a quarter become scanned credits; the others take a drawn
  // type, among them music.featured, which leads nowhere.
  for (int i = 0; i < 2 * kEntities; ++i) {
    const std::string from = ids[next(kEntities)];
    const std::string to = ids[next(kEntities)];
    const std::string type = types[next(std::size(types))];
    if (next(4) == 0) {
      rel(from, to, "music.by", next(2) ? "track_artist" : "album_artist", "scan");
    } else {
      rel(from, to, type);
    }
  }

  auto libraries = hh().EntityLibraryIDs(ctx(), ids);
  ASSERT_TRUE(libraries) << libraries.error().message();
  const std::vector<AllowedLibraries> allowedSets = {
      {{"lib1", true}}, {{"lib2", true}, {"lib1", false}}, {{"lib1", true}, {"lib3", true}}};
  for (const AllowedLibraries& allowed : allowedSets) {
    // The expected set is worked out from the listed libraries alone: an id belongs in it when at
    // least one of its libraries is mapped to true.
    std::set<std::string> want;
    for (const auto& [id, set] : *libraries) {
      for (const std::string& lib : set) {
        if (auto it = allowed.find(lib); it != allowed.end() && it->second) want.insert(id);
      }
    }
    auto got = hh().VisibleEntityIDs(ctx(), ids, allowed);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
    // Both bounds are needed for the comparison to mean something: two empty answers, or two that
    // keep the whole catalogue, would agree whatever the rule.
    EXPECT_GT(want.size(), 0u);
    EXPECT_LT(want.size(), ids.size());
  }
}

}  // namespace
}  // namespace orvane::graph
