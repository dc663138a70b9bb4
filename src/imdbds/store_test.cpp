/*
 * Builds real index files in a scratch folder from small gzip dumps, served by a fake IMDb server
 * or read from a local folder, and checks them with direct SQL queries. Most tests first install a
 * good index and remember its status, then make a second build fail through a server fault, a
 * damaged file, a failing statement or a cancelled context, and expect the first index to be
 * unchanged. The last tests cover the origin check and opening a store without any build.
 * base::Error is true when it holds a failure, so ASSERT_FALSE around a call asserts success.
 */
#include "imdbds/store.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "dumpingest/testing/index_testing.h"
#include "imdbds/ingest.h"
#include "imdbds/schema.h"
#include "imdbds/testing/fake_imdb_dumps.h"

namespace orvane::imdbds {
namespace {

namespace fs = std::filesystem;
namespace sq = base::sqlite;
using testing::FakeIMDbDumps;
using testing::Fault;

// Opens a database without going through Store, so that a test can write an index by hand.
base::Result<std::unique_ptr<sq::Conn>> openFile(const std::string& path, bool readOnly) {
  sq::ConnOptions opts;
  opts.filename = path;
  opts.readOnly = readOnly;
  return sq::Conn::Open(opts);
}

using dumpingest::testing::ExpectUnchangedAfterFailure;
using dumpingest::testing::QueryRows;
using dumpingest::testing::ScratchDir;

// A few lines of each file: kept and dropped titles, an episode without
// season, a person without name, a director among the principal credits,
// alternative titles with one key twice.
const std::map<std::string, std::string> kDumps = {
    {"title.basics.tsv.gz",
     "tconst\ttitleType\tprimaryTitle\toriginalTitle\tisAdult\tstartYear\tendYear\truntimeMinutes"
     "\tgenres\r\n"
     "tt0000001\tmovie\tThe Matrix\tThe Matrix\t0\t1999\t\\N\t136\tAction,Sci-Fi\r\n"
     "tt0000002\tvideoGame\tThe Matrix: Path of Neo\tThe Matrix: Path of Neo\t0\t2005\t\\N\t\\N"
     "\tAction\r\n"
     "tt0000003\tmovie\tAdult Film\tAdult Film\t1\t2000\t\\N\t80\tAdult\r\n"
     "tt0000004\ttvSeries\tDark\tDARK!\t0\t2017\t2020\t60\tCrime,Drama\r\n"
     "tt0000005\ttvEpisode\tSecrets\tGeheimnisse\t0\t2017\t\\N\t51\tDrama\r\n"},
    {"title.episode.tsv.gz",
     "tconst\tparentTconst\tseasonNumber\tepisodeNumber\n"
     "tt0000005\ttt0000004\t1\t1\n"
     "tt0000006\ttt0000004\t\\N\t2\n"},
    {"title.ratings.tsv.gz",
     "tconst\taverageRating\tnumVotes\n"
     "tt0000001\t8.7\t2000000\n"
     "tt0000004\tn/a\t10\n"},
    {"name.basics.tsv.gz",
     "nconst\tprimaryName\tbirthYear\tdeathYear\tprimaryProfession\tknownForTitles\n"
     "nm0000001\tKeanu Reeves\t1964\t\\N\tactor,producer\ttt0000001\n"
     "nm0000002\t\\N\t1970\t\\N\tactor\t\\N\n"
     "nm0000003\tLana Wachowski\t\\N\t\\N\tdirector\t\\N\n"},
    {"title.principals.tsv.gz",
     "tconst\tordering\tnconst\tcategory\tjob\tcharacters\n"
     "tt0000001\t1\tnm0000001\tactor\t\\N\t[\"Neo\"]\n"
     "tt0000001\t2\tnm0000003\tdirector\t\\N\t\\N\n"
     "tt0000001\t3\tnm0000009\tarchive_footage\t\\N\t\\N\n"},
    {"title.crew.tsv.gz",
     "tconst\tdirectors\twriters\n"
     "tt0000001\tnm0000003,nm0000004\tnm0000003\n"},
    {"title.akas.tsv.gz",
     "titleId\tordering\ttitle\tregion\tlanguage\ttypes\tattributes\tisOriginalTitle\n"
     "tt0000001\t1\tMatrix\tDE\t\\N\t\\N\t\\N\t0\n"
     "tt0000001\t2\tThe Matrix!\tUS\t\\N\t\\N\t\\N\t0\n"
     "tt0000001\t3\tthe  matrix\tGB\t\\N\t\\N\t\\N\t0\n"
     "tt0000001\t4\t\\N\tFR\t\\N\t\\N\t\\N\t0\n"
     "tt0000002\t1\tPath of Neo\tUS\t\\N\t\\N\t\\N\t0\n"
     "tt0000005\t1\tSecrets\tUS\t\\N\t\\N\t\\N\t0\n"},
};

// What the filters leave of kDumps. Titles lose the video game and the adult film, episodes the
// one without a season, ratings the "n/a" one and people the one without a name. Principals are
// the actor and the director, plus one more director and one writer from the crew file. The six
// alternative titles lose one without text and one whose key is already there.
const std::map<std::string, int64_t> kCounts = {{"titles", 3}, {"episodes", 1},   {"ratings", 1},
                                                {"people", 2}, {"principals", 4}, {"akas", 4}};

// Every store made by open() uses the same path_, so two of them compete for one index, as the
// build lock test needs.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.file("dumps"));
    fs::create_directories(dir_.file("certs"));
    // The fake serves the files of this folder, so a test that rewrites one here changes what the
    // next Refresh downloads.
    ASSERT_FALSE(testing::WriteDumps(dir_.file("dumps"), kDumps));
    fake_ = std::make_unique<FakeIMDbDumps>(dir_.file("dumps"), dir_.file("certs"));
    path_ = dir_.file("imdb.db");
  }

  // Sets no dumpDir, so all seven files are downloaded from the fake.
  std::unique_ptr<Store> open() {
    StoreOptions opts;
    opts.origin = fake_->origin();
    opts.client = fake_->client();
    return Store::Open(path_, opts);
  }

  // Members are destroyed in reverse order, so the fake goes before the folder it serves from.
  ScratchDir dir_;
  std::unique_ptr<FakeIMDbDumps> fake_;
  std::string path_;
};

TEST_F(RefreshTest, BuildsTheIndex) {
  std::vector<std::string> logged;
  base::SetLogSinkForTest([&](std::string_view line) { logged.emplace_back(line); });
  auto store = open();
  ASSERT_FALSE(store->Refresh(base::Context::Background()));
  // The sink refers to the local vector, so it is taken out as soon as the build is over.
  base::SetLogSinkForTest(nullptr);
  auto logs = [&](std::string_view text) {
    return std::any_of(logged.begin(), logged.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_TRUE(store->Ready());
  auto st = store->Status();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.schema, "3");
  EXPECT_TRUE(st.lastBuilt);
  EXPECT_EQ(st.rowCounts, kCounts);

  // norm_orig is filled only when the original title has a different key: "DARK!" and "Dark" both
  // give "dark" and leave it empty, while "Geheimnisse" differs from "Secrets" and is stored.
  EXPECT_EQ(QueryRows(path_,
                      "SELECT tconst, type, title, norm, norm_orig, year, genres FROM titles "
                      "ORDER BY tconst"),
            (std::vector<std::string>{
                "tt0000001|movie|The Matrix|the matrix||1999|Action,Sci-Fi",
                "tt0000004|tvSeries|Dark|dark||2017|Crime,Drama",
                "tt0000005|tvEpisode|Secrets|secrets|geheimnisse|2017|Drama",
            }));
  EXPECT_EQ(QueryRows(path_, "SELECT tconst, parent, season, ep FROM episodes"),
            (std::vector<std::string>{"tt0000005|tt0000004|1|1"}));
  EXPECT_EQ(QueryRows(path_, "SELECT tconst, rating, votes FROM ratings"),
            (std::vector<std::string>{"tt0000001|8.7|2000000"}));
  // A "\N" year is stored as 0 and a "\N" text as the empty string, which fits the NOT NULL
  // columns.
  EXPECT_EQ(QueryRows(path_,
                      "SELECT nconst, name, birth, death, professions, known_for FROM people "
                      "ORDER BY nconst"),
            (std::vector<std::string>{"nm0000001|Keanu Reeves|1964|0|actor,producer|tt0000001",
                                      "nm0000003|Lana Wachowski|0|0|director|"}));
  // Crew rows are placed after the billed ones: the second director gets 51 and the first writer
  // 60. nm0000003 is already a director from the principals file, so the crew row with the same
  // key is ignored and ordering 2 survives. That works only if principals are read before the
  // crew. As a writer the same person has another key and gets a second row.
  EXPECT_EQ(QueryRows(path_,
                      "SELECT nconst, category, ordering, characters FROM principals "
                      "ORDER BY ordering"),
            (std::vector<std::string>{"nm0000001|actor|1|[\"Neo\"]",
                                      "nm0000003|director|2|",  // the principal row stays
                                      "nm0000004|director|51|", "nm0000003|writer|60|"}));
  // Each alternative title carries the kind of its title ('' for one the
  // index does not keep).
  EXPECT_EQ(
      QueryRows(path_, "SELECT tconst, norm, kind FROM akas ORDER BY norm"),
      (std::vector<std::string>{"tt0000001|matrix|movie", "tt0000002|path of neo|",
                                "tt0000005|secrets|tvEpisode", "tt0000001|the matrix|movie"}));
  EXPECT_EQ(QueryRows(path_,
                      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                      "'idx_%' ORDER BY name")
                .size(),
            9u);
  // The count is of rows in the table, not of inserts: the principals and crew files make five
  // inserts, one of them ignored.
  EXPECT_EQ(QueryRows(path_, "SELECT v FROM meta WHERE k = 'row_count:principals'"),
            (std::vector<std::string>{"4"}));

  EXPECT_TRUE(logs("imdbds: title.basics.tsv.gz — ingested 3 rows"));
  // Ignored duplicates count as ingested.
  EXPECT_TRUE(logs("imdbds: title.akas.tsv.gz — ingested 5 rows"));
  // Two directors and one writer make three inserts, though only two of them add a row.
  EXPECT_TRUE(logs("imdbds: title.crew.tsv.gz — ingested 3 rows"));
  for (std::string_view f : {"title.basics.tsv.gz", "title.akas.tsv.gz"}) {
    EXPECT_EQ(fake_->Requests(f), 1) << f;
  }

  // A store opened afterwards installs the same index.
  auto later = open();
  // This store never ran Refresh, so its readiness and counts come from the file on disk.
  EXPECT_TRUE(later->Ready());
  EXPECT_EQ(later->Status().rowCounts, kCounts);
}

TEST_F(RefreshTest, AFailedFileKeepsTheOldIndex) {
  auto store = open();
  ASSERT_FALSE(store->Refresh(base::Context::Background()));
  const auto before = store->Status();
  const std::string dumps = dir_.file("dumps");
  // The faults below are placed by offset in the compressed file, so they need its size and not
  // that of the text.
  const int64_t ratingsSize = static_cast<int64_t>(fs::file_size(dumps + "/title.ratings.tsv.gz"));

  struct Case {
    std::string name;
    std::function<void()> arrange;  // sets the fault
    // Empty for the cases that damage a file on disk instead; those are undone by writing the
    // dumps again.
    std::string file;               // the file whose fault is cleared after
    std::string errStart;
    std::string errHas;
  };
  // The flipped byte at size - 6 lies in the CRC-32, which fills bytes size - 8 to size - 5 of a
  // gzip file. The text itself still unpacks, so only the checksum can reveal the damage.
  std::vector<Case> cases = {
      {"the first file is missing",
       [&] { fake_->SetFault("title.basics.tsv.gz", Fault{.status = 404}); }, "title.basics.tsv.gz",
       "title.basics: title.basics.tsv.gz: http 404", ""},
      {"the last file is refused",
       [&] { fake_->SetFault("title.akas.tsv.gz", Fault{.status = 503}); }, "title.akas.tsv.gz",
       "title.akas: title.akas.tsv.gz: http 503", ""},
      {"a body cut short",
       [&] { fake_->SetFault("title.ratings.tsv.gz", Fault{.cutAfter = ratingsSize / 2}); },
       "title.ratings.tsv.gz", "title.ratings: title.ratings.tsv.gz: ", ""},
      {"a body cut short without a length",
       [&] {
         // Takes off the last four bytes, the length field that ends a gzip file. With no body
         // length announced, the transfer looks finished and only the decompressor can tell that
         // something is missing.
         fake_->SetFault("title.ratings.tsv.gz",
                         Fault{.cutAfter = ratingsSize - 4, .cutKeepsLength = false});
       },
       "title.ratings.tsv.gz", "title.ratings: title.ratings.tsv.gz: ", "unexpected end"},
      {"a flipped byte",
       [&] { fake_->SetFault("title.ratings.tsv.gz", Fault{.flipAt = ratingsSize - 6}); },
       "title.ratings.tsv.gz", "title.ratings: title.ratings.tsv.gz: gzip: ", ""},
      {"not gzip",
       [&] { std::ofstream(dumps + "/name.basics.tsv.gz") << "nconst\tprimaryName\nnm1\tX\n"; }, "",
       "name.basics: name.basics.tsv.gz: gzip: ", ""},
      {"a line longer than 1 MiB",
       [&] {
         // The last line is "tt2", a tab and 1048576 letters, 1048580 bytes in all and so just
         // over the limit. A good row stands before it, so the failure comes in the middle of a
         // file.
         ASSERT_FALSE(testing::WriteGzipText(dumps + "/title.crew.tsv.gz",
                                             "tconst\tdirectors\twriters\ntt1\tnm1\tnm2\ntt2\t" +
                                                 std::string(1 << 20, 'n') + "\n"));
       },
       "", "title.crew: title.crew.tsv.gz: line longer than 1048576 bytes", ""},
      {"an empty body",
       [&] { std::ofstream(dumps + "/title.episode.tsv.gz", std::ios::trunc).flush(); }, "",
       "title.episode: title.episode.tsv.gz: gzip: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores whatever the case before changed on disk, so it has to run ahead of arrange().
    ASSERT_FALSE(testing::WriteDumps(dumps, kDumps));
    c.arrange();
    base::Error err = store->Refresh(base::Context::Background());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.errStart)) << err.message();
    // An empty errHas is found in every message, so this tests something only for the case that
    // sets it.
    EXPECT_NE(err.message().find(c.errHas), std::string::npos) << err.message();
    EXPECT_TRUE(store->Ready());
    // None of the failures may alter the index, so the status taken before the loop serves for
    // every case.
    ExpectUnchangedAfterFailure(path_, store->Status(), before);
    // A fault stays set on the fake until it is replaced, and would otherwise spoil the next case.
    if (!c.file.empty()) fake_->SetFault(c.file, Fault{});
  }
  EXPECT_EQ(QueryRows(path_, "SELECT COUNT(*) FROM titles"), (std::vector<std::string>{"3"}));
}

// Lets single transaction statements fail, to show that a database error ends the build as surely
// as a bad download does.
TEST_F(RefreshTest, ABatchThatCannotCommitEndsTheBuild) {
  auto store = open();
  ASSERT_FALSE(store->Refresh(base::Context::Background()));
  const auto before = store->Status();
  // Enough titles for a second batch.
  std::string basics = "header\n";
  for (int i = 1; i <= 6000; ++i) {
    basics +=
        fmt::format("tt{:07d}\tmovie\tTitle {}\tTitle {}\t0\t2000\t\\N\t90\tDrama\n", i, i, i);
  }
  auto dumps = kDumps;
  dumps["title.basics.tsv.gz"] = basics;
  ASSERT_FALSE(testing::WriteDumps(dir_.file("dumps"), dumps));

  struct Case {
    std::string name;
    std::string sql;  // the statement that fails
    int which;        // on its n-th run
  };
  // The 6000 titles run as BEGIN, COMMIT at row 5000, BEGIN again, and COMMIT for the last 1000.
  // The build reads the titles first, so the n-th run of a statement can be counted from the start
  // of the build.
  std::vector<Case> cases = {
      {"the commit after 5000 rows", "COMMIT", 1},
      {"the begin after 5000 rows", "BEGIN", 2},
      {"the last commit of the file", "COMMIT", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int seen = 0;
    // seen goes up only for the statement of the case, because the comparison stands before the
    // increment. Every other statement, the ROLLBACK included, runs as usual.
    auto ctx = sq::WithStatementFault(base::Context::Background(), [&](std::string_view sql) {
      if (sql == c.sql && ++seen == c.which) return base::Error::New("disk gone");
      return base::Error();
    });
    base::Error err = store->Refresh(ctx);
    // The whole message is compared: the database error comes back without the file name that the
    // stream would have put in front of it.
    EXPECT_EQ(err.message(), "title.basics: disk gone");
    ExpectUnchangedAfterFailure(path_, store->Status(), before);
  }
  // The same files build once the fault is gone, so the failed runs left nothing behind that
  // blocks a new one.
  ASSERT_FALSE(store->Refresh(base::Context::Background()));
  EXPECT_EQ(store->Status().rowCounts.at("titles"), 6000);
}

TEST_F(RefreshTest, OneBuildAtATimeAndCancellation) {
  auto store = open();
  ASSERT_FALSE(store->Refresh(base::Context::Background()));
  const auto before = store->Status();

  // A build that waits inside the principal credits.
  fake_->SetFault("title.principals.tsv.gz", Fault{.stallAfter = 10});
  // A context of its own, so that only the build in the thread is cancelled.
  auto run = base::WithCancel(base::Context::Background());
  base::Error first;
  // first is written by the thread, so it is read only after join().
  std::thread building([&] { first = store->Refresh(run.ctx); });
  // Without this wait the status below could be read before the build has started.
  ASSERT_TRUE(fake_->WaitStalled());

  auto st = store->Status();
  // Building and ready hold together: the old index keeps answering until the new one is swapped
  // in.
  EXPECT_EQ(st.state, "building");
  EXPECT_TRUE(st.ready);
  EXPECT_TRUE(store->Ready());
  // A second store on the same path shows that the lock belongs to the index and not to one Store
  // object.
  auto other = open();
  base::Error second = other->Refresh(base::Context::Background());
  EXPECT_TRUE(base::Is(second, dumpingest::kErrBuildRunning));
  EXPECT_EQ(second.message(), "imdbds: build already running");
  EXPECT_EQ(fake_->Requests("title.basics.tsv.gz"), 2);  // the second build fetched nothing

  run.cancel();
  // Joined before Release(), while the server is still stalled, so the build has to end through
  // the cancellation and not because more data arrived.
  building.join();
  fake_->Release();
  EXPECT_TRUE(base::Is(first, base::kErrCanceled)) << first.message();
  EXPECT_TRUE(first.message().starts_with("title.principals: ")) << first.message();
  ExpectUnchangedAfterFailure(path_, store->Status(), before);

  // The lock went with the build.
  ASSERT_FALSE(other->Refresh(base::Context::Background()));
  EXPECT_EQ(other->Status().state, "ready");
}

TEST_F(RefreshTest, ABuildDeletesAStrayTemporaryFile) {
  std::ofstream(path_ + ".tmp") << "left by a build that was killed";
  auto store = open();
  // The leftover file is not taken for an index.
  EXPECT_EQ(store->Status().state, "missing");
  ASSERT_FALSE(store->Refresh(base::Context::Background()));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(store->Status().state, "ready");
}

// The files are read from the dump folder under their published names; a
// missing one is downloaded only when downloads are allowed, and without
// them only title.basics.tsv.gz is needed.
TEST_F(RefreshTest, ReadsTheFilesOfTheDumpFolder) {
  // Kept apart from the folder the fake serves, so a file missing here can still be downloaded.
  const std::string folder = dir_.file("imdb");
  // Leaves exactly the named files in the folder: whatever else WriteDumps may put there is
  // removed again.
  auto only = [&](std::vector<std::string> names) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::map<std::string, std::string> files;
    for (const auto& n : names) files[n] = kDumps.at(n);
    ASSERT_FALSE(testing::WriteDumps(folder, files));
    for (const DumpFile& dump : kDumpFiles) {
      if (!files.contains(std::string(dump.name))) fs::remove(folder + "/" + std::string(dump.name));
    }
  };
  std::vector<std::string> all;
  for (const DumpFile& dump : kDumpFiles) all.emplace_back(dump.name);
  struct Case {
    std::string name;
    std::vector<std::string> local;
    bool download;
    std::map<std::string, int64_t> counts;  // empty: the build fails
    int downloads;                          // requests of the fake
  };
  // The request counts are seven minus the local files: two local files leave five downloads, an
  // empty folder leaves seven. Offline, a missing optional file costs only its own rows, while
  // missing titles fail the build.
  const std::vector<Case> cases = {
      {"all seven, offline", all, false, kCounts, 0},
      {"basics and ratings, offline",
       {"title.basics.tsv.gz", "title.ratings.tsv.gz"},
       false,
       {{"titles", 3}, {"episodes", 0}, {"ratings", 1}, {"people", 0}, {"principals", 0},
        {"akas", 0}},
       0},
      {"basics and ratings, the rest downloaded",
       {"title.basics.tsv.gz", "title.ratings.tsv.gz"},
       true,
       kCounts,
       5},
      {"no basics, offline", {"title.ratings.tsv.gz"}, false, {}, 0},
      {"an empty folder, downloaded", {}, true, kCounts, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    only(c.local);
    // Removes the index of the case before, so the counts can only come from this build and the
    // failing case can check that none was made.
    fs::remove(path_);
    // The fake counts requests over the whole test, so the earlier total is taken off again below.
    int before = 0;
    for (const auto& f : all) before += fake_->Requests(f);
    StoreOptions opts;
    opts.dumpDir = folder;
    opts.download = c.download;
    opts.origin = fake_->origin();
    opts.client = fake_->client();
    auto store = Store::Open(path_, opts);
    base::Error err = store->Refresh(base::Context::Background());
    int requests = -before;
    for (const auto& f : all) requests += fake_->Requests(f);
    EXPECT_EQ(requests, c.downloads);
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    if (c.counts.empty()) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, dumpingest::kErrNoDumpFiles)) << err.message();
      // The folder is named as it was given, followed by the same list of files that
      // dumpFilesText() returns.
      EXPECT_EQ(err.message(), "imdb: no title.basics.tsv.gz in " + folder +
                                   "; the IMDb dataset files read from there: " + dumpFilesText());
      for (const auto& f : all) EXPECT_NE(err.message().find(f), std::string::npos) << f;
      EXPECT_FALSE(fs::exists(path_));
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(store->Status().rowCounts, c.counts);
  }
}

TEST(CheckOrigin, Table) {
  struct Case {
    std::string origin;
    bool ok;
  };
  std::vector<Case> cases = {
      {"https://datasets.imdbws.com", true},
      {"https://mirror.example.org:8443/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.10.0.1", true},
      {"http://localhost:9000", true},
      {"http://[::1]:9000", true},
      {"http://datasets.imdbws.com", false},
      {"http://192.168.1.2", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"https://host/path", false},
      {"https://user@host", false},
      {"", false},
      {"datasets.imdbws.com", false},
  };
  for (const auto& c : cases) {
    // The negation turns "no error" into true, to match ok.
    EXPECT_EQ(!CheckOrigin(c.origin), c.ok) << c.origin;
  }
}

TEST(StoreOpen, MissingFile) {
  ScratchDir dir;
  // Opening succeeds without a file; its absence shows only in the status.
  auto store = Store::Open(dir.file("imdb.db"));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Ready());
  auto st = store->Status();
  EXPECT_EQ(st.state, "missing");
  EXPECT_FALSE(st.lastBuilt);
  EXPECT_FALSE(store->Close());
}

TEST(StoreOpen, InstalledIndex) {
  ScratchDir dir;
  std::string path = dir.file("imdb.db");
  {
    // The block closes this connection before the store opens the same file.
    auto db = openFile(path, false);
    ASSERT_TRUE(db);
    auto ctx = base::Context::Background();
    ASSERT_FALSE((*db)->ExecScript(ctx, kCreateTablesSQL));
    // Two meta rows are enough for an index to count as installed, even with all other tables
    // empty. Schema "2" differs from kSchemaVersion, which makes it stale, yet it stays ready for
    // lookups.
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO meta(k,v) VALUES('refreshed_at',?),('schema',?)",
                            {base::FormatSecondsTime(base::Time::Now()), "2"}));
  }
  auto store = Store::Open(path);
  EXPECT_TRUE(store->Ready());
  auto st = store->Status();
  EXPECT_EQ(st.state, "stale");  // an older schema
  EXPECT_EQ(st.schema, "2");
  EXPECT_FALSE(store->Close());
  // Close takes the index out of use, though the file is still there.
  EXPECT_FALSE(store->Ready());
}

}  // namespace
}  // namespace orvane::imdbds
