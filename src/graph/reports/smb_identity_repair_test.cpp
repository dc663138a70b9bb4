// The SMB file identity repair: rows naming one share file under composed
// and decomposed locators become one keeper with the links, entities and
// evidence of the others; lone rows are rewritten into NFC; the marker makes
// a second run a no-op.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/reads_test_fixture.h"
#include "graph/reports/reports.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using ::testing::ElementsAre;

// "Café Crème.flac" composed, decomposed, and half decomposed (also not NFC).
const std::string kNFC = "smb://nas/music/Caf\u00e9 Cr\u00e8me.flac";
// In UTF-8 a composed é is the two bytes C3 A9, while e followed by U+0301 is the three bytes 65
// CC 81. A plain comparison therefore sees kNFC and kNFD as two locators, although both display
// alike.
const std::string kNFD = "smb://nas/music/Cafe\u0301 Cre\u0300me.flac";
const std::string kMixed = "smb://nas/music/Caf\u00e9 Cre\u0300me.flac";

class SMBIdentityRepairTest : public ReadsFixture {
 protected:
  // An empty path stores the locator in both columns, so a test can check that the two are
  // rewritten together. Passing a path gives the row one that differs from its uri.
  void smbFile(const std::string& id, const std::string& uri, const std::string& status = "scanned",
               const std::string& path = "") {
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
        "VALUES(?,'lib1',?,?,100,'flac',?)",
        {id, uri, path.empty() ? uri : path, status});
  }
  // A failed repair is reported with EXPECT because the ASSERT macros need a function returning
  // void. The stats are returned even then, so later checks may fail as well.
  SMBFileIdentityRepairStats repair() {
    auto res = store().reports().RepairCanonicalSMBFileIdentities(ctx());
    EXPECT_FALSE(res.err) << res.err.message();
    return res.stats;
  }
};

// Both rows have the same status, so fb is kept for its composed locator, although fa was inserted
// first and has the smaller id. The keeper is already in NFC, hence no uriUpdates.
TEST_F(SMBIdentityRepairTest, FoldsComposedAndDecomposedRowsOnceWithLinksAndEvidence) {
  entity("t1", "music.track", "Cafe");
  smbFile("fa", kNFD);
  smbFile("fb", kNFC);
  link("fa", "t1");
  link("fb", "t1");
  // Evidence only the removed row has moves; where both have it the
  // keeper's stays.
  exec(
      "INSERT INTO music_file_fingerprints(file_id,algorithm,size,fingerprint,updated_at) "
      "VALUES('fa','head',100,'fp-a','2024')");
  // Peaks clash per resolution. At 100 both files have a row and the keeper's wb1 stays; at 200
  // only fa has one, so wa2 moves to fb.
  exec(
      "INSERT INTO waveform_peaks(id,file_id,entity_id,resolution,channels,format,"
      "analyzer_version) VALUES('wa1','fa','t1',100,2,'f32',''),('wa2','fa','t1',200,2,'f32',''),"
      "('wb1','fb','t1',100,1,'f32','')");
  // Both tags have the same container and key but different values, so ma must vanish with fa
  // instead of joining or replacing mb.
  exec(
      "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,"
      "source_file_id) VALUES('ma','file','fa','tag','title','A','fa'),"
      "('mb','file','fb','tag','title','B','fb')");
  // An observation names its file through subject_type and subject_id, not a file_id column, so
  // the repair has to repoint it separately.
  exec(
      "INSERT INTO observations(id,subject_type,subject_id,namespace,key,text_value,created_at) "
      "VALUES('oa','file','fa','local.audio','codec','flac','2024')");

  const SMBFileIdentityRepairStats s = repair();
  EXPECT_EQ(s.collisionGroups, 1);
  EXPECT_EQ(s.redundantFileRows, 1);
  // Both files link to the same t1, which leaves no second entity to merge.
  EXPECT_EQ(s.entityMerges, 0);
  EXPECT_EQ(s.uriUpdates, 0);
  EXPECT_FALSE(s.alreadyCurrent);

  EXPECT_THAT(rows("SELECT id,uri,path FROM files"), ElementsAre("fb|" + kNFC + "|" + kNFC));
  EXPECT_THAT(rows("SELECT file_id,entity_id FROM file_entities"), ElementsAre("fb|t1"));
  EXPECT_EQ(one("SELECT file_id,fingerprint FROM music_file_fingerprints"), "fb|fp-a");
  EXPECT_THAT(rows("SELECT id,file_id,resolution FROM waveform_peaks ORDER BY resolution"),
              ElementsAre("wb1|fb|100", "wa2|fb|200"));
  EXPECT_THAT(rows("SELECT id FROM media_tags"), ElementsAre("mb"));
  EXPECT_EQ(one("SELECT subject_id FROM observations WHERE id='oa'"), "fb");
  EXPECT_EQ(one("SELECT value FROM meta WHERE key='smb_file_identity_nfc_v2'"), "done");

  // A decomposed row written afterwards is not touched: the repair ran.
  smbFile("fc", kNFD);
  // Without the marker, fc and fb would form a new collision group, as they name the same file.
  // Zero groups and an unchanged uri show that the second run stopped early.
  const SMBFileIdentityRepairStats again = repair();
  EXPECT_TRUE(again.alreadyCurrent);
  EXPECT_EQ(again.collisionGroups, 0);
  EXPECT_EQ(one("SELECT uri FROM files WHERE id='fc'"), kNFD);
}

// f1 is kept, being both matched and composed. Each file has one link in the role track, to
// different entities, so tr is merged into tk: its label fills the gap in tk's attributes and the
// album's relationship is redirected.
TEST_F(SMBIdentityRepairTest, MergesTheRemovedRowsTrackIntoTheKeepersTrack) {
  entity("tk", "music.track", "Kept");
  entity("tr", "music.track", "Removed");
  exec(R"(UPDATE entities SET attrs='{"label":"L"}' WHERE id='tr')");
  entity("al", "music.album", "Album");
  rel("al", "tr", "music.has_track");
  smbFile("f1", kNFC, "matched");
  smbFile("f2", kNFD, "scanned");
  link("f1", "tk", "track");
  link("f2", "tr", "track");
  // A second link pair that only the removed row has is copied over.
  entity("ar", "music.artist", "Artist");
  link("f2", "ar", "artist");

  const SMBFileIdentityRepairStats s = repair();
  EXPECT_EQ(s.entityMerges, 1);
  // Only the artist link counts as copied. The track link of f2 ends in the merge and leaves f1
  // with a single track link.
  EXPECT_EQ(s.linksCopied, 1);
  EXPECT_EQ(s.ambiguousLinkGroups, 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE id='tr'"), "0");
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.label') FROM entities WHERE id='tk'"), "L");
  EXPECT_EQ(one("SELECT to_entity_id FROM relationships WHERE from_entity_id='al'"), "tk");
  EXPECT_THAT(rows("SELECT file_id,entity_id,role FROM file_entities ORDER BY entity_id"),
              ElementsAre("f1|ar|artist", "f1|tk|track"));
}

TEST_F(SMBIdentityRepairTest, ChoosesTheKeeperByStatusThenCanonicalLocatorThenID) {
  struct Row {
    std::string id, uri, status;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::string keeper;
    // This is 1 when the chosen keeper itself has to be rewritten into NFC and 0 when it already
    // is.
    int64_t uriUpdates;
  };
  // In the second case the status " Scanned " must rank equal to "scanned" despite its spaces and
  // capital; otherwise b1 would win and need a rewrite. In the last case the unknown status of d3
  // still beats missing and error, even though d1 has the canonical locator.
  const std::vector<Case> cases = {
      {"matched beats canonical pending",
       {{"a1", kNFC, "pending"}, {"a2", kNFD, "matched"}},
       "a2",
       1},
      {"equal ranks: the canonical locator",
       {{"b1", kNFD, "scanned"}, {"b2", kNFC, " Scanned "}},
       "b2",
       0},
      {"both non-canonical: the smaller id",
       {{"c2", kNFD, "scanned"}, {"c1", kMixed, "scanned"}},
       "c1",
       1},
      {"missing and error rank lowest",
       {{"d1", kNFC, "missing"}, {"d2", kNFD, "error"}, {"d3", kMixed, "whatever"}},
       "d3",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM files");
    // The marker left by the previous case would make the next repair return at once with zero
    // counts.
    exec("DELETE FROM meta WHERE key='smb_file_identity_nfc_v2'");
    for (const Row& r : c.rows) smbFile(r.id, r.uri, r.status);
    const SMBFileIdentityRepairStats s = repair();
    // The size is cast before the subtraction to compare signed values: three rows leave two
    // redundant ones.
    EXPECT_EQ(s.redundantFileRows, static_cast<int64_t>(c.rows.size()) - 1);
    EXPECT_EQ(s.uriUpdates, c.uriUpdates);
    EXPECT_THAT(rows("SELECT id,uri,path FROM files"),
                ElementsAre(c.keeper + "|" + kNFC + "|" + kNFC));
  }
}

TEST_F(SMBIdentityRepairTest, RewritesLoneRowsAndNeverGroupsByLetterCase) {
  smbFile("u1", "smb://nas/Music/a.flac");
  smbFile("u2", "smb://nas/music/a.flac");
  // The uppercase scheme is recognised as SMB yet kept as written. The path differs from the uri,
  // so it stays decomposed while the uri is composed.
  smbFile("u3", "SMB://nas/x/Cafe\u0301.flac", "scanned", "/local/Cafe\u0301.flac");
  addFile("local");  // a file:// row is never touched
  const SMBFileIdentityRepairStats s = repair();
  EXPECT_EQ(s.collisionGroups, 0);
  EXPECT_EQ(s.redundantFileRows, 0);
  EXPECT_EQ(s.uriUpdates, 1);
  EXPECT_THAT(rows("SELECT id,uri,path FROM files ORDER BY id"),
              ElementsAre("local|file:///m/local.flac|/m/local.flac",
                          "u1|smb://nas/Music/a.flac|smb://nas/Music/a.flac",
                          "u2|smb://nas/music/a.flac|smb://nas/music/a.flac",
                          "u3|SMB://nas/x/Caf\u00e9.flac|/local/Cafe\u0301.flac"));
}

TEST_F(SMBIdentityRepairTest, CatalogueWithoutSMBFilesOnlySetsTheMarker) {
  addFile("local");
  const SMBFileIdentityRepairStats s = repair();
  EXPECT_EQ(s.collisionGroups + s.redundantFileRows + s.uriUpdates + s.entityMerges +
                s.linksCopied + s.ambiguousLinkGroups,
            0);
  // The marker is set even when there was nothing to repair, so later runs can skip the work here
  // too.
  EXPECT_EQ(one("SELECT value FROM meta WHERE key='smb_file_identity_nfc_v2'"), "done");
}

}  // namespace
}  // namespace orvane::graph
