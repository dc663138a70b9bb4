/*
 * Drives the store end to end inside a scratch directory: small dump sets are written to the dump
 * folder or published on a fake origin, a refresh builds discogs.db, and the result is read back
 * through Status, the lookups and plain SQL. The fixture holds the paths and the fake, and fake()
 * has to run before open() for a store to be pointed at it. Failure tests first build a good
 * index, keep its Status, and compare against that after the failing build. The last parts compare
 * the answers of builds with different worker counts and check a store without an index and the
 * origin rules.
 */
#include "discogsds/store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "discogsds/dumps.h"
#include "discogsds/ingest.h"
#include "discogsds/testing/fake_discogs_dumps.h"
#include "discogsds/testing/test_support.h"
#include "dumpingest/testing/index_testing.h"

namespace orvane::discogsds {
namespace {

namespace fs = std::filesystem;
namespace sq = base::sqlite;
using dumpingest::testing::ExpectUnchangedAfterFailure;
using dumpingest::testing::QueryRows;
using dumpingest::testing::ScratchDir;
using testing::FakeDiscogsDumps;
using testing::Fault;

// A small set: a skipped artist, a label with a sub-label, a master and
// two releases.
const std::map<std::string, std::string> kElements = {
    {"artists",
     "<artist><id>1</id><name>The Persuader</name><realname>Jesper Dahlb\u00e4ck</realname>"
     "<profile>Swedish producer.</profile></artist>\n"
     "<artist><id>2</id><name>Mr. James Barth &amp; A.D.</name></artist>\n"
     "<artist><id>0</id><name>Skipped</name></artist>"},
    {"labels",
     "<label><id>1</id><name>Planet E</name><sublabels><label id=\"2\">Antimatter</label>"
     "</sublabels></label>"},
    {"masters",
     "<master id=\"10\"><main_release>100</main_release><artists><artist><name>The Persuader"
     "</name></artist></artists><genres><genre>Electronic</genre></genres><year>1999</year>"
     "<title>Stockholm</title></master>"},
    {"releases",
     "<release id=\"100\"><artists><artist><name>The Persuader</name></artist></artists>"
     "<title>Stockholm</title><labels><label name=\"Svek\" catno=\"SK032\"/></labels>"
     "<genres><genre>Electronic</genre></genres><styles><style>Deep House</style></styles>"
     "<country>Sweden</country><released>1999-03-15</released><master_id>10</master_id>"
     "<tracklist><track/><track/></tracklist></release>\n"
     "<release id=\"101\"><artists><artist><name>Mr. James Barth &amp; A.D.</name></artist>"
     "</artists><title>Knockin' Boots</title><released>1998</released></release>"},
};

// What an index built from kElements must count. Artists are 2 because the element with id 0 is
// skipped; labels are 1 because the label nested in sublabels gets no row of its own.
const std::map<std::string, int64_t> kCounts = {
    {"masters", 1}, {"releases", 2}, {"artists", 2}, {"labels", 1}};

// No ".part" file in dir.
void expectNoPart(const std::string& dir) {
  // Given an error code, the iterator over a missing folder is just the end iterator, so the check
  // passes there instead of throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

// Keeps the dump folder, the origin's folder and the index file side by side in one scratch
// directory per test. SetUp leaves the dump folder out on purpose of the tests that start without
// one; writeLocal creates it when needed.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(originDir());
    fs::create_directories(dir_.file("certs"));
  }

  std::string dumps() const { return dir_.file("discogs"); }
  std::string originDir() const { return dir_.file("origin"); }
  std::string indexPath() const { return dir_.file("discogs.db"); }
  // For the date 20240401 and the kind releases the name part is discogs_20240401_releases.xml.gz.
  std::string file(std::string_view dir, std::string_view date, std::string_view kind) const {
    return std::string(dir) + "/" + dumpFileName(date, kind);
  }

  // An ASSERT in a helper returns from the helper only: the failure is recorded, but the calling
  // test runs on.
  void writeLocal(std::string_view date, std::map<std::string, std::string> elements = kElements) {
    fs::create_directories(dumps());
    ASSERT_FALSE(testing::WriteDumpSet(dumps(), date, elements));
  }
  // A set on the origin and its checksum list (digests in upper case).
  void publish(std::string_view date, std::map<std::string, std::string> elements = kElements) {
    ASSERT_FALSE(testing::WriteDumpSet(originDir(), date, elements));
    // The list has to come after the files, since it carries their digests. A file rewritten later
    // no longer matches, which ADigestMismatchKeepsTheOldIndex relies on.
    ASSERT_FALSE(testing::WriteChecksums(originDir(), date, true));
  }

  FakeDiscogsDumps& fake() {
    // Created on first use, so tests that work from local files alone start no origin. Later calls
    // return the same object, which keeps its request counts for the whole test.
    if (!fake_) fake_ = std::make_unique<FakeDiscogsDumps>(originDir(), dir_.file("certs"));
    return *fake_;
  }

  std::unique_ptr<Store> open(int workers = 2) {
    StoreOptions opts;
    opts.workers = workers;
    // Without a fake the options keep the public origin and no client. A test that opens a store
    // this way must stay with RefreshFromLocal, or expect Refresh to refuse the origin, to remain
    // off the network.
    if (fake_) {
      std::string origin = fake_->origin();
      origin.pop_back();  // a root address without its "/" is taken too
      opts.origin = origin;
      opts.client = fake_->client();
    }
    return Store::Open(indexPath(), dumps(), opts);
  }

  // Dates of the current year, so that the store's own clock lists them
  // (or, past New Year's Eve, finds them in the year before).
  std::string thisYear(std::string_view monthDay) const {
    // In the year 2030, "0201" gives "20300201".
    return std::to_string(currentYearUTC()) + std::string(monthDay);
  }

  // Declared before fake_ and therefore destroyed after it, because the fake works on folders
  // inside this directory.
  ScratchDir dir_;
  std::unique_ptr<FakeDiscogsDumps> fake_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StoreTest, RefreshFromLocalBuildsTheIndex) {
  writeLocal("20240301");
  testing::LogCapture logs;
  auto store = open();
  // A base::Error tests true when it holds an error, so ASSERT_FALSE around a call means that it
  // succeeded.
  ASSERT_FALSE(store->RefreshFromLocal(ctx_));
  EXPECT_FALSE(fs::exists(indexPath() + ".tmp"));
  EXPECT_TRUE(store->Ready());
  auto st = store->Status();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.schema, "2");
  EXPECT_EQ(st.sourceVersion, "20240301");
  EXPECT_TRUE(st.lastBuilt);
  EXPECT_EQ(st.rowCounts, kCounts);

  // QueryRows joins the columns with "|". The second artist has neither real name nor profile,
  // hence the "||" at the end. Its norm shows the key rule at work: lower case, with each run of
  // punctuation and spaces reduced to one space, so "Barth & A.D." becomes "barth a d".
  EXPECT_EQ(
      QueryRows(indexPath(), "SELECT id, name, norm, realname, profile FROM artists ORDER BY id"),
      (std::vector<std::string>{
          "1|The Persuader|the persuader|Jesper Dahlb\u00e4ck|Swedish producer.",
          "2|Mr. James Barth & A.D.|mr james barth a d||"}));
  // Only id 1 may appear: the sub-label with id 2 is a nested element and must not be taken for a
  // label of the dump.
  EXPECT_EQ(QueryRows(indexPath(), "SELECT id, name, norm, profile FROM labels"),
            std::vector<std::string>{"1|Planet E|planet e|"});
  EXPECT_EQ(QueryRows(indexPath(), "SELECT * FROM masters"),
            std::vector<std::string>{
                "10|Stockholm|stockholm|The Persuader|the persuader|1999|100|Electronic|"});
  // The columns come in table order. Release 100 keeps only the year of "1999-03-15" and counts
  // its two track elements. Release 101 has no master, country, label, genre, style or tracks, so
  // those columns hold the defaults, 0 or the empty string.
  EXPECT_EQ(QueryRows(indexPath(), "SELECT * FROM releases ORDER BY id"),
            (std::vector<std::string>{"100|10|Stockholm|stockholm|1999|Sweden|The Persuader|the "
                                      "persuader|Svek|SK032|Electronic|Deep House|2",
                                      "101|0|Knockin' Boots|knockin boots|1998||Mr. James Barth & "
                                      "A.D.|mr james barth a d|||||0"}));
  // Seven is the number of statements in kCreateIndexesSQL and changes with it. The name filter
  // leaves out the index SQLite makes by itself for the text primary key of meta.
  EXPECT_EQ(
      QueryRows(indexPath(),
                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"),
      std::vector<std::string>{"7"});
  EXPECT_EQ(QueryRows(indexPath(), "SELECT v FROM meta WHERE k = 'source_version'"),
            std::vector<std::string>{"20240301"});
  EXPECT_TRUE(logs.Has("discogsds: index built from dump 20240301 in "));
  // The one skipped element is the artist with id 0.
  EXPECT_TRUE(logs.Has("discogsds: artists: skipped 1 unparseable elements"));
  EXPECT_TRUE(logs.Has("discogsds: releases: ingested 2 rows"));

  auto found = store->MatchRelease(ctx_, "The Persuader", "Stockholm", 1999, 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, 100);

  // A store opened afterwards installs the same index.
  auto later = open();
  EXPECT_EQ(later->Status().sourceVersion, "20240301");
  EXPECT_EQ(later->Status().rowCounts, kCounts);
}

TEST_F(StoreTest, RefreshFromLocalWithoutACompleteSet) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The cases share one fixture and build on each other: the folder is absent, then created empty,
  // then filled. Reordering them would change what the first ones test.
  const std::vector<Case> cases = {
      {"a missing folder", [] {}},
      {"an empty folder", [&] { fs::create_directories(dumps()); }},
      {"three kinds and a .part",
       [&] {
         writeLocal("20240301");
         // Renaming one file leaves three finished kinds, so this checks that a ".part" file never
         // completes a set.
         fs::rename(file(dumps(), "20240301", "artists"),
                    file(dumps(), "20240301", "artists") + ".part");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto store = open();
    base::Error err = store->RefreshFromLocal(ctx_);
    EXPECT_TRUE(err.message().starts_with("discogs: no complete local dump set in " + dumps() +
                                          "; the Discogs dump files read from there: "))
        << err.message();
    EXPECT_NE(err.message().find("discogs_<yyyymmdd>_releases.xml.gz"), std::string::npos);
    // The sentinel has to survive beneath the long message, since callers tell this case apart by
    // base::Is and not by the text.
    EXPECT_TRUE(base::Is(err, dumpingest::kErrNoDumpFiles));
    EXPECT_EQ(store->Status().state, "missing");
    EXPECT_FALSE(fs::exists(indexPath()));
  }
}

TEST_F(StoreTest, RefreshDownloadsVerifiesAndBuilds) {
  const std::string date = thisYear("0101");
  publish(date);
  // Called for its effect alone: open() points the store at the fake only if it exists by then.
  fake();
  auto store = open();
  ASSERT_FALSE(store->Refresh(ctx_)) << store->Status().state;
  auto st = store->Status();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.sourceVersion, date);
  EXPECT_EQ(st.rowCounts, kCounts);
  // Each file must arrive byte for byte and by a single request.
  for (std::string_view kind : kKinds) {
    EXPECT_EQ(testing::ReadFile(file(dumps(), date, kind)),
              testing::ReadFile(file(originDir(), date, kind)));
    EXPECT_EQ(fake().Requests(dumpFileName(date, kind)), 1) << kind;
  }
  expectNoPart(dumps());
  // The fake records the user agent with each request target, so this covers the listing and
  // checksum requests as well as the files.
  for (const auto& [target, agent] : fake().Seen()) EXPECT_EQ(agent, kUserAgent) << target;

  // The same date again: nothing is downloaded, the local set is built
  // again (its releases changed meanwhile).
  auto more = kElements;
  // The origin still holds two releases for this date, so a count of 3 after the second Refresh
  // can come only from the local files.
  more["releases"] += "\n<release id=\"102\"><title>Third</title></release>";
  writeLocal(date, more);
  testing::LogCapture logs;
  ASSERT_FALSE(store->Refresh(ctx_));
  EXPECT_EQ(store->Status().rowCounts.at("releases"), 3);
  for (std::string_view kind : kKinds) {
    // The counts run on from the first Refresh, so 1 means that the second one fetched nothing.
    EXPECT_EQ(fake().Requests(dumpFileName(date, kind)), 1) << kind;
  }
  EXPECT_FALSE(logs.Has("downloading"));
  EXPECT_TRUE(logs.Has("discogsds: index built from dump " + date));
}

TEST_F(StoreTest, RefreshFallsBackToTheLocalSet) {
  const std::string older = thisYear("0101");
  const std::string newer = thisYear("0201");
  writeLocal(older);
  auto more = kElements;
  more["artists"] += "\n<artist><id>3</id><name>Newcomer</name></artist>";
  publish(newer, more);
  // One failing file of four is enough to leave the newer set incomplete, which makes the older
  // one the newest that can be built.
  fake().SetFault(dumpFileName(newer, "releases"), Fault{.status = 500});
  auto store = open();
  {
    testing::LogCapture logs;
    ASSERT_FALSE(store->Refresh(ctx_));
    // The log line is the only sign of the failed download, since Refresh itself reports success
    // after the fallback.
    EXPECT_TRUE(
        logs.Has(fmt::format("discogsds: download {} failed ({}: http 500); building from local {}",
                             newer, dumpFileName(newer, "releases"), older)));
  }
  EXPECT_EQ(store->Status().sourceVersion, older);
  // Files that were fetched in full stay in the folder even though their set failed; the next
  // Refresh builds on them.
  for (std::string_view kind : {"artists", "labels", "masters"}) {
    EXPECT_TRUE(fs::exists(file(dumps(), newer, kind))) << kind;
  }
  EXPECT_FALSE(fs::exists(file(dumps(), newer, "releases")));
  expectNoPart(dumps());

  // The next Refresh fetches only the missing file.
  fake().SetFault(dumpFileName(newer, "releases"), Fault{});
  ASSERT_FALSE(store->Refresh(ctx_));
  EXPECT_EQ(store->Status().sourceVersion, newer);
  EXPECT_EQ(store->Status().rowCounts.at("artists"), 3);
  for (std::string_view kind : {"artists", "labels", "masters"}) {
    EXPECT_EQ(fake().Requests(dumpFileName(newer, kind)), 1) << kind;
  }
  // Two requests in all: the one answered with status 500 and the one that succeeded. It also
  // shows that a 500 is not retried within one Refresh.
  EXPECT_EQ(fake().Requests(dumpFileName(newer, "releases")), 2);
}

TEST_F(StoreTest, AFailedBuildKeepsTheOldIndex) {
  writeLocal("20240301");
  auto store = open();
  ASSERT_FALSE(store->RefreshFromLocal(ctx_));
  // The state every case below must leave in place, taken while the index of 20240301 is
  // installed.
  const auto before = store->Status();

  const std::string newer = "20240401";
  // Reads the file as it stands on disk, still compressed, so that the damage is done to the gzip
  // bytes and not to the XML.
  auto packed = [&](std::string_view kind) {
    return testing::ReadFile(file(dumps(), newer, kind));
  };
  struct Case {
    std::string name;
    std::function<void()> damage;  // of the newer set, written whole before
    std::string errStart;
  };
  const std::vector<Case> cases = {
      {"a releases file cut mid-stream",
       [&] {
         std::string gz = packed("releases");
         testing::WriteFile(file(dumps(), newer, "releases"), gz.substr(0, gz.size() / 2));
       },
       "releases: discogs_20240401_releases.xml.gz: gzip: "},
      {"a flipped byte in the releases file",
       [&] {
         std::string gz = packed("releases");
         // A gzip stream ends in a 4-byte CRC and a 4-byte length. The sixth byte from the end is
         // the third of the CRC, so the data unpacks whole and only the final check can tell.
         gz[gz.size() - 6] ^= 0x01;  // inside the check value
         testing::WriteFile(file(dumps(), newer, "releases"), gz);
       },
       "releases: discogs_20240401_releases.xml.gz: gzip: "},
      {"a masters file that is not gzip",
       [&] {
         // Plain XML under the gzip name: the failure has to come from the content, as the name is
         // right.
         testing::WriteFile(file(dumps(), newer, "masters"), testing::DumpXML("masters", ""));
       },
       "masters: discogs_20240401_masters.xml.gz: gzip: "},
      {"an empty labels file", [&] { testing::WriteFile(file(dumps(), newer, "labels"), ""); },
       "labels: discogs_20240401_labels.xml.gz: gzip: empty stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes all four files again, which undoes the damage of the case before. As 20240401 is
    // later than 20240301, the damaged set is the one chosen, and its failure must not lead to a
    // silent build from the older set.
    writeLocal(newer);
    c.damage();
    base::Error err = store->RefreshFromLocal(ctx_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.errStart)) << err.message();
    ExpectUnchangedAfterFailure(indexPath(), store->Status(), before);
    // Zero for year and tracks means not given, so the artist and title alone must still find the
    // release in the old index.
    EXPECT_TRUE(store->MatchRelease(ctx_, "The Persuader", "Stockholm", 0, 0));
  }
}

TEST_F(StoreTest, AnElementOverTheMaximumEndsTheBuild) {
  writeLocal("20240301");
  // Works on a RefIndex directly, because StoreOptions has no field for the maximum token size.
  dumpingest::RefIndex index(indexPath(), discogsIndexSpec());
  auto set = newestLocalSet(dumps());
  ASSERT_TRUE(set);
  ASSERT_FALSE(buildFromFiles(ctx_, index, set->date, set->files, IngestOptions{.workers = 2}));
  const auto before = index.GetStatus();
  EXPECT_EQ(before.sourceVersion, "20240301");

  auto big = kElements;
  // The title alone has 4096 characters, twice the maximum of 2048 set below, while the other
  // elements stay well under it. The three kinds before it therefore pass and the error names
  // releases.
  big["releases"] +=
      "\n<release id=\"102\"><title>" + std::string(4096, 'x') + "</title></release>";
  writeLocal("20240401", big);
  set = newestLocalSet(dumps());
  base::Error err = buildFromFiles(ctx_, index, set->date, set->files,
                                   IngestOptions{.workers = 2, .maxToken = 2048});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, dumpingest::kErrTokenTooLong)) << err.message();
  EXPECT_TRUE(err.message().starts_with("releases: discogs_20240401_releases.xml.gz: "))
      << err.message();
  ExpectUnchangedAfterFailure(indexPath(), index.GetStatus(), before);
  // The same set within the maximum builds.
  ASSERT_FALSE(buildFromFiles(ctx_, index, set->date, set->files, IngestOptions{.workers = 2}));
  // The two releases of kElements and the long one.
  EXPECT_EQ(index.GetStatus().rowCounts.at("releases"), 3);
}

TEST_F(StoreTest, ADigestMismatchKeepsTheOldIndex) {
  const std::string older = thisYear("0101");
  const std::string newer = thisYear("0201");
  publish(older);
  fake();
  auto store = open();
  ASSERT_FALSE(store->Refresh(ctx_));
  const auto before = store->Status();
  fs::remove_all(dumps());  // no local set to fall back to

  publish(newer);
  // The file changes after its digest was published.
  ASSERT_FALSE(testing::WriteGzipText(file(originDir(), newer, "releases"),
                                      testing::DumpXML("releases", "<!-- changed -->")));
  base::Error err = store->Refresh(ctx_);
  // With no local set left, the download's own error comes back to the caller instead of turning
  // into a log line.
  EXPECT_EQ(err.message(), fmt::format("discogs download {}: {}: sha256 mismatch", newer,
                                       dumpFileName(newer, "releases")));
  EXPECT_TRUE(base::Is(err, kErrSHA256Mismatch));
  ExpectUnchangedAfterFailure(indexPath(), store->Status(), before);
  expectNoPart(dumps());
  // The rejected file must not stay under its final name, or a later run would count it as part of
  // a complete local set.
  EXPECT_FALSE(fs::exists(file(dumps(), newer, "releases")));
}

// The host is the public one, so the test stays off the network only because Refresh checks the
// origin before it creates a client.
TEST_F(StoreTest, RefreshChecksTheOrigin) {
  StoreOptions opts;
  opts.origin = "http://data.discogs.com/";
  auto store = Store::Open(indexPath(), dumps(), opts);
  base::Error err = store->Refresh(ctx_);
  EXPECT_EQ(err.message(),
            "discogsds: dump origin \"http://data.discogs.com/\": plain http only to a loopback "
            "address");
}

// A set large enough for many chunks on every worker: titles, artists and
// keys shared by many rows.
std::map<std::string, std::string> manyElements() {
  std::string artists, labels, masters, releases;
  // The 400 artists share 97 names. "Artist 1" belongs to ids 1, 98, 195, 292 and 389, of which
  // only 195 is divisible by 3 and has a profile, so by the rule in store.h the lookup must choose
  // 195 over the lower ids.
  for (int i = 1; i <= 400; ++i) {
    artists += fmt::format("<artist><id>{}</id><name>Artist {}</name>{}</artist>\n", i, i % 97,
                           i % 3 == 0 ? fmt::format("<profile>Profile {}</profile>", i) : "");
  }
  // The nested ids run from 1001 to 1100. A build that took them for labels would count more than
  // the 100 expected.
  for (int i = 1; i <= 100; ++i) {
    labels += fmt::format(
        "<label><id>{}</id><name>Label {}</name><sublabels><label id=\"{}\">Sub</label>"
        "</sublabels></label>\n",
        i, i, 1000 + i);
  }
  // Titles repeat after 250, so every title key belongs to two masters, such as 1 and 251, by
  // different artists.
  for (int i = 1; i <= 500; ++i) {
    masters += fmt::format(
        "<master id=\"{}\"><artists><artist><name>Artist {}</name></artist></artists>"
        "<year>{}</year><title>Title {}</title></master>\n",
        i, i % 97, 1970 + i % 40, i % 250);
  }
  // Each of the 300 titles is shared by ten releases, and artist, year and track count repeat at
  // other intervals, so the matcher has real choices to make. Release 7 is "Title 7" by "Artist 7"
  // from 1977, with master 8 and 12 tracks; every third release has no master.
  for (int i = 1; i <= 3000; ++i) {
    std::string tracks;
    for (int t = 0; t < 5 + i % 10; ++t) tracks += "<track><title>t</title></track>";
    releases += fmt::format(
        "<release id=\"{}\"><artists><artist><name>Artist {}</name></artist></artists>"
        "<title>Title {}</title><released>{}</released><master_id>{}</master_id>"
        "<labels><label name=\"Label {}\" catno=\"C{}\"/></labels><tracklist>{}</tracklist>"
        "</release>\n",
        i, i % 89, i % 300, 1970 + i % 40, i % 3 == 0 ? 0 : i % 500 + 1, i % 100, i, tracks);
  }
  return {{"artists", artists}, {"labels", labels}, {"masters", masters}, {"releases", releases}};
}

// Puts an answer into one line that can be compared; "-" stands for no match. Country, genres and
// styles are left out because manyElements never sets them.
std::string describe(const std::optional<Release>& r) {
  if (!r) return "-";
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r->ID, r->MasterID, r->Title, r->Year, r->Artist,
                     r->Label, r->CatNo, r->TrackCount);
}

// The real name is left out for the same reason: no artist of manyElements has one.
std::string describe(const std::optional<Artist>& a) {
  if (!a) return "-";
  return fmt::format("{}|{}|{}", a->ID, a->Name, a->Profile);
}

// The answers of one store to a fixed set of questions.
std::vector<std::string> answers(Store& store) {
  const base::Context ctx = base::Context::Background();
  std::vector<std::string> out;
  // The titles asked for reach 308 while the last one is "Title 299", and "Artist 99" does not
  // exist either, so misses are compared too. Year 0, and a track count of 0 where t is a multiple
  // of 12, ask without that detail.
  for (int t = 0; t < 310; t += 7) {
    for (int a = 0; a < 100; a += 11) {
      for (int year : {0, 1975, 1990}) {
        out.push_back(describe(store.MatchRelease(ctx, fmt::format("Artist {}", a),
                                                  fmt::format("Title {}", t), year, t % 12)));
      }
    }
  }
  for (int a = 0; a < 100; a += 3)
    out.push_back(describe(store.Artist(ctx, fmt::format("Artist {}", a))));
  // Id 0 and the ids above 400, here 403 and 416, have no artist and must give "-" in every build.
  for (int id = 0; id < 420; id += 13) out.push_back(describe(store.ArtistByID(ctx, id)));
  return out;
}

TEST_F(StoreTest, BuildsWithFourWorkersAnswerAlike) {
  writeLocal("20240301", manyElements());
  std::vector<std::vector<std::string>> all;
  // Two builds with four workers show whether the order in which chunks finish leaks into the
  // answers; the build with one worker is the plain sequence to compare them with.
  for (int workers : {4, 4, 1}) {
    SCOPED_TRACE(workers);
    // Makes every round start without an index, so no answer can come from the round before. That
    // round's store has already been closed at the end of its scope.
    fs::remove(indexPath());
    auto store = open(workers);
    ASSERT_FALSE(store->RefreshFromLocal(ctx_));
    EXPECT_EQ(store->Status().rowCounts,
              (std::map<std::string, int64_t>{
                  {"masters", 500}, {"releases", 3000}, {"artists", 400}, {"labels", 100}}));
    all.push_back(answers(*store));
  }
  const auto found =
      std::count_if(all[0].begin(), all[0].end(), [](const std::string& a) { return a != "-"; });
  // Three lists made of nothing but "-" would be equal as well; this makes sure that the
  // comparison covers real matches.
  EXPECT_GT(found, 100);
  EXPECT_EQ(all[0], all[1]);
  EXPECT_EQ(all[0], all[2]);
}

// Opening over paths that do not exist still yields a usable store, which reports "missing" and
// has neither a build time nor a source version.
TEST(StoreOpen, MissingFile) {
  ScratchDir dir;
  auto store = Store::Open(dir.file("discogs.db"), dir.file("discogs"));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Ready());
  auto st = store->Status();
  EXPECT_EQ(st.state, "missing");
  EXPECT_FALSE(st.lastBuilt);
  EXPECT_EQ(st.sourceVersion, "");
  EXPECT_EQ(store->dumpDir(), dir.file("discogs"));
  EXPECT_FALSE(store->Close());
  // A second Close must succeed too, as the destructor calls Close once more after an explicit
  // one.
  EXPECT_FALSE(store->Close());
}

TEST(CheckOrigin, Table) {
  struct Case {
    std::string origin;
    bool ok;
  };
  // The final "/" may be left off, and a port is allowed. Plain http passes for a loopback host
  // only, while a path, a query, another scheme or an empty string is refused.
  const std::vector<Case> cases = {
      {"https://data.discogs.com/", true},
      {"https://data.discogs.com", true},
      {"https://mirror.example.org:8443/", true},
      {"http://127.0.0.1:8080/", true},
      {"http://localhost:9000", true},
      {"http://data.discogs.com/", false},
      {"https://data.discogs.com/data/", false},
      {"https://data.discogs.com/?prefix=x", false},
      {"ftp://127.0.0.1/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    base::Error err = CheckOrigin(c.origin);
    EXPECT_EQ(!err, c.ok) << c.origin;
    // Whatever the reason for the refusal, the message has to start with the prefix CheckOrigin
    // passes on.
    if (err) EXPECT_TRUE(err.message().starts_with("discogsds: dump origin ")) << err.message();
  }
}

}  // namespace
}  // namespace orvane::discogsds
