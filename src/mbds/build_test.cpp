/*
 * Checks the build from written archives to the installed index file, and its parts on their own.
 * MbBuildTest writes a small set of archives for each test, runs buildFromFiles and reads the
 * result back with SQL, through the index status and from the captured log. MbReleaseWriterTest
 * drives releaseBatchWriter row by row and watches its commits from a second connection. The
 * remaining tests call ensureLookupIndexes and ingestEntity directly on small databases. A
 * base::Error is true when it holds an error, so ASSERT_FALSE on a call means that it succeeded.
 */
#include "mbds/build.h"

#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dumpingest/testing/index_testing.h"
#include "mbds/schema.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "mbds/testing/index_fixture.h"

namespace orvane::mbds {
namespace {

namespace fs = std::filesystem;
namespace sq = base::sqlite;
using dumpingest::testing::ExpectUnchangedAfterFailure;
using dumpingest::testing::LogCapture;
using dumpingest::testing::QueryRows;
using dumpingest::testing::ScratchDir;
using dumpingest::testing::WriteFile;

// Each test starts with the small set's archives in its own scratch directory and no index. Tests
// that change an archive or add a version file do so under dumps(), where buildFromFiles reads
// them through the paths of files().
class MbBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(testing::WriteDumps(dumps(), testing::SmallSet())); }

  std::string dumps() const { return dir_.file("musicbrainz"); }
  std::string indexPath() const { return dir_.file("musicbrainz.db"); }
  std::string archive(std::string_view entity) const { return dumps() + "/" + archiveName(entity); }
  // Only maps names to paths and does not look at the disk. Leaving an entity out of the list is
  // how a test makes its archive absent.
  FileSet files(std::vector<std::string_view> entities = {"artist", "label", "release-group",
                                                          "release"}) const {
    FileSet set;
    for (std::string_view e : entities) set[std::string(e)] = archive(e);
    return set;
  }
  BuildOptions options() const {
    BuildOptions opts;
    // More than one worker, so the builds here run with parallel parsers. The queries that expect
    // several rows therefore sort them instead of relying on the order of insertion.
    opts.workers = 3;
    opts.tools = testing::SystemTools();
    return opts;
  }

  ScratchDir dir_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(MbBuildTest, BuildsTheIndexFromTheFourArchives) {
  // The line feed is not part of the version: the status and the meta row below hold the bare
  // text.
  WriteFile(dumps() + "/VERSION", "20240601-001001\n");
  dumpingest::RefIndex index(indexPath(), mbIndexSpec());
  // Set up before the build, since the log lines checked at the end are written while it runs.
  LogCapture logs;
  ASSERT_FALSE(buildFromFiles(ctx_, index, files(), options()));

  // The new index is built beside the installed one and swapped in, so a finished build leaves no
  // temporary file.
  EXPECT_FALSE(fs::exists(indexPath() + ".tmp"));
  const dumpingest::Status st = index.GetStatus();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.schema, "6");
  EXPECT_EQ(st.sourceVersion, "20240601-001001");
  EXPECT_EQ(st.ingested, (std::vector<std::string>{"artist", "label", "release-group", "release"}));
  EXPECT_EQ(st.rowCounts, testing::SmallSetCounts());

  // QueryRows joins the columns of a row with "|". Robyn has only the first four of nine columns
  // filled, which leaves five bars at the end.
  EXPECT_EQ(
      QueryRows(indexPath(),
                "SELECT mbid, name, norm, sort_name, type, area, begin_date, end_date, genres "
                "FROM artists ORDER BY mbid"),
      (std::vector<std::string>{"a1|R\u00f6yksopp|royksopp|R\u00f6yksopp|Group|Norway|1992||"
                                "electronic",
                                "a2|Robyn|robyn|Robyn|||||"}));
  // The alias that keys like the artist's own name gives no row; a sort
  // name that differs gives a row of its own.
  EXPECT_EQ(QueryRows(indexPath(),
                      "SELECT norm, artist_mbid, name, locale, primary_alias, type "
                      "FROM artist_aliases ORDER BY norm"),
            (std::vector<std::string>{"carlsson robin|a2|Carlsson, Robin|sv|0|Legal name",
                                      "duo royksopp|a1|Duo, R\u00f6yksopp|en|1|",
                                      "robin carlsson|a2|Robin Carlsson|sv|0|Legal name",
                                      "royksopp duo|a1|R\u00f6yksopp Duo|en|1|"}));
  // SELECT * also pins the number and order of the table's columns, which the values of the insert
  // have to match.
  EXPECT_EQ(QueryRows(indexPath(), "SELECT * FROM labels"),
            std::vector<std::string>{"l1|Wall of Sound|wall of sound|United Kingdom|"
                                     "Original Production"});
  // first_year is the year of first_release_date, whether that is a full date (2001-09-03 gives
  // 2001) or a year alone (2010 gives 2010). The norm of a joint credit drops the "&": "robyn
  // royksopp".
  EXPECT_EQ(QueryRows(indexPath(),
                      "SELECT mbid, title, norm, artist, artist_norm, first_year, "
                      "first_release_date, primary_type FROM release_groups ORDER BY mbid"),
            (std::vector<std::string>{
                "g1|Melody A.M.|melody a m|R\u00f6yksopp|royksopp|2001|2001-09-03|Album",
                "g2|Body Talk|body talk|Robyn & R\u00f6yksopp|robyn royksopp|2010|2010|Album"}));
  // r2 is a sparse release: the artist, country, label and catalogue number stay empty and its
  // count is 0, yet the row goes in.
  EXPECT_EQ(QueryRows(indexPath(), "SELECT * FROM releases ORDER BY mbid"),
            (std::vector<std::string>{
                "r1|g1|Melody A.M.|melody a m|R\u00f6yksopp|royksopp|2001|GB|12|Wall of "
                "Sound|WALLCD027",
                "r2|g2|Body Talk|body talk|||2010||0||"}));
  // The lowest and highest positions together with the count show that the ten tracks are numbered
  // 1 to 10 without a gap at either end, all on disc 1.
  EXPECT_EQ(QueryRows(indexPath(),
                      "SELECT COUNT(*), MIN(pos), MAX(pos), MIN(disc), MAX(disc) FROM tracks "
                      "WHERE release_mbid = 'r1'"),
            std::vector<std::string>{"10|1|10|1|1"});
  // Eight indexes, the aliases' one among them, because a full build creates the table
  // artist_aliases. An index added to the schema has to be added here too.
  EXPECT_EQ(
      QueryRows(indexPath(),
                "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_mb_%' "
                "ORDER BY name"),
      (std::vector<std::string>{"idx_mb_artist_aliases_norm", "idx_mb_artists_norm_best",
                                "idx_mb_labels_norm", "idx_mb_releases_norm_score",
                                "idx_mb_releases_rg", "idx_mb_rg_artist", "idx_mb_rg_norm_score",
                                "idx_mb_tracks_release"}));
  // Reads the meta rows from the file itself, where the status above went through RefIndex.
  EXPECT_EQ(QueryRows(indexPath(),
                      "SELECT k, v FROM meta WHERE k IN ('schema', 'source_version', 'ingested') "
                      "ORDER BY k"),
            (std::vector<std::string>{"ingested|artist,label,release-group,release", "schema|6",
                                      "source_version|20240601-001001"}));

  // The artist archive is read twice, once for artists and once for aliases, and both passes
  // refuse the same number of lines. The release archive has none to refuse, so its line must be
  // absent altogether.
  EXPECT_TRUE(logs.Has("mbds: artist \u2014 skipped 2 unparseable lines"));
  EXPECT_TRUE(logs.Has("mbds: artist aliases \u2014 skipped 2 unparseable lines"));
  EXPECT_TRUE(logs.Has("mbds: label \u2014 skipped 1 unparseable lines"));
  EXPECT_FALSE(logs.Has("mbds: release \u2014 skipped"));
  // The writer counts the rows it was given, the repeated line's too.
  EXPECT_TRUE(logs.Has("mbds: artist aliases: ingested 6 rows"));
  // Releases and tracks are counted apart: 2 and 10, though the writer handled 12 rows in one
  // batch.
  EXPECT_TRUE(logs.Has("mbds: release: ingested 2 rows"));
  EXPECT_TRUE(logs.Has("mbds: tracks: ingested 10 rows"));
  // Stops before the duration, which differs from run to run.
  EXPECT_TRUE(logs.Has("mbds: index built (artist,label,release-group,release) in "));
  EXPECT_FALSE(logs.Has("not present"));
}

TEST_F(MbBuildTest, OnlyTheArtistArchive) {
  dumpingest::RefIndex index(indexPath(), mbIndexSpec());
  LogCapture logs;
  ASSERT_FALSE(buildFromFiles(ctx_, index, files({"artist"}), options()));
  const dumpingest::Status st = index.GetStatus();
  EXPECT_TRUE(st.ready);
  EXPECT_EQ(st.ingested, std::vector<std::string>{"artist"});
  // The tables of the absent entities exist all the same and count 0, because the whole schema is
  // created whatever is ingested.
  EXPECT_EQ(st.rowCounts, (std::map<std::string, int64_t>{{"artists", 2},
                                                          {"artist_aliases", 4},
                                                          {"labels", 0},
                                                          {"release_groups", 0},
                                                          {"releases", 0},
                                                          {"tracks", 0}}));
  for (const char* entity : {"label", "release-group", "release"}) {
    // Count and not Has: buildFromFiles walks the entities twice, and only the pass that ingests
    // may log a missing one.
    EXPECT_EQ(logs.Count(fmt::format(
                  "mbds: {} dump not present \u2014 skipping (index degrades gracefully)", entity)),
              1)
        << entity;
  }
  EXPECT_TRUE(logs.Has("mbds: index built (artist) in "));
}

TEST_F(MbBuildTest, NothingIngestedKeepsTheInstalledIndex) {
  dumpingest::RefIndex index(indexPath(), mbIndexSpec());
  // A first build gives the failing one something to preserve.
  ASSERT_FALSE(buildFromFiles(ctx_, index, files({"artist"}), options()));
  const dumpingest::Status before = index.GetStatus();
  // With no file at all each entity is skipped, and the error comes from the check after the loop.
  base::Error err = buildFromFiles(ctx_, index, FileSet{}, options());
  EXPECT_EQ(err.message(), "musicbrainz: nothing ingested");
  ExpectUnchangedAfterFailure(indexPath(), index.GetStatus(), before);
  // Asks the file as well as the status: the two artists of the first build must still be
  // readable.
  EXPECT_EQ(QueryRows(indexPath(), "SELECT COUNT(*) FROM artists"), std::vector<std::string>{"2"});
}

// The cases run in order on the same directory and index, so each one starts from the version
// files the one before left behind. A new case has to write or remove all the version files it
// depends on.
TEST_F(MbBuildTest, SourceVersionOfTheFirstArchiveThatHasOne) {
  // 2024-03-05T23:59:00Z, a date apart from the other archives' times.
  constexpr time_t kArtistTime = 1709683140;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"VERSION names it", [&] { WriteFile(dumps() + "/VERSION", "  v-7 \n\n"); }, "v-7"},
      {"without VERSION, the artist archive's date",
       [&] {
         fs::remove(dumps() + "/VERSION");
         // The first value is the access time and the second the modification time; both are set
         // alike.
         const struct timeval times[2] = {{kArtistTime, 0}, {kArtistTime, 0}};
         ASSERT_EQ(::utimes(archive("artist").c_str(), times), 0);
       },
       "20240305-local"},
      {"an empty VERSION gives none to any archive", [&] { WriteFile(dumps() + "/VERSION", ""); },
       ""},
      {"an empty VERSION, then the release-group archive's own version",
       [&] {
         // The empty VERSION yields no version for artist and label, so buildFromFiles goes on
         // asking until the release-group archive answers with its own ".version" file, "rg-2".
         WriteFile(dumps() + "/VERSION", "");
         WriteFile(archive("release-group") + ".version", "rg-2\n");
       },
       "rg-2"},
  };
  dumpingest::RefIndex index(indexPath(), mbIndexSpec());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT that fails inside arrange leaves only that lambda; the loop body goes on, and the
    // test is still marked as failed.
    c.arrange();
    ASSERT_FALSE(buildFromFiles(ctx_, index, files(), options()));
    EXPECT_EQ(index.GetStatus().sourceVersion, c.want);
    // One row is expected in each case, so the key is written even when the version is empty.
    EXPECT_EQ(QueryRows(indexPath(), "SELECT v FROM meta WHERE k = 'source_version'"),
              std::vector<std::string>{c.want});
  }
}

TEST_F(MbBuildTest, ReadsTheArchivesThroughTarAlone) {
  BuildOptions opts = options();
  // Without an xz program the archives have to be unpacked by tar itself, which must give the same
  // row counts as the usual way.
  opts.tools.xz.clear();
  // The test means nothing on a machine without tar, so it stops here in that case.
  ASSERT_FALSE(opts.tools.tar.empty());
  dumpingest::RefIndex index(indexPath(), mbIndexSpec());
  ASSERT_FALSE(buildFromFiles(ctx_, index, files(), opts));
  EXPECT_EQ(index.GetStatus().rowCounts, testing::SmallSetCounts());
}

TEST_F(MbBuildTest, BadArchivesFailTheBuildNamingTheirEntity) {
  dumpingest::RefIndex index(indexPath(), mbIndexSpec());
  // Installs a good index first; each case below must fail and leave exactly this one in place.
  ASSERT_FALSE(buildFromFiles(ctx_, index, files(), options()));
  const dumpingest::Status before = index.GetStatus();

  // A maximum every line of the small set fits, with its line feed.
  size_t maxLine = 0;
  for (const auto& [entity, lines] : testing::SmallSet()) {
    // The 2 covers the line feed and one spare byte, so that only the long line written by its own
    // case exceeds the limit.
    for (const std::string& line : lines) maxLine = std::max(maxLine, line.size() + 2);
  }
  // Guards the case itself: if the small set gained a line as long as this one, the limit would no
  // longer refuse the long line.
  ASSERT_LT(maxLine, testing::ReleaseLine("r9", "g1", "Long", 40, 40).size());

  struct Case {
    std::string name;
    std::function<void(BuildOptions&)> arrange;
    std::string prefix;  // the error begins with it
    std::string holds;   // and holds this
  };
  // Damages the archive in place. The loop writes all the archives again before each case, so the
  // damage does not reach the next one.
  auto damage = [&](std::string_view entity, testing::Damage how) {
    ASSERT_FALSE(testing::DamageArchive(archive(entity), "mbdump/" + std::string(entity), how));
  };
  const std::vector<Case> cases = {
      {"the release tar cut inside its member",
       [&](BuildOptions&) { damage("release", testing::Damage::kCutInsideMember); },
       "release: ", "archive cut inside"},
      {"a corrupt tar header of the release member",
       [&](BuildOptions&) { damage("release", testing::Damage::kCorruptHeader); },
       "release: ", "corrupt header"},
      {"a flipped byte in the release xz",
       [&](BuildOptions&) { damage("release", testing::Damage::kFlippedXzByte); }, "release: ", ""},
      {"a release line longer than the maximum",
       [&](BuildOptions& opts) {
         // Replaces the default of 128 MiB by the limit worked out above, which makes a line with
         // 40 tracks too long without writing a huge archive.
         opts.maxLine = maxLine;
         ASSERT_FALSE(testing::WriteArchive(dumps(), "release",
                                            {testing::ReleaseLine("r9", "g1", "Long", 40, 40)}));
       },
       "release: ", fmt::format("token longer than {} bytes", maxLine)},
      {"a release archive without its member",
       [&](BuildOptions&) {
         // The archive is intact and holds the usual lines, but under another member name, so the
         // failure comes from looking up mbdump/release.
         ASSERT_FALSE(testing::WriteArchive(dumps(), "release", testing::SmallSet().at("release"),
                                            {.memberName = "mbdump/other"}));
       },
       "release: ", "no mbdump/release entry"},
      {"the label archive after the artist archive went in",
       [&](BuildOptions&) { damage("label", testing::Damage::kCutInsideMember); },
       "label: ", "archive cut inside"},
      {"no program to read the archives with", [&](BuildOptions& opts) { opts.tools = {}; },
       "artist: ", "mbds: need xz or an xz-capable tar on PATH to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores what the previous case damaged or replaced.
    ASSERT_FALSE(testing::WriteDumps(dumps(), testing::SmallSet()));
    BuildOptions opts = options();
    c.arrange(opts);
    base::Error err = buildFromFiles(ctx_, index, files(), opts);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.prefix)) << err.message();
    // An empty string is found at position 0 of any message, so the case with the flipped byte
    // checks only the prefix, leaving the wording to the program that reads the archive.
    EXPECT_NE(err.message().find(c.holds), std::string::npos) << err.message();
    ExpectUnchangedAfterFailure(indexPath(), index.GetStatus(), before);
    // Most cases fail at the release archive, after artists, labels and release groups went into
    // the new database. The ten tracks of the installed index show that none of this replaced it.
    EXPECT_EQ(QueryRows(indexPath(), "SELECT COUNT(*) FROM tracks"),
              std::vector<std::string>{"10"});
  }
}

// A fresh database with the tables of a build, its connection set up as a
// build's would be, and a second connection that reads what it committed.
class MbReleaseWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sq::ConnOptions opts;
    opts.filename = dir_.file("releases.db");
    opts.pragmas = {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF"};
    // Counts the commits on this connection, so the tests can tell how many batches were written.
    opts.onCommit = [this] { ++commits_; };
    auto db = sq::Conn::Open(opts);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_FALSE(db_->ExecScript(ctx_, kCreateTablesSQL));
    // Creating the tables may have counted too; from here on the number belongs to the writer.
    commits_ = 0;
  }

  // Releases and tracks another connection sees.
  int64_t committedRows() {
    // QueryRows opens the file by its path and not through db_, so rows of a transaction still
    // open on db_ are not in the sum.
    const std::vector<std::string> rows =
        QueryRows(dir_.file("releases.db"),
                  "SELECT (SELECT COUNT(*) FROM releases) + (SELECT COUNT(*) FROM tracks)");
    // No row gives -1, which no test expects, so a failed query is not taken for an empty table.
    return rows.empty() ? -1 : std::stoll(rows.front());
  }

  // The kind comes first, then the 11 values of the insert in their order. The integers are
  // spelled as int64_t because Row is a vector of variants and the writer looks for exactly that
  // type in the kind.
  static dumpingest::Row releaseRow(const std::string& id) {
    return {int64_t{kReleaseRow}, id,   "g1",          "Title", "title", "A", "a",
            int64_t{2001},        "GB", int64_t{3000}, "L",     "C1"};
  }
  // A kind and 6 values: release, disc, position, title, length and recording.
  static dumpingest::Row trackRow(const std::string& release, int64_t pos) {
    return {int64_t{kTrackRow}, release, int64_t{1}, pos, "T", int64_t{1000}, "rec"};
  }

  ScratchDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<sq::Conn> db_;
  int commits_ = 0;
};

TEST_F(MbReleaseWriterTest, CommitsAfterThe5000thRowInsideARelease) {
  auto writer = newReleaseBatchWriter(ctx_, *db_);
  ASSERT_TRUE(writer) << writer.error().message();
  LogCapture logs;
  // Two releases of 3000 tracks: row 5000 is a track in the middle of the
  // second release.
  std::vector<dumpingest::Row> rows;
  // Index 0 is release r1, 1 to 3000 are its tracks, 3001 is release r2 and 3002 to 6001 are its
  // tracks.
  for (const std::string id : {"r1", "r2"}) {
    rows.push_back(releaseRow(id));
    for (int64_t pos = 1; pos <= 3000; ++pos) rows.push_back(trackRow(id, pos));
  }
  // Index 4999 is the 5000th row: track 4999 - 3001 = 1998 of r2. This confirms that the batch
  // ends inside a release, as the test intends.
  ASSERT_EQ(std::get<int64_t>(rows[4999].front()), kTrackRow);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_FALSE((*writer)->Add(rows[i])) << i;
    // After 4999 rows nothing may be visible yet; the next row triggers the first commit from
    // within Add.
    if (i == 4998) {
      EXPECT_EQ(committedRows(), 0);
    }
    if (i == 4999) {
      EXPECT_EQ(committedRows(), 5000);
      EXPECT_EQ(commits_, 1);
    }
  }
  ASSERT_FALSE((*writer)->Close());
  // The second commit is the one in Close, with the 1002 rows left over: 6002 - 5000.
  EXPECT_EQ(commits_, 2);
  EXPECT_EQ(committedRows(), 6002);
  EXPECT_TRUE(logs.Has("mbds: release: ingested 2 rows"));
  EXPECT_TRUE(logs.Has("mbds: tracks: ingested 6000 rows"));
}

TEST_F(MbReleaseWriterTest, RefusesMalformedRows) {
  auto writer = newReleaseBatchWriter(ctx_, *db_);
  ASSERT_TRUE(writer) << writer.error().message();
  dumpingest::Row tooLong = trackRow("r1", 1);
  // Seven values after the kind, where the track insert takes six.
  tooLong.emplace_back("one value too many");
  struct Case {
    std::string name;
    dumpingest::Row row;
    std::string want;  // "": the database's own error
  };
  // The first three rows are refused by the writer's own checks before a statement is chosen; the
  // last gets as far as the database call, so only the presence of an error is checked.
  const std::vector<Case> cases = {
      {"no values", {}, "mbds: empty release row"},
      {"a text for the kind", {std::string("0"), "r1"}, "mbds: malformed release row kind string"},
      {"an unknown kind", {int64_t{7}, "r1"}, "mbds: unknown release row kind 7"},
      {"more values than the insert has columns", tooLong, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = (*writer)->Add(c.row);
    ASSERT_TRUE(err);
    if (!c.want.empty()) {
      EXPECT_EQ(err.message(), c.want);
    }
  }
  // A row is counted only after its insert went through, so four refusals leave the count at 0.
  EXPECT_EQ((*writer)->rows(), 0);
  // A refused row leaves the writer usable.
  ASSERT_FALSE((*writer)->Add(releaseRow("r1")));
  ASSERT_FALSE((*writer)->Close());
  // Only the good row is there: the refused ones left nothing in the batch that was committed.
  EXPECT_EQ(committedRows(), 1);
}

TEST_F(MbReleaseWriterTest, AbortRollsBackTheOpenBatch) {
  auto writer = newReleaseBatchWriter(ctx_, *db_);
  ASSERT_TRUE(writer) << writer.error().message();
  // The 5000th row commits the first batch and opens the next, so 5001 and 5002 are in an open
  // transaction when Abort is called.
  for (int64_t pos = 1; pos <= 5002; ++pos) ASSERT_FALSE((*writer)->Add(trackRow("r1", pos)));
  (*writer)->Abort();
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(committedRows(), 5000);
}

TEST_F(MbReleaseWriterTest, IngestsAReleaseArchiveIntoAFreshDatabase) {
  const std::string path = dir_.file("release.tar.xz");
  // Gives 1 + 3000 + 1 + 2999 = 6001 rows, enough for one full batch and a rest. The third line,
  // "{}", is valid JSON but no release, and the parser refuses it.
  ASSERT_FALSE(
      testing::WriteArchiveAt(path, "release",
                              {testing::ReleaseLine("r1", "g1", "One", 3000, 3000),
                               testing::ReleaseLine("r2", "g1", "Two", 3000, 2999), "{}"}));
  LogCapture logs;
  BuildOptions opts;
  opts.workers = 2;
  opts.tools = testing::SystemTools();
  ASSERT_FALSE(ingestReleases(ctx_, *db_, path, opts));
  // One commit after row 5000, one in Close for the other 1001.
  EXPECT_EQ(commits_, 2);
  // r2 keeps the 3000 its line declares though only 2999 tracks follow, so track_count comes from
  // the release and is not a count of the rows in tracks.
  EXPECT_EQ(QueryRows(dir_.file("releases.db"),
                      "SELECT mbid, track_count, (SELECT COUNT(*) FROM tracks "
                      "WHERE release_mbid = mbid) FROM releases ORDER BY mbid"),
            (std::vector<std::string>{"r1|3000|3000", "r2|3000|2999"}));
  EXPECT_TRUE(logs.Has("mbds: release \u2014 skipped 1 unparseable lines"));
  EXPECT_TRUE(logs.Has("mbds: tracks: ingested 5999 rows"));
}

// A database at path with the tables of a full build and no index.
base::Result<std::unique_ptr<sq::Conn>> tablesOnly(const std::string& path) {
  sq::ConnOptions opts;
  opts.filename = path;
  auto db = sq::Conn::Open(opts);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  if (db) EXPECT_FALSE((*db)->ExecScript(base::Context::Background(), kCreateTablesSQL));
  return db;
}

TEST(MbEnsureLookupIndexes, AliasIndexOnlyWithTheAliasTable) {
  for (bool aliases : {true, false}) {
    SCOPED_TRACE(aliases);
    ScratchDir dir;
    sq::ConnOptions opts;
    opts.filename = dir.file("i.db");
    auto db = tablesOnly(opts.filename);
    ASSERT_TRUE(db);
    const base::Context ctx = base::Context::Background();
    if (!aliases) {
      // Stands for a database without aliases, for which ensureLookupIndexes must succeed and
      // leave the alias index out.
      ASSERT_FALSE((*db)->ExecScript(ctx, "DROP TABLE artist_aliases"));
    }
    // The key indexes of earlier builds give way to the current ones.
    ASSERT_FALSE(
        (*db)->ExecScript(ctx,
                          "CREATE INDEX idx_mb_artists_norm ON artists(norm);"
                          "CREATE INDEX idx_mb_rg_norm ON release_groups(norm);"
                          "CREATE INDEX idx_mb_rg_norm_mbid ON release_groups(norm, mbid);"
                          "CREATE INDEX idx_mb_releases_norm ON releases(norm);"
                          "CREATE INDEX idx_mb_releases_norm_mbid ON releases(norm, mbid);"));
    ASSERT_FALSE(ensureLookupIndexes(ctx, **db));
    ASSERT_FALSE(ensureLookupIndexes(ctx, **db));  // a second run changes nothing
    EXPECT_EQ(QueryRows(opts.filename,
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                        "'idx_mb_artist_aliases_norm'"),
              std::vector<std::string>{aliases ? "1" : "0"});
    // The five indexes created above are gone and only the current ones count: 8 with the alias
    // table, 7 without.
    EXPECT_EQ(QueryRows(opts.filename,
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
                        "'idx_mb_%'"),
              std::vector<std::string>{aliases ? "8" : "7"});
  }
}

// The artist and release-group indexes grew under their old names: an
// index with the older definitions gets the current ones, and a second
// run keeps them.
TEST(MbEnsureLookupIndexes, GrownIndexesReplaceTheirEarlierDefinitions) {
  ScratchDir dir;
  const std::string path = dir.file("i.db");
  auto db = tablesOnly(path);
  ASSERT_TRUE(db);
  const base::Context ctx = base::Context::Background();
  // The old definitions have 3 and 1 key columns, the current ones 4 and 5, and that difference is
  // what makes ensureLookupIndexes drop them.
  ASSERT_FALSE((*db)->ExecScript(
      ctx,
      "CREATE INDEX idx_mb_rg_artist ON release_groups(artist_norm, first_year DESC, title);"
      "CREATE INDEX idx_mb_releases_rg ON releases(rg_mbid);"));
  // Lists the key columns of an index in one line. The filter on key leaves out the rowid that
  // SQLite appends, a column that is an expression has no name and shows as "expr", and a
  // descending one gets " desc".
  auto keys = [&](const std::string& index) {
    return QueryRows(path,
                     "SELECT group_concat(COALESCE(name, 'expr') || IIF(desc, ' desc', ''), ', ')"
                     " FROM pragma_index_xinfo('" +
                         index + "') WHERE key");
  };
  // The first run replaces the old definitions. The second finds the right number of columns and
  // must leave the same keys.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_FALSE(ensureLookupIndexes(ctx, **db));
    EXPECT_EQ(keys("idx_mb_rg_artist"),
              std::vector<std::string>{"artist_norm, first_year desc, title, mbid"});
    EXPECT_EQ(keys("idx_mb_releases_rg"),
              std::vector<std::string>{"rg_mbid, expr, year, track_count desc, mbid"});
  }
}

TEST(MbIngestEntity, UnknownEntity) {
  ScratchDir dir;
  sq::ConnOptions opts;
  opts.filename = dir.file("i.db");
  auto db = sq::Conn::Open(opts);
  ASSERT_TRUE(db);
  // The archive path is not created and no tools are set: the name is refused before anything is
  // opened, so the error speaks of the entity and not of the file.
  base::Error err = ingestEntity(base::Context::Background(), **db, "recording",
                                 dir.file("recording.tar.xz"), BuildOptions{});
  EXPECT_EQ(err.message(), "mbds: unknown entity recording");
}

}  // namespace
}  // namespace orvane::mbds
