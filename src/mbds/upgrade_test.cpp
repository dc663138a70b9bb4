/*
 * Runs the three schema upgrades against real index files and checks both outcomes: a success adds
 * one table and changes nothing else in the status but the schema, and a failure leaves the file
 * byte for byte as it was. The fixture builds a full index from a small set of archives,
 * downgrades it to the wanted schema and opens it; a test then upgrades it from the regular
 * archive or from one written for the case. The last test looks into the store in the middle of an
 * upgrade, through a hook on the statements that run.
 */
#include "mbds/upgrade.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dumpingest/testing/index_testing.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "mbds/testing/index_fixture.h"

namespace orvane::mbds {
namespace {

namespace fs = std::filesystem;
namespace sq = base::sqlite;
using dumpingest::testing::ExpectUnchangedAfterFailure;
using dumpingest::testing::QueryRows;
using dumpingest::testing::ScratchDir;

using UpgradeFn = base::Error (*)(const base::Context&, dumpingest::RefIndex&, const std::string&,
                                  const BuildOptions&);

// Each test has its own scratch folder with the archives and the index. index_ is empty until
// installAt is called, so a test must call that first.
class MbUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error is true when it holds a failure, so ASSERT_FALSE around such a call asserts
    // success, here and in the tests below.
    ASSERT_FALSE(testing::WriteDumps(dumps(), testing::SmallSet()));
    testing::WriteText(dumps() + "/VERSION", "v1\n");
  }

  std::string dumps() const { return dir_.file("musicbrainz"); }
  std::string indexPath() const { return dir_.file("musicbrainz.db"); }
  std::string archive(std::string_view entity) const { return dumps() + "/" + archiveName(entity); }
  BuildOptions options() const {
    BuildOptions opts;
    opts.workers = 2;
    opts.tools = testing::SystemTools();
    return opts;
  }

  // A full build of the small set, reshaped into an index of schema and
  // installed.
  void installAt(std::string_view schema) {
    // Looping tests call this once per case. The store of the previous case is let go before its
    // file is removed and built anew.
    index_.reset();
    fs::remove(indexPath());
    {
      // The building store lives in its own block, so it is gone before Downgrade changes the file
      // underneath.
      dumpingest::RefIndex build(indexPath(), mbIndexSpec());
      FileSet files;
      for (std::string_view e : kEntities) files[std::string(e)] = archive(e);
      ASSERT_FALSE(buildFromFiles(ctx_, build, files, options()));
    }
    ASSERT_FALSE(testing::Downgrade(indexPath(), schema));
    // Opened only after the downgrade, so the store sees the old schema from the start; the check
    // below makes sure that it does.
    index_ = std::make_unique<dumpingest::RefIndex>(indexPath(), mbIndexSpec());
    ASSERT_EQ(index_->GetStatus().schema, schema);
  }

  // An archive of entity with lines, apart from the dump folder.
  std::string otherArchive(std::string_view entity, const std::vector<std::string>& lines) {
    // The path depends on the entity alone, so a second archive of the same entity takes the place
    // of the first.
    const std::string path = dir_.file(std::string(entity) + "-other.tar.xz");
    EXPECT_FALSE(testing::WriteArchiveAt(path, entity, lines));
    return path;
  }

  std::vector<std::string> tables() const {
    // Sorted by name, so that two lists taken at different times can be compared directly.
    return QueryRows(indexPath(),
                     "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  }

  // Declared before index_ and therefore destroyed after it: the store goes first, while its
  // folder still exists.
  ScratchDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<dumpingest::RefIndex> index_;
};

TEST_F(MbUpgradeTest, EachUpgradeAddsItsTable) {
  struct Case {
    std::string from;
    UpgradeFn upgrade;
    std::string entity;
    std::string table;
    std::string schema;
    int64_t count;
    std::string log;
    std::string rowsSQL;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"3",
       upgradeArtistCreditsFromLocal,
       "release-group",
       "release_group_artist_credits",
       "4",
       2,
       "mbds: artist-credit index upgraded (2 release groups) in ",
       "SELECT mbid, instr(artist_credits, '\"mbid\":\"a1\"') > 0, "
       "instr(artist_credits, '\"joinPhrase\":\" \\u0026 \"') > 0 "
       "FROM release_group_artist_credits ORDER BY mbid",
       {"g1|1|0", "g2|1|1"}},
      {"4",
       upgradeArtistAliasesFromLocal,
       "artist",
       "artist_aliases",
       "5",
       4,
       "mbds: artist-alias index upgraded (4 aliases) in ",
       "SELECT name FROM sqlite_master WHERE name = 'idx_mb_artist_aliases_norm'",
       {"idx_mb_artist_aliases_norm"}},
      {"5",
       upgradeReleaseGroupDatesFromLocal,
       "release-group",
       "release_group_first_release_dates",
       "6",
       2,
       "mbds: release-date index upgraded (2 dated release groups) in ",
       "SELECT * FROM release_group_first_release_dates ORDER BY mbid",
       {"g1|2001-09-03", "g2|2010"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("from " + c.from);
    installAt(c.from);
    // Taken before the upgrade, as the later checks are mostly about what must not change.
    const dumpingest::Status before = index_->GetStatus();
    dumpingest::testing::LogCapture logs;
    ASSERT_FALSE(c.upgrade(ctx_, *index_, archive(c.entity), options()));

    const dumpingest::Status st = index_->GetStatus();
    EXPECT_EQ(st.schema, c.schema);
    // The expected map is the old one plus the new table's entry, so a changed, lost or extra
    // count of any other table fails too.
    std::map<std::string, int64_t> counts = before.rowCounts;
    counts[c.table] = c.count;
    EXPECT_EQ(st.rowCounts, counts);
    // An upgrade is not a new build: source version, ingest figures and build time must carry over
    // from the index it started from.
    EXPECT_EQ(st.sourceVersion, before.sourceVersion);
    EXPECT_EQ(st.ingested, before.ingested);
    // Both times are optional and are dereferenced in the next check, so the test stops here if
    // either is missing.
    ASSERT_TRUE(st.lastBuilt && before.lastBuilt);
    EXPECT_EQ(st.lastBuilt->Unix(), before.lastBuilt->Unix());
    // Counts the rows in the file itself, as the status above only repeats what the upgrade wrote
    // to meta.
    EXPECT_EQ(QueryRows(indexPath(), "SELECT COUNT(*) FROM " + c.table),
              std::vector<std::string>{std::to_string(c.count)});
    EXPECT_EQ(QueryRows(indexPath(), c.rowsSQL), c.rows);
    EXPECT_EQ(QueryRows(indexPath(), "SELECT v FROM meta WHERE k = 'schema'"),
              std::vector<std::string>{c.schema});
    EXPECT_TRUE(logs.Has(c.log));
    // These words belong to the message for a partial match, which must not appear when every
    // release group got its row.
    EXPECT_FALSE(logs.Has("existing release groups"));
    // Neither the working copy nor SQLite's side files may stay beside the index once the upgrade
    // has returned.
    for (const char* suffix : {".tmp", "-wal", "-journal"}) {
      EXPECT_FALSE(fs::exists(indexPath() + suffix)) << suffix;
    }
  }
}

TEST_F(MbUpgradeTest, ReleaseDatesOfSomeReleaseGroupsOnly) {
  installAt("5");
  dumpingest::testing::LogCapture logs;
  // g1 is in the index, g7 is not; g7 has no date.
  const std::string path = otherArchive(
      "release-group", {R"({"id":"g1","title":"Melody A.M.","first-release-date":" 2001 "})",
                        R"({"id":"g7","title":"Elsewhere"})"});
  // Succeeds with one of the index's two release groups matched: g2 is not in the archive, and one
  // match is enough.
  ASSERT_FALSE(upgradeReleaseGroupDatesFromLocal(ctx_, *index_, path, options()));
  EXPECT_EQ(index_->GetStatus().schema, "6");
  // Both archive rows count, g7 included, although the index has no such release group and the log
  // below speaks of 1 dated group.
  EXPECT_EQ(index_->GetStatus().rowCounts.at("release_group_first_release_dates"), 2);
  // The date " 2001 " is stored without its spaces, and a missing date becomes an empty string
  // instead of leaving the row out.
  EXPECT_EQ(QueryRows(indexPath(), "SELECT * FROM release_group_first_release_dates ORDER BY mbid"),
            (std::vector<std::string>{"g1|2001", "g7|"}));
  EXPECT_TRUE(logs.Has(
      "mbds: release-date upgrade matched 1/2 existing release groups; 1 removed upstream remain "
      "year-only"));
  EXPECT_TRUE(logs.Has("mbds: release-date index upgraded (1 dated release groups) in "));
}

TEST_F(MbUpgradeTest, AFailedUpgradeLeavesTheIndexAsItWas) {
  struct Case {
    std::string name;
    std::string from;
    UpgradeFn upgrade;
    // A function rather than a path, so that each archive is written only when its case runs.
    // Several cases write to the same path, and making them all up front would leave just the last
    // one.
    std::function<std::string()> archive;
    std::string want;  // the whole error, or its beginning when holds is set
    std::string holds;
  };
  // The first three cases read a whole archive and fail at the count check, after the table was
  // filled; the last two fail while the archive is being read. Both kinds must leave the same
  // untouched index.
  const std::vector<Case> cases = {
      {"credits for one of two release groups", "3", upgradeArtistCreditsFromLocal,
       [&] { return otherArchive("release-group", {R"({"id":"g1","title":"Melody A.M."})"}); },
       "musicbrainz artist-credit upgrade incomplete: 1/2 release groups", ""},
      {"artists without aliases", "4", upgradeArtistAliasesFromLocal,
       [&] { return otherArchive("artist", {R"({"id":"a1","name":"Solo"})"}); },
       "musicbrainz artist-alias upgrade incomplete: 0 aliases for 2 artists", ""},
      {"release groups the index does not have", "5", upgradeReleaseGroupDatesFromLocal,
       [&] {
         return otherArchive("release-group",
                             {R"({"id":"g8","title":"X","first-release-date":"1999"})",
                              R"({"id":"g9","title":"Y","first-release-date":"1998"})"});
       },
       "musicbrainz release-date upgrade did not match the existing index: 0/2 release groups", ""},
      {"a cut release-group archive", "5", upgradeReleaseGroupDatesFromLocal,
       [&] {
         const std::string path =
             otherArchive("release-group", testing::SmallSet().at("release-group"));
         // The lines are those of the good set, so the cut in the archive is the only reason for
         // the failure.
         EXPECT_FALSE(testing::DamageArchive(path, "mbdump/release-group",
                                             testing::Damage::kCutInsideMember));
         return path;
       },
       "release-group: ", "archive cut inside"},
      {"an artist archive without its member", "4", upgradeArtistAliasesFromLocal,
       [&] {
         const std::string path = dir_.file("artist-other.tar.xz");
         // The lines are valid artists, but they sit under the name of another entity, so the
         // member the upgrade looks for is not there.
         EXPECT_FALSE(testing::WriteArchiveAt(path, "artist", testing::SmallSet().at("artist"),
                                              {.memberName = "mbdump/label"}));
         return path;
       },
       "artist aliases: ", "no mbdump/artist entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installAt(c.from);
    const dumpingest::Status before = index_->GetStatus();
    // The whole file is kept for a byte comparison, which also catches changes that neither the
    // status nor the table list would show.
    const std::string bytes = testing::ReadText(indexPath());
    const std::vector<std::string> tablesBefore = tables();
    base::Error err = c.upgrade(ctx_, *index_, c.archive(), options());
    // Stops the test if the upgrade succeeded, as the checks that follow read the error's message.
    ASSERT_TRUE(err);
    if (c.holds.empty()) {
      EXPECT_EQ(err.message(), c.want);
    } else {
      // The beginning shows which step wrapped the error and the later search shows the cause; the
      // text between them is left open.
      EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
      EXPECT_NE(err.message().find(c.holds), std::string::npos) << err.message();
    }
    ExpectUnchangedAfterFailure(indexPath(), index_->GetStatus(), before);
    EXPECT_EQ(index_->GetStatus().schema, c.from);
    EXPECT_EQ(tables(), tablesBefore);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole database files.
    EXPECT_TRUE(testing::ReadText(indexPath()) == bytes) << "the index file changed";
  }
}

TEST_F(MbUpgradeTest, LookupsAndStatusGoOnDuringAnUpgrade) {
  installAt("5");
  bool checked = false;
  dumpingest::Status during;
  // This value and the next are the opposite of what is expected, so a read that never happens
  // cannot pass for a good one.
  int64_t groups = -1;
  bool hasDates = true;
  // The upgrade has filled its table in the copy and is about to count:
  // the store answers from the installed index meanwhile.
  const base::Context ctx = sq::WithStatementFault(ctx_, [&](std::string_view sql) {
    // The hook sees the text of the statements run under ctx and waits for the upgrade's counting
    // query, recognised by its beginning. If that query is reworded, this prefix must follow, or
    // the check at the end of the test fails.
    if (checked || !sql.starts_with("SELECT (SELECT COUNT(*) FROM release_groups)")) {
      return base::Error();
    }
    // Set before the reads so that the hook does its work once. The reads use ctx_, which does not
    // carry the hook.
    checked = true;
    during = index_->GetStatus();
    EXPECT_TRUE(index_->Read([&](sq::Pool& db) {
      EXPECT_FALSE(
          db.QueryRow(ctx_, "SELECT COUNT(*) FROM release_groups", {}, [&](const sq::Row& r) {
            groups = r.Int(0);
            return base::Error();
          }));
      EXPECT_FALSE(db.QueryRow(ctx_,
                               "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = "
                               "'release_group_first_release_dates')",
                               {}, [&](const sq::Row& r) {
                                 hasDates = r.Bool(0);
                                 return base::Error();
                               }));
    }));
    // No error means no fault: the counting statement goes ahead and the upgrade runs to its end.
    return base::Error();
  });
  ASSERT_FALSE(
      upgradeReleaseGroupDatesFromLocal(ctx, *index_, archive("release-group"), options()));
  // Proves that the hook fired; without it the values below would be mere defaults.
  ASSERT_TRUE(checked);
  // The state tells of the running upgrade, while ready and schema "5" still describe the
  // installed index that answers lookups.
  EXPECT_EQ(during.state, "building");
  EXPECT_TRUE(during.ready);
  EXPECT_EQ(during.schema, "5");
  EXPECT_EQ(groups, 2);
  // The new table exists only in the copy at this point, so a reader of the installed index must
  // not see it.
  EXPECT_FALSE(hasDates);
  const dumpingest::Status after = index_->GetStatus();
  EXPECT_EQ(after.schema, "6");
  EXPECT_EQ(after.state, "ready");
  EXPECT_EQ(after.rowCounts.at("release_group_first_release_dates"), 2);
}

}  // namespace
}  // namespace orvane::mbds
