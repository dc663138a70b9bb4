// The music scan through the real catalogue: a store on a temporary file,
// its scan writer as the sink and queue hooks, the storage resolver over the
// local provider (and a fake or a real loopback SMB share).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/sink.h"
#include "graph/catalog/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "mode/music/chiptune_test_util.h"
#include "mode/music/music.h"
#include "mode/music/walk_test_fixture.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "storage/smb_provider.h"
#include "storage/testutil/smbd_server.h"

namespace orvane::mode::music {
namespace {

namespace sql = base::sqlite;
using testing::bg;
using testing::FakeProvider;
using testing::TempTree;

// The library scan's sink as the tests need it: the scan writer's
// operations, plus the failure marks the library scan offers, recorded.
class LibrarySink final : public core::ScanSink,
                          public core::ExistingLinkedFileSink,
                          public core::RejectMusicFileSink,
                          public core::EntityForFileRoleSink,
                          public core::UpsertEntityForFileRoleSink,
                          public core::ClearFileEntityLinksByTypeSink,
                          public core::MarkScanFailureSink {
 public:
  // The writer is only borrowed and must outlive the sink.
  explicit LibrarySink(graph::ScanWriter& w) : w_(w) {}

  base::Error AddArtwork(const core::Artwork& a) override { return w_.AddArtwork(a); }
  base::Error AddExternalID(const core::ExternalID& id) override { return w_.AddExternalID(id); }
  base::Error LinkFileEntity(const std::string& f, const std::string& e,
                             const std::string& role) override {
    return w_.LinkFileEntity(f, e, role);
  }
  base::Result<std::string> UpsertEntity(const core::Entity& e) override {
    return w_.UpsertEntity(e);
  }
  base::Result<std::string> UpsertFile(const core::File& f) override {
    // Runs on whichever thread registers the file and with no lock held, so several import tasks
    // can hang in it at once. It has to be set before the scan starts, as it is read without a
    // lock.
    if (beforeUpsertFile) beforeUpsertFile(f);
    return w_.UpsertFile(f);
  }
  base::Result<std::string> UpsertRelationship(const core::Relationship& r) override {
    return w_.UpsertRelationship(r);
  }
  base::Result<std::optional<core::File>> ExistingLinkedFile(const base::Context& ctx,
                                                             const core::File& f) override {
    return w_.ExistingLinkedFile(ctx, f);
  }
  base::Error RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                              const std::string& reason, const std::string& detail) override {
    {
      // One string per rejection, in the order id, reason, detail, so a test can compare it whole.
      // The lock ends before the writer is called.
      std::lock_guard lock(mu);
      rejected.push_back(fileId + " " + reason + " " + detail);
    }
    return w_.RejectMusicFile(ctx, fileId, reason, detail);
  }
  base::Result<std::optional<core::Entity>> EntityForFileRole(const base::Context& ctx,
                                                              const std::string& f,
                                                              const std::string& role,
                                                              const std::string& type) override {
    return w_.EntityForFileRole(ctx, f, role, type);
  }
  base::Result<std::string> UpsertEntityForFileRole(const base::Context& ctx, const std::string& f,
                                                    const std::string& role,
                                                    const core::Entity& e) override {
    return w_.UpsertEntityForFileRole(ctx, f, role, e);
  }
  base::Result<int64_t> ClearFileEntityLinksByType(const base::Context& ctx, const std::string& f,
                                                   const std::vector<std::string>& t) override {
    return w_.ClearFileEntityLinksByType(ctx, f, t);
  }
  void MarkScanFailure(const std::string& path, const std::string& message) override {
    std::lock_guard lock(mu);
    // emplace keeps the first message of a path; a second failure of the same path is dropped.
    failures.emplace(path, message);
  }

  std::mutex mu;
  std::map<std::string, std::string> failures;  // guarded by mu
  std::vector<std::string> rejected;            // guarded by mu
  std::function<void(const core::File&)> beforeUpsertFile;

 private:
  graph::ScanWriter& w_;
};

// The members follow the column order of the SELECT in files(), which fills them by position. A
// new column has to be added in both places.
struct FileRow {
  std::string id, uri, path, extension, detectedType, status, contentHash, modifiedAt;
  int64_t size = 0;
};

// One queued request, decoded from its stored JSON, so tests check what a later job would read and
// not what the scan passed in memory.
struct QueueRow {
  std::string fileId;
  core::ScanAnalysisRequest request;
};

// What one scan reported.
struct ScanRun {
  base::Error err;
  std::vector<core::ScanProgress> progress;
  // Folder id and availability, in the order the scan reported them.
  std::vector<std::pair<std::string, std::string>> folderStatus;
  std::map<std::string, std::string> failures;
  std::vector<std::string> rejected;
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : progress) out.push_back(p.phase);
    return out;
  }
};

class MusicScanTest : public ::testing::Test {
 protected:
  // The database lives in a tree of its own, so its files are never part of what a scan walks.
  // EXPECT is used instead of ASSERT because ASSERT returns from the function, which a constructor
  // doesn't allow.
  MusicScanTest() {
    auto s = graph::OpenTestStore((db_.root() / "library.db").string());
    EXPECT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    local_ = storage::NewLocal(nullptr);
    // The resolver gets plain pointers to both providers, which stay owned by the fixture.
    resolver_ = storage::NewResolver({local_.get(), &fake_});
    options_.walk = testing::testWalkOptions();
    options_.artworkTimeout = std::chrono::seconds(10);
  }
  ~MusicScanTest() override {
    // Walk workers may still be busy with a provider after a scan has returned, so they must come
    // to rest before the fixture's members are destroyed.
    EXPECT_TRUE(options_.walk.workers->WaitIdle(std::chrono::seconds(10)));
    if (store_) (void)store_->Close();
  }

  core::Library library(const std::vector<std::string>& uris) {
    // The new id in the name keeps two libraries of one test apart. The returned copy is the one
    // to use, since the tests look up its folders by id.
    core::Library lib{.name = "Music " + base::NewID(), .modeId = "music"};
    for (const auto& u : uris) lib.folders.push_back(core::LibraryFolder{.uri = u});
    auto created = store_->libraries().CreateLibrary(bg(), lib);
    EXPECT_TRUE(created) << created.error().message();
    return *created;
  }

  // One library scan: the writer as sink and queue hooks, committed at the
  // end. withMetadataHook false gives the scan of a context without hooks.
  ScanRun scan(const core::Library& lib, bool withMetadataHook = true,
               const base::Context& ctx = bg(),
               std::function<void(LibrarySink&)> prepare = nullptr) {
    ScanRun run;
    // Writing and committing use the background context and not ctx, so a cancelled scan still
    // commits what it had registered.
    auto writer = store_->scanWriters().BeginScanWrite(bg());
    EXPECT_TRUE(writer) << writer.error().message();
    LibrarySink sink(**writer);
    // The place to set hooks on the sink or start helper threads: the sink exists and the scan
    // hasn't begun.
    if (prepare) prepare(sink);
    graph::ScanWriter* w = writer->get();
    core::ScanContext sc;
    sc.library = lib;
    sc.storage = [this](std::string_view uri) { return resolver_.Get(uri); };
    sc.sink = &sink;
    // Needs no lock, as the scan makes its progress calls one at a time under its own mutex.
    sc.progress = [&run](const core::ScanProgress& p) { run.progress.push_back(p); };
    sc.folderStatus = [&run](const base::Context&, const std::string& id,
                             const core::Availability& a) { run.folderStatus.emplace_back(id, a); };
    // Without this block both hooks stay empty, which is the case where the scan has to import
    // from the path at once.
    if (withMetadataHook) {
      sc.metadata = [w](const base::Context& c, const core::ScanAnalysisRequest& r) {
        return w->QueueMetadata(c, r);
      };
      sc.analyze = [w](const base::Context& c, const core::ScanAnalysisRequest& r) {
        return w->QueueAnalysis(c, r);
      };
    }
    Mode mode(options_);
    run.err = mode.Scan(ctx, sc);
    // Commit returns an error value, so false means success. The tests read the store only after
    // this point.
    EXPECT_FALSE((*writer)->Commit(bg())) << "commit";
    // Read without sink.mu: each import task has ended by the time Scan returns.
    run.failures = sink.failures;
    run.rejected = sink.rejected;
    return run;
  }

  // The file rows by URI. COALESCE turns a missing hash or time into an empty string, so a test
  // can't tell NULL from empty.
  std::map<std::string, FileRow> files() {
    std::map<std::string, FileRow> out;
    base::Error err =
        store_->DB().Query(bg(),
                           "SELECT id, uri, path, extension, detected_type, scan_status, "
                           "COALESCE(content_hash,''), COALESCE(modified_at,''), size FROM files",
                           {}, [&](const sql::Row& r) {
                             FileRow f{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4),
                                       r.Text(5), r.Text(6), r.Text(7), r.Int(8)};
                             out[f.uri] = f;
                             return base::Error();
                           });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // The queue's requests by file id; were a file queued twice, only the last row read would
  // remain. The table name is joined into the statement because SQL can't bind a name as a
  // parameter.
  std::map<std::string, QueueRow> queue(std::string_view table) {
    std::map<std::string, QueueRow> out;
    base::Error err = store_->DB().Query(
        bg(), std::string("SELECT file_id, request_json FROM ") + std::string(table), {},
        [&](const sql::Row& r) {
          QueueRow q;
          q.fileId = r.Text(0);
          EXPECT_FALSE(base::FromJSON(r.Text(1), q.request));
          out[q.fileId] = q;
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  void exec(const std::string& statement, const sql::Args& args = {}) {
    auto r = store_->DB().Exec(bg(), statement, args);
    EXPECT_TRUE(r) << r.error().message();
  }

  // The tree the scans walk; db_ holds only the database.
  TempTree tree_;
  TempTree db_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<storage::LocalProvider> local_;
  FakeProvider fake_;
  // Declared after the providers it points to, so it is destroyed before them.
  storage::Resolver resolver_;
  // Copied into a new Mode by each scan() call, so a test can change it between two scans.
  ScanOptions options_;
};

// One tree with two good files, an empty one, other file types, folders the walk leaves out, and
// links. Only the three real music files may become rows, and only the two good ones may be
// queued.
TEST_F(MusicScanTest, RegistersMusicFilesAndQueuesTheirWork) {
  tree_.file("Artist/Album/01 Song.flac", 100);
  tree_.file("Artist/Album/02 Other.mp3", 200);
  tree_.file("Artist/Album/cover.jpg", 10);
  tree_.file("Artist/Album/notes.txt", 10);
  tree_.file("Artist/Album/empty.flac", 0);
  tree_.file("@eaDir/x.flac");
  tree_.file("#recycle/x.flac");
  tree_.file(".git/x.flac");
  tree_.file("__MACOSX/x.flac");
  tree_.file("Ignored/x.flac");
  tree_.text("Ignored/.ignore", "");
  // Both working links lead to files that are also reached directly. They must add no rows of
  // their own, or the song would be in the library twice.
  tree_.symlink(tree_.path("Artist/Album"), "LinkToAlbum");
  tree_.symlink(tree_.path("Artist/Album/01 Song.flac"), "link.flac");
  tree_.symlink(tree_.path("nowhere.flac"), "dangling.flac");

  core::Library lib = library({tree_.uri()});
  ScanRun run = scan(lib);
  ASSERT_FALSE(run.err) << run.err.message();

  auto rows = files();
  const std::string song = tree_.uri("Artist/Album/01 Song.flac");
  const std::string other = tree_.uri("Artist/Album/02 Other.mp3");
  const std::string empty = tree_.uri("Artist/Album/empty.flac");
  // The two songs and the empty file. The size of the map matters as much as its keys, since a
  // file from a left-out folder would show up here.
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_TRUE(rows.count(song) && rows.count(other) && rows.count(empty));
  EXPECT_EQ(rows[song].size, 100);
  EXPECT_EQ(rows[song].extension, "flac");
  EXPECT_EQ(rows[song].detectedType, "audio");
  EXPECT_EQ(rows[song].status, "scanned");
  EXPECT_EQ(rows[song].path, tree_.path("Artist/Album/01 Song.flac"));
  EXPECT_FALSE(rows[song].modifiedAt.empty());
  EXPECT_EQ(rows[other].extension, "mp3");
  EXPECT_EQ(rows[empty].status, "error");
  EXPECT_EQ(rows[empty].size, 0);
  ASSERT_EQ(run.rejected.size(), 1u);
  // The empty file is registered first and rejected by the id it got, so the id in the mark has to
  // match the row.
  EXPECT_EQ(run.rejected[0], rows[empty].id + " corrupt_file audio file is empty (0 bytes)");

  auto meta = queue("metadata_queue");
  auto analysis = queue("analysis_queue");
  // Two and not three, since the empty file leaves onFile before any request is made.
  EXPECT_EQ(meta.size(), 2u);
  EXPECT_EQ(analysis.size(), 2u);
  for (const std::string& uri : {song, other}) {
    SCOPED_TRACE(uri);
    const std::string id = rows[uri].id;
    ASSERT_TRUE(meta.count(id) && analysis.count(id));
    const core::ScanAnalysisRequest& m = meta[id].request;
    EXPECT_EQ(m.modeId, "music");
    EXPECT_EQ(m.reason, "embedded_tags");
    EXPECT_EQ(m.pipelineVersion, 11);
    // A new file gets a fingerprint request without any look at stored hashes; the full content
    // hash isn't asked for.
    EXPECT_TRUE(m.computeContentFingerprint);
    EXPECT_FALSE(m.computeContentHash);
    EXPECT_EQ(m.fileId, id);
    EXPECT_EQ(m.file.uri, uri);
    // The picture beside the songs travels with each metadata request. notes.txt and the songs
    // themselves must not be taken for artwork.
    ASSERT_EQ(m.artwork.size(), 1u);
    EXPECT_EQ(m.artwork[0].uri, tree_.uri("Artist/Album/cover.jpg"));
    EXPECT_EQ(m.artwork[0].source, "sidecar");
    const core::ScanAnalysisRequest& a = analysis[id].request;
    EXPECT_EQ(a.reason, "import");
    EXPECT_EQ(a.modeId, "music");
    // The analysis request leaves version and artwork at their defaults; only the metadata request
    // sets them.
    EXPECT_EQ(a.pipelineVersion, 0);
    EXPECT_TRUE(a.artwork.empty());
  }

  // The dangling link is the one failed path: the scan ends partial.
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures.begin()->first, tree_.path("dangling.flac"));
  EXPECT_TRUE(run.failures.begin()->second.starts_with("stat symbolic link: "));
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.front().phase, "walk");
  EXPECT_EQ(run.progress.front().message, "Scanning " + tree_.root().string());
  EXPECT_EQ(run.progress.back().phase, "partial");
  EXPECT_EQ(run.progress.back().message, "Scan partial: 1 path(s) need retry");
  // The empty file counts as found and as processed. The dangling link is in neither number, as it
  // failed before it could be recognised.
  EXPECT_EQ(run.progress.back().found, 3);
  EXPECT_EQ(run.progress.back().processed, 3);
  // One broken link doesn't make the folder unavailable.
  EXPECT_EQ(run.folderStatus,
            (std::vector<std::pair<std::string, std::string>>{{lib.folders[0].id, "available"}}));
}

// Two unchanged files take different routes on the second scan: the linked one is refreshed, the
// other is imported like a new file. Both must keep their id and hash, but only the second is
// fingerprinted again.
TEST_F(MusicScanTest, UnchangedRescanKeepsHashesAndQueuesAgain) {
  tree_.file("A/linked.flac", 100);
  tree_.file("A/plain.flac", 100);
  core::Library lib = library({tree_.uri()});
  ASSERT_FALSE(scan(lib).err);

  // What a metadata job leaves behind: hashes, and one file linked to its track.
  auto before = files();
  const std::string linked = tree_.uri("A/linked.flac");
  const std::string plain = tree_.uri("A/plain.flac");
  exec("UPDATE files SET content_hash='aaa' WHERE uri=?1", {linked});
  exec("UPDATE files SET content_hash='bbb' WHERE uri=?1", {plain});
  // Both queues are emptied so that the rows checked later can only come from the second scan.
  exec("DELETE FROM metadata_queue");
  exec("DELETE FROM analysis_queue");
  auto track = store_->catalog().UpsertEntity(
      core::Entity{.type = "music.track", .canonicalName = "file:x", .modeId = "music"});
  ASSERT_TRUE(track) << track.error().message();
  // The first scan had a metadata hook and so put off the links. This link is what makes
  // ExistingLinkedFile find the file next time.
  ASSERT_FALSE(store_->catalog().LinkFileEntity(before[linked].id, *track, ""));

  ScanRun run = scan(lib);
  ASSERT_FALSE(run.err);
  EXPECT_EQ(run.progress.back().phase, "done");

  auto after = files();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[linked].id, before[linked].id);
  EXPECT_EQ(after[plain].id, before[plain].id);
  EXPECT_EQ(after[linked].contentHash, "aaa");
  // The import route sends no hash for this file, so here it is the store that keeps the old one.
  // For the linked file the scan passes the hash itself.
  EXPECT_EQ(after[plain].contentHash, "bbb");

  auto meta = queue("metadata_queue");
  auto analysis = queue("analysis_queue");
  ASSERT_EQ(meta.size(), 2u);
  ASSERT_EQ(analysis.size(), 2u);
  const core::ScanAnalysisRequest& l = meta[after[linked].id].request;
  EXPECT_EQ(l.reason, "embedded_tags");
  EXPECT_FALSE(l.computeContentFingerprint);  // same revision, a hash is stored
  EXPECT_EQ(l.file.contentHash, "aaa");
  EXPECT_TRUE(l.artwork.empty());
  // The import route asks for the fingerprint in any case, even though a hash is stored.
  EXPECT_TRUE(meta[after[plain].id].request.computeContentFingerprint);
  EXPECT_EQ(analysis[after[linked].id].request.reason, "import");

  // A changed file that is linked gets a new fingerprint and loses its hash.
  tree_.file("A/linked.flac", 150);
  exec("DELETE FROM metadata_queue");
  ASSERT_FALSE(scan(lib).err);
  EXPECT_TRUE(queue("metadata_queue")[after[linked].id].request.computeContentFingerprint);
  // refreshLinked sends the changed file with an empty hash, and the store must then drop "aaa",
  // which belonged to the old content.
  EXPECT_EQ(files()[linked].contentHash, "");
}

// The first folder fails as a whole, the second only in one place. Both count as one failure each,
// but only the first folder becomes unavailable, and the scan itself returns no error.
TEST_F(MusicScanTest, UnavailableFolderAndUnreadablePathsEndPartial) {
  // The share: one readable album and one folder that refuses its listing.
  fake_.dirs["smb://nas/music"] = {{.name = "Good", .isDir = true},
                                   {.name = "Locked", .isDir = true}};
  fake_.dirs["smb://nas/music/Good"] = {{.name = "a.flac", .size = 7}};
  fake_.stats["smb://nas/music/Good/a.flac"] = core::FileStat{.size = 7};
  fake_.listErrors["smb://nas/music/Locked"] = base::Error::New("access denied");

  // No provider of the fixture answers for the first address, so its lookup fails. It comes first
  // in order to show that the next folder is still scanned.
  core::Library lib = library({"nfs://nowhere/music", "smb://nas/music"});
  ScanRun run = scan(lib);
  ASSERT_FALSE(run.err) << run.err.message();

  // The file next to the locked folder is imported all the same.
  EXPECT_EQ(files().count("smb://nas/music/Good/a.flac"), 1u);
  EXPECT_EQ(run.failures.size(), 2u);
  EXPECT_EQ(run.failures.count("nfs://nowhere/music"), 1u);
  EXPECT_EQ(run.failures["smb://nas/music/Locked"], "access denied");
  EXPECT_EQ(run.folderStatus,
            (std::vector<std::pair<std::string, std::string>>{{lib.folders[0].id, "unavailable"},
                                                              {lib.folders[1].id, "available"}}));
  auto phases = run.phases();
  ASSERT_GE(phases.size(), 4u);
  // Report 0 is the walk message of the first folder, sent before its storage is looked up, so the
  // error is report 1.
  EXPECT_EQ(run.progress[1].phase, "error");
  EXPECT_TRUE(run.progress[1].message.starts_with("Cannot access nfs://nowhere/music: "))
      << run.progress[1].message;
  EXPECT_EQ(run.progress.back().phase, "partial");
  EXPECT_EQ(run.progress.back().message, "Scan partial: 2 path(s) need retry");
  // Searched for rather than taken by position, since other reports may surround it. It counts the
  // paths of this one folder, so 1 here against 2 for the scan.
  EXPECT_NE(std::find_if(run.progress.begin(), run.progress.end(),
                         [](const core::ScanProgress& p) {
                           return p.message == "1 unreadable path(s) under smb://nas/music";
                         }),
            run.progress.end());
}

// With no hooks there is no later job, so track, album and cover must be in the store when the
// scan ends, taken from the folder and file names alone.
TEST_F(MusicScanTest, WithoutMetadataHookImportsFromThePathAtOnce) {
  tree_.file("Some Artist/Some Album/01 - First.flac", 10);
  tree_.file("Some Artist/Some Album/folder.jpg", 10);
  core::Library lib = library({tree_.uri()});
  // false leaves out the analysis hook too, not just the metadata one.
  ScanRun run = scan(lib, false);
  ASSERT_FALSE(run.err);

  // They start at -1 so that a query that fails can't pass for a count of zero.
  int64_t links = -1, albums = -1, art = -1;
  (void)store_->DB().QueryRow(bg(), "SELECT COUNT(*) FROM file_entities", {},
                              [&](const sql::Row& r) {
                                links = r.Int(0);
                                return base::Error();
                              });
  (void)store_->DB().QueryRow(bg(), "SELECT COUNT(*) FROM entities WHERE type='music.album'", {},
                              [&](const sql::Row& r) {
                                albums = r.Int(0);
                                return base::Error();
                              });
  (void)store_->DB().QueryRow(bg(),
                              "SELECT COUNT(*) FROM artwork a JOIN entities e ON e.id=a.entity_id "
                              "WHERE e.type='music.album' AND a.source='sidecar'",
                              {}, [&](const sql::Row& r) {
                                art = r.Int(0);
                                return base::Error();
                              });
  EXPECT_EQ(links, 1);
  EXPECT_EQ(albums, 1);
  // The scan attached folder.jpg to the album itself, as no metadata job will do it.
  EXPECT_EQ(art, 1);
  EXPECT_TRUE(queue("metadata_queue").empty());
}

// A chiptune file becomes its own album with one track per song during the
// scan; an unchanged rescan queues only its analysis and adds nothing.
TEST_F(MusicScanTest, ChiptuneFilesImportOneTrackPerSong) {
  tree_.text("Chips/Game/game.nsf", testutil::nsf(2, "Game", "Composer"));
  tree_.text("Chips/Game/song.mod", std::string(1084, '\0'));
  tree_.file("Artist/Album/01 Song.flac", 10);
  core::Library lib = library({tree_.uri()});
  auto count = [&](const std::string& sql) {
    // Stays -1 if the query fails, which no expected count matches.
    int64_t n = -1;
    (void)store_->DB().QueryRow(bg(), sql, {}, [&](const sql::Row& r) {
      n = r.Int(0);
      return base::Error();
    });
    return n;
  };
  const std::string chipTracks =
      "SELECT COUNT(*) FROM entities WHERE type='music.track' AND "
      "json_extract(attrs,'$.chiptune')";
  ASSERT_FALSE(scan(lib).err);
  auto rows = files();
  const std::string nsf = tree_.uri("Chips/Game/game.nsf");
  // One row per file, however many songs it holds; the songs show only as tracks.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[nsf].detectedType, "chiptune");
  EXPECT_EQ(rows[tree_.uri("Chips/Game/song.mod")].detectedType, "chiptune");
  EXPECT_EQ(count(chipTracks), 3);  // two songs of the NSF, one of the module
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.album' AND "
                  "json_extract(attrs,'$.chiptune')"),
            2);
  auto meta = queue("metadata_queue");
  EXPECT_EQ(meta.size(), 1u);  // the FLAC alone: a chiptune file has no tags to read
  EXPECT_FALSE(meta.count(rows[nsf].id));
  EXPECT_TRUE(queue("analysis_queue").count(rows[nsf].id));

  exec("DELETE FROM metadata_queue");
  exec("DELETE FROM analysis_queue");
  ASSERT_FALSE(scan(lib).err);
  // The unchanged files are now found as linked, so they skip the import and the tracks can't
  // double.
  EXPECT_EQ(count(chipTracks), 3);
  EXPECT_FALSE(queue("metadata_queue").count(rows[nsf].id));
  EXPECT_TRUE(queue("analysis_queue").count(rows[nsf].id));

  // A changed file is imported again from its header: its third song appears.
  tree_.text("Chips/Game/game.nsf", testutil::nsf(3, "Game", "Composer", 256));
  ASSERT_FALSE(scan(lib).err);
  // Three songs of the changed file and one of the module: the two known tracks are found again
  // and not added anew.
  EXPECT_EQ(count(chipTracks), 4);
  // Still the two chiptune albums (the FLAC's album waits for its metadata job).
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.album'"), 2);
}

// Five files against a limit of 3. The fourth one recognised stops the walk of the folder, which
// counts as a failed folder and not as a failed scan.
TEST_F(MusicScanTest, TooManyRecognisedFilesFailTheFolder) {
  for (int i = 0; i < 5; ++i) tree_.file("f" + std::to_string(i) + ".flac", 10);
  options_.maxRecognizedFiles = 3;
  core::Library lib = library({tree_.uri()});
  ScanRun run = scan(lib);
  ASSERT_FALSE(run.err);
  // The three files handed over before the stop are still imported, because the scan waits for its
  // tasks after a failed walk too.
  EXPECT_EQ(files().size(), 3u);
  // One failure for the folder as a whole; the files beyond the limit aren't listed one by one.
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures.begin()->second, "scan aborted: exceeded 3 recognized files");
  EXPECT_EQ(run.folderStatus.back().second, "unavailable");
  EXPECT_EQ(run.progress.back().phase, "partial");
}

// 51 files pass the mark of 50 once, so exactly one counting report is due. The last file shows
// that no report is sent for the rest.
TEST_F(MusicScanTest, ProgressCounting) {
  for (int i = 0; i < 50; ++i) tree_.file("a/f" + std::to_string(i) + ".flac", 10);
  tree_.file("b/g.flac", 10);
  // Far longer than the scan takes, so of the walk messages only the one at the folder's start
  // remains.
  options_.walkReportEvery = std::chrono::hours(1);
  core::Library lib = library({tree_.uri()});
  ScanRun run = scan(lib);
  ASSERT_FALSE(run.err);
  auto phases = run.phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "import"), 1);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "walk"), 1);

  // No interval means that no directory is held back: one message at the start and three for the
  // directories, 4 in all.
  options_.walkReportEvery = std::chrono::nanoseconds(0);
  ScanRun again = scan(lib);
  phases = again.phases();
  // The folder's start, then one per directory: the library folder, a and b.
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "walk"), 4);
}

// Two imports hang in the sink when the scan is cancelled. Scan may return only after both have
// ended, must start no third, and must hand back the cancellation as its error.
TEST_F(MusicScanTest, CancelWhileImportsRunWaitsForThem) {
  for (int i = 0; i < 6; ++i) tree_.file("f" + std::to_string(i) + ".flac", 10);
  options_.importSlots = 2;
  core::Library lib = library({tree_.uri()});

  base::CancelableContext c = base::WithCancel(bg());
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  std::atomic<int> finished{0};
  std::thread helper;
  ScanRun run = scan(lib, true, c.ctx, [&](LibrarySink& sink) {
    sink.beforeUpsertFile = [&](const core::File&) {
      std::unique_lock lock(mu);
      // Counts the imports that have reached the sink. The helper waits for exactly 2, a number
      // that can't be passed while the hook holds both slots.
      ++blocked;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++finished;
    };
    // Once both import slots hang, cancel the scan, then let them go.
    helper = std::thread([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return blocked == 2; });
      c.cancel();
      // The mutex is free during the pause, and both imports still hang. This gives a scan that
      // failed to wait the time to return too early, before release is set.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lock.lock();
      release = true;
      cv.notify_all();
    });
  });
  // The helper uses locals of this test by reference, so it has to be joined before they go.
  helper.join();

  EXPECT_TRUE(base::Is(run.err, base::kErrCanceled)) << run.err.message();
  // Exactly two: the slots given back after the cancellation must not be used for the files still
  // left.
  EXPECT_EQ(finished.load(), 2);
  // A cancelled scan ends without a closing report, since neither word would be true of it.
  for (const auto& p : run.progress) {
    EXPECT_NE(p.phase, "done");
    EXPECT_NE(p.phase, "partial");
  }
}

// The walk hands new files to at most importSlots imports at once: while
// every slot is held no further import starts, and once they are let go
// the walk goes on and imports every file once.
TEST_F(MusicScanTest, WalkWaitsForAFreeImportSlot) {
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) tree_.file("f" + std::to_string(i) + ".flac", 10);
  options_.importSlots = 2;
  core::Library lib = library({tree_.uri()});

  std::mutex mu;
  std::condition_variable cv;
  int started = 0, running = 0, most = 0;  // guarded by mu
  int slotWaits = 0;                       // guarded by mu
  bool release = false;                    // guarded by mu
  int startedWhileHeld = -1;
  // Called by the pool just before it waits for a slot. It is the only sure sign that the walk has
  // reached a file it can't hand over; a pause would merely make that likely.
  options_.importSlotWaitForTest = [&] {
    std::lock_guard lock(mu);
    ++slotWaits;
    cv.notify_all();
  };
  std::thread helper;
  ScanRun run = scan(lib, true, bg(), [&](LibrarySink& sink) {
    sink.beforeUpsertFile = [&](const core::File&) {
      std::unique_lock lock(mu);
      ++started;
      // Raises running and keeps the highest value seen, all under mu, so most is the true peak of
      // imports inside the hook.
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
    };
    helper = std::thread([&] {
      std::unique_lock lock(mu);
      // Both slots are held and the walk has come to a third file, whose
      // import waits for a slot.
      cv.wait(lock, [&] { return started >= 2 && slotWaits >= 1; });
      // Taken before release is set. Had the pool let a third import through by then, this could
      // show 3.
      startedWhileHeld = started;
      release = true;
      cv.notify_all();
    });
  });
  helper.join();
  options_.importSlotWaitForTest = nullptr;  // it refers to this test's locals

  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(startedWhileHeld, 2);
  // At least one wait is certain; how many follow after the release depends on how fast the
  // imports end.
  EXPECT_GE(slotWaits, 1);
  // 2 rules out both too many imports at once and a pool that runs them one after another.
  EXPECT_EQ(most, 2);
  EXPECT_EQ(started, kFiles);
  EXPECT_EQ(files().size(), static_cast<std::size_t>(kFiles));
}

// A sink in memory: stored files answered by URI, and which of the optional
// failure marks it offers chosen by the subclass.
class MemorySink : public core::ScanSink, public core::ExistingLinkedFileSink {
 public:
  // To be filled before the scan starts. A file listed here takes the refresh route, any other the
  // import route.
  std::map<std::string, core::File> linked;  // by uri
  std::vector<core::File> upserts;
  std::mutex mu;

  base::Error AddArtwork(const core::Artwork&) override { return {}; }
  base::Error AddExternalID(const core::ExternalID&) override { return {}; }
  base::Error LinkFileEntity(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  base::Result<std::string> UpsertEntity(const core::Entity&) override { return std::string("e"); }
  base::Result<std::string> UpsertFile(const core::File& f) override {
    std::lock_guard lock(mu);
    upserts.push_back(f);
    // A linked file gets an empty id on purpose, so the scan has to fall back on the id of the
    // stored file.
    return std::string(linked.count(f.uri) ? "" : "new-id");
  }
  base::Result<std::string> UpsertRelationship(const core::Relationship&) override {
    return std::string("r");
  }
  base::Result<std::optional<core::File>> ExistingLinkedFile(const base::Context&,
                                                             const core::File& f) override {
    // The same mutex as for upserts, as lookups by the walk can meet registrations by import
    // tasks.
    std::lock_guard lock(mu);
    auto it = linked.find(f.uri);
    if (it == linked.end()) return std::optional<core::File>();
    return std::optional<core::File>(it->second);
  }
};

// Can be told that something failed, but not which path. The plain base class offers no mark at
// all, which gives the two cases of the failure test.
class IncompleteOnlySink final : public MemorySink, public core::MarkScanIncompleteSink {
 public:
  // Atomic because failures may be reported from import tasks as well as from the walk.
  std::atomic<int> incomplete{0};
  void MarkScanIncomplete() override { ++incomplete; }
};

struct MemoryScan {
  base::Error err;
  std::vector<core::ScanProgress> progress;
  std::vector<core::ScanAnalysisRequest> metadata, analysis;
};

// Scans without a store, so a test sees each request exactly as the scan made it. Each folder uses
// its URI as its id, and there is no folder status hook.
MemoryScan scanMemory(core::ScanSink& sink, const storage::Resolver& resolver,
                      const std::vector<std::string>& folders, const ScanOptions& options) {
  MemoryScan out;
  std::mutex mu;
  core::ScanContext sc;
  sc.library.id = "lib";
  sc.library.modeId = "music";
  for (const auto& f : folders) sc.library.folders.push_back({.id = f, .uri = f});
  sc.storage = [&resolver](std::string_view uri) { return resolver.Get(uri); };
  sc.sink = &sink;
  // The progress list needs no lock, but the two lists below do: import tasks can call those hooks
  // at the same time.
  sc.progress = [&](const core::ScanProgress& p) { out.progress.push_back(p); };
  sc.metadata = [&](const base::Context&, const core::ScanAnalysisRequest& r) {
    std::lock_guard lock(mu);
    out.metadata.push_back(r);
    return base::Error();
  };
  sc.analyze = [&](const base::Context&, const core::ScanAnalysisRequest& r) {
    std::lock_guard lock(mu);
    out.analysis.push_back(r);
    return base::Error();
  };
  Mode mode(options);
  out.err = mode.Scan(bg(), sc);
  return out;
}

// Each case puts a stored version of one file next to the version found now, which is 10 bytes at
// 1700000000.1 seconds. It then checks which hash is written back and whether a new fingerprint is
// asked for.
TEST_F(MusicScanTest, LinkedFileRevisionDecidesHashAndFingerprint) {
  const base::Time mtime = base::Time::FromUnix(1700000000, 100000000);
  struct Case {
    std::string name;
    int64_t storedSize;
    base::Time storedTime;
    std::string storedHash, storedFingerprint;
    // Expected in the metadata request; wantHash below is the hash the file carries when it is
    // registered.
    bool wantFingerprint;
    std::string wantHash;
  };
  // The first case differs by 0.8 seconds within one second and so counts as unchanged. The third
  // keeps its stored " " as it is, yet still needs a fingerprint, since blanks count as nothing
  // stored. The last two differ by one byte and by one second, and so lose "h1".
  const std::vector<Case> cases{
      {"same second, below it differs", 10, base::Time::FromUnix(1700000000, 900000000), "h1", "",
       false, "h1"},
      {"same, only a fingerprint", 10, mtime, "", "fp", false, ""},
      {"same, nothing stored", 10, mtime, " ", "", true, " "},
      {"size changed", 11, mtime, "h1", "fp", true, ""},
      {"time changed", 10, base::Time::FromUnix(1700000001, 100000000), "h1", "fp", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.dirs["smb://nas/m"] = {{.name = "a.flac", .size = 10}};
    fake_.stats["smb://nas/m/a.flac"] = core::FileStat{.size = 10, .modTime = mtime};
    // A new sink for each case, so the count of upserts below starts from zero.
    MemorySink sink;
    sink.linked["smb://nas/m/a.flac"] = core::File{.id = "stored-id",
                                                   .uri = "smb://nas/m/a.flac",
                                                   .size = c.storedSize,
                                                   .modifiedAt = c.storedTime,
                                                   .contentHash = c.storedHash,
                                                   .contentFingerprint = c.storedFingerprint};
    MemoryScan run = scanMemory(sink, resolver_, {"smb://nas/m"}, options_);
    ASSERT_FALSE(run.err);
    ASSERT_EQ(run.metadata.size(), 1u);
    ASSERT_EQ(run.analysis.size(), 1u);
    EXPECT_EQ(run.metadata[0].computeContentFingerprint, c.wantFingerprint);
    // The sink returned an empty id, so this one can only come from the stored file.
    EXPECT_EQ(run.metadata[0].fileId, "stored-id");
    EXPECT_EQ(run.metadata[0].reason, "embedded_tags");
    EXPECT_TRUE(run.metadata[0].artwork.empty());
    EXPECT_EQ(run.analysis[0].fileId, "stored-id");
    ASSERT_EQ(sink.upserts.size(), 1u);
    EXPECT_EQ(sink.upserts[0].contentHash, c.wantHash);
  }
}

// The closing report must not depend on what the sink can record: the scan keeps its own count of
// failures. One locked folder has to give partial with either sink.
TEST_F(MusicScanTest, FailuresWithoutAFailureMarkStillEndPartial) {
  fake_.dirs["smb://nas/m"] = {{.name = "Locked", .isDir = true}, {.name = "a.flac", .size = 3}};
  fake_.stats["smb://nas/m/a.flac"] = core::FileStat{.size = 3};
  fake_.listErrors["smb://nas/m/Locked"] = base::Error::New("access denied");

  IncompleteOnlySink incomplete;
  MemoryScan run = scanMemory(incomplete, resolver_, {"smb://nas/m"}, options_);
  ASSERT_FALSE(run.err);
  // One failure gives one mark, even though the sink learns no path.
  EXPECT_EQ(incomplete.incomplete.load(), 1);
  EXPECT_EQ(run.progress.back().phase, "partial");

  MemorySink plain;
  run = scanMemory(plain, resolver_, {"smb://nas/m"}, options_);
  ASSERT_FALSE(run.err);
  EXPECT_EQ(run.progress.back().phase, "partial");
  EXPECT_EQ(run.progress.back().message, "Scan partial: 1 path(s) need retry");
  // The readable file beside the locked folder is still queued.
  EXPECT_EQ(run.metadata.size(), 1u);
}

// The same scan through a real SMB server, to check listing, file sizes, URIs and the search for
// covers against a live share and not the fake one.
TEST_F(MusicScanTest, ScansALoopbackShare) {
  if (!storage::testutil::SmbdServer::Available()) GTEST_SKIP() << "smbd is not installed";
  tree_.file("Band/Record/01 One.flac", 30);
  tree_.file("Band/Record/02 Two.mp3", 40);
  tree_.file("Band/Record/cover.jpg", 5);
  tree_.file("Band/@eaDir/junk.flac", 5);
  tree_.file("Band/Record/empty.flac", 0);
  auto server = storage::testutil::SmbdServer::Start({.sharePath = tree_.root().string()});
  ASSERT_TRUE(server) << server.error().message();
  const std::string host = (*server)->hostPort();
  auto smb = storage::NewSMB([host] {
    return std::vector<core::SMBShare>{{host, storage::testutil::SmbdServer::kShare,
                                        storage::testutil::SmbdServer::kUser,
                                        storage::testutil::SmbdServer::kPassword, ""}};
  });
  // Replaces the fixture's resolver, so smb addresses now go to the real provider and no longer to
  // fake_.
  resolver_ = storage::NewResolver({local_.get(), smb.get()});

  const std::string base = (*server)->uri(storage::testutil::SmbdServer::kShare);
  core::Library lib = library({base + "/Band"});
  ScanRun run = scan(lib);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_TRUE(run.failures.empty());
  EXPECT_EQ(run.progress.back().phase, "done");

  auto rows = files();
  // The two songs and the empty file; the one in the left-out folder must be missing here as well.
  ASSERT_EQ(rows.size(), 3u);
  const std::string one = base + "/Band/Record/01 One.flac";
  ASSERT_EQ(rows.count(one), 1u) << rows.begin()->first;
  EXPECT_EQ(rows[one].size, 30);
  // A file on a share has no local path, so its path is the full address.
  EXPECT_EQ(rows[one].path, one);
  EXPECT_EQ(rows[base + "/Band/Record/empty.flac"].status, "error");
  auto meta = queue("metadata_queue");
  ASSERT_EQ(meta.size(), 2u);
  ASSERT_EQ(meta[rows[one].id].request.artwork.size(), 1u);
  // The cover is found on the share and named by its address there.
  EXPECT_EQ(meta[rows[one].id].request.artwork[0].uri, base + "/Band/Record/cover.jpg");

  // The workers must be idle before the provider is closed, as one of them could still be using
  // its connection. Provider and server are locals and end before the fixture's own wait.
  EXPECT_TRUE(options_.walk.workers->WaitIdle(std::chrono::seconds(10)));
  smb->Close();
}

}  // namespace
}  // namespace orvane::mode::music
