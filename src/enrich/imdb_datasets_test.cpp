/*
 * Checks the IMDb datasets provider against a small index file whose rows are fixed in code. The
 * rows go into an index file once per suite, a store opens that file, and the fixture builds a
 * provider on the shared store for each call. Most cases are tables: an input goes through Enrich,
 * the outcome is folded into one line of text, and that line is compared with the expected one.
 * Separate tests look at the full result of a film, a series and an episode. The last two need no
 * fixture: one runs without a usable index, the other parses character lists.
 */
#include "enrich/imdb_datasets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "imdbds/store.h"
#include "imdbds/testing/index_fixture.h"

namespace orvane::enrich {
namespace imdb_datasets_test {

using imdbds::testing::IndexFile;
using imdbds::testing::IndexRows;

// Films and series with their credits.
constexpr const char* kFilm = "tt1000001";
constexpr const char* kShow = "tt1000002";
// Two series whose first seasons share an episode title ("Second Wind").
constexpr const char* kAlpha = "tt2000001";
constexpr const char* kBeta = "tt2000002";
constexpr const char* kArrival = "tt2000101";   // Alpha 1x01
constexpr const char* kSecond = "tt2000102";    // Alpha 1x02
constexpr const char* kTwinA = "tt2000103";     // Alpha 1x03 "Twin"
constexpr const char* kOpening = "tt2000201";   // Beta 1x01
constexpr const char* kBetaWind = "tt2000202";  // Beta 1x02

// The rows carry the awkward data the cases lean on. "Arrival" is stored with spaces around it and
// must come back trimmed, "Second Wind" of Alpha has year 0, and "Twin" names two episodes of the
// same series, so its title alone cannot pick one.
IndexRows providerRows() {
  IndexRows rows;
  rows.titles = {
      {kFilm, "movie", "Good Film", 1999, "Drama,Crime"},
      {kShow, "tvSeries", "Good Show", 2005, "Comedy"},
      {kAlpha, "tvSeries", "Alpha Show", 2010},
      {kBeta, "tvMiniSeries", "Beta Show", 2012},
      {kArrival, "tvEpisode", " Arrival ", 2010},
      {kSecond, "tvEpisode", "Second Wind", 0},
      {kTwinA, "tvEpisode", "Twin", 2010},
      {"tt2000104", "tvEpisode", "Twin", 2010},
      {kOpening, "tvEpisode", "Opening", 2012},
      {kBetaWind, "tvEpisode", "Second Wind", 2012},
  };
  // Alpha's "Second Wind" is left without a rating on purpose of EpisodeResult, which expects no
  // vote count for it. Adding a row here for that episode breaks that test.
  rows.ratings = {{kFilm, 8.1, 50000}, {kShow, 7.0, 20000}, {kArrival, 8.5, 1200}};
  // Each row is episode, series, season, episode number. Season 1 episodes 1 and 2 exist in both
  // series, which is what makes the cases with two series identifiers ambiguous.
  rows.episodes = {
      {kArrival, kAlpha, 1, 1},    {kSecond, kAlpha, 1, 2}, {kTwinA, kAlpha, 1, 3},
      {"tt2000104", kAlpha, 1, 4}, {kOpening, kBeta, 1, 1}, {kBetaWind, kBeta, 1, 2},
  };
  rows.people = {
      {"nm0000001", "Ann Actor"},    {"nm0000002", "Bea Actress"}, {"nm0000003", "Pat Producer"},
      {"nm0000004", "Dan Director"}, {"nm0000005", "Sam Self"},    {"nm0000006", "Wes Writer"},
      {"nm0000007", "Cy Composer"},  {"nm0000008", "Cam Camera"},
  };
  // The number is the credit's position, and the last text is the list of characters as JSON. One
  // list is broken and one is the two characters \N; both must end as a blank character without
  // losing the credit.
  rows.principals = {
      {kFilm, "nm0000001", "actor", 1, R"(["Anna","The Twin"])"},
      {kFilm, "nm0000002", "actress", 2, "[not json"},
      {kFilm, "nm0000003", "producer", 3},
      {kFilm, "nm0000005", "self", 4, "\\N"},
      {kFilm, "nm0000007", "composer", 5},
      {kFilm, "nm0000008", "cinematographer", 6},
      {kFilm, "nm0000004", "director", 50},
      {kFilm, "nm0000006", "writer", 60},
      {kShow, "nm0000003", "producer", 1},
      {kShow, "nm0000001", "actor", 2, R"(["Host"])"},
  };
  // More credits on one episode than an episode answer takes.
  for (int i = 10; i < 28; ++i) {
    // The counter runs from 10 to 27, so two digits complete a seven-digit number, as in
    // nm0000010, and cannot meet the people nm0000001 to nm0000008 above. That makes 18 guests,
    // two more than the 16 an episode result is expected to hold.
    const std::string id = "nm00000" + std::to_string(i);
    rows.people.push_back({id, "Guest " + std::to_string(i)});
    rows.principals.push_back({kArrival, id, "actor", i});
  }
  return rows;
}

class IMDbDatasetsProviderTest : public ::testing::Test {
 protected:
  // The index must be written before the store opens its path. If writing fails, the assertion
  // leaves this function with the error's message and the store is not opened.
  static void SetUpTestSuite() {
    file_ = new IndexFile(providerRows());
    ASSERT_FALSE(file_->error()) << file_->error().message();
    store_ = new std::shared_ptr<imdbds::Store>(imdbds::Store::Open(file_->path()));
  }
  // The store goes first because it was opened on the file's path. After a set-up that stopped
  // early the store pointer is still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete store_;
    delete file_;
  }

  // A new provider is made for each call, so only the store is carried from one case to the next.
  base::Result<Outcome> enrich(const Input& in) {
    return imdbDatasetsProvider(*store_).Enrich(base::Context::Background(), in);
  }

  // Plain pointers let the suite hooks decide when the index is built and released, instead of
  // leaving it to the start and end of the program.
  static inline IndexFile* file_ = nullptr;
  static inline std::shared_ptr<imdbds::Store>* store_ = nullptr;
};

using IDs = std::vector<std::pair<std::string, std::string>>;  // provider, value

// Order and repeats are kept, because cases give the same provider several times, such as an
// episode's and its series' identifier both under "imdb".
std::vector<core::ExternalID> externalIDs(const IDs& ids) {
  std::vector<core::ExternalID> out;
  for (const auto& [provider, value] : ids) {
    core::ExternalID id;
    id.provider = provider;
    id.externalId = value;
    out.push_back(id);
  }
  return out;
}

// A result with nothing but the reason set. summary() compares a whole answer with it to see that
// a review carries no other data.
Result reviewResult(const std::string& reason) {
  Result r;
  r.needsReview = reason;
  return r;
}

// With no identifier, or with two, this gives empty text, so a result that does not hold exactly
// one cannot match an expected identifier. The provider name is not looked at here; the tests of
// full results check it.
std::string imdbIDOf(const Result& r) {
  return r.externalIds.size() == 1 ? r.externalIds[0].externalId : "";
}

// What an answer comes to, in one line: "none" for nothing, "review: "
// and the reason, else the IMDb identifier followed by the lock source or
// the episode match (" lock=external_id", " by number") where there is one.
std::string summary(const base::Result<Outcome>& got) {
  // The order matters: the value may be read only once the call is known to have succeeded, and
  // the result is followed only once something was found.
  if (!got.ok()) return "error: " + got.error().message();
  if (!got.value().found) return "none";
  const Result& r = *got.value().result;
  if (!r.needsReview.empty()) {
    // An answer that asks for review and also holds, say, a genre or an identifier becomes "review
    // with more", which no case expects, so it fails.
    return r == reviewResult(r.needsReview) ? "review: " + r.needsReview : "review with more";
  }
  std::string out = imdbIDOf(r);
  if (!r.identityLockSource.empty()) out += " lock=" + r.identityLockSource;
  if (const base::JsonValue* how = r.attrs.if_contains("imdbEpisodeMatch")) {
    out += " by " + std::string(how->as_string());
  }
  return out;
}

// An answer found through the entity's own identifier shows the lock suffix, while one found by
// title and year is the bare identifier. An own identifier that leads nowhere ends in review even
// when the title and year would have matched.
TEST_F(IMDbDatasetsProviderTest, FilmsAndSeries) {
  struct Case {
    std::string name;
    std::string type;
    std::string title;
    int64_t year;
    base::JsonObject attrs;
    IDs ids;
    std::string want;
  };
  const std::string film = kFilm;
  const std::string show = kShow;
  // Title and year take opposite precedence. The title attribute beats the input title, so "Other"
  // still finds Good Film, but the input year beats the attribute, so 2001 against an attribute of
  // 1999 finds no match. The year has to match exactly: 2000 is refused for a film of 1999.
  const Case cases[] = {
      {"own id", "movies.movie", "", 0, {}, {{"imdb", kFilm}}, film + " lock=external_id"},
      {"own id, provider case and spaces",
       "movies.movie",
       "",
       0,
       {},
       {{" IMDb ", " " + film + " "}},
       film + " lock=external_id"},
      {"own id of a series",
       "movies.movie",
       "Good Film",
       1999,
       {},
       {{"imdb", kShow}},
       "review: trusted_imdb_id_not_found"},
      {"own id missing from the index",
       "movies.movie",
       "Good Film",
       1999,
       {},
       {{"imdb", "tt1999999"}},
       "review: trusted_imdb_id_not_found"},
      {"own id empty",
       "movies.movie",
       "Good Film",
       1999,
       {},
       {{"imdb", "  "}},
       "review: trusted_imdb_id_not_found"},
      {"tmdb id, no match tried", "movies.movie", "Good Film", 1999, {}, {{"tmdb", "603"}}, "none"},
      {"year from the attributes",
       "movies.movie",
       "",
       0,
       {{"title", "Good Film"}, {"year", 1999.0}},
       {},
       film},
      {"year attribute as text", "movies.movie", "Good Film", 0, {{"year", "1999"}}, {}, film},
      {"input year wins",
       "movies.movie",
       "Good Film",
       2001,
       {{"year", 1999}},
       {},
       "review: ambiguous_or_low_confidence_title"},
      {"title attribute wins", "movies.movie", "Other", 1999, {{"title", " Good Film "}}, {}, film},
      {"input title trimmed", "movies.movie", "  Good Film  ", 1999, {}, {}, film},
      {"wrong year",
       "movies.movie",
       "Good Film",
       2000,
       {},
       {},
       "review: ambiguous_or_low_confidence_title"},
      {"no title", "movies.movie", "  ", 1999, {}, {}, "none"},
      {"a film is no series",
       "tv.show",
       "Good Film",
       1999,
       {},
       {},
       "review: ambiguous_or_low_confidence_title"},
      {"series by own id", "tv.show", "", 0, {}, {{"imdb", kShow}}, show + " lock=external_id"},
      {"series own id of a film",
       "tv.show",
       "",
       0,
       {},
       {{"imdb", kFilm}},
       "review: trusted_imdb_id_not_found"},
      {"series by title", "tv.show", "Good Show", 2005, {}, {}, show},
      {"series with a tvdb id", "tv.show", "Good Show", 2005, {}, {{"tvdb", "81189"}}, "none"},
      {"other kind", "music.album", "Good Film", 1999, {}, {{"imdb", kFilm}}, "none"},
      {"season kind", "tv.season", "Good Show", 2005, {}, {{"imdb", kShow}}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in{.entityType = c.type,
             .title = c.title,
             .year = c.year,
             .attrs = c.attrs,
             .externalIds = externalIDs(c.ids)};
    // A failed expectation does not stop the loop, so one run reports every case that differs,
    // each under its name from the trace.
    EXPECT_EQ(summary(enrich(in)), c.want);
  }
}

// The lookup uses the identifier alone, so the year, genres, rating and credits checked below can
// only come from the index.
TEST_F(IMDbDatasetsProviderTest, FilmResult) {
  Input in{.entityType = "movies.movie", .externalIds = externalIDs({{"imdb", kFilm}})};
  auto got = enrich(in);
  ASSERT_TRUE(got.ok() && got.value().found);
  const Result& r = *got.value().result;
  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].provider, "imdb");
  EXPECT_EQ(r.externalIds[0].url, "https://www.imdb.com/title/tt1000001/");
  // The provider fills in no row or entity identifier of its own.
  EXPECT_EQ(r.externalIds[0].id, "");
  EXPECT_EQ(r.externalIds[0].entityId, "");
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Drama", "Crime"}));
  EXPECT_DOUBLE_EQ(r.rating, 8.1);
  EXPECT_EQ(r.year, 1999);
  // The whole object is compared, so a film result that gained another attribute, such as an
  // episode match, would fail.
  EXPECT_EQ(r.attrs, (base::JsonObject{{"imdbVotes", 50000}}));
  // The credits follow their positions 1, 2, 4, 5, 6, 50 and 60; the producer at 3 is left out.
  // "actress" and "self" both come back as "actor", and two characters are joined with " / ".
  const std::vector<Credit> want = {
      {"Ann Actor", "actor", "Anna / The Twin", "imdb-datasets"},
      {"Bea Actress", "actor", "", "imdb-datasets"},
      {"Sam Self", "actor", "", "imdb-datasets"},
      {"Cy Composer", "composer", "", "imdb-datasets"},
      {"Cam Camera", "cinematographer", "", "imdb-datasets"},
      {"Dan Director", "director", "", "imdb-datasets"},
      {"Wes Writer", "writer", "", "imdb-datasets"},
  };
  EXPECT_EQ(r.people, want);
}

// The producer holds position 1, ahead of the actor, so the credit is dropped for its role and not
// for its place in the list.
TEST_F(IMDbDatasetsProviderTest, SeriesCreditsLeaveOutProducers) {
  Input in{.entityType = "tv.show", .title = "Good Show", .year = 2005};
  auto got = enrich(in);
  ASSERT_TRUE(got.ok() && got.value().found);
  EXPECT_EQ(got.value().result->people,
            (std::vector<Credit>{{"Ann Actor", "actor", "Host", "imdb-datasets"}}));
}

// The suffix tells which evidence decided. A title that finds one episode wins over the numbers
// and over a stored episode identifier. A title that finds nothing while the numbers or the stored
// identifier do gives a review, not a silent match by number.
TEST_F(IMDbDatasetsProviderTest, Episodes) {
  struct Case {
    std::string name;
    base::JsonObject attrs;
    IDs ids;
    std::string want;
  };
  const std::string arrival = kArrival;
  const std::string second = kSecond;
  // "twin!" fits both episodes named Twin, and the stored identifier settles it, hence
  // "existing_title". Titles like "Episode 1" or "S01E02" only repeat the numbering and do not
  // count as titles, so the stored identifier or the numbers decide. A fractional episode number
  // is cut, not rounded: 2.9 finds episode 2.
  const Case cases[] = {
      {"title and numbers agree",
       {{"season", 1}, {"episode", 1}, {"title", "Arrival"}},
       {{"imdb", kAlpha}},
       arrival + " by number_title"},
      {"title names another episode than the numbers",
       {{"season", 1}, {"episode", 1}, {"title", "Second Wind"}},
       {{"imdb", kAlpha}},
       second + " by title"},
      {"title wins over the stored episode id",
       {{"season", 1}, {"episode", 1}, {"title", "Second Wind"}},
       {{"imdb", kArrival}, {"imdb", kAlpha}},
       second + " by title"},
      {"release noise cleaned from the title",
       {{"season", 1}, {"episode", 2}, {"title", "Second.Wind.1080p.WEB-DL.x264-GRP"}},
       {{"imdb", kAlpha}},
       second + " by number_title"},
      {"scan title before title",
       {{"season", 1}, {"episode", 1}, {"scanTitle", "Second Wind"}, {"title", "Arrival"}},
       {{"imdb", kAlpha}},
       second + " by title"},
      {"title found in two series",
       {{"season", 1}, {"episode", 2}, {"title", "Second Wind"}},
       {{"imdb", kAlpha}, {"imdb", kBeta}},
       "review: ambiguous_episode_title"},
      {"own episode confirmed by its title",
       {{"season", 1}, {"episode", 3}, {"title", "twin!"}},
       {{"imdb", kTwinA}, {"imdb", kAlpha}},
       std::string(kTwinA) + " by existing_title"},
      {"title matches nothing, numbers find one",
       {{"season", 1}, {"episode", 1}, {"title", "Completely Different"}},
       {{"imdb", kAlpha}},
       "review: episode_number_title_conflict"},
      {"title matches nothing, own episode differs",
       {{"season", 1}, {"episode", 1}, {"title", "Completely Different"}},
       {{"imdb", kArrival}},
       "review: episode_number_title_conflict"},
      {"title matches nothing at all",
       {{"season", 9}, {"episode", 1}, {"title", "Nowhere"}},
       {{"imdb", kAlpha}},
       "none"},
      {"numbering title keeps the own episode id",
       {{"season", 1}, {"episode", 1}, {"title", "Episode 1"}},
       {{"imdb", kSecond}, {"imdb", kAlpha}},
       second + " by existing"},
      {"two own episode ids",
       {{"season", 1}, {"episode", 1}},
       {{"imdb", kArrival}, {"imdb", kSecond}},
       "review: conflicting_episode_ids"},
      {"a repeated own episode id counts once",
       {{"season", 1}, {"episode", 1}},
       {{"imdb", kArrival}, {"IMDB", kArrival}},
       arrival + " by existing"},
      {"numbers only", {{"season", 1}, {"episode", 2}}, {{"imdb", kAlpha}}, second + " by number"},
      {"numbers as text and fractions",
       {{"season", "1"}, {"episode", 2.9}},
       {{"imdb", kAlpha}},
       second + " by number"},
      {"spelled-out numbers",
       {{"season", 1}, {"episode", 2}, {"title", "S01E02"}},
       {{"imdb", kAlpha}},
       second + " by number"},
      {"two series find an episode by numbers",
       {{"season", 1}, {"episode", 1}, {"title", "S01E01"}},
       {{"imdb", kAlpha}, {"imdb", kBeta}},
       "review: conflicting_parent_show_ids"},
      {"a repeated series counts once",
       {{"season", 1}, {"episode", 1}},
       {{"imdb", kAlpha}, {"imdb", kAlpha}},
       arrival + " by number"},
      {"a film id is neither series nor episode",
       {{"season", 1}, {"episode", 2}},
       {{"imdb", kFilm}, {"imdb", kAlpha}},
       second + " by number"},
      {"numbers find nothing", {{"season", 5}, {"episode", 5}}, {{"imdb", kAlpha}}, "none"},
      {"no episode number", {{"season", 1}, {"title", "Arrival"}}, {{"imdb", kAlpha}}, "none"},
      {"episode number 0",
       {{"season", 1}, {"episode", 0}, {"title", "Arrival"}},
       {{"imdb", kAlpha}},
       "none"},
      {"no identifiers", {{"season", 1}, {"episode", 1}, {"title", "Arrival"}}, {}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For episodes the title travels in the attributes; the input's own title and year stay unset.
    Input in{.entityType = "tv.episode", .attrs = c.attrs, .externalIds = externalIDs(c.ids)};
    EXPECT_EQ(summary(enrich(in)), c.want);
  }
}

TEST_F(IMDbDatasetsProviderTest, EpisodeResult) {
  Input in{.entityType = "tv.episode",
           .attrs = {{"season", 1}, {"episode", 1}},
           .externalIds = externalIDs({{"imdb", kAlpha}})};
  auto got = enrich(in);
  ASSERT_TRUE(got.ok() && got.value().found);
  const Result& r = *got.value().result;
  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].provider, "imdb");
  EXPECT_EQ(r.externalIds[0].url, "https://www.imdb.com/title/tt2000101/");
  // An episode's year is reported as the attribute airYear, which is why the result's own year is
  // expected to be 0 below. The title appears twice, trimmed in both places.
  EXPECT_EQ(r.attrs, (base::JsonObject{{"imdbEpisodeMatch", "number"},
                                       {"imdbTitle", "Arrival"},
                                       {"title", "Arrival"},
                                       {"imdbVotes", 1200},
                                       {"airYear", 2010}}));
  EXPECT_DOUBLE_EQ(r.rating, 8.5);
  EXPECT_EQ(r.year, 0);
  EXPECT_TRUE(r.genres.empty());
  // Of the 18 guests the first 16 by position are kept: starting at 10, the last one is 10 + 15 =
  // 25.
  ASSERT_EQ(r.people.size(), 16u);
  EXPECT_EQ(r.people.front().name, "Guest 10");
  EXPECT_EQ(r.people.back().name, "Guest 25");

  // Without a rating, year or title text none of their members is set.
  in.attrs = {{"season", 1}, {"episode", 2}};
  // Only the attributes were replaced, so the same series is now asked for its second episode,
  // which has year 0 and no ratings row.
  got = enrich(in);
  ASSERT_TRUE(got.ok() && got.value().found);
  EXPECT_EQ(got.value().result->attrs, (base::JsonObject{{"imdbEpisodeMatch", "number"},
                                                         {"imdbTitle", "Second Wind"},
                                                         {"title", "Second Wind"}}));
  EXPECT_EQ(got.value().result->rating, 0);
}

// Two states without data are told apart. With no store the provider declines every mode asked
// here, while a store on a missing file still accepts movies and tv. In both, Enrich succeeds and
// finds nothing instead of returning an error.
TEST(IMDbDatasetsProviderStoreTest, WithoutStoreOrIndex) {
  // The fixture's index would resolve this identifier, so an empty answer here comes from the lack
  // of data and not from the input.
  const Input in{.entityType = "movies.movie", .externalIds = externalIDs({{"imdb", kFilm}})};
  const base::Context ctx = base::Context::Background();

  imdbDatasetsProvider none(nullptr);
  EXPECT_EQ(none.ID(), "imdbdatasets");
  EXPECT_FALSE(none.ForMode("movies"));
  EXPECT_FALSE(none.ForMode("tv"));
  auto got = none.Enrich(ctx, in);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value().found);

  std::shared_ptr<imdbds::Store> missing =
      imdbds::Store::Open("/nonexistent/imdb-provider/imdb.db");
  auto provider = NewIMDbDatasetsProvider(missing);
  for (const auto& [mode, want] : std::vector<std::pair<std::string, bool>>{
           {"movies", true}, {"tv", true}, {"music", false}, {"books", false}, {"", false}}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(provider->ForMode(mode), want);
  }
  got = provider->Enrich(ctx, in);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value().found);
}

// A value counts only if it is wholly a JSON list of texts. One bad member rejects the rest too: a
// list of "Neo" and 3 gives nothing, not "Neo". A bare JSON text or an object gives nothing
// either.
TEST(IMDbCharactersTest, Cases) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"\\N", ""},
      {R"(["Neo"])", "Neo"},
      {R"( ["Anna","The Twin"] )", "Anna / The Twin"},
      {"[]", ""},
      {"[not json", ""},
      {R"({"name":"Neo"})", ""},
      {R"(["Neo",3])", ""},
      {R"("Neo")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(imdbCharacters(c.in), c.want);
  }
}

}  // namespace imdb_datasets_test
}  // namespace orvane::enrich
