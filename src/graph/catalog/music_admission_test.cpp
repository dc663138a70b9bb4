// Music file admission against a real catalogue: the job guards, the content
// hash, acceptance, rejection with its removal of provisional tracks, the
// dead letter, the scan's rejection and the zero-byte repair.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/catalog/music_admission_test_fixture.h"
#include "graph/queues.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"

namespace orvane::graph {
namespace {

using Admission = MusicAdmissionFixture;

// Seeds library rows with plain SQL, calls the admission object, and reads the tables back to see
// both what changed and what stayed. The calls come in two kinds: those that name a metadata job
// and depend on that job's row, and those that name only a file. Rejections return a report of
// counts, so the tests compare the whole report as well as the rows left behind. Each test starts
// from its own fresh store, and inside one test the steps build on each other, so their order
// matters.
const std::string kHash = std::string(64, 'a');

// Job "j1" is running and matches the file, so nothing but the hash itself can cause the refusals
// in the loop.
TEST_F(Admission, ContentHashIsValidatedBeforeTheCatalogue) {
  addFile("f1");
  auto req = request("f1");
  req.computeContentHash = true;
  addJob("j1", req);
  // The three bad values are one character short (63), the right length but with the non-hex
  // letter "g", and empty. All give the same error and leave the column null.
  for (const std::string bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(base::Is(admission().SetMusicFileContentHashForMetadataJob(bg(), "j1", "f1", bad),
                         kErrInvalidMusicContentSHA256));
  }
  EXPECT_EQ(text("SELECT content_hash FROM files WHERE id='f1'"), std::nullopt);

  // The input is 67 characters: two spaces, 32 "A", 32 "b" and one space. Trimming and lowercasing
  // bring it to the 64 that are stored. The job id is passed with spaces too and still finds "j1".
  const std::string upper = "  " + std::string(32, 'A') + std::string(32, 'b') + " ";
  ASSERT_FALSE(admission().SetMusicFileContentHashForMetadataJob(bg(), " j1 ", "f1", upper));
  const std::string want = std::string(32, 'a') + std::string(32, 'b');
  EXPECT_EQ(text("SELECT content_hash FROM files WHERE id='f1'"), want);
  // A stored hash also rewrites the job's own request: the hash is copied into it and the flag
  // that asked for it is cleared, so the row and the request agree.
  const auto stored = storedRequest("j1");
  EXPECT_FALSE(stored.computeContentHash);
  EXPECT_EQ(stored.file.contentHash, want);
}

// A hash is accepted only while the file row still has the size and modification time that the
// job's request recorded. Otherwise it may describe bytes that are no longer there.
TEST_F(Admission, ContentHashNeedsTheRequestsRevision) {
  struct Case {
    std::string name;
    int64_t fileSize;
    std::optional<std::string> fileTime;
    int64_t reqSize;
    std::optional<std::string> reqTime;
    bool stored;
  };
  // The time is compared to the second at least: 10:20:31 against 10:20:30 is refused. Two missing
  // times count as equal, but a time on the row with none in the request does not.
  const std::vector<Case> cases = {
      {"same", 1000, "2024-05-01T10:20:30Z", 1000, "2024-05-01T10:20:30Z", true},
      {"size changed", 2000, "2024-05-01T10:20:30Z", 1000, "2024-05-01T10:20:30Z", false},
      {"time changed", 1000, "2024-05-01T10:20:31Z", 1000, "2024-05-01T10:20:30Z", false},
      {"both without time", 1000, std::nullopt, 1000, std::nullopt, true},
      {"row has time, request none", 1000, "2024-05-01T10:20:30Z", 1000, std::nullopt, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The increment happens while the file name is built, so the job name that follows uses the
    // same number: "f1" goes with "j1".
    const std::string file = "f" + std::to_string(++i), job = "j" + std::to_string(i);
    addFile(file, c.fileSize, c.fileTime);
    auto req = request(file, c.reqSize, c.reqTime);
    req.computeContentHash = true;
    addJob(job, req);
    base::Error err = admission().SetMusicFileContentHashForMetadataJob(bg(), job, file, kHash);
    if (c.stored) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // A refusal changes neither side: the column stays null and the request still asks for a
      // hash.
      EXPECT_TRUE(base::Is(err, kErrMusicFileRevisionChanged)) << err.message();
      EXPECT_EQ(text("SELECT content_hash FROM files WHERE id=?", {file}), std::nullopt);
      EXPECT_TRUE(storedRequest(job).computeContentHash);
    }
  }
}

// A job may write only while it is running and still about the same file. Each broken condition
// must give the same superseded error.
TEST_F(Admission, EveryGuardedWriteRefusesASupersededJob) {
  addFile("f1");
  addFile("f2");
  addJob("pending", request("f1"), "pending");
  // A running job whose request names another file.
  addJob("other", request("f2"));
  // The row's file_id column stays "f2" while its request now names "f1". A call for "f2"
  // therefore passes a check on the column and can be stopped only by reading the request.
  exec("UPDATE metadata_queue SET request_json=? WHERE id='other'",
       {base::ToJSON(request("f1"))});
  const MusicFileRejection rej{.fileId = "f1", .ns = "local.validation", .status = "corrupt_file"};
  struct Case {
    std::string job, file;
  };
  // Accepting and rejecting are tried with a job that is not running, one that does not exist and
  // an empty id.
  for (const auto& c : std::vector<Case>{{"pending", "f1"}, {"missing", "f1"}, {"", "f1"}}) {
    SCOPED_TRACE(c.job);
    EXPECT_TRUE(base::Is(admission().MarkMusicFileValidationAcceptedForMetadataJob(bg(), c.job,
                                                                                   c.file),
                         kErrMetadataJobRevisionSuperseded));
    auto r = admission().RejectMusicFileAdmissionForMetadataJob(bg(), c.job, rej);
    EXPECT_TRUE(!r && base::Is(r.error(), kErrMetadataJobRevisionSuperseded));
  }
  // These three writes are also tried with the mismatched request, which is why "other" appears
  // only here.
  for (const auto& c : std::vector<Case>{{"pending", "f1"}, {"other", "f2"}}) {
    SCOPED_TRACE(c.job);
    EXPECT_TRUE(
        base::Is(admission().SetMusicFileContentHashForMetadataJob(bg(), c.job, c.file, kHash),
                 kErrMetadataJobRevisionSuperseded));
    EXPECT_TRUE(base::Is(admission().SetMusicFileFingerprintForMetadataJob(
                             bg(), c.job, c.file, "music-head-tail-tags-v1", kHash),
                         kErrMetadataJobRevisionSuperseded));
    EXPECT_TRUE(base::Is(admission().RequestMusicContentHashForMetadataJob(bg(), c.job, c.file),
                         kErrMetadataJobRevisionSuperseded));
  }
  // After all the refusals the file keeps its first status and has no validation or fingerprint
  // rows, so no call wrote something before it checked the job.
  EXPECT_EQ(status("f1"), "scanned");
  EXPECT_EQ(validationRows("f1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_file_fingerprints"), 0);

  // A lone brace is not valid JSON. The job is also set to running, since otherwise the superseded
  // error would come first and the decoding would not be reached.
  exec("UPDATE metadata_queue SET request_json='{' WHERE id='pending'");
  exec("UPDATE metadata_queue SET status='running' WHERE id='pending'");
  base::Error err = admission().SetMusicFileContentHashForMetadataJob(bg(), "pending", "f1", kHash);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // decoder's own wording after the prefix is left open.
  EXPECT_EQ(err.message().rfind("decode music content-hash request: ", 0), 0u) << err.message();
  err = admission().RequestMusicContentHashForMetadataJob(bg(), "pending", "f1");
  EXPECT_EQ(err.message().rfind("decode music metadata request: ", 0), 0u) << err.message();
}

// Both files start as "error", so a change to "scanned" can come only from the acceptance.
TEST_F(Admission, AcceptanceClearsTheValidationRecordOfMusicFilesOnly) {
  addFile("f1", 1000, "2024-05-01T10:20:30Z", "music", "error");
  addFile("v1", 1000, "2024-05-01T10:20:30Z", "films", "error");
  addJob("j1", request("f1"));
  addJob("j2", request("v1"), "running", "movies");
  // Each rejection with a detail writes two rows, status and detail, per source. Two sources make
  // the four rows counted for "f1". The calls for "v1" succeed as well but write nothing.
  for (const std::string file : {"f1", "v1"}) {
    for (const std::string source : {"ffprobe", "local.scan"}) {
      ASSERT_TRUE(admission().RejectMusicFileAdmission(
          bg(), {.fileId = file, .ns = "local.validation", .status = "corrupt_file",
                 .detail = "bad", .source = source}));
    }
  }
  EXPECT_EQ(validationRows("f1"), 4);
  EXPECT_EQ(validationRows("v1"), 0);  // not a music file: never rejected
  // This row is about the same file but in another namespace. Acceptance must clear validation
  // rows alone and leave it in place.
  exec(
      "INSERT INTO observations(id,subject_type,subject_id,namespace,key,source,created_at) "
      "VALUES('o1','file','f1','local.audio','loudness','local.audio','x')");

  ASSERT_FALSE(admission().MarkMusicFileValidationAcceptedForMetadataJob(bg(), "j1", "f1"));
  EXPECT_EQ(status("f1"), "scanned");
  EXPECT_EQ(validationRows("f1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE subject_id='f1'"), 1);

  // The job is running and names "v1", so the guard lets it through. The film file is then left as
  // it was, and that is reported as success, not as an error.
  ASSERT_FALSE(admission().MarkMusicFileValidationAcceptedForMetadataJob(bg(), "j2", "v1"));
  EXPECT_EQ(status("v1"), "error");
  // A file id that is blank after trimming is a successful no-op, unlike an empty job id, which is
  // refused.
  EXPECT_FALSE(admission().MarkMusicFileValidationAcceptedForMetadataJob(bg(), "j1", "  "));
}

// Adds short forms for rejecting by file id alone, with no job involved, so these tests can
// concentrate on what a rejection removes.
class Rejection : public MusicAdmissionFixture {
 protected:
  MusicAdmissionRepairReport reject(const std::string& file, const std::string& source = "ffprobe",
                                    const std::string& detail = "") {
    // The namespace and status are fixed; only source and detail vary between the tests. The error
    // text is read only when the expectation fails, and a failed call then yields an empty report
    // so the test can go on.
    auto r = admission().RejectMusicFileAdmission(
        bg(), {.fileId = file, .ns = "local.validation", .status = "corrupt_file",
               .detail = detail, .source = source});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : MusicAdmissionRepairReport{};
  }
  int64_t entities(const std::string& id) {
    // Returning a number lets a test add several ids together and check them in one expectation.
    return count("SELECT COUNT(*) FROM entities WHERE id=?", {id});
  }
};

// A track goes only if it is a music track, carries the rejected file's "file:" name and is linked
// to no other file. Each track here differs in one of these points.
TEST_F(Rejection, RemovesOrphanedProvisionalTracksWithTheirRows) {
  addFile("f1");
  addFile("f2");
  // "t-own" is linked to "f1" alone and "t-suffix" to nothing, so both go. "t-real" has a proper
  // name, and "t-shared" has the right name but is held by "f2", so both stay.
  addTrack("t-own", "file:f1");
  addTrack("t-suffix", "file:f1/2");
  addTrack("t-real", "Real Song");
  addTrack("t-shared", "file:f1/3");
  addTrack("artist", "Band", "music.artist");
  link("f1", "t-own");
  link("f1", "t-real");
  link("f2", "t-real");
  link("f2", "t-shared");
  // "r1" joins the two doomed tracks and "r2" leads from one of them to the artist, so both must
  // go. "r3" joins two survivors and stays.
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,created_at) VALUES"
      "('r1','t-own','t-suffix','music.next','x'),('r2','t-own','artist','music.by','x'),"
      "('r3','t-real','artist','music.by','x')");
  exec("INSERT INTO relationship_attrs(id,relationship_id,key) VALUES('a1','r2','k')");
  exec(
      "INSERT INTO observations(id,subject_type,subject_id,namespace,key,source,created_at) "
      "VALUES('o1','entity','t-own','n','k','s','x')");
  exec("INSERT INTO favorites(entity_id,profile_id,created_at) VALUES('t-suffix','default','x')");
  // This row belongs to the file, not to a removed track, so it must go even though the entity it
  // points to stays.
  exec(
      "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
      "VALUES('f1','artist','x')");
  // The search tables are created here because the store opens without them. The meta table maps
  // an entity to a rowid, and the same rowid (5 for "t-own") finds its text row.
  exec("CREATE TABLE orvane_entity_search_meta(entity_id TEXT PRIMARY KEY)");
  exec("CREATE TABLE orvane_entity_search_fts(body TEXT)");
  exec("INSERT INTO orvane_entity_search_meta(rowid,entity_id) VALUES(5,'t-own'),(6,'t-real')");
  exec("INSERT INTO orvane_entity_search_fts(rowid,body) VALUES(5,'own'),(6,'real')");

  const MusicAdmissionRepairReport r = reject("f1", "ffprobe", "broken header");
  // Two links go, to "t-own" and to "t-real", although the second track survives. "r1" counts once
  // even though both its ends are deleted, which gives two relationships. Only one removed track
  // had a search entry.
  EXPECT_EQ(r, (MusicAdmissionRepairReport{.filesRejected = 1,
                                           .linksRemoved = 2,
                                           .provisionalTracksRemoved = 2,
                                           .relationshipsRemoved = 2,
                                           .searchIndexRowsRemoved = 1}));
  EXPECT_EQ(status("f1"), "error");
  EXPECT_EQ(entities("t-own") + entities("t-suffix"), 0);
  EXPECT_EQ(entities("t-real") + entities("t-shared") + entities("artist"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities WHERE file_id='f1'"), 0);
  // The links of "f2" to "t-real" and "t-shared" are untouched; losing them would orphan tracks
  // that another file still uses.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities WHERE file_id='f2'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationship_attrs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE subject_type='entity'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorites"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_file_album_sources"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvane_entity_search_fts"), 1);
  EXPECT_EQ(text("SELECT text_value FROM observations WHERE subject_id='f1' AND key='status' "
                 "AND source='ffprobe'"),
            "corrupt_file");
  EXPECT_EQ(text("SELECT text_value FROM observations WHERE subject_id='f1' AND key='detail'"),
            "broken header");
}

// The file id must match in full: the name is either exactly "file:f1" or continues with a slash,
// as in "file:f1/x". "file:f10" merely starts with the same letters and must survive.
TEST_F(Rejection, PrefixOfAnotherFileClaimsOnlyItsOwnTracks) {
  addFile("f1");
  addFile("f10");
  addFile("a_c");
  addFile("abc");
  addTrack("t10", "file:f10");
  addTrack("t1x", "file:f1/x");
  // As a LIKE pattern, "a_c" would also match "abc", so this track would vanish if the id were put
  // into a pattern unescaped.
  addTrack("tabc", "file:abc");
  const auto r = reject("f1");
  EXPECT_EQ(r.provisionalTracksRemoved, 1);
  EXPECT_EQ(entities("t10"), 1);
  EXPECT_EQ(entities("t1x"), 0);
  // "_" in an identifier is no wildcard.
  EXPECT_EQ(reject("a_c").provisionalTracksRemoved, 0);
  EXPECT_EQ(entities("tabc"), 1);
}

// The report counts effects, not calls, so repeating a rejection must not inflate the numbers a
// caller adds up.
TEST_F(Rejection, RepeatedAndEmptyRejections) {
  addFile("f1", 1000, "2024-05-01T10:20:30Z", "music", "error");
  addFile("v1", 1000, "2024-05-01T10:20:30Z", "films");
  // Already "error" with nothing to remove: not counted.
  EXPECT_EQ(reject("f1", "ffprobe", "first"), MusicAdmissionRepairReport{});
  // An empty detail does not erase the one stored earlier by the same source.
  EXPECT_EQ(reject("f1", "ffprobe"), MusicAdmissionRepairReport{});
  EXPECT_EQ(text("SELECT text_value FROM observations WHERE subject_id='f1' AND key='detail'"),
            "first");
  // Another source adds its own rows; a blank source falls back to the namespace.
  (void)reject("f1", "");
  // The count is one, not two: with no detail given, only the status row is written for the new
  // source.
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE subject_id='f1' AND "
                  "source='local.validation'"),
            1);
  // Already "error" but with a provisional track: counted once.
  addTrack("t1", "file:f1");
  // Removing the leftover track is enough to count the file again, although its status does not
  // change.
  EXPECT_EQ(reject("f1"), (MusicAdmissionRepairReport{.filesRejected = 1,
                                                      .provisionalTracksRemoved = 1}));

  // An unknown file and a film file both give an empty report without an error, and the film file
  // keeps its status.
  EXPECT_EQ(reject("nope"), MusicAdmissionRepairReport{});
  EXPECT_EQ(reject("v1"), MusicAdmissionRepairReport{});
  EXPECT_EQ(validationRows("v1"), 0);
  EXPECT_EQ(status("v1"), "scanned");
}

// The search tables are optional, so removal must work with none of them, with two, and with the
// trigram table as well. The tables from the first pass are still there in the second.
TEST_F(Rejection, SearchRowsGoWhicheverSearchTablesExist) {
  for (bool withTrigram : {false, true}) {
    SCOPED_TRACE(withTrigram);
    const std::string file = withTrigram ? "fb" : "fa";
    addFile(file);
    addTrack("t" + file, "file:" + file);
    if (!withTrigram) {
      EXPECT_EQ(reject(file).searchIndexRowsRemoved, 0);  // no search tables at all
      exec("CREATE TABLE orvane_entity_search_meta(entity_id TEXT PRIMARY KEY)");
      exec("CREATE TABLE orvane_entity_search_fts(body TEXT)");
      // The rejection just above already deleted this track, so it is added again to give the next
      // one something to remove.
      addTrack("t" + file, "file:" + file);
    } else {
      exec("CREATE TABLE orvane_entity_search_trigram(body TEXT)");
      exec("INSERT INTO orvane_entity_search_trigram(rowid,body) VALUES(1,'x')");
    }
    // Rowid 1 can be used in both passes because the first leaves these tables empty.
    exec("INSERT INTO orvane_entity_search_meta(rowid,entity_id) VALUES(1,?)", {"t" + file});
    exec("INSERT INTO orvane_entity_search_fts(rowid,body) VALUES(1,'x')");
    // The count is per entity, not per table: in the second pass three rows go, one from each
    // table, and the report still says 1.
    EXPECT_EQ(reject(file).searchIndexRowsRemoved, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orvane_entity_search_meta"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orvane_entity_search_fts"), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvane_entity_search_trigram"), 0);
}

TEST_F(Admission, DeadLetterFailsTheRunningJobAndRejectsItsFile) {
  addFile("f1");
  addFile("f2");
  addTrack("t1", "file:f1");
  link("f1", "t1");
  addJob("j1", request("f1"));
  addJob("j2", request("f2"), "pending");

  // Unlike the guarded writes, giving up on a job that is not running is no error. It returns an
  // empty report and leaves both job and file alone.
  auto none = admission().DeadLetterMusicMetadataJob(bg(), "j2", "f2", base::Error::New("boom"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, MusicAdmissionRepairReport{});
  EXPECT_EQ(text("SELECT status FROM metadata_queue WHERE id='j2'"), "pending");
  EXPECT_EQ(status("f2"), "scanned");

  const std::string longText(1500, 'x');
  // The text is trimmed before it is cut to 1000 characters. Cutting first would keep the two
  // leading spaces and only 998 of the "x".
  auto r = admission().DeadLetterMusicMetadataJob(bg(), "j1", "f1",
                                                  base::Error::New("  " + longText + " "));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (MusicAdmissionRepairReport{.filesRejected = 1,
                                            .linksRemoved = 1,
                                            .provisionalTracksRemoved = 1}));
  EXPECT_EQ(text("SELECT status FROM metadata_queue WHERE id='j1'"), "failed");
  // The helper returns no value for a null column and for a missing row alike; the status check
  // above proves that the row is there.
  EXPECT_EQ(text("SELECT locked_at FROM metadata_queue WHERE id='j1'"), std::nullopt);
  EXPECT_EQ(text("SELECT last_error FROM metadata_queue WHERE id='j1'"), longText.substr(0, 1000));
  // The job's last error and the file's detail hold the same shortened text, the latter under the
  // metadata source.
  EXPECT_EQ(text("SELECT text_value FROM observations WHERE subject_id='f1' AND key='detail' "
                 "AND source='local.metadata'"),
            longText.substr(0, 1000));
  EXPECT_EQ(text("SELECT text_value FROM observations WHERE subject_id='f1' AND key='status'"),
            "metadata_dead_letter");
}

TEST_F(Admission, ScanRejectionsThroughTheStoreAndTheScanWriter) {
  addFile("f1", 0);
  addFile("f2", 0);
  addTrack("t1", "file:f1");
  addTrack("t2", "file:f2");
  // This entry point takes no source, and the rows it writes are marked as coming from the scan.
  ASSERT_FALSE(store_->catalog().RejectMusicFile(bg(), "f1", "corrupt_file",
                                                 "audio file is empty (0 bytes)"));
  EXPECT_EQ(status("f1"), "error");
  EXPECT_EQ(text("SELECT source FROM observations WHERE subject_id='f1' AND key='status'"),
            "local.scan");
  // Only "t2" is left: rejecting "f1" removed its provisional track by this route too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 1);

  {
    // The inner scope ends the first writer's life before the second one begins.
    auto w = store_->scanWriters().BeginScanWrite(bg());
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_FALSE((*w)->RejectMusicFile(bg(), "f2", "corrupt_file", "empty"));
    ASSERT_FALSE((*w)->Rollback());
  }
  EXPECT_EQ(status("f2"), "scanned");  // rolled back with the scan
  auto w = store_->scanWriters().BeginScanWrite(bg());
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->RejectMusicFile(bg(), "f2", "corrupt_file", "empty"));
  ASSERT_FALSE((*w)->Commit(bg()));
  EXPECT_EQ(status("f2"), "error");
  // The removal of the track was committed together with the status, as both go through the scan's
  // own write.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);
}

TEST_F(Admission, ZeroByteRepairRejectsEmptyFilesOnce) {
  addFile("z1", 0);                                           // scanned: selected
  addFile("z2", 0, "2024-05-01T10:20:30Z", "music", "error");  // clean error: left out
  addFile("z3", 0, "2024-05-01T10:20:30Z", "music", "error");  // owns an unlinked track
  addFile("z4", 0, "2024-05-01T10:20:30Z", "films");           // not music
  addFile("n1", 10);                                          // not empty
  addTrack("t3", "file:z3/1");
  // Two files count: "z1" for its status and "z3" for the unlinked track it still owns, which
  // gives the one removed track.
  auto r = admission().RepairMusicZeroByteAdmissions(bg());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (MusicAdmissionRepairReport{.filesRejected = 2, .provisionalTracksRemoved = 1}));
  EXPECT_EQ(status("z1"), "error");
  EXPECT_EQ(validationRows("z2"), 0);
  EXPECT_EQ(status("z4"), "scanned");
  EXPECT_EQ(status("n1"), "scanned");
  EXPECT_EQ(text("SELECT text_value FROM observations WHERE subject_id='z1' AND key='detail' "
                 "AND source='local.validation'"),
            "repaired from persisted zero-byte file metadata");
  // Both repaired files are now "error" with no track left, which is the state that leaves a file
  // out, so a second run finds nothing.
  auto again = admission().RepairMusicZeroByteAdmissions(bg());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, MusicAdmissionRepairReport{});

  // A new empty file gives the cancelled run something it would otherwise reject. The unchanged
  // status shows that it stopped without writing.
  addFile("z5", 0);
  auto cancelled = base::WithCancel(bg());
  cancelled.cancel();
  EXPECT_FALSE(admission().RepairMusicZeroByteAdmissions(cancelled.ctx));
  EXPECT_EQ(status("z5"), "scanned");
}

}  // namespace
}  // namespace orvane::graph
