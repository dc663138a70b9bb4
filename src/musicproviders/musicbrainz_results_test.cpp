/*
 * Checks how MusicBrainz records become enrichment results: genres from tags, tracklists and
 * credits from releases, identifiers and links from relations, and places, dates and members from
 * artists. The input records are built in memory, passed to a conversion function and compared
 * with the expected outcome. applyMBRelease and applyMBArtistDetail write into a result the caller
 * passes in, so some tests fill that result first to check merging and duplicates. The other
 * functions return a new value.
 */
#include "musicproviders/musicbrainz_results.h"

#include <gtest/gtest.h>

#include "base/region_names.h"

namespace orvane::musicproviders {
namespace {

// Keeps the order of the list, which the genre cases depend on: tags with equal counts are
// expected in the order they were given.
std::vector<mbTag> tags(std::vector<std::pair<std::string, int64_t>> list) {
  std::vector<mbTag> out;
  for (auto& [name, count] : list) out.push_back({name, count});
  return out;
}

std::string attr(const enrich::Result& r, std::string_view key) {
  auto it = r.attrs.find(key);
  if (it == r.attrs.end() || !it->value().is_string()) return "<none>";
  return std::string(it->value().get_string());
}

// In the first case c9 (9) leads, rock and s7 (7 each) keep their input order, c5 and c3 follow,
// and c2 and c1 fall outside the five. "Rock" with 100 differs from "rock" only in case: it
// neither adds a second genre nor lifts the first one's place.
TEST(MusicBrainzResultsTest, GenresFromTags) {
  struct Case {
    std::string name;
    std::vector<mbTag> tags;
    std::vector<std::string> want;
  } cases[] = {
      {"highest five, equal counts in answer order",
       tags({{"c3", 3},
             {"rock", 7},
             {"s7", 7},
             {"c1", 1},
             {"c9", 9},
             {"c2", 2},
             {"c5", 5},
             {"Rock", 100}}),
       {"c9", "rock", "s7", "c5", "c3"}},
      {"blank names skipped, names trimmed", tags({{"  ", 9}, {" jazz ", 1}}), {"jazz"}},
      {"count 0 still counts", tags({{"a", 0}}), {"a"}},
      {"a name dropped by the cut may come back",
       tags({{"a", 5}, {"b", 5}, {"c", 5}, {"d", 5}, {"e", 5}, {"f", 1}, {"F", 1}}),
       {"a", "b", "c", "d", "e"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; the EXPECT below lets the remaining cases run after a
    // failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(genresFromMBTags(c.tags), c.want);
  }
}

// The recording's title and length default to empty and 0, so a case has to ask for fallback
// values. Artist credits stay empty until the caller sets them.
mbTrack track(std::string title, int64_t pos, int64_t length, std::string rid,
              std::string recTitle = "", int64_t recLength = 0) {
  mbTrack t;
  t.title = std::move(title);
  t.position = pos;
  t.length = length;
  t.recording.id = std::move(rid);
  t.recording.title = std::move(recTitle);
  t.recording.length = recLength;
  return t;
}

// Covers the fallbacks for incomplete tracks. Position 0 is replaced by the place in the list, so
// the first medium becomes disc 1 and its third track pos 3, while the given positions 2 and 7
// stand. A blank recording id drops the track. A blank title and a length of 0 are taken from the
// recording, here "Three" and 3000.
TEST(MusicBrainzResultsTest, Tracklist) {
  mbRelease release;
  release.media = {
      {.position = 0,
       .tracks = {track("One", 0, 1000, " r1 "), track("Skipped", 2, 1, " "),
                  track(" ", 0, 0, "r3", " Three ", 3000)}},
      {.position = 2, .tracks = {track("Four", 7, 4000, "r4")}},
  };
  auto got = tracklistFromMBRelease(release);
  std::vector<enrich::MBTracklistEntry> want = {
      {.disc = 1, .pos = 1, .title = "One", .lengthMs = 1000, .recMbid = "r1"},
      // The skipped track still counts for the places.
      {.disc = 1, .pos = 3, .title = "Three", .lengthMs = 3000, .recMbid = "r3"},
      {.disc = 2, .pos = 7, .title = "Four", .lengthMs = 4000, .recMbid = "r4"},
  };
  EXPECT_EQ(got, want);
}

// "Name B" is credited to an artist called "Name A", so the artist's name wins. The recording's
// own credit then repeats "Name A" and adds nothing. " Guest " has a blank artist name and falls
// back to the trimmed credit text, and the second track's credit, with both names empty, gives no
// entry.
TEST(MusicBrainzResultsTest, CreditsPreferTheArtistsOwnName) {
  mbRelease release;
  mbTrack t1 = track("One", 1, 0, "r1");
  t1.artistCredit = {{.name = "Name B", .artist = {.id = "a", .name = "Name A"}}};
  t1.recording.artistCredit = {{.name = "Name A", .artist = {}},
                               {.name = " Guest ", .artist = {.name = " "}}};
  mbTrack t2 = track("Two", 2, 0, "r2");
  t2.artistCredit = {{.name = "", .artist = {.name = ""}}};
  release.media = {{.position = 1, .tracks = {t1, t2}}};
  auto got = creditsFromMBRelease(release);
  // Stops the test on a wrong size, since the next lines index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (enrich::Credit{"Name A", "performer", "", "musicbrainz"}));
  EXPECT_EQ(got[1], (enrich::Credit{"Guest", "performer", "", "musicbrainz"}));
}

// Four relations give two links: the blank address and "not a url" are dropped. Only the Discogs
// one also gives an identifier, "master/42" from its path, placed after the release group's own.
// Blanks around the id and the primary type are trimmed, the year comes from the front of the
// date, and the homepage loses its closing slash.
TEST(MusicBrainzResultsTest, ReleaseGroupResult) {
  mbReleaseGroup g;
  g.id = " rg1 ";
  g.firstReleaseDate = "1999-05-01";
  g.primaryType = " Album ";
  g.secondaryTypes = {"Live", "Compilation"};
  g.tags = tags({{"rock", 2}});
  g.relations = {{.type = "discogs", .url = {"https://www.discogs.com/master/42"}},
                 {.type = "official homepage", .url = {"https://band.example/"}},
                 {.type = "x", .url = {"   "}},
                 {.type = "x", .url = {"not a url"}}};
  auto r = releaseGroupResult(g);
  EXPECT_EQ(r.year, 1999);
  EXPECT_EQ(r.genres, std::vector<std::string>{"rock"});
  EXPECT_EQ(attr(r, "primaryType"), "Album");
  ASSERT_TRUE(r.attrs.contains("secondaryTypes"));
  // The secondary types stay a JSON list in their given order, so they are compared as text and
  // not through attr, which reads strings only.
  EXPECT_EQ(base::ToJSON(r.attrs.at("secondaryTypes")), R"(["Live","Compilation"])");
  ASSERT_EQ(r.externalIds.size(), 2u);
  EXPECT_EQ(r.externalIds[0].provider, "musicbrainz");
  EXPECT_EQ(r.externalIds[0].externalId, "rg1");
  EXPECT_EQ(r.externalIds[0].url, "https://musicbrainz.org/release-group/rg1");
  EXPECT_EQ(r.externalIds[1].provider, "discogs");
  EXPECT_EQ(r.externalIds[1].externalId, "master/42");
  ASSERT_EQ(r.externalLinks.size(), 2u);
  EXPECT_EQ(r.externalLinks[1].provider, "official");
  EXPECT_EQ(r.externalLinks[1].url, "https://band.example");
}

// Merges a release into a result that already holds a label and a person. " label one " matches
// "Label One" once trimmed and regardless of case, and the spelling already there stays; the blank
// label is skipped. "Name A" is not added twice, so "Name C" lands at index 1. The release id goes
// under "musicbrainz.release", apart from the "musicbrainz" used for release groups.
TEST(MusicBrainzResultsTest, ReleaseAddsLabelsCreditsAndIdentifier) {
  enrich::Result r;
  r.labels = {"Label One"};
  r.people = {{"Name A", "performer", "", "musicbrainz"}};
  mbRelease release;
  release.id = " rel1 ";
  release.labelInfo = {{{"l1", " label one "}}, {{"l2", "Label Two"}}, {{"l3", " "}}};
  mbTrack t = track("One", 1, 0, "r1");
  t.artistCredit = {{.name = "Name A", .artist = {.name = "Name A"}},
                    {.name = "Name C", .artist = {}}};
  release.media = {{.position = 1, .tracks = {t}}};
  applyMBRelease(r, release);
  EXPECT_EQ(r.labels, (std::vector<std::string>{"Label One", "Label Two"}));
  ASSERT_EQ(r.people.size(), 2u);
  EXPECT_EQ(r.people[1].name, "Name C");
  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].provider, "musicbrainz.release");
  EXPECT_EQ(r.externalIds[0].url, "https://musicbrainz.org/release/rel1");
}

// The city comes from the begin area. The country is the area's name when its type is "Country" or
// missing, and otherwise the English name of the code, or the code itself when it has no name
// ("xw" gives "XW"). When city and country differ only in case, as "land" and "Land" do, the
// country is left out and the origin names the place once.
TEST(MusicBrainzResultsTest, ArtistPlaces) {
  const std::string gb = base::EnglishRegionName("GB");
  // An empty name would turn the expected origin into "Example Town, " and make the GB case
  // meaningless.
  ASSERT_FALSE(gb.empty());
  struct Case {
    std::string name;
    mbArtistDescriptor d;
    std::string city, code, country, origin;
  } cases[] = {
      {"area is a city",
       {.country = "gb",
        .area = {.name = "Example Town", .type = "City"},
        .beginArea = {.name = "Example Town"}},
       "Example Town",
       "GB",
       gb,
       "Example Town, " + gb},
      {"country area named like the begin area",
       {.country = "XY",
        .area = {.name = "Land", .type = "Country"},
        .beginArea = {.name = "land"}},
       "land",
       "XY",
       "<none>",
       "land"},
      {"area is a country",
       {.country = "DE",
        .area = {.name = "Germany", .type = "Country"},
        .beginArea = {.name = "Berlin"}},
       "Berlin",
       "DE",
       "Germany",
       "Berlin, Germany"},
      {"unknown code on a city area falls back to the code",
       {.country = "xw", .area = {.name = "Somewhere", .type = "City"}},
       "<none>",
       "XW",
       "XW",
       "XW"},
      {"area without a type keeps its name",
       {.country = "GB", .area = {.name = "Albion"}},
       "<none>",
       "GB",
       "Albion",
       "Albion"},
      {"nothing", {}, "<none>", "<none>", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = artistDescriptorResult(c.d);
    EXPECT_EQ(attr(r, "city"), c.city);
    EXPECT_EQ(attr(r, "countryCode"), c.code);
    EXPECT_EQ(attr(r, "country"), c.country);
    EXPECT_EQ(attr(r, "origin"), c.origin);
  }
}

// Texts are trimmed, and the empty end date must leave "ended" out altogether instead of storing
// an empty string.
TEST(MusicBrainzResultsTest, ArtistDatesTypeAndSubtitle) {
  mbArtistDescriptor d;
  d.type = " Group ";
  d.disambiguation = " UK band ";
  d.lifeSpan = {.begin = " 1990 ", .end = "", .ended = false};
  auto r = artistDescriptorResult(d);
  EXPECT_EQ(attr(r, "artistType"), "Group");
  EXPECT_EQ(attr(r, "began"), "1990");
  EXPECT_EQ(attr(r, "ended"), "<none>");
  EXPECT_EQ(attr(r, "subtitle"), "UK band");
}

// The code is used only when town and country are both blank, and is then trimmed and upper-cased:
// " xx " gives "XX". Names equal apart from case are written once, in the first spelling.
TEST(MusicBrainzResultsTest, OriginText) {
  EXPECT_EQ(originText(" Town ", " Land ", "xx"), "Town, Land");
  EXPECT_EQ(originText("Land", "LAND", "xx"), "Land");
  EXPECT_EQ(originText("", "Land", "xx"), "Land");
  EXPECT_EQ(originText("", "", " xx "), "XX");
  EXPECT_EQ(originText("", "", ""), "");
}

// The artist type is a parameter because it decides which way a membership points; the rest is the
// same for each caller. The relations mix usable entries with ones to be dropped: a collaboration,
// a member without a name and an address with a broken host.
mbArtistDetail detailOf(std::string type) {
  mbArtistDetail d;
  d.descriptor.type = std::move(type);
  d.id = "a1";
  d.aliases = {{"Alias", "", ""}, {"alias", "", ""}, {" ", "", ""}};
  d.tags = tags({{"pop", 1}});
  d.relations = {
      {.type = "Member Of Band",
       .attributeString = " lead vocals ",
       .artist = {.id = "m1", .name = "Singer", .type = "Person"}},
      {.type = "member of band", .artist = {.id = "m2", .name = "Drummer"}},
      {.type = "collaboration", .artist = {.id = "m3", .name = "Friend"}},
      {.type = "member of band", .artist = {.id = "m4", .name = ""}},
      {.type = "official homepage", .url = {"https://band.example/home/"}},
      {.type = "discogs", .url = {"https://www.discogs.com/artist/123-Some-Name"}},
      {.type = "wikidata", .url = {"https://www.wikidata.org/wiki/Q123"}},
      {.type = "bad", .url = {"http://[broken"}},
  };
  return d;
}

// Tags are added behind the genre already present, and "alias" and the blank one fold into
// "Alias". Two of the four artist relations remain, the type being matched regardless of case. The
// role is the trimmed attribute text, or "member" when there is none.
TEST(MusicBrainzResultsTest, ArtistDetail) {
  enrich::Result r;
  r.genres = {"rock"};
  applyMBArtistDetail(r, detailOf("Group"));
  EXPECT_EQ(r.aliases, std::vector<std::string>{"Alias"});
  EXPECT_EQ(r.genres, (std::vector<std::string>{"rock", "pop"}));
  ASSERT_EQ(r.related.size(), 2u);
  EXPECT_EQ(r.related[0].name, "Singer");
  EXPECT_EQ(r.related[0].role, "lead vocals");
  EXPECT_EQ(r.related[0].relType, "music.member_of");
  EXPECT_EQ(r.related[0].entityType, "music.artist");
  EXPECT_TRUE(r.related[0].reverse);
  EXPECT_EQ(base::ToJSON(r.related[0].attrs), R"({"artistType":"Person"})");
  ASSERT_EQ(r.related[0].externalIds.size(), 1u);
  EXPECT_EQ(r.related[0].externalIds[0].url, "https://musicbrainz.org/artist/m1");
  EXPECT_EQ(r.related[1].role, "member");
  // The member's type is stored even when empty, unlike the blank texts that
  // artistDescriptorResult leaves out.
  EXPECT_EQ(base::ToJSON(r.related[1].attrs), R"({"artistType":""})");

  ASSERT_EQ(r.externalLinks.size(), 3u);
  EXPECT_EQ(r.externalLinks[0].provider, "official");
  EXPECT_EQ(r.externalLinks[0].url, "https://band.example/home");
  std::vector<std::string> ids;
  // Joining provider and id lets one comparison check number, order and content. The artist's own
  // id "a1" is not expected among them.
  for (const auto& id : r.externalIds) ids.push_back(id.provider + ":" + id.externalId);
  // The unrecognised site gives a link but no identifier.
  EXPECT_EQ(ids, (std::vector<std::string>{"discogs:artist/123-Some-Name", "wikidata:Q123"}));
}

// An artist with no type, or with one that is not a kind of group, is treated like a person: the
// relation runs from that artist to the band, so reverse stays false.
TEST(MusicBrainzResultsTest, MembershipOfAPersonPointsFromThePerson) {
  for (const char* type : {"Person", "", "Character"}) {
    SCOPED_TRACE(type);
    enrich::Result r;
    applyMBArtistDetail(r, detailOf(type));
    ASSERT_FALSE(r.related.empty());
    EXPECT_FALSE(r.related[0].reverse);
  }
  // These count as groups whatever their case. The related artist is then the member, so the
  // relation is marked as reversed.
  for (const char* type : {"orchestra", "CHOIR", "Ensemble"}) {
    SCOPED_TRACE(type);
    enrich::Result r;
    applyMBArtistDetail(r, detailOf(type));
    ASSERT_FALSE(r.related.empty());
    EXPECT_TRUE(r.related[0].reverse);
  }
}

// Blank text and schemes other than web ones give an empty link. For a web address the blanks and
// the closing slash go and the host is lower-cased; the provider is recognised behind the
// subdomain, so "Band.Bandcamp.com" gives "bandcamp".
TEST(MusicBrainzResultsTest, LinkFromURL) {
  EXPECT_EQ(linkFromMBURL("  "), enrich::ExternalLink{});
  EXPECT_EQ(linkFromMBURL("ftp://files.example/x"), enrich::ExternalLink{});
  auto link = linkFromMBURL(" https://Band.Bandcamp.com/ ");
  EXPECT_EQ(link.provider, "bandcamp");
  EXPECT_EQ(link.url, "https://band.bandcamp.com");
  EXPECT_EQ(link.label, "Bandcamp");
}

}  // namespace
}  // namespace orvane::musicproviders
