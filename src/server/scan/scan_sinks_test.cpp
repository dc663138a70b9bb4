/*
 * Drives the two scan sinks and the folder status buffer with the calls a mode or a scan would
 * make, over in-memory writers in place of the real one. A test builds a sink over a writer, calls
 * it, then reads back what the sink gathered (Seen, Failures, Incomplete, DatabaseFailure) and
 * what the writer counted or stored. The writers build on one another by inheritance, so a test
 * picks the one with the optional operations it needs. A base::Error is true when it holds an
 * error, a base::Result when it holds a value: EXPECT_FALSE means success on the first and failure
 * on the second.
 */
#include "server/scan/scan_sinks.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "graph/libraries/file_snapshot.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using scan::folderStatusBuffer;
using scan::persistentScanSink;
using scan::scanSeenSink;

namespace {

// Shared by the fakes and by the tests that expect their failure. The flush test searches the log
// for its text, so a new text needs a new search string there.
const base::Error kErrBoom = base::Error::Sentinel("boom");

// An in-memory writer with only the base operations: files by URI get the
// IDs "id-<uri>"; the URI "bad" fails and "blank" answers an empty ID.
class baseWriter : public core::ScanSink {
 public:
  base::Error AddArtwork(const core::Artwork& artwork) override {
    std::lock_guard lock(mu);
    artwork_.push_back(artwork);
    return {};
  }
  base::Error AddExternalID(const core::ExternalID&) override { return {}; }
  base::Error LinkFileEntity(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  base::Result<std::string> UpsertEntity(const core::Entity&) override { return std::string("e"); }
  base::Result<std::string> UpsertFile(const core::File& file) override {
    // Counted before the outcome is chosen, so failing and blank upserts count too. Atomic because
    // SeenFromManyTasks gets here from four threads at once.
    ++upserts;
    if (file.uri == "bad") return kErrBoom;
    if (file.uri == "blank") return std::string();
    // The ID depends on the URI alone, so a second upsert of "b" answers "id-b" again, as a
    // catalogue row found again would.
    return "id-" + file.uri;
  }
  base::Result<std::string> UpsertRelationship(const core::Relationship&) override {
    return std::string("r");
  }

  std::atomic<int> upserts{0};
  std::mutex mu;
  std::vector<core::Artwork> artwork_;  // guarded by mu
};

// The base writer with the optional operations the scan writer offers
// besides rejection. linked holds the files that ExistingLinkedFile finds,
// by URI.
class fakeWriter : public baseWriter,
                   public core::ExistingLinkedFileSink,
                   public core::EntityForFileRoleSink,
                   public core::UpsertEntityForFileRoleSink,
                   public core::ClearFileEntityLinksByTypeSink,
                   public core::NoteUnchangedFileSink {
 public:
  base::Result<int64_t> ClearFileEntityLinksByType(const base::Context&, const std::string&,
                                                   const std::vector<std::string>&) override {
    // A fixed count other than 0, which is what the sink answers for a writer without this
    // operation.
    return int64_t{3};
  }
  base::Result<std::optional<core::Entity>> EntityForFileRole(const base::Context&,
                                                              const std::string&,
                                                              const std::string&,
                                                              const std::string&) override {
    core::Entity e;
    e.id = "role-entity";
    return std::optional<core::Entity>(e);
  }
  base::Result<std::optional<core::File>> ExistingLinkedFile(const base::Context&,
                                                             const core::File& file) override {
    ++lookups;
    if (file.uri == "bad") return kErrBoom;
    auto it = linked.find(file.uri);
    // A match needs the library as well as the URI: "old" stored under "lib" is not found for
    // "other-lib". Not found is a success holding an empty optional, unlike the error for "bad".
    if (it == linked.end() || it->second.libraryId != file.libraryId) {
      return std::optional<core::File>();
    }
    return std::optional<core::File>(it->second);
  }
  base::Result<std::string> UpsertEntityForFileRole(const base::Context&, const std::string&,
                                                    const std::string&,
                                                    const core::Entity&) override {
    // Differs from the "e" of UpsertEntity, so a test can tell which of the two operations the
    // sink called.
    return std::string("role-e");
  }
  base::Error NoteUnchangedFile() override {
    ++unchanged;
    return {};
  }

  std::map<std::string, core::File> linked;
  std::atomic<int> lookups{0}, unchanged{0};
};

// The same writer offering music rejection.
class rejectingWriter final : public fakeWriter, public core::RejectMusicFileSink {
 public:
  base::Error RejectMusicFile(const base::Context&, const std::string& fileId,
                              const std::string& reason, const std::string&) override {
    // Keeps the ID and the reason as one text, "f1:invalid_audio"; the detail text is dropped.
    rejected.push_back(fileId + ":" + reason);
    return {};
  }
  std::vector<std::string> rejected;
};

// Fills only the library and the URI. The default "lib" is also the library whose snapshot is read
// below, so files made here belong to it.
core::File file(std::string uri, std::string libraryId = "lib") {
  core::File f;
  f.libraryId = std::move(libraryId);
  f.uri = std::move(uri);
  return f;
}

TEST(ScanSeenSink, SeenFilesInFirstSeenOrderOnce) {
  fakeWriter w;
  core::File existing = file("old");
  existing.id = "id-old";
  // Keyed by URI, as the lookup is, while the sink has to report the row's ID, "id-old".
  w.linked["old"] = existing;
  scanSeenSink sink(w);
  const base::Context ctx = base::Context::Background();

  ASSERT_TRUE(sink.UpsertFile(file("b")));
  ASSERT_TRUE(sink.UpsertFile(file("a")));
  ASSERT_TRUE(sink.UpsertFile(file("b")));
  EXPECT_FALSE(sink.UpsertFile(file("bad")));
  // An empty ID is passed on as a success, yet it must not show up in Seen.
  auto blank = sink.UpsertFile(file("blank"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");

  // A catalogued file the mode finds again counts as seen; one it does not
  // find, or a failed lookup, does not.
  auto found = sink.ExistingLinkedFile(ctx, file("old"));
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "id-old");
  auto other = sink.ExistingLinkedFile(ctx, file("old", "other-lib"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  EXPECT_FALSE(sink.ExistingLinkedFile(ctx, file("bad")));
  // Found a second time, the file must still be listed once.
  ASSERT_TRUE(sink.ExistingLinkedFile(ctx, file("old")));

  // The upserts b, a, b and then the lookup of old give this order: first sighting, not sorted.
  // The failed calls do not mark the scan incomplete.
  EXPECT_EQ(sink.Seen(), (std::vector<std::string>{"id-b", "id-a", "id-old"}));
  EXPECT_FALSE(sink.Incomplete());
}

// With the scan's snapshot the sink answers what it knows itself: a linked
// file found again and an upsert that would change nothing never reach the
// writer, yet count as seen; a file the sink hands to the writer is
// forgotten and asked of the writer from then on.
TEST(ScanSeenSink, SnapshotAnswersUnchangedFilesWithoutTheWriter) {
  // Declared before the store, so it is destroyed after it and the folder outlives the open
  // database.
  testing::TempDir dir;
  auto store = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(store) << store.error().message();
  const base::Context ctx = base::Context::Background();
  // Rows that others refer to go in first: the library before its files, files and entities before
  // the links between them.
  for (const char* stmt : {
           "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
           "VALUES('lib','Music','music','music','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
           "INSERT INTO files(id,library_id,uri,path,size,modified_at,content_hash,extension,"
           "detected_type,scan_status) VALUES"
           "('fa','lib','file:///m/a.flac','/m/a.flac',10,'2024-05-01T00:00:00Z','','flac',"
           "'audio','scanned'),"
           "('fb','lib','file:///m/b.flac','/m/b.flac',10,'2024-05-01T00:00:00Z','','flac',"
           "'audio','scanned')",
           "INSERT INTO entities(id,type,canonical_name,mode_id,created_at,updated_at) VALUES"
           "('ta','music.track','a','music','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z'),"
           "('tb','music.track','b','music','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
           "INSERT INTO file_entities(file_id,entity_id,role) VALUES('fa','ta',''),('fb','tb','')",
       }) {
    auto res = (*store)->DB().Exec(ctx, stmt);
    ASSERT_TRUE(res) << res.error().message();
  }
  auto read = graph::LibraryFileSnapshot::Read(ctx, (*store)->DB(), "lib");
  ASSERT_TRUE(read) << read.error().message();
  // Shared because the test asks the snapshot itself at the end, after the sink has worked with
  // it.
  std::shared_ptr<graph::LibraryFileSnapshot> snapshot = std::move(*read);
  fakeWriter w;
  scanSeenSink sink(w, nullptr, snapshot);
  // Repeats the columns of the inserted rows value for value, so that an upsert of such a file
  // changes nothing. One differing field is enough to send it to the writer, as size 11 against 10
  // does below.
  auto onDisk = [](const std::string& name) {
    core::File f = file("file:///m/" + name);
    f.path = "/m/" + name;
    f.size = 10;
    f.modifiedAt = *base::ParseRFC3339("2024-05-01T00:00:00Z");
    f.extension = "flac";
    f.detectedType = "audio";
    f.scanStatus = "scanned";
    return f;
  };

  auto found = sink.ExistingLinkedFile(ctx, onDisk("a.flac"));
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "fa");
  auto same = sink.UpsertFile(onDisk("a.flac"));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "fa");
  EXPECT_EQ(w.lookups.load(), 0);
  EXPECT_EQ(w.upserts.load(), 0);
  // The writer gets no upsert but is still told of the unchanged file: one lookup and one upsert
  // of it make one note.
  EXPECT_EQ(w.unchanged.load(), 1);

  // A changed file goes to the writer; so does a file the sink linked.
  core::File grown = onDisk("b.flac");
  grown.size = 11;
  ASSERT_TRUE(sink.UpsertFile(grown));
  EXPECT_EQ(w.upserts.load(), 1);
  ASSERT_FALSE(sink.LinkFileEntity("fb", "tb2", ""));
  // The writer's linked map is empty, so this is a success without a file. What matters is that
  // the question reached the writer, taking lookups from 0 to 1.
  auto asked = sink.ExistingLinkedFile(ctx, onDisk("b.flac"));
  ASSERT_TRUE(asked);
  EXPECT_EQ(w.lookups.load(), 1);
  // Size 10 again, equal to the inserted row, but the snapshot no longer answers for this file, so
  // the writer gets a second upsert.
  ASSERT_TRUE(sink.UpsertFile(onDisk("b.flac")));
  EXPECT_EQ(w.upserts.load(), 2);
  // A file the snapshot has no row of.
  ASSERT_TRUE(sink.UpsertFile(onDisk("c.flac")));
  EXPECT_EQ(w.upserts.load(), 3);
  EXPECT_EQ(w.unchanged.load(), 1);

  // "fa" comes from the snapshot, the other two IDs from the fake writer. b.flac was upserted
  // twice and is listed once.
  EXPECT_EQ(sink.Seen(),
            (std::vector<std::string>{"fa", "id-file:///m/b.flac", "id-file:///m/c.flac"}));
  EXPECT_FALSE(snapshot->NothingMissing()) << "fb was only seen by the writer's id";
  (void)(*store)->Close();
}

TEST(ScanSeenSink, SeenFromManyTasks) {
  fakeWriter w;
  scanSeenSink sink(w);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&sink] {
      for (int i = 0; i < 200; ++i) (void)sink.UpsertFile(file("f" + std::to_string(i)));
    });
  }
  for (auto& t : tasks) t.join();
  // 4 tasks times 200 files are 800 upserts of 200 distinct IDs. The order depends on how the
  // threads interleave, so only the size is checked, and only after the joins.
  EXPECT_EQ(sink.Seen().size(), 200u);
}

TEST(ScanSeenSink, RejectionOnlyWhereTheWriterOffersIt) {
  const base::Context ctx = base::Context::Background();
  fakeWriter plain;
  scanSeenSink withoutRejection(plain);
  // A writer without rejection is no error for the mode: the call succeeds and nothing is
  // recorded.
  EXPECT_FALSE(withoutRejection.RejectMusicFile(ctx, "f1", "invalid_audio", "bad frames"));

  rejectingWriter rejecting;
  scanSeenSink withRejection(rejecting);
  EXPECT_FALSE(withRejection.RejectMusicFile(ctx, "f1", "invalid_audio", "bad frames"));
  EXPECT_EQ(rejecting.rejected, (std::vector<std::string>{"f1:invalid_audio"}));
}

TEST(ScanSeenSink, OptionalOperationsAreTheWritersOrNothing) {
  const base::Context ctx = base::Context::Background();
  fakeWriter full;
  // Without this entry the full writer would find nothing either, and both rows would expect the
  // same for found.
  full.linked["old"] = file("old");
  baseWriter plain;
  struct Case {
    std::string name;
    core::ScanSink& writer;
    bool found, roleEntity;
    int64_t cleared;
    std::string roleUpsert;
  };
  // The second row is the fallback: the lookups find nothing, clearing reports 0, and the role
  // upsert becomes a plain UpsertEntity, whose "e" comes back.
  const std::vector<Case> cases = {
      {"writer offers them", full, true, true, 3, "role-e"},
      {"writer lacks them", plain, false, false, 0, "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanSeenSink sink(c.writer);
    auto found = sink.ExistingLinkedFile(ctx, file("old"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), c.found);
    auto entity = sink.EntityForFileRole(ctx, "f1", "", "music.track");
    ASSERT_TRUE(entity);
    EXPECT_EQ(entity->has_value(), c.roleEntity);
    auto cleared = sink.ClearFileEntityLinksByType(ctx, "f1", {"music.track"});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, c.cleared);
    auto upserted = sink.UpsertEntityForFileRole(ctx, "f1", "", core::Entity{});
    ASSERT_TRUE(upserted);
    EXPECT_EQ(*upserted, c.roleUpsert);
  }
}

TEST(ScanSeenSink, ArtworkPreparation) {
  fakeWriter w;
  core::Artwork art;
  art.uri = "cover.jpg";
  {
    scanSeenSink unchanged(w);
    ASSERT_FALSE(unchanged.AddArtwork(art));
  }
  {
    // The function works on its own copy, so art keeps "cover.jpg" and only what reaches the
    // writer is changed.
    scanSeenSink prepared(w, [](core::Artwork a) {
      a.uri = "prepared/" + a.uri;
      return a;
    });
    ASSERT_FALSE(prepared.AddArtwork(art));
  }
  // Both sinks write to the same w, so the entries stand in call order: the plain one first, the
  // prepared one second.
  ASSERT_EQ(w.artwork_.size(), 2u);
  EXPECT_EQ(w.artwork_[0].uri, "cover.jpg");
  EXPECT_EQ(w.artwork_[1].uri, "prepared/cover.jpg");
}

// A writer whose file upserts answer the error the test sets.
class refusingWriter : public baseWriter {
 public:
  base::Result<std::string> UpsertFile(const core::File& file) override {
    // An empty next means the normal answers of the base writer. Once set, it stays until the test
    // replaces it.
    if (next) return next;
    return baseWriter::UpsertFile(file);
  }
  base::Error next;
};

// The writer's errors that say the catalogue itself failed are kept (the
// first one) and told once; a refusal of one write is neither.
TEST(ScanSeenSink, KeepsTheFirstDatabaseFailureAndTellsItOnce) {
  const base::Context bg = base::Context::Background();
  // An in-memory SQLite database belongs to its connection. With a second one in the pool, a
  // statement could land in an empty database without table t.
  auto db = base::sqlite::Pool::Create({.conn = {.filename = ":memory:"}, .maxOpen = 1});
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t(x UNIQUE)"));
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES(1)"));
  // Real SQLite errors of two kinds: a second 1 in the UNIQUE column breaks a constraint, while
  // the next two statements name a table that does not exist.
  auto taken = db->Exec(bg, "INSERT INTO t VALUES(1)");
  auto missing = db->Exec(bg, "INSERT INTO gone VALUES(1)");
  auto missingToo = db->Exec(bg, "DELETE FROM gone");
  ASSERT_FALSE(taken);
  ASSERT_FALSE(missing);
  ASSERT_FALSE(missingToo);

  refusingWriter w;
  std::vector<std::string> told;
  scanSeenSink sink(w, nullptr, nullptr,
                    [&told](const base::Error& err) { told.push_back(err.message()); });
  struct Case {
    std::string name;
    base::Error err;
    std::string kept;  // the failure kept afterwards
  };
  // The cases share one sink, so their order matters: the first two must leave nothing kept, the
  // third sets the failure, and the fourth must not replace it. The third is wrapped, so the
  // failure has to be recognised beneath the added text.
  const Case cases[] = {
      {"a refusal of the writer's own", kErrBoom, ""},
      {"a constraint", taken.error(), ""},
      {"a database failure", base::wrap(missing.error(), "upsert file"),
       "upsert file: no such table: gone"},
      {"a later one", missingToo.error(), "upsert file: no such table: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.next = c.err;
    core::File f;
    f.uri = "x";
    auto id = sink.UpsertFile(f);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.err) << "the mode gets the writer's error as it was";
    EXPECT_EQ(sink.DatabaseFailure().message(), c.kept);
  }
  // Two database failures came in, but the callback ran for the first alone.
  EXPECT_EQ(told, std::vector<std::string>{"upsert file: no such table: gone"});
  // An error that holds nothing is answered with false, even though an earlier failure is kept.
  EXPECT_FALSE(sink.NoteWriterError(base::Error()));
}

TEST(PersistentScanSink, FailuresFirstTextWinsSortedByBytes) {
  fakeWriter w;
  persistentScanSink sink(w);
  EXPECT_TRUE(sink.Failures().empty());

  // What modes use: the failure operation wins over the plain incomplete mark.
  core::ReportScanFailure(sink, "  /music/b  ", base::Error::New("  permission denied "));
  sink.MarkScanFailure("/music/b", "later text");
  sink.MarkScanFailure("/music/B", "upper");
  core::ReportScanFailure(sink, "/music/a", base::Error());
  // Paths compare by bytes: "B" (0x42) comes before "a" (0x61), and "/music/B" is another path
  // than "/music/b". The report with an empty error gets the text "scan incomplete".
  EXPECT_EQ(sink.Failures(),
            (std::vector<graph::ScanPathFailure>{{"/music/B", "upper"},
                                                 {"/music/a", "scan incomplete"},
                                                 {"/music/b", "permission denied"}}));
  EXPECT_TRUE(sink.Incomplete());
}

TEST(PersistentScanSink, EmptyPathOnlyMarksIncomplete) {
  fakeWriter w;
  persistentScanSink sink(w);
  // Only spaces, so nothing is left after trimming to list the failure under; the scan must still
  // count as incomplete.
  sink.MarkScanFailure("   ", "gone");
  EXPECT_TRUE(sink.Incomplete());
  EXPECT_TRUE(sink.Failures().empty());
}

TEST(PersistentScanSink, OffersExactlyItsOperations) {
  fakeWriter w;
  persistentScanSink sink(w);
  // Modes hold a ScanSink and find optional operations by dynamic_cast. The cast looks at the
  // sink's own type, not at the writer behind it, so a new base class on the sink changes what
  // modes are offered.
  core::ScanSink& asMode = sink;
  EXPECT_NE(dynamic_cast<core::ExistingLinkedFileSink*>(&asMode), nullptr);
  EXPECT_NE(dynamic_cast<core::EntityForFileRoleSink*>(&asMode), nullptr);
  EXPECT_NE(dynamic_cast<core::UpsertEntityForFileRoleSink*>(&asMode), nullptr);
  EXPECT_NE(dynamic_cast<core::RejectMusicFileSink*>(&asMode), nullptr);
  EXPECT_NE(dynamic_cast<core::ClearFileEntityLinksByTypeSink*>(&asMode), nullptr);
  EXPECT_NE(dynamic_cast<core::MarkScanIncompleteSink*>(&asMode), nullptr);
  EXPECT_NE(dynamic_cast<core::MarkScanFailureSink*>(&asMode), nullptr);
  // The writer's relationship clearing and album source stay out of reach.
  EXPECT_EQ(dynamic_cast<core::ClearScanRelationshipsForEntitySink*>(&asMode), nullptr);
  EXPECT_EQ(dynamic_cast<core::MusicFileAlbumSourceSink*>(&asMode), nullptr);
}

TEST(FolderStatusBuffer, LatestReportPerFolderAndFlushGoesOn) {
  folderStatusBuffer buffer;
  const base::Time t1 = base::Time::FromUnix(1700000000);
  const base::Time t2 = base::Time::FromUnix(1700000100);
  // f1 ends available and f2 ends unavailable, so a buffer that kept the first report, or favoured
  // one state, would fail on one of them.
  buffer.record("f1", "unavailable", t1);
  buffer.record("f1", "available", t2);
  buffer.record("f2", "available", t1);
  buffer.record("f2", "unavailable", t2);
  buffer.record("f3", "available", t1);

  struct Write {
    std::string folderId;
    std::string availability;
    std::optional<base::Time> seenAt;
  };
  std::vector<Write> writes;
  testing::LogCapture log;
  buffer.flush(base::Context::Background(),
               [&](const base::Context&, const std::string& id, const core::Availability& a,
                   std::optional<base::Time> seenAt) {
                 writes.push_back({id, a, seenAt});
                 // The failure falls on the second of three folders, so the write for f3 shows
                 // that the flush goes on after an error.
                 return id == "f2" ? kErrBoom : base::Error();
               });
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].folderId, "f1");
  EXPECT_EQ(writes[0].availability, "available");
  EXPECT_EQ(writes[0].seenAt, t2);
  EXPECT_EQ(writes[1].folderId, "f2");
  EXPECT_EQ(writes[1].availability, "unavailable");
  // f2 was reported unavailable at t2, but that time is not a sighting, so none is passed on.
  EXPECT_EQ(writes[1].seenAt, std::nullopt);
  EXPECT_EQ(writes[2].folderId, "f3");
  bool logged = false;
  for (const auto& line : log.lines())
    logged |= line.find("scan folder status f2: boom") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace orvane::server
