/*
 * Checks the name and folder parsing without files or a database, by calling the functions on
 * literal input. Most of the tests walk a table of cases, and a trace naming the current case
 * tells which row failed. The rows concentrate on the borders between rules: which of two tags
 * wins, where a word ends, and what happens when nothing matches.
 */
#include "mode/games/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::mode::games {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One file name with the result expected for each part. An empty member demands that the parser
// found nothing, since every member is compared for every case.
struct NameCase {
  std::string name;
  std::string title;
  std::string region;
  std::vector<std::string> languages;
  std::string version;
  std::vector<std::string> flags;
};

TEST(GameParseFilename, RegionsVersionsLanguagesAndFlags) {
  const NameCase cases[] = {
      {"Legend of Zelda, The (USA) [!].nes", "The Legend of Zelda", "USA", {}, "", {"!"}},
      {"Legend of Zelda, The - A Link to the Past (USA).sfc",
       "Legend of Zelda, The - A Link to the Past",
       "USA",
       {},
       "",
       {}},
      {"Game (Europe) (En,Fr,De) (Rev 1).gba", "Game", "Europe", {"En", "Fr", "De"}, "Rev 1", {}},
      {"Game (Jp).gb", "Game", "Japan", {}, "", {}},
      {"Game (Japan) (USA).gb", "Game", "Japan", {}, "", {}},
      {"Game (USA, Europe).md", "Game", "USA, Europe", {}, "", {}},
      {"Game (Beta).nes", "Game", "", {}, "Beta", {}},
      {"Game (Proto 2).nes", "Game", "", {}, "Proto 2", {}},
      {"Game (Disc 2).cue", "Game", "", {}, "Disc 2", {}},
      {"Game (Unl).nes", "Game", "", {}, "", {}},
      {"Game (v1.1) (Beta).nes", "Game", "", {}, "v1.1", {}},  // the first version wins
      {"Game (en+ja) (fr).nes", "Game", "", {"En", "Ja"}, "", {}},
      {"Mario Kart.zip", "Mario Kart", "", {}, "", {}},
      {"Game.v64", "Game", "", {}, "", {}},
      {"Game.txt", "Game.txt", "", {}, "", {}},  // unknown extensions stay in the name
      {"(USA).nes", "", "USA", {}, "", {}},
      {"Super_Mario_Bros [b1] [ ].nes", "Super Mario Bros", "", {}, "", {"b1"}},
      {".nes", ".nes", "", {}, "", {}},  // a dot at the start is no extension
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The title comes back empty for "(USA).nes"; replacing it with a placeholder is left to the
    // import.
    parsedGameName got = parseFilename(c.name);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.region, c.region);
    EXPECT_THAT(got.languages, ElementsAreArray(c.languages));
    EXPECT_EQ(got.version, c.version);
    EXPECT_THAT(got.flags, ElementsAreArray(c.flags));
  }
}

// Folders are listed outermost first, as platformFor expects, so in {"PSX", "Action"} the search
// begins at "Action".
TEST(GamePlatformFor, ExtensionsAndFolders) {
  struct Case {
    std::string ext;
    std::vector<std::string> folders;  // below the library folder
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sfc", {"Anything", "PSX"}, "SNES"},
      {"bin", {"Sega Mega Drive"}, "Genesis"},
      {"bin", {"Games"}, "Unknown Platform"},
      {"iso", {"PSX", "Action"}, "PlayStation"},
      {"iso", {"SNES Hacks"}, "SNES"},
      {"iso", {"Megaman Legends"}, "Unknown Platform"},
      {"iso", {"Dragon Warrior Monsters GBC"}, "Game Boy Color"},
      {"zip", {"Game Boy Advance"}, "Game Boy Advance"},
      {"chd", {"Saturn", "Sega CD"}, "Saturn"},  // inner folder has no key
      {"7z", {"PSX"}, "Unknown Platform"},
      // Keys are whole words, not substrings.
      {"iso", {"Windows Games"}, "Unknown Platform"},
      {"iso", {"wsmith"}, "Unknown Platform"},
      {"iso", {"Business"}, "Unknown Platform"},
      {"iso", {"PSX-Rips"}, "PlayStation"},
      {"iso", {"WS"}, "WonderSwan"},
      {"GBA", {}, "Game Boy Advance"},
  };
  for (const Case& c : cases) {
    // The last case has no folders, and calling back() on an empty vector is undefined, hence the
    // check.
    SCOPED_TRACE(c.ext + " in " + (c.folders.empty() ? "" : c.folders.back()));
    EXPECT_EQ(platformFor(c.ext, c.folders), c.want);
  }
}

TEST(GamePlatformFolder, LooksLikePlatform) {
  EXPECT_TRUE(looksLikePlatformFolder("SNES"));
  EXPECT_TRUE(looksLikePlatformFolder("nes"));
  // The key need not be the whole name: "playstation" stands as a word of its own after "Sony".
  EXPECT_TRUE(looksLikePlatformFolder("Sony PlayStation"));
  EXPECT_FALSE(looksLikePlatformFolder("Capcom"));
  // "Windows" ends in the letters of the key "ws", but the "o" before them makes it part of a
  // longer word.
  EXPECT_FALSE(looksLikePlatformFolder("Windows"));
}

TEST(GameDerived, DeveloperGenreFranchise) {
  EXPECT_EQ(derivedDeveloper({"roms", "SNES", "Capcom"}), "Capcom");
  EXPECT_EQ(derivedDeveloper({"roms", "SNES", "RPG"}), "");  // a genre folder
  EXPECT_EQ(derivedDeveloper({"roms", "Capcom"}), "");       // no platform folder above
  EXPECT_EQ(derivedDeveloper({"Capcom"}), "");
  EXPECT_EQ(derivedGenre({"roms", "SNES", "RPG"}), "RPG");
  // The inner folder names no genre, so the search moves outwards, and the lower-cased "beat em
  // up" finds its label.
  EXPECT_EQ(derivedGenre({"Beat Em Up", "SNES"}), "Beat 'em up");
  EXPECT_EQ(derivedGenre({"roms", "SNES"}), "");

  // Titles are given as a player would read them; derivedFranchise normalises them itself. "Marios
  // Quest" guards the word boundary: a plain prefix test would file it under Mario.
  const std::pair<std::string, std::string> franchises[] = {
      {"The Legend of Zelda", "The Legend of Zelda"},
      {"Legend of Zelda, The - A Link to the Past", "The Legend of Zelda"},
      {"Mario Kart", "Mario"},
      {"Super Mario World", "Super Mario"},
      {"Marios Quest", ""},
      {"Mega Man X", "Mega Man"},
      {"Pokémon Red", ""},  // the accent splits the word
      {"Sonic", "Sonic the Hedgehog"},
  };
  for (const auto& [title, want] : franchises) {
    SCOPED_TRACE(title);
    EXPECT_EQ(derivedFranchise(title), want);
  }
}

TEST(GameHelpers, NormalizeTitleLangAndSegs) {
  EXPECT_EQ(normalizeTitle("  Legend of Zelda, The - A Link!  "), "legend of zelda the a link");
  // The accented letter is not folded to "e", which is also why "Pokémon Red" finds no franchise.
  EXPECT_EQ(normalizeTitle("Pokémon"), "pok mon");
  EXPECT_EQ(titleLang("EN"), "En");
  // Trimming comes before the length check, so the padded code still counts as two letters.
  EXPECT_EQ(titleLang(" fr "), "Fr");
  // Three letters are outside the two-letter rule, so the case is left alone.
  EXPECT_EQ(titleLang("eng"), "eng");
  // Leading and trailing separators vanish, but the doubled one in the middle leaves an empty
  // segment, so a caller cannot assume that segments hold text.
  EXPECT_THAT(pathSegs(R"(\\host\share\\a\)"), ElementsAre("host", "share", "", "a"));
  EXPECT_THAT(pathSegs("/"), IsEmpty());
  // The dot and the upper case are both removed before the lookup, so callers may pass an
  // extension in either form.
  EXPECT_TRUE(recognizedExtension(".GBA"));
  EXPECT_TRUE(recognizedExtension("cue"));
  EXPECT_FALSE(recognizedExtension("7z"));
  EXPECT_FALSE(recognizedExtension("txt"));
}

}  // namespace
}  // namespace orvane::mode::games
