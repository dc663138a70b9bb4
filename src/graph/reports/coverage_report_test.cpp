// The metadata coverage report on seeded catalogues: the base and
// browse-owned counts, the presentation tests per type, the content-reachable
// sets, the online queue scopes and the provider cache.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/reads_test_fixture.h"
#include "graph/reports/reports.h"

namespace orvane::graph {

// Gives the tests the variant of the report that includes the content-reachable counts. The public
// MetadataCoverage always passes false for that flag, so those counts could not be checked through
// it.
class ReportsTestPeer {
 public:
  static base::Result<CoverageReport> metadataCoverage(Store& s, const base::Context& ctx,
                                                       const std::vector<CoverageTarget>& targets,
                                                       bool includeContentReachable) {
    return s.reports().metadataCoverage(ctx, targets, includeContentReachable);
  }
};

namespace {

using ::testing::ElementsAre;
using Statuses = std::map<std::string, int64_t>;

// Seeds rows straight through SQL and reads them back through the public report. The helpers set
// up the two things the counts depend on beyond the entities themselves: the browse index and the
// enrichment verdicts.
class CoverageReportTest : public ReadsFixture {
 protected:
  // Makes the entity browse-owned (or not) whatever the index triggers did.
  void browse(const std::string& id) {
    // Replacing makes the call work whether or not the index already has the row. The values are
    // selected from entities, so the entity must be created first; for an unknown id nothing is
    // inserted and no error appears.
    exec(
        "INSERT OR REPLACE INTO hydrate_index(id,type,title,updated_at) "
        "SELECT id,type,canonical_name,'2024' FROM entities WHERE id=?",
        {id});
  }
  // Clears the index for all entities, not for one. Tests that need an exact browse-owned set call
  // this after creating their entities and then add the chosen ones with browse.
  void unbrowse() { exec("DELETE FROM hydrate_index"); }
  void enrich(const std::string& id, const std::string& source, const char* status) {
    // A null pointer is stored as SQL NULL and an empty string as an empty text, so a test can
    // choose between the two kinds of missing status.
    exec("INSERT INTO entity_enrich(entity_id,source,status) VALUES(?,?,?)",
         {id, source, status ? base::sqlite::Arg(std::string(status)) : base::sqlite::Arg()});
  }
  CoverageReport report(const std::vector<CoverageTarget>& targets) {
    auto r = store().reports().MetadataCoverage(ctx(), targets);
    // An ASSERT macro cannot be used in a function that returns a value, so a failure is recorded
    // here and an empty report handed back. Tests therefore assert the number of entries before
    // they index into them.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : CoverageReport{};
  }
};

// No entities must still give one entry per target, with zeros rather than NULL sums, and an empty
// status map.
TEST_F(CoverageReportTest, EmptyCatalogueGivesSixZeroEntries) {
  const CoverageReport r = report(CatalogCoverageTargets());
  ASSERT_EQ(r.entityTypes.size(), 6u);
  EXPECT_EQ(r.entityTypes[0].entityType, "music.artist");
  EXPECT_EQ(r.entityTypes[5].primaryArtworkKind, "thumbnail");
  for (const EntityTypeCoverage& e : r.entityTypes) {
    SCOPED_TRACE(e.entityType);
    // Counts cannot be negative, so a zero sum proves that each of the three totals is zero.
    EXPECT_EQ(e.base.total + e.browseOwned.total + e.presentation.total, 0);
    EXPECT_TRUE(e.base.registryEnrich.empty());
  }
  EXPECT_FALSE(r.contentReachableIncluded);
  EXPECT_EQ(r.enrichQueue.total, 0);
  EXPECT_EQ(r.providerCache.rows, 0);
  const std::string json = base::ToJSON(r);
  EXPECT_THAT(json, ::testing::HasSubstr(R"("onlineEnrichScopes":null)"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("providerBreakdown":null)"));
  EXPECT_THAT(json, ::testing::HasSubstr(
                        R"({"entityType":"music.artist","primaryArtworkKind":"photo","total":0,)"));
  // The first 17 characters reach exactly to the closing bracket, which shows that an empty list
  // of types is written as [] and not as null.
  EXPECT_EQ(base::ToJSON(CoverageReport{}).substr(0, 17), R"({"entityTypes":[])");
}

// Four films cover the edges of each base count, and two of them are put in the browse index so
// that both populations can be told apart.
TEST_F(CoverageReportTest, BaseAndBrowseOwnedCounts) {
  entity("m1", "movies.movie", "One");
  entity("m2", "movies.movie", "Two");
  entity("m3", "movies.movie", "Three");
  entity("m4", "movies.movie", "Four");
  // The two lengths lie on either side of the threshold: 50 characters must not count and 51 must,
  // so the expected number of descriptions is 1.
  exec("UPDATE entities SET description=? WHERE id='m1'", {std::string(50, 'x')});
  exec("UPDATE entities SET description=? WHERE id='m2'", {std::string(51, 'x')});
  // The poster of m1 is stored and of the primary kind, so it sets all three picture bits (7). The
  // backdrop of m2 sets only the first. That gives 2 with any picture, 1 with a primary one and 1
  // with a stored primary one.
  artwork("a1", "m1", "poster", "tmdb", "https://i/1.jpg", 0, 0, true);
  artwork("a2", "m2", "backdrop", "tmdb", "https://i/2.jpg");
  exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES('x1','m1','tmdb','1')");
  // The status of m1 is a known one and that of m2 is not, so they give ok and unknown. The wiki
  // verdict of m2 must neither add a second ok nor count the film twice. The empty status of m3
  // counts as an attempt but shows under no status. Only m4 has no verdict at all.
  enrich("m1", "registry", "ok");
  enrich("m2", "registry", "weird");
  enrich("m2", "wiki", "ok");
  enrich("m3", "registry", "");
  // The index is emptied first, so that m3 and m4 are certain to be outside it.
  unbrowse();
  browse("m1");
  browse("m2");

  const CoverageReport r = report({{"movies.movie", "poster"}});
  ASSERT_EQ(r.entityTypes.size(), 1u);
  const CoverageCounts& b = r.entityTypes[0].base;
  EXPECT_EQ(b.total, 4);
  EXPECT_EQ(b.withDescription, 1);
  EXPECT_EQ(b.withAnyArtwork, 2);
  EXPECT_EQ(b.withPrimaryArtwork, 1);
  EXPECT_EQ(b.withMaterializedPrimaryArtwork, 1);
  EXPECT_EQ(b.withExternalId, 1);
  EXPECT_EQ(b.neverAttempted, 1);
  EXPECT_EQ(b.registryEnrich, (Statuses{{"ok", 1}, {"unknown", 1}}));
  const CoverageCounts& o = r.entityTypes[0].browseOwned;
  EXPECT_EQ(o.total, 2);
  // The only film never attempted, m4, is not in the index, so the zero here shows that the weight
  // is applied to this sum too.
  EXPECT_EQ(o.neverAttempted, 0);
  EXPECT_EQ(o.withAnyArtwork, 2);
  EXPECT_EQ(o.registryEnrich, (Statuses{{"ok", 1}, {"unknown", 1}}));
  EXPECT_EQ(r.entityTypes[0].presentation.total, 4);
  EXPECT_EQ(r.entityTypes[0].browsePresentation.total, 2);
}

// Each case holds one entity, so every measure is 0 or 1 and can be compared with the expected
// flag directly.
TEST_F(CoverageReportTest, PresentationTestsPerType) {
  struct Case {
    std::string name;
    std::string type;
    std::string attrs;
    bool title, year, genres, people, context;
  };
  // The cases aim at the points where a first non-null member decides, where numbers arrive as
  // text, and where blank text or an empty array must not count. Films are expected to have
  // context throughout, as their type has no such test.
  const std::vector<Case> cases = {
      {"episode titled only by its name", "tv.episode", "{}", false, false, false, false, false},
      {"episode with title and numbers", "tv.episode",
       R"({"title":"Pilot","season":1,"episode":"2","air_date":"2001"})", true, true, false, false,
       true},
      {"episode number 0", "tv.episode", R"({"title":"P","season":1,"episode":0})", true, false,
       false, false, false},
      {"film with a name member", "movies.movie", R"({"name":"Film"})", true, false, false, false,
       true},
      {"film whose empty title decides", "movies.movie", R"({"title":""})", false, false, false,
       false, true},
      {"genres as text", "movies.movie", R"({"genres":"Drama","premiered":"x"})", true, true, true,
       false, true},
      {"genres as blank text", "movies.movie", R"({"genres":"  "})", true, false, false, false,
       true},
      {"genres as empty array", "movies.movie", R"({"genres":[],"cast":[]})", true, false, false,
       false, true},
      {"genres and cast arrays", "movies.movie", R"({"genres":["a"],"cast":[{"n":"b"}]})", true,
       false, true, true, true},
      {"album whose blank albumArtist decides", "music.album",
       R"({"albumArtist":"  ","artist":"X"})", true, false, false, false, false},
      {"album with only an artist", "music.album", R"({"artist":"X"})", true, false, false, false,
       true},
      {"track with artist", "music.track", R"({"artist":"X","credits":["c"]})", true, false, false,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous entity has to go, because the id e is used again and the total must be 1.
    exec("DELETE FROM entities");
    // The canonical name is always filled. A film without title members gets its title from it,
    // while an episode must not, which is what the first case checks.
    entity("e", c.type, "Canonical", c.attrs);
    const CoverageReport r = report({{c.type, "poster"}});
    ASSERT_EQ(r.entityTypes.size(), 1u);
    const PresentationCoverage& p = r.entityTypes[0].presentation;
    EXPECT_EQ(p.total, 1);
    EXPECT_EQ(p.withResolvedTitle, c.title);
    EXPECT_EQ(p.withYearOrDate, c.year);
    EXPECT_EQ(p.withGenres, c.genres);
    EXPECT_EQ(p.withPeople, c.people);
    EXPECT_EQ(p.withContext, c.context);
  }
}

// Two films and two artists differ only in the primary picture, so exactly one of each pair can be
// ready.
TEST_F(CoverageReportTest, DisplayReadyNeedsEachTypesConjunction) {
  entity("film", "movies.movie", "Film", R"({"title":"Film","year":2001})");
  entity("film2", "movies.movie", "Film 2", R"({"title":"Film 2","year":2001})");
  // With 60 characters both films pass the description test, which leaves the poster as the
  // deciding condition.
  exec("UPDATE entities SET description=? WHERE type='movies.movie'", {std::string(60, 'd')});
  artwork("p1", "film", "poster", "tmdb", "https://i/p.jpg");  // not stored: still counts
  // The artists have neither a year nor a description. That one is ready all the same shows that
  // those conditions apply to films and not to artists.
  entity("art", "music.artist", "Artist");
  entity("art2", "music.artist", "Artist 2");
  artwork("p2", "art", "photo", "scan", "file:///a.jpg");
  const CoverageReport r = report({{"movies.movie", "poster"}, {"music.artist", "photo"}});
  ASSERT_EQ(r.entityTypes.size(), 2u);
  EXPECT_EQ(r.entityTypes[0].presentation.displayReady, 1);
  EXPECT_EQ(r.entityTypes[1].presentation.displayReady, 1);
  EXPECT_EQ(r.entityTypes[1].presentation.withContext, 2);
}

TEST_F(CoverageReportTest, ContentReachableSetsFollowLiveFiles) {
  // A live track on album a1 by artist ar1, composed by c1; a1 is mapped to
  // its canonical album a3, whose album artist ar3 counts too; a dead track
  // and "Various Artists" do not count.
  entity("va", "music.artist", "Various Artists");
  // The album's artist is the entity named "Various Artists", which the name test must keep out
  // although the album itself is live.
  musicAlbum("a1", "va", {"t1"});
  entity("t2", "music.track", "t2");
  // The only file of t2 is missing, so its track artist link to ar3 must lead nowhere. The artist
  // ar3 can then be reached only through album a3.
  file("f-t2", "missing");
  link("f-t2", "t2");
  entity("a3", "music.album", "a3");
  entity("ar1", "music.artist", "ar1");
  entity("ar3", "music.artist", "ar3");
  entity("c1", "music.artist", "c1");
  rel("t1", "ar1", "music.by", "track_artist", "scan");
  rel("t2", "ar3", "music.by", "track_artist", "scan");
  rel("a3", "ar3", "music.by", "album_artist", "scan");
  rel("c1", "t1", "music.composed");
  // The mapping is the sole path from a1 to a3. Without it ar3 would drop out and the artist total
  // would be 2.
  exec(
      "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
      "VALUES('a1','a3','music.album','2024')");
  enrich("t1", "registry", "");

  auto r = ReportsTestPeer::metadataCoverage(store(), ctx(),
                                             {{"music.track", "cover"},
                                              {"music.album", "cover"},
                                              {"music.artist", "photo"},
                                              {"tv.show", "poster"}},
                                             true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->contentReachableIncluded);
  const auto& e = r->entityTypes;
  // Only t1 has a live file; t2 is in the catalogue but not in the set.
  EXPECT_EQ(e[0].contentReachable.total, 1);
  // An empty registry status counts as unknown here only.
  EXPECT_EQ(e[0].contentReachable.registryEnrich, (Statuses{{"unknown", 1}}));
  EXPECT_TRUE(e[0].base.registryEnrich.empty());
  // The one album is a1. The canonical album a3 has no live track of its own, and the map is
  // followed for artists, not for the album set.
  EXPECT_EQ(e[1].contentReachable.total, 1);
  EXPECT_EQ(e[2].contentReachable.total, 3);  // ar1, ar3, c1
  // A type outside music gets the empty set, so its total is zero whatever the catalogue holds.
  EXPECT_EQ(e[3].contentReachable.total, 0);
}

// Three queue rows and four provider rows are chosen so that totals and the named statuses do not
// add up, which shows that unlisted statuses are still counted in the totals.
TEST_F(CoverageReportTest, OnlineQueueScopesAndProviderCache) {
  entity("e1", "movies.movie", "e1");
  entity("e2", "movies.movie", "e2");
  entity("e3", "movies.movie", "e3");
  unbrowse();
  browse("e1");
  // Only e1 is in the index, so q1 falls into the browse scope and the other two into background.
  // The status odd matches none of the four counters.
  exec(
      "INSERT INTO online_enrich_queue(id,entity_id,payload_json,status,created_at,updated_at) "
      "VALUES('q1','e1','{}','pending','2024','2024'),('q2','e2','{}','running','2024','2024'),"
      "('q3','e3','{}','odd','2024','2024')");
  exec("INSERT INTO raw_payloads(id,source,request_key,fetched_at) VALUES('rp','tmdb','k','2024')");
  // The entity e1 has rows for two providers, which makes 4 rows but 3 entities. Both tmdb rows
  // are ok, yet only the first has capabilities, so tmdb ends with 2 rows, 3 attempts and 1
  // coverage result.
  exec(
      "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,status,"
      "capabilities,result_payload_id,attempted_at,attempts) VALUES"
      "('e1','tmdb','h','1','ok','facts','rp','2024',2),"
      "('e2','tmdb','h','1','ok','',NULL,'2024',1),"
      "('e1','imdb','h','1','not_found','',NULL,'2024',3),"
      "('e3','wiki','h','1','error','',NULL,'2024',1)");

  // With no targets the type list is empty, and the queue and cache figures must be filled all the
  // same.
  const CoverageReport r = report({});
  EXPECT_TRUE(r.entityTypes.empty());
  EXPECT_EQ(r.onlineEnrichQueue.total, 3);
  ASSERT_EQ(r.onlineEnrichScopes.size(), 2u);
  EXPECT_EQ(r.onlineEnrichScopes[0].scope, "browse");
  EXPECT_EQ(r.onlineEnrichScopes[0].progress.total, 1);
  EXPECT_EQ(r.onlineEnrichScopes[0].progress.pending, 1);
  EXPECT_EQ(r.onlineEnrichScopes[1].scope, "background");
  EXPECT_EQ(r.onlineEnrichScopes[1].progress.total, 2);
  EXPECT_EQ(r.onlineEnrichScopes[1].progress.running, 1);
  // Together with running 1 and total 2 this proves that the row with the odd status was counted
  // in the total alone.
  EXPECT_EQ(r.onlineEnrichScopes[1].progress.pending + r.onlineEnrichScopes[1].progress.failed +
                r.onlineEnrichScopes[1].progress.completed,
            0);

  const ProviderCacheStats& c = r.providerCache;
  EXPECT_EQ(c.rows, 4);
  EXPECT_EQ(c.entities, 3);
  EXPECT_EQ(c.ok, 2);
  EXPECT_EQ(c.notFound, 1);
  EXPECT_EQ(c.errors, 1);
  EXPECT_EQ(c.resultPayloads, 1);
  std::vector<std::string> breakdown;
  for (const auto& p : r.providerBreakdown) {
    breakdown.push_back(p.provider + "|" + std::to_string(p.rows) + "|" +
                        std::to_string(p.attempts) + "|" + std::to_string(p.coverageResults));
  }
  // The provider with two rows leads; imdb and wiki tie at one row each and are ordered by name,
  // although imdb has more attempts.
  EXPECT_THAT(breakdown, ElementsAre("tmdb|2|3|1", "imdb|1|3|0", "wiki|1|1|0"));
}

}  // namespace
}  // namespace orvane::graph
