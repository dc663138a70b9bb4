// The imdb, discogs and musicbrainz preparations and refdata: in process,
// and the real program against the loopback dump servers, killed in the
// middle of a download or a build.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/orvaned/datasets.h"
#include "discogsds/dumps.h"
#include "discogsds/store.h"
#include "discogsds/testing/fake_discogs_dumps.h"
#include "imdbds/store.h"
#include "imdbds/testing/fake_imdb_dumps.h"
#include "mbds/store.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"
#include "testsupport/paths.h"

namespace orvane::orvaned {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace datasets {

namespace fs = std::filesystem;
using imdbds::testing::FakeIMDbDumps;
using imdbds::testing::Fault;
using server::testing::TempDir;

const std::map<std::string, std::string> kDumps = {
    {"title.basics.tsv.gz",
     "tconst\ttitleType\tprimaryTitle\toriginalTitle\tisAdult\tstartYear\tendYear\truntimeMinutes"
     "\tgenres\n"
     "tt0133093\tmovie\tThe Matrix\tThe Matrix\t0\t1999\t\\N\t136\tAction,Sci-Fi\n"},
    {"title.principals.tsv.gz",
     "tconst\tordering\tnconst\tcategory\tjob\tcharacters\n"
     "tt0133093\t1\tnm0000206\tactor\t\\N\t[\"Neo\"]\n"},
};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program's run of `datasets prepare <target>` (or of another
// command) with HOME and XDG_CONFIG_HOME at home and the given variables
// set (the dataset variables of the test's own environment left out);
// standard output and error in logPath.
class PrepareRun {
 public:
  PrepareRun(const std::string& db, const std::string& target, const std::string& home,
             const std::map<std::string, std::string>& vars, std::string logPath)
      : PrepareRun(db, std::vector<std::string>{"datasets", "prepare", target}, home, vars,
                   std::move(logPath)) {}
  PrepareRun(const std::string& db, const std::vector<std::string>& command,
             const std::string& home, const std::map<std::string, std::string>& vars,
             std::string logPath)
      : logPath_(std::move(logPath)) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const bool given = vars.contains(std::string(entry.substr(0, entry.find('='))));
      if (given || entry.starts_with("QUORVEX_DATASET_") || entry.starts_with("HOME=") ||
          entry.starts_with("XDG_CONFIG_HOME=")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home);
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    std::vector<std::string> args = {(testsupport::ExecutableDir() / "orvaned").string(), "-db",
                                     db};
    args.insert(args.end(), command.begin(), command.end());
    // Everything the child needs is made before the fork: the test's
    // process has threads (the fake servers'), so the child only calls
    // async-signal-safe functions before exec.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int e = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int i = ::open("/dev/null", O_RDONLY);
      ::dup2(i, 0);
      ::dup2(e, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PrepareRun() {
    if (pid_ > 0) Kill();
  }
  PrepareRun(const PrepareRun&) = delete;
  PrepareRun& operator=(const PrepareRun&) = delete;

  // Waits for the end; the exit status, -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Ends the run with SIGKILL, as a power cut or the OOM killer would.
  void Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string log() const { return readAll(logPath_); }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
};

class PrepareIMDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dumps_);
    fs::create_directories(home_);
    ASSERT_FALSE(imdbds::testing::WriteDumps(dumps_, kDumps));
    fake_ = std::make_unique<FakeIMDbDumps>(dumps_);  // plain http on loopback
  }

  PrepareRun start(const std::string& logName) {
    return PrepareRun(db_, "imdb", home_,
                      {{"QUORVEX_DATASET_ORIGIN_IMDB", fake_->origin()},
                       {"QUORVEX_DATASET_DOWNLOAD", "1"}},
                      dir_.path().string() + "/" + logName);
  }
  int run(std::string* log) {
    PrepareRun r = start("run.log");
    int status = r.Wait();
    *log = r.log();
    return status;
  }
  dumpingest::Status status() { return imdbds::Store::Open(index_)->Status(); }

  TempDir dir_;
  std::string dumps_ = dir_.path().string() + "/dumps";
  std::string home_ = dir_.path().string() + "/home";
  std::string db_ = dir_.path().string() + "/data/library.db";
  std::string index_ = dir_.path().string() + "/data/imdb.db";
  std::unique_ptr<FakeIMDbDumps> fake_;
};

TEST_F(PrepareIMDbTest, ProgramBuildsTheIndex) {
  std::string log;
  ASSERT_EQ(run(&log), 0) << log;
  EXPECT_NE(log.find("imdbds: title.basics.tsv.gz — ingested 1 rows"), std::string::npos) << log;
  EXPECT_NE(log.find("datasets prepare: imdb complete"), std::string::npos) << log;
  auto st = status();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.rowCounts.at("titles"), 1);
  EXPECT_EQ(st.rowCounts.at("principals"), 1);
  EXPECT_FALSE(fs::exists(index_ + ".tmp"));
  // The catalogue is never opened.
  EXPECT_FALSE(fs::exists(db_));
}

TEST_F(PrepareIMDbTest, AKilledBuildLeavesTheOldIndex) {
  std::string log;
  ASSERT_EQ(run(&log), 0) << log;
  const auto before = status();
  ASSERT_EQ(before.state, "ready");

  fake_->SetFault("title.principals.tsv.gz", Fault{.stallAfter = 10});
  PrepareRun building = start("building.log");
  ASSERT_TRUE(fake_->WaitStalled()) << building.log();

  auto during = status();
  EXPECT_EQ(during.state, "building");
  EXPECT_TRUE(during.ready);
  EXPECT_TRUE(fs::exists(index_ + ".tmp"));
  ASSERT_EQ(run(&log), 1);
  EXPECT_NE(log.find("datasets prepare: imdbds: build already running"), std::string::npos) << log;

  building.Kill();
  fake_->Release();
  // The killed build's lock went with it; its file stays until the next build.
  EXPECT_TRUE(fs::exists(index_ + ".tmp"));
  auto after = status();
  EXPECT_EQ(after.state, "ready");
  EXPECT_EQ(after.lastBuilt->Unix(), before.lastBuilt->Unix());
  EXPECT_EQ(after.rowCounts, before.rowCounts);

  ASSERT_EQ(run(&log), 0) << log;
  EXPECT_FALSE(fs::exists(index_ + ".tmp"));
  EXPECT_EQ(status().state, "ready");
}

// A bad origin variable fails before any file of the dataset is made.
TEST(PrepareDatasets, RefuseAnOriginOutsideTheRules) {
  struct Case {
    std::string target;
    std::string Config::*origin;
    std::string prefix;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"imdb",
       &Config::DatasetOriginIMDb,
       "QUORVEX_DATASET_ORIGIN_IMDB: imdbds: dataset origin",
       {"imdb.db", "imdb.db.tmp"}},
      {"discogs",
       &Config::DatasetOriginDiscogs,
       "QUORVEX_DATASET_ORIGIN_DISCOGS: discogsds: dump origin",
       {"discogs.db", "discogs.db.tmp", "discogs"}},
  };
  for (const auto& c : cases) {
    for (std::string origin : {"http://datasets.example.com", "ftp://127.0.0.1", "datasets"}) {
      SCOPED_TRACE(c.target + " " + origin);
      TempDir dir;
      Config cfg;
      cfg.DBPath = (dir.path() / "library.db").string();
      cfg.DatasetDownload = "1";
      cfg.*c.origin = origin;
      base::Error err =
          prepareDataset(base::Context::Background(), dir.path().string(), c.target, cfg);
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.message().starts_with(c.prefix)) << err.message();
      for (const auto& f : c.files) EXPECT_FALSE(fs::exists(dir.path() / f)) << f;
    }
  }
}

// --- discogs ---

namespace dt = discogsds::testing;

// One artist, label, master and release; the newer set adds a second
// release, so a lookup tells which set an index was built from.
std::map<std::string, std::string> discogsElements(bool newer) {
  std::string releases =
      "<release id=\"100\"><title>Kind of Blue</title><country>US</country>"
      "<released>1959-08-17</released><master_id>10</master_id>"
      "<artists><artist><name>Miles Davis</name></artist></artists>"
      "<labels><label name=\"Columbia\" catno=\"CL 1355\"/></labels>"
      "<genres><genre>Jazz</genre></genres><styles><style>Modal</style></styles>"
      "<tracklist><track/><track/><track/><track/><track/></tracklist></release>";
  if (newer) {
    releases +=
        "<release id=\"200\"><title>Sketches of Spain</title><released>1960</released>"
        "<artists><artist><name>Miles Davis</name></artist></artists>"
        "<tracklist><track/><track/></tracklist></release>";
  }
  return {
      {"artists",
       "<artist><id>1</id><name>Miles Davis</name><realname>Miles Dewey Davis III</realname>"
       "<profile>Trumpeter.</profile></artist>"},
      {"labels", "<label><id>5</id><name>Columbia</name></label>"},
      {"masters",
       "<master id=\"10\"><main_release>100</main_release><year>1959</year>"
       "<title>Kind of Blue</title><artists><artist><name>Miles Davis</name></artist></artists>"
       "</master>"},
      {"releases", releases},
  };
}

class PrepareDiscogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(remote_);
    fs::create_directories(home_);
    // The origin lists a year's sets, then the year before's: sets of this
    // year are found whichever year the program's clock reads.
    const std::string year = std::to_string(discogsds::currentYearUTC());
    older_ = year + "0101";
    newer_ = year + "0201";
    fake_ = std::make_unique<dt::FakeDiscogsDumps>(remote_);  // plain http on loopback
  }

  // The older set in the dump folder, and an index built from it.
  void buildOlder() {
    fs::create_directories(dumps_);
    ASSERT_FALSE(dt::WriteDumpSet(dumps_, older_, discogsElements(false)));
    std::string log;
    ASSERT_EQ(run({}, &log), 0) << log;
    ASSERT_EQ(status().sourceVersion, older_);
  }
  // The newer set on the origin, with its checksum list.
  void publishNewer() {
    ASSERT_FALSE(dt::WriteDumpSet(remote_, newer_, discogsElements(true)));
    ASSERT_FALSE(dt::WriteChecksums(remote_, newer_));
  }
  std::map<std::string, std::string> download() const {
    return {{"QUORVEX_DATASET_DOWNLOAD", "1"}};
  }

  // A run with the given variables; the origin is always the fake, so a
  // run that should not download and does is seen there.
  PrepareRun start(std::map<std::string, std::string> vars, const std::string& logName) {
    vars.emplace("QUORVEX_DATASET_ORIGIN_DISCOGS", fake_->origin());
    return PrepareRun(db_, "discogs", home_, vars, dir_.path().string() + "/" + logName);
  }
  int run(const std::map<std::string, std::string>& vars, std::string* log) {
    PrepareRun r = start(vars, "run.log");
    int status = r.Wait();
    *log = r.log();
    return status;
  }

  std::unique_ptr<discogsds::Store> open() { return discogsds::Store::Open(index_, dumps_); }
  dumpingest::Status status() { return open()->Status(); }
  // Whether the index answers for each of the two sets' releases.
  std::pair<bool, bool> answers() {
    auto store = open();
    const auto& bg = base::Context::Background();
    auto old = store->MatchRelease(bg, "Miles Davis", "Kind of Blue", 1959, 5);
    auto added = store->MatchRelease(bg, "Miles Davis", "Sketches of Spain", 1960, 2);
    return {old && old->ID == 100 && old->Label == "Columbia", added && added->ID == 200};
  }
  // The index built from the older set is in service, as before.
  void expectTheOlderIndex(const dumpingest::Status& before) {
    auto now = status();
    EXPECT_EQ(now.state, "ready");
    EXPECT_EQ(now.sourceVersion, older_);
    EXPECT_EQ(now.lastBuilt->Unix(), before.lastBuilt->Unix());
    EXPECT_EQ(now.rowCounts, before.rowCounts);
    EXPECT_EQ(answers(), std::make_pair(true, false));
  }
  // No unfinished download or build is left.
  void expectNoLeftovers() {
    EXPECT_FALSE(fs::exists(index_ + ".tmp"));
    for (const auto& e : fs::directory_iterator(dumps_)) {
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
    }
  }
  int requests(std::string_view date, std::string_view kind) {
    return fake_->Requests(discogsds::dumpFileName(date, kind));
  }

  TempDir dir_;
  std::string remote_ = dir_.path().string() + "/remote";
  std::string home_ = dir_.path().string() + "/home";
  std::string db_ = dir_.path().string() + "/data/library.db";
  std::string index_ = dir_.path().string() + "/data/discogs.db";
  std::string dumps_ = dir_.path().string() + "/data/discogs";
  std::string older_, newer_;
  std::unique_ptr<dt::FakeDiscogsDumps> fake_;
};

TEST_F(PrepareDiscogsTest, ProgramBuildsTheIndexFromTheLocalDumps) {
  fs::create_directories(dumps_);
  ASSERT_FALSE(dt::WriteDumpSet(dumps_, older_, discogsElements(false)));
  // A newer set on the origin is not looked at without the download variable.
  publishNewer();
  std::string log;
  ASSERT_EQ(run({}, &log), 0) << log;
  EXPECT_NE(log.find("discogsds: index built from dump " + older_), std::string::npos) << log;
  EXPECT_NE(log.find("datasets prepare: discogs complete"), std::string::npos) << log;
  auto st = status();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.sourceVersion, older_);
  EXPECT_EQ(st.rowCounts.at("releases"), 1);
  EXPECT_EQ(st.rowCounts.at("artists"), 1);
  EXPECT_EQ(answers(), std::make_pair(true, false));
  EXPECT_TRUE(fake_->Seen().empty());
  expectNoLeftovers();
  // The catalogue is never opened.
  EXPECT_FALSE(fs::exists(db_));
}

TEST_F(PrepareDiscogsTest, ProgramDownloadsTheNewestSetThenBuilds) {
  publishNewer();
  std::string log;
  ASSERT_EQ(run(download(), &log), 0) << log;
  EXPECT_NE(log.find("datasets prepare: discogs complete"), std::string::npos) << log;
  auto st = status();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.sourceVersion, newer_);
  EXPECT_EQ(st.rowCounts.at("releases"), 2);
  EXPECT_EQ(answers(), std::make_pair(true, true));
  for (std::string_view kind : discogsds::kKinds) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(requests(newer_, kind), 1);
    EXPECT_TRUE(fs::exists(dumps_ + "/" + discogsds::dumpFileName(newer_, kind)));
  }
  expectNoLeftovers();
}

TEST_F(PrepareDiscogsTest, ProgramWithoutDumpsOrDownloadFails) {
  std::string log;
  ASSERT_EQ(run({}, &log), 1) << log;
  EXPECT_NE(log.find("datasets prepare: discogs: no complete local dump set in " + dumps_),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(index_));
  EXPECT_FALSE(fs::exists(index_ + ".tmp"));
  EXPECT_TRUE(fake_->Seen().empty());
}

TEST_F(PrepareDiscogsTest, AKilledDownloadLeavesTheOldIndexAndTheNextRunCompletesTheSet) {
  buildOlder();
  const auto before = status();
  publishNewer();
  fake_->SetFault(discogsds::dumpFileName(newer_, "releases"), dt::Fault{.stallAfter = 10});
  {
    PrepareRun downloading = start(download(), "downloading.log");
    ASSERT_TRUE(fake_->WaitStalled()) << downloading.log();
    downloading.Kill();
  }
  fake_->Release();

  expectTheOlderIndex(before);

  std::string log;
  ASSERT_EQ(run(download(), &log), 0) << log;
  // The three files finished before the kill are verified and kept; only
  // the releases file is fetched again.
  for (std::string_view kind : {"artists", "labels", "masters"}) {
    EXPECT_EQ(requests(newer_, kind), 1) << kind;
  }
  EXPECT_EQ(requests(newer_, "releases"), 2);
  EXPECT_EQ(status().sourceVersion, newer_);
  EXPECT_EQ(answers(), std::make_pair(true, true));
  expectNoLeftovers();
}

TEST_F(PrepareDiscogsTest, AKilledBuildLeavesTheOldIndexAndTheNextRunRebuilds) {
  buildOlder();
  const auto before = status();
  // The newer set's releases file is a pipe: the build holds at it, after
  // the other three files went into the temporary index, until the test
  // writes (it never does).
  ASSERT_FALSE(dt::WriteDumpSet(dumps_, newer_, discogsElements(true)));
  const std::string releases = dumps_ + "/" + discogsds::dumpFileName(newer_, "releases");
  fs::remove(releases);
  ASSERT_EQ(::mkfifo(releases.c_str(), 0644), 0);
  int writer = -1;
  {
    PrepareRun building = start({}, "building.log");
    // Opening a pipe's writing end without blocking succeeds once the build
    // has opened its reading end.
    ASSERT_TRUE(server::testing::WaitUntil([&] {
      writer = ::open(releases.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    })) << building.log();
    EXPECT_TRUE(fs::exists(index_ + ".tmp"));
    EXPECT_EQ(status().state, "building");
    building.Kill();
  }
  ::close(writer);

  expectTheOlderIndex(before);

  fs::remove(releases);
  ASSERT_FALSE(dt::WriteDumpSet(dumps_, newer_, discogsElements(true)));
  std::string log;
  ASSERT_EQ(run({}, &log), 0) << log;
  EXPECT_EQ(status().sourceVersion, newer_);
  EXPECT_EQ(answers(), std::make_pair(true, true));
  expectNoLeftovers();
}

// --- musicbrainz ---

namespace mt = mbds::testing;

// Identifiers in UUID shape (the lookups answer no others): the artist,
// the two release groups and their releases.
constexpr std::string_view kMBArtist = "00000001-0000-4000-8000-000000000001";
constexpr std::string_view kMBGroup1 = "00000002-0000-4000-8000-000000000001";
constexpr std::string_view kMBGroup2 = "00000002-0000-4000-8000-000000000002";
constexpr std::string_view kMBRelease1 = "00000003-0000-4000-8000-000000000001";
constexpr std::string_view kMBRelease2 = "00000003-0000-4000-8000-000000000002";

// The lines of one small dump set; the newer set adds a second release,
// so the row counts tell which set an index was built from.
std::map<std::string, std::vector<std::string>> mbLines(bool newer) {
  const std::string credit =
      fmt::format(R"("artist-credit":[{{"name":"Miles Davis","joinphrase":"",)"
                  R"("artist":{{"id":"{}","name":"Miles Davis"}}}}])",
                  kMBArtist);
  std::vector<std::string> releases = {fmt::format(
      R"({{"id":"{}","title":"Kind of Blue","date":"1959-08-17","country":"US",)"
      R"("release-group":{{"id":"{}"}},{},"label-info":[{{"catalog-number":"CL 1355",)"
      R"("label":{{"name":"Columbia"}}}}],"media":[{{"position":1,"track-count":2,"tracks":[)"
      R"({{"position":1,"title":"So What","length":562000,"recording":{{"id":"t1"}}}},)"
      R"({{"position":2,"title":"Freddie Freeloader","length":586000,)"
      R"("recording":{{"id":"t2"}}}}]}}]}})",
      kMBRelease1, kMBGroup1, credit)};
  if (newer) {
    releases.push_back(fmt::format(
        R"({{"id":"{}","title":"Sketches of Spain","date":"1960","release-group":{{"id":"{}"}},)"
        R"("media":[{{"position":1,"tracks":[{{"position":1,"title":"Concierto de Aranjuez",)"
        R"("recording":{{"id":"t3"}}}}]}}]}})",
        kMBRelease2, kMBGroup2));
  }
  return {
      {"artist",
       {fmt::format(R"({{"id":"{}","name":"Miles Davis","sort-name":"Davis, Miles",)"
                    R"("type":"Person","aliases":[{{"name":"Miles Dewey Davis III",)"
                    R"("primary":false}}]}})",
                    kMBArtist)}},
      {"label", {R"({"id":"l1","name":"Columbia","type":"Original Production"})"}},
      {"release-group",
       {fmt::format(R"({{"id":"{}","title":"Kind of Blue","primary-type":"Album",)"
                    R"("first-release-date":"1959-08-17",{},)"
                    R"("genres":[{{"name":"jazz","count":2}},{{"name":"cool jazz","count":1}}]}})",
                    kMBGroup1, credit),
        fmt::format(R"({{"id":"{}","title":"Sketches of Spain","primary-type":"Album",)"
                    R"("first-release-date":"1960"}})",
                    kMBGroup2)}},
      {"release", releases},
  };
}

class PrepareMusicBrainzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(remote_);
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fake_ = std::make_unique<mt::FakeMBOrigin>("");  // plain http on loopback
  }

  // Writes a set into folder with VERSION.
  void writeSet(const std::string& folder, const std::string& version, bool newer) {
    fs::create_directories(folder);
    for (const auto& [entity, lines] : mbLines(newer)) {
      ASSERT_FALSE(mt::WriteArchive(folder, entity, lines)) << entity;
    }
    std::ofstream(folder + "/VERSION") << version << "\n";
  }
  // The older set in the dump folder, and an index built from it.
  void buildOlder() {
    writeSet(dumps_, older_, false);
    std::string log;
    ASSERT_EQ(run({}, &log), 0) << log;
    ASSERT_EQ(status().sourceVersion, older_);
  }
  // The newer set on the origin.
  void publishNewer() {
    writeSet(remote_, newer_, true);
    fake_->SetLatest(newer_ + "\n");
    for (std::string_view entity : mbds::kEntities) {
      fake_->SetFile(newer_, entity, remote_ + "/" + mbds::archiveName(entity));
    }
  }
  std::map<std::string, std::string> download() const {
    return {{"QUORVEX_DATASET_DOWNLOAD", "1"}};
  }

  // A run with the given variables; the origin is always the fake, so a
  // run that should not download and does is seen there.
  PrepareRun start(std::map<std::string, std::string> vars, const std::string& logName,
                   std::vector<std::string> command = {"datasets", "prepare", "musicbrainz"}) {
    vars.emplace("QUORVEX_DATASET_ORIGIN_MUSICBRAINZ", fake_->Root());
    return PrepareRun(db_, command, home_, vars, dir_.path().string() + "/" + logName);
  }
  int run(const std::map<std::string, std::string>& vars, std::string* log,
          std::vector<std::string> command = {"datasets", "prepare", "musicbrainz"}) {
    PrepareRun r = start(vars, "run.log", std::move(command));
    int status = r.Wait();
    *log = r.log();
    return status;
  }

  dumpingest::Status status() { return mbds::Store::Open(index_, dumps_)->Status(); }
  // The index built from the older set is in service, as before.
  void expectTheOlderIndex(const dumpingest::Status& before) {
    auto now = status();
    EXPECT_EQ(now.state, "ready");
    EXPECT_EQ(now.sourceVersion, older_);
    EXPECT_EQ(now.lastBuilt->Unix(), before.lastBuilt->Unix());
    EXPECT_EQ(now.rowCounts, before.rowCounts);
  }
  void expectNoLeftovers() {
    EXPECT_FALSE(fs::exists(index_ + ".tmp"));
    for (const auto& e : fs::directory_iterator(dumps_)) {
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
    }
  }

  TempDir dir_;
  std::string remote_ = dir_.path().string() + "/remote";
  std::string home_ = dir_.path().string() + "/home";
  std::string bin_ = dir_.path().string() + "/bin";
  std::string db_ = dir_.path().string() + "/data/library.db";
  std::string index_ = dir_.path().string() + "/data/musicbrainz.db";
  std::string dumps_ = dir_.path().string() + "/data/musicbrainz";
  std::string older_ = "20260101-001001";
  std::string newer_ = "20260201-001001";
  std::unique_ptr<mt::FakeMBOrigin> fake_;
};

// As a new user would: dumps in the folders beside the catalogue, the
// preparation, then refdata rebuilding both music indexes.
TEST_F(PrepareMusicBrainzTest, ProgramBuildsTheIndexThenRefdataRebuildsBoth) {
  writeSet(dumps_, older_, false);
  const std::string discogsDumps = dir_.path().string() + "/data/discogs";
  fs::create_directories(discogsDumps);
  ASSERT_FALSE(discogsds::testing::WriteDumpSet(
      discogsDumps, std::to_string(discogsds::currentYearUTC()) + "0101", discogsElements(false)));
  std::string log;
  ASSERT_EQ(run({}, &log), 0) << log;
  EXPECT_NE(log.find("mbds: index built (artist,label,release-group,release)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("datasets prepare: musicbrainz complete"), std::string::npos) << log;
  auto st = status();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.schema, "6");
  EXPECT_EQ(st.sourceVersion, older_);
  EXPECT_EQ(st.ingested, (std::vector<std::string>{"artist", "label", "release-group", "release"}));
  EXPECT_EQ(st.rowCounts.at("releases"), 1);
  EXPECT_EQ(st.rowCounts.at("tracks"), 2);
  EXPECT_EQ(st.rowCounts.at("artist_aliases"), 1);
  EXPECT_EQ(st.rowCounts.at("release_groups"), 2);
  EXPECT_EQ(fake_->Requests("LATEST"), 0);
  expectNoLeftovers();
  EXPECT_FALSE(fs::exists(db_));

  ASSERT_EQ(run({}, &log, {"refdata", "all"}), 0) << log;
  EXPECT_EQ(discogsds::Store::Open(dir_.path().string() + "/data/discogs.db", discogsDumps)
                ->Status()
                .state,
            "ready");
  auto again = status();
  EXPECT_EQ(again.state, "ready");
  EXPECT_EQ(again.rowCounts, st.rowCounts);
  EXPECT_EQ(fake_->Requests("LATEST"), 0);
}

// The lines of a run that the probe writes to standard output (the log's
// lines start with their time).
std::vector<std::string> probeLines(const std::string& output) {
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("discogs: ") || line.starts_with("musicbrainz: ")) out.push_back(line);
  }
  return out;
}

// refdata match writes one line for each index: not built, then a hit or
// a miss once both are built; a year or track count that is not a decimal
// integer counts as not given.
TEST_F(PrepareMusicBrainzTest, RefdataMatchProbesBothIndexes) {
  const std::vector<std::string> probe = {"refdata",      "match", "Miles Davis",
                                          "Kind of Blue", "1959",  "2"};
  std::string log;
  ASSERT_EQ(run({}, &log, probe), 0) << log;
  EXPECT_EQ(probeLines(log),
            (std::vector<std::string>{"discogs: index not built", "musicbrainz: index not built"}))
      << log;

  writeSet(dumps_, older_, false);
  const std::string discogsDumps = dir_.path().string() + "/data/discogs";
  fs::create_directories(discogsDumps);
  ASSERT_FALSE(discogsds::testing::WriteDumpSet(
      discogsDumps, std::to_string(discogsds::currentYearUTC()) + "0101", discogsElements(false)));
  ASSERT_EQ(run({}, &log, {"refdata", "all"}), 0) << log;

  // With two tracks Discogs answers with the master (its release has
  // five); with five MusicBrainz finds the group but not its release.
  const std::string discogsRelease =
      "discogs: HIT release=100 master=10 \"Kind of Blue\" by \"Miles Davis\" year=1959 "
      "tracks=5 label=\"Columbia\" catno=\"CL 1355\" genres=[Jazz] styles=[Modal] "
      "country=\"US\"";
  const std::string discogsMaster =
      "discogs: HIT release=0 master=10 \"Kind of Blue\" by \"Miles Davis\" year=1959 "
      "tracks=0 label=\"\" catno=\"\" genres=[] styles=[] country=\"\"";
  const std::string mbGroup = fmt::format(
      "musicbrainz: HIT rg={} \"Kind of Blue\" by \"Miles Davis\" firstYear=1959 "
      "type=\"Album\" genres=[jazz cool jazz] release: ",
      kMBGroup1);
  const std::string mbRelease =
      mbGroup + fmt::format(
                    "mbid={} year=1959 tracks=2 country=\"US\" label=\"Columbia\" "
                    "catno=\"CL 1355\"",
                    kMBRelease1);
  const std::vector<std::string> misses = {"discogs: MISS", "musicbrainz: MISS"};
  struct Case {
    std::vector<std::string> values;  // after "match"
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"Miles Davis", "Kind of Blue", "1959", "2"}, {discogsMaster, mbRelease}},
      {{"Miles Davis", "Kind of Blue", "1959", "5"}, {discogsRelease, mbGroup + "none"}},
      {{"Miles Davis", "Kind of Blue"}, {discogsRelease, mbRelease}},
      {{"Miles Davis", "Kind of Blue", "x", "2"}, {discogsMaster, mbRelease}},
      // A year too far finds nothing; one that is not a number is no year.
      {{"Miles Davis", "Kind of Blue", "1970", "0"}, misses},
      {{"Miles Davis", "Kind of Blue", "1970x", "2x"}, {discogsRelease, mbRelease}},
      {{"Miles Davis", "Unknown Title", "1959", "2"}, misses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    std::vector<std::string> command = {"refdata", "match"};
    command.insert(command.end(), c.values.begin(), c.values.end());
    ASSERT_EQ(run({}, &log, command), 0) << log;
    EXPECT_EQ(probeLines(log), c.want) << log;
  }
}

TEST_F(PrepareMusicBrainzTest, ProgramDownloadsTheNewestSetThenBuilds) {
  buildOlder();
  publishNewer();
  std::string log;
  ASSERT_EQ(run(download(), &log), 0) << log;
  auto st = status();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.sourceVersion, newer_);
  EXPECT_EQ(st.rowCounts.at("releases"), 2);
  for (std::string_view entity : mbds::kEntities) {
    EXPECT_EQ(fake_->Requests(newer_ + "/" + mbds::archiveName(entity)), 1) << entity;
  }
  expectNoLeftovers();
}

TEST_F(PrepareMusicBrainzTest, AKilledDownloadLeavesTheOldIndexAndTheNextRunCompletesTheSet) {
  buildOlder();
  const auto before = status();
  publishNewer();
  const std::string releaseKey = newer_ + "/" + mbds::archiveName("release");
  fake_->faults().SetFault(releaseKey, dumpingest::testing::Fault{.stallAfter = 10});
  {
    PrepareRun downloading = start(download(), "downloading.log");
    ASSERT_TRUE(fake_->faults().WaitStalled()) << downloading.log();
    downloading.Kill();
  }
  fake_->faults().Release();

  expectTheOlderIndex(before);
  EXPECT_EQ(mbds::dumpVersion(dumps_ + "/artist.tar.xz"), older_);

  std::string log;
  ASSERT_EQ(run(download(), &log), 0) << log;
  EXPECT_EQ(status().sourceVersion, newer_);
  EXPECT_EQ(status().rowCounts.at("releases"), 2);
  expectNoLeftovers();
}

TEST_F(PrepareMusicBrainzTest, AKilledBuildLeavesTheOldIndexAndTheNextRunRebuilds) {
  buildOlder();
  const auto before = status();
  writeSet(dumps_, newer_, true);
  // The program reads the archives with the xz found on its PATH: here one
  // that passes every archive to the real xz but holds at the release
  // archive, reading a pipe the test never writes, after the other three
  // went into the temporary index.
  const std::string hold = dir_.path().string() + "/hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0644), 0);
  const mbds::Tools tools = mt::SystemTools();
  ASSERT_FALSE(tools.xz.empty());
  {
    std::ofstream script(bin_ + "/xz");
    script << "#!/bin/sh\n"
           << "case \"$3\" in *release.tar.xz) exec cat '" << hold << "';; esac\n"
           << "exec '" << tools.xz << "' \"$@\"\n";
  }
  fs::permissions(bin_ + "/xz", fs::perms::owner_all);
  const std::string path = bin_ + ":" + std::getenv("PATH");
  int writer = -1;
  {
    PrepareRun building = start({{"PATH", path}}, "building.log");
    // Opening a pipe's writing end without blocking succeeds once the held
    // reader has opened its reading end.
    ASSERT_TRUE(server::testing::WaitUntil([&] {
      writer = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    })) << building.log();
    EXPECT_TRUE(fs::exists(index_ + ".tmp"));
    EXPECT_EQ(status().state, "building");
    building.Kill();
  }
  // The held reader sees the end of its input and exits.
  ::close(writer);

  expectTheOlderIndex(before);

  std::string log;
  ASSERT_EQ(run({}, &log), 0) << log;
  EXPECT_EQ(status().sourceVersion, newer_);
  EXPECT_EQ(status().rowCounts.at("releases"), 2);
  expectNoLeftovers();
}

// --- as a new user would: files beside the catalogue, no network ---

// The IMDb title lines: count good ones, then bad ones (a person's line,
// too few fields for a title).
std::string imdbBasics(int good, int bad = 0) {
  std::string out =
      "tconst\ttitleType\tprimaryTitle\toriginalTitle\tisAdult\tstartYear\tendYear\t"
      "runtimeMinutes\tgenres\n";
  for (int i = 1; i <= good; ++i) {
    out += fmt::format("tt{:07d}\tmovie\tFilm {}\tFilm {}\t0\t2000\t\\N\t90\tDrama\n", i, i, i);
  }
  for (int i = 1; i <= bad; ++i) {
    out += fmt::format("nm{:07d}\tSomeone {}\t1964\t\\N\tactor\ttt0000001\n", i, i);
  }
  return out;
}

// count Discogs releases, and masters (which the releases file should not
// hold).
std::string discogsReleases(int count, int masters = 0) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += fmt::format(
        "<release id=\"{}\"><title>Album {}</title><released>2001</released>"
        "<artists><artist><name>Band {}</name></artist></artists>"
        "<tracklist><track/><track/></tracklist></release>",
        i, i, i);
  }
  for (int i = 1; i <= masters; ++i) {
    out += fmt::format("<master id=\"{}\"><title>Album {}</title></master>", i, i);
  }
  return out;
}

std::string mbUUID(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i); }

// count MusicBrainz artists, or (wrong) release-group lines in their place.
std::vector<std::string> mbArtists(int count, bool wrong = false) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) {
    out.push_back(wrong ? fmt::format(R"({{"id":"{}","title":"Album {}","primary-type":"Album"}})",
                                      mbUUID(i), i)
                        : fmt::format(R"({{"id":"{}","name":"Artist {}","sort-name":"Artist {}"}})",
                                      mbUUID(i), i, i));
  }
  return out;
}

class NewUserDatasetsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_); }

  // The files a user downloads, in the folders beside the catalogue: the
  // two IMDb files the issue's user had, a Discogs set, a MusicBrainz set.
  void writeFiles(int rows) {
    fs::create_directories(data_ + "/imdb");
    ASSERT_FALSE(imdbds::testing::WriteGzipTsv(data_ + "/imdb/title.ratings.tsv.gz",
                                               "tconst\taverageRating\tnumVotes",
                                               {{"tt0000001", "7.5", "1200"}}));
    writeIMDb(imdbBasics(rows));
    writeDiscogs(discogsReleases(rows));
    writeMusicBrainz(mbArtists(rows));
  }
  void writeIMDb(const std::string& basics) {
    ASSERT_FALSE(imdbds::testing::WriteGzipText(data_ + "/imdb/title.basics.tsv.gz", basics));
  }
  void writeDiscogs(const std::string& releases) {
    fs::create_directories(data_ + "/discogs");
    ASSERT_FALSE(dt::WriteDumpSet(data_ + "/discogs", "20260101",
                                  {{"artists", "<artist><id>1</id><name>Band 1</name></artist>"},
                                   {"releases", releases}}));
  }
  void writeMusicBrainz(const std::vector<std::string>& artists) {
    fs::create_directories(data_ + "/musicbrainz");
    ASSERT_FALSE(mbds::testing::WriteArchive(data_ + "/musicbrainz", "artist", artists));
    std::ofstream(data_ + "/musicbrainz/VERSION") << "20260101-001001\n";
  }

  // The program with downloads off; every origin a loopback port nothing
  // listens on, so that a download attempt would fail.
  int run(std::vector<std::string> command, std::string* log) {
    PrepareRun r(db_, command, home_,
                 {{"QUORVEX_DATASET_ORIGIN_IMDB", "http://127.0.0.1:9"},
                  {"QUORVEX_DATASET_ORIGIN_DISCOGS", "http://127.0.0.1:9/"},
                  {"QUORVEX_DATASET_ORIGIN_MUSICBRAINZ", "http://127.0.0.1:9/"}},
                 dir_.path().string() + "/run.log");
    int status = r.Wait();
    *log = r.log();
    return status;
  }

  // Each index's status and the count of its main table (-1: not ready).
  dumpingest::Status status(const std::string& name) {
    if (name == "imdb") return imdbds::Store::Open(data_ + "/imdb.db")->Status();
    if (name == "discogs") {
      return discogsds::Store::Open(data_ + "/discogs.db", data_ + "/discogs")->Status();
    }
    return mbds::Store::Open(data_ + "/musicbrainz.db", data_ + "/musicbrainz")->Status();
  }
  int64_t mainRows(const std::string& name) {
    const dumpingest::Status st = status(name);
    if (!st.ready) return -1;
    const std::string table =
        name == "imdb" ? "titles" : name == "discogs" ? "releases" : "artists";
    auto it = st.rowCounts.find(table);
    return it == st.rowCounts.end() ? -1 : it->second;
  }

  TempDir dir_;
  std::string home_ = dir_.path().string() + "/home";
  std::string data_ = dir_.path().string() + "/data";
  std::string db_ = data_ + "/library.db";
};

const std::vector<std::string> kNames = {"imdb", "discogs", "musicbrainz"};

TEST_F(NewUserDatasetsTest, PrepareAllReadsTheFilesBesideTheCatalogueOffline) {
  writeFiles(3);
  if (HasFatalFailure()) return;
  // A build a killed run left beside the Discogs index goes first.
  std::ofstream(data_ + "/discogs.db.tmp") << "left by a killed build";
  std::string log;
  ASSERT_EQ(run({"datasets", "prepare", "all"}, &log), 0) << log;
  EXPECT_FALSE(fs::exists(data_ + "/discogs.db.tmp"));
  EXPECT_NE(log.find("imdbds: reading " + data_ + "/imdb/title.basics.tsv.gz"), std::string::npos)
      << log;
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status(name).state, "ready");
    EXPECT_EQ(mainRows(name), 3);
    EXPECT_NE(log.find("datasets prepare: " + name + " complete"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(data_ + "/" + name + ".db.tmp"));
  }
  EXPECT_EQ(status("imdb").rowCounts.at("ratings"), 1);
  // The flag form reads the same files.
  ASSERT_EQ(run({"-prepare-datasets", "imdb"}, &log), 0) << log;
  EXPECT_EQ(mainRows("imdb"), 3);
  // The catalogue is never opened.
  EXPECT_FALSE(fs::exists(db_));
}

TEST_F(NewUserDatasetsTest, WithoutTheFilesTheErrorNamesTheFolderAndTheFiles) {
  struct Case {
    std::string name;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"imdb",
       {"datasets prepare: imdb: no title.basics.tsv.gz in " + data_ + "/imdb",
        "title.basics.tsv.gz (required), title.episode.tsv.gz, title.ratings.tsv.gz"}},
      {"discogs",
       {"datasets prepare: discogs: no complete local dump set in " + data_ + "/discogs",
        "discogs_<yyyymmdd>_releases.xml.gz"}},
      {"musicbrainz",
       {"datasets prepare: musicbrainz: no complete local dumps in " + data_ + "/musicbrainz",
        "artist.tar.xz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    ASSERT_EQ(run({"datasets", "prepare", c.name}, &log), 1) << log;
    for (const auto& text : c.says) EXPECT_NE(log.find(text), std::string::npos) << log;
    EXPECT_NE(log.find("set QUORVEX_DATASET_DOWNLOAD=1"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(data_ + "/" + c.name + ".db"));
    EXPECT_FALSE(fs::exists(data_ + "/" + c.name + ".db.tmp"));
  }
}

// A dump of the wrong shape gives an index with almost nothing in its main
// table: refused with status 1, the old index kept; -force installs it.
TEST_F(NewUserDatasetsTest, AWrongShapeDumpIsRefusedAndTheOldIndexKept) {
  writeFiles(200);
  if (HasFatalFailure()) return;
  std::string log;
  ASSERT_EQ(run({"datasets", "prepare", "all"}, &log), 0) << log;
  struct Case {
    std::string name;
    std::function<void()> wrong;
    int64_t forced;  // the main table's rows once forced
  };
  const std::vector<Case> cases = {
      // Person lines in the titles file, two good lines among them.
      {"imdb", [&] { writeIMDb(imdbBasics(2, 198)); }, 2},
      // Masters in the releases file, one release among them.
      {"discogs", [&] { writeDiscogs(discogsReleases(1, 199)); }, 1},
      // Release groups in the artist archive.
      {"musicbrainz", [&] { writeMusicBrainz(mbArtists(200, /*wrong=*/true)); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const dumpingest::Status before = status(c.name);
    ASSERT_EQ(mainRows(c.name), 200);
    c.wrong();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run({"datasets", "prepare", c.name}, &log), 1) << log;
    EXPECT_NE(log.find("new index refused"), std::string::npos) << log;
    EXPECT_NE(log.find("the old index is kept"), std::string::npos) << log;
    const dumpingest::Status after = status(c.name);
    EXPECT_EQ(after.buildId, before.buildId);
    EXPECT_EQ(after.rowCounts, before.rowCounts);
    EXPECT_FALSE(fs::exists(data_ + "/" + c.name + ".db.tmp"));

    ASSERT_EQ(run({"datasets", "prepare", "-force", c.name}, &log), 0) << log;
    EXPECT_EQ(mainRows(c.name), c.forced);
  }
}

TEST_F(NewUserDatasetsTest, HelpNamesTheFoldersTheFilesAndTheCommands) {
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"datasets", "--help"},
        std::vector<std::string>{"datasets", "prepare", "--help"},
        std::vector<std::string>{"datasets", "prepare", "-h"}}) {
    SCOPED_TRACE(command.back());
    std::string log;
    ASSERT_EQ(run(command, &log), 0) << log;
    for (const std::string& text :
         {data_ + "/imdb/", data_ + "/discogs/", data_ + "/musicbrainz/",
          std::string("title.basics.tsv.gz (required)"), std::string("title.ratings.tsv.gz"),
          std::string("discogs_<yyyymmdd>_releases.xml.gz"), std::string("artist.tar.xz"),
          std::string("orvaned datasets prepare imdb"), std::string("orvaned datasets prepare all"),
          std::string("QUORVEX_DATASET_DOWNLOAD"), std::string("-force")}) {
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
    // Not the server's flags.
    EXPECT_EQ(log.find("Usage of orvaned:"), std::string::npos) << log;
  }
}

}  // namespace datasets
}  // namespace
}  // namespace orvane::orvaned
