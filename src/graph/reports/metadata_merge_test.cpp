/*
 * Checks the merge from the inside out: two tables call the revision comparison and the merge
 * rules directly, without a database, and the fixture tests then run the same rules through
 * enqueue and read the stored row back. The loader and the write guard are called directly against
 * the fixture's database. Tests that need a finished job set its status by SQL, while those that
 * need a running one claim it, because the claim also hands over the job id that is compared
 * later.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "graph/queue_test_fixture.h"
#include "graph/queues.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

using namespace std::chrono_literals;
namespace sql = base::sqlite;

// Builds a record with only the fields that the comparison and the status checks read. By default
// it has neither hash nor time, so two such files match on uri and size alone.
core::File file(std::string uri, int64_t size, std::string hash = "",
                std::optional<base::Time> modified = std::nullopt, std::string status = "scanned") {
  core::File f;
  f.uri = std::move(uri);
  f.size = size;
  f.contentHash = std::move(hash);
  f.modifiedAt = modified;
  f.scanStatus = std::move(status);
  return f;
}

// All times fall on one fixed day, so cases differ only in the time of day; nsec serves the cases
// within one second.
base::Time at(int hour, int minute, int second, int nsec = 0) {
  return base::Time::FromCivil({2025, 6, 1, hour, minute, second}, nsec);
}

// The cases follow the order in which the function decides: uri, size, hashes, times, then missing
// evidence. The pair with one hash shows the fallback: with equal times on both sides the files
// match, and without times the lone hash makes them differ.
TEST(SameMetadataPhysicalRevisionTest, Cases) {
  struct Case {
    const char* name;
    core::File a, b;
    bool want;
  };
  const Case cases[] = {
      {"same uri and size, no hash or time", file("/m/a", 10), file("/m/a", 10), true},
      {"uri trimmed", file(" /m/a\t", 10), file("/m/a", 10), true},
      {"uri case counts", file("/m/A", 10), file("/m/a", 10), false},
      {"blank uri", file("  ", 10), file("  ", 10), false},
      {"size differs", file("/m/a", 10), file("/m/a", 11), false},
      {"hashes differ in case only", file("/m/a", 10, "ABCDEF"), file("/m/a", 10, " abcdef"), true},
      {"hashes differ", file("/m/a", 10, "abc"), file("/m/a", 10, "abd"), false},
      {"equal hashes win over times", file("/m/a", 10, "abc", at(10, 0, 0)),
       file("/m/a", 10, "abc", at(11, 0, 0)), true},
      {"times in the same second", file("/m/a", 10, "", at(10, 0, 0, 400'000'000)),
       file("/m/a", 10, "", at(10, 0, 0, 900'000'000)), true},
      {"times a second apart", file("/m/a", 10, "", at(10, 0, 0)),
       file("/m/a", 10, "", at(10, 0, 1)), false},
      {"one hash, both times equal", file("/m/a", 10, "abc", at(10, 0, 0)),
       file("/m/a", 10, "", at(10, 0, 0)), true},
      {"one hash, no times", file("/m/a", 10, "abc"), file("/m/a", 10), false},
      {"one time only", file("/m/a", 10, "", at(10, 0, 0)), file("/m/a", 10), false},
  };
  for (const auto& tc : cases) {
    // Names the case in a failure message, since the expectation below is the same line for the
    // whole table.
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(sameMetadataPhysicalRevision(tc.a, tc.b), tc.want);
  }
}

// The merge rules as one table. Unless a case changes it, the stored job is
// a completed, clean "embedded_tags" job of version 3 with imported tags,
// and the file is the same in the new request, the stored request and the
// file row.
TEST(ReconcileMetadataQueueConflictTest, Rules) {
  // Designated initializers must follow the order of declaration, so a new field has to be placed
  // where the cases can name it in sequence. A case lists just what differs from the defaults.
  struct Case {
    const char* name = "";
    // The new request.
    const char* newReason = "embedded_tags";
    int64_t newVersion = 3;
    bool newHash = false;
    bool newFingerprint = false;
    const char* newMode = "music";
    // The existing job.
    const char* status = "completed";
    const char* lastError = "";
    const char* oldReason = "embedded_tags";
    int64_t oldVersion = 3;
    bool oldHash = false;
    bool oldFingerprint = false;
    const char* oldMode = "music";
    // Sets requestValid alone. The stored request is filled in even when this is false, so the
    // case shows that the flag stops the merge and not an empty request.
    bool valid = true;
    bool localTags = true;
    // The file.
    int64_t newSize = 100;
    // Goes into the file row only. The file still counts as unchanged, because a hash on one side
    // leaves the decision to the modification times, which are equal.
    const char* currentHash = "";
    const char* currentStatus = "scanned";
    const char* newStatus = "scanned";
    // Expected.
    bool wantKeep = false;
    // Must be set in each case that does not expect the job to be kept, because it is then
    // compared with a string and may not be null.
    const char* wantReason = nullptr;  // the request written: reason
    int64_t wantVersion = 0;
    bool wantHash = false;
    bool wantFingerprint = false;
    bool wantStored = false;  // the stored request (with a flag) is written
  };
  // The number in a name gives the rule under test, in the order the function tries them. Example,
  // "1: stored hash flag carries over": the completed version 3 job has the hash flag and the new
  // tag request has version 4. The flag is copied to the new request, no join happens because the
  // job is not active, and the promotion then changes the reason to validation_upgrade.
  const Case cases[] = {
      // 0: no merge.
      {.name = "0: undecodable job",
       .newVersion = 4,
       .valid = false,
       .wantReason = "embedded_tags",
       .wantVersion = 4},
      {.name = "0: new request not music",
       .newVersion = 4,
       .newMode = "movies",
       .wantReason = "embedded_tags",
       .wantVersion = 4},
      {.name = "0: stored request not music",
       .newVersion = 4,
       .oldMode = "movies",
       .wantReason = "embedded_tags",
       .wantVersion = 4},
      // 1 and 2: flags join the active job.
      {.name = "1: hash joins a pending job",
       .newReason = "content_hash_collision",
       .newVersion = 5,
       .newHash = true,
       .status = "pending",
       .wantReason = "embedded_tags",
       .wantVersion = 3,
       .wantHash = true,
       .wantStored = true},
      {.name = "1: hash held by the file row stops the rule",
       .newReason = "content_hash_collision",
       .newVersion = 5,
       .newHash = true,
       .status = "pending",
       .currentHash = "abc",
       .wantReason = "content_hash_collision",
       .wantVersion = 5,
       .wantHash = true},
      {.name = "1: stored hash flag carries over",
       .newVersion = 4,
       .oldHash = true,
       .wantReason = "validation_upgrade",
       .wantVersion = 4,
       .wantHash = true},
      {.name = "1: completed job is replaced",
       .newReason = "content_hash_collision",
       .newVersion = 5,
       .newHash = true,
       .wantReason = "content_hash_collision",
       .wantVersion = 5,
       .wantHash = true},
      {.name = "2: fingerprint joins a running job",
       .newReason = "content_fingerprint_backfill",
       .newVersion = 9,
       .newFingerprint = true,
       .status = "running",
       .wantReason = "embedded_tags",
       .wantVersion = 3,
       .wantFingerprint = true,
       .wantStored = true},
      {.name = "2: changed file, no join",
       .newReason = "content_fingerprint_backfill",
       .newVersion = 9,
       .newFingerprint = true,
       .status = "running",
       .newSize = 101,
       .wantReason = "content_fingerprint_backfill",
       .wantVersion = 9,
       .wantFingerprint = true},
      // 3: finished recovery jobs.
      {.name = "3: finished header recovery kept",
       .oldReason = "header_validation_recovery",
       .wantKeep = true},
      {.name = "3: legacy recovery, file in error",
       .oldReason = "legacy_validation_recovery",
       .currentStatus = "error",
       .wantReason = "embedded_tags",
       .wantVersion = 3},
      {.name = "3: recovery with an error",
       .lastError = "bad",
       .oldReason = "header_validation_recovery",
       .wantReason = "embedded_tags",
       .wantVersion = 3},
      // 4 and 5: finished hash, fingerprint and collision jobs.
      {.name = "4: finished hash backfill kept",
       .oldReason = "content_hash_backfill",
       .wantKeep = true},
      {.name = "5: finished fingerprint job kept",
       .oldReason = "content_fingerprint_backfill",
       .wantKeep = true},
      {.name = "5: newer version written",
       .newVersion = 4,
       .oldReason = "content_fingerprint_backfill",
       .wantReason = "embedded_tags",
       .wantVersion = 4},
      {.name = "5: collision job, changed file",
       .oldReason = "content_hash_collision",
       .newSize = 7,
       .wantReason = "embedded_tags",
       .wantVersion = 3},
      // 6: a validation request does not replace an active tag import.
      {.name = "6: active tag import kept",
       .newReason = "validation_upgrade",
       .status = "pending",
       .wantKeep = true},
      {.name = "6: newer validation written",
       .newReason = "validation_upgrade",
       .newVersion = 4,
       .status = "running",
       .wantReason = "embedded_tags",
       .wantVersion = 4},
      // 7: an equal validation job covers tags and validation.
      {.name = "7: equal validation job kept",
       .status = "pending",
       .oldReason = "validation_upgrade",
       .wantKeep = true},
      {.name = "7: failed validation job is not live",
       .status = "failed",
       .oldReason = "validation_upgrade",
       .wantReason = "embedded_tags",
       .wantVersion = 3},
      {.name = "7: unclean records",
       .oldReason = "validation_upgrade",
       .newStatus = "error",
       .wantReason = "embedded_tags",
       .wantVersion = 3},
      // 8: promotion.
      {.name = "8: newer tag import of unchanged file is promoted",
       .newVersion = 4,
       .wantReason = "validation_upgrade",
       .wantVersion = 4},
      {.name = "8: no imported tags",
       .newVersion = 4,
       .localTags = false,
       .wantReason = "embedded_tags",
       .wantVersion = 4},
      {.name = "8: changed size",
       .newVersion = 4,
       .newSize = 101,
       .wantReason = "embedded_tags",
       .wantVersion = 4},
      {.name = "8: job with an error",
       .newVersion = 4,
       .lastError = "x",
       .wantReason = "embedded_tags",
       .wantVersion = 4},
      // 9: validation requests.
      {.name = "9: promotable stays validation",
       .newReason = "validation_upgrade",
       .newVersion = 4,
       .wantReason = "validation_upgrade",
       .wantVersion = 4},
      {.name = "9: live validation job stays validation",
       .newReason = "validation_upgrade",
       .newVersion = 4,
       .status = "pending",
       .oldReason = "validation_upgrade",
       .wantReason = "validation_upgrade",
       .wantVersion = 4},
      {.name = "9: no imported tags becomes tag import",
       .newReason = "validation_upgrade",
       .newVersion = 4,
       .localTags = false,
       .wantReason = "embedded_tags",
       .wantVersion = 4},
      {.name = "9: file in error becomes tag import",
       .newReason = "validation_upgrade",
       .newVersion = 4,
       .currentStatus = "error",
       .wantReason = "embedded_tags",
       .wantVersion = 4},
      // 10: everything else.
      {.name = "10: older request written as is",
       .newReason = "path_metadata",
       .newVersion = 2,
       .wantReason = "path_metadata",
       .wantVersion = 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One time shared by all three records. With hashes missing on at least one side it is what
    // makes them the same revision, so a case changes the file through its size.
    const base::Time mod = at(10, 0, 0);
    core::ScanAnalysisRequest next;
    next.modeId = tc.newMode;
    next.reason = tc.newReason;
    next.pipelineVersion = tc.newVersion;
    next.computeContentHash = tc.newHash;
    next.computeContentFingerprint = tc.newFingerprint;
    next.file = file("/m/a.flac", tc.newSize, "", mod, tc.newStatus);
    next.fileId = "f1";
    // A marker that the stored request lacks. If it is missing from the result, the stored request
    // was chosen; if it is present, the new one was.
    next.entityIds = {"new-content"};

    metadataQueueConflictState st;
    st.status = tc.status;
    st.lastError = tc.lastError;
    st.requestValid = tc.valid;
    st.hasLocalTags = tc.localTags;
    st.request.modeId = tc.oldMode;
    st.request.reason = tc.oldReason;
    st.request.pipelineVersion = tc.oldVersion;
    st.request.computeContentHash = tc.oldHash;
    st.request.computeContentFingerprint = tc.oldFingerprint;
    // The stored file keeps the status "scanned" in all cases; an error can come from the new
    // request or from the file row.
    st.request.file = file("/m/a.flac", 100, "", mod);
    st.request.fileId = "f1";
    st.currentFile = file("/m/a.flac", 100, tc.currentHash, mod, tc.currentStatus);
    st.currentFile.id = "f1";

    metadataQueueMerge got = reconcileMetadataQueueConflict(next, st);
    EXPECT_EQ(got.keepExisting, tc.wantKeep);
    // A kept job writes nothing, so its request is not checked, and wantReason is still null in
    // those cases.
    if (tc.wantKeep) continue;
    EXPECT_EQ(got.request.reason, tc.wantReason);
    EXPECT_EQ(got.request.pipelineVersion, tc.wantVersion);
    EXPECT_EQ(got.request.computeContentHash, tc.wantHash);
    EXPECT_EQ(got.request.computeContentFingerprint, tc.wantFingerprint);
    EXPECT_EQ(got.request.entityIds.empty(), tc.wantStored)
        << "the new request's content is dropped only when the stored request is written";
  }
}

// The merge as the enqueue runs it, against the rows of a real catalogue.
class MetadataMergeTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    lib_ = addLibrary("music");
  }

  // A music file whose completed job of the given reason and version is
  // already stored; with tags, its tags were imported.
  std::string completedMusicFile(const std::string& reason, int64_t version, bool tags) {
    // Goes through enqueue first, so that the stored JSON is what the queue itself writes, and
    // then marks the row completed without running a worker. last_error is not touched, which
    // leaves the job cleanly done for the merge.
    std::string f = addFile(lib_);
    auto req = request(f, "music", reason, version);
    enqueue(kMetadataQueueTable, req);
    exec("UPDATE metadata_queue SET status = 'completed' WHERE file_id = ?", {f});
    // The loader looks for exactly this pair of source and source_kind. With another value in
    // either column, hasLocalTags would be false and no request would be promoted.
    if (tags) {
      exec(
          "INSERT INTO provenance(id, source, source_kind, file_id, created_at) "
          "VALUES (?, 'local.import', 'local_tag', ?, ?)",
          {base::NewID(), f, nowText()});
    }
    return f;
  }

  // The music library that the tests add their files to. gtest creates a new fixture object for
  // each test, so the id is not carried from one to the next.
  std::string lib_;
};

// Three files go through the same steps and differ in one condition each: all conditions met, a
// changed size, and no imported tags. The first alone ends as a validation job.
TEST_F(MetadataMergeTest, RescanOfUnchangedFileIsPromotedToValidation) {
  std::string f = completedMusicFile("embedded_tags", 3, true);
  enqueue(kMetadataQueueTable, request(f, "music", "embedded_tags", 4));
  QueueRow r = mustRow(kMetadataQueueTable, f);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.request().reason, "validation_upgrade");
  EXPECT_EQ(r.request().pipelineVersion, 4);

  std::string changed = completedMusicFile("embedded_tags", 3, true);
  // The stored request was built before this update, so its size no longer agrees with the row.
  // The file counts as changed and the version 4 request keeps its reason.
  exec("UPDATE files SET size = 2000 WHERE id = ?", {changed});
  enqueue(kMetadataQueueTable, request(changed, "music", "embedded_tags", 4));
  EXPECT_EQ(mustRow(kMetadataQueueTable, changed).request().reason, "embedded_tags");

  std::string untagged = completedMusicFile("embedded_tags", 3, false);
  // Here the caller asks for validation and gets a tag import: version 4 is newer than 3, but
  // without a provenance row the job is not promotable.
  enqueue(kMetadataQueueTable, request(untagged, "music", "validation_upgrade", 4));
  EXPECT_EQ(mustRow(kMetadataQueueTable, untagged).request().reason, "embedded_tags");
}

TEST_F(MetadataMergeTest, FinishedFingerprintJobIsNotRepeated) {
  std::string f = completedMusicFile("content_fingerprint_backfill", 3, true);
  const QueueRow before = mustRow(kMetadataQueueTable, f);
  // Moves the clock on, so that a rewrite of the row would show in updatedAt. Without this step an
  // unwanted write could carry the same time and pass unnoticed.
  advance(1s);
  // Version 3 against 3 satisfies pn <= pr, so the finished job is kept. The version 4 request
  // further down fails that test and is queued.
  enqueue(kMetadataQueueTable, request(f, "music", "embedded_tags", 3));
  const QueueRow kept = mustRow(kMetadataQueueTable, f);
  EXPECT_EQ(kept.status, "completed");
  EXPECT_EQ(kept.updatedAt, before.updatedAt) << "nothing is written for a kept job";
  EXPECT_EQ(kept.requestJSON, before.requestJSON);

  enqueue(kMetadataQueueTable, request(f, "music", "embedded_tags", 4));
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).status, "pending");
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).request().pipelineVersion, 4);
}

TEST_F(MetadataMergeTest, FingerprintFlagJoinsThePendingJob) {
  std::string f = addFile(lib_);
  auto first = request(f, "music", "embedded_tags", 3);
  enqueue(kMetadataQueueTable, first);
  auto fingerprint = request(f, "music", "content_fingerprint_backfill", 9);
  fingerprint.computeContentFingerprint = true;
  // Makes the second request differ in content as well as in reason, version and flag. The
  // equality check below then proves that nothing but the flag reached the stored request.
  fingerprint.entityIds = {"e1"};
  enqueue(kMetadataQueueTable, fingerprint);

  auto want = first;
  want.computeContentFingerprint = true;
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).request(), want);

  // Running: the job is handed a new identifier and runs again with the flag.
  exec("UPDATE metadata_queue SET status = 'completed' WHERE file_id = ?", {f});
  // The first file's job was completed just above, so this file's job is the one left to claim;
  // the assertion after the claim confirms it.
  std::string g = addFile(lib_);
  enqueue(kMetadataQueueTable, request(g, "music", "embedded_tags", 3));
  FileQueueJob job = claim(kMetadataQueueTable);
  ASSERT_EQ(job.request.fileId, g);
  // Same version as the running job, but with a flag that job was claimed without. The flag must
  // reach the row, although the worker already holds its copy of the request.
  auto hash = request(g, "music", "content_hash_collision", 3);
  hash.computeContentHash = true;
  enqueue(kMetadataQueueTable, hash);
  QueueRow r = mustRow(kMetadataQueueTable, g);
  // The new id is what cuts off the earlier run: requireRunningMetadataJobTx looks for the old id
  // and no longer finds a running row.
  EXPECT_NE(r.id, job.id);
  EXPECT_EQ(r.status, "pending");
  EXPECT_TRUE(r.request().computeContentHash);
  EXPECT_EQ(r.request().reason, "embedded_tags");
}

// For a mode other than music the merge returns the new request unchanged with keepExisting false,
// so both outcomes here are decided by enqueue: the same request leaves the completed row alone,
// and a newer version replaces it.
TEST_F(MetadataMergeTest, OtherModesAreNotMerged) {
  std::string movies = addLibrary("movies");
  std::string f = addFile(movies);
  auto req = request(f, "movies", "embedded_tags", 3);
  enqueue(kMetadataQueueTable, req);
  exec("UPDATE metadata_queue SET status = 'completed' WHERE file_id = ?", {f});
  enqueue(kMetadataQueueTable, req);
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).status, "completed");
  auto newer = request(f, "movies", "embedded_tags", 4);
  enqueue(kMetadataQueueTable, newer);
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).request(), newer);
}

// Text that is not JSON makes requestValid false. The merge then passes the new request through as
// it is, and enqueue must write it instead of failing on the old text.
TEST_F(MetadataMergeTest, BrokenStoredRequestIsReplaced) {
  std::string f = addFile(lib_);
  enqueue(kMetadataQueueTable, request(f));
  exec("UPDATE metadata_queue SET request_json = 'not json' WHERE file_id = ?", {f});
  auto req = request(f, "music", "embedded_tags", 2);
  enqueue(kMetadataQueueTable, req);
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).request(), req);
}

TEST_F(MetadataMergeTest, ConflictStatesReadTheJobAndTheFileRow) {
  std::string tagged = completedMusicFile("embedded_tags", 3, true);
  exec("UPDATE metadata_queue SET last_error = 'oops' WHERE file_id = ?", {tagged});
  exec(
      "UPDATE files SET content_hash = 'ABC', modified_at = '2025-06-01T10:00:00.5Z' "
      "WHERE id = ?",
      {tagged});
  // Not an RFC 3339 time, so the loader must leave modifiedAt empty and still return the row.
  std::string broken = addFile(lib_, {.modifiedAt = "yesterday"});
  enqueue(kMetadataQueueTable, request(broken));
  // Valid JSON, but an array where the request needs an object. Decoding has to fail on the shape
  // and not just on the syntax.
  exec("UPDATE metadata_queue SET request_json = '[1]' WHERE file_id = ?", {broken});
  std::string none = addFile(lib_);

  std::vector<std::string> ids{tagged, broken, none};
  // Brings the list to 604 ids with the repeated one at the end, which means two queries of 500
  // and 104. The tagged file is in both groups, so its state is loaded twice and must end as one
  // entry.
  for (int i = 0; i < 600; ++i) ids.push_back("unknown-" + std::to_string(i));
  ids.push_back(tagged);
  auto states = loadMetadataQueueConflictStates(ctx(), db(), ids);
  ASSERT_TRUE(states) << states.error().message();
  // The tagged and the broken file. The third has no queue row, and the made-up ids match nothing.
  EXPECT_EQ(states->size(), 2u);

  const auto& t = states->at(tagged);
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.lastError, "oops");
  EXPECT_TRUE(t.requestValid);
  EXPECT_EQ(t.request.reason, "embedded_tags");
  EXPECT_TRUE(t.hasLocalTags);
  EXPECT_EQ(t.currentFile.id, tagged);
  EXPECT_EQ(t.currentFile.contentHash, "ABC");
  EXPECT_EQ(t.currentFile.size, 1000);
  ASSERT_TRUE(t.currentFile.modifiedAt);
  // The half second survives loading; times are cut to whole seconds only when two revisions are
  // compared.
  EXPECT_EQ(t.currentFile.modifiedAt->Nanosecond(), 500'000'000);
  EXPECT_EQ(t.currentFile.scanStatus, "scanned");

  const auto& b = states->at(broken);
  EXPECT_FALSE(b.requestValid);
  EXPECT_FALSE(b.hasLocalTags);
  EXPECT_FALSE(b.currentFile.modifiedAt) << "an unreadable time is absent";
}

// Follows one claimed job from accepted, through wrong or blank identifiers, to replaced. The
// order matters, because the last steps need the job to be replaced already.
TEST_F(MetadataMergeTest, StaleWriteGuard) {
  std::string f = addFile(lib_);
  auto req = request(f);
  enqueue(kMetadataQueueTable, req);
  FileQueueJob job = claim(kMetadataQueueTable);

  // Runs each check in a transaction of its own and rolls it back, so no call leaves an open
  // transaction behind for the next enqueue.
  auto guard = [&](std::string_view id, std::string_view file) {
    auto tx = db().Begin(ctx());
    EXPECT_TRUE(tx);
    base::Error err = requireRunningMetadataJobTx(ctx(), *tx, id, file);
    (void)tx->Rollback();
    return err;
  };
  // An empty error is false, so this means the job may write. The next call adds spaces and a line
  // break, which the guard trims.
  EXPECT_FALSE(guard(job.id, f));
  EXPECT_FALSE(guard(" " + job.id + " ", f + "\n"));

  struct Case {
    std::string id, file;
  };
  // The first two are refused for a blank identifier before a query is made. The other two reach
  // the database, where id and file must match in the same row.
  const Case refused[] = {{"", f}, {job.id, " "}, {job.id, "other-file"}, {"other-job", f}};
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.id + "/" + tc.file);
    base::Error err = guard(tc.id, tc.file);
    EXPECT_TRUE(base::Is(err, kErrMetadataJobRevisionSuperseded));
    EXPECT_EQ(err.message(), "metadata job revision superseded");
  }

  auto replaced = req;
  replaced.reason = "path_metadata";
  // A different reason for the same file replaces the running job, so the id held since the claim
  // is out of date.
  enqueue(kMetadataQueueTable, replaced);
  base::Error err = guard(job.id, f);
  // The sentinel must still be found under an added message, since callers may wrap the error
  // before testing it.
  EXPECT_TRUE(base::Is(base::wrap(err, "write"), kErrMetadataJobRevisionSuperseded));

  // A query failure is returned as it is.
  auto tx = db().Begin(ctx());
  ASSERT_TRUE(tx);
  // Ends the transaction on purpose, so that the guard's query fails. The job is already replaced
  // at this point, so getting kErrTxDone and not the sentinel shows that the query error is
  // returned first.
  ASSERT_FALSE(tx->Commit());
  err = requireRunningMetadataJobTx(ctx(), *tx, job.id, f);
  EXPECT_TRUE(base::Is(err, sql::kErrTxDone)) << err.message();
}

}  // namespace
}  // namespace orvane::graph
