// The session log on real files in a temporary directory, with a pinned
// clock and zone.
#include "diag/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gzip.h"
#include "diag/upload.h"

namespace orvane::diag {
namespace session_log_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2026-03-04T05:06:07.089Z
const base::Time kStart = base::Time::FromUnix(1772600767, 89000000);

// A clock that moves one millisecond on every reading, so that two
// readings never agree.
struct SteppingClock {
  // Atomic, because loggers sharing this clock each read it under their own mutex.
  std::atomic<int64_t> ms{0};
  // The returned function keeps a pointer to this clock, which must therefore stay in place for as
  // long as a Logger uses it.
  std::function<base::Time()> fn() {
    // fetch_add gives the old count, so the first reading is kStart itself (.089) and the second
    // .090. The first 911 readings stay within one second (89 + 910 = 999); tests that count on
    // one file name or one stamped second must not read more often.
    return [this] { return kStart.Add(std::chrono::milliseconds(ms.fetch_add(1))); };
  }
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file once every line written to log so far is in it.
std::string flushed(Logger& log) {
  log.Flush();
  return readFile(log.Path());
}

// A line feed ends a line rather than starting a new one: "a\nb\n" gives two entries, "a\n\nb"
// three with an empty one between. A last piece without a line feed still counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A file that cannot be examined gives 0, which matches none of the modes the tests expect. Only
// the permission bits are kept, not the file type.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Each test gets its own directory and its own clock starting at kStart, so file names and times
// do not depend on the order of the tests.
class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "session-log-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // With an error code given, a failed removal is reported there instead of thrown out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Opens in root_/diag with the stepping clock in UTC+1.
  std::unique_ptr<Logger> open() {
    // Open itself takes one reading of the clock, for the file name. Repeated calls in a test fall
    // in the same second and so append to the same file. The options borrow zone_, which outlives
    // a Logger held by the test body.
    auto log = Logger::Open(root_ + "/diag", LoggerOptions{clock_.fn(), &zone_});
    // ASSERT cannot be used in a function that returns a value, so a failure yields null and
    // callers assert on the pointer.
    EXPECT_TRUE(log) << log.error().message();
    return log ? std::move(*log) : nullptr;
  }

  std::string root_;
  SteppingClock clock_;
  // One hour east of UTC, which turns 05:06:07 into 06:06:07 and tells local time from UTC in
  // names and stamps.
  base::FixedZone zone_{3600};
};

TEST_F(SessionLogTest, OpensAnOwnerOnlyFileNamedAfterTheLocalStartTime) {
  // A missing directory with a missing parent, and one left too open.
  for (const std::string& dir : {root_ + "/a/b/diag", root_ + "/open"}) {
    SCOPED_TRACE(dir);
    // An existing directory is accepted by the making step without a change of mode, so only the
    // separate chmod in Open brings 0755 down to 0700.
    if (dir.ends_with("open")) {
      fs::create_directory(dir);
      fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
    }
    auto log = Logger::Open(dir, LoggerOptions{[] { return kStart; }, &zone_});
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ((*log)->Session(), "session-20260304-060607");
    EXPECT_EQ((*log)->Path(), dir + "/session-20260304-060607.log");
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf((*log)->Path()), 0600u);
    EXPECT_EQ(readFile((*log)->Path()), "");
  }
}

TEST_F(SessionLogTest, TwoOpeningsInOneSecondShareTheFileAndAppend) {
  // Both openings read the clock within the same second.
  auto first = open();
  ASSERT_TRUE(first);
  ::chmod(first->Path().c_str(), 0644);
  // The mode passed to open(2) counts only for a file it creates. The 0644 set above is narrowed
  // by the fchmod that follows the opening.
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_EQ(modeOf(second->Path()), 0600u);
  EXPECT_EQ(first->Path(), second->Path());
  // Each log writes from its own thread: each line is flushed before the
  // next so that the order in the file is the order of the writes.
  first->Write("from the first\n");
  first->Flush();
  second->Write("from the second\n");
  second->Flush();
  // The first descriptor was opened before the second log wrote. Append mode puts this line at the
  // current end instead of over the other's line.
  first->Write("first again");
  EXPECT_THAT(lines(flushed(*first)),
              ElementsAre(HasSubstr(" | from the first"), HasSubstr(" | from the second"),
                          HasSubstr(" | first again")));
}

TEST_F(SessionLogTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  const std::string file = root_ + "/plain";
  { std::ofstream(file) << "x"; }
  // The first path exists but is no directory. For the second, the making of parents recurses to
  // the plain file and fails there, so the message names that file in both cases.
  for (const std::string& dir : {file, file + "/diag"}) {
    SCOPED_TRACE(dir);
    auto log = Logger::Open(dir);
    ASSERT_FALSE(log);
    EXPECT_THAT(log.error().message(), StartsWith("mkdir " + file));
  }
}

TEST_F(SessionLogTest, EachWriteIsOneTimeOverItsLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // the lines after the time prefix
  };
  // Only line feeds at the very end are dropped: inner empty lines and a trailing blank survive. A
  // text of nothing but line feeds becomes empty and, like an empty text, gives one line with just
  // the stamp.
  const Case cases[] = {
      {"one line", {"one line"}},
      {"a\nb\n\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"", {""}},
      {"\n\n", {""}},
      {"tail blank \n", {"tail blank "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto log = open();
    ASSERT_TRUE(log);
    // The cases share one file because they all open within the same second, so only what follows
    // this size belongs to the current case.
    const std::size_t before = flushed(*log).size();
    // The count covers the whole text, dropped line feeds included: "a\nb\n\n" answers 5.
    EXPECT_EQ(log->Write(c.text), c.text.size());
    const std::vector<std::string> got = lines(flushed(*log).substr(before));
    ASSERT_EQ(got.size(), c.want.size());
    // "HH:MM:SS.mmm | " in UTC+1, the same for every line of the write.
    const std::string stamp = got[0].substr(0, 15);
    // The stamp is 15 characters: 12 of time, as in 06:06:07.090, and 3 for the separator.
    EXPECT_THAT(stamp, ::testing::MatchesRegex("06:06:07\\.[0-9]{3} \\| "));
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], stamp + c.want[i]);
    }
  }
  // The next write reads the clock anew.
  auto log = open();
  ASSERT_TRUE(log);
  log->Write("x");
  log->Write("y");
  // The file still holds the lines of the cases above, so only the last two are compared, by the
  // 12 characters of their time.
  const auto got = lines(flushed(*log));
  ASSERT_GE(got.size(), 2u);
  EXPECT_NE(got[got.size() - 2].substr(0, 12), got.back().substr(0, 12));
}

TEST_F(SessionLogTest, TailOnlyWhenSomethingWasWrittenSinceTheLastOne) {
  auto log = open();
  ASSERT_TRUE(log);
  // Opening the log does not mark it dirty.
  EXPECT_FALSE(log->TailIfDirty(100)) << "nothing is written at Open";
  log->Write("first");
  log->Write("second");
  // The tail holds every line written before it, without a Flush first.
  auto tail = log->TailIfDirty(1 << 20);
  ASSERT_TRUE(tail);
  EXPECT_THAT(lines(*tail), ElementsAre(HasSubstr(" | first"), HasSubstr(" | second")));
  EXPECT_EQ(*tail, readFile(log->Path()));
  EXPECT_FALSE(log->TailIfDirty(100)) << "the second take without a write";

  log->Write("third");
  // Flushing moves the line to the file but leaves the dirty mark set, so the tail is still due
  // afterwards.
  const std::string now = flushed(*log);
  EXPECT_EQ(log->TailIfDirty(10), now.substr(now.size() - 10));
  EXPECT_EQ(log->TailIfDirty(10), std::nullopt);

  log->Write("fourth");
  const std::string full = flushed(*log);
  // The boundary case: n equals the file size, so the read starts at offset 0.
  EXPECT_EQ(log->TailIfDirty(full.size()), full);

  // The gzip form carries the same tail and takes the same mark.
  log->Write("fifth");
  const std::string last = flushed(*log);
  auto zipped = log->GzipTailIfDirty(20);
  ASSERT_TRUE(zipped);
  auto plain = base::Gunzip(*zipped);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, last.substr(last.size() - 20));
  // Both forms clear one mark, so after the gzip form was taken neither has anything to give.
  EXPECT_FALSE(log->GzipTailIfDirty(20));
  EXPECT_FALSE(log->TailIfDirty(20));
}

TEST_F(SessionLogTest, TheTailOfALongLogIsItsLastBytes) {
  auto log = open();
  ASSERT_TRUE(log);
  const std::string chunk(4096, 'x');
  // The x's alone make 256 * 4096 = 1048576 bytes, exactly 1 << 20. The stamps, numbers and line
  // feeds push the file past it.
  for (int i = 0; i < 256; ++i) log->Write(chunk + std::to_string(i));
  const std::string whole = flushed(*log);
  ASSERT_GT(whole.size(), 1u << 20);
  auto tail = log->TailIfDirty(4000);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, whole.substr(whole.size() - 4000));
  // A tail is cut by bytes, not at line starts: 4000 is less than one line here, so it begins in
  // the middle of the last one.
  EXPECT_THAT(*tail, ::testing::EndsWith("x255\n"));
}

TEST_F(SessionLogTest, AFailedTailReadGivesNothingAndLosesTheMark) {
  auto log = open();
  ASSERT_TRUE(log);
  log->Write("line");
  // The logger's open descriptor still works after the unlink, so writing succeeds. The tail opens
  // the file by its path and fails.
  ASSERT_EQ(::unlink(log->Path().c_str()), 0);
  EXPECT_FALSE(log->TailIfDirty(100));
  // The call above cleared the mark before its read failed, so this one returns without trying the
  // file.
  EXPECT_FALSE(log->GzipTailIfDirty(100));
}

TEST_F(SessionLogTest, AWriteBeyondThePendingLimitWaitsForTheFile) {
  LoggerOptions opts{clock_.fn(), &zone_};
  // The stamp alone takes 15 bytes, so a single line already exceeds the limit and Write has to
  // write it out before returning.
  opts.pendingLimit = 8;
  auto log = Logger::Open(root_ + "/diag", std::move(opts));
  ASSERT_TRUE(log) << log.error().message();
  (*log)->Write("longer than the limit");
  // No Flush: the write itself put the line in the file.
  EXPECT_THAT(readFile((*log)->Path()), HasSubstr(" | longer than the limit\n"));
}

TEST_F(SessionLogTest, TheUrgentSignalHoldsOnePendingRequest) {
  auto log = open();
  ASSERT_TRUE(log);
  log->MarkUrgent();
  // The server's recorders raise it through their own interface.
  server::SessionLog& events = *log;
  events.RaiseUrgent();
  // The slot is still full from the first post, so this one and the one before it are dropped
  // without blocking.
  log->MarkUrgent();
  EXPECT_EQ(events.Session(), log->Session());
  UrgentSignal& urgent = log->Urgent();
  EXPECT_TRUE(urgent.TryReceive());
  // Three posts left one signal, and the receive above took it.
  EXPECT_FALSE(urgent.TryReceive());
  log->MarkUrgent();
  // Taking the signal freed the slot for this post. It is made first, so the blocking receive
  // finds a value waiting.
  EXPECT_TRUE(urgent.Receive(base::Context::Background()));
}

TEST_F(SessionLogTest, AWriteAfterCloseIsHarmless) {
  auto log = open();
  ASSERT_TRUE(log);
  log->Write("before");
  (void)log->TailIfDirty(100);
  // Sets the mark again after the tail above cleared it. Without a flush, the line may still be in
  // memory when Close begins; the log's thread writes it before it can be joined.
  log->Write("last");
  // An error that tests false means success.
  EXPECT_FALSE(log->Close());
  const std::string closed = readFile(log->Path());
  EXPECT_THAT(lines(closed), ElementsAre(HasSubstr(" | before"), HasSubstr(" | last")))
      << "Close writes out what came before it";
  // The closed file still gives the tail that was not taken yet.
  EXPECT_EQ(log->TailIfDirty(1 << 20), closed);
  // The count is that of the text, five letters and a line feed, although nothing is taken.
  EXPECT_EQ(log->Write("after\n"), 6u);
  // Flush must tolerate the closed state: the descriptor is then -1 and the write is skipped.
  EXPECT_EQ(flushed(*log), closed);
  EXPECT_FALSE(log->TailIfDirty(100)) << "a write after Close is no news";
  auto again = log->Close();
  ASSERT_TRUE(again);
  EXPECT_THAT(again.message(), HasSubstr("file already closed"));
}

TEST_F(SessionLogTest, WritesFromManyThreadsNeverInterleave) {
  auto log = open();
  ASSERT_TRUE(log);
  constexpr int kThreads = 4;
  constexpr int kWrites = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads run.
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The three lines join the pending text under one hold of the mutex, which is what keeps
        // them adjacent.
        log->Write(id + " a\n" + id + " b\n" + id + " c\n");
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::vector<std::string> got = lines(flushed(*log));
  // 4 threads * 200 writes * 3 lines = 2400.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kWrites * 3));
  // The order of writes between threads is open. Stepping by three works only if no write was
  // split by another.
  for (std::size_t i = 0; i < got.size(); i += 3) {
    // Cuts the id out between the 15-character stamp and the 2-character " a": a line of 21
    // characters leaves 4, such as "2-17".
    const std::string id = got[i].substr(15, got[i].size() - 15 - 2);
    EXPECT_EQ(got[i].substr(15), id + " a");
    EXPECT_EQ(got[i + 1].substr(15), id + " b");
    EXPECT_EQ(got[i + 2].substr(15), id + " c");
  }
}

TEST_F(SessionLogTest, OpenPrunesOldSessionsAndTightensTheRest) {
  const std::string dir = root_ + "/diag";
  fs::create_directory(dir);
  // The real clock, because the log below is opened with default options and measures ages by it.
  const base::Time now = base::Time::Now();
  struct Planted {
    std::string name;
    int ageDays;
    bool kept;
    mode_t modeAfter;  // when kept
  };
  // The age limit is 14 days, so 15 goes and 13 stays with its mode narrowed. Pruning looks at the
  // prefix "session-" and not at the extension: the old notes file goes too, while "sessions.log"
  // lacks the hyphen and keeps both its content and its mode at 30 days.
  const Planted planted[] = {
      {"session-20000101-000000.log", 15, false, 0},
      {"session-20000102-000000.log", 13, true, 0600},
      {"session-notes.txt", 15, false, 0},
      {"other.log", 15, true, 0644},
      {"sessions.log", 30, true, 0644},
  };
  for (const Planted& p : planted) {
    const std::string path = dir + "/" + p.name;
    { std::ofstream(path) << "old"; }
    ::chmod(path.c_str(), 0644);
    const base::Time mtime = now.Add(-std::chrono::hours(24) * p.ageDays);
    const timespec times[2] = {{mtime.Unix(), 0}, {mtime.Unix(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  auto log = Logger::Open(dir);
  ASSERT_TRUE(log) << log.error().message();
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    const std::string path = dir + "/" + p.name;
    EXPECT_EQ(fs::exists(path), p.kept);
    if (p.kept) {
      EXPECT_EQ(modeOf(path), p.modeAfter);
    }
  }
  // Pruning runs after the new file is created, so that file is looked at as well and stays
  // because it was just modified.
  EXPECT_TRUE(fs::exists((*log)->Path()));
}

TEST(SessionRedactionTest, SecretsNeverReachTheLog) {
  struct Case {
    std::string in, want;
  };
  // A value ends at a blank, quote, "&" or ";", so the text after it survives. "pairing code
  // accepted" passes although "accepted" has eight letters, because the code pattern matches upper
  // case only. "exit code 3; 12 tokens" gets past the quick word check, but no rule matches it. A
  // bare "access_token=" has no value to replace.
  const Case cases[] = {
      {"GET /stream/e1?access_token=abc123 200", "GET /stream/e1?access_token=[redacted] 200"},
      {"Authorization: Bearer eyJhbGciOi.J9x-y_z", "Authorization: Bearer [redacted]"},
      {"authorization=Basic dXNlcjpwYXNz; next", "authorization=Basic [redacted]; next"},
      {R"({"Authorization":"s3cret"})", R"({"Authorization":"[redacted]"})"},
      {"sent bearer abc.def to the relay", "sent bearer [redacted] to the relay"},
      {"X-Plex-Token: plexsecret", "X-Plex-Token: [redacted]"},
      {"http://plex:32400/library?X-Plex-Token=pt1&type=1",
       "http://plex:32400/library?X-Plex-Token=[redacted]&type=1"},
      {"https://relay/x?a=1&token=t0k&b=2", "https://relay/x?a=1&token=[redacted]&b=2"},
      {"tunnel: refresh_token=rt9", "tunnel: refresh_token=[redacted]"},
      {R"({"sessionToken":"st-42","ok":true})", R"({"sessionToken":"[redacted]","ok":true})"},
      {R"({"code":"K7P2XQ9M","expires":"soon"})", R"({"code":"[redacted]","expires":"soon"})"},
      {R"({"pairingCode": "K7P2XQ9M"})", R"({"pairingCode": "[redacted]"})"},
      {"/api/pair/claim?code=K7P2XQ9M&x=1", "/api/pair/claim?code=[redacted]&x=1"},
      {"pairing code K7P2XQ9M for the console", "pairing code [redacted] for the console"},
      {"pairing code: K7P2XQ9M", "pairing code: [redacted]"},
      // What is no secret stays as it was.
      {"auth: invalid or expired pairing code", "auth: invalid or expired pairing code"},
      {"pairing codes can only be minted from the trusted console",
       "pairing codes can only be minted from the trusted console"},
      {"pairing code accepted", "pairing code accepted"},
      {"exit code 3; 12 tokens", "exit code 3; 12 tokens"},
      {"music scan: 1200 files", "music scan: 1200 files"},
      {"access_token=", "access_token="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactSecrets(c.in), c.want);
  }
}

TEST_F(SessionLogTest, WriteRedactsBeforeTheFile) {
  auto log = open();
  ASSERT_TRUE(log);
  // The text is redacted as a whole before it is split into lines. A value stops at a line feed,
  // so no replacement swallows the following line.
  log->Write("GET /x?access_token=AT1\nAuthorization: Bearer BT2\npairing code: K7P2XQ9M\n");
  const std::string file = flushed(*log);
  // The flush above did not clear the mark, so this tail is still given.
  auto zipped = log->GzipTailIfDirty(kTailBytes);
  ASSERT_TRUE(zipped);
  auto tail = base::Gunzip(*zipped);
  ASSERT_TRUE(tail) << tail.error().message();
  for (const char* secret : {"AT1", "BT2", "K7P2XQ9M"}) {
    EXPECT_THAT(file, ::testing::Not(HasSubstr(secret)));
    EXPECT_THAT(*tail, ::testing::Not(HasSubstr(secret)));
  }
  EXPECT_EQ(lines(file).size(), 3u);
  // Equality needs the three lines to fit within kTailBytes; a longer file would give only its
  // end.
  EXPECT_EQ(*tail, file);
}

}  // namespace session_log_test
}  // namespace orvane::diag
