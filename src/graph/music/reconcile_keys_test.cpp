#include "graph/music/reconcile_keys.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::graph {
namespace {

using Credits = std::vector<MusicMainArtist>;

namespace rkt_detail {

// The parts joined by zero bytes.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(part);
  }
  return out;
}

// Spells a key with zero bytes as "|" so failures read well.
std::string visible(std::string key) {
  for (char& c : key) {
    if (c == '\0') c = '|';
  }
  return key;
}

MusicReconcileTrack keyRow() {
  MusicReconcileTrack row;
  row.albumId = "a1";
  row.album = "Abbey Road";
  row.albumArtist = "The Beatles";
  row.title = "Come Together";
  row.artist = "The Beatles";
  row.disc = 1;
  row.trackNo = 1;
  row.path = "/music/beatles/01.flac";
  return row;
}

}  // namespace rkt_detail

using rkt_detail::joined;
using rkt_detail::keyRow;
using rkt_detail::visible;

TEST(MusicReconcileTextKeyTest, KeepsLettersAndDigitsOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Abbey Road", "abbey road"},
      {"  Café  del   Mar ", "cafe del mar"},
      {"Ænima — Tool", "ænima tool"},
      {"AC/DC", "ac dc"},
      {"Sgt. Pepper's Lonely Hearts", "sgt pepper s lonely hearts"},
      {"1999 (Remastered)", "1999 remastered"},
      {"--Live--at--the--BBC--", "live at the bbc"},
      {"Beyoncé\u200B", "beyonce"},
      {"Ｆｕｌｌ ｗｉｄｔｈ ９", "full width 9"},  // compatibility forms fold
      {"x²", "x2"},                                // superscript decomposes to a digit
      {"Москва́", "москва"},                        // combining accent dropped
      {"Track ½", "track 1 2"},                    // fraction slash is no digit
      {"Ⅻ", "xii"},
      {"٣ Arabic-Indic", "٣ arabic indic"},  // decimal digits of any script stay
      {"!!!", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(musicReconcileTextKey(c.in), c.want);
  }
}

TEST(MusicReconcileAlbumArtistTest, FallsBackToCreditThenArtist) {
  auto credits = [](Credits list) { return std::make_shared<const Credits>(std::move(list)); };
  struct Case {
    const char* name;
    std::string albumArtist;
    std::shared_ptr<const Credits> mainArtists;
    std::string artist;
    std::string want;
  };
  const Case cases[] = {
      {"album artist wins", "  Queen ", credits({{"", "Other", "", ""}}), "Freddie", "Queen"},
      {"credit when blank", " \t", credits({{"", "Simon", "", " & "}, {"", "Garfunkel", "", ""}}),
       "Paul", "Simon & Garfunkel"},
      {"artist without main artists", "", nullptr, "  Paul Simon ", "Paul Simon"},
      {"artist when credit empty", "", credits({{"", " ", "", ""}}), "Paul", "Paul"},
      {"nothing", "", nullptr, "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MusicReconcileTrack row;
    row.albumArtist = c.albumArtist;
    row.mainArtists = c.mainArtists;
    row.artist = c.artist;
    EXPECT_EQ(musicReconcileAlbumArtist(row), c.want);
  }
}

TEST(MusicReconcileContextKeyTest, TrackAndAlbumKeys) {
  struct Case {
    const char* name;
    void (*edit)(MusicReconcileTrack&);
    std::string track;
    std::string album;
  };
  const std::string full =
      joined({"abbey road", "the beatles", "1", "1", "come together", "the beatles"});
  const std::string albumKey = joined({"abbey road", "the beatles"});
  const Case cases[] = {
      {"complete row", [](MusicReconcileTrack&) {}, full, albumKey},
      {"disc 0 is written as 1", [](MusicReconcileTrack& r) { r.disc = 0; }, full, albumKey},
      {"negative disc is written as 1", [](MusicReconcileTrack& r) { r.disc = -3; }, full,
       albumKey},
      {"disc 2 and track 11",
       [](MusicReconcileTrack& r) {
         r.disc = 2;
         r.trackNo = 11;
       },
       joined({"abbey road", "the beatles", "2", "11", "come together", "the beatles"}), albumKey},
      {"no track number", [](MusicReconcileTrack& r) { r.trackNo = 0; }, "", albumKey},
      {"negative track number", [](MusicReconcileTrack& r) { r.trackNo = -1; }, "", albumKey},
      {"album only punctuation", [](MusicReconcileTrack& r) { r.album = "?!"; }, "", ""},
      {"no title", [](MusicReconcileTrack& r) { r.title = ""; }, "", albumKey},
      {"no artist anywhere",
       [](MusicReconcileTrack& r) {
         r.artist = "";
         r.albumArtist = "";
       },
       "", ""},
      {"no track artist", [](MusicReconcileTrack& r) { r.artist = " - "; }, "", albumKey},
      {"album artist from track artist",
       [](MusicReconcileTrack& r) {
         r.albumArtist = "";
         r.artist = "Billy Preston";
       },
       joined({"abbey road", "billy preston", "1", "1", "come together", "billy preston"}),
       joined({"abbey road", "billy preston"})},
      {"no album id", [](MusicReconcileTrack& r) { r.albumId = ""; }, full, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MusicReconcileTrack row = keyRow();
    c.edit(row);
    EXPECT_EQ(visible(musicTrackReconcileContextKey(row)), visible(c.track));
    EXPECT_EQ(visible(musicAlbumReconcileContextKey(row)), visible(c.album));
  }
}

TEST(StableMusicReconcileRankTest, PartsAndOrder) {
  MusicReconcileTrack row = keyRow();
  row.path = "/Music//Beatles/./CD1/../01 Come.flac";
  row.album = " Abbey  ROAD ";
  row.artist = "The BEATLES";
  row.title = "Come Together";
  row.disc = 0;
  row.trackNo = -2;
  // The path is cleaned lexically, every part is its lookup key, and the
  // numbers are written as stored.
  EXPECT_EQ(visible(stableMusicReconcileRank(row)),
            "/music/beatles/01 come.flac|abbey road|the beatles|come together|0|-2");

  // The path decides first, the numbers last.
  MusicReconcileTrack a = keyRow();
  MusicReconcileTrack b = keyRow();
  b.path = "/music/beatles/02.flac";
  a.album = "Zzz";
  EXPECT_LT(stableMusicReconcileRank(a), stableMusicReconcileRank(b));
  b = a;
  b.trackNo = 2;
  EXPECT_LT(stableMusicReconcileRank(a), stableMusicReconcileRank(b));
}

TEST(MusicVariousArtistsTest, NameAndIdInAnyCase) {
  struct Case {
    MusicMainArtist credit;
    bool want;
  };
  const Case cases[] = {
      {{"", "Various Artists", "", ""}, true},
      {{"", "  various ARTISTS ", "", ""}, true},
      {{" 89AD4AC3-39F7-470E-963A-56509C546377 ", "Compilation", "", ""}, true},
      {{"89ad4ac3-39f7-470e-963a-56509c546377", "", "", ""}, true},
      {{"", "Various", "Various Artists", ""}, false},  // the credited name is not read
      {{"", "Various Artist", "", ""}, false},
      {{"89ad4ac3-39f7-470e-963a-56509c546370", "Some Band", "", ""}, false},
      {{"", "", "", "Various Artists"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credit.mbid + "/" + c.credit.name);
    EXPECT_EQ(isVariousArtists(c.credit), c.want);
  }
  for (const char* name : {"Various Artists", "VARIOUS artists", "\tvarious artists  "}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isVariousArtistsName(name));
  }
  for (const char* name : {"", "Various", "Various  Artists", "V.A."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isVariousArtistsName(name));
  }
}

TEST(MusicMainArtistCreditTest, JoinPhrasesAndCommas) {
  struct Case {
    const char* name;
    Credits credits;
    std::string want;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"one", {{"", " Queen ", "", ""}}, "Queen"},
      {"credited name first", {{"", "Prince", "The Artist", ""}}, "The Artist"},
      {"join phrase as stored",
       {{"", "Simon", "", " & "}, {"", "Garfunkel", "", ""}},
       "Simon & Garfunkel"},
      {"no join phrases", {{"", "A", "", ""}, {"", "B", "", ""}, {"", "C", "", ""}}, "A, B, C"},
      // A blank join phrase is still written as stored, then the comma.
      {"blank join phrase", {{"", "A", "", "  "}, {"", "B", "", ""}}, "A  , B"},
      {"mixed", {{"", "A", "", " feat. "}, {"", "B", "", ""}, {"", "C", "", ""}}, "A feat. B, C"},
      {"credit without text skipped", {{"", "", " ", " & "}, {"", "B", "", ""}}, "B"},
      {"trailing join phrase trimmed", {{"", "A", "", " & "}}, "A &"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(musicMainArtistCredit(c.credits), c.want);
  }
}

TEST(MusicMainArtistCreditIdentityKeyTest, ThreeForms) {
  struct Case {
    const char* name;
    Credits credits;
    std::string fallback;
    std::string key;
    std::string mbid;
  };
  const Case cases[] = {
      {"one credit with mbid",
       {{" 0383DADF-2A4E-4D10-A46A-E9E041DA8EB3 ", "Queen", "", ""}},
       "Queen",
       "mbid:0383dadf-2a4e-4d10-a46a-e9e041da8eb3",
       "0383dadf-2a4e-4d10-a46a-e9e041da8eb3"},
      {"every credit with mbid",
       {{"AAA", "Simon", "", " & "}, {" bbb ", "Garfunkel", "", ""}},
       "Simon & Garfunkel",
       "credit:aaa\x1f&\x1e"
       "bbb\x1f",
       ""},
      {"one of two lacks an mbid",
       {{"aaa", "Simon", "", " & "}, {"  ", "Garfunkel", "", ""}},
       "Simon & Garfunkel",
       "name:simon and garfunkel",
       ""},
      {"one credit without mbid", {{"", "Queen", "", ""}}, " Queen ", "name:queen", ""},
      {"no credits", {}, "Björk", "name:björk", ""},
      {"no credits and no name", {}, "  ", "name:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MusicArtistKey got = musicMainArtistCreditIdentityKey(c.credits, c.fallback);
    EXPECT_EQ(got.key, c.key);
    EXPECT_EQ(got.mbid, c.mbid);
  }
}

}  // namespace
}  // namespace orvane::graph
