/*
 * Feeds the sink by hand, as a scan would, and checks the returned identifiers and what the
 * snapshot makes of the calls. Each sink test builds its own sinks, because what one collects only
 * adds up and no call used here empties it. The usual order is writes or observations first, then
 * one snapshot whose counts and sorted lists are compared. Some identifiers are written out as
 * literal digests, so a change to the hashed parts or their order fails here even if the sink
 * stays consistent with itself.
 */
#include "supportdiag/diagnostic_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::supportdiag {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds an observation from the fields most tests vary. Operation, reason and error keep their
// defaults, so a test needing one sets it afterwards or writes the whole struct itself.
core::ScanObservation observation(std::string kind, std::string uri, std::string path = {},
                                  std::string name = {}, int64_t size = 0) {
  return core::ScanObservation{.kind = std::move(kind),
                               .uri = std::move(uri),
                               .path = std::move(path),
                               .name = std::move(name),
                               .size = size};
}

TEST(DiagnosticID, DigestOfZeroTerminatedPartsCutTo32HexDigits) {
  // Known answers: sha256 over each part followed by a zero byte.
  EXPECT_EQ(diagnosticID({"file", "lib-1", "/media/a.cbz"}), "1acc9aaa7da283cd161cecde28a62281");
  // The empty last part still adds its zero byte, so it changes the digest. A relationship without
  // a role relies on this: the relationship test below expects the same value from e1, e2 and
  // t.rel.
  EXPECT_EQ(diagnosticID({"relationship", "e1", "e2", "t.rel", ""}),
            "129916ca64c0b8a069edb37cd2c8766d");
  // The separator keeps the parts apart.
  EXPECT_NE(diagnosticID({"ab", "c"}), diagnosticID({"a", "bc"}));
}

// The two helpers are chained, so the expected extension belongs to the last element and not to
// the whole input.
TEST(DiagnosticNames, LastElementAndExtension) {
  struct Case {
    std::string in, last, ext;
  };
  const std::vector<Case> cases = {
      {"/media/Comics/Kept #1.CBZ", "Kept #1.CBZ", "cbz"},
      {"file:///media/Comics/", "Comics", ""},
      {"C:\\Media\\Show\\ep.MKV", "ep.MKV", "mkv"},
      {"share\\dir\\\\", "dir", ""},
      {"plain", "plain", ""},
      {".hidden", ".hidden", ""},
      {"ends.", "ends.", ""},
      {"archive.tar.gz", "archive.tar.gz", "gz"},
      {"///", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(diagnosticLastElement(c.in), c.last);
    EXPECT_EQ(diagnosticExtension(diagnosticLastElement(c.in)), c.ext);
  }
}

// A file's identity is its URI without surrounding blanks, or its path when the URI is blank. The
// first file stored under an identity decides the id returned for later ones.
TEST(DiagnosticSink, FilesAreKeptOnceByTrimmedURIElsePath) {
  diagnosticSink sink("lib-1");
  auto first = sink.UpsertFile({.uri = "file:///media/a.cbz", .path = "/media/a.cbz", .size = 5});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, diagnosticID({"file", "lib-1", "file:///media/a.cbz"}));
  // The same URI with blanks around it and another id: the first id.
  auto again = sink.UpsertFile({.id = "own", .uri = " file:///media/a.cbz ", .size = 9});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Only a path: the id derives from the library and the path.
  auto byPath = sink.UpsertFile({.path = "/media/a.cbz"});
  ASSERT_TRUE(byPath);
  // The path equals the first file's, yet this is a new file, since the first one is known by its
  // URI and the two are not matched up. The digest is the one from the first test, so the hashed
  // parts are "file", the library id and the path.
  EXPECT_EQ(*byPath, "1acc9aaa7da283cd161cecde28a62281");
  // A file's own id is kept.
  auto own = sink.UpsertFile({.id = "f-own", .uri = "file:///media/b.cbz"});
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "f-own");

  // A tab counts as blank too, so neither field gives an identity. The refused file leaves no
  // trace in the counts below.
  auto none = sink.UpsertFile({.uri = "  ", .path = "\t"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "diagnostic scan emitted file without URI or path");

  const auto snap = sink.snapshot();
  EXPECT_EQ(snap.files.size(), 3u);
  // Emitted files are recognised inventory entries named from their path.
  EXPECT_EQ(snap.filesDiscovered, 3);
  EXPECT_EQ(snap.filesRecognized, 3);
  // Stops the test before the index below could run past the end. The path-only file and the URI
  // one both sort under /media/a.cbz, and the path-only one is expected first; b.cbz has no path
  // and sorts last by its URI, as "/" comes before "f". The size stays 5 although the second
  // emission said 9.
  ASSERT_EQ(snap.inventory.size(), 3u);
  EXPECT_EQ(snap.inventory[1], (InventoryEntry{.kind = "file",
                                               .uri = "file:///media/a.cbz",
                                               .path = "/media/a.cbz",
                                               .name = "a.cbz",
                                               .extension = "cbz",
                                               .size = 5,
                                               .recognized = true}));
}

// An entity is known by its type and name exactly as given, and the first id stored for that pair
// is returned from then on.
TEST(DiagnosticSink, EntitiesByExactTypeAndName) {
  diagnosticSink sink("lib-1");
  auto kept = sink.UpsertEntity({.type = "comics.series", .canonicalName = "Kept"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "5f23861e80ade88c7e940e943c569bbb");
  auto again = sink.UpsertEntity({.id = "other", .type = "comics.series", .canonicalName = "Kept"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *kept);
  // The name is not trimmed for the key: another entity.
  auto spaced = sink.UpsertEntity({.type = "comics.series", .canonicalName = "Kept "});
  ASSERT_TRUE(spaced);
  EXPECT_NE(*spaced, *kept);
  // The name is already in use, but under another type, so this is a third entity and keeps the id
  // it brings.
  auto own = sink.UpsertEntity({.id = "e-own", .type = "comics.issue", .canonicalName = "Kept"});
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "e-own");

  // Blanks are ignored when deciding whether a name is present, but not when comparing names: "
  // \t" is refused, while "Kept " above was stored as an entity of its own.
  const std::vector<core::Entity> incomplete = {
      {.type = "", .canonicalName = "Kept"},
      {.type = "comics.series", .canonicalName = " \t"},
  };
  for (const core::Entity& e : incomplete) {
    auto r = sink.UpsertEntity(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "diagnostic scan emitted incomplete entity");
  }
  // Kept, "Kept " and the issue named Kept; the repeat and the two refused entities add nothing.
  EXPECT_EQ(sink.snapshot().entities, 3);
}

// Relationships are told apart by source, target, type and role, and links by file, entity and
// role. The other writes and the clears succeed without changing the counts.
TEST(DiagnosticSink, RelationshipsLinksAndDiscardedWrites) {
  diagnosticSink sink("lib-1");
  auto rel =
      sink.UpsertRelationship({.fromEntityId = "e1", .toEntityId = "e2", .relType = "t.rel"});
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "129916ca64c0b8a069edb37cd2c8766d");
  auto again = sink.UpsertRelationship(
      {.id = "r-other", .fromEntityId = "e1", .toEntityId = "e2", .relType = "t.rel"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *rel);
  // Only the role differs from the stored relationship, which is enough to make a second one that
  // keeps its own id.
  auto role = sink.UpsertRelationship(
      {.id = "r-role", .fromEntityId = "e1", .toEntityId = "e2", .relType = "t.rel", .role = "x"});
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, "r-role");

  // A returned error that tests false means success. The repeated link is accepted silently, and
  // the cover role makes a separate link, so three calls leave two links.
  EXPECT_FALSE(sink.LinkFileEntity("f1", "e1", ""));
  EXPECT_FALSE(sink.LinkFileEntity("f1", "e1", ""));
  EXPECT_FALSE(sink.LinkFileEntity("f1", "e1", "cover"));
  EXPECT_FALSE(sink.AddExternalID({.entityId = "e1", .provider = "p.x", .externalId = "1"}));
  EXPECT_FALSE(sink.AddArtwork({.entityId = "e1"}));

  const base::Context ctx = base::Context::Background();
  // Two layers are checked: the lookup itself succeeds, and the optional inside it is empty,
  // meaning no linked file is known.
  auto linked = sink.ExistingLinkedFile(ctx, {.uri = "file:///x"});
  ASSERT_TRUE(linked);
  EXPECT_FALSE(linked->has_value());
  // Both stored relationships start at e1 and have this type, so a clear that really removed would
  // report 2. The zero here and the count in the snapshot together show that it leaves them alone.
  auto cleared = sink.ClearScanRelationshipsForEntity(ctx, "e1", {"t.rel"});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 0);
  auto unlinked = sink.ClearFileEntityLinksByType(ctx, "f1", {"comics.issue"});
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(*unlinked, 0);

  const auto snap = sink.snapshot();
  EXPECT_EQ(snap.relationships, 2);  // the clear removed nothing
  EXPECT_EQ(snap.links, 2);
  EXPECT_FALSE(snap.incomplete);
}

// The set of interfaces the class inherits is part of its behaviour, because callers can probe for
// them with a cast. Adding one of the last four would make that probe succeed and change the path
// a mode takes.
TEST(DiagnosticSink, OffersOnlyTheOperationsOfADryRun) {
  diagnosticSink sink("lib-1");
  // Casting from the base interface makes each check a run-time question about the real object, as
  // it is for code that holds only a scan sink.
  core::ScanSink& s = sink;
  EXPECT_NE(dynamic_cast<core::MarkScanFailureSink*>(&s), nullptr);
  EXPECT_NE(dynamic_cast<core::MarkScanIncompleteSink*>(&s), nullptr);
  EXPECT_NE(dynamic_cast<core::ExistingLinkedFileSink*>(&s), nullptr);
  EXPECT_NE(dynamic_cast<core::ClearScanRelationshipsForEntitySink*>(&s), nullptr);
  EXPECT_NE(dynamic_cast<core::ClearFileEntityLinksByTypeSink*>(&s), nullptr);
  // Modes take their paths for sinks without these.
  EXPECT_EQ(dynamic_cast<core::EntityForFileRoleSink*>(&s), nullptr);
  EXPECT_EQ(dynamic_cast<core::UpsertEntityForFileRoleSink*>(&s), nullptr);
  EXPECT_EQ(dynamic_cast<core::RejectMusicFileSink*>(&s), nullptr);
  EXPECT_EQ(dynamic_cast<core::MusicFileAlbumSourceSink*>(&s), nullptr);
}

// An error observation becomes a failure whose text is operation and error joined by a colon, or
// whichever of them is present, or a fixed text when both are missing. Its path falls back to the
// trimmed URI when blank.
TEST(DiagnosticSink, ErrorObservationsBecomeFailures) {
  struct Case {
    std::string name;
    core::ScanObservation obs;
    ScanFailure want;
  };
  const base::Error denied = base::Error::New("permission denied");
  const std::vector<Case> cases = {
      {"operation and error",
       {.kind = "error", .operation = "list", .uri = "file:///m/a", .path = "/m/a", .err = denied},
       {"/m/a", "list: permission denied"}},
      {"error alone, path from the URI",
       {.kind = "error", .uri = " file:///m/b ", .path = "  ", .err = denied},
       {"file:///m/b", "permission denied"}},
      {"operation alone", {.kind = "error", .operation = "read", .path = "/m/c"}, {"/m/c", "read"}},
      {"neither", {.kind = "error"}, {"", "scanner operation failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnosticSink sink("lib-1");
    sink.ObserveScan(c.obs);
    sink.ObserveScan(c.obs);  // the same path and text again: one failure
    const auto snap = sink.snapshot();
    // The observation alone marks the scan incomplete, without a separate call to the incomplete
    // mark. It is not listed in the inventory, even when it names a path.
    EXPECT_TRUE(snap.incomplete);
    EXPECT_THAT(snap.failures, ElementsAre(c.want));
    EXPECT_THAT(snap.inventory, IsEmpty());
  }
}

// A failure is the pair of path and text, so /m/a may appear twice with different texts, while the
// repeated /m/b is dropped.
TEST(DiagnosticSink, MarkedFailuresAreKeptOnceAndSorted) {
  diagnosticSink sink("lib-1");
  EXPECT_FALSE(sink.snapshot().incomplete);
  sink.MarkScanFailure("/m/b", "read: short");
  sink.MarkScanFailure("/m/a", "z");
  sink.MarkScanFailure("/m/b", "read: short");
  sink.MarkScanFailure("/m/a", "a");
  auto snap = sink.snapshot();
  EXPECT_TRUE(snap.incomplete);
  EXPECT_THAT(snap.failures, ElementsAre(ScanFailure{"/m/a", "a"}, ScanFailure{"/m/a", "z"},
                                         ScanFailure{"/m/b", "read: short"}));

  // A fresh sink is needed, since the first is already incomplete. It shows that the flag can be
  // set with no failure to explain it.
  diagnosticSink marked("lib-1");
  marked.MarkScanIncomplete();
  snap = marked.snapshot();
  EXPECT_TRUE(snap.incomplete);
  EXPECT_THAT(snap.failures, IsEmpty());
}

// Directories are identified by trimmed URI, then path, then name. Of five visits, two are the
// same A and one has only blanks, which leaves three.
TEST(DiagnosticSink, DirectoriesAreCountedByIdentity) {
  diagnosticSink sink("lib-1");
  sink.ObserveScan(observation("directory_visited", "file:///m/A/"));
  sink.ObserveScan(observation("directory_visited", " file:///m/A/ ", "/m/A"));
  sink.ObserveScan(observation("directory_visited", "", "/m/B"));
  sink.ObserveScan(observation("directory_visited", "", "", "C"));
  sink.ObserveScan(observation("directory_visited", " ", " ", " "));  // no identity
  core::ScanObservation ignored = observation("directory_ignored", "file:///m/.git");
  ignored.reason = "hidden";
  sink.ObserveScan(ignored);
  sink.ObserveScan(observation("directory_discovered", "file:///m/D"));  // not counted
  const auto snap = sink.snapshot();
  EXPECT_EQ(snap.directoriesVisited, 3);
  EXPECT_EQ(snap.directoriesIgnored, 1);
  // Directory entries carry kinds of their own, so they do not count as files.
  EXPECT_EQ(snap.filesDiscovered, 0);
  // Sorted by the first non-blank of path, URI and name; rewritten on the
  // second observation of A, named from the path or URI when unnamed.
  EXPECT_THAT(
      snap.inventory,
      ElementsAre(
          InventoryEntry{
              .kind = "directory_visited", .uri = " file:///m/A/ ", .path = "/m/A", .name = "A"},
          InventoryEntry{.kind = "directory_visited", .path = "/m/B", .name = "B"},
          InventoryEntry{.kind = "directory_visited", .name = "C"},
          InventoryEntry{.kind = "directory_ignored",
                         .uri = "file:///m/.git",
                         .name = ".git",
                         .reason = "hidden"}));
}

// Observations of one file arrive in pieces, and the entry gathers them: the size and name come
// from the first, the path and the recognition from the second. Empty or zero values do not
// overwrite what is known.
TEST(DiagnosticSink, FileObservationsMergeIntoOneEntry) {
  diagnosticSink sink("lib-1");
  sink.ObserveScan(observation("file_discovered", "file:///m/x/Kept.CBZ", "", "Kept.CBZ", 40));
  sink.ObserveScan(observation("file_recognized", "file:///m/x/Kept.CBZ", "/m/x/Kept.CBZ", "", 0));
  // A later discovery neither forgets the recognition nor the size.
  sink.ObserveScan(observation("file_discovered", "file:///m/x/Kept.CBZ"));
  sink.ObserveScan(observation("file_discovered", "file:///m/x/notes.txt", "", "", 3));
  sink.ObserveScan(observation("file_discovered", "", "", ""));  // no identity
  const auto snap = sink.snapshot();
  EXPECT_EQ(snap.filesDiscovered, 2);
  EXPECT_EQ(snap.filesRecognized, 1);
  // Only emitted files are stored as files; being seen or even recognised by a walker fills the
  // inventory alone.
  EXPECT_THAT(snap.files, IsEmpty());
  EXPECT_THAT(snap.inventory, ElementsAre(InventoryEntry{.kind = "file",
                                                         .uri = "file:///m/x/Kept.CBZ",
                                                         .path = "/m/x/Kept.CBZ",
                                                         .name = "Kept.CBZ",
                                                         .extension = "cbz",
                                                         .size = 40,
                                                         .recognized = true},
                                          InventoryEntry{.kind = "file",
                                                         .uri = "file:///m/x/notes.txt",
                                                         .name = "notes.txt",
                                                         .extension = "txt",
                                                         .size = 3}));
}

// For each stored file the snapshot starts at its linked entities and follows relationships from
// source to target. The graph holds a cycle, t to p and back to t, so the walk must remember where
// it has been in order to end.
TEST(DiagnosticSink, AssignmentsFollowOutgoingRelationshipsOnce) {
  diagnosticSink sink("lib-1");
  auto track = sink.UpsertEntity({.id = "t", .type = "music.track", .canonicalName = "Song"});
  auto album = sink.UpsertEntity({.id = "a", .type = "music.album", .canonicalName = "Record"});
  auto artist = sink.UpsertEntity({.id = "p", .type = "music.artist", .canonicalName = "Band"});
  auto other = sink.UpsertEntity({.id = "o", .type = "music.artist", .canonicalName = "Other"});
  ASSERT_TRUE(track && album && artist && other);
  // The assertion inside returns from the lambda only, so a failed insert marks the test as failed
  // but the remaining calls still run.
  auto rel = [&](std::string id, std::string from, std::string to, std::string type) {
    ASSERT_TRUE(sink.UpsertRelationship(
        {.id = id, .fromEntityId = from, .toEntityId = to, .relType = type}));
  };
  rel("r1", "t", "a", "music.on_album");
  rel("r2", "a", "p", "music.by");
  rel("r3", "t", "p", "music.by");
  rel("r4", "p", "t", "music.wrote");  // back to the start: not followed twice
  rel("r5", "o", "a", "music.by");     // not reachable from the file
  auto song = sink.UpsertFile({.uri = "file:///m/b.flac", .path = "/m/b.flac", .size = 7});
  // No entity is linked to this file, yet it still gets an assignment, with empty lists.
  auto bare = sink.UpsertFile({.id = "f0", .uri = "file:///m/a.flac"});
  ASSERT_TRUE(song && bare);
  ASSERT_FALSE(sink.LinkFileEntity(*song, "t", ""));
  ASSERT_FALSE(sink.LinkFileEntity(*song, "a", "cover"));

  const auto snap = sink.snapshot();
  // Sorted by path, else URI: the file with a path comes first.
  ASSERT_EQ(snap.assignments.size(), 2u);
  EXPECT_EQ(snap.assignments[1],
            (ScannerAssignment{.uri = "file:///m/a.flac", .scannerFileId = "f0"}));
  const ScannerAssignment& a = snap.assignments[0];
  EXPECT_EQ(a.uri, "file:///m/b.flac");
  EXPECT_EQ(a.path, "/m/b.flac");
  EXPECT_EQ(a.size, 7);
  EXPECT_EQ(a.scannerFileId, *song);
  // Only directly linked entities are listed, each with its link's role. The artist p is reached
  // through relationships, so it appears only in the list below.
  EXPECT_THAT(a.entities, ElementsAre(ScannerAssignedEntity{"a", "music.album", "cover"},
                                      ScannerAssignedEntity{"t", "music.track", ""}));
  using R = ScannerAssignmentRelationship;
  // The album is reached both by its link and through r1, but r2 is listed once. Among the
  // relationships from t, r3 comes before r1 because music.by sorts before music.on_album,
  // although its target p sorts after a.
  EXPECT_THAT(a.relationships,
              ElementsAre(R{"r2", "a", "music.album", "p", "music.artist", "music.by", ""},
                          R{"r4", "p", "music.artist", "t", "music.track", "music.wrote", ""},
                          R{"r3", "t", "music.track", "p", "music.artist", "music.by", ""},
                          R{"r1", "t", "music.track", "a", "music.album", "music.on_album", ""}));
}

}  // namespace
}  // namespace orvane::supportdiag
