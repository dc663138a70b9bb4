// Provider presentation projection: the candidates and artwork keys one
// result gives, which pictures a provider may contribute, and the unit that
// stores a projection on a real catalogue.
#include "server/enrich/provider_projection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/enrich/enrich_test_fixture.h"

namespace orvane::server::testing {

using pipeline::applyCachedProviderPresentation;
using pipeline::CleanGenresFunc;
using pipeline::presentationAttrKeys;
using pipeline::PresentationFields;
using pipeline::ProjectionDeps;
using pipeline::providerPresentationFields;
using pipeline::providerProjectionArtwork;
using pipeline::replaceProviderPresentation;

namespace {

// The candidates as "field=json" texts, in order.
std::vector<std::string> fieldTexts(const PresentationFields& f) {
  std::vector<std::string> out;
  // The value is compared as JSON text, so a number, a string and a list stay distinguishable: 7.5
  // gives attrs:rating=7.5, while a string would keep its quotes. The vector keeps the candidates'
  // order, so a reordering fails the comparison too.
  for (const auto& c : f.candidates) out.push_back(c.field + "=" + base::ToJSON(c.value));
  return out;
}

TEST(ProviderProjectionFieldsTest, CandidatesInOrder) {
  // The input mixes typed fields with the free attribute map. In the map, " moods " must be
  // trimmed to be recognised, "year", "sourceKey" and "unknownKey" must produce nothing, and
  // "title" must be dropped because the entity is a film, not an episode.
  const enrich::Result r{.overview = "  A film  ",
                         .genres = {"Drama"},
                         .studios = {"Studio"},
                         .people = {{.name = "Ann", .role = "Director"},
                                    {.name = "Ann", .role = "Director", .character = "Bea"},
                                    {.name = "Cy"}},
                         .rating = 7.5,
                         .attrs = {{" moods ", base::JsonArray{"calm"}},
                                   {"year", 1999},
                                   {"sourceKey", "x"},
                                   {"unknownKey", 1},
                                   {"rating", 8},
                                   {"title", "Pilot"}}};
  const PresentationFields f =
      providerPresentationFields(&r, {.modeId = "movies", .entityType = "movies.movie"});
  // Rating appears twice on purpose: 7.5 from the typed field and 8 from the map are both kept,
  // the typed one first. In the cast a character wins over a role, so the second Ann becomes "Ann
  // as Bea" although she also has the role Director; the credits keep both values.
  EXPECT_EQ(
      fieldTexts(f),
      (std::vector<std::string>{
          R"(description="A film")", R"(attrs:studios=["Studio"])", R"(attrs:genres=["Drama"])",
          "attrs:rating=7.5", R"j(attrs:cast=["Ann (Director)","Ann as Bea","Cy"])j",
          // Stored as JSON values, whose members are written in key order.
          R"(attrs:credits=[{"Character":"","Name":"Ann","Role":"Director","Source":""},)"
          R"({"Character":"Bea","Name":"Ann","Role":"Director","Source":""},)"
          R"({"Character":"","Name":"Cy","Role":"","Source":""}])",
          R"(attrs:moods=["calm"])", "attrs:rating=8"}));
  // 72 is "description" plus the 71 presentation keys. The list does not shrink to the fields this
  // result filled, and "attrs:title" is absent because it is added for an episode title alone.
  // This must hold before front() and back() are read, hence the ASSERT.
  ASSERT_EQ(f.managedFields.size(), 72u);
  EXPECT_EQ(f.managedFields.front(), "description");
  EXPECT_EQ(f.managedFields.back(), "attrs:wikidataDescription");
  EXPECT_EQ(presentationAttrKeys().size(), 71u);
}

TEST(ProviderProjectionFieldsTest, EdgeCases) {
  const struct {
    std::string name;
    enrich::Result result;
    std::string type;
    std::vector<std::string> want;
  } cases[] = {
      {"blank description and no rating", {.overview = " \t ", .rating = 0}, "movies.movie", {}},
      {"negative rating", {.rating = -1}, "movies.movie", {}},
      {"episode title", {.attrs = {{"title", "Pilot"}}}, "tv.episode", {R"(attrs:title="Pilot")"}},
      {"title of another type", {.attrs = {{"title", "Pilot"}}}, "tv.season", {}},
      {"genres cleaned away", {.genres = {"drop"}}, "music.album", {}},
      {"genres cleaned", {.genres = {"rock", "drop"}}, "music.album", {R"(attrs:genres=["Rock"])"}},
  };
  const CleanGenresFunc clean = [](std::string_view mode, const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& g : in) {
      if (g == "rock" && mode == "music") out.push_back("Rock");
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is the part of the type before the dot: "music.album" gives "music", which the
    // cleaner above depends on.
    const enrich::Input in{.modeId = c.type.substr(0, c.type.find('.')), .entityType = c.type};
    const PresentationFields f = providerPresentationFields(&c.result, in, clean);
    EXPECT_EQ(fieldTexts(f), c.want);
    // Even the cases without a candidate manage 72 fields, since the managed list is independent
    // of what the provider filled in. An episode title adds "attrs:title", hence 73; the same
    // attribute on a season leaves the count at 72.
    EXPECT_EQ(f.managedFields.size(), c.name == "episode title" ? 73u : 72u);
  }
  EXPECT_TRUE(providerPresentationFields(nullptr, {}).candidates.empty());

  enrich::Result links;
  for (int i = 0; i < 20; ++i) {
    // The twenty addresses all differ, so a drop to 16 can come from the cap and not from removing
    // duplicates.
    links.externalLinks.push_back({.url = "https://s" + std::to_string(i) + ".example.com"});
  }
  const auto f = providerPresentationFields(&links, {});
  // Links are the one field set here; the zero rating and empty overview add no candidate.
  ASSERT_EQ(f.candidates.size(), 1u);
  EXPECT_EQ(f.candidates[0].value.as_array().size(), 16u);
}

TEST(ProviderProjectionArtworkTest, LocalPicturesOnlyFromLocalSources) {
  const struct {
    std::string source, path;
    bool kept;
  } cases[] = {
      {"musicbrainz", "file:///music/a/cover.jpg", false},
      {"musicbrainz", "/music/a/cover.jpg", false},
      {"musicbrainz", "smb://nas/music/cover.jpg", false},
      {"musicbrainz", "https://coverartarchive.org/x.jpg", true},
      {"nfo", "file:///music/a/cover.jpg", true},
      {" NFO ", "/music/a/cover.jpg", true},
      {"sidecar", "smb://nas/music/cover.jpg", true},
      {"embedded", "file:///music/a/cover.jpg", true},
      {"localmusic", "file:///music/a/cover.jpg", true},
      {"nfo", "relative/cover.jpg", false},
      {"nfo", "ftp://host/cover.jpg", false},
      {"tmdb", "HTTP://host/x.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.path);
    const enrich::Result r{.artworkPaths = {{.kind = "cover", .path = c.path}}};
    EXPECT_EQ(providerProjectionArtwork(c.source, &r).size(), c.kept ? 1u : 0u);
  }

  // One key per classified kind and location.
  const enrich::Result twice{
      .artworkPaths = {{.kind = "cover", .path = "https://x.example.com/a.jpg"},
                       {.kind = "cover", .path = "https://x.example.com/a.jpg"},
                       {.kind = "backdrop", .path = "https://x.example.com/a.jpg"}}};
  // Three pictures give two keys: the repeated cover collapses, but the same address as a backdrop
  // is a different pair of kind and location.
  EXPECT_EQ(providerProjectionArtwork("tmdb", &twice).size(), 2u);
  EXPECT_TRUE(providerProjectionArtwork("tmdb", nullptr).empty());
}

class ProviderProjectionTest : public EnrichUnitTest {
 protected:
  void SetUp() override {
    EnrichUnitTest::SetUp();
    entity("a1", "music.album");
    // The artwork hooks record their calls instead of writing rows, so tests can see what the unit
    // asked for. The registry, genre cleaner and materialize hooks stay empty, which means
    // priority 0, genres as given and no picture copies unless a test sets them.
    deps_.artwork.addArtwork = [this](const base::Context&, base::sqlite::Tx&,
                                      const core::Artwork& a) {
      added_.push_back(a.source + " " + a.kind + " " + a.uri);
      return base::Error();
    };
    deps_.artwork.collapseDuplicates = [this](const base::Context&, base::sqlite::Tx&,
                                              std::string_view entity) {
      // The identifier arrives as a view, so an owned string is stored; the view need not outlive
      // the call.
      collapsed_.emplace_back(entity);
      return base::Error();
    };
    deps_.refreshBrowse = [this](const base::Context&, const std::vector<std::string>& ids) {
      // Identifiers are appended, not replaced, so two units on the same entity show up as two
      // entries.
      refreshed_.insert(refreshed_.end(), ids.begin(), ids.end());
    };
    deps_.invalidateMetadataFinalization = [this] { ++invalidated_; };
  }

  base::Error replace(std::string provider, const enrich::Result* r, const enrich::Input& in) {
    // The provider is a temporary that lives until this call returns, so the projection code must
    // not keep a reference to it.
    return replaceProviderPresentation(ctx(), deps_, runner(), NamedProvider(std::move(provider)),
                                       r, in);
  }

  ProjectionDeps deps_;
  std::vector<std::string> added_, collapsed_, refreshed_;
  int invalidated_ = 0;
};

TEST_F(ProviderProjectionTest, FileCoverFromMusicBrainzDroppedFromNfoKept) {
  const enrich::Result r{.overview = "An album that is described here",
                         .artworkPaths = {{.kind = "cover", .path = "file:///music/a/cover.jpg"}}};
  // An error converts to true when it is set, so ASSERT_FALSE means the unit succeeded. A refused
  // picture is skipped without failing the unit, and the description of the same result is still
  // stored.
  ASSERT_FALSE(replace("musicbrainz", &r, input("a1", "music.album")));
  EXPECT_TRUE(added_.empty());
  EXPECT_EQ(one("SELECT description FROM entities WHERE id='a1'"),
            "An album that is described here");

  ASSERT_FALSE(replace("nfo", &r, input("a1", "music.album")));
  EXPECT_EQ(added_, (std::vector<std::string>{"nfo cover file:///music/a/cover.jpg"}));
  // The duplicate fold and the browse refresh ran for both units, including the first, which had
  // no picture to add.
  EXPECT_EQ(collapsed_, (std::vector<std::string>{"a1", "a1"}));
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"a1", "a1"}));
  EXPECT_EQ(invalidated_, 2) << "a music entity's projection marks the finalisation";
}

TEST_F(ProviderProjectionTest, NotFoundWithdrawsTheSource) {
  // With no registry the priority would be 0. Registering tmdb second makes the stored priority 1,
  // which shows that the registry was consulted.
  deps_.registry = [] {
    auto reg = std::make_shared<enrich::Registry>();
    reg->Register(std::make_shared<NamedProvider>("nfo"));
    reg->Register(std::make_shared<NamedProvider>("tmdb"));
    return std::shared_ptr<const enrich::Registry>(reg);
  };
  entity("m1", "movies.movie");
  const enrich::Result r{.overview = "From TMDb", .rating = 6};
  // The upper-case identifier must be stored as source "tmdb"; otherwise the later withdrawal
  // under "tmdb" would not find this row.
  ASSERT_FALSE(replace("TMDB", &r, input("m1", "movies.movie")));
  EXPECT_EQ(one("SELECT source,source_revision,priority FROM entity_presentation_sources"),
            "tmdb|provider-cache.v1:1|1");
  EXPECT_EQ(one("SELECT description,json_extract(attrs,'$.rating') FROM entities WHERE id='m1'"),
            "From TMDb|6");

  // A null result means the provider found nothing. Its source row and its candidates must both
  // go, and as no other source describes the film, the elected description becomes empty and the
  // rating disappears from the attributes.
  ASSERT_FALSE(replace("tmdb", nullptr, input("m1", "movies.movie")));
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_presentation_sources"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_field_candidates WHERE source='tmdb'"), "0");
  EXPECT_EQ(one("SELECT description,json_extract(attrs,'$.rating') FROM entities WHERE id='m1'"),
            "|NULL");
  EXPECT_EQ(invalidated_, 0) << "a film's projection does not";
}

TEST_F(ProviderProjectionTest, FailingArtworkWriteUndoesTheUnit) {
  deps_.artwork.addArtwork = [](const base::Context&, base::sqlite::Tx&, const core::Artwork&) {
    return base::errorf("artwork write failed");
  };
  // The address has to be https: a local path from musicbrainz would be filtered out while
  // building, and the failing hook would never be called.
  const enrich::Result r{
      .overview = "Described",
      .artworkPaths = {{.kind = "cover", .path = "https://x.example.com/a.jpg"}}};
  base::Error err = replace("musicbrainz", &r, input("a1", "music.album"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "artwork write failed");
  // No candidate may remain after the failed picture write, and the two hooks checked below belong
  // after a commit, so they must not run either.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_field_candidates"), "0");
  EXPECT_TRUE(refreshed_.empty());
  EXPECT_EQ(invalidated_, 0);
}

TEST_F(ProviderProjectionTest, SeasonBatchProjectsEpisodes) {
  entity("s1", "tv.season");
  entity("ep1", "tv.episode", R"({"episode":1})");
  // The number is stored as 3.0 to check that it still matches the batch entry for episode 3.
  entity("ep3", "tv.episode", R"({"episode":3.0})");
  entity("ep4", "tv.episode", R"({"episode":4})");
  for (const char* ep : {"ep1", "ep3", "ep4"}) {
    // The edge runs from the episode to the season. Episodes are found through it, so without
    // these rows the batch would have nothing to project onto.
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,source,confidence,"
        "created_at) VALUES(?,?,'s1','tv.in_season','scan',1,'2024-01-01T00:00:00Z')",
        {std::string("r-") + ep, std::string(ep)});
  }
  // ep4 had an earlier projection of this provider, which the batch
  // withdraws.
  const enrich::Result old{.overview = "Old overview"};
  ASSERT_FALSE(replace("tmdb", &old, input("ep4", "tv.episode")));

  // The batch covers episodes 1 and 3 but not 4, and its entry numbered 0 matches none of the
  // stored episodes. The mark in attrs is what allows the gap at 4 to be read as "not found".
  const enrich::Result season{
      .tvEpisodes = {{.season = 1, .episode = 1, .title = " Pilot ", .overview = "First"},
                     {.season = 1, .episode = 3, .overview = "Third", .runtime = 42},
                     {.season = 1, .episode = 0, .overview = "Ignored"}},
      .attrs = {{"tvEpisodeBatchChecked", true}}};
  const NamedProvider tmdb("tmdb");
  // The season's own projection and those of its three episodes are applied together in one unit.
  ASSERT_FALSE(applyCachedProviderPresentation(ctx(), store(), deps_, runner(), tmdb, &season,
                                               input("s1", "tv.season")));
  EXPECT_EQ(one("SELECT description,json_extract(attrs,'$.title') FROM entities WHERE id='ep1'"),
            "First|Pilot");
  EXPECT_EQ(one("SELECT description,json_extract(attrs,'$.runtime') FROM entities WHERE id='ep3'"),
            "Third|42");
  EXPECT_EQ(one("SELECT description FROM entities WHERE id='ep4'"), "");

  // Without the checked mark no episode changes.
  const enrich::Result unchecked{.tvEpisodes = {{.season = 1, .episode = 1, .overview = "New"}}};
  ASSERT_FALSE(applyCachedProviderPresentation(ctx(), store(), deps_, runner(), tmdb, &unchecked,
                                               input("s1", "tv.season")));
  // Reading the unmarked result as a batch would have given "New", and treating it as an empty
  // batch would have withdrawn the text; "First" rules out both.
  EXPECT_EQ(one("SELECT description FROM entities WHERE id='ep1'"), "First");
}

}  // namespace
}  // namespace orvane::server::testing
