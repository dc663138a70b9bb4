/*
 * Runs the shared artist and file-role writes against in-memory sinks and checks what the sinks
 * recorded. MemorySink lacks the optional operations and FileRoleSink offers them, so the
 * file-role functions are exercised on both their fallback and their full path. Tests that write
 * build their own sinks and share nothing, but inside a test the order matters, since later
 * expectations compare with ids handed out earlier.
 */
#include "mode/music/artists.h"

#include <gtest/gtest.h>

#include "mode/music/import_test_sink.h"

namespace orvane::mode::music {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace artists {

using testing::FileRoleSink;
using testing::MemorySink;

TEST(SanitizeArtistFallbackTest, CreditThenFallbackThenUnknown) {
  // The blank fallback shows that the last step depends on the cleaned text, not on the length of
  // the argument.
  EXPECT_EQ(sanitizeArtistFallback("", "  ", "Album", "Title"), "Unknown Artist");
  EXPECT_EQ(sanitizeArtistFallback("", "Fallback Band", "Album", "Title"), "Fallback Band");
  EXPECT_EQ(sanitizeArtistFallback("Main Band", "Fallback Band", "", ""), "Main Band");
}

TEST(UpsertArtistsTest, NamesBecomeDistinctArtists) {
  MemorySink sink;
  auto none = upsertArtists({}, sink);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(sink.entities[none->front()].canonicalName, "Unknown Artist");
  EXPECT_EQ(sink.entities[none->front()].type, "music.artist");
  EXPECT_EQ(sink.entities[none->front()].modeId, "music");

  // Two spellings of one canonical name, and a name that cleans to nothing.
  auto ids = upsertArtists({"Band (UK)", "Band", "\"  \"", "Other"}, sink);
  ASSERT_TRUE(ids);
  // Four names give three ids: the two spellings of "Band" share one, while the quoted blanks and
  // "Other" have one each. The sink is reused on purpose, so the blank name must meet the entity
  // of the first call.
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ(sink.entities[(*ids)[0]].canonicalName, "Band");
  EXPECT_EQ((*ids)[1], none->front());  // the empty name is "Unknown Artist"
  EXPECT_EQ(sink.entities[(*ids)[2]].canonicalName, "Other");
}

TEST(UpsertArtistsTest, ComposerIsTheSameEntityAsArtist) {
  MemorySink sink;
  auto artist = upsertArtist("Writer One", sink);
  auto composer = upsertComposer("Writer One", sink);
  ASSERT_TRUE(artist && composer);
  EXPECT_EQ(*artist, *composer);
}

TEST(UpsertArtistsTest, FirstErrorEndsTheCall) {
  MemorySink sink;
  sink.failTypes.insert("music.artist");
  auto ids = upsertArtists({"A", "B"}, sink);
  EXPECT_FALSE(ids);
}

TEST(CollabRelsTest, EveryPairBothWays) {
  MemorySink sink;
  collabRels({"a", "b", "c"}, sink);
  ASSERT_EQ(sink.rels.size(), 6u);
  // The order mirrors the loops of collabRels: index 0 with 1 and 2, then 1 with 2, each edge
  // followed by its reverse. The comparison is by position, so reordering those loops fails here.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "b"}, {"b", "a"}, {"a", "c"}, {"c", "a"}, {"b", "c"}, {"c", "b"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sink.rels[i].fromEntityId, want[i].first);
    EXPECT_EQ(sink.rels[i].toEntityId, want[i].second);
    EXPECT_EQ(sink.rels[i].relType, "music.collaborated_with");
    EXPECT_EQ(sink.rels[i].source, "scan");
    EXPECT_EQ(sink.rels[i].role, "");
  }
  MemorySink single;
  // The repeat and the empty id fall away, leaving one artist and no pair.
  collabRels({"a", "a", ""}, single);
  EXPECT_TRUE(single.rels.empty());
}

// EXPECT_FALSE reads differently by type here: no entity for the lookup, but no error for the link
// and the clean-up.
TEST(FileRoleTest, PlainSinkFallsBack) {
  MemorySink sink;
  const base::Context ctx = base::Context::Background();
  EXPECT_FALSE(existingFileRoleEntity(ctx, sink, "f1", "", "music.track"));
  core::Entity track{.type = "music.track", .canonicalName = "file:f1", .modeId = "music"};
  auto id1 = upsertFileRoleEntity(ctx, sink, "f1", "", track);
  auto id2 = upsertFileRoleEntity(ctx, sink, "f1", "", track);
  ASSERT_TRUE(id1 && id2);
  EXPECT_EQ(*id1, *id2);  // matched by canonical name
  // No album-source operation: the link alone, no error.
  EXPECT_FALSE(linkMusicFileEntity(sink, "f1", *id1, "album", ""));
  EXPECT_EQ(sink.links.size(), 1u);
  // No clean-up operation: nothing, no error.
  EXPECT_FALSE(clearScanRelationships(ctx, sink, *id1, {"music.by"}));
}

TEST(FileRoleTest, FileRoleSinkKeepsTheEntity) {
  FileRoleSink sink;
  const base::Context ctx = base::Context::Background();
  core::Entity track{.type = "music.track", .canonicalName = "file:f1", .modeId = "music"};
  auto id = upsertFileRoleEntity(ctx, sink, "f1", "", track);
  ASSERT_TRUE(id);
  ASSERT_FALSE(linkMusicFileEntity(sink, "f1", *id, "album1", ""));
  EXPECT_EQ(sink.albumSources["f1"], "album1");
  auto found = existingFileRoleEntity(ctx, sink, "f1", "", "music.track");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, *id);
  EXPECT_FALSE(existingFileRoleEntity(ctx, sink, "", "", "music.track"));
  // The track was stored under the empty role, so another role of the same file must not find it.
  EXPECT_FALSE(existingFileRoleEntity(ctx, sink, "f1", "subsong:0", "music.track"));

  // A new canonical name under the same file and role must keep the id; this is what sets the
  // file-role upsert apart from matching by name.
  track.canonicalName = "renamed";
  auto again = upsertFileRoleEntity(ctx, sink, "f1", "", track);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);

  EXPECT_FALSE(clearScanRelationships(ctx, sink, "", {"music.by"}));
  // The empty id is turned away before the sink is called, so only the second call leaves an entry
  // in cleared.
  EXPECT_TRUE(sink.cleared.empty());
  EXPECT_FALSE(clearScanRelationships(ctx, sink, *id, {"music.by"}));
  EXPECT_EQ(sink.cleared, std::vector<std::string>{*id});
}

TEST(FileRoleTest, FailingLinkRecordsNoAlbumSource) {
  FileRoleSink sink;
  sink.failLink = true;
  EXPECT_TRUE(linkMusicFileEntity(sink, "f1", "t1", "album1", ""));
  EXPECT_TRUE(sink.albumSources.empty());
}

}  // namespace artists
}  // namespace
}  // namespace orvane::mode::music
