/*
 * Checks the backfills that put music files back into metadata_queue: by pipeline version, by
 * doubtful tags, by absent fingerprint and by recoverable validation error. Two tests call plain
 * helper functions. The others write files, tags, observations and old jobs straight into the
 * database, call a method of store().fileQueues(), and then read the queue back. The call's own
 * count is compared with the rows or files found, so a job that is counted but not written, or
 * written but not counted, shows up. A file row has to exist before the job, tag or link that
 * names its id, which is why each helper takes or returns a file id.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "graph/queue_test_fixture.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

using namespace std::chrono_literals;
namespace sql = base::sqlite;

// The mode is trimmed and the version is part of the key, so each version has a marker of its own.
// Extensions are trimmed, lose the leading dot, are lower-cased, deduplicated and sorted: " .MP3",
// flac, m4a, flac becomes "flac,m4a,mp3". Two callers that list the same set in another order or
// style thus get the same value.
TEST(MetadataBackfillStageMarkerTest, KeyAndValue) {
  auto [key, value] = metadataBackfillStageMarker(" music ", {" .MP3", "flac", "m4a", "flac"}, 7);
  EXPECT_EQ(key, "metadata_backfill_stage:music:7");
  EXPECT_EQ(value, "flac,m4a,mp3");
  EXPECT_EQ(metadataBackfillStageMarker("music", {}, 2).second, "");
}

// A path is ignored when one whole segment equals a system folder name, whatever its case.
// "%40eadir" is percent-decoded to "@eadir" first, and backslashes split segments as slashes do.
// "@eadir-notes.flac" merely starts with such a name, so it stays eligible.
TEST(MusicBackfillPathIgnoredTest, WholeSegmentsOnly) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/volume1/music/@eaDir/a.flac/SYNOFILE_THUMB.jpg", true},
      {"smb://nas/music/%40eadir/cover.flac", true},
      {"/music/#recycle/old.flac", true},
      {"C:\\Music\\$RECYCLE.BIN\\x.mp3", true},
      {"/mnt/System Volume Information/a.mp3", true},
      {"/music/@tmp/a.mp3", true},
      {"/music/#snapshot/daily/a.mp3", true},
      {"/music/Artist/@eadir-notes.flac", false},
      {"/music/Artist/Album/01 Song.flac", false},
      {"/music/100%/@eadir/a.flac", true},  // a bad escape keeps the raw text
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(musicBackfillPathIgnored(tc.path), tc.want);
  }
}

// Fixture shared by the backfill tests: one music library, plus helpers that write the rows a
// backfill looks at. Writing them by SQL lets a test set up states such as a finished job of an
// older version without running a worker.
class MetadataBackfillTest : public QueueTest {
 protected:
  // The base set-up has to come first, since addLibrary is inherited from that fixture.
  void SetUp() override {
    QueueTest::SetUp();
    music_ = addLibrary("music");
  }

  // A file with a completed metadata job of the given version and reason.
  std::string withCompletedJob(FileFields fields, int64_t version, const std::string& reason,
                               const char* lastError = nullptr) {
    // The file goes in first because both the job row and the request inside it carry its id. A
    // null lastError is bound as an empty sql::Arg rather than as text, which keeps "no error"
    // apart from an error message.
    std::string f = addFile(music_, std::move(fields));
    exec(
        "INSERT INTO metadata_queue(id, file_id, mode_id, request_json, status, last_error, "
        "created_at, updated_at) VALUES (?, ?, 'music', ?, 'completed', ?, ?, ?)",
        {base::NewID(), f, base::ToJSON(request(f, "music", reason, version)),
         lastError ? sql::Arg(lastError) : sql::Arg(), nowText(), nowText()});
    return f;
  }

  // Records that tags were once imported from this file. The stage test uses it to tell a file
  // that gets "validation_upgrade" from one that gets "embedded_tags".
  void importedTags(const std::string& fileId) {
    exec(
        "INSERT INTO provenance(id, source, source_kind, file_id, created_at) "
        "VALUES (?, 'local.import', 'local_tag', ?, ?)",
        {base::NewID(), fileId, nowText()});
  }

  // The file is bound twice, as the subject of the tag and as its source.
  void tag(const std::string& fileId, const std::string& key, const std::string& value) {
    exec(
        "INSERT INTO media_tags(id, subject_type, subject_id, container, key, value_text, "
        "source_file_id) VALUES (?, 'file', ?, 'tag.normalized', ?, ?, ?)",
        {base::NewID(), fileId, key, value, fileId});
  }

  void goodTags(const std::string& fileId) {
    tag(fileId, "title", "Intro");
    tag(fileId, "album", "Greatest Hits");
    tag(fileId, "artist", "The Band");
  }

  // The pending jobs' requests by file id.
  std::map<std::string, core::ScanAnalysisRequest> pending() {
    // Keyed by file id, so two pending jobs for one file would collapse into one entry. That is
    // why tests also compare the size of this map with the count the backfill returned.
    std::map<std::string, core::ScanAnalysisRequest> out;
    base::Error err = db().Query(
        ctx(), "SELECT file_id, request_json FROM metadata_queue WHERE status = 'pending'", {},
        [&](const sql::Row& r) {
          core::ScanAnalysisRequest req;
          // FromJSON returns an error, so false means success. Unreadable request text fails the
          // calling test here, so the test that stores a broken request looks up rows one at a
          // time instead.
          EXPECT_FALSE(base::FromJSON(r.Text(1), req));
          out[r.Text(0)] = req;
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // The caller passes createdAt because recovery depends on which observation is later. An empty
  // analyzerVersion is the default, and a test sets it just where the version itself matters.
  void observe(const std::string& fileId, const std::string& ns, const std::string& key,
               const std::string& source, const std::string& text, const std::string& createdAt,
               const std::string& analyzerVersion = "") {
    exec(
        "INSERT INTO observations(id, subject_type, subject_id, namespace, key, text_value, "
        "source, analyzer_version, created_at) VALUES (?, 'file', ?, ?, ?, ?, ?, ?, ?)",
        {base::NewID(), fileId, ns, key, text, source, analyzerVersion, createdAt});
  }

  // Id of the library made in SetUp; the tests' files go here unless they need another mode.
  std::string music_;
};

// Follows one marker through its life: absent, written, matched, then outdated by a changed
// extension list.
TEST_F(MetadataBackfillTest, StageMarkers) {
  const std::vector<std::string> exts{"flac", "m4a", "mp3"};
  auto done = store().fileQueues().MetadataBackfillStageComplete(ctx(), "music", exts, 7);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(*done);

  // Order, case and dot differ from exts on purpose: both lists normalise to "flac,m4a,mp3", so
  // the next lookup must find the stage done.
  ASSERT_FALSE(store().fileQueues().MarkMetadataBackfillStageComplete(ctx(), "music",
                                                                      {"mp3", ".FLAC", "m4a"}, 7));
  done = store().fileQueues().MetadataBackfillStageComplete(ctx(), "music", exts, 7);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);

  // Stands in for a stage finished when m4a was not yet in the list. The key still matches, so the
  // answer must come from comparing the value.
  exec("UPDATE meta SET value = 'flac,mp3' WHERE key = 'metadata_backfill_stage:music:7'");
  done = store().fileQueues().MetadataBackfillStageComplete(ctx(), "music", exts, 7);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done) << "a changed extension list runs again";

  // Blank modes and versions below 1 are never done and never marked.
  ASSERT_FALSE(store().fileQueues().MarkMetadataBackfillStageComplete(ctx(), " ", exts, 7));
  ASSERT_FALSE(store().fileQueues().MarkMetadataBackfillStageComplete(ctx(), "music", exts, 0));
  // The single row is the version 7 marker from above. The two calls before this one reported no
  // error yet wrote nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key LIKE 'metadata_backfill_stage:%'"), 1);
  done = store().fileQueues().MetadataBackfillStageComplete(ctx(), "music", exts, 0);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

// Sets up one file per reason to be queued or left out, then checks the whole result of a single
// backfill.
TEST_F(MetadataBackfillTest, StageBackfillQueuesFilesNotYetAtTheVersion) {
  std::string fresh = addFile(music_);
  std::string atVersion = withCompletedJob({}, 7, "embedded_tags");
  // Finished at version 6, so it is due again for 7, whereas the file above already has its job at
  // 7.
  std::string older = withCompletedJob({}, 6, "embedded_tags");
  importedTags(older);
  std::string erroredWithTags = addFile(music_, {.scanStatus = "error"});
  importedTags(erroredWithTags);
  std::string missing = addFile(music_, {.scanStatus = "missing"});
  std::string otherExt = addFile(music_, {.extension = "ogg"});
  // The stored extension has odd case and dots at both ends; it must still match "mp3" from the
  // request.
  std::string upperExt = addFile(music_, {.extension = ".MP3."});
  std::string movie = addFile(addLibrary("movies"));

  // An empty extension list and a version below 1 are both quiet no-ops: count 0 and no error. The
  // blank mode after the loop behaves the same way.
  for (auto [exts, version] : {std::pair<std::vector<std::string>, int64_t>{{}, 7},
                               std::pair<std::vector<std::string>, int64_t>{{"flac"}, 0}}) {
    QueueCount none = store().fileQueues().BackfillMetadataJobs(ctx(), "music", exts, version);
    EXPECT_FALSE(none.err);
    EXPECT_EQ(none.count, 0);
  }
  QueueCount none = store().fileQueues().BackfillMetadataJobs(ctx(), " ", {"flac"}, 7);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue WHERE status = 'pending'"), 0);

  // Mode and extensions are given untidily and must be normalised before matching. The four files
  // due are fresh, older, erroredWithTags and upperExt.
  QueueCount n = store().fileQueues().BackfillMetadataJobs(ctx(), " music ", {".FLAC", "mp3"}, 7);
  ASSERT_FALSE(n.err) << n.err.message();
  EXPECT_EQ(n.count, 4);
  auto jobs = pending();
  EXPECT_EQ(jobs.size(), 4u);
  ASSERT_TRUE(jobs.count(fresh));
  EXPECT_EQ(jobs[fresh].reason, "embedded_tags");
  EXPECT_EQ(jobs[fresh].modeId, "music");
  EXPECT_EQ(jobs[fresh].pipelineVersion, 7);
  EXPECT_EQ(jobs[fresh].fileId, fresh);
  // The request carries the full file record as well as the id, unlike the fingerprint backfill,
  // which blanks the id inside the record.
  EXPECT_EQ(jobs[fresh].file, fileRecord(fresh));
  ASSERT_TRUE(jobs.count(older));
  // This file has imported tags and an older completed job, so it is queued as an upgrade. The
  // errored file below has imported tags too but keeps the plain reason "embedded_tags".
  EXPECT_EQ(jobs[older].reason, "validation_upgrade");
  ASSERT_TRUE(jobs.count(erroredWithTags));
  EXPECT_EQ(jobs[erroredWithTags].reason, "embedded_tags");
  EXPECT_TRUE(jobs.count(upperExt));
  // Each is left out for a different reason: already at version 7, missing from disk, extension
  // not asked for, and library of another mode.
  for (const auto& f : {atVersion, missing, otherExt, movie}) EXPECT_FALSE(jobs.count(f));
}

// The identity backfill picks files whose tags look unreliable, not files that lack a version.
TEST_F(MetadataBackfillTest, IdentityStage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tags;
    bool want;
  };
  // Having no tags at all is a reason to queue, but a partial set is not: "2Pac" comes without
  // title or album and is left alone. A leading number counts only when a space follows, so "2
  // Unlimited" is caught and "2Pac" is not. Upper-case WITH marks a collaboration, while the
  // lower-case word in an artist name does not.
  const Case cases[] = {
      {"no tags", {}, true},
      {"good tags",
       {{"title", "Intro"}, {"album", "Greatest Hits"}, {"artist", "The Band"}},
       false},
      {"disc suffix", {{"album", "Greatest Hits (Disc 2)"}}, true},
      {"bracket disc suffix", {{"album", "Live [disc 1]"}}, true},
      {"dash disc suffix", {{"album", "Live - Disc 1"}}, true},
      {"slash in album", {{"album", "A/B"}}, true},
      {"track number in title", {{"title", "01 Intro"}}, true},
      {"slash in title", {{"title", "Intro / Outro"}}, true},
      {"track number in artist", {{"artist", "2 Unlimited"}}, true},
      {"digit without space", {{"artist", "2Pac"}}, false},
      {"collaboration", {{"album_artist", "A WITH B"}}, true},
      {"lower-case with", {{"artist", "A with B"}}, false},
  };
  // Holds pointers into the cases array, which outlives the map. Ids are made at run time, so this
  // is the way back from a queued file to its expectation.
  std::map<std::string, const Case*> byFile;
  for (const auto& tc : cases) {
    std::string f = addFile(music_);
    for (const auto& [k, v] : tc.tags) tag(f, k, v);
    byFile[f] = &tc;
  }
  std::string errored = addFile(music_, {.scanStatus = "error"});
  // Both files have a completed job at version 7. Only an identity job at that version settles
  // this stage, so the one done for fingerprints is still queued; it has no tags and would be due
  // anyway.
  std::string doneIdentity = withCompletedJob({}, 7, "identity_upgrade");
  std::string doneFingerprint = withCompletedJob({}, 7, "content_fingerprint_backfill");

  QueueCount n = store().fileQueues().BackfillMetadataIdentityJobs(ctx(), "music", {"flac"}, 7);
  ASSERT_FALSE(n.err) << n.err.message();
  auto jobs = pending();
  for (const auto& [f, tc] : byFile) {
    SCOPED_TRACE(tc->name);
    EXPECT_EQ(jobs.count(f) == 1, tc->want);
    if (jobs.count(f)) {
      EXPECT_EQ(jobs[f].reason, "identity_upgrade");
    }
  }
  EXPECT_FALSE(jobs.count(errored));
  EXPECT_FALSE(jobs.count(doneIdentity));
  EXPECT_TRUE(jobs.count(doneFingerprint));
  // Ten in this set-up: nine of the table's cases plus doneFingerprint. A file queued twice would
  // raise n.count above the map's size.
  EXPECT_EQ(n.count, static_cast<int64_t>(jobs.size()));
}

// A file the scan has just queued is left to its own job, by either kind
// of backfill: its request (and so its validation) stays the scan's.
TEST_F(MetadataBackfillTest, FilesWithAWaitingOrRunningJobAreLeftToIt) {
  // Maps each file to the exact request text stored for it, so that any rewrite can be noticed
  // later.
  std::map<std::string, std::string> requests;
  for (const char* status : {"pending", "running"}) {
    std::string f = addFile(music_);
    const std::string json = base::ToJSON(request(f, "music", "embedded_tags", 7));
    // Inserted directly because one of the two rows must start out as running.
    exec(
        "INSERT INTO metadata_queue(id, file_id, mode_id, request_json, status, created_at, "
        "updated_at) VALUES (?, ?, 'music', ?, ?, ?, ?)",
        {base::NewID(), f, json, std::string(status), nowText(), nowText()});
    requests[f] = json;
  }
  // Both kinds run against the same rows. The files have no tags, so the identity backfill would
  // pick them were it not for their open jobs.
  for (bool identity : {false, true}) {
    SCOPED_TRACE(identity ? "identity" : "stage");
    QueueCount n =
        identity ? store().fileQueues().BackfillMetadataIdentityJobs(ctx(), "music", {"flac"}, 7)
                 : store().fileQueues().BackfillMetadataJobs(ctx(), "music", {"flac"}, 7);
    ASSERT_FALSE(n.err) << n.err.message();
    EXPECT_EQ(n.count, 0);
    for (const auto& [f, json] : requests) {
      // Matching on the text as well as the file shows that the scan's request survived unchanged,
      // not merely that some job is there.
      EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue WHERE file_id = ? AND "
                      "request_json = ?",
                      {f, json}),
                1);
    }
  }
}

// 1001 is one more than a multiple of 500 or 1000, so with pages of such a size the last page
// holds a single row, the one that a wrong end condition would drop.
TEST_F(MetadataBackfillTest, StageBackfillPagesThroughAllFiles) {
  {
    // One transaction covers the many inserts. It is committed and goes out of scope before the
    // backfill uses the database.
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1001; ++i) {
      std::string id = base::NewID();
      ASSERT_TRUE(tx->Exec(ctx(),
                           "INSERT INTO files(id, library_id, uri, path, extension, scan_status) "
                           "VALUES (?, ?, ?, ?, 'flac', 'scanned')",
                           {id, music_, "/m/" + id, "/m/" + id}));
    }
    ASSERT_FALSE(tx->Commit());
  }
  // Version 1 is the lowest that is accepted.
  QueueCount n = store().fileQueues().BackfillMetadataJobs(ctx(), "music", {"flac"}, 1);
  ASSERT_FALSE(n.err) << n.err.message();
  EXPECT_EQ(n.count, 1001);
  // The table is counted as well: pages that overlapped could give a file two rows, and pages that
  // left gaps would give too few.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue"), 1001);
}

// Promotion reports 0 and queues nothing, yet still honours cancellation.
TEST_F(MetadataBackfillTest, PromotionChangesNothing) {
  auto n = store().fileQueues().PromoteMetadataValidationJobs(ctx(), "music", 7);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  auto cancel = base::WithCancel(ctx());
  cancel.cancel();
  n = store().fileQueues().PromoteMetadataValidationJobs(cancel.ctx, "music", 7);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kErrCanceled));
  // The context is already cancelled, but a blank mode returns 0 instead of the cancel error, so
  // the mode has to be checked before the context.
  n = store().fileQueues().PromoteMetadataValidationJobs(cancel.ctx, " ", 7);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

// Adds the link between a file and a track entity, without which the fingerprint backfill passes a
// file over.
class FingerprintBackfillTest : public MetadataBackfillTest {
 protected:
  std::string linkedFile(FileFields fields = {}) {
    std::string f = addFile(music_, std::move(fields));
    link(f);
    return f;
  }
  void link(const std::string& fileId) {
    // All linked files share the one entity 'track'. OR IGNORE lets link() run many times in a
    // test without failing on the second insert.
    exec(
        "INSERT OR IGNORE INTO entities(id, type, canonical_name, created_at, updated_at) "
        "VALUES ('track', 'music.track', 'Track', ?, ?)",
        {nowText(), nowText()});
    exec("INSERT INTO file_entities(file_id, entity_id, role) VALUES (?, 'track', 'track')",
         {fileId});
  }
};

// One file per rule, again checked with a single call. A file must be linked, unhashed, not in
// error, outside system folders and without a current fingerprint.
TEST_F(FingerprintBackfillTest, ChoosesUnhashedLinkedMusicFiles) {
  std::string plain = linkedFile();
  // A completed tag job at the same version does not settle the fingerprint; it only changes the
  // reason. The next file differs by its last_error, which makes it count as not properly done.
  std::string done = withCompletedJob({}, 3, "embedded_tags");
  link(done);
  std::string doneWithError = withCompletedJob({}, 3, "embedded_tags", "bad");
  link(doneWithError);
  std::string hashed = linkedFile({.contentHash = "abc"});
  std::string unlinked = addFile(music_);
  std::string errored = linkedFile({.scanStatus = "error"});
  // Here just the uri lies in a system folder, and in the next file just the path. Either one is
  // enough to skip the file.
  std::string ignored = linkedFile({.uri = "smb://nas/music/%40eaDir/x.flac"});
  std::string ignoredPath = linkedFile({.path = "/music/#recycle/y.flac"});
  std::string fingerprinted = linkedFile();
  // This row and the stale one below differ only in size: 1000 counts as current, 999 does not, so
  // the second file needs a new fingerprint.
  exec(
      "INSERT INTO music_file_fingerprints(file_id, algorithm, size, modified_at, fingerprint, "
      "updated_at) VALUES (?, 'fp', 1000, '2025-06-01T10:00:00Z', 'x', ?)",
      {fingerprinted, nowText()});
  std::string staleFingerprint = linkedFile();
  exec(
      "INSERT INTO music_file_fingerprints(file_id, algorithm, size, modified_at, fingerprint, "
      "updated_at) VALUES (?, 'fp', 999, '2025-06-01T10:00:00Z', 'x', ?)",
      {staleFingerprint, nowText()});

  QueueCount none = store().fileQueues().BackfillMusicContentHashJobs(ctx(), {}, 3, 0);
  EXPECT_EQ(none.count, 0);
  none = store().fileQueues().BackfillMusicContentHashJobs(ctx(), {"flac"}, 0, 0);
  EXPECT_EQ(none.count, 0);

  // A limit of 0 means no limit. Four files remain: plain, done, doneWithError and
  // staleFingerprint.
  QueueCount n = store().fileQueues().BackfillMusicContentHashJobs(ctx(), {"FLAC"}, 3, 0);
  ASSERT_FALSE(n.err) << n.err.message();
  auto jobs = pending();
  EXPECT_EQ(n.count, 4);
  EXPECT_EQ(jobs.size(), 4u);
  for (const auto& f : {plain, done, doneWithError, staleFingerprint}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(jobs.count(f));
    EXPECT_TRUE(jobs[f].computeContentFingerprint);
    EXPECT_EQ(jobs[f].file.id, "") << "the id travels in fileId only";
    EXPECT_EQ(jobs[f].fileId, f);
    EXPECT_EQ(jobs[f].pipelineVersion, 3);
  }
  // The tags of this file were already read without error at version 3, so the job is for the
  // fingerprint alone. The other two checked below still need their tags, hence "embedded_tags".
  EXPECT_EQ(jobs[done].reason, "content_fingerprint_backfill");
  EXPECT_EQ(jobs[plain].reason, "embedded_tags");
  EXPECT_EQ(jobs[doneWithError].reason, "embedded_tags");
}

// Shows how the limit works together with files that are skipped.
TEST_F(FingerprintBackfillTest, BatchSize) {
  {
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx);
    // Written inside the transaction because link() goes through exec and not through tx.
    ASSERT_TRUE(tx->Exec(ctx(),
                         "INSERT INTO entities(id, type, canonical_name, created_at, updated_at) "
                         "VALUES ('track', 'music.track', 'Track', '', '')"));
    for (int i = 0; i < 520; ++i) {
      std::string id = base::NewID();
      // Every third file lies in a system folder and is skipped.
      std::string uri = (i % 3 == 0 ? "/m/@eaDir/" : "/m/") + id + ".flac";
      ASSERT_TRUE(tx->Exec(ctx(),
                           "INSERT INTO files(id, library_id, uri, path, extension, scan_status) "
                           "VALUES (?, ?, ?, ?, 'flac', 'scanned')",
                           {id, music_, uri, uri}));
      ASSERT_TRUE(tx->Exec(ctx(), "INSERT INTO file_entities VALUES (?, 'track', 'track')", {id}));
    }
    ASSERT_FALSE(tx->Commit());
  }
  struct Case {
    int64_t limit;
    int64_t want;
  };
  // 520 files, 174 of them skipped: 346 can be queued.
  const Case cases[] = {{20, 20}, {0, 346}, {-5, 346}, {501, 346}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.limit);
    // Each case starts with an empty queue, so the row count below covers its own call alone.
    exec("DELETE FROM metadata_queue");
    QueueCount n = store().fileQueues().BackfillMusicContentHashJobs(ctx(), {"flac"}, 2, tc.limit);
    ASSERT_FALSE(n.err) << n.err.message();
    EXPECT_EQ(n.count, tc.want);
    EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue"), tc.want);
  }
}

// Migration turns waiting or failed requests for a content hash into requests for a fingerprint,
// in place.
TEST_F(MetadataBackfillTest, HashJobsBecomeFingerprintJobs) {
  struct Case {
    const char* name;
    const char* status;
    const char* reason;
    bool hash;
    const char* fileHash;
    const char* mode;
    bool wantRewritten;
    const char* wantReason;
    bool wantFingerprint;
  };
  // The first two cases are rewritten. A file without a hash gets the fingerprint flag, and
  // "content_hash_backfill" becomes the fingerprint reason; a file already hashed as "abc" just
  // loses the hash flag and keeps its reason. The other four stay as they are: a collision check,
  // a request without the hash flag, a running job and another mode.
  const Case cases[] = {
      {"pending hash backfill", "pending", "content_hash_backfill", true, "", "music", true,
       "content_fingerprint_backfill", true},
      {"failed tag job with hash, file hashed", "failed", "embedded_tags", true, "abc", "music",
       true, "embedded_tags", false},
      {"collision", "pending", "content_hash_collision", true, "", "music", false,
       "content_hash_collision", false},
      {"no hash asked", "pending", "content_hash_backfill", false, "", "music", false,
       "content_hash_backfill", false},
      {"running", "running", "content_hash_backfill", true, "", "music", false,
       "content_hash_backfill", false},
      {"other mode", "pending", "content_hash_backfill", true, "", "movies", false,
       "content_hash_backfill", false},
  };
  std::vector<std::string> files;
  for (const auto& tc : cases) {
    std::string f = addFile(music_, {.contentHash = tc.fileHash});
    auto req = request(f, tc.mode, tc.reason, 2);
    req.computeContentHash = tc.hash;
    // Two attempts are stored so that the check below can tell whether a rewrite resets the
    // counter.
    exec(
        "INSERT INTO metadata_queue(id, file_id, mode_id, request_json, status, attempts, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 2, ?, ?)",
        {base::NewID(), f, tc.mode, base::ToJSON(req), tc.status, nowText(), nowText()});
    files.push_back(f);
  }
  std::string broken = addFile(music_);
  // The request "{" is not valid JSON. One unreadable row must not stop the migration of the
  // others.
  exec(
      "INSERT INTO metadata_queue(id, file_id, mode_id, request_json, status, created_at, "
      "updated_at) VALUES ('b', ?, 'music', '{', 'pending', '', '')",
      {broken});

  auto n = store().fileQueues().MigrateMusicContentHashQueueJobs(ctx());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.name);
    QueueRow r = mustRow(kMetadataQueueTable, files[i]);
    auto req = r.request();
    EXPECT_EQ(req.reason, tc.wantReason);
    // The hash flag survives only where the job was not rewritten: true && !true gives false for
    // the pending backfill, true && !false gives true for the collision.
    EXPECT_EQ(req.computeContentHash, tc.hash && !tc.wantRewritten);
    EXPECT_EQ(req.computeContentFingerprint, tc.wantFingerprint);
    // Status and attempts stay as they were even for rewritten jobs, so a failed job does not
    // start waiting again by being migrated.
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.attempts, 2);
  }
  EXPECT_EQ(mustRow(kMetadataQueueTable, broken).requestJSON, "{");
}

// Files in error are retried when the recorded detail is one of a few header complaints about mp3
// frames or ID3 tags.
TEST_F(MetadataBackfillTest, HeaderRecovery) {
  struct Case {
    const char* detail;
    bool want;
  };
  // Letter case matters for the ID3 message: "invalid ID3 size" is recovered, "invalid id3 size"
  // is not. The frame message matches as part of a longer text, with an offset after it.
  const Case cases[] = {
      {"Inconsistent mp3 FRAME sequence at offset 4096", true},
      {"invalid ID3 size", true},
      {"MP3 contains no complete second frame", true},
      {"invalid id3 size", false},
      {"some other problem", false},
  };
  std::map<std::string, const Case*> byFile;
  for (const auto& tc : cases) {
    std::string f = addFile(music_, {.extension = "MP3", .scanStatus = "error"});
    observe(f, "local.validation", "detail", "ffprobe", tc.detail, nowText());
    byFile[f] = &tc;
  }
  // This file and the next two carry a recoverable message but fail one other condition each: not
  // in error, size 0, or reported by a source other than ffprobe.
  std::string scanned = addFile(music_, {.extension = "mp3"});
  observe(scanned, "local.validation", "detail", "ffprobe", "invalid ID3 size", nowText());
  std::string empty = addFile(music_, {.size = 0, .extension = "mp3", .scanStatus = "error"});
  observe(empty, "local.validation", "detail", "ffprobe", "invalid ID3 size", nowText());
  std::string otherSource = addFile(music_, {.extension = "mp3", .scanStatus = "error"});
  observe(otherSource, "local.validation", "detail", "taglib", "invalid ID3 size", nowText());

  QueueCount none = store().fileQueues().RequeueRecoverableMusicHeaderValidationJobs(ctx(), 0);
  EXPECT_EQ(none.count, 0);
  QueueCount n = store().fileQueues().RequeueRecoverableMusicHeaderValidationJobs(ctx(), 5);
  ASSERT_FALSE(n.err) << n.err.message();
  EXPECT_EQ(n.count, 3);
  auto jobs = pending();
  for (const auto& [f, tc] : byFile) {
    SCOPED_TRACE(tc->detail);
    EXPECT_EQ(jobs.count(f) == 1, tc->want);
    if (jobs.count(f)) {
      EXPECT_EQ(jobs[f].reason, "header_validation_recovery");
      EXPECT_EQ(jobs[f].pipelineVersion, 5);
    }
  }
  EXPECT_EQ(jobs.size(), 3u);

  // Not again while the recovery job waits; again once it has ended.
  n = store().fileQueues().RequeueRecoverableMusicHeaderValidationJobs(ctx(), 5);
  EXPECT_EQ(n.count, 0);
  // Ending the jobs leaves the files in error with their observations in place, so they are due
  // again even though the finished jobs have the same version 5.
  exec("UPDATE metadata_queue SET status = 'completed'");
  n = store().fileQueues().RequeueRecoverableMusicHeaderValidationJobs(ctx(), 5);
  EXPECT_EQ(n.count, 3);
}

// Recovers non-mp3 files that an earlier validation rejected, judging by their status
// observations.
TEST_F(MetadataBackfillTest, LegacyRecovery) {
  // Both times have the same fixed-width form, so they sort the same way as text and as time.
  const std::string t1 = "2025-01-01T00:00:00.000000000Z", t2 = "2025-02-01T00:00:00.000000000Z";
  struct Case {
    const char* name;
    std::string ext;
    // Writes the observations for the file id it is given. The lambdas capture t1, t2 and the
    // fixture by reference, which holds because they are called within this test.
    std::function<void(const std::string&)> observations;
    bool want;
  };
  // The status is compared after trimming and lower-casing, so " Corrupt_File " matches. A later
  // "ok" overrules an earlier corrupt_file even from another source. A decode error counts only
  // while no validation status exists, so an "ok" with the same time already blocks it.
  const Case cases[] = {
      {"unsupported format", "flac",
       [&](const std::string& f) {
         observe(f, "local.validation", "status", "ffprobe", " Corrupt_File ", t1);
       },
       true},
      {"later status accepted", "m4a",
       [&](const std::string& f) {
         observe(f, "local.validation", "status", "ffprobe", "corrupt_file", t1);
         observe(f, "local.validation", "status", "ffprobe2", "ok", t2);
       },
       false},
      {"newer analyzer", "flac",
       [&](const std::string& f) {
         observe(f, "local.validation", "status", "ffprobe", "corrupt_file", t1, "2");
       },
       false},
      {"decode error without validation", "ogg",
       [&](const std::string& f) {
         observe(f, "local.audio", "status", "decoder", "decode_error", t1);
       },
       true},
      {"decode error with validation", "ogg",
       [&](const std::string& f) {
         observe(f, "local.audio", "status", "decoder", "decode_error", t1);
         observe(f, "local.validation", "status", "ffprobe", "ok", t1);
       },
       false},
      {"mp3 is not a legacy extension", "mp3",
       [&](const std::string& f) {
         observe(f, "local.validation", "status", "ffprobe", "corrupt_file", t1);
       },
       false},
  };
  std::map<std::string, const Case*> byFile;
  for (const auto& tc : cases) {
    std::string f = addFile(music_, {.extension = tc.ext, .scanStatus = "error"});
    tc.observations(f);
    byFile[f] = &tc;
  }
  // Has the same observation as the first case and would be recovered but for its running job.
  std::string busy = addFile(music_, {.scanStatus = "error"});
  observe(busy, "local.validation", "status", "ffprobe", "corrupt_file", t1);
  // Queued in the normal way first, then switched to running, as a worker that had taken the job
  // would leave it.
  enqueue(kMetadataQueueTable, request(busy, "music", "embedded_tags"));
  exec("UPDATE metadata_queue SET status = 'running' WHERE file_id = ?", {busy});

  QueueCount n = store().fileQueues().RequeueRecoverableMusicValidationJobs(ctx(), 4);
  ASSERT_FALSE(n.err) << n.err.message();
  auto jobs = pending();
  for (const auto& [f, tc] : byFile) {
    SCOPED_TRACE(tc->name);
    EXPECT_EQ(jobs.count(f) == 1, tc->want);
    if (jobs.count(f)) {
      EXPECT_EQ(jobs[f].reason, "legacy_validation_recovery");
    }
  }
  // The corrupt flac and the ogg with a bare decode error; the running job adds nothing and keeps
  // its status.
  EXPECT_EQ(n.count, 2);
  EXPECT_EQ(mustRow(kMetadataQueueTable, busy).status, "running");
}

}  // namespace
}  // namespace orvane::graph
