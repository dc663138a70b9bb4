// The imdb preparation: in process, and the real program against the
// loopback dataset server, killed in the middle of a build.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/orvaned/datasets.h"
#include "imdbds/store.h"
#include "imdbds/testing/fake_imdb_dumps.h"
#include "server/testing/recorder.h"

namespace orvane::orvaned {
namespace {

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

// The program's run of `datasets prepare imdb`, with standard error in
// logPath.
class PrepareRun {
 public:
  PrepareRun(const std::string& db, const std::string& origin, const std::string& home,
             std::string logPath)
      : logPath_(std::move(logPath)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int e = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int i = ::open("/dev/null", O_RDONLY);
      ::dup2(i, 0);
      ::dup2(e, 1);
      ::dup2(e, 2);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
      ::setenv("QUORVEX_DATASET_ORIGIN_IMDB", origin.c_str(), 1);
      ::execl(ORVANED_BINARY, ORVANED_BINARY, "-db", db.c_str(), "datasets", "prepare", "imdb",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PrepareRun() {
    if (pid_ > 0) Kill();
  }

  // Waits for the end; the exit status, -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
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

  int run(std::string* log) {
    PrepareRun r(db_, fake_->origin(), home_, dir_.path().string() + "/run.log");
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
  PrepareRun building(db_, fake_->origin(), home_, dir_.path().string() + "/building.log");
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

TEST(PrepareIMDb, RefusesAnOriginOutsideTheRules) {
  TempDir dir;
  Config cfg;
  cfg.DBPath = (dir.path() / "library.db").string();
  for (std::string origin : {"http://datasets.example.com", "ftp://127.0.0.1", "datasets"}) {
    cfg.DatasetOriginIMDb = origin;
    base::Error err = prepareDataset(base::Context::Background(), dir.path().string(), "imdb", cfg);
    ASSERT_TRUE(err) << origin;
    EXPECT_TRUE(err.message().starts_with("QUORVEX_DATASET_ORIGIN_IMDB: imdbds: dataset origin"))
        << err.message();
    EXPECT_FALSE(fs::exists(dir.path() / "imdb.db.tmp"));
    EXPECT_FALSE(fs::exists(dir.path() / "imdb.db"));
  }
}

}  // namespace
}  // namespace orvane::orvaned
