/*
 * Drives the registry with scripted providers that count their calls, so the tests see both what a
 * walk returns and whom it asked. Each fake is told its identifier, its modes and one fixed
 * answer, and puts its identifier into the overview of the results it makes, which shows whose
 * answer came back. The order and rank tests use only identifiers and modes, while the walk tests
 * also compare call counts. The last tests leave the registry aside and check how optional
 * capabilities are found on a provider and how a result is written as JSON.
 */
#include "enrich/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace orvane::enrich {
namespace {

// A provider that answers as it is told and counts its calls.
class FakeProvider : public Provider {
 public:
  // Keeps the found flag and the presence of a result apart, so that all four combinations, and an
  // error, can be put to the walk.
  enum class Answer { kNothing, kNothingWithResult, kFound, kFoundWithoutResult, kFail };

  // The answer defaults to nothing, which suits tests that only look at order or rank.
  FakeProvider(std::string id, std::set<std::string> modes, Answer answer = Answer::kNothing)
      : id_(std::move(id)), modes_(std::move(modes)), answer_(answer) {}

  base::Result<Outcome> Enrich(const base::Context&, const Input&) const override {
    // Counted before the answer is chosen, so calls that fail or find nothing are counted too.
    ++calls;
    Result r;
    // Marks the result with its maker; the walk test reads this back to learn which provider won.
    r.overview = id_;
    switch (answer_) {
      case Answer::kNothing:
        return NotFound();
      case Answer::kNothingWithResult:
        return Outcome{.result = r, .found = false};
      case Answer::kFound:
        return Found(r);
      case Answer::kFoundWithoutResult:
        return Outcome{.result = std::nullopt, .found = true};
      case Answer::kFail:
        return base::Error::New(id_ + " failed");
    }
    // Each listed answer has returned by now; this gives the function a value on the path after
    // the switch.
    return NotFound();
  }
  bool ForMode(std::string_view mode) const override { return modes_.contains(std::string(mode)); }
  std::string ID() const override { return id_; }

  // Mutable because Enrich is const, and atomic because the registry allows several tasks to call
  // its const operations at once.
  mutable std::atomic<int> calls{0};

 private:
  std::string id_;
  std::set<std::string> modes_;
  Answer answer_;
};

// Returns the concrete type rather than a Provider pointer, so a test can keep it and read calls
// after the registry has used it.
std::shared_ptr<FakeProvider> fake(std::string id,
                                   FakeProvider::Answer a = FakeProvider::Answer::kNothing,
                                   std::set<std::string> modes = {"movies"}) {
  return std::make_shared<FakeProvider>(std::move(id), std::move(modes), a);
}

// Reduces a list to its identifiers, so that order can be compared as plain strings and a mismatch
// prints readable names.
std::vector<std::string> ids(const std::vector<std::shared_ptr<const Provider>>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->ID());
  return out;
}

using A = FakeProvider::Answer;

// Each case registers its identifiers in the given order. In the first, nfo moves to the front,
// localmusic and imdbdatasets follow as registered, and wikipedia stays ahead of tmdb because both
// are in the last tier.
TEST(RegistryTest, ProvidersByTierThenRegistrationOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> registered;
    std::vector<std::string> want;
  } cases[] = {
      {"local sources first",
       {"wikipedia", "nfo", "tmdb", "localmusic", "imdbdatasets"},
       {"nfo", "localmusic", "imdbdatasets", "wikipedia", "tmdb"}},
      {"every tier-one name",
       {"acousticbrainz", "musicbrainz", "imdb_datasets", "localmusic"},
       {"acousticbrainz", "imdb_datasets", "localmusic", "musicbrainz"}},
      {"identifiers compared exactly",
       {"tmdb", "NFO", " nfo", "nfo"},
       {"nfo", "tmdb", "NFO", " nfo"}},
      {"a shared identifier is listed twice", {"tmdb", "nfo", "tmdb"}, {"nfo", "tmdb", "tmdb"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    // The fakes serve movies by default, so the mode filter removes none of them and only the sort
    // is tested.
    for (const auto& id : c.registered) reg.Register(fake(id));
    EXPECT_EQ(ids(reg.Providers("movies")), c.want);
  }
}

TEST(RegistryTest, ProvidersKeepOnlyTheModeAndLeaveTheListAlone) {
  Registry reg;
  // Must leave no entry behind: a stored null would be dereferenced by the first listing below.
  reg.Register(nullptr);
  reg.Register(fake("tmdb", A::kNothing, {"movies", "tv"}));
  reg.Register(fake("musicbrainz", A::kNothing, {"music"}));
  reg.Register(fake("nfo", A::kNothing, {"movies", "tv", "music"}));
  EXPECT_EQ(ids(reg.Providers("movies")), (std::vector<std::string>{"nfo", "tmdb"}));
  EXPECT_EQ(ids(reg.Providers("music")), (std::vector<std::string>{"nfo", "musicbrainz"}));
  // The mode is passed on untrimmed.
  EXPECT_TRUE(reg.Providers(" movies").empty());
  // Even nfo is absent here, since its tier affects only the order and not whether it serves a
  // mode.
  EXPECT_TRUE(reg.Providers("games").empty());
  // A caller may reorder its copy; the registry keeps its own order.
  auto copy = reg.Providers("movies");
  // Swaps pointers in the returned list only; the listing that follows is built again from the
  // registry.
  std::swap(copy[0], copy[1]);
  EXPECT_EQ(ids(reg.Providers("movies")), (std::vector<std::string>{"nfo", "tmdb"}));
  EXPECT_TRUE(Registry{}.Providers("movies").empty());
}

// Three providers serve movies and are listed as nfo, tmdb, wikipedia, so they rank 3, 2 and 1.
// For music the list is nfo-free, as that fake serves movies only, and musicbrainz ranks 1 of 1.
TEST(RegistryTest, ProviderPriority) {
  Registry reg;
  reg.Register(fake("tmdb"));
  reg.Register(fake("wikipedia"));
  reg.Register(fake("nfo"));
  reg.Register(fake("musicbrainz", A::kNothing, {"music"}));
  struct Case {
    std::string mode, id;
    int64_t want;
  } cases[] = {
      {"movies", "nfo", 3},      {"movies", "tmdb", 2},       {"movies", "wikipedia", 1},
      {"movies", "  TMDB  ", 2}, {"movies", "Nfo", 3},        {"movies", "musicbrainz", 0},
      {"movies", "imdb", 0},     {"music", "musicbrainz", 1}, {"music", "tmdb", 0},
      {"games", "nfo", 0},       {"movies", "", 0},
  };
  // Zero covers both an unknown identifier and a known one that does not serve the mode, such as
  // musicbrainz for movies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.id);
    EXPECT_EQ(reg.ProviderPriority(c.mode, c.id), c.want);
  }
  // A provider whose own identifier carries spaces is found by its trimmed form.
  Registry spaced;
  spaced.Register(fake(" TMDb "));
  EXPECT_EQ(spaced.ProviderPriority("movies", "tmdb"), 1);
}

// wantCalls holds one count per provider in registration order. Since the cases register nfo
// first, that is also the order of the walk, and a 0 proves that the walk stopped before that
// provider.
TEST(RegistryTest, EnrichWalk) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, A>> providers;
    std::string wantOverview;  // empty: no result
    bool wantFound;
    std::string wantErr;  // empty: no error
    std::vector<int> wantCalls;
  } cases[] = {
      {"empty registry answers nothing", {}, "", false, "", {}},
      {"first found wins", {{"nfo", A::kFound}, {"tmdb", A::kFound}}, "nfo", true, "", {1, 0}},
      {"nothing then found", {{"nfo", A::kNothing}, {"tmdb", A::kFound}}, "tmdb", true, "", {1, 1}},
      {"a result beside found false is dropped",
       {{"nfo", A::kNothingWithResult}, {"tmdb", A::kFound}},
       "tmdb",
       true,
       "",
       {1, 1}},
      {"a result beside found false at the end is dropped",
       {{"nfo", A::kNothingWithResult}},
       "",
       false,
       "",
       {1}},
      {"the first error stops the walk",
       {{"nfo", A::kFail}, {"tmdb", A::kFound}},
       "",
       false,
       "nfo failed",
       {1, 0}},
      {"an error after nothing",
       {{"nfo", A::kNothing}, {"tmdb", A::kFail}, {"wikipedia", A::kFound}},
       "",
       false,
       "tmdb failed",
       {1, 1, 0}},
      {"found without a result still counts",
       {{"nfo", A::kFoundWithoutResult}, {"tmdb", A::kFound}},
       "",
       true,
       "",
       {1, 0}},
      {"all nothing", {{"nfo", A::kNothing}, {"tmdb", A::kNothing}}, "", false, "", {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    // Shares ownership with the registry, so the counters can be read once the walk is over.
    std::vector<std::shared_ptr<FakeProvider>> made;
    for (const auto& [id, answer] : c.providers) {
      made.push_back(fake(id, answer));
      reg.Register(made.back());
    }
    auto got = reg.Enrich(base::Context::Background(), Input{.modeId = "movies"});
    // An error and an outcome exclude each other, so each branch first asserts which one it has
    // before reading it.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->found, c.wantFound);
      // An empty wantOverview means that no result may be present, whether or not the outcome is
      // found.
      if (c.wantOverview.empty()) {
        EXPECT_FALSE(got->result.has_value());
      } else {
        ASSERT_TRUE(got->result.has_value());
        EXPECT_EQ(got->result->overview, c.wantOverview);
      }
    }
    // Guards the indexing below against a case whose two lists differ in length.
    ASSERT_EQ(made.size(), c.wantCalls.size());
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i]->calls, c.wantCalls[i]) << i;
  }
}

// The provider would answer if asked, so an error together with a count of 0 shows that the
// context is checked before the first call.
TEST(RegistryTest, EnrichWithCancelledContextCallsNoProvider) {
  Registry reg;
  auto p = fake("nfo", A::kFound);
  reg.Register(p);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = reg.Enrich(ctx, Input{.modeId = "movies"});
  ASSERT_FALSE(got);
  // Checks the kind of error, which tells the context's own error from one made by a provider.
  EXPECT_TRUE(got.error().Is(base::kErrCanceled));
  EXPECT_EQ(p->calls, 0);
}

// The only provider would find something but serves another mode. The walk must end with nothing
// found, which is a valid outcome and not an error.
TEST(RegistryTest, EnrichAsksOnlyTheInputsMode) {
  Registry reg;
  auto music = fake("musicbrainz", A::kFound, {"music"});
  reg.Register(music);
  auto got = reg.Enrich(base::Context::Background(), Input{.modeId = "movies"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->found);
  EXPECT_EQ(music->calls, 0);
}

// A provider with some of the capabilities is found to have exactly those.
class VersionedFake : public FakeProvider, public VersionedProvider, public InputRevisionProvider {
 public:
  // Keeps the default answer, since only the two added capabilities matter to the test.
  VersionedFake() : FakeProvider("nfo", {"movies"}) {}
  std::string ProviderVersion() const override { return "2"; }
  // Echoes a field of the input, so the test can see that the input reached this method.
  std::string ProviderInputRevision(const Input& in) const override { return in.filePath; }
};

TEST(ProviderTest, CapabilitiesAreFoundByType) {
  VersionedFake withCaps;
  FakeProvider plain("tmdb", {"movies"});
  // Both are viewed as plain Provider, whose static type tells nothing about capabilities; the
  // lookup has to go by the object behind the reference.
  const Provider& a = withCaps;
  const Provider& b = plain;
  ASSERT_NE(CapabilityOf<VersionedProvider>(a), nullptr);
  EXPECT_EQ(CapabilityOf<VersionedProvider>(a)->ProviderVersion(), "2");
  ASSERT_NE(CapabilityOf<InputRevisionProvider>(a), nullptr);
  EXPECT_EQ(CapabilityOf<InputRevisionProvider>(a)->ProviderInputRevision({.filePath = "/x"}),
            "/x");
  // Capabilities the object does not implement give null, so callers must test the pointer before
  // using it.
  EXPECT_EQ(CapabilityOf<InputFilter>(a), nullptr);
  EXPECT_EQ(CapabilityOf<ExactMetadataProvider>(a), nullptr);
  EXPECT_EQ(CapabilityOf<VersionedProvider>(b), nullptr);
  EXPECT_EQ(CapabilityOf<RateLimitedProvider>(b), nullptr);
  EXPECT_EQ(CapabilityOf<TVEpisodeBatchProvider>(b), nullptr);
}

// Compares the whole text, so the order and spelling of the members are fixed too. Empty lists
// appear as null and empty credit or art fields as empty strings, while a text block or external
// identifier leaves out some empty fields, such as the block's kind and the identifier's url.
TEST(ProviderTest, ResultJSONNamesEveryMemberButRawPayloads) {
  Result r;
  r.overview = "A heist.";
  r.genres = {"Crime"};
  r.people = {{.name = "Al Pacino", .role = "actor", .character = "Hanna"}};
  r.texts = {{.text = "t"}};
  r.year = 1995;
  r.rating = 8.3;
  r.artworkPaths = {{.kind = "poster", .path = "/f/poster.jpg"}};
  r.externalIds = {{.provider = "imdb", .externalId = "tt0113277"}};
  r.identityLockSource = "nfo";
  r.attrs["title"] = "Heat";
  // One payload is present, so its absence from the expected text is due to the writer and not to
  // an empty list.
  r.rawPayloads.push_back({});
  EXPECT_EQ(base::ToJSON(r),
            R"({"Overview":"A heist.","Genres":["Crime"],"Studios":null,)"
            R"("People":[{"Name":"Al Pacino","Role":"actor","Character":"Hanna","Source":""}],)"
            R"("Labels":null,"Aliases":null,"Texts":[{"text":"t"}],"ExternalLinks":null,)"
            R"("Related":null,"Year":1995,"Rating":8.3,)"
            R"("ArtworkPaths":[{"Kind":"poster","Path":"/f/poster.jpg","Caption":"","Date":"",)"
            R"("Author":"","License":"","SourceLabel":""}],)"
            R"("ExternalIDs":[{"id":"","entityId":"","provider":"imdb","externalId":"tt0113277"}],)"
            R"("IdentityLockSource":"nfo","NeedsReview":"","TVEpisodes":null,)"
            R"("Attrs":{"title":"Heat"},"Observations":null,"Lyrics":null})");
}

}  // namespace
}  // namespace orvane::enrich
