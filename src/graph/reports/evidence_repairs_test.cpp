// The one-shot evidence repairs: each changes what it should once, and a
// second run finds its marker and changes nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/reads_test_fixture.h"
#include "graph/reports/reports.h"

namespace orvane::graph {
namespace {

// The helpers write rows directly with SQL, so a test can set up states such as odd provider
// spellings or locks without going through the store's own methods.
class EvidenceRepairsTest : public ReadsFixture {
 protected:
  // The row id is the entity followed by the provider, so one entity can have one row per provider
  // spelling here; inserting the same pair again works only after the first row is gone.
  void ident(const std::string& entity, const std::string& provider, const std::string& value) {
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?,?,?,?)",
         {entity + provider, entity, provider, value});
  }
  // The source is part of the id, which lets one test add the same claim from two sources.
  void claim(const std::string& entity, const std::string& provider, const std::string& value,
             const std::string& source = "external_ids") {
    exec(
        "INSERT INTO identity_claims(id,provider,external_id,entity_id,source,created_at,"
        "updated_at) VALUES(?,?,?,?,?,'t','t')",
        {entity + provider + source, provider, value, entity, source});
  }
  // The source is stored exactly as given, which the title test uses to check a padded,
  // capitalised " Manual ".
  void lock(const std::string& entity, const std::string& source) {
    exec("INSERT INTO identity_locks(entity_id,source,locked_at) VALUES(?,?,'t')",
         {entity, source});
  }
  // A show with one season holding the episodes.
  void show(const std::vector<std::string>& episodes) {
    entity("show", "tv.show", "Show");
    entity("season", "tv.season", "Season 1");
    // Links run from child to parent: season to show here, episode to season below. The repair
    // joins the same two steps to get from an episode to its show.
    rel("season", "show", "tv.in_show");
    for (const auto& e : episodes) {
      entity(e, "tv.episode", "Episode " + e);
      rel(e, "season", "tv.in_season");
    }
  }
  std::string marker(std::string_view key) {
    return one("SELECT value FROM meta WHERE key=?", {key});
  }
};

TEST_F(EvidenceRepairsTest, EpisodesLoseIdentifiersInheritedFromTheirShow) {
  // Each episode stands for one case: an inherited identifier, one of its own, an equal value
  // under another provider, and a lock with nothing or with something left to support it.
  show({"inherited", "own", "crossed", "locked-only", "locked-other"});
  ident("show", "imdb", "tt100");
  ident("show", "tvdb", "555");
  ident("inherited", "imdb", "tt100");
  claim("inherited", "imdb.title", "tt100");
  claim("inherited", "imdb.title", "tt100", "nfo");  // every source of the family goes
  ident("own", "imdb", "tt200");
  claim("own", "imdb.title", "tt200");
  ident("crossed", "tmdb", "555");  // a tmdb value equal to the show's tvdb value
  ident("locked-only", "imdb", "tt100");
  lock("locked-only", "external_id");
  // The capital letters check that providers are compared without case; the show has this value
  // under 'imdb'.
  ident("locked-other", "IMDb", "tt100");
  // Not a value of the show, so it survives and keeps the lock below alive.
  ident("locked-other", "tvdb", "9");
  lock("locked-other", "external_id");

  auto r = store().reports().RepairTVEpisodeParentExternalIDs(ctx());
  ASSERT_TRUE(r) << r.error().message();
  // One each from inherited, locked-only and locked-other.
  EXPECT_EQ(r->identifiers, 3);
  // Both belong to inherited, one per source; the claim of own stays.
  EXPECT_EQ(r->claims, 2);
  EXPECT_EQ(r->episodeIds, (std::vector<std::string>{"inherited", "locked-only", "locked-other"}));
  EXPECT_EQ(rows("SELECT entity_id,provider,external_id FROM external_ids ORDER BY entity_id,"
                 "provider"),
            (std::vector<std::string>{"crossed|tmdb|555", "locked-other|tvdb|9", "own|imdb|tt200",
                                      "show|imdb|tt100", "show|tvdb|555"}));
  EXPECT_EQ(rows("SELECT entity_id FROM identity_claims"), std::vector<std::string>{"own"});
  EXPECT_EQ(rows("SELECT entity_id FROM identity_locks"), std::vector<std::string>{"locked-other"});
  EXPECT_EQ(marker(kTVEpisodeParentIdentityRepairMarker), "1");

  // The marker makes a second run inert.
  ident("inherited", "imdb", "tt100");
  r = store().reports().RepairTVEpisodeParentExternalIDs(ctx());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->identifiers, 0);
  EXPECT_TRUE(r->episodeIds.empty());
  // The row put back above is still there, although it would match if the repair ran again.
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids WHERE entity_id='inherited'"), "1");
}

TEST_F(EvidenceRepairsTest, EpisodeTitlesArePromotedOrCleaned) {
  // An empty lockSource means no lock row. Expected outcome: e1 is cleaned, e2 loses its title, e4
  // and e7 are promoted, and e3, e5, e6 and e8 stay as they are.
  const struct {
    std::string id;
    std::string attrs;
    std::string lockSource;
    std::string want;  // attrs afterwards
  } cases[] = {
      {"e1", R"({"title":"The.Long.Night.1080p.WEB-DL.x264-GROUP"})", "",
       R"({"scanTitle":"The Long Night"})"},
      {"e2", R"({"title":"1080p","n":1})", "", R"({"n":1})"},
      {"e3", R"({"title":"The Storm Breaks"})", "", R"({"title":"The Storm Breaks"})"},
      {"e4", R"({"title":"Clean Title","imdbTitle":"Official Title"})", "",
       R"({"title":"Official Title","imdbTitle":"Official Title"})"},
      {"e5", R"({"title":"Clean Title","imdbTitle":"Official Title"})", " Manual ",
       R"({"title":"Clean Title","imdbTitle":"Official Title"})"},
      {"e6", R"({"title":"Pilot [1080p]"})", "nfo", R"({"title":"Pilot [1080p]"})"},
      {"e7", R"({"imdbTitle":"Only IMDb"})", "external_id",
       R"({"imdbTitle":"Only IMDb","title":"Only IMDb"})"},
      {"e8", R"({"title":" Same ","imdbTitle":"Same"})", "",
       R"({"title":" Same ","imdbTitle":"Same"})"},
  };
  for (const auto& c : cases) {
    entity(c.id, "tv.episode", c.id, c.attrs);
    if (!c.lockSource.empty()) lock(c.id, c.lockSource);
  }
  // Has the same kind of noise in its title but is not a TV episode, so the repair must pass over
  // it.
  entity("film", "movies.movie", "Film", R"({"title":"Film.1080p"})");

  auto r = store().reports().RepairTVEpisodeTitles(ctx());
  ASSERT_TRUE(r) << r.error().message();
  // These are e4 and e7; the 'external_id' lock on e7 does not hold its promotion back.
  EXPECT_EQ(r->promotions, 2);
  EXPECT_EQ(r->cleaned, 1);
  EXPECT_EQ(r->technicalRemovals, 1);
  // The promoted e4 and e7 are absent, because only cleaned and removed titles are listed.
  EXPECT_EQ(r->episodeIds, (std::vector<std::string>{"e1", "e2"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Compared through SQLite's JSON so spacing does not matter.
    EXPECT_EQ(one("SELECT json(attrs)=json(?) FROM entities WHERE id=?", {c.want, c.id}), "1")
        << one("SELECT attrs FROM entities WHERE id=?", {c.id});
  }
  EXPECT_EQ(one("SELECT attrs FROM entities WHERE id='film'"), R"({"title":"Film.1080p"})");
  // A UTC time with nine fractional digits has 30 characters: 19 up to the seconds, the point,
  // nine digits and the Z. The length proves a new stamp without knowing the time.
  EXPECT_EQ(one("SELECT length(updated_at) FROM entities WHERE id='e1'"), "30");
  // An untouched episode keeps the time it was created with.
  EXPECT_EQ(one("SELECT updated_at FROM entities WHERE id='e3'"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(marker(kTVEpisodeTitleRepairMarker), "1");

  // This title would be cleaned on a first run, so finding it unchanged afterwards shows that the
  // marker stopped the second one.
  exec(R"(UPDATE entities SET attrs='{"title":"Again.1080p"}' WHERE id='e3')");
  r = store().reports().RepairTVEpisodeTitles(ctx());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cleaned, 0);
  EXPECT_EQ(one("SELECT attrs FROM entities WHERE id='e3'"), R"({"title":"Again.1080p"})");
}

TEST_F(EvidenceRepairsTest, OrphanedProbeAndEnrichmentRowsGo) {
  file("live");
  file("gone");
  entity("kept", "movies.movie", "Kept");
  exec(
      "INSERT INTO file_chapters(id,file_id,chapter_index,start_ms) VALUES"
      "('c-live','live',0,0),('c-gone','gone',0,0)");
  exec(
      "INSERT INTO file_streams(id,file_id,stream_index,stream_type) VALUES"
      "('s-live','live',0,'audio'),('s-gone','gone',0,'audio')");
  exec("INSERT INTO entity_enrich(entity_id,source) VALUES('kept','tmdb')");
  {
    // Rows left behind by a catalogue that did not enforce its references.
    auto conn = db().Acquire(ctx());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec(ctx(), "PRAGMA foreign_keys=OFF"));
    ASSERT_TRUE(conn->Exec(ctx(), "DELETE FROM files WHERE id='gone'"));
    // No entity "deleted" exists; two sources for it make two orphaned rows.
    ASSERT_TRUE(conn->Exec(ctx(),
                           "INSERT INTO entity_enrich(entity_id,source) "
                           "VALUES('deleted','tmdb'),('deleted','imdb')"));
    // Switched back on before the connection is given up at the end of the block, so that later
    // users of it have enforcement again.
    ASSERT_TRUE(conn->Exec(ctx(), "PRAGMA foreign_keys=ON"));
  }

  auto r = store().reports().RepairOrphanedEvidence(ctx());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->streams, 1);
  EXPECT_EQ(r->chapters, 1);
  // Counts rows, not entities: both belong to "deleted".
  EXPECT_EQ(r->enrichment, 2);
  EXPECT_EQ(rows("SELECT id FROM file_chapters"), std::vector<std::string>{"c-live"});
  EXPECT_EQ(rows("SELECT id FROM file_streams"), std::vector<std::string>{"s-live"});
  EXPECT_EQ(rows("SELECT entity_id FROM entity_enrich"), std::vector<std::string>{"kept"});
  EXPECT_EQ(marker(kOrphanedEvidenceRepairMarker), "1");

  r = store().reports().RepairOrphanedEvidence(ctx());
  ASSERT_TRUE(r);
  // The counts are non-zero only if rows were deleted, so a zero sum covers all three tables at
  // once.
  EXPECT_EQ(r->streams + r->chapters + r->enrichment, 0);
}

}  // namespace
}  // namespace orvane::graph
