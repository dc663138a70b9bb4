#include "health/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "health/codec.h"
#include "health/testing/reports.h"

namespace orvane::health {
namespace store_test {

namespace fs = std::filesystem;
using testing::EncodingOf;
using testing::ReportAt;

std::string fileNameOf(const Report& r) { return ReportFileName(r, EncodingOf(r)); }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view data, unsigned mode = 0600) {
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> fileNamesOf(const std::vector<Report>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(fileNameOf(r));
  return out;
}

// Sets a file's modification time to sec seconds after the epoch.
void setMtime(const fs::path& p, int64_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class HealthStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "health-store-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    ASSERT_NE(made, nullptr) << std::strerror(errno);
    tmp_ = made;
    root_ = tmp_ / "data" / "health";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  std::unique_ptr<Store> open(int historyLimit = 0, int pendingLimit = 0) {
    auto s = NewStore(root_.string(), historyLimit, pendingLimit);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  fs::path tmp_;
  fs::path root_;
};

// A recorded report lands in history, latest.json and the queue, each an
// owner-only file holding the encoding and a line feed under the name made
// of the generation time and the encoding's digest; the folders (and their
// missing parents) are owner-only. It reads back unchanged everywhere.
TEST_F(HealthStoreTest, RecordWritesHistoryLatestAndQueue) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->root(), root_.string());
  EXPECT_EQ(store->historyLimit(), 30);
  EXPECT_EQ(store->pendingLimit(), 10);

  const Report r = ReportAt(0);
  ASSERT_FALSE(store->Record(r));
  const std::string enc = EncodingOf(r);
  const auto digest = base::Sha256(enc);
  const std::string name =
      "20260731T124558.413000000Z-" + base::HexLower(digest.data(), 8) + ".json";
  EXPECT_EQ(ReportFileName(r, enc), name);

  for (const fs::path& dir : {root_.parent_path(), root_, root_ / "history", root_ / "pending"}) {
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  }
  for (const fs::path& file :
       {root_ / "latest.json", root_ / "history" / name, root_ / "pending" / name}) {
    EXPECT_EQ(modeOf(file), 0600u) << file;
    EXPECT_EQ(readFile(file), enc + "\n") << file;
  }
  EXPECT_EQ(namesIn(root_), (std::vector<std::string>{"history", "latest.json", "pending"}));

  auto latest = store->Latest();
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, r);
  auto history = store->History();
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_EQ(*history, std::vector<Report>{r});
  auto pending = store->Pending();
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, std::vector<Report>{r});

  // The same report again maps to the same file: still one of each.
  ASSERT_FALSE(store->Record(*latest));
  EXPECT_EQ(namesIn(root_ / "history"), std::vector<std::string>{name});
  EXPECT_EQ(namesIn(root_ / "pending"), std::vector<std::string>{name});
}

// A report at the encoder's size limit is stored with its line feed and
// still reads back.
TEST_F(HealthStoreTest, ReportAtTheSizeLimitReadsBack) {
  auto store = open();
  ASSERT_TRUE(store);
  const Report big = testing::ReportOfSize(kMaxReportBytes);
  ASSERT_FALSE(store->Record(big));
  EXPECT_EQ(fs::file_size(root_ / "latest.json"), kMaxReportBytes + 1);
  auto latest = store->Latest();
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, big);
  auto pending = store->Pending();
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->size(), 1u);
}

// A report that breaks the rules is never written.
TEST_F(HealthStoreTest, InvalidReportIsNotRecorded) {
  auto store = open();
  ASSERT_TRUE(store);
  Report bad = ReportAt(0);
  bad.status = kStatusFail;  // does not match the checks
  base::Error err = store->Record(bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrInvalidReport)) << err.message();
  EXPECT_TRUE(Is(store->MarkUploaded(bad), kErrInvalidReport));
  EXPECT_TRUE(namesIn(root_ / "history").empty());
  EXPECT_TRUE(namesIn(root_ / "pending").empty());
  auto latest = store->Latest();
  ASSERT_FALSE(latest);
  EXPECT_TRUE(Is(latest.error(), kErrNotExist)) << latest.error().message();
}

TEST_F(HealthStoreTest, NewStoreRefusesBadArguments) {
  struct Case {
    std::string root;
    int history, pending;
    std::string want;
  };
  const Case cases[] = {
      {"", 0, 0, "health: store root is empty"},
      {" \t\n", 0, 0, "health: store root is empty"},
      {"x", -1, 0, "health: store limits must not be negative"},
      {"x", 0, -1, "health: store limits must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto s = NewStore(c.root, c.history, c.pending);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
}

// Something other than a real folder where the store wants one is refused,
// never followed.
TEST_F(HealthStoreTest, NewStoreRefusesWhatIsNotARealFolder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> plant;
    std::string want;  // the beginning of the error
  };
  const Case cases[] = {
      {"root is a file",
       [](const fs::path& root) {
         fs::create_directories(root.parent_path());
         writeFile(root, "x");
       },
       "health: private directory is not a real directory"},
      {"root is a link to a folder",
       [this](const fs::path& root) {
         fs::create_directories(tmp_ / "elsewhere");
         fs::create_directories(root.parent_path());
         fs::create_directory_symlink(tmp_ / "elsewhere", root);
       },
       "health: private directory is not a real directory"},
      {"pending is a link",
       [this](const fs::path& root) {
         fs::create_directories(tmp_ / "elsewhere");
         fs::create_directories(root);
         fs::create_directory_symlink(tmp_ / "elsewhere", root / "pending");
       },
       "health: private directory is not a real directory"},
      {"a parent is a file", [](const fs::path& root) { writeFile(root.parent_path(), "x"); },
       "health: create private directory: mkdir "},
      {"latest.json is a link",
       [](const fs::path& root) {
         fs::create_directories(root);
         writeFile(root / "elsewhere.txt", "x");
         fs::create_symlink(root / "elsewhere.txt", root / "latest.json");
       },
       "health: report file is not a regular file"},
      {"a history report is a fifo",
       [](const fs::path& root) {
         fs::create_directories(root / "history");
         ASSERT_EQ(::mkfifo((root / "history" / "a.json").c_str(), 0600), 0);
       },
       "health: report file is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
    fs::create_directories(tmp_);
    c.plant(root_);
    auto s = NewStore(root_.string(), 0, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().substr(0, c.want.size()), c.want) << s.error().message();
  }
}

// Opening an existing store makes its folders and report files owner-only
// without reading or changing any content, and trims to the limits.
TEST_F(HealthStoreTest, NewStoreRepairsModesAndTrims) {
  fs::create_directories(root_ / "history");
  fs::create_directories(root_ / "pending");
  ::chmod(root_.c_str(), 0755);
  ::chmod((root_ / "history").c_str(), 0777);
  writeFile(root_ / "latest.json", "not a report", 0644);
  for (int i = 0; i < 4; ++i) {
    const fs::path p = root_ / "history" / ("h" + std::to_string(i) + ".json");
    writeFile(p, "old", 0666);
    setMtime(p, 1000 + i);
  }
  writeFile(root_ / "pending" / "q.json", "queued", 0640);
  writeFile(root_ / "pending" / "notes.txt", "left alone", 0644);

  auto store = open(2, 0);
  ASSERT_TRUE(store);
  EXPECT_EQ(modeOf(root_), 0700u);
  EXPECT_EQ(modeOf(root_ / "history"), 0700u);
  EXPECT_EQ(modeOf(root_ / "latest.json"), 0600u);
  EXPECT_EQ(readFile(root_ / "latest.json"), "not a report");
  EXPECT_EQ(namesIn(root_ / "history"), (std::vector<std::string>{"h2.json", "h3.json"}));
  EXPECT_EQ(modeOf(root_ / "history" / "h3.json"), 0600u);
  EXPECT_EQ(modeOf(root_ / "pending" / "q.json"), 0600u);
  EXPECT_EQ(readFile(root_ / "pending" / "q.json"), "queued");
  EXPECT_EQ(modeOf(root_ / "pending" / "notes.txt"), 0644u);
}

// Recording beyond a limit deletes the oldest file by modification time,
// ties broken by name; trimming history leaves the queue alone and the
// other way round.
TEST_F(HealthStoreTest, TrimmingDropsTheOldest) {
  {
    SCOPED_TRACE("eleventh queued report, twelve in history");
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<Report> reports;
    for (int i = 0; i < 11; ++i) {
      reports.push_back(ReportAt(i));
      ASSERT_FALSE(store->Record(reports.back()));
      // Distinct times keep the test about times, not names.
      setMtime(root_ / "pending" / fileNameOf(reports.back()), 2000 + i);
      setMtime(root_ / "history" / fileNameOf(reports.back()), 2000 + i);
    }
    auto pending = store->Pending();
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_EQ(*pending, std::vector<Report>(reports.begin() + 1, reports.end()));
    auto history = store->History();
    ASSERT_TRUE(history) << history.error().message();
    EXPECT_EQ(*history, reports);
  }
  {
    SCOPED_TRACE("history limit reached, queue untouched");
    fs::remove_all(root_);
    auto store = open(2, 0);
    ASSERT_TRUE(store);
    std::vector<Report> reports;
    for (int i = 0; i < 3; ++i) {
      reports.push_back(ReportAt(i));
      ASSERT_FALSE(store->Record(reports.back()));
      setMtime(root_ / "history" / fileNameOf(reports.back()), 3000 + i);
    }
    EXPECT_EQ(namesIn(root_ / "history"),
              (std::vector<std::string>{fileNameOf(reports[1]), fileNameOf(reports[2])}));
    EXPECT_EQ(namesIn(root_ / "pending").size(), 3u);
  }
}

// The order of a listing is the modification time, not the name; equal
// times are ordered by name.
TEST_F(HealthStoreTest, QueueOrderIsByModificationTimeThenName) {
  const Report a = ReportAt(1), b = ReportAt(2), c = ReportAt(3);
  struct Case {
    std::string name;
    int64_t mtimeA, mtimeB;
    std::vector<Report> wantAfterThird;  // pending limit 2
  };
  const Case cases[] = {
      {"a newer than b", 5000, 4000, {a, c}},
      {"a older than b", 4000, 5000, {b, c}},
      {"a and b tie", 4000, 4000, {b, c}},  // a's name is lower: a goes
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(root_, ec);
    auto store = open(0, 2);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->Record(a));
    ASSERT_FALSE(store->Record(b));
    setMtime(root_ / "pending" / fileNameOf(a), tc.mtimeA);
    setMtime(root_ / "pending" / fileNameOf(b), tc.mtimeB);
    ASSERT_FALSE(store->Record(c));
    setMtime(root_ / "pending" / fileNameOf(c), 9000);
    auto pending = store->Pending();
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_EQ(fileNamesOf(*pending), fileNamesOf(tc.wantAfterThird));
  }
}

// Listings take only regular ".json" files whose names do not begin with
// a point; a folder or a link with such a name fails every listing.
TEST_F(HealthStoreTest, ListingSkipsOtherNamesAndRefusesOtherKinds) {
  auto store = open();
  ASSERT_TRUE(store);
  const Report r = ReportAt(0);
  ASSERT_FALSE(store->Record(r));
  const fs::path pending = root_ / "pending";
  writeFile(pending / ".hidden.json", "x");
  writeFile(pending / ".health-tmp-abc123", "x");
  writeFile(pending / "notes.txt", "x");
  writeFile(pending / "report.json.bak", "x");
  writeFile(pending / "json", "x");
  auto listed = store->Pending();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<Report>{r});

  const std::string want = "health: report directory contains a non-regular JSON entry";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directory(pending / "dir.json"); }},
      {"a link to a report",
       [&] { fs::create_symlink(pending / fileNameOf(r), pending / "link.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto got = store->Pending();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
    auto queue = store->Queue();
    ASSERT_FALSE(queue);
    EXPECT_EQ(queue.error().message(), want);
    // Recording still writes, and the trim of the queue says why it failed.
    base::Error err = store->Record(ReportAt(1));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "health: trim pending reports: " + want);
    fs::remove(pending / "dir.json");
    fs::remove(pending / "link.json");
  }
  EXPECT_TRUE(store->Pending());
}

// A stored report that no longer decodes is set aside as "<name>.corrupt"
// and left out; the others are still read and later runs still record.
TEST_F(HealthStoreTest, UndecodableReportsAreSetAside) {
  auto store = open();
  ASSERT_TRUE(store);
  const Report good = ReportAt(0);
  ASSERT_FALSE(store->Record(good));
  const std::string badName = "20260731T000000.000000000Z-0000000000000000.json";
  const std::string damaged[] = {"{\"schemaVersion\":", "{}", "not json at all"};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    for (const fs::path& dir : {root_ / "history", root_ / "pending"}) {
      writeFile(dir / badName, text);
      setMtime(dir / badName, 1);  // the oldest, read first
    }
    writeFile(root_ / "latest.json", text);

    auto pending = store->Pending();
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_EQ(*pending, std::vector<Report>{good});
    auto history = store->History();
    ASSERT_TRUE(history) << history.error().message();
    EXPECT_EQ(*history, std::vector<Report>{good});
    auto latest = store->Latest();
    ASSERT_FALSE(latest);
    EXPECT_TRUE(Is(latest.error(), kErrNotExist)) << latest.error().message();

    for (const fs::path& dir : {root_ / "history", root_ / "pending"}) {
      EXPECT_FALSE(fs::exists(dir / badName));
      EXPECT_EQ(readFile(dir / (badName + ".corrupt")), text);
    }
    EXPECT_EQ(readFile(root_ / "latest.json.corrupt"), text);
    auto again = store->Latest();
    EXPECT_TRUE(!again && Is(again.error(), kErrNotExist));
  }
  ASSERT_FALSE(store->Record(ReportAt(1)));
  auto latest = store->Latest();
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, ReportAt(1));
}

TEST_F(HealthStoreTest, MarkUploadedRemovesOnlyThatReport) {
  auto store = open();
  ASSERT_TRUE(store);
  const Report a = ReportAt(0), b = ReportAt(1), notQueued = ReportAt(7);
  ASSERT_FALSE(store->Record(a));
  ASSERT_FALSE(store->Record(b));
  EXPECT_FALSE(store->MarkUploaded(notQueued));
  EXPECT_FALSE(store->MarkUploaded(a));
  EXPECT_FALSE(store->MarkUploaded(a));  // twice is no error either
  auto pending = store->Pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, std::vector<Report>{b});
  auto history = store->History();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 2u);

  for (std::string_view bad : {"", "../latest.json", ".hidden.json", "x.txt", "a/b.json"}) {
    SCOPED_TRACE(bad);
    base::Error err = store->RemoveQueued(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "health: invalid queued report name");
  }
  EXPECT_TRUE(fs::exists(root_ / "latest.json"));
}

// The three writes of a recording happen in order; the first failure ends
// it and what came before it stays.
TEST_F(HealthStoreTest, RecordStopsAtTheFirstFailedWrite) {
  auto store = open();
  ASSERT_TRUE(store);
  fs::remove_all(root_ / "pending");
  writeFile(root_ / "pending", "not a folder");
  const Report r = ReportAt(0);
  base::Error err = store->Record(r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("health: enqueue report: ", 0), 0u) << err.message();
  EXPECT_TRUE(fs::exists(root_ / "history" / fileNameOf(r)));
  auto latest = store->Latest();
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, r);
  EXPECT_EQ(readFile(root_ / "pending"), "not a folder");
}

// Recorders and readers on several threads: every call succeeds, every
// read decodes, the limits hold and no temporary file is left behind.
TEST_F(HealthStoreTest, ConcurrentRecordsAndReads) {
  auto store = open(5, 3);
  ASSERT_TRUE(store);
  constexpr int kWriters = 4, kPerWriter = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (store->Record(ReportAt(w * kPerWriter + i))) ++failures;
        if (!store->Latest()) ++failures;
        if (!store->Pending()) ++failures;
        if (!store->History()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(namesIn(root_ / "history").size(), 5u);
  EXPECT_EQ(namesIn(root_ / "pending").size(), 3u);
  EXPECT_EQ(namesIn(root_), (std::vector<std::string>{"history", "latest.json", "pending"}));
}

}  // namespace store_test
}  // namespace orvane::health
