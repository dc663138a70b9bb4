/*
 * Runs a whole scan over a small audiobook tree and checks what ends up stored: entities, sort
 * names, file links, relations, attributes, identifiers, queue rows and artwork. The fixture
 * writes the clips, some with tags given as JSON, the mode object scans them, and helpers read the
 * results back as text or counts. The files must exist before the scan starts. A second test needs
 * no files and pins the size of the mode's tables and the extensions it accepts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode/audiobooks/audiobooks.h"
#include "mode/scanframe/folder_scan_testing.h"

namespace orvane::mode::audiobooks {
namespace {

using ::testing::ElementsAre;

class AudiobooksScanTest : public testing::FolderScanFixture {};

// Six files give four books: the two parts of "The Long Road" share one, and "04.wav" gives none
// because neither path nor tags name an author. "Night Train/03.flac" takes its author, year and
// part from its tags.
TEST_F(AudiobooksScanTest, BooksPeopleSeriesAndParts) {
  ASSERT_TRUE(makeClips({
      {"Jane Roe/The Long Road (2019)/01 - Opening.mp3"},
      {"Jane Roe/The Long Road (2019)/02 - Middle.mp3"},
      {"Jane Roe/Saga/Book Two [asin-B000000000] [narrator - Ann Reader]/Chapter 12 - Storm.m4a"},
      {"Night Train/03.flac",
       R"({"ALBUMARTIST": "Sam Hill", "TRACKNUMBER": "3", "NARRATOR": "Ann Reader",
           "GENRE": "Crime; Noir", "DATE": "2004"})"},
      {"Night Train/04.wav"},  // no tags, no author: registered only
      {"Ann Smith/Tale [publisher - Big House] [genre - Fantasy; Adventure | Epic]/1.mp3",
       R"({"album": "Ignored Album"})"},
  }));
  // Must be written before the scan, since artwork is attached while the files are imported.
  writeFile("Jane Roe/The Long Road (2019)/cover.jpg", "jpeg");
  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode));

  // "Tale" rather than "Ignored Album": a title from the folder beats the album tag.
  EXPECT_THAT(names("audiobooks.book"),
              ElementsAre("Ann Smith - Tale", "Jane Roe - Book Two",
                          "Jane Roe - The Long Road (2019)", "Sam Hill - Night Train (2004)"));
  EXPECT_EQ(sortName("audiobooks.book", "Jane Roe - The Long Road (2019)"), "Long Road");
  EXPECT_THAT(names("audiobooks.author"), ElementsAre("Ann Smith", "Jane Roe", "Sam Hill"));
  EXPECT_EQ(sortName("audiobooks.author", "Jane Roe"), "Roe Jane");
  // Named by a path tag in one book and by an embedded tag in another, yet stored once.
  EXPECT_THAT(names("audiobooks.narrator"), ElementsAre("Ann Reader"));
  EXPECT_THAT(names("audiobooks.series"), ElementsAre("Saga"));
  EXPECT_THAT(names("audiobooks.year"), ElementsAre("2004", "2019"));
  EXPECT_THAT(names("audiobooks.publisher"), ElementsAre("Big House"));
  EXPECT_THAT(names("audiobooks.genre"),
              ElementsAre("Adventure", "Crime", "Epic", "Fantasy", "Noir"));

  // "03.flac" gets part 003 from TRACKNUMBER: no separator follows the bare "03", so the file name
  // alone would count as part 1.
  EXPECT_THAT(
      links("audiobooks.book"),
      ElementsAre("Ann Smith/Tale [publisher - Big House] [genre - Fantasy; Adventure | "
                  "Epic]/1.mp3 -> Ann Smith - Tale [part:001]",
                  "Jane Roe/Saga/Book Two [asin-B000000000] [narrator - Ann Reader]/Chapter "
                  "12 - Storm.m4a -> Jane Roe - Book Two [part:012]",
                  "Jane Roe/The Long Road (2019)/01 - Opening.mp3 -> Jane Roe - The Long "
                  "Road (2019) [part:001]",
                  "Jane Roe/The Long Road (2019)/02 - Middle.mp3 -> Jane Roe - The Long "
                  "Road (2019) [part:002]",
                  "Night Train/03.flac -> Sam Hill - Night Train (2004) [part:003]"));
  EXPECT_THAT(edges("audiobooks.wrote"),
              ElementsAre("Ann Smith -> Ann Smith - Tale", "Jane Roe -> Jane Roe - Book Two",
                          "Jane Roe -> Jane Roe - The Long Road (2019)",
                          "Sam Hill -> Sam Hill - Night Train (2004)"));
  EXPECT_THAT(edges("audiobooks.narrated"),
              ElementsAre("Ann Reader -> Jane Roe - Book Two",
                          "Ann Reader -> Sam Hill - Night Train (2004)"));
  EXPECT_THAT(edges("audiobooks.in_series"), ElementsAre("Jane Roe - Book Two -> Saga"));
  EXPECT_THAT(edges("audiobooks.published"), ElementsAre("Big House -> Ann Smith - Tale"));
  // Three from the path of "Tale" and two from the GENRE tag of "Night Train".
  EXPECT_EQ(edges("audiobooks.in_genre").size(), 5u);
  EXPECT_THAT(externalIds("audiobooks.book", "Jane Roe - Book Two"),
              ElementsAre("audible=B000000000"));

  base::JsonObject night = attrs("audiobooks.book", "Sam Hill - Night Train (2004)");
  EXPECT_EQ(night["narrator"].as_string(), "Ann Reader");
  EXPECT_EQ(night["ext"].as_string(), "flac");
  EXPECT_EQ(night["genres"].as_array().size(), 2u);

  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 6);
  // One fewer than the files: "04.wav" returns before FinishImport.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue WHERE mode_id='audiobooks'"), 5);
  // Both parts call artwork::Attach for the same book, yet one row results.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork a JOIN entities e ON e.id=a.entity_id "
                  "WHERE e.canonical_name='Jane Roe - The Long Road (2019)'"),
            1);
}

TEST(AudiobooksMode, Vocabulary) {
  auto mode = NewMode();
  EXPECT_EQ(mode->ID(), "audiobooks");
  EXPECT_EQ(mode->EntityTypes().size(), 7u);
  EXPECT_EQ(mode->Nav().size(), 10u);
  // The limit of 1 has no effect; three cards still come back.
  auto cards = mode->HomeCards(base::Context::Background(), {.limit = 1});
  ASSERT_TRUE(cards);
  EXPECT_EQ(cards->size(), 3u);
  for (std::string ext : {"m4b", "M4A", ".mp3", "aac", "ogg", "opus", "flac", "wav"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(mode->Recognize(core::File{.extension = ext}));
  }
  EXPECT_FALSE(mode->Recognize(core::File{.extension = "txt"}));
}

}  // namespace
}  // namespace orvane::mode::audiobooks
