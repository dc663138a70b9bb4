// File rows and file links written through the store: locator forms, the
// lookup order of a file upsert, the content-hash keep rule, the linked-file
// lookup, links, album sources and link removal by entity type.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "core/sink.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using ::testing::ElementsAre;

// Parses a literal such as 2024-05-01T10:20:30Z. The result is dereferenced without a check, so
// pass only text that is valid RFC 3339.
base::Time at(const std::string& text) { return *base::ParseRFC3339(text); }

// The expected text differs from the input only in composition: e followed by U+0301 becomes the
// single character U+00E9. Scheme and path keep their letter case.
TEST(FileStoredForms, LocatorNormalisationTouchesOnlySMB) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The first three rows show that the scheme is recognised in any letter case but written back as
  // it came. The last three are near misses that must come back byte for byte: a plain path, a
  // locator with a leading space, and "smb:/", which is shorter than the full prefix.
  const std::vector<Case> cases = {
      {"smb://nas/Muzik/Cafe\u0301.flac", "smb://nas/Muzik/Caf\u00e9.flac"},
      {"SMB://NAS/Cafe\u0301", "SMB://NAS/Caf\u00e9"},
      {"sMb://nas/Cafe\u0301", "sMb://nas/Caf\u00e9"},
      {"smb://nas/Caf\u00e9", "smb://nas/Caf\u00e9"},
      {"file:///m/Cafe\u0301", "file:///m/Cafe\u0301"},
      {"/m/Cafe\u0301", "/m/Cafe\u0301"},
      {" smb://nas/Cafe\u0301", " smb://nas/Cafe\u0301"},
      {"smb:/", "smb:/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalStoredFileLocator(c.in), c.want);
  }
}

TEST(FileStoredForms, ModificationTimeIsUTCWholeSeconds) {
  EXPECT_EQ(fileModifiedAtValue(std::nullopt), std::nullopt);
  // The fraction is cut off, not rounded: .999999999 stays in second 30. The next case also shifts
  // the zone, so 12:20:30.5 at +02:00 becomes 10:20:30Z.
  EXPECT_EQ(fileModifiedAtValue(at("2024-05-01T10:20:30.999999999Z")), "2024-05-01T10:20:30Z");
  EXPECT_EQ(fileModifiedAtValue(at("2024-05-01T12:20:30.5+02:00")), "2024-05-01T10:20:30Z");
}

TEST(FileStoredForms, ContentHashKeepRule) {
  // The stored fields are optional because the columns may be NULL. An empty incoming hash means
  // the record brings none, and only then do size and time decide whether the stored hash
  // survives.
  struct Case {
    std::string name;
    std::optional<int64_t> storedSize;
    std::optional<std::string> storedModifiedAt;
    std::optional<std::string> storedHash;
    int64_t size;
    std::optional<std::string> modifiedAt;
    std::string hash;
    std::string want;
  };
  const std::string mod = "2024-05-01T10:20:30Z";
  // An empty want means the hash is cleared. With size 10 on both sides, 10:20:30 stored and
  // 10:20:30.75 incoming fall in the same second, so " DEF2 " is kept as "def2"; 10:20:31 is
  // another second and clears it. Times are compared as instants, so 12:20:30+02:00 equals
  // 10:20:30Z. A time on one side only clears the hash, while no time on either side keeps it.
  const std::vector<Case> cases = {
      {"incoming hash wins", 10, mod, "old", 99, std::nullopt, " ABC1 ", "abc1"},
      {"same size and second keep", 10, mod, " DEF2 ", 10, "2024-05-01T10:20:30.75Z", "", "def2"},
      {"same instant at an offset", 10, "2024-05-01T12:20:30+02:00", "def", 10, mod, "", "def"},
      {"changed size clears", 10, mod, "def", 11, mod, "", ""},
      {"no stored size clears", std::nullopt, mod, "def", 10, mod, "", ""},
      {"changed second clears", 10, mod, "def", 10, "2024-05-01T10:20:31Z", "", ""},
      {"unparsable stored time clears", 10, "yesterday", "def", 10, mod, "", ""},
      {"no stored time clears", 10, std::nullopt, "def", 10, mod, "", ""},
      {"no times on either side keep", 10, std::nullopt, "def", 10, std::nullopt, "", "def"},
      {"blank stored time counts as none", 10, " ", "def", 10, std::nullopt, "", "def"},
      {"incoming without time clears a timed row", 10, mod, "def", 10, std::nullopt, "", ""},
      {"blank stored hash", 10, mod, "  ", 10, mod, "", ""},
      {"no stored hash", 10, mod, std::nullopt, 10, mod, " ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::File in;
    in.size = c.size;
    // The time is set only when the case has one, so that nullopt reaches the rule as a file
    // without a modification time.
    if (c.modifiedAt) in.modifiedAt = at(*c.modifiedAt);
    in.contentHash = c.hash;
    EXPECT_EQ(contentHashForFileUpsert(c.storedSize, c.storedModifiedAt, c.storedHash, in), c.want);
  }
}

class FilesTest : public BrowseIndexFixture {
 protected:
  void SetUp() override {
    BrowseIndexFixture::SetUp();
    // Every update of a file row is logged, to tell "written" from "left".
    exec("CREATE TABLE test_file_updates(id TEXT)");
    exec(
        "CREATE TRIGGER test_file_updates_au AFTER UPDATE ON files "
        "BEGIN INSERT INTO test_file_updates VALUES(NEW.id); END");
  }

  // Builds a record with fixed size, time and type, so that two calls differ only in locator, path
  // and library. Hash and scan status are left at their defaults; tests that depend on them set
  // them afterwards.
  static core::File rec(const std::string& uri, const std::string& path = "",
                        const std::string& library = "lib1") {
    core::File f;
    f.libraryId = library;
    f.uri = uri;
    f.path = path;
    f.size = 100;
    f.modifiedAt = at("2024-05-01T10:20:30Z");
    f.extension = "flac";
    f.detectedType = "audio/flac";
    return f;
  }

  // Returns the id of the row that was inserted or matched. On failure it records a test failure
  // and returns an empty string, so the test goes on and later comparisons may fail as well.
  std::string upsert(const core::File& f) {
    auto id = store().catalog().UpsertFile(f);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // library|uri|path|size|modified_at|content_hash|scan_status
  std::string stored(const std::string& id) {
    return one(
        "SELECT library_id, uri, path, size, modified_at, content_hash, scan_status "
        "FROM files WHERE id=?",
        {id});
  }
  // Counts every UPDATE on files since SetUp, including those a test runs itself through exec.
  // Inserts are not counted.
  int64_t updates() { return std::stoll(one("SELECT COUNT(*) FROM test_file_updates")); }
};

// Composition must not split one SMB file into two rows, whichever form arrives first. Other
// schemes are matched byte for byte.
TEST_F(FilesTest, SMBLocatorsAreStoredAndMatchedInNFC) {
  const std::string id = upsert(rec("smb://nas/m/Cafe\u0301.flac", "smb://nas/m/Cafe\u0301.flac"));
  EXPECT_EQ(stored(id),
            "lib1|smb://nas/m/Caf\u00e9.flac|smb://nas/m/Caf\u00e9.flac|100|"
            "2024-05-01T10:20:30Z||scanned");
  // The record now carries the composed form and no path, so only the uri can lead back to the
  // first row.
  EXPECT_EQ(upsert(rec("smb://nas/m/Caf\u00e9.flac")), id);

  const std::string capital = upsert(rec("SMB://nas/m/Cafe\u0301.flac"));
  EXPECT_EQ(upsert(rec("SMB://nas/m/Caf\u00e9.flac")), capital);
  EXPECT_NE(capital, id);  // letter case is kept, so this is another file
  EXPECT_NE(upsert(rec("smb://nas/m/CAF\u00c9.flac")), id);

  // For a file locator the two forms name two different files, so the second upsert must insert a
  // new row.
  const std::string nfd = upsert(rec("file:///m/Cafe\u0301.flac"));
  EXPECT_NE(upsert(rec("file:///m/Caf\u00e9.flac")), nfd);
  // The five rows are the lower-case smb file, the SMB one, the one with a capital accented
  // letter, and the two file locators. The repeated upserts added none.
  EXPECT_EQ(one("SELECT COUNT(*) FROM files"), "5");
}

// Getting the same id back does not prove that the row was left alone, so the test also reads the
// update log. The incoming "ABC" is compared in its stored form "abc"; without that, the second
// upsert would look like a change.
TEST_F(FilesTest, UnchangedFileIsNotWritten) {
  core::File f = rec("file:///m/a.flac", "/m/a.flac");
  f.contentHash = "ABC";
  const std::string id = upsert(f);
  EXPECT_EQ(upsert(f), id);
  f.contentHash = "";  // same size and second: the stored hash stays
  EXPECT_EQ(upsert(f), id);
  EXPECT_EQ(updates(), 0);
  EXPECT_EQ(stored(id), "lib1|file:///m/a.flac|/m/a.flac|100|2024-05-01T10:20:30Z|abc|scanned");
}

TEST_F(FilesTest, UpdatesApplyTheStoredForms) {
  core::File f = rec("file:///m/a.flac", "/m/a.flac");
  f.contentHash = "abc";
  const std::string id = upsert(f);

  // Without a modification time the stored time stays, but the hash goes.
  core::File noTime = f;
  // Both fields must be blank here: an incoming hash would win over the keep rule, and the missing
  // time is what makes the rule clear the stored hash.
  noTime.contentHash = "";
  noTime.modifiedAt.reset();
  upsert(noTime);
  EXPECT_EQ(stored(id), "lib1|file:///m/a.flac|/m/a.flac|100|2024-05-01T10:20:30Z||scanned");

  // A file marked missing becomes scanned again; a changed size clears the
  // hash unless the record brings one.
  exec("UPDATE files SET scan_status='missing', content_hash='abc' WHERE id=?", {id});
  // The copy comes from f, so its time equals the stored one and size 200 against 100 is the only
  // reason for the hash to go.
  core::File bigger = f;
  bigger.size = 200;
  bigger.contentHash = "";
  upsert(bigger);
  EXPECT_EQ(stored(id), "lib1|file:///m/a.flac|/m/a.flac|200|2024-05-01T10:20:30Z||scanned");
  bigger.contentHash = " FFF ";
  // A status given in the record is stored as it is; the earlier upserts left it unset and got
  // "scanned".
  bigger.scanStatus = "pending";
  upsert(bigger);
  EXPECT_EQ(stored(id), "lib1|file:///m/a.flac|/m/a.flac|200|2024-05-01T10:20:30Z|fff|pending");
}

TEST_F(FilesTest, LookupOrderAndDuplicateCleanup) {
  // A uri match in another library updates that row and keeps its library.
  const std::string other = upsert(rec("file:///m/x.flac", "/m/x.flac", "lib2"));
  // The path and the library differ from the stored row, so only the uri can match. The path is
  // updated, but the row stays in lib2.
  EXPECT_EQ(upsert(rec("file:///m/x.flac", "/m/x2.flac", "lib1")), other);
  EXPECT_EQ(stored(other), "lib2|file:///m/x.flac|/m/x2.flac|100|2024-05-01T10:20:30Z||scanned");

  // Three rows of lib1 share a path; the linked one is preferred over the
  // smaller ids, and the unlinked ones go. A row of lib2 with the path stays.
  entity("t1", "music.track", "T1");
  // The rows are inserted directly because upserts with the same library and path would fold into
  // one row. Their uris differ from the one used below, so the lookup has to go on to the path.
  for (const char* id : {"p1", "p2", "p3"}) {
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,scan_status) "
        "VALUES(?, 'lib1', ?, '/m/same.flac', 1, 'scanned')",
        {id, std::string("file:///old/") + id});
  }
  exec(
      "INSERT INTO files(id,library_id,uri,path,size,scan_status) "
      "VALUES('q1', 'lib2', 'file:///lib2/same', '/m/same.flac', 1, 'scanned')");
  // The link goes to the middle id, so neither the smallest nor the largest id gives the right
  // answer by chance.
  link("p2", "t1");
  // The surviving row p2 takes over the new uri, while p1 and p3 are deleted in the same call. Row
  // q1 shows that the cleanup stays within the library of the record.
  EXPECT_EQ(upsert(rec("file:///new/same.flac", "/m/same.flac")), "p2");
  EXPECT_THAT(rows("SELECT id || ':' || uri FROM files WHERE path='/m/same.flac' ORDER BY id"),
              ElementsAre("p2:file:///new/same.flac", "q1:file:///lib2/same"));

  // Without links the smallest id wins; a blank path looks up by uri only.
  for (const char* id : {"r2", "r1"}) {
    // The larger id is inserted first, so that insertion order and id order give different
    // winners.
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,scan_status) "
        "VALUES(?, 'lib1', ?, '/m/r.flac', 1, 'scanned')",
        {id, std::string("file:///old/") + id});
  }
  // Neither row is linked, so r1 wins by id and r2 is removed as a duplicate.
  EXPECT_EQ(upsert(rec("file:///new/r.flac", "/m/r.flac")), "r1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM files WHERE path='/m/r.flac'"), "1");
  // Two spaces count as no path for the lookup, yet they are stored unchanged.
  const std::string blank = upsert(rec("file:///new/blank.flac", "  "));
  EXPECT_NE(blank, "");
  EXPECT_EQ(one("SELECT path FROM files WHERE id=?", {blank}), "  ");
}

// A path that is not UTF-8 is stored with U+FFFD, so every read that hands
// it on as JSON still reads it; two such paths may then read the same, so
// the uri alone tells such files apart. Both writers store it so.
TEST_F(FilesTest, PathsThatAreNotUTF8AreStoredLossilyAndFoundByURI) {
  // The bytes E9 and E8 are each invalid as UTF-8 in this position. Both become U+FFFD, so two
  // different paths end up as the same stored text.
  const std::string latin1 = "/m/Caf\xE9.flac";
  const std::string other = "/m/Caf\xE8.flac";
  const std::string lossy = "/m/Caf\uFFFD.flac";
  // Runs one upsert through either writer, so that both are held to the same expectations. The
  // scan writer commits before the helper returns, so the reads that follow check what was really
  // stored.
  auto writeWith = [&](bool scanWriter, const core::File& f) -> std::string {
    if (!scanWriter) return upsert(f);
    auto w = store().scanWriters().BeginScanWrite(ctx());
    EXPECT_TRUE(w) << w.error().message();
    if (!w) return "";
    auto id = (*w)->UpsertFile(f);
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_FALSE((*w)->Commit(ctx()));
    return id ? *id : "";
  };
  for (bool scanWriter : {false, true}) {
    SCOPED_TRACE(scanWriter ? "scan writer" : "store");
    // Each pass starts from an empty table; otherwise the second writer would match the rows of
    // the first and never show its own insert.
    exec("DELETE FROM files");
    const std::string a = writeWith(scanWriter, rec("file:///m/Caf%E9.flac", latin1));
    // At this point a row with the same stored path already exists in the library. A lookup by the
    // lossy path would merge the two files, so b must get its own id.
    const std::string b = writeWith(scanWriter, rec("file:///m/Caf%E8.flac", other));
    EXPECT_NE(a, b);
    EXPECT_EQ(stored(a),
              "lib1|file:///m/Caf%E9.flac|" + lossy + "|100|2024-05-01T10:20:30Z||scanned");
    EXPECT_EQ(stored(b),
              "lib1|file:///m/Caf%E8.flac|" + lossy + "|100|2024-05-01T10:20:30Z||scanned");
    EXPECT_EQ(writeWith(scanWriter, rec("file:///m/Caf%E9.flac", latin1)), a);
    EXPECT_EQ(writeWith(scanWriter, rec("file:///m/Caf%E8.flac", other)), b);
    EXPECT_EQ(one("SELECT COUNT(*) FROM files"), "2");
  }

  // The entity's detail reads its linked file.
  entity("t1", "music.track", "T1");
  // The loop left this file behind, written by the scan writer. The store's upsert finds that row
  // by its uri.
  const std::string a = upsert(rec("file:///m/Caf%E9.flac", latin1));
  link(a, "t1");
  auto detail = store().reads().EntityDetail(ctx(), "t1", "default");
  ASSERT_TRUE(detail) << detail.error().message();
  ASSERT_TRUE(detail->has_value());
  ASSERT_EQ((*detail)->files.size(), 1u);
  EXPECT_EQ((*detail)->files[0].path, lossy);
  ASSERT_TRUE((*detail)->file);
  EXPECT_EQ((*detail)->file->uri, "file:///m/Caf%E9.flac");
  // The uri matches nothing, so only the path could find the row. The file is linked, so a missing
  // link is not the reason for the empty answer.
  auto found = store().catalog().LinkedFileByURIOrPath(ctx(), "lib1", "file:///x", latin1);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_FALSE(*found);  // never by a path that is not UTF-8
}

// An answer needs a link and a status other than "error". The uri is tried before the path, and a
// fingerprint is handed on only when it still describes the stored file.
TEST_F(FilesTest, ExistingLinkedFile) {
  entity("t1", "music.track", "T1");
  // The uri of byURI and the path of byPath name the same location, so one request can match both
  // rows. The NULL columns also check that a sparse row can be read.
  exec(
      "INSERT INTO files(id,library_id,uri,path,size,modified_at,content_hash,extension,"
      "detected_type,scan_status) VALUES"
      "('byPath','lib1','file:///p','/m/a.flac',5,'2024-05-01T10:20:30Z',NULL,NULL,NULL,"
      "'scanned'),"
      "('byURI','lib1','file:///m/a.flac','/elsewhere',7,NULL,'h','flac','audio','scanned'),"
      "('unlinked','lib1','file:///u','/m/u.flac',1,NULL,NULL,NULL,NULL,'scanned'),"
      "('failed','lib1','file:///f','/m/f.flac',1,NULL,NULL,NULL,NULL,'error')");
  link("byPath", "t1");
  link("byURI", "t1");
  link("failed", "t1");
  // The fingerprint of byPath agrees with its file row in size 5 and in time. The one of byURI was
  // taken at size 8 while the file row says 7, so it is stale.
  exec(
      "INSERT INTO music_file_fingerprints(file_id,algorithm,size,modified_at,fingerprint,"
      "updated_at) VALUES('byPath','chroma',5,'2024-05-01T10:20:30Z','FP','x'),"
      "('byURI','chroma',8,NULL,'stale','x')");

  // An empty result means that no linked file was found. A query error is reported as a test
  // failure and then also comes back empty.
  auto find = [&](const std::string& uri, const std::string& path) {
    core::File f;
    f.libraryId = "lib1";
    f.uri = uri;
    f.path = path;
    auto r = store().catalog().ExistingLinkedFile(ctx(), f);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  };
  auto got = find("file:///m/a.flac", "/m/a.flac");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "byURI");             // the uri match comes before the path match
  EXPECT_EQ(got->contentFingerprint, "");  // the fingerprint is of another size
  EXPECT_FALSE(got->modifiedAt);

  got = find("file:///none", "/m/a.flac");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "byPath");
  EXPECT_EQ(got->size, 5);
  EXPECT_EQ(got->modifiedAt, at("2024-05-01T10:20:30Z"));
  EXPECT_EQ(got->contentFingerprint, "FP");
  EXPECT_EQ(got->scanStatus, "scanned");

  EXPECT_FALSE(find("file:///u", "/m/u.flac"));  // not linked
  EXPECT_FALSE(find("file:///f", "/m/f.flac"));  // status "error"
  // An empty path must not act as a search value; with an unknown uri nothing is left to match.
  EXPECT_FALSE(find("file:///none", ""));
}

TEST_F(FilesTest, LinksAndAlbumSources) {
  entity("album1", "music.album", "Album");
  entity("album2", "music.album", "Other");
  // Only t1 names an album. The albumId of t2 is blank and has to count as none.
  entity("t1", "music.track", "T1", R"({"albumId":"album1"})");
  entity("t2", "music.track", "T2", R"({"albumId":"  "})");
  entity("artist", "music.artist", "Artist");
  file("f1");
  file("f2");
  auto source = [&](const std::string& fileId) {
    return one("SELECT album_entity_id FROM music_file_album_sources WHERE file_id=?", {fileId});
  };

  // The link calls return an error value, so false means success. An artist, an album and a track
  // without an album come first, to show that linking them sets no album source.
  ASSERT_FALSE(store().catalog().LinkFileEntity("f1", "artist", ""));
  ASSERT_FALSE(store().catalog().LinkFileEntity("f1", "album2", "primary"));
  ASSERT_FALSE(store().catalog().LinkFileEntity("f1", "t2", ""));
  EXPECT_EQ(source("f1"), "<no row>");
  // Linking the track copies its albumId into the album source of the file. The repeated call must
  // succeed without adding a second link row.
  ASSERT_FALSE(store().catalog().LinkFileEntity("f1", "t1", ""));
  ASSERT_FALSE(store().catalog().LinkFileEntity("f1", "t1", ""));  // already there
  EXPECT_EQ(source("f1"), "album1");
  // The role goes through quote() so that an empty role, shown as '', can be told from NULL.
  EXPECT_THAT(rows("SELECT entity_id || ':' || quote(role) FROM file_entities WHERE "
                   "file_id='f1' ORDER BY entity_id"),
              ElementsAre("album2:'primary'", "artist:''", "t1:''", "t2:''"));

  // An explicit album replaces the source; other entity types write nothing.
  ASSERT_FALSE(store().catalog().SetMusicFileAlbumSource("f1", "album2"));
  EXPECT_EQ(source("f1"), "album2");
  // A track, an unknown entity and a blank file id are ignored without an error, so a caller
  // cannot tell from the result whether a source was written.
  EXPECT_FALSE(store().catalog().SetMusicFileAlbumSource("f2", "t1"));
  EXPECT_FALSE(store().catalog().SetMusicFileAlbumSource("f2", "missing"));
  EXPECT_FALSE(store().catalog().SetMusicFileAlbumSource(" ", "album1"));
  EXPECT_EQ(source("f2"), "<no row>");

  // Blank ends write nothing; an entity that does not exist is the
  // database's foreign-key error.
  EXPECT_FALSE(store().catalog().LinkFileEntity("", "t1", ""));
  EXPECT_FALSE(store().catalog().LinkFileEntity("f2", " ", ""));
  // Here true means that an error came back. The count below confirms that the failed link left no
  // row.
  EXPECT_TRUE(store().catalog().LinkFileEntity("f2", "ghost", ""));
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_entities WHERE file_id='f2'"), "0");
}

// Clearing is limited to one file and to the listed types. The link from f2 to m1 has a listed
// type but must survive, because it belongs to another file.
TEST_F(FilesTest, ClearFileEntityLinksByType) {
  entity("m1", "movies.movie", "M1");
  entity("m2", "movies.movie", "M2");
  entity("e1", "tv.episode", "E1");
  entity("album1", "music.album", "Album");
  file("f1");
  file("f2");
  link("f1", "m1");
  link("f1", "m2", "version");
  link("f1", "e1");
  link("f1", "album1");
  link("f2", "m1");
  ASSERT_FALSE(store().catalog().SetMusicFileAlbumSource("f1", "album1"));

  struct Case {
    std::string fileId;
    std::vector<std::string> types;
    int64_t want;
  };
  // The cases share one database and depend on their order. The first four remove nothing. The
  // fifth trims its input and counts the repeated type once, removing the links to m1, m2 and e1,
  // which makes 3. The last repeats part of that request and finds nothing left.
  const std::vector<Case> cases = {
      {"f1", {}, 0},
      {"f1", {" ", ""}, 0},
      {"  ", {"movies.movie"}, 0},
      {"f1", {"tv.show"}, 0},
      {" f1 ", {" movies.movie", "movies.movie", "tv.episode "}, 3},
      {"f1", {"movies.movie"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileId + " " + testing::PrintToString(c.types));
    auto n = store().catalog().ClearFileEntityLinksByType(ctx(), c.fileId, c.types);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }
  EXPECT_THAT(rows("SELECT file_id || ':' || entity_id FROM file_entities ORDER BY 1"),
              ElementsAre("f1:album1", "f2:m1"));
  // The album type was never listed, and clearing other links must leave the album source in place
  // too.
  EXPECT_EQ(one("SELECT album_entity_id FROM music_file_album_sources WHERE file_id='f1'"),
            "album1");
}

// An entity is listed when at least one live file of the library links to it. Entity b has two
// such files but appears once.
TEST_F(FilesTest, FileBackedEntityIDsPage) {
  entity("b", "music.track", "B");
  entity("a", "music.track", "A");
  entity("gone", "music.track", "Gone");
  entity("broken", "music.track", "Broken");
  entity("other", "movies.movie", "Other");
  file("f1");
  file("f2");
  // The next three files are the ones that must not count for lib1: one is missing, one belongs to
  // lib2 and one has status "error".
  file("f3", "missing");
  file("f4", "scanned", "lib2");
  file("f5", "error");
  link("f1", "b");
  link("f2", "b", "version");
  link("f2", "a");
  link("f3", "gone");
  link("f4", "other");
  link("f5", "broken");
  link("f1", "broken");  // also on a live file: still backed
  struct Case {
    std::string after;
    int64_t limit;
    std::vector<std::string> want;
  };
  // Limits of 0, -1 and 10001 must all still return the three ids. The cursor is exclusive: after
  // "b" with limit 2 only "broken" remains, and after the last id the page is empty. The cursor
  // need not be an existing id; "0" simply sorts before "a".
  const std::vector<Case> cases = {
      {"", 0, {"a", "b", "broken"}},
      {"", -1, {"a", "b", "broken"}},
      {"", 10001, {"a", "b", "broken"}},
      {"", 2, {"a", "b"}},
      {"b", 2, {"broken"}},
      {"a", 10, {"b", "broken"}},
      {"broken", 10, {}},
      {"0", 1, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after + "/" + std::to_string(c.limit));
    auto got = store().catalog().FileBackedEntityIDsPage(ctx(), "lib1", c.after, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(FilesTest, StoreOffersTheSinkOperations) {
  // The optional operations are looked up by dynamic_cast from the plain sink, so dropping a base
  // class from the catalog would still compile here and show up only as a null pointer.
  core::ScanSink& sink = store().catalog();
  EXPECT_NE(dynamic_cast<core::ExistingLinkedFileSink*>(&sink), nullptr);
  EXPECT_NE(dynamic_cast<core::EntityForFileRoleSink*>(&sink), nullptr);
  EXPECT_NE(dynamic_cast<core::UpsertEntityForFileRoleSink*>(&sink), nullptr);
  EXPECT_NE(dynamic_cast<core::ClearScanRelationshipsForEntitySink*>(&sink), nullptr);
  EXPECT_NE(dynamic_cast<core::MusicFileAlbumSourceSink*>(&sink), nullptr);
  EXPECT_NE(dynamic_cast<core::ClearFileEntityLinksByTypeSink*>(&sink), nullptr);
  // These two must stay absent: the test fixes which operations the store does not offer as well
  // as those it does.
  EXPECT_EQ(dynamic_cast<core::MarkScanFailureSink*>(&sink), nullptr);
  EXPECT_EQ(dynamic_cast<core::MarkScanIncompleteSink*>(&sink), nullptr);

  auto* reject = dynamic_cast<core::RejectMusicFileSink*>(&sink);
  ASSERT_NE(reject, nullptr);
  file("f1");
  // A rejection does two things: it sets the file row to "error" and records a status observation
  // under the source "local.scan". Both are checked, as either could be lost alone.
  EXPECT_FALSE(reject->RejectMusicFile(ctx(), "f1", "invalid", "bad header"));
  EXPECT_EQ(one("SELECT scan_status FROM files WHERE id='f1'"), "error");
  EXPECT_EQ(one("SELECT source FROM observations WHERE subject_id='f1' AND key='status'"),
            "local.scan");
}

}  // namespace
}  // namespace orvane::graph
