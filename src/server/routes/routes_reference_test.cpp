// The reference views on a real catalogue and reference cache: the limit
// rule, seed checks, ownership marks and member scoping of cached rows, the
// franchise fallback, and discographies from the cache or a fake MusicBrainz
// dataset with their background cache write.
#include "server/routes/routes_reference.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/catalog/catalog.h"
#include "graph/settings/settings.h"
#include "server/access/access_test_fixture.h"

namespace orvane::server {

using access::AccessControl;
using http::Request;
using http::ResponseWriter;
using maintenance::ArtistNameMatch;
using maintenance::MusicBrainzArtist;
using maintenance::MusicBrainzLookup;
using maintenance::MusicBrainzRelease;
using maintenance::MusicBrainzReleaseGroup;
using maintenance::MusicBrainzTrackHint;
using routes::dedupDiscographyReleases;
using routes::encyclopediaLimit;
using routes::kScopeArtistDiscography;
using routes::kScopeCollectionFranchise;
using routes::kScopeLabelRoster;
using routes::kScopePersonFilmography;
using routes::kScopePersonKnownFor;
using routes::kScopeTitleSimilar;
using routes::MusicReferenceRelease;
using routes::ReferenceRoutes;

namespace {

using testing::ResponseRecorder;
using V = std::vector<std::string>;

// Compared byte for byte, trailing newline included, so a null items value or an extra member in
// an empty answer fails the check.
constexpr std::string_view kNoItems = "{\"items\":[]}\n";

// Only Ready and ArtistReleaseGroups steer the tests. The other lookups give empty results, so a
// release list can come from groups alone.
class FakeMusicBrainz final : public MusicBrainzLookup {
 public:
  bool ready = true;
  std::vector<MusicBrainzReleaseGroup> groups;
  // Names passed to ArtistReleaseGroups, in call order. Nothing clears it, so one comparison
  // checks both how the route wrote the name and how often it asked.
  V asked;

  bool Ready() override { return ready; }
  dumpingest::Status Status() override { return {}; }
  std::optional<MusicBrainzReleaseGroup> ReleaseGroupByMBID(const base::Context&,
                                                            std::string_view) override {
    return std::nullopt;
  }
  std::optional<MusicBrainzReleaseGroup> ReleaseGroupByReleaseMBID(const base::Context&,
                                                                   std::string_view) override {
    return std::nullopt;
  }
  std::optional<MusicBrainzReleaseGroup> MatchReleaseGroupWithTracks(
      const base::Context&, std::string_view, std::string_view, int64_t, int64_t,
      const std::vector<MusicBrainzTrackHint>&) override {
    return std::nullopt;
  }
  std::optional<MusicBrainzArtist> ArtistByName(const base::Context&, std::string_view) override {
    return std::nullopt;
  }
  int64_t ArtistCandidateCount(const base::Context&, std::string_view, int64_t) override {
    return 0;
  }
  ArtistNameMatch ArtistNameMatchesMBID(const base::Context&, std::string_view,
                                        std::string_view) override {
    return {};
  }
  std::vector<MusicBrainzReleaseGroup> ArtistReleaseGroups(const base::Context&,
                                                           std::string_view name) override {
    asked.emplace_back(name);
    return groups;
  }
};

// Reads one member from each item, in answer order, so a single comparison checks order, length
// and values. An absent member gives "-", a string is taken as it is, and other values are written
// as JSON: true gives "true" and 7.5 gives "7.5".
V field(const base::JsonValue& v, std::string_view member) {
  V out;
  for (const auto& item : v.at("items").as_array()) {
    const auto* m = item.as_object().if_contains(member);
    if (m == nullptr) {
      out.emplace_back("-");
    } else if (m->is_string()) {
      out.emplace_back(m->as_string());
    } else {
      base::JsonWriter w;
      w.Value(*m);
      out.push_back(w.str());
    }
  }
  return out;
}

// Shared ground for the tests: two libraries, films and kids, and a user kid who is granted kids
// alone. Requests made with console act as the owner, those made with account as the named member,
// so the same seed can be asked for from both sides.
class ReferenceRoutesTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    // The base SetUp has to run first because store_ is used from here on, and access_ has to
    // exist before routes_ takes its pointer.
    access_ = std::make_unique<AccessControl>(store_.get(), hook_);
    // The routes get the address of dataset_, not of the object it holds, so a test can fill or
    // reset dataset_ after this point and the routes see the change.
    routes_ = std::make_unique<ReferenceRoutes>(ReferenceRoutes::Services{
        .store = store_.get(), .access = access_.get(), .musicBrainz = &dataset_});
    addLibrary("films");
    addLibrary("kids");
    addUser("kid");
    setGrants("kid", {grant("kids", true)});
  }
  void TearDown() override {
    // The routes hold raw pointers to the store and to access_, so they go before the base class
    // tears its part down.
    routes_.reset();
    AccessTest::TearDown();
  }

  void entity(const std::string& id, const std::string& type, const std::string& name,
              const std::string& attrs = "{}", const std::string& sortName = "") {
    addNamedEntity(id, type, name, attrs, sortName);
  }
  void relate(const std::string& from, const std::string& to, const std::string& type,
              const std::string& role = "") {
    auto made = store_->catalog().UpsertRelationship(core::Relationship{
        .fromEntityId = from, .toEntityId = to, .relType = type, .role = role, .source = "scan"});
    // An ASSERT in a helper returns from the helper only. The failure is recorded, but the calling
    // test goes on with its next line.
    ASSERT_TRUE(made) << made.error().message();
  }
  void externalID(const std::string& entityId, const std::string& provider, const std::string& id) {
    // AddExternalID hands back an error, so false means success, the reverse of the upsert results
    // that are checked with ASSERT_TRUE.
    ASSERT_FALSE(store_->catalog().AddExternalID(
        core::ExternalID{.entityId = entityId, .provider = provider, .externalId = id}));
  }
  // A live file of the library linked to the entity.
  void liveFile(const std::string& entityId, const std::string& library) {
    core::File f;
    f.libraryId = library;
    // Library and entity id are both part of the path, so each pair gets a file of its own. The
    // view reads only the catalogue here, and nothing has to exist on disk.
    f.uri = "file:///nonexistent/" + library + "/" + entityId + ".flac";
    f.path = "/nonexistent/" + library + "/" + entityId + ".flac";
    f.extension = "flac";
    f.scanStatus = std::string(core::kScanStatusScanned);
    auto file = store_->catalog().UpsertFile(f);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_FALSE(store_->catalog().LinkFileEntity(*file, entityId, ""));
  }
  // A film with a live file in the library, known to IMDb as tconst.
  void ownedFilm(const std::string& id, const std::string& library, const std::string& tconst) {
    addEntity(id, library);
    externalID(id, "imdb", tconst);
  }
  // An actor credited on a film of the library.
  void actor(const std::string& id, const std::string& nconst, const std::string& filmId) {
    entity(id, "movies.actor", id);
    externalID(id, "imdb", nconst);
    // The edge runs from the person to the film. A member's right to see the person depends on it:
    // the film's library decides.
    relate(id, filmId, "movies.acted_in");
  }
  // Stores the payloads as raw text, unchecked, which lets a test plant rows that do not decode.
  // The scope and key must be the ones the view will read.
  void cache(std::string_view scope, const std::string& key, const V& payloads) {
    std::vector<graph::ReferenceCacheItem> rows;
    for (size_t i = 0; i < payloads.size(); ++i) {
      // Four padded digits make text order equal payload order: row 2 is "0002" and sorts before
      // row 10, "0010", while a plain "10" would sort before "2".
      rows.push_back({.key = fmt::format("{:04}", i), .payload = payloads[i]});
    }
    ASSERT_FALSE(store_->settings().ReplaceReferenceCacheItems(bg, scope, key, rows));
  }
  // Calls the handler directly with its path value set, past any routing or gate. A 403 seen
  // through this helper therefore comes from the view's own check.
  ResponseRecorder call(void (ReferenceRoutes::*handler)(ResponseWriter&, Request&), Request r,
                        const std::string& pathName, const std::string& value) {
    r.pathValues[pathName] = value;
    ResponseRecorder w;
    (routes_.get()->*handler)(w, r);
    return w;
  }
  // Unlike call, this goes through gateEntityView, so the status codes seen here are those of the
  // gate and the view together.
  ResponseRecorder franchise(Request r, const std::string& id) {
    r.pathValues["id"] = id;
    ResponseRecorder w;
    access_->gateEntityView([this](ResponseWriter& w, Request& r) {
      routes_->movieCollectionFranchiseTitles(w, r);
    })(w, r);
    return w;
  }

  std::function<void()> hook_ = [] {};
  std::unique_ptr<AccessControl> access_;
  // Empty in this fixture; DiscographyTest puts the fake here. It is declared before routes_, and
  // members are destroyed in reverse order, so the routes that point at it go first.
  std::unique_ptr<DatasetStore> dataset_;
  std::unique_ptr<ReferenceRoutes> routes_;
};

// An empty, zero or non-digit limit gives the caller's default, and a larger number is cut to
// 1000. The default varies between cases so that a fallback can be told from a fixed value.
TEST(EncyclopediaLimitTest, DigitsOnlyUpToAThousand) {
  struct Case {
    std::string query;
    int64_t def;
    int64_t want;
  } cases[] = {
      {"", 500, 500},
      {"?limit=", 500, 500},
      {"?limit=0", 500, 500},
      {"?limit=00", 12, 12},
      {"?limit=abc", 12, 12},
      {"?limit=1a", 500, 500},
      {"?limit=+5", 500, 500},
      {"?limit=%205", 500, 500},
      {"?limit=2.5", 500, 500},
      {"?limit=7", 500, 7},
      {"?limit=1000", 12, 1000},
      {"?limit=5000", 500, 1000},
      {"?limit=99999999999999999999999", 500, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = testing::MakeRequest("GET", "/api/x" + c.query);
    // The longest value does not fit in int64_t and still has to give 1000: too many digits count
    // as a large limit, not as a bad one. "%205" decodes to a space and a 5, and that space is
    // enough to refuse it.
    EXPECT_EQ(encyclopediaLimit(r, c.def), c.want);
  }
}

// Outer spaces are trimmed before the check, so " nm0001 " passes and a name of two spaces counts
// as missing. The prefix must be lower case and be followed by digits only, at least one.
TEST_F(ReferenceRoutesTest, SeedIdentifiersAreChecked) {
  struct Case {
    void (ReferenceRoutes::*handler)(ResponseWriter&, Request&);
    std::string path;
    std::string value;
    int code;
    std::string error;
  } cases[] = {
      {&ReferenceRoutes::personFilmography, "nconst", " nm0001 ", 200, ""},
      {&ReferenceRoutes::personFilmography, "nconst", "NM0001", 400, "invalid imdb person id"},
      {&ReferenceRoutes::personKnownFor, "nconst", "nm", 400, "invalid imdb person id"},
      {&ReferenceRoutes::personKnownFor, "nconst", "tt0001", 400, "invalid imdb person id"},
      {&ReferenceRoutes::titleSimilar, "tconst", "tt0001", 200, ""},
      {&ReferenceRoutes::titleSimilar, "tconst", "tt12a", 400, "invalid imdb title id"},
      {&ReferenceRoutes::titleSimilar, "tconst", "", 400, "invalid imdb title id"},
      {&ReferenceRoutes::artistDiscography, "name", "  ", 400, "missing artist name"},
      {&ReferenceRoutes::labelRoster, "name", "", 400, "missing label name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "=" + c.value);
    auto w = call(c.handler, console("GET", "/x"), c.path, c.value);
    EXPECT_EQ(w.code(), c.code) << w.body();
    EXPECT_EQ(errorOf(w), c.error);
    // Nothing cached: an empty list, never null.
    if (c.code == 200) {
      EXPECT_EQ(w.body(), kNoItems);
    }
  }
  ReferenceRoutes noStore({.store = nullptr, .access = access_.get(), .musicBrainz = &dataset_});
  ResponseRecorder w;
  auto r = console("GET", "/x");
  // The seed is valid, so the 503 can only come from the missing store.
  r.pathValues["nconst"] = "nm1";
  noStore.personFilmography(w, r);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(errorOf(w), "graph store unavailable");
}

// Titles are matched to catalogue entities by their IMDb identifier. The owner gets every cached
// row with its marks; the member loses exactly the rows matched to an entity outside their
// libraries.
TEST_F(ReferenceRoutesTest, FilmographyMarksOwnedTitlesAndScopesThemForMembers) {
  ownedFilm("film-kids", "kids", "tt1");
  ownedFilm("film-adult", "films", "tt2");
  actor("star", "nm1", "film-kids");
  cache(kScopePersonFilmography, "nm1",
        {R"({"imdbId":"tt1","title":"Kids Film","year":2001,"type":"movie","role":"Lead"})",
         R"({"imdbId":"tt2","title":"Adult Film","type":"movie"})",
         R"({"imdbId":"tt3","title":"Elsewhere","type":"movie","rating":7.5,"genres":["Drama"]})",
         R"({"imdbId":"tt4","title":"Said Owned","type":"movie","inLibrary":true})"});

  auto owner = call(&ReferenceRoutes::personFilmography, console("GET", "/x"), "nconst", "nm1");
  ASSERT_EQ(owner.code(), 200) << owner.body();
  auto v = json(owner);
  EXPECT_EQ(field(v, "imdbId"), (V{"tt1", "tt2", "tt3", "tt4"}));
  // tt4 has no entity in the catalogue but says inLibrary itself, and that mark is kept: matching
  // adds marks and does not clear one. With no entityId there is nothing to scope, so the member
  // sees the row too.
  EXPECT_EQ(field(v, "inLibrary"), (V{"true", "true", "false", "true"}));
  EXPECT_EQ(field(v, "entityId"), (V{"film-kids", "film-adult", "-", "-"}));
  EXPECT_EQ(field(v, "role"), (V{"Lead", "-", "-", "-"}));
  EXPECT_EQ(field(v, "year"), (V{"2001", "-", "-", "-"}));
  EXPECT_EQ(field(v, "rating"), (V{"-", "-", "7.5", "-"}));

  // The member sees the person (credited on a film of their library), the
  // owned title they may see and every title the library does not own.
  auto member =
      call(&ReferenceRoutes::personFilmography, account("GET", "/x", "kid"), "nconst", "nm1");
  ASSERT_EQ(member.code(), 200) << member.body();
  EXPECT_EQ(field(json(member), "imdbId"), (V{"tt1", "tt3", "tt4"}));

  // Known-for reads the same way with its own scope and default limit.
  V many;
  // Doubled braces are literal braces for fmt, so i = 0 gives {"imdbId":"tt90"}. Twenty rows
  // exceed the default limit of 12, and a limit of 5000, cut to 1000, still lets all 20 through.
  for (int i = 0; i < 20; ++i) many.push_back(fmt::format(R"({{"imdbId":"tt9{}"}})", i));
  cache(kScopePersonKnownFor, "nm1", many);
  auto known = call(&ReferenceRoutes::personKnownFor, console("GET", "/x"), "nconst", "nm1");
  EXPECT_EQ(json(known).at("items").as_array().size(), 12u);
  known = call(&ReferenceRoutes::personKnownFor, console("GET", "/x?limit=5000"), "nconst", "nm1");
  EXPECT_EQ(json(known).at("items").as_array().size(), 20u);
}

// For a member, a person unknown to the catalogue and one known only from another library give the
// same 403 and the same text, so the answer does not tell which it was. The owner gets 200 for
// both, with nothing cached.
TEST_F(ReferenceRoutesTest, MembersOnlySeePeopleAndTitlesOfTheirLibraries) {
  ownedFilm("film-adult", "films", "tt2");
  ownedFilm("film-kids", "kids", "tt1");
  actor("adult-star", "nm2", "film-adult");
  struct Case {
    void (ReferenceRoutes::*handler)(ResponseWriter&, Request&);
    std::string path;
    std::string seed;
    int owner;
    int member;
  } cases[] = {
      {&ReferenceRoutes::personFilmography, "nconst", "nm404", 200, 403},  // not in the library
      {&ReferenceRoutes::personFilmography, "nconst", "nm2", 200, 403},    // in another library
      {&ReferenceRoutes::titleSimilar, "tconst", "tt2", 200, 403},
      {&ReferenceRoutes::titleSimilar, "tconst", "tt1", 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(call(c.handler, console("GET", "/x"), c.path, c.seed).code(), c.owner);
    auto w = call(c.handler, account("GET", "/x", "kid"), c.path, c.seed);
    EXPECT_EQ(w.code(), c.member) << w.body();
    if (c.member == 403) {
      EXPECT_EQ(errorOf(w), "access denied");
    }
  }
}

// One row that cannot be decoded fails the whole answer, even after a good one; it is not skipped.
// The three rows are broken JSON, a year of the wrong type, and a value that is not an object.
TEST_F(ReferenceRoutesTest, UndecodableCachedPayloadFailsTheView) {
  for (const std::string bad : {"{not json", R"({"year":"1999"})", "[1]"}) {
    SCOPED_TRACE(bad);
    cache(kScopeTitleSimilar, "tt7", {R"({"imdbId":"tt8"})", bad});
    auto w = call(&ReferenceRoutes::titleSimilar, console("GET", "/x"), "tconst", "tt7");
    EXPECT_EQ(w.code(), 500) << w.body();
    EXPECT_FALSE(errorOf(w).empty());
  }
}

TEST_F(ReferenceRoutesTest, FranchiseFallsBackToTheCollectionsFilms) {
  // Each film covers one way to find the identifier. b takes it from its attributes, trimmed; a
  // from an external id whose provider is spelled "IMDb"; c has an attribute that is no title id
  // and is left out; d is not a movie but counts as part of the collection.
  entity("coll", "movies.collection", "Saga");
  entity("b", "movies.movie", "Part Two", R"({"imdbId":" tt2 ","title":" Saga II ","year":2003.7})",
         "b");
  entity("a", "movies.movie", "Part One", "{}", "a");
  entity("c", "movies.movie", "Part Three", R"({"imdbId":"nope"})", "c");
  entity("d", "movies.extra", "Making Of", "{}", "d");
  externalID("a", "IMDb", "tt1");
  externalID("d", "imdb", "tt4");
  for (const char* film : {"a", "b", "c", "d"}) relate(film, "coll", "movies.in_collection");

  auto w = franchise(console("GET", "/x"), "coll");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = json(w);
  EXPECT_EQ(field(v, "imdbId"), (V{"tt1", "tt2", "tt4"}));  // c has no identifier
  // A title attribute, once trimmed, wins over the entity name: b is named "Part Two" and shows as
  // "Saga II".
  EXPECT_EQ(field(v, "title"), (V{"Part One", "Saga II", "Making Of"}));
  // A fractional year is cut, not rounded: 2003.7 gives 2003.
  EXPECT_EQ(field(v, "year"), (V{"-", "2003", "-"}));
  EXPECT_EQ(field(v, "type"), (V{"movie", "movie", "extra"}));
  // The fallback lists catalogue entities themselves, so each row is marked as owned and carries
  // its entity id without any matching.
  EXPECT_EQ(field(v, "inLibrary"), (V{"true", "true", "true"}));
  EXPECT_EQ(field(v, "entityId"), (V{"a", "b", "d"}));
  // Films without an identifier do not count against the limit.
  EXPECT_EQ(field(json(franchise(console("GET", "/x?limit=2"), "coll")), "imdbId"),
            (V{"tt1", "tt2"}));

  // Cached rows win, with their marks.
  addEntity("owned", "films");
  externalID("owned", "imdb", "tt50");
  cache(kScopeCollectionFranchise, "coll",
        {R"({"imdbId":"tt50","title":"Owned"})", R"({"imdbId":"tt51","title":"Not owned"})"});
  v = json(franchise(console("GET", "/x"), "coll"));
  // The cache replaces the fallback as a whole; none of tt1, tt2 and tt4 is mixed in.
  EXPECT_EQ(field(v, "imdbId"), (V{"tt50", "tt51"}));
  EXPECT_EQ(field(v, "entityId"), (V{"owned", "-"}));

  auto other = franchise(console("GET", "/x"), "a");
  EXPECT_EQ(other.code(), 400);
  EXPECT_EQ(errorOf(other), "entity is not a movie collection");
  EXPECT_EQ(franchise(console("GET", "/x"), "ghost").code(), 404);
  // The owner learns that the entity does not exist, while the member gets 403, so a member cannot
  // find out which ids are in use.
  EXPECT_EQ(franchise(account("GET", "/x", "kid"), "ghost").code(), 403);
  auto blank = franchise(console("GET", "/x"), " ");
  EXPECT_EQ(blank.code(), 400);
  EXPECT_EQ(errorOf(blank), "missing entity id");
}

// --- artists and labels ---

class DiscographyTest : public ReferenceRoutesTest {
 protected:
  void SetUp() override {
    // The raw pointer has to be taken before the move, which leaves fake empty. Tests change the
    // fake through mb_ while dataset_ owns it.
    auto fake = std::make_unique<FakeMusicBrainz>();
    mb_ = fake.get();
    dataset_ = std::move(fake);
    ReferenceRoutesTest::SetUp();
  }
  // A year of 0 stands for no first release year, and without a release argument the group has no
  // chosen release to draw details from.
  static MusicBrainzReleaseGroup group(std::string mbid, std::string title, int64_t year,
                                       std::optional<MusicBrainzRelease> release = {}) {
    MusicBrainzReleaseGroup g;
    g.mbid = std::move(mbid);
    g.title = std::move(title);
    g.artist = "Sigur Rós";
    g.firstYear = year;
    g.primaryType = "Album";
    g.genres = {"post-rock"};
    g.release = std::move(release);
    return g;
  }
  // An artist credited on a track with a live file of the library.
  void libraryArtist(const std::string& id, const std::string& name, const std::string& sortName,
                     const std::string& library) {
    entity(id, "music.artist", name, "{}", sortName);
    entity(id + "-track", "music.track", name + " track");
    liveFile(id + "-track", library);
    // The file hangs on the track, not on the artist, so a member reaches the artist only by way
    // of this edge.
    relate(id + "-track", id, "music.by", "track_artist");
  }
  // An album with a live file of the library, known by that identifier.
  void ownedAlbum(const std::string& id, const std::string& provider, const std::string& xid,
                  const std::string& library = "films") {
    entity(id, "music.album", id);
    liveFile(id, library);
    externalID(id, provider, xid);
  }
  ResponseRecorder discography(Request r, const std::string& name) {
    return call(&ReferenceRoutes::artistDiscography, std::move(r), "name", name);
  }
  // Reads the stored rows directly, not through the view, and gives their mbids in stored order; a
  // limit of 0 does not cut the list. Writes run in the background, so call
  // waitForCacheWritesForTest first. A failed read is reported and gives an empty list.
  std::vector<std::string> cachedKeys(const std::string& name) {
    auto rows = store_->settings().ReferenceCacheItems(bg, kScopeArtistDiscography, name, 0);
    EXPECT_TRUE(rows) << rows.error().message();
    V out;
    for (const auto& payload : rows ? *rows : V{}) {
      auto v = base::ParseJson(payload);
      out.emplace_back(v ? std::string(v->at("mbid").as_string()) : "?");
    }
    return out;
  }

  // Not owned. It dangles once dataset_ is reset, so it must not be used after that.
  FakeMusicBrainz* mb_ = nullptr;
};

TEST_F(DiscographyTest, BuiltFromTheDatasetAndCachedOnlyForACatalogueArtist) {
  MusicBrainzRelease chosen{.mbid = "rel-1",
                            .country = "IS",
                            .label = "Smekkleysa",
                            .catNo = "SM 1",
                            .trackCount = 9,
                            .year = 1999};
  // rg-1 has no first year and takes 1999 from its chosen release. rg-2 has a blank title and is
  // dropped from the answer and from the cache. Newest first then puts rg-3, 2005, before rg-1.
  mb_->groups = {group("rg-1", "Ágætis byrjun", 0, chosen), group("rg-2", "  ", 2002),
                 group("rg-3", "Takk...", 2005)};

  // Not in the catalogue: answered for the owner, but not cached.
  auto w = discography(console("GET", "/x"), " Sigur Rós ");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = json(w);
  EXPECT_EQ(field(v, "mbid"), (V{"rg-3", "rg-1"}));
  const auto& first = v.at("items").at(1);
  EXPECT_EQ(first.at("source"), "musicbrainz");
  EXPECT_EQ(first.at("url"), "https://musicbrainz.org/release-group/rg-1");
  EXPECT_EQ(first.at("year"), 1999);
  EXPECT_EQ(first.at("releaseMbid"), "rel-1");
  EXPECT_EQ(first.at("country"), "IS");
  EXPECT_EQ(first.at("catno"), "SM 1");
  EXPECT_EQ(first.at("trackCount"), 9);
  EXPECT_EQ(first.at("genres"), (base::JsonArray{"post-rock"}));
  // The dataset was asked once, with the name already trimmed.
  EXPECT_EQ(mb_->asked, (V{"Sigur Rós"}));
  // Without the wait, an empty cache would prove nothing, since a write could still be under way.
  routes_->waitForCacheWritesForTest();
  EXPECT_EQ(cachedKeys("Sigur Rós"), V{});
  // A member may not ask about an artist no library of theirs has.
  EXPECT_EQ(discography(account("GET", "/x", "kid"), "Sigur Rós").code(), 403);

  // In the catalogue: every group is cached while the limit cuts the answer.
  libraryArtist("sr", "Sigur Rós", "Sigur Ros", "kids");
  w = discography(console("GET", "/x?limit=1"), "Sigur Rós");
  EXPECT_EQ(field(json(w), "mbid"), (V{"rg-3"}));
  routes_->waitForCacheWritesForTest();
  // The rows are stored in dataset order, rg-1 first, although the view answers newest first. The
  // sort therefore has to be repeated on reading, as the cached answer further down shows.
  EXPECT_EQ(cachedKeys("Sigur Rós"), (V{"rg-1", "rg-3"}));

  // The next request reads the cache; the member may ask by the sort name
  // in any letter case, which is a cache key of its own.
  mb_->groups.clear();
  w = discography(account("GET", "/x", "kid"), "Sigur Rós");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(field(json(w), "mbid"), (V{"rg-3", "rg-1"}));
  w = discography(account("GET", "/x", "kid"), "SIGUR ROS");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), kNoItems);

  // Once stopped, the view still answers but starts no write.
  routes_->Stop();
  // Other is a catalogue artist, so its groups would normally be cached. The empty cache below is
  // thus due to Stop and not to the rule for unknown names.
  libraryArtist("other", "Other", "", "kids");
  mb_->groups = {group("rg-9", "Nine", 2009)};
  EXPECT_EQ(field(json(discography(console("GET", "/x"), "Other")), "mbid"), (V{"rg-9"}));
  routes_->waitForCacheWritesForTest();
  EXPECT_EQ(cachedKeys("Other"), V{});
}

TEST_F(DiscographyTest, WithoutADatasetAnEmptyList) {
  libraryArtist("sr", "Sigur Rós", "", "kids");
  // Both passes must give the same body: first a dataset that is not ready, then one that is ready
  // but knows no groups.
  for (bool ready : {false, true}) {
    mb_->ready = ready;
    auto w = discography(console("GET", "/x"), "Sigur Rós");
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), kNoItems);
  }
  // The third way is no dataset object at all, removed after the routes were built. mb_ is invalid
  // from here on.
  dataset_.reset();
  auto w = discography(console("GET", "/x"), "Sigur Rós");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), kNoItems);
}

TEST_F(DiscographyTest, CachedReleasesAreMarkedDeduplicatedAndSorted) {
  libraryArtist("band", "Band", "", "kids");
  // One album for each kind of identifier: the discogsId number 42 has to match the text "42",
  // mbid matches under both musicbrainz and musicbrainz.release_group, and releaseMbid matches
  // under musicbrainz.release.
  ownedAlbum("by-discogs", "discogs.release", "42", "kids");
  ownedAlbum("by-mbid", "musicbrainz", "rg-x", "kids");
  ownedAlbum("by-release", "musicbrainz.release", "rel-9", "kids");
  ownedAlbum("adult", "musicbrainz.release_group", "rg-adult", "films");
  cache(kScopeArtistDiscography, "Band",
        {R"({"source":"discogs","title":"Same","year":2001})",
         R"({"source":"musicbrainz","title":" same ","year":2001,"mbid":"rg-x"})",
         R"({"source":"musicbrainz","title":"Undated"})",
         R"({"source":"discogs","title":"both","year":1990,"discogsId":42,"mbid":"rg-x"})",
         R"({"source":"musicbrainz","title":"Beta","year":2001,"releaseMbid":"rel-9"})",
         R"({"source":"discogs","title":"alpha","year":2001})",
         R"({"source":"musicbrainz","title":"Alpha","year":2001})",
         R"({"source":"musicbrainz","title":"Hidden","year":2010,"mbid":"rg-adult"})"});
  auto w = discography(console("GET", "/x"), "Band");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = json(w);
  // " same " sorts before "alpha": titles are compared as they are.
  EXPECT_EQ(field(v, "title"), (V{"Hidden", " same ", "alpha", "Beta", "both", "Undated"}));
  // "both" carries a Discogs id and an mbid that belong to different albums; the Discogs match
  // decides, giving by-discogs and not by-mbid.
  EXPECT_EQ(field(v, "entityId"), (V{"adult", "by-mbid", "-", "by-release", "by-discogs", "-"}));
  EXPECT_EQ(field(v, "inLibrary"), (V{"true", "true", "false", "true", "true", "false"}));

  // The member keeps releases the library does not own and owned ones of
  // their libraries.
  auto member = discography(account("GET", "/x", "kid"), "band");
  ASSERT_EQ(member.code(), 200) << member.body();
  EXPECT_EQ(field(json(member), "title"), V{});  // another key: nothing cached
  member = discography(account("GET", "/x", "kid"), "Band");
  EXPECT_EQ(field(json(member), "title"), (V{" same ", "alpha", "Beta", "both", "Undated"}));
}

// A member's built list keeps the releases the library does not own and
// the owned albums their libraries reach: by the albums' own files, seen
// by the ownership read itself, or by another path of the library scope,
// which only those albums walk.
TEST_F(DiscographyTest, AMemberKeepsTheOwnedAlbumsTheirLibrariesReach) {
  ownedAlbum("kid-own", "musicbrainz.release_group", "rg-kid", "kids");
  ownedAlbum("adult-own", "musicbrainz.release_group", "rg-adult", "films");
  // Owned by its file in films, reached by the member through a track of
  // theirs on it.
  ownedAlbum("shared", "musicbrainz.release_group", "rg-shared", "films");
  entity("shared-track", "music.track", "Shared track");
  liveFile("shared-track", "kids");
  // This edge is the member's only path to the album, whose own file is in films. Without it
  // "shared" would be hidden just as "adult-own" is.
  relate("shared-track", "shared", "music.on");
  struct Case {
    std::string artist;
    std::vector<MusicBrainzReleaseGroup> groups;
    V titles, entityIds;
    int64_t scopeWalks;  // the seed's, and one when an owned album needs it
  };
  // In the first case the one owned album has a file in kids, which the ownership read already
  // sees, so only the seed check walks the scope. In the second, rg-adult and rg-shared are left
  // undecided and share a single further walk, which makes 2 and not 3.
  const Case cases[] = {
      {"Band",
       {group("rg-kid", "Kid", 2001), group("rg-none", "None", 2004)},
       {"None", "Kid"},
       {"-", "kid-own"},
       1},
      {"Other Band",
       {group("rg-kid", "Kid", 2001), group("rg-adult", "Adult", 2002),
        group("rg-shared", "Shared", 2003), group("rg-none", "None", 2004)},
       {"None", "Shared", "Kid"},
       {"-", "shared", "kid-own"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artist);
    // Each case has an artist of its own, so the second cannot be answered from the rows cached by
    // the first.
    libraryArtist(c.artist + "-id", c.artist, "", "kids");
    mb_->groups = c.groups;
    // The counter keeps running across requests, so only the difference around this one request is
    // compared.
    const int64_t before = store_->household().libraryScopeStatementsForTest();
    auto w = discography(account("GET", "/x", "kid"), c.artist);
    ASSERT_EQ(w.code(), 200) << w.body();
    auto v = json(w);
    EXPECT_EQ(field(v, "title"), c.titles);
    EXPECT_EQ(field(v, "entityId"), c.entityIds);
    EXPECT_EQ(store_->household().libraryScopeStatementsForTest() - before, c.scopeWalks);
    // Ends this case's background write before the next one swaps the groups and reads the
    // counter.
    routes_->waitForCacheWritesForTest();
  }
}

TEST_F(DiscographyTest, LabelRosterKeepsTheCacheOrder) {
  entity("warp", "music.label", "Warp");
  entity("warp-album", "music.album", "Warp album");
  liveFile("warp-album", "kids");
  // The member may ask about the label because an album with a file in kids points to it.
  relate("warp-album", "warp", "music.released_by");
  ownedAlbum("owned", "discogs.master", "7", "kids");
  auto w = call(&ReferenceRoutes::labelRoster, console("GET", "/x"), "name", "Warp");
  EXPECT_EQ(w.body(), kNoItems);
  cache(kScopeLabelRoster, "Warp",
        {R"({"source":"discogs","title":"Zed","year":1990})",
         R"({"source":"discogs","title":"Zed","year":2001,"discogsMasterId":7})",
         R"({"source":"discogs","title":"Ant"})"});
  w = call(&ReferenceRoutes::labelRoster, account("GET", "/x", "kid"), "name", "warp");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), kNoItems);  // the key is the name as given
  w = call(&ReferenceRoutes::labelRoster, account("GET", "/x", "kid"), "name", "Warp");
  auto v = json(w);
  // Unlike a discography, the roster is neither sorted nor deduplicated here: the 1990 entry stays
  // ahead of the 2001 one, and both rows titled "Zed" remain.
  EXPECT_EQ(field(v, "title"), (V{"Zed", "Zed", "Ant"}));
  EXPECT_EQ(field(v, "entityId"), (V{"-", "owned", "-"}));
  auto refused = call(&ReferenceRoutes::labelRoster, account("GET", "/x", "kid"), "name", "Nope");
  EXPECT_EQ(refused.code(), 403);
}

// Titles are compared without case or outer spaces, and the source tag shows which copy survived.
// " one " is owned and takes the first slot from "One", keeping its position ahead of "Two". "ONE"
// is owned as well but finds an owned entry there and is dropped, which leaves c and b.
TEST(DedupDiscographyReleasesTest, OwnedRepeatTakesThePlace) {
  auto rel = [](std::string title, bool owned, std::string source) {
    MusicReferenceRelease r;
    r.title = std::move(title);
    r.inLibrary = owned;
    r.source = std::move(source);
    return r;
  };
  auto out = dedupDiscographyReleases({rel("One", false, "a"), rel("Two", false, "b"),
                                       rel(" one ", true, "c"), rel("ONE", true, "d")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].source, "c");
  EXPECT_EQ(out[1].source, "b");
}

}  // namespace
}  // namespace orvane::server
