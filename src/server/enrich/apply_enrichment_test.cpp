// Applying a merged result to a real catalogue inside real units of the
// apply writer: review state, identity lock, identifiers and the film title
// guard, recording spread, genre, mood, label, credit and place edges, the
// film merge, repetition and rollback.
#include "server/enrich/apply_enrichment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "genres/genre_editorial.h"
#include "genres/genre_taxonomy.h"
#include "graph/music/fingerprint_identity.h"
#include "server/enrich/apply_test_fixture.h"

namespace orvane::server::testing {

using pipeline::ApplyDeps;
using pipeline::applyEnrichmentTx;

namespace {

// Leaves entityId unset, since applyIdentifiers fills it in. The texts are kept as given, so a
// test can pass padded or mixed-case ones.
core::ExternalID resultID(std::string provider, std::string value) {
  return {.provider = std::move(provider), .externalId = std::move(value)};
}

// Walks through the combinations of review reason, identifiers and lock source that
// applyReviewAndLock tells apart. Each case has its own film, e1 to e5, so rows from one case
// cannot satisfy another.
TEST_F(ApplyTest, MatchReviewAndIdentityLock) {
  struct Case {
    std::string name;
    std::string needsReview;
    bool withId;
    std::string lockSource;
    bool reviewedBefore;
    std::string wantReview;  // the reason, or "<no row>"
    bool wantLock;
  };
  // The second case sets a reason and an identifier together: the identifier wins, so the old row
  // goes and the new reason is not written. The last one shows that a lock source alone is not
  // enough.
  const Case cases[] = {
      {"review without ids", "two candidates", false, "", false, "two candidates", false},
      {"ids clear a review", "two candidates", true, "", true, "<no row>", false},
      {"neither keeps a review", "", false, "", true, "old reason", false},
      {"lock with ids", "", true, "tmdb", false, "<no row>", true},
      {"lock without ids locks nothing", "", false, "tmdb", false, "<no row>", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "e" + std::to_string(++n);
    core::Entity e = add(id, "movies.movie", "Film " + id);
    // The row is inserted directly with its own text, so a kept flag can be told from one written
    // by the apply.
    if (c.reviewedBefore) {
      exec(
          "INSERT INTO match_reviews(entity_id,reason,created_at,updated_at) "
          "VALUES(?,'old reason','2024-01-01','2024-01-01')",
          {id});
    }
    enrich::Result r{.identityLockSource = c.lockSource, .needsReview = c.needsReview};
    // The value differs by case, 7e2 and 7e4, so that the films never share an identifier; a
    // shared one would bring in the title guard and the film merge.
    if (c.withId) r.externalIds = {resultID("tmdb", "7" + id)};
    // An Error is true when it holds a failure, so ASSERT_FALSE here and below means that the
    // apply succeeded.
    ASSERT_FALSE(apply(r, e));
    EXPECT_EQ(one("SELECT reason FROM match_reviews WHERE entity_id=?", {id}), c.wantReview);
    EXPECT_EQ(count("SELECT COUNT(*) FROM identity_locks WHERE entity_id=?", {id}),
              c.wantLock ? 1 : 0);
  }
}

// The holder already owns tt0001 and differs from the claimer in both title and year, so the claim
// must be refused. The tmdb value has no other holder and wikidata is not a guarded provider, so
// both of those must still be stored.
TEST_F(ApplyTest, TitleGuardRefusesAnIncompatibleFilmIdentifier) {
  add("holder", "movies.movie", "Lantern", R"({"year":1999})");
  addID("holder", "imdb", "tt0001");
  core::Entity film = add("claimer", "movies.movie", "Orchard (1979)", R"({"year":1979})");
  // The padding and mixed case check that the guard compares cleaned forms; a raw comparison would
  // find no holder and let the identifier through.
  const enrich::Result r{.externalIds = {resultID(" IMDb ", " tt0001\t"), resultID("tmdb", "555"),
                                         resultID("wikidata", "Q1")}};
  ASSERT_FALSE(apply(r, film));

  // Provider names are trimmed and lowered in the query, so a row stored under the raw " IMDb "
  // would be counted as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ids WHERE entity_id='claimer' AND "
                  "lower(trim(provider))='imdb'"),
            0);
  EXPECT_EQ(one("SELECT external_id FROM external_ids WHERE entity_id='claimer' AND "
                "provider='tmdb'"),
            "555");
  // The two are tmdb and wikidata: the refusal of the first identifier skips that one and does not
  // end the loop.
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ids WHERE entity_id='claimer'"), 2);
  const auto conflicts = events("entity_identity_conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_FALSE(conflicts[0].urgent);
  EXPECT_EQ(text(conflicts[0].fields, "entity"), "claimer");
  EXPECT_EQ(text(conflicts[0].fields, "type"), "movies.movie");
  // The event shows the cleaned provider and value, not the padded ones that were passed in.
  EXPECT_EQ(text(conflicts[0].fields, "provider"), "imdb");
  EXPECT_EQ(text(conflicts[0].fields, "external_id"), "tt0001");
  EXPECT_EQ(text(conflicts[0].fields, "source"), "title_guard");
  // Nothing merged: the holder is another film.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE id='holder'"), 1);
}

// The guard reads through the unit's transaction: an identifier written
// earlier in the same unit, not yet committed, already counts.
TEST_F(ApplyTest, TheGuardSeesTheUnitsEarlierWrites) {
  add("holder", "movies.movie", "Lantern", R"({"year":1999})");
  core::Entity film = add("claimer", "movies.movie", "Orchard", R"({"year":1979})");
  base::Error err = runWriterUnit([&](const base::Context& c, graph::ScanWriter& w) {
    // Written with the same writer just before the apply, so the holder has tt0009 only inside the
    // open transaction. A guard reading committed data would find no holder and accept the claim.
    if (base::Error e =
            w.AddExternalID({.entityId = "holder", .provider = "imdb", .externalId = "tt0009"})) {
      return e;
    }
    return applyEnrichmentTx(c, w, {.externalIds = {resultID("imdb", "tt0009")}}, film, deps());
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ids WHERE entity_id='claimer'"), 0);
  // The event proves that the guard answered no. A check that merely failed would also leave the
  // claimer without the identifier, but without an event.
  EXPECT_EQ(events("entity_identity_conflict").size(), 1u);
}

// Repeats the film conflict with tv.show entities. The guard is tied to the type movies.movie, so
// the identifier is stored although the titles and years differ, and two shows then hold tt0002.
TEST_F(ApplyTest, ShowsTakeImdbIdentifiersWithoutTheGuard) {
  add("holder", "tv.show", "Lantern", R"({"year":1999})");
  addID("holder", "imdb", "tt0002");
  core::Entity show = add("show", "tv.show", "Orchard", R"({"year":1979})");
  ASSERT_FALSE(apply({.externalIds = {resultID("imdb", "tt0002")}}, show));
  EXPECT_EQ(one("SELECT external_id FROM external_ids WHERE entity_id='show'"), "tt0002");
  EXPECT_TRUE(events("entity_identity_conflict").empty());
}

// Two films share an identifier with z-film, but only one fits it. Lantern of 2000 and The Lantern
// of 1999 count as the same film despite the article and the one-year gap, while Something Else
// keeps its own row although it shares tmdb 42.
TEST_F(ApplyTest, CompatibleFilmsSharingAnIdentifierAreMerged) {
  // The extra attribute exists only on this film, so finding it on z-film later shows that the
  // merge carried attributes over.
  add("a-dup", "movies.movie", "Lantern", R"({"year":2000,"extra":"kept"})");
  addID("a-dup", "imdb", "tt0003");
  add("b-other", "movies.movie", "Something Else", R"({"year":1999})");
  addID("b-other", "tmdb", "42");
  core::Entity film = add("z-film", "movies.movie", "The Lantern", R"({"year":1999})");
  addID("z-film", "tmdb", "42");  // its tmdb identifier does not pass the guard
  // The identifier that links z-film to a-dup is added by this very call, so the merge depends on
  // the reconciliation running after the identifiers are written.
  ASSERT_FALSE(apply({.externalIds = {resultID("imdb", "tt0003")}}, film));

  // The film being enriched survives although its id sorts after a-dup, so id order does not pick
  // the survivor.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE id='a-dup'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE id='b-other'"), 1);
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.extra') FROM entities WHERE id='z-film'"), "kept");
  const auto merges = events("entity_identity_merge");
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(text(merges[0].fields, "entity"), "z-film");
  // One film was merged: b-other is not counted, though it shares an identifier.
  EXPECT_EQ(text(merges[0].fields, "merged"), "1");
  EXPECT_EQ(text(merges[0].fields, "source"), "external_id");
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity_merge_journal WHERE survivor_entity_id='z-film'"),
            1);
}

TEST_F(ApplyTest, OnlyTheFirstUsableRecordingIsSpread) {
  core::Entity track = add("t1", "music.track", "Song");
  std::vector<std::string> asked;
  ApplyDeps d = deps();
  // The hook notes its arguments and claims two tracks without writing anything; t2 and t3 need
  // not exist.
  d.propagateRecordingIdentity =
      [&](const base::Context&, base::sqlite::Tx&, std::string_view trackId,
          std::string_view rid) -> base::Result<std::vector<std::string>> {
    asked.push_back(std::string(trackId) + "=" + std::string(rid));
    return std::vector<std::string>{"t2", "t3"};
  };
  // The first value is blank and is passed over, the second matches only after its provider name
  // is normalised, and the third is usable but comes too late.
  const enrich::Result r{.externalIds = {resultID("musicbrainz.recording", "  "),
                                         resultID("MusicBrainz.Recording", "rec-1"),
                                         resultID("musicbrainz.recording", "rec-2")}};
  ASSERT_FALSE(apply(r, track, d));
  // A single entry also shows that the hook was called once, not once for each recording.
  EXPECT_EQ(asked, std::vector<std::string>{"t1=rec-1"});
  const auto spread = events("music_fingerprint_identity_propagated");
  ASSERT_EQ(spread.size(), 1u);
  EXPECT_EQ(text(spread[0].fields, "source_track"), "t1");
  EXPECT_EQ(text(spread[0].fields, "recording_mbid"), "rec-1");
  // The number is the size of the list the hook returned, t2 and t3.
  EXPECT_EQ(text(spread[0].fields, "tracks"), "2");

  // A spread that reaches no track records nothing.
  asked.clear();
  // The recorded events pile up across applies, so the event of the first spread would still be
  // found without this.
  events_.clear();
  d.propagateRecordingIdentity = [&](const base::Context&, base::sqlite::Tx&, std::string_view,
                                     std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  ASSERT_FALSE(apply(r, track, d));
  EXPECT_TRUE(events("music_fingerprint_identity_propagated").empty());
}

// The Server's propagation: an enriched track's recording reaches the
// unidentified tracks sharing its fingerprint, in the same unit.
TEST_F(ApplyTest, AnEnrichedRecordingReachesItsFingerprintGroup) {
  // All three tracks get the same fingerprint text, so only their durations can separate them.
  const std::string rec = "33333333-3333-4333-8333-333333333333";
  core::Entity track = add("t1", "music.track", "Song");
  add("t2", "music.track", "Song (copy)");
  add("t3", "music.track", "Song (other length)");
  int n = 0;
  // Rounded to whole seconds, 240.5 and 241.49 both give 241, while 240.49 gives 240. The match is
  // therefore not by nearness: t3 is 0.01 seconds from t1 and stays out, t2 is 0.99 away and gets
  // the recording.
  for (const auto& [id, seconds] :
       std::vector<std::pair<std::string, double>>{{"t1", 240.5}, {"t2", 241.49}, {"t3", 240.49}}) {
    const std::string i = std::to_string(++n);
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,text_value,source,"
        "created_at) VALUES(?1,'entity',?2,'local.audio','chromaprint','AQADtEmUaEkSRZGk',"
        "'local.audio','t')",
        {"fp" + i, id});
    // The duration is a separate observation held in num_value, while the fingerprint above is in
    // text_value; a track needs both rows here.
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,num_value,source,"
        "created_at) VALUES(?1,'entity',?2,'local.audio','chromaprint_duration_sec',?3,"
        "'local.audio','t')",
        {"d" + i, id, seconds});
  }
  ApplyDeps d = deps();
  // Replaces the hook with the real function, which reads the observations through the unit's
  // transaction.
  d.propagateRecordingIdentity = graph::propagateMusicRecordingIdentityForTrackFingerprintTx;
  ASSERT_FALSE(apply({.externalIds = {resultID("musicbrainz.recording", rec)}}, track, d));
  EXPECT_EQ(one("SELECT external_id FROM external_ids WHERE entity_id='t2' AND "
                "provider='musicbrainz.recording'"),
            rec);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ids WHERE entity_id='t3'"), 0);
  const auto spread = events("music_fingerprint_identity_propagated");
  ASSERT_EQ(spread.size(), 1u);
  EXPECT_EQ(text(spread[0].fields, "source_track"), "t1");
  EXPECT_EQ(text(spread[0].fields, "recording_mbid"), rec);
  // Only t2 is counted; the source track is not part of the number.
  EXPECT_EQ(text(spread[0].fields, "tracks"), "1");
}

// The mode is cleared so that only the type prefix can trigger the call, and the result is empty,
// which shows that the signal does not depend on there being anything to apply.
TEST_F(ApplyTest, MusicFinalisationIsInvalidatedByModeOrTypePrefix) {
  core::Entity track = add("t1", "music.track", "Song");
  track.modeId.clear();
  ASSERT_FALSE(apply({}, track));
  EXPECT_EQ(invalidations_, 1);
  core::Entity film = add("f1", "movies.movie", "Film");
  ASSERT_FALSE(apply({}, film));
  // Still 1 after the film, so the second apply did not call the hook.
  EXPECT_EQ(invalidations_, 1);
}

// Four given names leave two edges: "Sci_Fi" and "sci fi" clean to the same Sci Fi, "80s" is
// dropped, and "drama" is written as Drama.
TEST_F(ApplyTest, GenreEdgesOfAFilmAndTheirRepetition) {
  core::Entity film = add("f1", "movies.movie", "Film");
  const enrich::Result r{.genres = {"Sci_Fi", "sci fi", "80s", "drama"}};
  ASSERT_FALSE(apply(r, film));
  // Each text starts with the genre's name and ends with the edge's source and confidence, the
  // form edgesFrom gives throughout these tests.
  EXPECT_EQ(edgesFrom("f1", "movies.in_genre"),
            (std::vector<std::string>{"Drama||enrich|0.85", "Sci Fi||enrich|0.85"}));
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.name') FROM entities WHERE type='movies.genre' "
                "AND canonical_name='Sci Fi'"),
            "Sci Fi");
  // Taken after the first apply. The second must leave both totals alone, which rules out a
  // doubled edge as well as a doubled genre node.
  const int64_t rows = count("SELECT COUNT(*) FROM relationships");
  const int64_t entities = count("SELECT COUNT(*) FROM entities");
  ASSERT_FALSE(apply(r, film));
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships"), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), entities);
}

// A taxonomy of four nodes: Trap (EDM) under EDM under Club/Dance under
// Electronic.
genres::GenreTaxonomy trapTaxonomy() {
  // The two functions divide the work: resolve turns a given name into a node or nothing, and
  // lineage lists a node with its ancestors up to the root.
  genres::GenreTaxonomy t;
  t.resolve = [](std::string_view name) -> std::optional<std::string> {
    // The alias "trap" lets a test tell a resolved name from one stored as given.
    if (name == "Trap (EDM)" || name == "trap") return std::string("Trap (EDM)");
    if (name == "EDM") return std::string("EDM");
    return std::nullopt;
  };
  t.lineage = [](std::string_view node) -> std::vector<std::string> {
    const std::vector<std::string> chain = {"Trap (EDM)", "EDM", "Club/Dance", "Electronic"};
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // Returns the rest of the chain from the node itself: EDM gives EDM, Club/Dance and
      // Electronic. A name outside the chain gives an empty list.
      if (chain[i] == node) return {chain.begin() + static_cast<std::ptrdiff_t>(i), chain.end()};
    }
    return {};
  };
  return t;
}

// Covers one alias, one unknown name, the parent chain, a repeated apply and an album that was
// linked beforehand.
TEST_F(ApplyTest, MusicGenresResolveToTaxonomyNodesWithTheirParentChain) {
  core::Entity album = add("a1", "music.album", "Album");
  ApplyDeps d = deps();
  d.genreTaxonomy = trapTaxonomy();
  const enrich::Result r{.genres = {"trap", "Unknown Genre"}};
  ASSERT_FALSE(apply(r, album, d));
  // The album links only to the resolved node; the ancestors are reached through the nodes' own
  // edges. "Unknown Genre" resolves to nothing and leaves no edge.
  EXPECT_EQ(edgesFrom("a1", "music.genre"), std::vector<std::string>{"Trap (EDM)||enrich|0.85"});
  // Follows music.subgenre_of from child to parent and adds the confidence, which is 1.0 for these
  // links against 0.85 for the album's genre edge.
  auto parentOf = [&](const std::string& name) {
    return one(
        "SELECT p.canonical_name||'|'||r.confidence FROM relationships r "
        "JOIN entities c ON c.id=r.from_entity_id JOIN entities p ON p.id=r.to_entity_id "
        "WHERE r.rel_type='music.subgenre_of' AND c.canonical_name=?",
        {name});
  };
  EXPECT_EQ(parentOf("Trap (EDM)"), "EDM|1.0");
  EXPECT_EQ(parentOf("EDM"), "Club/Dance|1.0");
  EXPECT_EQ(parentOf("Club/Dance"), "Electronic|1.0");
  // The four are the resolved node and its three ancestors, with none for the unknown name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.genre'"), 4);
  const int64_t rows = count("SELECT COUNT(*) FROM relationships");
  ASSERT_FALSE(apply(r, album, d));
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships"), rows);

  // An album that already links to the node by any edge of the kind gets
  // no parent chain from this call.
  core::Entity other = add("a2", "music.album", "Other");
  // Removes the chain but keeps the nodes, so any subgenre edge found later must come from the
  // next apply.
  exec("DELETE FROM relationships WHERE rel_type='music.subgenre_of'");
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
      "SELECT 'manual','a2',id,'music.genre','picked','user','2024-01-01' FROM entities "
      "WHERE type='music.genre' AND canonical_name='Trap (EDM)'");
  ASSERT_FALSE(apply(r, other, d));
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE rel_type='music.subgenre_of'"), 0);
  // Only the inserted edge remains: despite its different role and source, it keeps an enrich edge
  // to the same node from being added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE from_entity_id='a2'"), 1);
}

// On the real taxonomy: names resolve to their nodes, "Trap (EDM)"'s chain
// is written once, and each new genre node with an editorial text takes
// it, while a genre that already has a description keeps its own.
TEST_F(ApplyTest, RealTaxonomyNodesTakeTheirEditorialText) {
  core::Entity album = add("a1", "music.album", "Album");
  // This node exists before the apply with its own description, and "hip hop" resolves to it, so
  // the test can see whether an editorial text would replace it.
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,description,attrs,"
      "created_at,updated_at) VALUES('g-rap','music.genre','Rap','Rap','music','Own words','{}',"
      "'2024-01-01','2024-01-01')");
  const genres::MusicGenreTaxonomy taxonomy;
  ApplyDeps d = deps();
  d.genreTaxonomy = taxonomy.lookups();
  // Of the four names, "hip hop" becomes Rap, "hardcore rap" takes the node's spelling, and
  // "belgian" gives no edge.
  const enrich::Result r{.genres = {"hip hop", "Trap (EDM)", "hardcore rap", "belgian"}};
  ASSERT_FALSE(apply(r, album, d));
  EXPECT_EQ(edgesFrom("a1", "music.genre"),
            (std::vector<std::string>{"Hardcore Rap||enrich|0.85", "Rap||enrich|0.85",
                                      "Trap (EDM)||enrich|0.85"}));
  auto description = [&](const std::string& name) {
    return one(
        "SELECT COALESCE(description,'') FROM entities WHERE type='music.genre' AND "
        "canonical_name=?",
        {name});
  };
  for (const char* node : {"Trap (EDM)", "EDM", "Club/Dance", "Electronic"}) {
    SCOPED_TRACE(node);
    // The dereference relies on each of the four nodes having an editorial text.
    EXPECT_EQ(description(node), std::string(*genres::genreEditorialText(node)));
  }
  EXPECT_EQ(description("Hardcore Rap"), "");  // no editorial text
  EXPECT_EQ(description("Rap"), "Own words");
  // Six are Rap, Hardcore Rap and the four nodes of the Trap (EDM) chain; the Rap inserted above
  // is reused, not doubled.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.genre'"), 6);
  const int64_t subgenres =
      count("SELECT COUNT(*) FROM relationships WHERE rel_type='music.subgenre_of'");
  EXPECT_EQ(subgenres, 4);  // Trap (EDM)>EDM>Club/Dance>Electronic, Hardcore Rap>Rap
  ASSERT_FALSE(apply(r, album, d));
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE rel_type='music.subgenre_of'"),
            subgenres);
}

// Counts nodes rather than edges, so a genre created without a link would show up too.
TEST_F(ApplyTest, WithoutATaxonomyMusicGenresGetNoNode) {
  core::Entity album = add("a1", "music.album", "Album");
  ASSERT_FALSE(apply({.genres = {"Rock", "Jazz"}}, album));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.genre'"), 0);
}

TEST_F(ApplyTest, MoodAndOccasionEdges) {
  struct Case {
    std::string name;
    std::string type;
    std::string attrs;  // the result's attributes
    std::vector<std::string> wantMoods, wantOccasions;
  };
  // In the mixed list the number 3 is skipped, and the two spellings of Rainy Day become one edge.
  // The last two cases hold a valid list, so it is the entity's type that keeps the edges away.
  const Case cases[] = {
      {"a single text is no list", "music.track", R"({"mood":"Chill"})", {}, {}},
      {"texts of a mixed list",
       "music.track",
       R"({"mood":["Chill",3,"Rainy Day","rainy day"],"occasion":["Late Night"]})",
       {"chill||enrich|0.85", "rainy_day||enrich|0.85"},
       {"late_night||enrich|0.85"}},
      {"films get none", "movies.movie", R"({"mood":["Chill"]})", {}, {}},
      {"a mood node gets no mood", "music.mood", R"({"mood":["Chill"]})", {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(++n);
    core::Entity e = add(id, c.type, "Entity " + id);
    auto attrs = base::ParseJson(c.attrs);
    // Stops at a table text that does not parse; otherwise it could pass for a result without
    // attributes in the cases that expect no edges.
    ASSERT_TRUE(attrs);
    ASSERT_FALSE(apply({.attrs = attrs->get_object()}, e));
    EXPECT_EQ(edgesFrom(id, "music.mood"), c.wantMoods);
    EXPECT_EQ(edgesFrom(id, "music.occasion"), c.wantOccasions);
  }
  // Late Night is the only occasion that gets a node in this test, so the query has a single row
  // to read.
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.kind') FROM entities WHERE type='music.occasion'"),
            "occasion");
}

TEST_F(ApplyTest, LabelsLinkOnlyMusicEntities) {
  core::Entity film = add("f1", "movies.movie", "Film");
  ASSERT_FALSE(apply({.labels = {"Label One"}}, film));
  // Looks for the node and not just the edge: for a film the label must not be created at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.label'"), 0);
  core::Entity album = add("a1", "music.album", "Album");
  ASSERT_FALSE(apply({.labels = {"Label One", "Label Two"}}, album));
  EXPECT_EQ(edgesFrom("a1", "music.released_by"),
            (std::vector<std::string>{"Label One||enrich|0.85", "Label Two||enrich|0.85"}));
}

// A credit points from the person to the film, a related studio from the film to the studio. The
// two halves of the test therefore query opposite ends of the edge.
TEST_F(ApplyTest, CreditsAndRelatedEntitiesLinkInTheirDirection) {
  core::Entity film = add("f1", "movies.movie", "Film");
  // The padded role must still be recognised as Actor, and the character becomes the edge's role.
  // The second credit has a role without a relation here, so that person gets no entity.
  const enrich::Result r{.people = {{.name = " Jane Doe ", .role = " Actor ", .character = "Ann"},
                                    {.name = "Nobody", .role = "Director of Photography"}},
                         .related = {{.name = "Studio X",
                                      .entityType = "movies.studio",
                                      .relType = "movies.made_by",
                                      .source = "tmdb",
                                      .externalIds = {resultID("tmdb.company", "9")}}}};
  ASSERT_FALSE(apply(r, film));
  EXPECT_EQ(one("SELECT p.type||'|'||r.rel_type||'|'||r.role||'|'||r.source||'|'||r.confidence "
                "FROM relationships r JOIN entities p ON p.id=r.from_entity_id "
                "WHERE r.to_entity_id='f1'"),
            "movies.actor|movies.acted_in|Ann|enrich|0.85");
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE canonical_name='Nobody'"), 0);
  // The related entity keeps its own source, tmdb, where a credit's edge is marked enrich.
  EXPECT_EQ(edgesFrom("f1", "movies.made_by"), std::vector<std::string>{"Studio X||tmdb|0.85"});
  // The studio did not exist before, so its identifier was stored along with the new entity.
  EXPECT_EQ(one("SELECT x.external_id FROM external_ids x JOIN entities e ON e.id=x.entity_id "
                "WHERE e.canonical_name='Studio X'"),
            "9");
}

TEST_F(ApplyTest, PlaceEdges) {
  struct Case {
    std::string name;
    std::string attrs;
    std::string wantCountry;  // "name|countryCode|flag" of the country linked, or "<no row>"
    std::string wantCity;     // "name|country" of the city linked, or "<no row>"
    std::string wantCityIn;   // the country the city is in, or "<no row>"
  };
  // A flag is the two letters of the code as regional indicators, counted from U+1F1E6 for A: S is
  // 18 further, U+1F1F8, and E is 4 further, U+1F1EA. With only the code "se" given, the
  // upper-case SE also serves as the country's name. The blank city of the last case must create
  // no place.
  const Case cases[] = {
      {"a code alone", R"({"countryCode":"se"})", "SE|SE|\U0001F1F8\U0001F1EA", "<no row>",
       "<no row>"},
      // Places match by name without regard to case: the city is the
      // country's place, which keeps its attributes.
      {"a city named like its country", R"({"city":"Singapore","country":"singapore"})",
       "singapore||", "singapore|singapore", "<no row>"},
      {"a city with a country", R"({"city":"Lyon","country":"France","countryCode":"fr"})",
       "France|FR|\U0001F1EB\U0001F1F7", "Lyon, France|France", "France"},
      {"a city alone", R"({"city":"Nowhere"})", "<no row>", "Nowhere|", "<no row>"},
      {"nothing", R"({"city":"  ","mbTracklist":[]})", "<no row>", "<no row>", "<no row>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    core::Entity e = add(id, "music.artist", "Artist " + id);
    auto attrs = base::ParseJson(c.attrs);
    ASSERT_TRUE(attrs);
    ASSERT_FALSE(apply({.attrs = attrs->get_object()}, e));
    // In SQLite, joining a NULL with || makes the whole text NULL. An expected value such as
    // "singapore||" therefore needs both keys present with empty texts, not left out.
    EXPECT_EQ(one("SELECT p.canonical_name||'|'||json_extract(p.attrs,'$.countryCode')||'|'||"
                  "json_extract(p.attrs,'$.flag') FROM relationships r JOIN entities p ON "
                  "p.id=r.to_entity_id WHERE r.from_entity_id=? AND r.rel_type='core.from_country' "
                  "AND p.type='core.place' AND json_extract(p.attrs,'$.kind')='country'",
                  {id}),
              c.wantCountry);
    EXPECT_EQ(one("SELECT p.canonical_name||'|'||json_extract(p.attrs,'$.country') FROM "
                  "relationships r JOIN entities p ON p.id=r.to_entity_id WHERE "
                  "r.from_entity_id=? AND r.rel_type='core.from_place'",
                  {id}),
              c.wantCity);
    // Goes one edge further, from the city to its country, and accepts only confidence 0.9.
    // Singapore expects no row because city and country are one place, which is not linked to
    // itself.
    EXPECT_EQ(one("SELECT k.canonical_name FROM relationships r JOIN entities p ON "
                  "p.id=r.to_entity_id JOIN relationships i ON i.from_entity_id=p.id AND "
                  "i.rel_type='core.in_country' AND i.confidence=0.9 JOIN entities k ON "
                  "k.id=i.to_entity_id WHERE r.from_entity_id=? AND r.rel_type='core.from_place'",
                  {id}),
              c.wantCityIn);
  }
  // Every entity naming the same country links to one place.
  core::Entity again = add("p-again", "music.artist", "Artist again");
  // Gives the name without a code and must meet the France that the Lyon case created.
  ASSERT_FALSE(apply({.attrs = base::JsonObject{{"country", "France"}}}, again));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='core.place' AND "
                  "canonical_name='France'"),
            1);
}

// Runs the same result three times: in a unit that fails afterwards, in one that succeeds, and
// once more on top of that.
TEST_F(ApplyTest, AUnitThatFailsAfterApplyingRollsBackEverything) {
  core::Entity film = add("f1", "movies.movie", "Film");
  // Clearing this flag is one of the writes to be undone, so the rollback is checked for a
  // deletion as well as for inserts.
  exec(
      "INSERT INTO match_reviews(entity_id,reason,created_at,updated_at) "
      "VALUES('f1','old','2024-01-01','2024-01-01')");
  const int64_t rows = count("SELECT COUNT(*) FROM relationships");
  const int64_t entities = count("SELECT COUNT(*) FROM entities");
  // Touches several kinds of write at once: a genre edge, a credit, an identifier with its lock,
  // and a place.
  const enrich::Result r{.genres = {"Drama"},
                         .people = {{.name = "Jane Doe", .role = "Director"}},
                         .externalIds = {resultID("tmdb", "77")},
                         .identityLockSource = "tmdb",
                         .attrs = base::JsonObject{{"country", "France"}}};
  const base::Error broken = base::Error::New("later write failed");
  base::Error err = runWriterUnit([&](const base::Context& c, graph::ScanWriter& w) {
    // A failure of the apply itself would return a different error, and the comparison with broken
    // below would catch it.
    if (base::Error e = applyEnrichmentTx(c, w, r, film, deps())) return e;
    return broken;
  });
  EXPECT_TRUE(base::Is(err, broken)) << err.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships"), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), entities);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ids"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity_locks"), 0);
  EXPECT_EQ(one("SELECT reason FROM match_reviews WHERE entity_id='f1'"), "old");

  // The same result in a unit that succeeds writes all of it.
  ASSERT_FALSE(apply(r, film));
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ids WHERE entity_id='f1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity_locks"), 1);
  EXPECT_EQ(one("SELECT reason FROM match_reviews WHERE entity_id='f1'"), "<no row>");
  const int64_t applied = count("SELECT COUNT(*) FROM relationships");
  // Makes sure that the second run wrote edges; without that, the unchanged totals after the
  // rollback would prove little.
  EXPECT_GT(applied, rows);
  // Applied once more: no second edge, entity or identifier.
  const int64_t entitiesApplied = count("SELECT COUNT(*) FROM entities");
  // Totals are compared across the whole database, so an extra row on the person or the place
  // would be noticed too.
  ASSERT_FALSE(apply(r, film));
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships"), applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), entitiesApplied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ids"), 1);
}

TEST_F(ApplyTest, AnEndedContextEndsTheUnit) {
  core::Entity film = add("f1", "movies.movie", "Film");
  base::CancelableContext ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  // The unit's own context is left unused and the ended one is passed instead, so the cancellation
  // must be noticed by applyEnrichmentTx itself.
  base::Error err = runWriterUnit([&](const base::Context&, graph::ScanWriter& w) {
    return applyEnrichmentTx(ended.ctx, w, {.genres = {"Drama"}}, film, deps());
  });
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.message();
  // The genre would have been created by a later step, so its absence shows that the early check
  // stopped the run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='movies.genre'"), 0);
}

}  // namespace
}  // namespace orvane::server::testing
