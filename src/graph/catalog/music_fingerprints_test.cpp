// Cheap music fingerprints against a real catalogue: the tag read that feeds
// them, the guarded write, the collision lookup and the full-hash request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/catalog/music_admission_test_fixture.h"

namespace orvane::graph {
namespace {

using Fingerprints = MusicAdmissionFixture;

// Exercises the fingerprint reads and writes through the MusicAdmission methods, and in the last
// test through the Tx functions inside one transaction. Files and jobs come from the fixture's
// helpers, while tags, streams and some fingerprints are inserted by plain SQL to build states the
// guarded write would refuse. The results are checked both in the returned values and in the
// stored rows and requests.
const std::string kAlgo = "music-head-tail-tags-v1";
// Already lower case and 64 digits long, so it equals what the write stores for the padded and
// upper-case forms used below.
const std::string kFp = std::string(64, 'c');

TEST_F(Fingerprints, MetadataTakesTheNewestNormalisedTagsAndTheFirstDuration) {
  addFile("f1");
  addFile("f2");
  // Every row is tied to f1, which leaves f2 without tags for the empty case at the end.
  auto tag = [&](const std::string& id, const std::string& container, const std::string& key,
                 std::optional<std::string> textValue, std::optional<double> num) {
    exec(
        "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,value_num,"
        "source_file_id) VALUES(?,'file','f1',?,?,?,?,'f1')",
        {id, container, key, textValue, num});
  };
  tag("m1", "tag.normalized", "title", "Old", std::nullopt);
  // Inserted after m1, so it has the higher rowid and wins; the spaces around it must be trimmed
  // away.
  tag("m2", "tag.normalized", "title", "  New Title ", std::nullopt);
  // A container other than 'tag.normalized' is not read, so the album must stay empty.
  tag("m3", "tag.raw", "album", "Raw Album", std::nullopt);
  tag("m4", "tag.normalized", "disc", std::nullopt, 2.9);
  // The latest track row has no number: the older one's does not count.
  tag("m4b", "tag.normalized", "track", std::nullopt, 4);
  tag("m5", "tag.normalized", "track", "seven", std::nullopt);
  tag("m6", "tag.normalized", "album_artist", "Band", std::nullopt);
  // s3 has the best source and the lowest index but a duration of 0, which the query filters out.
  // Of the other two, s2 wins by its source although s1 has the lower index, giving 2000.
  exec(
      "INSERT INTO file_streams(id,file_id,stream_index,stream_type,duration_ms,source) VALUES"
      "('s1','f1',0,'audio',1000,'taglib'),('s2','f1',1,'audio',2000,'ffprobe'),"
      "('s3','f1',0,'audio',0,'ffprobe')");
  auto meta = admission().MusicFingerprintMetadataForFile(bg(), "f1");
  ASSERT_TRUE(meta) << meta.error().message();
  // The fields not named here keep their defaults, so the comparison also proves that the raw
  // album and the hidden track number did not get through.
  EXPECT_EQ(*meta, (core::MusicFingerprintMetadata{
                       .title = "New Title", .albumArtist = "Band", .disc = 2, .durationMs = 2000}));
  // No tags and no streams give a successful, all-default result and not an error.
  auto empty = admission().MusicFingerprintMetadataForFile(bg(), "f2");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, core::MusicFingerprintMetadata{});
}

TEST_F(Fingerprints, StoringValidatesAndFollowsTheRequestsRevision) {
  addFile("f1");
  auto req = request("f1");
  req.computeContentFingerprint = true;
  addJob("j1", req);
  struct Bad {
    std::string algo, fp;
  };
  // One case for each check: 62 digits are too few, a blank algorithm is empty after trimming, and
  // the last has the right length but ends in a character that is not a hex digit.
  for (const auto& b : std::vector<Bad>{{kAlgo, std::string(62, 'c')},
                                        {" ", kFp},
                                        {kAlgo, std::string(63, 'c') + "z"}}) {
    SCOPED_TRACE(b.fp);
    EXPECT_TRUE(
        base::Is(admission().SetMusicFileFingerprintForMetadataJob(bg(), "j1", "f1", b.algo, b.fp),
                 kErrInvalidMusicFingerprint));
  }
  // An Error converts to false on success, so ASSERT_FALSE means that the write went through.
  ASSERT_FALSE(admission().SetMusicFileFingerprintForMetadataJob(
      bg(), "j1", "f1", kAlgo, " " + std::string(64, 'C') + " "));
  EXPECT_EQ(text("SELECT fingerprint FROM music_file_fingerprints WHERE file_id='f1'"), kFp);
  EXPECT_EQ(text("SELECT modified_at FROM music_file_fingerprints WHERE file_id='f1'"),
            "2024-05-01T10:20:30Z");
  // Storing the fingerprint also answers the job's request for one, so the flag must be off now.
  EXPECT_FALSE(storedRequest("j1").computeContentFingerprint);

  // After the file changed nothing is written.
  addFile("f2", 5000);
  addJob("j2", [&] {
    auto r = request("f2");
    r.computeContentFingerprint = true;
    return r;
  }());
  EXPECT_TRUE(base::Is(admission().SetMusicFileFingerprintForMetadataJob(bg(), "j2", "f2", kAlgo,
                                                                         kFp),
                       kErrMusicFileRevisionChanged));
  // The refusal comes before the flag is cleared, so the job can still ask for a fingerprint
  // later.
  EXPECT_TRUE(storedRequest("j2").computeContentFingerprint);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_file_fingerprints WHERE file_id='f2'"), 0);
}

TEST_F(Fingerprints, CollisionCandidatesArePresentUnchangedMusicFiles) {
  // Writes the row directly, without a job or a revision check, so that a fingerprint can be
  // stored for a size the file does not have.
  auto fingerprint = [&](const std::string& file, int64_t size = 1000,
                         std::optional<std::string> at = "2024-05-01T10:20:30Z") {
    exec(
        "INSERT INTO music_file_fingerprints(file_id,algorithm,size,modified_at,fingerprint,"
        "updated_at) VALUES(?,?,?,?,?,'x')",
        {file, kAlgo, size, at, kFp});
  };
  addFile("self");
  addFile("b-ok");
  addFile("a-ok", 0, std::nullopt);
  // A NULL size must match the stored 0 through COALESCE, and the NULL time must match the stored
  // NULL through IS.
  exec("UPDATE files SET size=NULL, content_hash='h' WHERE id='a-ok'");
  addFile("missing", 1000, "2024-05-01T10:20:30Z", "music", "missing");
  addFile("error", 1000, "2024-05-01T10:20:30Z", "music", "error");
  addFile("ignored", 1000, "2024-05-01T10:20:30Z", "music", "scanned", "/m/@eaDir/x.flac");
  // The file has 2000 bytes and its fingerprint row keeps the default of 1000, so the fingerprint
  // is out of date.
  addFile("changed", 2000);
  addFile("film", 1000, "2024-05-01T10:20:30Z", "films");
  for (const std::string f : {"self", "b-ok", "missing", "error", "ignored", "changed", "film"}) {
    fingerprint(f);
  }
  fingerprint("a-ok", 0, std::nullopt);
  // The leading space and the upper-case digits must be normalised before the comparison, or
  // nothing would be found.
  auto got = admission().MusicFingerprintCollisionCandidates(bg(), "self", " " + kAlgo,
                                                             std::string(64, 'C'));
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> ids;
  for (const auto& f : *got) ids.push_back(f.id);
  // The a-ok fingerprint was inserted last but comes first, because the result is ordered by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"a-ok", "b-ok"}));
  EXPECT_EQ((*got)[0].contentHash, "h");
  EXPECT_FALSE((*got)[0].modifiedAt);
  ASSERT_TRUE((*got)[1].modifiedAt);
  EXPECT_EQ((*got)[1].libraryId, "music");

  // Both rows get the same text, so the join still matches and the bad time reaches the parser.
  // Changing only one of them would just drop the file from the result.
  exec("UPDATE files SET modified_at='yesterday' WHERE id='b-ok'");
  exec("UPDATE music_file_fingerprints SET modified_at='yesterday' WHERE file_id='b-ok'");
  EXPECT_FALSE(admission().MusicFingerprintCollisionCandidates(bg(), "self", kAlgo, kFp));
}

TEST_F(Fingerprints, FullHashRequestNeedsTheUnchangedFile) {
  addFile("f1");
  addFile("f2", 3000);
  addJob("j1", request("f1"));
  addJob("j2", request("f2"));
  ASSERT_FALSE(admission().RequestMusicContentHashForMetadataJob(bg(), "j1", "f1"));
  EXPECT_TRUE(storedRequest("j1").computeContentHash);
  EXPECT_TRUE(base::Is(admission().RequestMusicContentHashForMetadataJob(bg(), "j2", "f2"),
                       kErrMusicFileRevisionChanged));
  // The revision check fails before the request is saved, so the stored flag is untouched.
  EXPECT_FALSE(storedRequest("j2").computeContentHash);
}

// The transaction forms read and write inside the caller's transaction:
// tags it has just stored feed the fingerprint metadata, a fingerprint it
// has just stored is a collision candidate, and its rollback takes back
// every write.
TEST_F(Fingerprints, TransactionFormsWorkInTheCallersTransaction) {
  addFile("f1");
  addFile("f2");
  auto req = request("f1");
  req.computeContentFingerprint = true;
  addJob("j1", req);
  addJob("j2", request("f2"));
  const base::Error undo = base::Error::New("undo");
  core::MusicFingerprintMetadata seen, committedMeta;
  std::optional<std::string> stored;
  std::vector<std::string> others;
  // The callback's error makes RunExclusiveWriteTx roll back and is handed back to the caller,
  // which is how the test ends the transaction on purpose.
  base::Error err = store_->RunExclusiveWriteTx(bg(), [&](base::sqlite::Tx& tx) -> base::Error {
    auto tag = tx.Exec(bg(),
                       "INSERT INTO media_tags(id,subject_type,subject_id,container,key,"
                       "value_text,source_file_id) VALUES('m1','file','f1','tag.normalized',"
                       "'title','Song','f1')");
    if (!tag) return tag.error();
    auto meta = musicFingerprintMetadataForFileTx(bg(), tx, "f1");
    if (!meta) return meta.error();
    seen = *meta;
    // Read through the store's DB while the transaction is still open: the new title must not be
    // visible there, in contrast to the read through tx just before.
    auto outside = admission().MusicFingerprintMetadataForFile(bg(), "f1");
    if (!outside) return outside.error();
    committedMeta = *outside;
    // Both files get the same fingerprint, so f2 becomes the one candidate for f1, which is itself
    // left out.
    for (const std::string f : {"f2", "f1"}) {
      if (base::Error e = setMusicFileFingerprintForMetadataJobTx(bg(), tx, f == "f1" ? "j1" : "j2",
                                                                  f, kAlgo, kFp)) {
        return e;
      }
    }
    auto fp = storedMusicFileFingerprintTx(bg(), tx, "f1", kAlgo);
    if (!fp) return fp.error();
    stored = *fp;
    auto candidates = musicFingerprintCollisionCandidatesTx(bg(), tx, "f1", kAlgo, kFp);
    if (!candidates) return candidates.error();
    for (const auto& f : *candidates) others.push_back(f.id);
    // Changes the same stored request that the fingerprint write has already updated, so the
    // rollback has two changes to j1 to undo.
    if (base::Error e = requestMusicContentHashForMetadataJobTx(bg(), tx, "j1", "f1")) return e;
    return undo;
  });
  EXPECT_TRUE(base::Is(err, undo)) << err.message();
  EXPECT_EQ(seen.title, "Song");
  EXPECT_EQ(committedMeta.title, "");
  EXPECT_EQ(stored, kFp);
  EXPECT_EQ(others, std::vector<std::string>{"f2"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_file_fingerprints"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags"), 0);
  // Both flags are back at their values from before the transaction: the fingerprint is still
  // wanted and no full hash is requested.
  EXPECT_TRUE(storedRequest("j1").computeContentFingerprint);
  EXPECT_FALSE(storedRequest("j1").computeContentHash);
}

}  // namespace
}  // namespace orvane::graph
