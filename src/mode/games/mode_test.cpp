/*
 * Runs the games mode over small folder trees written by the fixture, then reads back the stored
 * entities, edges, links and attributes to check what the import made of the names. Each scan test
 * writes its files first, since the scan sees only what is there when it starts. The last test
 * needs no files and checks the mode's fixed lists and its recognition of extensions directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode/games/games.h"
#include "mode/scanframe/folder_scan_testing.h"

namespace orvane::mode::games {
namespace {

using ::testing::ElementsAre;

class GamesScanTest : public testing::FolderScanFixture {};

TEST_F(GamesScanTest, GamesWithTheirFacets) {
  writeFile("Legend of Zelda, The (USA) [!].nes");
  writeFile("SNES/Capcom/Mega Man X (USA).sfc");
  writeFile("SNES/RPG/Final Fantasy III (USA) (Rev 1).sfc");
  // One file covers three sources at once: the platform from the outer folder, the genre from the
  // inner one, and region and languages from the tags.
  writeFile("PSX/Action/Some Disc (Europe) (En,Fr,De).iso");
  writeFile("Dumps A/Mario Kart (USA).zip");
  writeFile("Dumps B/Mario Kart (USA).zip");    // same game, second dump
  writeFile("Dumps B/Mario Kart (Japan).zip");  // another region: another game
  // The .cue and .bin differ only in extension, which is not part of the canonical name, so both
  // must end up on one game.
  writeFile("Discs/Quest (USA).cue");
  writeFile("Discs/Quest (USA).bin");
  // Nothing is left for the title once the tag is cut off, which leads to "Unknown Game". The
  // platform still follows from the extension.
  writeFile("(USA).nes");
  writeFile("Archive.7z");
  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode));

  EXPECT_THAT(
      names("games.game"),
      ElementsAre("Final Fantasy III [SNES] (USA) {Rev 1}", "Mario Kart [Unknown Platform] (Japan)",
                  "Mario Kart [Unknown Platform] (USA)", "Mega Man X [SNES] (USA)",
                  "Quest [Unknown Platform] (USA)", "Some Disc [PlayStation] (Europe)",
                  "The Legend of Zelda [NES] (USA)", "Unknown Game [NES] (USA)"));
  EXPECT_THAT(names("games.platform"),
              ElementsAre("NES", "PlayStation", "SNES", "Unknown Platform"));
  EXPECT_THAT(names("games.region"), ElementsAre("Europe", "Japan", "USA"));
  EXPECT_THAT(names("games.developer"), ElementsAre("Capcom"));
  EXPECT_THAT(names("games.genre"), ElementsAre("Action", "RPG"));
  EXPECT_THAT(names("games.franchise"),
              ElementsAre("Final Fantasy", "Mario", "Mega Man", "The Legend of Zelda"));
  // Only Capcom sits right below a platform folder without being a genre; RPG and Action sit in
  // the same place but are taken as genres.
  EXPECT_THAT(edges("games.developed_by"), ElementsAre("Mega Man X [SNES] (USA) -> Capcom"));
  EXPECT_THAT(edges("games.in_genre"), ElementsAre("Final Fantasy III [SNES] (USA) {Rev 1} -> RPG",
                                                   "Some Disc [PlayStation] (Europe) -> Action"));
  // Eight games come out of ten imported files, because the Mario Kart (USA) dumps and the Quest
  // pair each collapse into one. Every game has a platform, if only the unknown one, and every
  // name here carries a region.
  EXPECT_EQ(edges("games.on_platform").size(), 8u);
  EXPECT_EQ(edges("games.in_region").size(), 8u);
  // Zelda, Final Fantasy, Mega Man and the two Mario Kart regions have a franchise; Quest, Some
  // Disc and Unknown Game have none.
  EXPECT_EQ(edges("games.in_franchise").size(), 5u);

  EXPECT_THAT(links("games.game"),
              ::testing::Contains(
                  "Dumps B/Mario Kart (USA).zip -> Mario Kart [Unknown Platform] (USA) []"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
                  "WHERE e.canonical_name='Mario Kart [Unknown Platform] (USA)'"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
                  "WHERE e.canonical_name='Quest [Unknown Platform] (USA)'"),
            2);

  base::JsonObject ff = attrs("games.game", "Some Disc [PlayStation] (Europe)");
  EXPECT_EQ(ff["platform"].as_string(), "PlayStation");
  EXPECT_EQ(ff["ext"].as_string(), "iso");
  EXPECT_EQ(ff["soundtrackHint"].as_string(), "some disc");
  ASSERT_TRUE(ff["languages"].is_array());
  EXPECT_EQ(ff["languages"].as_array().size(), 3u);
  base::JsonObject zelda = attrs("games.game", "The Legend of Zelda [NES] (USA)");
  EXPECT_EQ(zelda["franchise"].as_string(), "The Legend of Zelda");
  EXPECT_EQ(zelda["flags"].as_array().at(0).as_string(), "!");

  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 10);  // the .7z is not a game file
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue WHERE mode_id='games'"), 10);
}

TEST_F(GamesScanTest, PlatformKeysOnlyBelowTheLibraryFolder) {
  // The library lives in a folder whose name holds platform keys ("ws" of
  // wsmith, "psx" as a word); they must not decide the platform.
  std::filesystem::path lib = root_ / "wsmith" / "PSX Collection";
  std::filesystem::create_directories(lib / "Windows Games");
  // "Windows" does contain the letters "ws", but in the middle of a word, so the platform stays
  // unknown.
  writeFile("wsmith/PSX Collection/Windows Games/Tool.iso");
  writeFile("wsmith/PSX Collection/Game Boy/Pocket.zip");
  auto mode = NewMode();
  // The inner folder is passed as the library, so "PSX Collection" is the root itself. If it
  // counted, Tool.iso would become a PlayStation game.
  ASSERT_FALSE(scan(*mode, lib));
  EXPECT_THAT(names("games.game"), ElementsAre("Pocket [Game Boy]", "Tool [Unknown Platform]"));
}

TEST_F(GamesScanTest, IgnoreMarkerAtTheRootSkipsEverything) {
  writeFile(".ignore", "anything");
  writeFile("Game (USA).nes");
  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode));
  // The .nes file would be recognised on its own, so a count of zero shows that the marker stopped
  // the scan.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
}

TEST(GamesMode, Vocabulary) {
  auto mode = NewMode();
  EXPECT_EQ(mode->ID(), "games");
  EXPECT_EQ(mode->Name(), "Games");
  EXPECT_EQ(mode->EntityTypes().size(), 8u);
  EXPECT_EQ(mode->Nav().size(), 14u);
  // The limit of 1 is deliberately below the number of cards: the mode returns all three
  // regardless.
  auto cards = mode->HomeCards(base::Context::Background(), {.limit = 1});
  ASSERT_TRUE(cards);
  EXPECT_EQ(cards->size(), 3u);
  EXPECT_TRUE(mode->Recognize(core::File{.extension = "GBA"}));
  EXPECT_FALSE(mode->Recognize(core::File{.extension = "7z"}));
}

}  // namespace
}  // namespace orvane::mode::games
