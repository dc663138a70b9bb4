/*
 * Runs the local music provider over two small indexes written for the tests and compares what it
 * returns with expected text. The row builders describe what the indexes hold, the fixture writes
 * them and opens stores over them, and a case picks the stores its provider gets. The table tests
 * flatten a result to one line, with "-" for nothing found; the checks on page addresses,
 * tracklist entries and credits look at the parts those lines leave out. Expected strings are
 * worked out from the rows, so changing one row can shift several cases. The parser of local track
 * hints is tested last and needs no index.
 */
#include "musicproviders/local_music.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "discogsds/testing/index_fixture.h"
#include "dumpingest/testing/index_testing.h"
#include "enrich/local_album_track.h"
#include "mbds/testing/index_writer.h"

namespace orvane::musicproviders {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace local_music {

namespace mbt = mbds::testing;
namespace dgt = discogsds::testing;

// These four helpers differ in the first argument to TestMBID, which keeps artists, release
// groups, releases and recordings apart: AR(1), G(1), R(1) and REC(1) share a number but name
// different rows.
std::string AR(int n) { return mbt::TestMBID(1, n); }
std::string G(int n) { return mbt::TestMBID(2, n); }
std::string R(int n) { return mbt::TestMBID(3, n); }
std::string REC(int n) { return mbt::TestMBID(4, n); }

// Three songs of a release, each with a recording and a length.
void addSongs(mbt::IndexRows& rows, const std::string& release,
              const std::vector<std::string>& titles, int firstRecording) {
  for (size_t i = 0; i < titles.size(); ++i) {
    // Positions count from 1, and the number also sets the length and the recording: the second
    // title of a release added with firstRecording 10 gets position 2, 202000 ms and REC(12).
    const int n = static_cast<int>(i) + 1;
    // Callers pass firstRecording in steps of 10 (0, 10, 20), so releases of up to ten songs never
    // share a recording. A longer list would run into the next release's identifiers.
    rows.tracks.push_back(
        mbds::Track{release, 1, n, titles[i], 200000 + 1000 * n, REC(firstRecording + n)});
  }
}

// The MusicBrainz side: each group of rows shows one decision.
mbt::IndexRows mbRows() {
  mbt::IndexRows rows;
  // The spaces around "Sweden" are deliberate: the artist cases expect the origin without them.
  // The empty end dates are why no expected line has an "ended" part.
  rows.artists = {
      {AR(1), "Röyksopp", "Röyksopp", "Group", "Norway", "1992", "", "electronic"},
      {AR(2), "Robyn", "Robyn", "Person", " Sweden ", "1979-06-12", "", "pop"},
      // Two artists of one name: the name alone is ambiguous.
      {AR(5), "Echo Park", "Echo Park", "Group", "", "", "", ""},
      {AR(6), "Echo Park", "Echo Park", "Person", "", "", "", ""},
  };
  // This alias is what lets the credit "Robin Carlsson" on Body Talk keep AR(2), since that text
  // is not the artist's own name.
  rows.aliases = {{AR(2), "Robin Carlsson"}};
  // A full match: group, release, label, catalogue number, tracks.
  rows.releaseGroups.push_back({G(1), "Melody A.M.", "Röyksopp", 2001, " 2001-09-03 ", "Album",
                                "electronic;ambient",
                                fmt::format(R"([{{"mbid":"{}","name":"Röyksopp"}}])", AR(1))});
  // The label and catalogue number sit on the release, while genres, date and type sit on its
  // group, so the full expected line needs both rows. The track count of 3 agrees with the
  // "trackCount" attribute of the first album case.
  rows.releases.push_back(
      {R(1), G(1), "Melody A.M.", "Röyksopp", 2001, "GB", 3, "Wall of Sound", "WALLCD027"});
  // Gives REC(1) to REC(3). The padded " Sparks " must come out trimmed in the tracklist.
  addSongs(rows, R(1), {"So Easy", "Eple", " Sparks "}, 0);
  // A fourth track whose recording is blank. It must not become a tracklist entry, which is why
  // the cases expect mbTracklist=3 although the release has four track rows.
  rows.tracks.push_back(mbds::Track{R(1), 1, 4, "Untitled", 1000, "  "});
  // A group without a year, whose release has no catalogue number; its
  // credits: one by an alias, one whose identifier belongs to another
  // artist, one without a name.
  rows.releaseGroups.push_back(
      {G(2), "Body Talk", "Robyn & Röyksopp", 0, "", "", "pop",
       fmt::format(
           R"([{{"mbid":"{}","name":"Robyn","creditedName":"Robin Carlsson","joinPhrase":" & "}},)"
           R"({{"mbid":"{}","name":"Someone Else"}},{{"mbid":"","name":"  "}}])",
           AR(2), AR(1))});
  // Year, label and catalogue number are all empty here, so the values 2011, "Konichiwa" and
  // "DG-BT" expected with both stores can come from the Discogs row alone. No tracks are added
  // either, hence no mbTracklist in that case.
  rows.releases.push_back({R(2), G(2), "Body Talk", "Robyn & Röyksopp", 0, "SE", 0, "", ""});
  // A release whose group the index lacks.
  rows.releases.push_back({R(3), G(9), "Orphan", "Robyn", 2004, "SE", 0, "Konichiwa", "ORPH1"});
  // One title in two years: only the year tells them apart.
  rows.releaseGroups.push_back(
      {G(6), "Midnight Vultures", "Beck", 1999, "1999", "Album", "", "[]"});
  // This pair shares title, artist and country. Their groups carry "[]" as credits, so the
  // expected lines have no mainArtists part.
  rows.releases.push_back({R(6), G(6), "Midnight Vultures", "Beck", 1999, "US", 0, "", ""});
  rows.releaseGroups.push_back(
      {G(7), "Midnight Vultures", "Beck", 2005, "2005", "Album", "", "[]"});
  rows.releases.push_back({R(7), G(7), "Midnight Vultures", "Beck", 2005, "US", 0, "", ""});
  // Found by its songs alone.
  rows.releaseGroups.push_back({G(4), "Tracks Only", "Röyksopp", 2009, "", "", "",
                                fmt::format(R"([{{"mbid":"{}","name":"Röyksopp"}}])", AR(1))});
  rows.releases.push_back({R(4), G(4), "Tracks Only", "Röyksopp", 2009, "", 3, "", ""});
  // Recordings REC(11) to REC(13), with lengths 201000, 202000 and 203000, which the timed hints
  // are matched against.
  addSongs(rows, R(4), {"Alpha", "Beta", "Gamma"}, 10);
  // Found by its songs, but credited to nobody with a name.
  rows.releaseGroups.push_back(
      {G(5), "Blank Credits", "", 2009, "", "", "", R"([{"mbid":"","name":"  "}])"});
  rows.releases.push_back({R(5), G(5), "Blank Credits", "", 2009, "", 3, "", ""});
  // The same titles and lengths as R(4). What sets the two releases apart is the album title, the
  // credits and the recordings, so keep the titles distinct when editing either.
  addSongs(rows, R(5), {"Alpha", "Beta", "Gamma"}, 20);
  return rows;
}

// The rows overlap the MusicBrainz ones on purpose but disagree in detail, so an expected value
// shows which index it came from. Release 100 says 2002 and "DISCOGS-CAT" where MusicBrainz says
// 2001 and "WALLCD027"; its label and genre differ only in letter case, to show that such repeats
// are merged. Release 300 has no MusicBrainz counterpart, and 100 is the one row with a master.
dgt::IndexRows discogsRows() {
  dgt::IndexRows rows;
  rows.releases = {
      {.id = 100,
       .title = "Melody A.M.",
       .artist = "Röyksopp",
       .year = 2002,
       .tracks = 3,
       .masterID = 900,
       .label = "wall of sound",
       .catno = "DISCOGS-CAT",
       .genres = "Electronic",
       .styles = "Downtempo"},
      {.id = 200,
       .title = "Body Talk",
       .artist = "Robyn & Röyksopp",
       .year = 2011,
       .label = "Konichiwa",
       .catno = "DG-BT",
       .genres = "Pop",
       .styles = "Synth-pop"},
      {.id = 300, .title = "Unknown Songs", .artist = "Röyksopp", .year = 2005},
  };
  // The "[b]" markup of the first profile must be gone from the biography. "Ålma" has four
  // characters but five bytes in UTF-8, which tells a count of characters from a count of bytes.
  // "Echo Park" stands here once although the MusicBrainz rows hold two artists of that name.
  rows.artists = {
      {.id = 10, .name = "Röyksopp", .profile = "Norwegian [b]duo[/b]."},
      {.id = 11,
       .name = "Robyn",
       .realname = " Robin Miriam Carlsson ",
       .profile = "Swedish singer."},
      {.id = 12, .name = "Björk", .profile = "Icelandic singer."},
      {.id = 13, .name = "Abba", .profile = "Swedish group."},
      {.id = 14, .name = "Ålma", .profile = "Four letters."},
      {.id = 15, .name = "Echo Park", .profile = "One of two."},
  };
  return rows;
}

// Both indexes, and stores over them or over missing files.
class LocalMusic : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Discogs index was already written when the fixture's members were initialised; its error
    // is looked at here because a constructor cannot use a fatal assertion.
    ASSERT_FALSE(discogsFile_.error()) << discogsFile_.error().message();
    ASSERT_FALSE(mbt::WriteIndex(dir_.file("mb.db"), mbRows()));
    mb_ = mbds::Store::Open(dir_.file("mb.db"), dir_.file("mbdumps"));
    discogs_ = discogsds::Store::Open(discogsFile_.path(), dir_.file("dgdumps"));
    // Nothing writes these two index files, so the stores exist but are not ready. That differs
    // from a null store: the provider still serves the "music" mode with them.
    missingMB_ = mbds::Store::Open(dir_.file("none-mb.db"), dir_.file("mbdumps"));
    missingDiscogs_ = discogsds::Store::Open(dir_.file("none-dg.db"), dir_.file("dgdumps"));
    // An index that is not ready reads as nothing found, not as an error. Without these two
    // checks, the cases that expect "-" would pass even if the setup had failed.
    ASSERT_TRUE(mb_->Ready());
    ASSERT_TRUE(discogs_->Ready());
  }

  // The provider over the stores a case names: "both", "discogs only",
  // "mb only", "mb missing" (its index file does not exist) or "missing".
  std::shared_ptr<const enrich::Provider> provider(std::string_view which) const {
    // "discogs only" and "mb only" pass a null store, "mb missing" and "missing" pass stores that
    // are not ready. The provider has to cope with both kinds of absence.
    if (which == "both") return NewLocalMusicProvider(discogs_, mb_);
    if (which == "discogs only") return NewLocalMusicProvider(discogs_, nullptr);
    if (which == "mb only") return NewLocalMusicProvider(nullptr, mb_);
    if (which == "mb missing") return NewLocalMusicProvider(discogs_, missingMB_);
    if (which == "missing") return NewLocalMusicProvider(missingDiscogs_, missingMB_);
    ADD_FAILURE() << "no provider " << which;
    return nullptr;
  }

  // Shares its name with the namespace, which works because a name before "::" is never looked up
  // as a function: enrich::Input still means the namespace's type, and a plain enrich(...) in a
  // test calls this helper.
  std::optional<enrich::Result> enrich(std::string_view which, const enrich::Input& in) const {
    auto got = provider(which)->Enrich(ctx_, in);
    // The provider promises never to report an error, so one fails the case here. The error
    // message is read only on failure, because the streamed part of an expectation is not
    // evaluated when it holds.
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !got->found) return std::nullopt;
    // An outcome marked as found must also carry a result; otherwise the summaries would show "-"
    // and hide the contradiction.
    EXPECT_TRUE(got->result);
    return got->result;
  }

  // Declaration order matters: members are destroyed in reverse, so the fixture lets go of its
  // stores before the index file and the scratch directory they were opened on.
  const base::Context ctx_ = base::Context::Background();
  dumpingest::testing::ScratchDir dir_;
  dgt::IndexFile discogsFile_{discogsRows()};
  std::shared_ptr<mbds::Store> mb_, missingMB_;
  std::shared_ptr<discogsds::Store> discogs_, missingDiscogs_;
};

// Titled tracks 1..n; lengths as the index holds them when timed.
base::JsonValue tracksOf(const std::vector<std::string>& titles, bool timed) {
  std::vector<enrich::LocalAlbumTrack> tracks;
  for (size_t i = 0; i < titles.size(); ++i) {
    const int64_t n = static_cast<int64_t>(i) + 1;
    // A timed length lies 500 ms above the one addSongs writes, 201500 against 201000 for the
    // first track, so the timed cases also show that a match does not need equal lengths. Untimed
    // tracks get 0. The disc is 1 throughout, as in the index rows.
    tracks.push_back({1, n, titles[i], timed ? 200000 + 1000 * n + 500 : 0});
  }
  return enrich::localAlbumTracksValue(tracks);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // The comma depends on whether anything has been written yet, so an empty list gives an empty
  // string, as in "labels= genres=".
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The parts of an album result the table compares, in one line.
std::string albumSummary(const std::optional<enrich::Result>& r) {
  // "-" cannot be mistaken for a poor result: one that was found but is empty still prints "ids=
  // year=0 labels= genres=".
  if (!r) return "-";
  std::vector<std::string> ids;
  for (const auto& id : r->externalIds) ids.push_back(id.provider + ":" + id.externalId);
  std::string out = fmt::format("ids={} year={} labels={} genres={}", join(ids), r->year,
                                join(r->labels), join(r->genres));
  // An absent attribute prints nothing at all, so a case also fails when an attribute turns up
  // that should have been left out. The order here fixes the order of the parts in the expected
  // strings.
  for (const char* key : {"catalogNumber", "releaseDate", "primaryType"}) {
    if (const auto* v = r->attrs.if_contains(key)) {
      out += fmt::format(" {}={}", key, std::string_view(v->as_string()));
    }
  }
  // Lists are reduced to their size to keep the lines short; AlbumDetails compares their contents.
  for (const char* key : {"mainArtists", "mbTracklist"}) {
    if (const auto* v = r->attrs.if_contains(key)) {
      out += fmt::format(" {}={}", key, v->as_array().size());
    }
  }
  return out;
}

// Besides the fields, the table fixes when Discogs may answer. With MusicBrainz ready and three
// local songs it cannot confirm, "Unknown Songs" is nothing found, although Discogs holds release
// 300. The same input with MusicBrainz null or not ready does reach that release, as there is no
// index to contradict the match.
TEST_F(LocalMusic, AlbumTable) {
  struct Case {
    std::string name;
    std::string stores;
    // Used when the "title" attribute is absent or blank; the first case leaves this empty and
    // relies on the attribute.
    std::string title;  // the input's title
    base::JsonObject attrs;
    // 0 means the input has no year. When it has one, the result's year stays 0, since there is
    // nothing to fill in.
    int64_t year = 0;
    std::string want;
  };
  // These titles agree with the first three tracks of R(1), so they confirm the match even without
  // lengths.
  const base::JsonValue melodySongs = tracksOf({"So Easy", "Eple", "Sparks"}, false);
  // No track in the MusicBrainz rows has any of these titles.
  const base::JsonValue unknownSongs = tracksOf({"One", "Two", "Three"}, false);
  // Fits both R(4) and R(5), so it serves both cases with a blank artist. Two of these songs are
  // too few: the case with only "Alpha" and "Beta" expects nothing.
  const base::JsonValue timedSongs = tracksOf({"Alpha", "Beta", "Gamma"}, true);
  // How the two rows merge: the year 2001 and WALLCD027 win over 2002 and DISCOGS-CAT, "wall of
  // sound" folds into "Wall of Sound", and of the Discogs genres "Electronic" is already there as
  // "electronic", which leaves "Downtempo" to be appended. Identifiers and genres keep MusicBrainz
  // first.
  const std::string melodyBoth =
      "ids=musicbrainz.release_group:" + G(1) +
      ",discogs.release:100,discogs.master:900 year=2001 labels=Wall of Sound "
      "genres=electronic,ambient,Downtempo catalogNumber=WALLCD027 releaseDate=2001-09-03 "
      "primaryType=Album mainArtists=1 mbTracklist=3";
  const std::vector<Case> cases = {
      {"both indexes; MusicBrainz's year and catalogue number win",
       "both",
       "",
       {{"title", "Melody A.M."}, {"artist", "Röyksopp"}, {"trackCount", "3"}},
       0,
       melodyBoth},
      {"blank title attribute: the input's title; hints MusicBrainz confirms let Discogs in",
       "both",
       "Melody A.M.",
       {{"title", "  "}, {"artist", "R\u200Böyksopp"}, {"localAlbumTracks", melodySongs}},
       0,
       melodyBoth},
      {"the input's year: no result year",
       "both",
       "Melody A.M.",
       {{"artist", "Röyksopp"}},
       2001,
       "ids=musicbrainz.release_group:" + G(1) +
           ",discogs.release:100,discogs.master:900 year=0 labels=Wall of Sound "
           "genres=electronic,ambient,Downtempo catalogNumber=WALLCD027 "
           "releaseDate=2001-09-03 primaryType=Album mainArtists=1 mbTracklist=3"},
      {"no MusicBrainz year or catalogue number: Discogs's",
       "both",
       "Body Talk",
       {{"artist", "Robyn & Röyksopp"}},
       0,
       "ids=musicbrainz.release_group:" + G(2) +
           ",discogs.release:200 year=2011 labels=Konichiwa genres=pop,Synth-pop "
           "catalogNumber=DG-BT mainArtists=2"},
      {"Discogs alone",
       "discogs only",
       "Body Talk",
       {{"artist", "Robyn & Röyksopp"}},
       0,
       "ids=discogs.release:200 year=2011 labels=Konichiwa genres=Pop,Synth-pop "
       "catalogNumber=DG-BT"},
      {"MusicBrainz alone",
       "mb only",
       "Melody A.M.",
       {{"artist", "Röyksopp"}},
       0,
       "ids=musicbrainz.release_group:" + G(1) +
           " year=2001 labels=Wall of Sound genres=electronic,ambient catalogNumber=WALLCD027 "
           "releaseDate=2001-09-03 primaryType=Album mainArtists=1 mbTracklist=3"},
      {"a release without its group: no group identifier, the release's label and number",
       "mb only",
       "Orphan",
       {{"artist", "Robyn"}},
       0,
       "ids= year=2004 labels=Konichiwa genres= catalogNumber=ORPH1"},
      {"leading year of the title: looked up by the rest and that year",
       "mb only",
       "1999 - Midnight Vultures",
       {{"artist", "Beck"}},
       0,
       "ids=musicbrainz.release_group:" + G(6) +
           " year=1999 labels= genres= releaseDate=1999 primaryType=Album"},
      {"the same title without its year is a tie",
       "mb only",
       "Midnight Vultures",
       {{"artist", "Beck"}},
       0,
       "-"},
      {"the year attribute stands in for the input's",
       "mb only",
       "Midnight Vultures",
       {{"artist", "Beck"}, {"year", " 2005.9 "}},
       0,
       "ids=musicbrainz.release_group:" + G(7) +
           " year=0 labels= genres= releaseDate=2005 primaryType=Album"},
      {"reliable hints MusicBrainz does not confirm keep Discogs out",
       "both",
       "Unknown Songs",
       {{"artist", "Röyksopp"}, {"localAlbumTracks", unknownSongs}},
       0,
       "-"},
      {"MusicBrainz not ready: Discogs is asked",
       "mb missing",
       "Unknown Songs",
       {{"artist", "Röyksopp"}, {"localAlbumTracks", unknownSongs}},
       0,
       "ids=discogs.release:300 year=2005 labels= genres="},
      {"without MusicBrainz: Discogs is asked",
       "discogs only",
       "Unknown Songs",
       {{"artist", "Röyksopp"}, {"localAlbumTracks", unknownSongs}},
       0,
       "ids=discogs.release:300 year=2005 labels= genres="},
      {"blank artist, songs agree: the credits alone",
       "both",
       "Tracks Only",
       {{"artist", " \u200B "}, {"localAlbumTracks", timedSongs}},
       0,
       "ids= year=0 labels= genres= mainArtists=1"},
      {"blank artist, the songs' credits have no names",
       "both",
       "Blank Credits",
       {{"localAlbumTracks", timedSongs}},
       0,
       "-"},
      {"blank artist and two titled tracks",
       "both",
       "Tracks Only",
       {{"localAlbumTracks", tracksOf({"Alpha", "Beta"}, true)}},
       0,
       "-"},
      {"no title", "both", "  ", {{"title", ""}, {"artist", "Röyksopp"}}, 0, "-"},
      {"indexes missing",
       "missing",
       "Melody A.M.",
       {{"artist", "Röyksopp"}, {"localAlbumTracks", melodySongs}},
       0,
       "-"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure below, including one raised inside the enrich helper.
    SCOPED_TRACE(c.name);
    enrich::Input in{.modeId = "music",
                     .entityType = "music.album",
                     .title = c.title,
                     .year = c.year,
                     .attrs = c.attrs};
    EXPECT_EQ(albumSummary(enrich(c.stores, in)), c.want);
  }
}

TEST_F(LocalMusic, AlbumDetails) {
  enrich::Input in{.modeId = "music",
                   .entityType = "music.album",
                   .title = "Melody A.M.",
                   .attrs = {{"artist", "Röyksopp"}}};
  auto r = enrich("both", in);
  ASSERT_TRUE(r);
  std::vector<std::string> ids;
  // The page address is part of the comparison here, as the summary line drops it.
  for (const auto& id : r->externalIds)
    ids.push_back(id.provider + " " + id.externalId + " " + id.url);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"musicbrainz.release_group " + G(1) +
                                          " https://musicbrainz.org/release-group/" + G(1),
                                      "discogs.release 100 https://www.discogs.com/release/100",
                                      "discogs.master 900 https://www.discogs.com/master/900"}));
  // Only the tracks with a recording, titles trimmed.
  EXPECT_EQ(enrich::tracklistFromAttrs(r->attrs),
            (std::vector<enrich::MBTracklistEntry>{
                {1, 1, "So Easy", 201000, REC(1), "musicbrainz.recording"},
                {1, 2, "Eple", 202000, REC(2), "musicbrainz.recording"},
                {1, 3, "Sparks", 203000, REC(3), "musicbrainz.recording"}}));
  // Compared as text, so the order of members counts too. The row gives no credited name or join
  // phrase, and such empty members must be missing rather than present as "".
  EXPECT_EQ(base::SerializeJson(r->attrs.at("mainArtists")),
            fmt::format(R"([{{"mbid":"{}","name":"Röyksopp"}}])", AR(1)));

  // An alias keeps its identifier; an identifier of another artist than the
  // credited name is dropped; a credit without a name is left out.
  in.title = "Body Talk";
  // Replaces all attributes at once; the mode and type set above stay in force for the second
  // lookup.
  in.attrs = {{"artist", "Robyn & Röyksopp"}};
  r = enrich("mb only", in);
  ASSERT_TRUE(r);
  // Of the three credits on G(2) two remain. "Someone Else" loses its identifier because AR(1) is
  // Röyksopp, and the join phrase keeps its spaces.
  EXPECT_EQ(base::SerializeJson(r->attrs.at("mainArtists")),
            fmt::format(R"([{{"mbid":"{}","name":"Robyn","creditedName":"Robin Carlsson",)"
                        R"("joinPhrase":" & "}},{{"name":"Someone Else"}}])",
                        AR(2)));
}

// The parts of an artist result the table compares, in one line.
std::string artistSummary(const std::optional<enrich::Result>& r) {
  // The text blocks are not part of this line; the end of ArtistTable checks them.
  if (!r) return "-";
  std::vector<std::string> ids;
  for (const auto& id : r->externalIds) ids.push_back(id.provider + ":" + id.externalId);
  std::string out =
      fmt::format("ids={} genres={} overview={}", join(ids), join(r->genres), r->overview);
  for (const char* key : {"artistType", "began", "ended", "origin", "realName"}) {
    if (const auto* v = r->attrs.if_contains(key)) {
      out += fmt::format(" {}={}", key, std::string_view(v->as_string()));
    }
  }
  return out;
}

TEST_F(LocalMusic, ArtistTable) {
  struct Case {
    std::string name;
    std::string stores;
    std::string title;
    // When empty, the artist is looked up by the title.
    std::vector<core::ExternalID> ids;
    std::string want;
  };
  // Fills in only the kind and the value, as the lookups need no more; the page address is left at
  // its default.
  auto id = [](std::string kind, std::string value) {
    core::ExternalID e;
    e.provider = std::move(kind);
    e.externalId = std::move(value);
    return e;
  };
  // The overview is empty although Discogs has a profile for Röyksopp: an artist found by a
  // MusicBrainz identifier alone is not looked up on Discogs by name.
  const std::string royksoppMB = "ids=musicbrainz:" + AR(1) +
                                 " genres=electronic overview= artistType=Group began=1992 "
                                 "origin=Norway";
  // A usable identifier rules out the name, even if its index lacks it or is not ready; "r11" is
  // not a number, so that case goes by name. Short names depend on MusicBrainz. While it is ready
  // it decides, and "Abba", which its rows do not hold, passes and is found on Discogs. Otherwise
  // a single word under five characters is refused: "Abba" and "Ålma" fail, "Björk" passes with
  // exactly five, and "Echo Park" passes as two words. Identifiers come out MusicBrainz first when
  // looked up by identifier, Discogs first by name.
  const std::vector<Case> cases = {
      {"MusicBrainz identifier",
       "both",
       "Röyksopp",
       {id("MusicBrainz.Artist", " " + AR(1) + " ")},
       royksoppMB},
      {"plain musicbrainz kind", "both", "", {id("musicbrainz", AR(1))}, royksoppMB},
      {"both identifiers: MusicBrainz first",
       "both",
       "whatever",
       {id("discogs.artist", "10"), id("musicbrainz.artist", AR(1))},
       "ids=musicbrainz:" + AR(1) +
           ",discogs.artist:10 genres=electronic overview=Norwegian duo. "
           "artistType=Group began=1992 origin=Norway"},
      {"plain discogs kind",
       "both",
       "",
       {id("discogs", "11")},
       "ids=discogs.artist:11 genres= overview=Swedish singer. realName=Robin Miriam Carlsson"},
      {"an identifier the index lacks: never by name",
       "both",
       "Röyksopp",
       {id("musicbrainz.artist", AR(99))},
       "-"},
      {"an identifier with MusicBrainz not ready: never by name",
       "mb missing",
       "Röyksopp",
       {id("musicbrainz.artist", AR(1))},
       "-"},
      {"by name: Discogs first",
       "both",
       " Robyn\u200B ",
       {},
       "ids=discogs.artist:11,musicbrainz:" + AR(2) +
           " genres=pop overview=Swedish singer. artistType=Person began=1979-06-12 "
           "origin=Sweden realName=Robin Miriam Carlsson"},
      {"a Discogs value that is not a number: by name",
       "discogs only",
       "Robyn",
       {id("discogs.artist", "r11")},
       "ids=discogs.artist:11 genres= overview=Swedish singer. realName=Robin Miriam Carlsson"},
      {"a name two artists share", "both", "Echo Park", {}, "-"},
      {"MusicBrainz ready: a short name it knows once",
       "both",
       "Abba",
       {},
       "ids=discogs.artist:13 genres= overview=Swedish group."},
      {"MusicBrainz not ready: four letters are ambiguous", "mb missing", "Abba", {}, "-"},
      {"MusicBrainz not ready: four letters in five bytes", "discogs only", "Ålma", {}, "-"},
      {"MusicBrainz not ready: five letters by name on Discogs",
       "mb missing",
       "Björk",
       {},
       "ids=discogs.artist:12 genres= overview=Icelandic singer."},
      {"two short words are not one",
       "discogs only",
       "Echo Park",
       {},
       "ids=discogs.artist:15 genres= overview=One of two."},
      {"no name", "both", " \u200B ", {}, "-"},
      {"indexes missing", "missing", "Robyn", {id("musicbrainz", AR(2))}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enrich::Input in{
        .modeId = "music", .entityType = "music.artist", .title = c.title, .externalIds = c.ids};
    EXPECT_EQ(artistSummary(enrich(c.stores, in)), c.want);
  }

  // The biography's page, and the identifiers' pages.
  enrich::Input in{.modeId = "music",
                   .entityType = "music.artist",
                   .externalIds = {id("musicbrainz", AR(1)), id("discogs", "10")}};
  auto r = enrich("both", in);
  ASSERT_TRUE(r);
  // The text must come without its markup, and the source page is that of the Discogs artist the
  // profile was taken from.
  EXPECT_EQ(r->texts,
            (std::vector<enrich::TextBlock>{{.kind = "bio",
                                             .text = "Norwegian duo.",
                                             .source = "Discogs",
                                             .url = "https://www.discogs.com/artist/10"}}));
  // Fatal on purpose: the two lines below index the vector, which is undefined if it is shorter.
  ASSERT_EQ(r->externalIds.size(), 2u);
  EXPECT_EQ(r->externalIds[0].url, "https://musicbrainz.org/artist/" + AR(1));
  EXPECT_EQ(r->externalIds[1].url, "https://www.discogs.com/artist/10");
}

TEST_F(LocalMusic, ModesAndInputs) {
  // Both stores null is the one combination that serves no mode.
  EXPECT_FALSE(NewLocalMusicProvider(nullptr, nullptr)->ForMode("music"));
  // "missing" belongs with the stores that serve the mode: holding a store is enough, since its
  // index may still appear later.
  for (std::string_view stores : {"discogs only", "mb only", "missing"}) {
    SCOPED_TRACE(stores);
    auto p = provider(stores);
    EXPECT_EQ(p->ID(), "localmusic");
    EXPECT_TRUE(p->ForMode("music"));
    EXPECT_FALSE(p->ForMode("movies"));
    // The provider has to be recognised as an input filter through its general interface, which is
    // all that NewLocalMusicProvider returns.
    const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*p);
    ASSERT_NE(filter, nullptr);
    for (const auto& [type, want] :
         std::vector<std::pair<std::string, bool>>{{"music.album", true},
                                                   {"music.artist", true},
                                                   {"music.track", false},
                                                   {"tv.show", false}}) {
      SCOPED_TRACE(type);
      EXPECT_EQ(filter->WantsInput(enrich::Input{.entityType = type}), want);
    }
  }
  // Another type is nothing found, even with a title that would match.
  EXPECT_FALSE(enrich("both", enrich::Input{.entityType = "music.track", .title = "Robyn"}));
}

TEST(LocalAlbumTrackHints, Table) {
  struct Case {
    std::string name;
    std::string json;  // the attribute's value; empty: no attribute
    // Each hint reads disc, position, title, length; a number the object does not give is 0.
    std::vector<mbds::TrackHint> want;
  };
  // Presence decides, not usefulness. In the fourth case "pos" is the text "x" and "disc" is null;
  // both read as 0, yet they keep "trackNo" 7 and "Disc" 2 from being used. Titles work the other
  // way: a blank "title" does give way to "Title". Fractions are cut, so "2500.7" becomes 2500 and
  // 5.9 becomes 5. The text case holds a valid list in its quotes, but a text is not parsed again
  // and gives no hints.
  const std::vector<Case> cases = {
      {"no attribute", "", {}},
      {"the pipeline's members",
       R"([{"Disc":2,"Pos":3,"Title":" Song ","LengthMs":1000}])",
       {{2, 3, "Song", 1000}}},
      {"trackNo and length_ms",
       R"([{"title":"A","trackNo":4,"length_ms":"2500.7"}])",
       {{0, 4, "A", 2500}}},
      {"the first member present wins even as 0",
       R"([{"title":"A","pos":"x","trackNo":7,"disc":null,"Disc":2}])",
       {{0, 0, "A", 0}}},
      {"lower case before upper case",
       R"([{"title":"a","Title":"B","pos":1,"Pos":2}])",
       {{0, 1, "a", 0}}},
      {"a blank title falls back to Title",
       R"([{"title":"  ","Title":"B","track_no":5.9}])",
       {{0, 5, "B", 0}}},
      {"untitled objects and other elements are skipped",
       R"([{"pos":1},{"title":3,"pos":2},"Song",7,null,{"Title":"C","Pos":3}])",
       {{0, 3, "C", 0}}},
      {"a text instead of a list", R"("[{\"title\":\"A\",\"pos\":1}]")", {}},
      {"an object instead of a list", R"({"title":"A","pos":1})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::JsonObject attrs;
    // An empty text leaves the attribute out altogether, since it would not parse as JSON.
    if (!c.json.empty()) {
      auto v = base::ParseJson(c.json);
      // Stops the test on a mistyped case, as the value is dereferenced on the next line.
      ASSERT_TRUE(v) << v.error().message();
      attrs[kLocalAlbumTracksAttr] = *v;
    }
    EXPECT_EQ(localAlbumTrackHints(attrs), c.want);
  }
}

}  // namespace local_music
}  // namespace
}  // namespace orvane::musicproviders
