/*
 * Checks the music mode's extension tables, name parsing, fixed vocabulary and shared patterns by
 * direct calls on in-memory values, without running a scan. Many checks compare exact counts and
 * the first or last element, so adding an extension, entity type or navigation entry means
 * updating the numbers here as well. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <re2/re2.h>

#include "mode/music/music.h"

namespace orvane::mode::music {
namespace {

TEST(MusicModeTest, Recognize) {
  Mode mode;
  struct Case {
    std::string ext;
    bool want;
  };
  // "opus" is refused although its tags are readable, and "..mp3" shows that only one leading dot
  // is dropped.
  for (const Case& c : std::vector<Case>{{"MP3", true},
                                         {".FlAc", true},
                                         {"dff", true},
                                         {"wav64", true},
                                         {"", false},
                                         {".", false},
                                         {"opus", false},
                                         {"mp4", false},
                                         {"m4v", false},
                                         {"nsf", true},
                                         {"VGZ", true},
                                         {"mod", true},
                                         {"..mp3", false}}) {
    SCOPED_TRACE(c.ext);
    // The path ends in ".mp3" for every case, so the refused ones prove that the extension field
    // alone is read.
    EXPECT_EQ(mode.Recognize(core::File{.path = "/x/y.mp3", .extension = c.ext}), c.want);
  }
}

TEST(MusicModeTest, ExtOf) {
  struct Case {
    std::string name, want;
  };
  // A backslash is an ordinary character here, not a separator, and the last case needs
  // lower-casing beyond ASCII: the two bytes after the dot are one accented capital.
  for (const Case& c : std::vector<Case>{{"Song.FLAC", "flac"},
                                         {"a.b.c.mp3", "mp3"},
                                         {"noext", ""},
                                         {"dir.d/file", ""},
                                         {"ends.", ""},
                                         {".hidden", "hidden"},
                                         {"a\\b.MP3", "mp3"},
                                         {"Caf\xc3\x89.\xc3\x89", "\xc3\xa9"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extOf(c.name), c.want);
  }
}

TEST(MusicModeTest, PipelineVersionAndBackfillStages) {
  // The blanks, dot and capitals are deliberate: the version does not depend on the argument.
  EXPECT_EQ(MetadataPipelineVersion("  .MP3 "), 11);
  EXPECT_EQ(MetadataPipelineVersion("flac"), 11);
  EXPECT_EQ(MetadataPipelineVersion("xyz"), 11);

  auto stages = MetadataBackfillStages();
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0].pipelineVersion, 11);
  EXPECT_TRUE(stages[0].reapplyIdentity);
  const auto& exts = stages[0].extensions;
  ASSERT_EQ(exts.size(), 17u);
  EXPECT_EQ(exts.front(), "aac");
  // "wave" comes last because it sorts after "wav64", "6" being lower than "e".
  EXPECT_EQ(exts.back(), "wave");
  EXPECT_TRUE(std::is_sorted(exts.begin(), exts.end()));
  for (const std::string& e : exts) {
    EXPECT_FALSE(IsChiptuneExtension(e)) << e;
    EXPECT_NE(e, "opus");
  }
}

TEST(MusicModeTest, ExtensionTables) {
  EXPECT_EQ(AudioExtensions().size(), 17u);
  EXPECT_EQ(ChiptuneExtensions().size(), 11u);
  EXPECT_TRUE(IsTagReadableExtension("opus"));
  EXPECT_FALSE(IsTagReadableExtension("wav"));
  EXPECT_FALSE(IsAudioExtension("opus"));
  EXPECT_TRUE(IsChiptuneExtension("vgz"));
}

TEST(MusicModeTest, VocabularyIsCopiedOnEveryCall) {
  Mode mode;
  auto types = mode.EntityTypes();
  ASSERT_EQ(types.size(), 9u);
  EXPECT_EQ(types[0].id, "music.album");
  EXPECT_EQ(types[8].id, "music.label");
  EXPECT_FALSE(types[8].isPerson);
  EXPECT_EQ(types[8].catalogRole, "agent");
  // Altering the returned vector and asking again shows that callers cannot reach the mode's own
  // vocabulary.
  types[0].name = "changed";
  EXPECT_EQ(mode.EntityTypes()[0].name, "Album");

  auto nav = mode.Nav();
  ASSERT_EQ(nav.size(), 11u);
  EXPECT_EQ(nav[0].route, "/recent");
  EXPECT_EQ(nav[9].label, "Unmatched Files");
  nav[0].label = "changed";
  EXPECT_EQ(mode.Nav()[0].label, "Recently Added");

  EXPECT_EQ(mode.ID(), "music");
  EXPECT_EQ(mode.Name(), "Music");
}

TEST(MusicModeTest, HomeCardsIgnoreTheLimit) {
  Mode mode;
  // Both limits lie below the two cards expected, so a limit that took effect would fail the size
  // check.
  for (int64_t limit : {0, 1}) {
    SCOPED_TRACE(limit);
    auto cards = mode.HomeCards(base::Context::Background(), core::HomeContext{.limit = limit});
    // Must be an ASSERT: the lines after it dereference the result.
    ASSERT_TRUE(cards);
    ASSERT_EQ(cards->size(), 2u);
    EXPECT_EQ((*cards)[0].route, "/music");
    EXPECT_EQ((*cards)[0].priority, 10);
    EXPECT_EQ((*cards)[1].title, "Recently Added Music");
    EXPECT_EQ((*cards)[1].priority, 20);
  }
}

TEST(MusicModeTest, SharedPatterns) {
  int disc = 0, track = 0;
  std::string title;
  EXPECT_TRUE(RE2::FullMatch("1-03 - Intro", DiscTrackTitlePattern(), &disc, &track, &title));
  EXPECT_EQ(disc, 1);
  EXPECT_EQ(track, 3);
  EXPECT_EQ(title, "Intro");
  // disc still holds 1 from the match above, so reading 2 proves that this match wrote it.
  EXPECT_TRUE(RE2::FullMatch("CD 02", DiscFolderPattern(), &disc));
  EXPECT_EQ(disc, 2);
}

}  // namespace
}  // namespace orvane::mode::music
