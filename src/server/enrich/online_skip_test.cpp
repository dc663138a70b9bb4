// The online run's redundancy test over tiny fake providers: the skip of
// catalogue providers once the identity is known and nothing else they
// serve is missing, the skip of name searches for an ambiguous artist name,
// and the exact-lookup table that exempts a provider.
#include "server/enrich/online_skip.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/enrich/enrich_test_fixture.h"
#include "server/enrich/online_test_fixture.h"

namespace orvane::server::testing {

using pipeline::kSkipAmbiguousArtistName;
using pipeline::kSkipIdentityAlreadyResolved;
using pipeline::musicProviderHasExactInput;
using pipeline::OnlineEnrichJob;
using pipeline::OnlineSkip;
using pipeline::SkipDecision;

namespace {

// A provider that also offers an exact lookup (never called).
class ExactProvider : public NamedProvider, public enrich::ExactMetadataProvider {
 public:
  using NamedProvider::NamedProvider;
  base::Result<enrich::Outcome> EnrichExact(const base::Context&,
                                            const enrich::Input&) const override {
    // The tests only need the type to offer the exact lookup interface; the answer itself is never
    // looked at.
    return enrich::NotFound();
  }
};

// The order matters: skipped() walks this list and the tests compare whole vectors, so each
// expected list must name its providers in this order.
const std::vector<std::string> kMusicProviders = {
    "deezer",  "itunes",   "discogs",    "musicbrainz", "fanarttv", "wikidata",
    "wikipedia", "lastfm", "allmusic",   "theaudiodb",  "acoustid", "lrclib"};

// The skipped providers of kMusicProviders (all with an exact lookup
// unless listed in plain) as "id:reason".
std::vector<std::string> skipped(const OnlineSkip& skip, const OnlineEnrichJob& job,
                                 const enrich::Result* merged,
                                 const std::vector<std::string>& plain = {}) {
  // Asks for one decision per provider with a fresh fake, so no provider's answer depends on the
  // one before it.
  std::vector<std::string> out;
  for (const std::string& id : kMusicProviders) {
    std::unique_ptr<enrich::Provider> p;
    // An id named in plain gets the fake without an exact lookup. The same id can thus be tried
    // with and without the exemption while job and merged result stay the same.
    if (std::find(plain.begin(), plain.end(), id) != plain.end()) {
      p = std::make_unique<NamedProvider>(id);
    } else {
      p = std::make_unique<ExactProvider>(id);
    }
    SkipDecision d = skip.skipRedundantOnlineProvider(base::Context::Background(), p.get(),
                                                      merged, job);
    // Holds in both directions: a skip must carry a reason, and a provider that is asked must
    // carry none. The id in the message tells which of the twelve broke the rule.
    EXPECT_EQ(d.skip, !d.reason.empty()) << id;
    if (d.skip) out.push_back(id + ":" + d.reason);
  }
  return out;
}

// Covers the identity rule alone. JobShape's default title "Harbour Lights" has two words, so the
// rule for short artist names stays silent in the artist cases as well, and an expected empty list
// really means that nobody is skipped.
TEST(OnlineSkipTest, CatalogueProvidersOnceTheIdentityIsKnown) {
  // With no count hook there is no dataset to ask, so a name is judged by its length and word
  // count.
  const OnlineSkip skip(nullptr);
  enrich::Result cover;
  cover.artworkPaths = {{.kind = "cover", .path = "https://img.example.com/c.jpg"}};
  enrich::Result described;
  // One character more than shortText below. Together they pin the boundary: an overview of 51
  // characters counts as a description, one of 50 does not.
  described.overview = std::string(51, 'x');
  enrich::Result coverAndText = cover;
  coverAndText.overview = described.overview;
  const enrich::Result shortText{.overview = std::string(50, 'x')};
  // These two results carry identifiers only, so they can supply the identity of a job that has
  // none but leave art and description as the job states them.
  const enrich::Result recording{.externalIds = ids({{"musicbrainz.recording", "rec"}})};
  const enrich::Result releaseGroup{.externalIds = ids({{"musicbrainz.release_group", "rg"}})};
  // A deezer album id identifies the album but is no exact input for deezer, as ExactInputs
  // checks, so deezer itself appears among the skipped providers.
  const auto deezerAlbum = ids({{"deezer.album", "1"}});
  const std::string resolved(kSkipIdentityAlreadyResolved);

  // A null merged stands for a run with no result yet. want lists "id:reason" entries in the order
  // of kMusicProviders, and an empty want means that all twelve are asked.
  struct Case {
    std::string name;
    JobShape job;
    const enrich::Result* merged;
    std::vector<std::string> plain;
    std::vector<std::string> want;
  };
  // Identity, art and description may each come from the job or from the merged result. An album
  // lacking only its description still asks discogs, while one lacking art asks everybody. A
  // wikidata id does not identify an album. A recording id settles a track without art or
  // description, and since it is no exact input, musicbrainz is skipped there too. Providers such
  // as fanarttv, wikipedia and lastfm appear in no expected list.
  const Case cases[] = {
      {"album with identity, art and description",
       {.type = "music.album", .ids = deezerAlbum, .art = true, .description = true},
       nullptr,
       {},
       {"deezer:" + resolved, "itunes:" + resolved, "discogs:" + resolved,
        "musicbrainz:" + resolved}},
      {"art and description known from the merged result",
       {.type = "music.album", .ids = deezerAlbum},
       &coverAndText,
       {},
       {"deezer:" + resolved, "itunes:" + resolved, "discogs:" + resolved,
        "musicbrainz:" + resolved}},
      {"album without art: every catalogue provider serves art",
       {.type = "music.album", .ids = deezerAlbum, .description = true},
       nullptr,
       {},
       {}},
      {"album without description: discogs serves prose",
       {.type = "music.album", .ids = deezerAlbum, .art = true},
       &cover,
       {},
       {"deezer:" + resolved, "itunes:" + resolved, "musicbrainz:" + resolved}},
      {"a merged description that is too short is no description",
       {.type = "music.album", .ids = deezerAlbum, .art = true},
       &shortText,
       {},
       {"deezer:" + resolved, "itunes:" + resolved, "musicbrainz:" + resolved}},
      {"identity from the merged result; musicbrainz has an exact input",
       {.type = "music.album", .art = true, .description = true},
       &releaseGroup,
       {},
       {"deezer:" + resolved, "itunes:" + resolved, "discogs:" + resolved}},
      {"a musicbrainz without an exact lookup is skipped",
       {.type = "music.album", .ids = ids({{"musicbrainz.release_group", "rg"}}), .art = true,
        .description = true},
       nullptr,
       {"musicbrainz"},
       {"deezer:" + resolved, "itunes:" + resolved, "discogs:" + resolved,
        "musicbrainz:" + resolved}},
      {"album without identity",
       {.type = "music.album", .ids = ids({{"wikidata", "Q1"}}), .art = true, .description = true},
       nullptr,
       {},
       {}},
      {"track with a recording",
       {.type = "music.track", .ids = ids({{"musicbrainz.recording", "rec"}})},
       nullptr,
       {},
       {"musicbrainz:" + resolved, "acoustid:" + resolved}},
      {"track identified by the merged result",
       {.type = "music.track"},
       &recording,
       {},
       {"musicbrainz:" + resolved, "acoustid:" + resolved}},
      {"track without identity", {.type = "music.track"}, nullptr, {}, {}},
      {"artist with a discogs identity and nothing missing",
       {.type = "music.artist", .ids = ids({{"discogs.artist", "9"}}), .art = true,
        .description = true},
       nullptr,
       {},
       {"discogs:" + resolved, "musicbrainz:" + resolved}},
      {"artist missing its photo",
       {.type = "music.artist", .ids = ids({{"discogs.artist", "9"}}), .description = true},
       nullptr,
       {},
       {}},
      {"composer like an artist",
       {.type = "music.composer", .ids = ids({{"discogs", "9"}}), .art = true, .description = true},
       nullptr,
       {},
       {"discogs:" + resolved, "musicbrainz:" + resolved}},
      {"another mode is never skipped",
       {.type = "music.album", .ids = deezerAlbum, .art = true, .description = true, .mode = "movies"},
       nullptr,
       {},
       {}},
      {"another music type is never skipped",
       {.type = "music.work", .ids = deezerAlbum, .art = true, .description = true},
       nullptr,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skipped(skip, jobOf(c.job), c.merged, c.plain), c.want);
  }
  // A null provider is answered with no skip, even for a job whose identity, art and description
  // are all known, where the first case above skips four providers.
  EXPECT_FALSE(skip.skipRedundantOnlineProvider(base::Context::Background(), nullptr, nullptr,
                                                jobOf({.type = "music.album", .ids = deezerAlbum,
                                                       .art = true, .description = true}))
                   .skip);
}

TEST(OnlineSkipTest, NameSearchesForAnAmbiguousArtist) {
  const std::string ambiguous(kSkipAmbiguousArtistName);
  // Seven of the twelve are held back by the name rule. itunes, fanarttv, wikidata, acoustid and
  // lrclib are still asked, so they must stay out of this list.
  const std::vector<std::string> byName = {
      "deezer:" + ambiguous,    "discogs:" + ambiguous,  "musicbrainz:" + ambiguous,
      "wikipedia:" + ambiguous, "lastfm:" + ambiguous,   "allmusic:" + ambiguous,
      "theaudiodb:" + ambiguous};
  const OnlineSkip noDataset(nullptr);
  // "Abc" is one word of three code points, hence ambiguous without a dataset. The job has no
  // identifiers, so the identity rule cannot be what skips these providers.
  EXPECT_EQ(skipped(noDataset, jobOf({.type = "music.artist", .title = "Abc"}), nullptr), byName);

  // An exact input exempts a provider from the name rule.
  const OnlineEnrichJob withMB = jobOf(
      {.type = "music.artist", .ids = ids({{"musicbrainz.artist", "mb-1"}}), .title = "Abc"});
  // The artist id is an exact input for musicbrainz and theaudiodb, so those two leave the list of
  // seven and five remain. Their reason is still the ambiguous name, because the job lacks art and
  // description and the identity rule does not apply.
  EXPECT_EQ(skipped(noDataset, withMB, nullptr),
            (std::vector<std::string>{"deezer:" + ambiguous, "discogs:" + ambiguous,
                                      "wikipedia:" + ambiguous, "lastfm:" + ambiguous,
                                      "allmusic:" + ambiguous}));
}

TEST(OnlineSkipTest, AmbiguousArtistNames) {
  struct Case {
    // The three places a name can come from, in the order they are tried: the title, the "name"
    // attribute, the canonical name. A blank one falls through to the next.
    std::string title, attrName, canonical;
    std::optional<int64_t> count;  // the dataset's answer; nothing: not ready
    bool ambiguous;
  };
  // Without a dataset the boundary lies between "Abcd" (four, ambiguous) and "Abcde" (five, not).
  // The accented name has four code points in six bytes, so counting bytes would let it pass. A
  // ready dataset overrules the length: "Abc" with a count of 1 or 0 is not ambiguous, and
  // "Harbour Lights" with 2 is.
  const Case cases[] = {
      {"Abc", "", "", std::nullopt, true},
      {"Abcd", "", "", std::nullopt, true},
      {"Abcde", "", "", std::nullopt, false},
      {"Abcdef", "", "", std::nullopt, false},
      {"Ab Cd", "", "", std::nullopt, false},
      {"  Abc  ", "", "", std::nullopt, true},
      {"\xc3\x89t\xc3\xa9s", "", "", std::nullopt, true},  // four code points, six bytes
      {" ", "Abc", "Long Name Here", std::nullopt, true},
      {"", "", "Abc", std::nullopt, true},
      {"", "", "", std::nullopt, false},
      {"Abc", "", "", 1, false},
      {"Abc", "", "", 0, false},
      {"Harbour Lights", "", "", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + "/" + c.attrName + "/" + c.canonical);
    // Declared before skip because its hook writes to them by reference. They are fresh for each
    // case, so an empty asked shows that the hook saw no name.
    std::string asked;
    int64_t limit = 0;
    const OnlineSkip skip([&](const base::Context&, std::string_view name, int64_t l) {
      asked = std::string(name);
      limit = l;
      return c.count;
    });
    OnlineEnrichJob job = jobOf({.type = "music.artist", .title = c.title});
    // jobOf copies the title into the canonical name, so it is overwritten here; otherwise the
    // cases could not tell the two sources apart.
    job.entity.canonicalName = c.canonical;
    if (!c.attrName.empty()) job.entity.attrs["name"] = c.attrName;
    EXPECT_EQ(skip.ambiguousMusicArtistName(base::Context::Background(), job), c.ambiguous);
    // A job without a name gives the dataset nothing to look up, so the checks on the question
    // apply only when a name reached the hook.
    if (!asked.empty()) {
      EXPECT_EQ(asked, base::TrimSpace(asked)) << "the name is trimmed";
      // Counting up to two is enough to tell a single candidate from several.
      EXPECT_EQ(limit, 2);
    }
  }
}

TEST(OnlineSkipTest, ExactInputs) {
  struct Case {
    std::string type, provider;
    std::vector<core::ExternalID> ids;
    bool exact;
  };
  // Provider names and identifier kinds match regardless of case and surrounding blanks, but a
  // blank value counts as no identifier. The kind must fit both provider and entity type: fanarttv
  // takes a release group but not a release, and deezer takes an artist id but not an album id.
  // The track and movie rows expect no exact input.
  const Case cases[] = {
      {"music.album", "discogs", ids({{"discogs.master", "1"}}), true},
      {"music.album", " Discogs ", ids({{" DISCOGS.RELEASE ", "1"}}), true},
      {"music.album", "discogs", ids({{"discogs.release", " "}}), false},
      {"music.album", "fanarttv", ids({{"musicbrainz.release_group", "rg"}}), true},
      {"music.album", "fanarttv", ids({{"musicbrainz.release", "r"}}), false},
      {"music.album", "wikipedia", ids({{"wikidata", "Q1"}}), true},
      {"music.album", "theaudiodb", ids({{"theaudiodb", "7"}}), true},
      {"music.album", "musicbrainz", ids({{"musicbrainz", "rg"}}), true},
      {"music.album", "deezer", ids({{"deezer.album", "1"}}), false},
      {"music.artist", "deezer", ids({{"deezer.artist", "1"}}), true},
      {"music.artist", "discogs", ids({{"discogs", "1"}}), true},
      {"music.artist", "fanarttv", ids({{"musicbrainz.artist", "a"}}), true},
      {"music.artist", "wikidata", ids({{"wikidata", "Q1"}}), true},
      {"music.artist", "wikidata", ids({{"wikipedia", "en:X"}}), false},
      {"music.artist", "wikipedia", ids({{"wikipedia", "en:X"}}), true},
      {"music.composer", "theaudiodb", ids({{"musicbrainz.artist", "a"}}), true},
      {"music.composer", "musicbrainz", ids({{"musicbrainz", "a"}}), true},
      {"music.artist", "lastfm", ids({{"lastfm", "x"}}), false},
      {"music.track", "musicbrainz", ids({{"musicbrainz.recording", "r"}}), false},
      {"movies.movie", "musicbrainz", ids({{"musicbrainz", "r"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.provider);
    const ExactProvider exact(c.provider);
    EXPECT_EQ(musicProviderHasExactInput(c.type, &exact, c.ids), c.exact);
    const NamedProvider plain(c.provider);
    // The same name and identifiers must fail for a provider without the interface, also in the
    // rows where the exact one succeeds.
    EXPECT_FALSE(musicProviderHasExactInput(c.type, &plain, c.ids)) << "no exact lookup";
  }
  EXPECT_FALSE(musicProviderHasExactInput("music.album", nullptr, ids({{"discogs", "1"}})));
}

}  // namespace
}  // namespace orvane::server::testing
