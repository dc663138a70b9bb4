// The IMDb dataset adapter over a small index: readiness and status, the
// episode resolution through the provider, and the credits as people. The
// MusicBrainz dataset adapter over an index built from archives: every
// lookup with its records copied whole, and a missing index.
#include "server/maintenance/datasets.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "imdbds/testing/index_fixture.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "mbds/testing/index_writer.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace datasets_cases {

using maintenance::ArtistNameMatch;
using maintenance::IMDbDataset;
using maintenance::IMDbEpisodeInput;
using maintenance::MusicBrainzArtist;
using maintenance::MusicBrainzArtistCredit;
using maintenance::MusicBrainzDataset;
using maintenance::MusicBrainzLookup;
using maintenance::MusicBrainzRelease;
using maintenance::MusicBrainzReleaseGroup;
using maintenance::MusicBrainzTrackHint;
using maintenance::OpenIMDbDataset;
using maintenance::OpenMusicBrainzDataset;
using ::testing::ElementsAre;

// A series whose season 1 has two episodes of one title (which the title
// lookup therefore never places) and whose season 2 has one, and a film
// with an actor, a producer and a director.
imdbds::testing::IndexRows adapterRows() {
  imdbds::testing::IndexRows rows;
  // The rows give identifier, kind, title and year. tt0000102 and tt0000103 share the title
  // "Twins" on purpose, and the conflict case below rests on that pair.
  rows.titles = {
      {"tt0000100", "tvSeries", "The Show", 2008}, {"tt0000101", "tvEpisode", "Pilot", 2008},
      {"tt0000102", "tvEpisode", "Twins", 2008},   {"tt0000103", "tvEpisode", "Twins", 2008},
      {"tt0000104", "tvEpisode", "Finale", 2009},  {"tt0133093", "movie", "The Matrix", 1999}};
  // Episode, series, season, number: tt0000104 is season 2, episode 1 of tt0000100. Each title
  // above of kind tvEpisode has its row here, which makes the four that the status check counts.
  rows.episodes = {{"tt0000101", "tt0000100", 1, 1},
                   {"tt0000102", "tt0000100", 1, 2},
                   {"tt0000103", "tt0000100", 1, 3},
                   {"tt0000104", "tt0000100", 2, 1}};
  rows.people = {{"nm1", "Keanu Reeves"}, {"nm2", "Joel Silver"}, {"nm3", "Lana Wachowski"}};
  // Title, person, role, place in the billing and, for the actor alone, the characters as a JSON
  // list. The producer stands between the two others, so leaving it out must close the gap and not
  // cut the list short.
  rows.principals = {{"tt0133093", "nm1", "actor", 1, R"(["Neo","Thomas Anderson"])"},
                     {"tt0133093", "nm2", "producer", 2},
                     {"tt0133093", "nm3", "director", 3}};
  return rows;
}

// The input as a caller would build it: the mode and entity type keep their defaults, and two
// "imdb" identifiers go in. The first carries the entity's id "ep" and is the episode's current
// one; the second has no entityId and names the show of adapterRows.
IMDbEpisodeInput episode(std::string title, int64_t season, int64_t number, std::string current) {
  IMDbEpisodeInput in;
  in.title = std::move(title);
  in.season = season;
  in.episode = number;
  in.externalIDs = {{.entityId = "ep", .provider = "imdb", .externalId = std::move(current)},
                    {.provider = "imdb", .externalId = "tt0000100"}};
  return in;
}

TEST(IMDbDatasetTest, AnswersThroughTheIndex) {
  imdbds::testing::IndexFile index(adapterRows());
  // The fixture reports a failed build through error(), so this stops the test before an index
  // that was not written gives misleading answers.
  ASSERT_FALSE(index.error()) << index.error().message();
  std::unique_ptr<IMDbDataset> ds = OpenIMDbDataset(index.path());
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(ds->Ready());
  const dumpingest::Status st = ds->Status();
  EXPECT_EQ(st.state, "ready");
  // One for each row of rows.episodes. at() throws when the status has no such count, so a missing
  // key fails the test too.
  EXPECT_EQ(st.rowCounts.at("episodes"), 4);

  struct Case {
    std::string name;
    IMDbEpisodeInput in;
    std::optional<std::string> id;  // none: no answer
    // The expected review reason. An id that is present but empty stands for an answer that
    // carries this reason and no identifiers, unlike nullopt, which stands for no answer at all.
    std::string review;
  };
  // In the first case title and numbers agree on tt0000104 and override the stored tt0000101. In
  // the third, 1x2 finds tt0000102 but "Twins" fits two episodes, so a review reason comes back
  // instead of a guess. In the last, number 0 yields no answer although "Pilot" is a title of that
  // season.
  const std::vector<Case> cases = {
      {"the title names another episode", episode("Finale", 2, 1, "tt0000101"), "tt0000104", ""},
      {"the title fits the stored episode", episode("Pilot", 1, 1, "tt0000101"), "tt0000101", ""},
      {"a title the season does not place while the numbers find an episode",
       episode("Twins", 1, 2, "tt0000101"), "", "episode_number_title_conflict"},
      {"no episode number", episode("Pilot", 1, 0, "tt0000101"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two layers come back: the Result tells whether the lookup worked, the optional inside it
    // whether there was an answer. They are checked in that order.
    auto got = ds->Enrich(ctx, c.in);
    ASSERT_TRUE(got) << got.error().message();
    // This must be an ASSERT: once it holds and c.id is set, the optional has a value and the
    // dereferences below are valid.
    ASSERT_EQ(got->has_value(), c.id.has_value());
    if (!c.id) continue;
    EXPECT_EQ((*got)->needsReview, c.review);
    if (c.id->empty()) {
      EXPECT_TRUE((*got)->externalIDs.empty());
      continue;
    }
    ASSERT_EQ((*got)->externalIDs.size(), 1u);
    EXPECT_EQ((*got)->externalIDs[0].provider, "imdb");
    EXPECT_EQ((*got)->externalIDs[0].externalId, *c.id);
    EXPECT_EQ((*got)->externalIDs[0].url, "https://www.imdb.com/title/" + *c.id + "/");
  }

  const std::vector<enrich::Credit> credits = ds->Credits(ctx, "tt0133093", 24);
  ASSERT_EQ(credits.size(), 2u);  // the producer left out
  // The whole record is compared, so fields not named here must have their default values. The
  // list ["Neo","Thomas Anderson"] has become one text joined by " / ".
  EXPECT_EQ(credits[0], (enrich::Credit{.name = "Keanu Reeves",
                                        .role = "actor",
                                        .character = "Neo / Thomas Anderson",
                                        .source = "imdb-datasets"}));
  EXPECT_EQ(credits[1].role, "director");
  // A limit of 1 must keep the first in billing order, the actor, and not just any one credit.
  EXPECT_THAT(ds->Credits(ctx, "tt0133093", 1), ElementsAre(credits[0]));
  EXPECT_TRUE(ds->Credits(ctx, "tt9999999", 24).empty());
}

TEST(IMDbDatasetTest, AMissingIndexAnswersNothing) {
  testing::TempDir dir;
  // Nothing is ever written at this path. dir is declared before ds, so the folder is removed only
  // after the dataset is gone.
  std::unique_ptr<IMDbDataset> ds = OpenIMDbDataset((dir.path() / "imdb.db").string());
  EXPECT_FALSE(ds->Ready());
  EXPECT_EQ(ds->Status().state, "missing");
  auto got = ds->Enrich(base::Context::Background(), episode("Pilot", 1, 1, "tt0000101"));
  // A missing index is not a failed lookup: the Result must hold a value, and that value is an
  // empty optional.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(ds->Credits(base::Context::Background(), "tt0133093", 24).empty());
}

// --- MusicBrainz ---

std::string MA(int n) { return mbds::testing::TestMBID(1, n); }  // artists
// The first argument differs by kind: 1 for artists, 2 for groups, 3 for releases and 4 for the
// recordings in firstRelease. The second numbers the items within a kind.
std::string MG(int n) { return mbds::testing::TestMBID(2, n); }  // release groups
std::string MR(int n) { return mbds::testing::TestMBID(3, n); }  // releases

// The credit "The Band & Solo": the artist Band credited as "The Band",
// then Solo.
std::string duoCredit() {
  // Doubled braces are fmt's escape for literal JSON braces; only the two single pairs take the
  // identifiers. The outer "name" is the credited one and the inner the artist's own, so "The
  // Band" and "Band" differ and a mix-up of the two fields would show.
  return fmt::format(
      R"([{{"name":"The Band","joinphrase":" & ","artist":{{"id":"{}","name":"Band"}}}},)"
      R"({{"name":"Solo","joinphrase":"","artist":{{"id":"{}","name":"Solo"}}}}])",
      MA(1), MA(2));
}

// A release of the group "First" with five tracks "Song 1".."Song 5".
std::string firstRelease(const std::string& id, const std::string& date, const std::string& extra) {
  std::string tracks;
  for (int t = 1; t <= 5; ++t) {
    // The comma goes before each track but the first, since JSON allows none after the last.
    if (t > 1) tracks += ",";
    // Lengths run from 200001 to 200005. The recording identifiers depend on t alone, so both
    // releases of the group share the same five recordings.
    tracks +=
        fmt::format(R"({{"title":"Song {}","position":{},"length":{},"recording":{{"id":"{}"}}}})",
                    t, t, 200000 + t, mbds::testing::TestMBID(4, t));
  }
  // extra is pasted in as raw JSON members ahead of "release-group", so it must be empty or end
  // with a comma. The only medium has position 1, which is why hints for disc 2 match nothing.
  return fmt::format(
      R"({{"id":"{}","title":"First","date":"{}",{}"release-group":{{"id":"{}"}},)"
      R"("artist-credit":{},"media":[{{"position":1,"track-count":5,"tracks":[{}]}}]}})",
      id, date, extra, MG(1), duoCredit(), tracks);
}

// Band (alias "The Band"), Solo and three artists named Twin; the group
// "First" of 1999 with two releases, the one of GB with label and
// catalogue number, and the group "Later" of 2004 without releases, both
// credited to "The Band & Solo".
std::map<std::string, std::vector<std::string>> musicBrainzDumps() {
  // The keys are the entity names handed to WriteArchive, the values its lines, one JSON object
  // for each record. The alias on Band is what the lookups by "the band" and "The Band" rely on.
  std::vector<std::string> artists = {
      fmt::format(R"({{"id":"{}","name":"Band","sort-name":"Band","area":{{"name":"Norway"}},)"
                  R"("aliases":[{{"name":"The Band","sort-name":"Band, The"}}]}})",
                  MA(1)),
      fmt::format(R"({{"id":"{}","name":"Solo","sort-name":"Solo"}})", MA(2))};
  // Identifiers 3 to 5 under one name: enough to tell a count cut by a limit of 1, or by the
  // fallback of 2, from the full count of 3.
  for (int n = 3; n <= 5; ++n) {
    artists.push_back(fmt::format(R"({{"id":"{}","name":"Twin","sort-name":"Twin"}})", MA(n)));
  }
  // The genre counts put rock (4) ahead of pop (1), the reverse of their order in the record, so
  // the expected "[rock,pop]" proves the sorting. "Later" has a date without a day, no genres and
  // no release, to cover the sparse record.
  return {
      {"artist", artists},
      {"label", {R"({"id":"l1","name":"Label"})"}},
      {"release-group",
       {fmt::format(R"({{"id":"{}","title":"First","primary-type":"Album",)"
                    R"("first-release-date":"1999-05-01","artist-credit":{},)"
                    R"("genres":[{{"name":"pop","count":1}},{{"name":"rock","count":4}}]}})",
                    MG(1), duoCredit()),
        fmt::format(R"({{"id":"{}","title":"Later","primary-type":"EP",)"
                    R"("first-release-date":"2004-11","artist-credit":{}}})",
                    MG(2), duoCredit())}},
      {"release",
       {firstRelease(MR(1), "1999-05-01",
                     R"("country":"GB","label-info":[{"catalog-number":"CAT 1",)"
                     R"("label":{"name":"Label"}}],)"),
        firstRelease(MR(2), "2000", "")}},
  };
}

// Every field of a record, as one text; "-" for none.
std::string describe(const std::optional<MusicBrainzReleaseGroup>& g) {
  // Credits and release are appended only when there are some, so a group without a release ends
  // right after its credits. A release that should not be there therefore makes the texts differ.
  // The quotes round the join phrase make its spaces, and an empty one, visible in a failure.
  if (!g) return "-";
  std::string out =
      fmt::format("{}|{}|{}|{}|{}|{}|[{}]", g->mbid, g->title, g->artist, g->firstYear,
                  g->firstReleaseDate, g->primaryType, fmt::join(g->genres, ","));
  for (const MusicBrainzArtistCredit& c : g->artistCredits) {
    out += fmt::format("|{}:{}:{}:'{}'", c.mbid, c.name, c.creditedName, c.joinPhrase);
  }
  if (g->release) {
    const MusicBrainzRelease& r = *g->release;
    out += fmt::format("|release {}/{}/{}/{}/{}/{}", r.mbid, r.country, r.label, r.catNo,
                       r.trackCount, r.year);
  }
  return out;
}

std::string describe(const std::optional<MusicBrainzArtist>& a) {
  return a ? a->mbid + "|" + a->name : "-";
}

// A default-constructed match reads "false||false", which is the answer expected both for an
// unknown identifier and without an index.
std::string describe(const ArtistNameMatch& m) {
  return fmt::format("{}|{}|{}", m.matches, m.datasetName, m.known);
}

// Positions 1 to 5 on the given disc, titled with the word and the position. With disc 1 and
// "Song" they equal the tracks of firstRelease; changing either argument makes all five differ.
std::vector<MusicBrainzTrackHint> songHints(int64_t disc, const std::string& word) {
  std::vector<MusicBrainzTrackHint> hints;
  for (int i = 1; i <= 5; ++i) hints.push_back({disc, i, word + " " + std::to_string(i)});
  return hints;
}

TEST(MusicBrainzDatasetTest, AnswersThroughTheIndexAndNothingWithout) {
  testing::TempDir dir;
  const std::string dumps = (dir.path() / "musicbrainz").string();
  std::filesystem::create_directories(dumps);
  // All archives have to be on disk before RefreshFromLocal below reads the folder.
  for (const auto& [entity, lines] : musicBrainzDumps()) {
    const base::Error err = mbds::testing::WriteArchive(dumps, entity, lines);
    ASSERT_FALSE(err) << entity << ": " << err.message();
  }
  const base::Context ctx = base::Context::Background();
  mbds::StoreOptions opts;
  opts.tools = mbds::testing::SystemTools();
  // The index file does not exist yet. The dataset class offers no refresh, so the test builds the
  // index through the store itself and then wraps that same store.
  std::shared_ptr<mbds::Store> store =
      mbds::Store::Open((dir.path() / "musicbrainz.db").string(), dumps, opts);
  const base::Error built = store->RefreshFromLocal(ctx);
  ASSERT_FALSE(built) << built.message();
  MusicBrainzDataset builtDs(store);
  // Only the index is absent here; the dump folder is the filled one. Archives without a built
  // index must still count as "missing".
  std::unique_ptr<MusicBrainzDataset> missing =
      OpenMusicBrainzDataset((dir.path() / "none.db").string(), dumps);

  EXPECT_TRUE(builtDs.Ready());
  EXPECT_EQ(builtDs.Status().state, "ready");
  EXPECT_FALSE(missing->Ready());
  EXPECT_EQ(missing->Status().state, "missing");

  // The order is that of describe: identifier, own name, credited name, join phrase. Both groups
  // carry the same two credits.
  const std::string credits = fmt::format("|{}:Band:The Band:' & '|{}:Solo:Solo:''", MA(1), MA(2));
  const std::string first =
      MG(1) + "|First|The Band & Solo|1999|1999-05-01|Album|[rock,pop]" + credits;
  const std::string later = MG(2) + "|Later|The Band & Solo|2004|2004-11|EP|[]" + credits;
  const std::string gbRelease = "|release " + MR(1) + "/GB/Label/CAT 1/5/1999";
  // Country, label and catalogue number are empty for the second release, which leaves four
  // slashes in a row before its 5 tracks and the year 2000.
  const std::string plainRelease = "|release " + MR(2) + "////5/2000";

  struct Case {
    std::string name;
    // The question takes the interface, so one lambda can be put to the built dataset and to the
    // missing one.
    std::function<std::string(MusicBrainzLookup&)> ask;
    std::string want;
    std::string withoutIndex;
  };
  const std::vector<Case> cases = {
      {"group by identifier, padded",
       [&](MusicBrainzLookup& ds) {
         // The space and the tab must be trimmed before the lookup. The expected text has no
         // release part, as a lookup by the group's own identifier never fills one.
         return describe(ds.ReleaseGroupByMBID(ctx, " " + MG(1) + "\t"));
       },
       first, "-"},
      {"unknown group",
       [&](MusicBrainzLookup& ds) { return describe(ds.ReleaseGroupByMBID(ctx, MG(9))); }, "-",
       "-"},
      {"group of a release",
       [&](MusicBrainzLookup& ds) { return describe(ds.ReleaseGroupByReleaseMBID(ctx, MR(2))); },
       first + plainRelease, "-"},
      {"match by credit, title and year",
       [&](MusicBrainzLookup& ds) {
         // No track hints here: credit, title and year have to suffice. Of the two releases the
         // one of GB is expected, being the one with a country and also the earlier.
         return describe(
             ds.MatchReleaseGroupWithTracks(ctx, "The Band & Solo", "First", 1999, 5, {}));
       },
       first + gbRelease, "-"},
      {"match by the tracks alone",
       [&](MusicBrainzLookup& ds) {
         // The credit is empty, so the five track titles have to make up for it.
         return describe(
             ds.MatchReleaseGroupWithTracks(ctx, "", "First", 1999, 5, songHints(1, "Song")));
       },
       first + gbRelease, "-"},
      {"tracks on another disc find nothing",
       [&](MusicBrainzLookup& ds) {
         return describe(
             ds.MatchReleaseGroupWithTracks(ctx, "", "First", 1999, 5, songHints(2, "Song")));
       },
       "-", "-"},
      {"tracks of other titles find nothing",
       [&](MusicBrainzLookup& ds) {
         // Credit, title, year and track count all fit, yet hints "Other 1" to "Other 5" must rule
         // the group out.
         return describe(ds.MatchReleaseGroupWithTracks(ctx, "The Band & Solo", "First", 1999, 5,
                                                        songHints(1, "Other")));
       },
       "-", "-"},
      {"artist by alias",
       [&](MusicBrainzLookup& ds) { return describe(ds.ArtistByName(ctx, "the band")); },
       MA(1) + "|Band", "-"},
      {"artist shared by three names: the lowest identifier",
       [&](MusicBrainzLookup& ds) { return describe(ds.ArtistByName(ctx, "Twin")); },
       MA(3) + "|Twin", "-"},
      {"unknown artist",
       [&](MusicBrainzLookup& ds) { return describe(ds.ArtistByName(ctx, "Nobody")); }, "-", "-"},
      {"candidates up to the limit",
       [&](MusicBrainzLookup& ds) {
         return std::to_string(ds.ArtistCandidateCount(ctx, "Twin", 10));
       },
       "3", "0"},
      {"candidates cut at the limit",
       [&](MusicBrainzLookup& ds) {
         return std::to_string(ds.ArtistCandidateCount(ctx, "Twin", 1));
       },
       "1", "0"},
      {"candidates without a limit: two",
       [&](MusicBrainzLookup& ds) {
         // 0 falls back to a limit of 2, so two of the three Twins are counted.
         return std::to_string(ds.ArtistCandidateCount(ctx, "Twin", 0));
       },
       "2", "0"},
      {"an alias of the artist",
       [&](MusicBrainzLookup& ds) {
         return describe(ds.ArtistNameMatchesMBID(ctx, "The Band", MA(1)));
       },
       "true|Band|true", "false||false"},
      {"another artist's name",
       [&](MusicBrainzLookup& ds) {
         // "Solo" belongs to artist 2. The identifier is still known, so the dataset's own name
         // for it, "Band", comes back beside the failed match.
         return describe(ds.ArtistNameMatchesMBID(ctx, "Solo", MA(1)));
       },
       "false|Band|true", "false||false"},
      {"an unknown artist identifier",
       [&](MusicBrainzLookup& ds) {
         // No artist has number 9. That an artist named Band exists under another identifier must
         // not turn this into a match.
         return describe(ds.ArtistNameMatchesMBID(ctx, "Band", MA(9)));
       },
       "false||false", "false||false"},
      {"the groups of a credit, newest first, each with its chosen release",
       [&](MusicBrainzLookup& ds) {
         // The name asked for is the whole credit, not one artist's name. The group of 2004 comes
         // before that of 1999, and having no releases it is listed without a release part.
         std::vector<std::string> groups;
         for (const MusicBrainzReleaseGroup& g : ds.ArtistReleaseGroups(ctx, "The Band & Solo")) {
           groups.push_back(describe(g));
         }
         // Joining an empty list gives "", the answer expected without an index.
         return fmt::format("{}", fmt::join(groups, "\n"));
       },
       later + "\n" + first + gbRelease, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ask(builtDs), c.want);
    EXPECT_EQ(c.ask(*missing), c.withoutIndex);
  }
}

}  // namespace datasets_cases
}  // namespace
}  // namespace orvane::server
