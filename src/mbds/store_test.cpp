/*
 * Runs the store's two refreshes against real archives in a scratch folder and a fake dump origin,
 * and checks which route each one took. The fixture writes local sets, publishes sets on the
 * origin and makes an index at a chosen schema. The route then shows in the log lines, the
 * origin's request counts, the row counts and the side tables that only an upgrade leaves behind.
 * Most tests are tables of cases that reset the folder, index or origin, arrange one condition and
 * refresh. Order matters throughout: a store takes the fake origin only if it exists when the
 * store is opened.
 */
#include "mbds/store.h"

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
using testing::FakeMBOrigin;

// The small set with one more artist: a set that tells itself apart.
testing::DumpLines largerSet() {
  testing::DumpLines lines = testing::SmallSet();
  // The small set has two artists, so an artist count of 3 proves that an index came from this set
  // and 2 that it did not.
  lines["artist"].push_back(R"({"id":"a3","name":"Annie"})");
  return lines;
}

class MbStoreTest : public ::testing::Test {
 protected:
  std::string dumps() const { return dir_.file("musicbrainz"); }
  std::string indexPath() const { return dir_.file("musicbrainz.db"); }
  std::string local(std::string_view entity) const { return dumps() + "/" + archiveName(entity); }

  // The archives of lines and VERSION in the dump folder.
  void writeLocal(std::string_view version, const testing::DumpLines& lines = testing::SmallSet()) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(testing::WriteDumps(dumps(), lines));
    testing::WriteText(dumps() + "/VERSION", std::string(version) + "\n");
  }

  // Made on first use, so a test that never calls this runs without a fake server. Resetting
  // origin_ and calling it again gives a server without the earlier faults, archives and request
  // counts.
  FakeMBOrigin& origin() {
    if (!origin_) {
      fs::create_directories(dir_.file("certs"));
      origin_ = std::make_unique<FakeMBOrigin>(dir_.file("certs"));
    }
    return *origin_;
  }
  // The four archives of version on the origin.
  void publish(std::string_view version, const testing::DumpLines& lines = testing::SmallSet()) {
    // Each version has its own folder, apart from the local dump folder, so publishing never
    // changes the local set. LATEST is not touched either: a test that wants the version found
    // must call SetLatest.
    const std::string dir = dir_.file("origin/" + std::string(version));
    ASSERT_FALSE(testing::WriteDumps(dir, lines));
    for (std::string_view entity : kEntities) {
      origin().SetFile(std::string(version), entity, dir + "/" + archiveName(entity));
    }
  }
  // Requests of version's archives, by entity.
  std::map<std::string, int> archiveRequests(std::string_view version) {
    // Archives that were not requested appear with a count of 0, so a comparison with a full map
    // also proves what was not downloaded.
    std::map<std::string, int> out;
    for (std::string_view entity : kEntities) {
      out[std::string(entity)] =
          origin().Requests(std::string(version) + "/" + archiveName(entity));
    }
    return out;
  }

  std::unique_ptr<Store> open() {
    StoreOptions opts;
    opts.workers = 2;
    opts.tools = testing::SystemTools();
    // Without a fake origin the options keep their default origin, so tests that call Refresh make
    // the fake one before opening the store.
    if (origin_) {
      opts.origin = origin_->Root();
      opts.client = origin_->Client();
    }
    return Store::Open(indexPath(), dumps(), opts);
  }

  // An index of the local set (VERSION v1) at schema, and the store on it.
  std::unique_ptr<Store> indexAt(std::string_view schema) {
    // This overwrites the local set with the small one, so a test changes the dump folder after
    // calling indexAt, not before.
    writeLocal("v1");
    {
      // The inner scope closes the building store before Downgrade changes the index file beneath
      // it.
      auto store = open();
      EXPECT_FALSE(store->RefreshFromLocal(ctx_));
    }
    if (schema != "6") {
      EXPECT_FALSE(testing::Downgrade(indexPath(), schema));
    }
    // A fresh store reads the schema from the file as it now stands; the checks below stop a wrong
    // starting point from passing unnoticed.
    auto store = open();
    EXPECT_EQ(store->Status().schema, schema);
    EXPECT_EQ(store->Status().sourceVersion, "v1");
    return store;
  }

  // A full build creates neither of these tables, so an empty list means that the index was
  // rebuilt or never upgraded. The aliases' table is left out because a full build has it too and
  // it would tell nothing.
  std::vector<std::string> sideTables() const {
    return QueryRows(indexPath(),
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                     "('release_group_artist_credits', 'release_group_first_release_dates') "
                     "ORDER BY name");
  }

  ScratchDir dir_;
  std::unique_ptr<FakeMBOrigin> origin_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(MbStoreTest, RefreshFromLocalNeedsACompleteArtistArchive) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The cases share one folder and run in order; the last two write the whole set again before
  // spoiling the artist archive. The other three archives are not enough by themselves, and a file
  // cut to 63 bytes counts as no archive at all.
  const std::vector<Case> cases = {
      {"no dump folder", [] {}},
      {"the other three archives only",
       [&] {
         writeLocal("v1");
         fs::remove(local("artist"));
       }},
      {"an artist archive cut short",
       [&] {
         writeLocal("v1");
         fs::resize_file(local("artist"), 63);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto store = open();
    EXPECT_EQ(
        store->RefreshFromLocal(ctx_).message(),
        "musicbrainz: no complete local dumps in " + dumps() + " (need at least artist.tar.xz)");
    EXPECT_EQ(store->Status().state, "missing");
    EXPECT_FALSE(fs::exists(indexPath()));
  }
}

TEST_F(MbStoreTest, RefreshFromLocalBuildsThenRebuilds) {
  writeLocal("v1");
  auto store = open();
  EXPECT_EQ(store->Status().state, "missing");
  EXPECT_FALSE(store->Ready());
  ASSERT_FALSE(store->RefreshFromLocal(ctx_));
  dumpingest::Status st = store->Status();
  EXPECT_TRUE(store->Ready());
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.schema, "6");
  EXPECT_EQ(st.sourceVersion, "v1");
  EXPECT_EQ(st.rowCounts, testing::SmallSetCounts());
  int64_t artists = -1;
  EXPECT_TRUE(store->Read([&](sq::Pool& db) {
    EXPECT_FALSE(db.QueryRow(ctx_, "SELECT COUNT(*) FROM artists", {}, [&](const sq::Row& r) {
      artists = r.Int(0);
      return base::Error();
    }));
  }));
  EXPECT_EQ(artists, 2);

  // An index at the current schema is rebuilt from what the folder holds.
  writeLocal("v2", largerSet());
  // Capturing starts after the first build, so the line found below can only come from the second.
  dumpingest::testing::LogCapture logs;
  // At schema 6 none of the upgrade conditions holds, so even an up-to-date index goes to the full
  // build.
  ASSERT_FALSE(store->RefreshFromLocal(ctx_));
  st = store->Status();
  EXPECT_EQ(st.sourceVersion, "v2");
  EXPECT_EQ(st.rowCounts.at("artists"), 3);
  EXPECT_TRUE(logs.Has("mbds: index built (artist,label,release-group,release) in "));

  // A store opened later installs the same index; one closed has none.
  EXPECT_FALSE(store->Close());
  EXPECT_FALSE(store->Ready());
  EXPECT_FALSE(store->Read([](sq::Pool&) {}));
  // The index file outlives the closed store, and a new store picks it up without a refresh.
  EXPECT_EQ(open()->Status().rowCounts, st.rowCounts);
}

TEST_F(MbStoreTest, RefreshFromLocalUpgradesWhatItCanElseRebuilds) {
  struct Case {
    std::string name;
    std::string schema;
    std::function<void()> arrange;
    // Given as beginnings of lines, since the time taken follows and differs from run to run.
    std::vector<std::string> logs;     // each logged once
    std::vector<std::string> notLogs;  // none logged
    std::string sourceVersion;
    std::vector<std::string> sideTables;
  };
  const std::string built = "mbds: index built (";
  const std::string credits = "mbds: artist-credit index upgraded (2 release groups) in ";
  const std::string aliases = "mbds: artist-alias index upgraded (4 aliases) in ";
  const std::string dates = "mbds: release-date index upgraded (2 dated release groups) in ";
  // In the first case the schema goes 3, 4, 5, 6 with one log line for each step. In the second
  // the archives say v2 and the index v1, so the first step is refused, the schema stays 3 and the
  // later steps do not apply. In the third the aliases take the index to 5, but the dates need the
  // missing release-group archive, so a build of the other three entities follows and leaves no
  // side table. In the fourth the v9 archive is accepted, as the dates step compares no versions,
  // and the index keeps v1.
  const std::vector<Case> cases = {
      {"3, archives of the index's version: three upgrades",
       "3",
       [] {},
       {credits, aliases, dates},
       {built},
       "v1",
       {"release_group_artist_credits", "release_group_first_release_dates"}},
      {"3, archives of another version: rebuilt",
       "3",
       [&] { testing::WriteText(dumps() + "/VERSION", "v2\n"); },
       {"mbds: index built (artist,label,release-group,release) in "},
       {credits, aliases, dates},
       "v2",
       {}},
      {"4 without a release-group archive: aliases, then rebuilt",
       "4",
       [&] { fs::remove(local("release-group")); },
       {aliases, "mbds: index built (artist,label,release) in "},
       {credits, dates},
       "v1",
       {}},
      {"5, a release-group archive of a newer version: upgraded all the same",
       "5",
       [&] { testing::WriteText(local("release-group") + ".version", "v9\n"); },
       {dates},
       {built, credits, aliases},
       "v1",
       {"release_group_first_release_dates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dumps());
    fs::remove(indexPath());
    auto store = indexAt(c.schema);
    // Runs after the index is built, so that the folder differs from what the index was made from.
    c.arrange();
    // Starting the capture any earlier would catch the build done by indexAt, and the checks for
    // no build line would fail.
    dumpingest::testing::LogCapture logs;
    ASSERT_FALSE(store->RefreshFromLocal(ctx_));
    const dumpingest::Status st = store->Status();
    EXPECT_EQ(st.schema, "6");
    EXPECT_EQ(st.state, "ready");
    EXPECT_EQ(st.sourceVersion, c.sourceVersion);
    // Counting exactly one also catches a step that runs twice.
    for (const std::string& line : c.logs) EXPECT_EQ(logs.Count(line), 1) << line;
    for (const std::string& line : c.notLogs) EXPECT_FALSE(logs.Has(line)) << line;
    EXPECT_EQ(sideTables(), c.sideTables);
  }
}

TEST_F(MbStoreTest, RefreshDownloadsANewerSetThenBuilds) {
  auto store = indexAt("6");
  publish("v2", largerSet());
  origin().SetLatest("v2\n");
  // The store from indexAt was opened before the origin existed, so it has to be replaced by one
  // that knows the fake address and client.
  store = open();
  ASSERT_FALSE(store->Refresh(ctx_));
  // The index is at v1 and LATEST says v2, which is greater, so the whole set is fetched, each
  // archive once.
  EXPECT_EQ(archiveRequests("v2"),
            (std::map<std::string, int>{
                {"artist", 1}, {"label", 1}, {"release-group", 1}, {"release", 1}}));
  EXPECT_EQ(testing::ReadText(dumps() + "/VERSION"), "v2\n");
  const dumpingest::Status st = store->Status();
  EXPECT_EQ(st.sourceVersion, "v2");
  EXPECT_EQ(st.rowCounts.at("artists"), 3);
}

TEST_F(MbStoreTest, RefreshWithoutANewerSetRebuildsFromTheLocalOne) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // Neither v1 nor v0 is greater than the installed v1, and a failed query gives nothing to
  // compare, so each case goes on to the local set.
  const std::vector<Case> cases = {
      {"the same version", [&] { origin().SetLatest("v1"); }},
      {"an older version", [&] { origin().SetLatest("v0"); }},
      {"LATEST unreachable", [&] { origin().faults().SetFault("LATEST", {.status = 503}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dumps());
    fs::remove(indexPath());
    origin_.reset();
    // Both versions are on offer, so a request count of 0 shows that the store chose not to
    // download, not that it had nothing to fetch.
    publish("v0");
    publish("v1");
    c.arrange();
    auto store = indexAt("6");
    // The version stays v1 while the content grows to three artists, so the count checked at the
    // end tells a rebuild from an index left as it was.
    writeLocal("v1", largerSet());  // the local set changed since the build
    dumpingest::testing::LogCapture logs;
    ASSERT_FALSE(store->Refresh(ctx_));
    EXPECT_EQ(archiveRequests("v0"),
              (std::map<std::string, int>{
                  {"artist", 0}, {"label", 0}, {"release-group", 0}, {"release", 0}}));
    // The line above found zeros for v0, so equality means zeros for v1 as well.
    EXPECT_EQ(archiveRequests("v1"), archiveRequests("v0"));
    EXPECT_TRUE(logs.Has("mbds: index built ("));
    EXPECT_EQ(store->Status().rowCounts.at("artists"), 3);
  }
}

TEST_F(MbStoreTest, RefreshWithNothingToBuildFrom) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::string none = "musicbrainz: no local dumps in " + dumps() + " and LATEST unreachable";
  // No case writes a local set. An unreachable and an empty LATEST both skip the download and end
  // in the same message; in the third a newer set is found, and with nothing to fall back on the
  // download's own error is returned, naming the entity that failed.
  const std::vector<Case> cases = {
      {"LATEST unreachable", [&] { origin().faults().SetFault("LATEST", {.status = 503}); }, none},
      {"LATEST empty", [&] { origin().SetLatest(""); }, none},
      {"the newer set fails to download",
       [&] {
         publish("v2");
         origin().SetLatest("v2");
         origin().faults().SetFault("v2/release.tar.xz", {.status = 503});
       },
       "musicbrainz download v2: release: http 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the faults and LATEST of the case before.
    origin_.reset();
    c.arrange();
    auto store = open();
    EXPECT_EQ(store->Refresh(ctx_).message(), c.want);
    EXPECT_EQ(store->Status().state, "missing");
    EXPECT_FALSE(fs::exists(indexPath()));
    // A refresh that fails this early must not leave a half-made index behind either.
    EXPECT_FALSE(fs::exists(indexPath() + ".tmp"));
  }
}

TEST_F(MbStoreTest, AFailedDownloadFallsBackToTheLocalSet) {
  auto store = indexAt("6");
  // The bytes of the local archives, kept to show later that the failed download replaced none of
  // them.
  std::map<std::string, std::string> before;
  for (std::string_view entity : kEntities) {
    before[std::string(entity)] = testing::ReadText(local(entity));
  }
  publish("v2", largerSet());
  origin().SetLatest("v2");
  // Only one of the four archives fails, so the others may well be fetched; the set must still be
  // taken whole or not at all.
  origin().faults().SetFault("v2/release.tar.xz", {.status = 503});
  store = open();
  dumpingest::testing::LogCapture logs;
  ASSERT_FALSE(store->Refresh(ctx_));
  EXPECT_TRUE(logs.Has("mbds: download v2 failed (release: http 503); building from local dumps"));
  EXPECT_TRUE(logs.Has("mbds: index built ("));
  // The old set stays whole: its archives and its VERSION.
  for (std::string_view entity : kEntities) {
    // Comparing inside EXPECT_TRUE keeps the archives' bytes out of a failure message, which shows
    // the entity instead.
    EXPECT_TRUE(testing::ReadText(local(entity)) == before[std::string(entity)]) << entity;
  }
  EXPECT_EQ(testing::ReadText(dumps() + "/VERSION"), "v1\n");
  // Partial downloads must not stay in the dump folder.
  for (const auto& e : fs::directory_iterator(dumps())) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
  EXPECT_EQ(store->Status().sourceVersion, "v1");
  // Two artists, not the three of the published v2 set.
  EXPECT_EQ(store->Status().rowCounts.at("artists"), 2);
}

TEST_F(MbStoreTest, RefreshAtSchema5UpgradesFromTheIndexVersionsReleaseGroups) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int downloads;  // of v1's release-group archive
  };
  // LATEST fails in each case, so the target is the index's own version, v1. Only a local archive
  // that is complete and of v1 is used as it is; a missing, cut or v0 archive is fetched once
  // more. The v0 case writes the version file beside the archive, which counts for that archive in
  // place of the folder's VERSION.
  const std::vector<Case> cases = {
      {"the local archive is the index's", [] {}, 0},
      {"no local archive", [&] { fs::remove(local("release-group")); }, 1},
      {"the local archive cut short", [&] { fs::resize_file(local("release-group"), 100); }, 1},
      {"the local archive of another version",
       [&] { testing::WriteText(local("release-group") + ".version", "v0\n"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dumps());
    fs::remove(indexPath());
    origin_.reset();
    publish("v1");
    origin().faults().SetFault("LATEST", {.status = 503});
    auto store = indexAt("5");
    c.arrange();
    dumpingest::testing::LogCapture logs;
    ASSERT_FALSE(store->Refresh(ctx_));
    // An upgrade needs the release groups alone, so the other three archives must show no request
    // even when a download takes place.
    EXPECT_EQ(archiveRequests("v1"),
              (std::map<std::string, int>{
                  {"artist", 0}, {"label", 0}, {"release-group", c.downloads}, {"release", 0}}));
    EXPECT_EQ(store->Status().schema, "6");
    EXPECT_EQ(store->Status().sourceVersion, "v1");
    EXPECT_TRUE(logs.Has("mbds: release-date index upgraded (2 dated release groups) in "));
    EXPECT_FALSE(logs.Has("mbds: index built ("));
    // The table of the dates is there and the one of the credits is not: a single step ran, from 5
    // to 6.
    EXPECT_EQ(sideTables(), std::vector<std::string>{"release_group_first_release_dates"});
  }
}

TEST_F(MbStoreTest, RefreshAtSchema5TakesTheNewestReleaseGroups) {
  publish("v2");
  origin().SetLatest("v2");
  // The local release-group archive is of v1 and the target is v2, so the complete local file is
  // still replaced.
  auto store = indexAt("5");
  ASSERT_FALSE(store->Refresh(ctx_));
  EXPECT_EQ(archiveRequests("v2"),
            (std::map<std::string, int>{
                {"artist", 0}, {"label", 0}, {"release-group", 1}, {"release", 0}}));
  // The other archives keep the version of their set.
  EXPECT_EQ(testing::ReadText(dumps() + "/VERSION"), "v1\n");
  // The new archive carries its own version, which is read before the folder's VERSION, still v1.
  EXPECT_EQ(dumpVersion(local("release-group")), "v2");
  EXPECT_EQ(store->Status().schema, "6");
}

TEST_F(MbStoreTest, RefreshAtSchema5Failures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  // Changes the meta row in the index file directly, to give the store source versions that a
  // normal build of this fixture does not produce.
  auto setSourceVersion = [&](std::string_view version) {
    sq::ConnOptions opts;
    opts.filename = indexPath();
    auto db = sq::Conn::Open(opts);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(ctx_, "UPDATE meta SET v = ? WHERE k = 'source_version'", {version}));
  };
  auto forgetSourceVersion = [&] { setSourceVersion(""); };
  // The first two cases have no version to fall back on: a failed query returns its own error, an
  // empty answer the message about no target. In the third the fallback exists but is refused
  // before it can become part of an address. In the fourth the target is v2, and the download's
  // error comes back without a prefix.
  const std::vector<Case> cases = {
      {"LATEST unreachable and no source version",
       [&] {
         forgetSourceVersion();
         origin().faults().SetFault("LATEST", {.status = 503});
       },
       "musicbrainz LATEST: http 503"},
      {"LATEST empty and no source version",
       [&] {
         forgetSourceVersion();
         origin().SetLatest("");
       },
       "musicbrainz: no target version"},
      {"LATEST unreachable and a source version unfit for an address",
       [&] {
         setSourceVersion("../v1");
         origin().faults().SetFault("LATEST", {.status = 503});
       },
       "musicbrainz: invalid target version ../v1"},
      {"the release-group download fails",
       [&] {
         publish("v2");
         origin().SetLatest("v2");
         origin().faults().SetFault("v2/release-group.tar.xz", {.status = 503});
       },
       "release-group: http 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dumps());
    fs::remove(indexPath());
    origin_.reset();
    origin();
    auto store = indexAt("5");
    // The index file is edited by some of the cases, so the store is closed first and opened again
    // afterwards to read the changed row.
    store.reset();
    c.arrange();
    store = open();
    const dumpingest::Status before = store->Status();
    EXPECT_EQ(store->Refresh(ctx_).message(), c.want);
    // A failed refresh must leave the installed index and its status as they were, still at 5 and
    // without a side table, so that a later refresh can try again.
    ExpectUnchangedAfterFailure(indexPath(), store->Status(), before);
    EXPECT_EQ(store->Status().schema, "5");
    EXPECT_TRUE(sideTables().empty());
  }
}

TEST(MbCheckOrigin, HttpsOrLoopback) {
  struct Case {
    std::string origin;
    bool ok;
  };
  // The same host passes with https and fails with http, so it is the scheme that decides there;
  // plain http passes only for the loopback address.
  const std::vector<Case> cases = {
      {"https://data.metabrainz.org/", true},
      {"http://127.0.0.1:8080/", true},
      {"http://data.metabrainz.org/", false},
      {"ftp://data.metabrainz.org/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    base::Error err = CheckOrigin(c.origin);
    // An Error converts to true when it holds one, so !err means that the origin was accepted.
    EXPECT_EQ(!err, c.ok) << err.message();
    if (err) {
      EXPECT_TRUE(err.message().starts_with("mbds: dump origin ")) << err.message();
    }
  }
  ScratchDir dir;
  StoreOptions opts;
  opts.origin = "http://data.metabrainz.org/";
  // Open takes the bad origin without complaint; Refresh is where it is checked, before the dump
  // folder is created or a request made.
  auto store = Store::Open(dir.file("musicbrainz.db"), dir.file("musicbrainz"), opts);
  EXPECT_TRUE(
      store->Refresh(base::Context::Background()).message().starts_with("mbds: dump origin "));
  EXPECT_FALSE(fs::exists(dir.file("musicbrainz")));
}

}  // namespace
}  // namespace orvane::mbds
