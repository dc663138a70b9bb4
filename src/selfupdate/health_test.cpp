/*
 * Drives the health record through its transitions and compares both the snapshot and the bytes of
 * the file in a temporary directory. A second record on the same directory stands in for the next
 * process start. The fixture supplies a stepping clock and a fixed identity, which makes the file
 * contents predictable. A base::Error is true when it holds an error, so ASSERT_FALSE on a call
 * means that it succeeded.
 */
#include "selfupdate/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "selfupdate/testutil.h"

namespace orvane::selfupdate {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

constexpr const char* kVersion = "0.224.0";
constexpr const char* kBuild = "17";
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kManifest = "https://example.test/dist/manifest.json";

// The members stand in the order in which the record writes them, since the first test compares
// the whole file byte for byte.
const std::string kIdentityJSON =
    fmt::format(R"({{"version":"{}","build":"{}","sourceCommit":"{}","manifestURL":"{}"}})",
                kVersion, kBuild, kCommit, kManifest);

// rest is spliced in as raw members, so a case can leave some out, add unknown ones or give them a
// wrong type. The doubled braces are fmt's escape for a single one.
std::string fileWith(std::string_view rest, int schema = 2) {
  return fmt::format(R"({{"schemaVersion":{},"identity":{},{}}})", schema, kIdentityJSON, rest);
}

class HealthTest : public ::testing::Test {
 protected:
  // A clock that steps one second per reading, from a fixed instant.
  SelfUpdateHealthState::Clock clock() {
    // The first reading is 2024-05-01T10:20:30.5Z. ticks_ belongs to the fixture, so several
    // records in one test share the count and no two readings are equal.
    return [this] { return base::Time::FromUnix(1714558830 + ticks_++, 500000000); };
  }
  base::Error load(SelfUpdateHealthState& s, std::string_view manifest = kManifest) {
    return s.Load(dir.path(), kVersion, kBuild, kCommit, manifest);
  }
  std::string path() const { return dir / "self-update-health.json"; }

  TempDir dir;
  int ticks_ = 0;
};

TEST_F(HealthTest, TransitionsPersistAndReloadExactly) {
  SelfUpdateHealthState s(clock());
  ASSERT_FALSE(load(s));  // no file: a fresh record
  // Loading alone writes nothing when there is no file.
  EXPECT_FALSE(testutil::fs::exists(path()));

  ASSERT_FALSE(s.Attempted());
  // The fraction is written as .5, without trailing zeros, and a success that never happened as
  // the zero time.
  EXPECT_EQ(
      ReadFile(path()),
      fileWith(R"("lastAttempt":"2024-05-01T10:20:30.5Z","lastSuccess":"0001-01-01T00:00:00Z",)"
               R"("consecutiveFailures":0,"inProgress":true)") +
          "\n");
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The count runs over separate attempts: an Attempted in between does not reset it, so two
  // failures give 2.
  ASSERT_FALSE(s.Failed());
  ASSERT_FALSE(s.Attempted());
  ASSERT_FALSE(s.Failed());
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.consecutiveFailures, 2);
  EXPECT_FALSE(snap.inProgress);
  EXPECT_TRUE(snap.lastSuccess.IsZero());

  ASSERT_FALSE(s.Attempted());
  ASSERT_FALSE(s.Canceled());  // neither success nor failure
  EXPECT_EQ(s.Snapshot().consecutiveFailures, 2);

  ASSERT_FALSE(s.Attempted());
  // One success clears the two failures, and without a payload neither restart mark is set.
  ASSERT_FALSE(s.Completed(false));
  snap = s.Snapshot();
  EXPECT_EQ(snap.consecutiveFailures, 0);
  EXPECT_FALSE(snap.stagedPayloadVerified);
  EXPECT_FALSE(snap.pendingRestart);
  ASSERT_FALSE(s.Completed(true));
  snap = s.Snapshot();
  EXPECT_TRUE(snap.stagedPayloadVerified);
  EXPECT_TRUE(snap.pendingRestart);
  ASSERT_FALSE(s.Attempted());
  ASSERT_FALSE(s.Failed());
  EXPECT_TRUE(s.Snapshot().pendingRestart);  // never reset during the process's life

  // Only the persisted fields come back; the payload marks live in memory.
  SelfUpdateHealthState again(clock());
  // The last success set the count to 0 and one failure followed, hence the 1 expected below. That
  // attempt was settled, so loading adds nothing to it.
  ASSERT_FALSE(load(again));
  auto back = again.Snapshot();
  snap = s.Snapshot();
  EXPECT_TRUE(back.lastAttempt.Equal(snap.lastAttempt));
  EXPECT_TRUE(back.lastSuccess.Equal(snap.lastSuccess));
  EXPECT_EQ(back.lastAttempt.Nanosecond(), 500000000);
  EXPECT_EQ(back.consecutiveFailures, 1);
  EXPECT_FALSE(back.inProgress);
  EXPECT_FALSE(back.stagedPayloadVerified);
  EXPECT_FALSE(back.pendingRestart);
  // No temporary file may remain after all these writes.
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"self-update-health.json"});
}

TEST_F(HealthTest, LoadingFiles) {
  const std::string zero = "0001-01-01T00:00:00Z";
  struct Case {
    std::string name;
    std::string content;
    std::string wantErr;   // "" for success
    int64_t wantFailures;  // in the record afterwards
    bool wantAttempted;    // lastAttempt not zero afterwards
    bool wantRewritten;    // the file was replaced by the record
  } cases[] = {
      {"died during an attempt",
       fileWith(R"("lastAttempt":"2024-05-01T10:00:00Z","lastSuccess":"2024-04-30T10:00:00Z",)"
                R"("consecutiveFailures":3,"inProgress":true)"),
       "", 4, true, true},
      {"same build, settled",
       fileWith(R"("lastAttempt":"2024-05-01T12:00:00+02:00","lastSuccess":"0001-01-01T00:00:00Z",)"
                R"("consecutiveFailures":2,"inProgress":false)"),
       "", 2, true, false},
      {"never attempted, all zero",
       fileWith(fmt::format(R"("lastAttempt":"{0}","lastSuccess":"{0}","consecutiveFailures":0,)"
                            R"("inProgress":false)",
                            zero)),
       "", 0, false, false},
      {"failures without an attempt",
       fileWith(fmt::format(R"("lastAttempt":"{0}","lastSuccess":"{0}","consecutiveFailures":1,)"
                            R"("inProgress":false)",
                            zero)),
       "invalid self-update health", 0, false, false},
      {"negative failures",
       fileWith(R"("lastAttempt":"2024-05-01T10:00:00Z","consecutiveFailures":-1)"),
       "invalid self-update health", 0, false, false},
      {"unknown schema", fileWith(R"("consecutiveFailures":0)", 3), "invalid self-update health", 0,
       false, false},
      {"schema 1 starts over",
       R"({"schemaVersion":1,"lastAttempt":"2024-05-01T10:00:00Z","consecutiveFailures":5})", "", 0,
       false, true},
      {"another build starts over",
       R"({"schemaVersion":2,"identity":{"version":"0.223.0"},"lastAttempt":"2024-05-01T10:00:00Z",)"
       R"("consecutiveFailures":5})",
       "", 0, false, true},
      {"extra member", fileWith(R"("consecutiveFailures":0,"note":"x")"),
       "decode self-update health", 0, false, false},
      {"extra identity member",
       R"({"schemaVersion":2,"identity":{"version":"0.224.0","branch":"main"}})",
       "decode self-update health", 0, false, false},
      {"two objects", fileWith(R"("consecutiveFailures":0)") + "\n{}", "decode self-update health",
       0, false, false},
      {"wrong type", fileWith(R"("consecutiveFailures":"2")"), "decode self-update health", 0,
       false, false},
      {"bad time", fileWith(R"("lastAttempt":"yesterday")"), "decode self-update health", 0, false,
       false},
      {"not JSON", "garbage", "decode self-update health", 0, false, false},
      {"empty", "", "decode self-update health", 0, false, false},
  };
  // Each case overwrites the file and loads it into a new record, since a record can be bound only
  // once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path(), c.content);
    SelfUpdateHealthState s(clock());
    base::Error err = load(s);
    // A success has an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(err.message(), c.wantErr);
    // For a refused file the record must look untouched: no failures and no attempt, whatever the
    // file said.
    auto snap = s.Snapshot();
    EXPECT_EQ(snap.consecutiveFailures, c.wantFailures);
    EXPECT_EQ(!snap.lastAttempt.IsZero(), c.wantAttempted);
    EXPECT_FALSE(snap.inProgress);
    std::string now = ReadFile(path());
    // Compares bytes, so the settled case also shows that its +02:00 time is left in the file as
    // it was written.
    EXPECT_EQ(now != c.content, c.wantRewritten) << now;
    if (c.wantRewritten) {
      // With an empty rest the text ends in ",}". Dropping those two characters leaves the schema
      // version and the current identity, which a rewritten file must begin with.
      EXPECT_TRUE(now.starts_with(fileWith("").substr(0, fileWith("").size() - 2))) << now;
      EXPECT_NE(now.find(R"("inProgress":false)"), std::string::npos);
    }
    // A refused file is overwritten by the next transition.
    ASSERT_FALSE(s.Failed());
    // The transition adds one to what loading left: the interrupted attempt goes from 3 to 4 on
    // load and to 5 here, while a refused file starts from 0 and gets 1.
    EXPECT_NE(ReadFile(path()).find(fmt::format(R"("consecutiveFailures":{})", c.wantFailures + 1)),
              std::string::npos);
  }
}

TEST_F(HealthTest, AnotherManifestURLStartsFresh) {
  SelfUpdateHealthState s(clock());
  ASSERT_FALSE(load(s));
  ASSERT_FALSE(s.Attempted());
  ASSERT_FALSE(s.Failed());

  // Differs from the first record in the manifest URL alone, which is enough to drop the history.
  SelfUpdateHealthState other(clock());
  ASSERT_FALSE(load(other, "https://mirror.test/dist/manifest.json"));
  EXPECT_EQ(other.Snapshot().consecutiveFailures, 0);
  EXPECT_TRUE(other.Snapshot().lastAttempt.IsZero());
  // No transition has run on this record, so the new address in the file shows that loading itself
  // rewrote it.
  EXPECT_NE(ReadFile(path()).find("mirror.test"), std::string::npos);
}

TEST_F(HealthTest, LoadsOnceAndRefusesOddFiles) {
  SelfUpdateHealthState s(clock());
  ASSERT_FALSE(load(s));
  EXPECT_FALSE(load(s));  // the same binding again is a no-op
  EXPECT_EQ(load(s, "https://other.test/m.json").message(),
            "self-update health already loaded for another identity");
  // The identity is the same here; a different directory is refused as well.
  EXPECT_EQ(s.Load(dir / "elsewhere", kVersion, kBuild, kCommit, kManifest).message(),
            "self-update health already loaded for another identity");

  // The path is still free because s went through no transition. A directory can be opened for
  // reading, so it is the file type check that has to refuse it.
  testutil::fs::create_directory(path());
  SelfUpdateHealthState d(clock());
  EXPECT_EQ(load(d).message(), "self-update health is not a regular file");
}

TEST_F(HealthTest, PersistCreatesAPrivateDirectory) {
  SelfUpdateHealthState s(clock());
  std::string nested = dir / "a/b";
  // Neither directory exists yet. Loading treats that as a missing file, and both levels are made
  // by the first transition.
  ASSERT_FALSE(s.Load(nested, kVersion, kBuild, kCommit, kManifest));
  ASSERT_FALSE(s.Attempted());
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(testutil::fs::exists(nested + "/self-update-health.json"));

  // A record never loaded persists nothing.
  SelfUpdateHealthState unbound(clock());
  // Without a path persisting reports success and does nothing, yet the transition still takes
  // effect in memory.
  EXPECT_FALSE(unbound.Attempted());
  EXPECT_TRUE(unbound.Snapshot().inProgress);
}

TEST_F(HealthTest, ConfigureSetsEnabled) {
  // Uses the default clock, which Configure does not read.
  SelfUpdateHealthState s;
  EXPECT_FALSE(s.Snapshot().enabled);
  s.Configure(true);
  EXPECT_TRUE(s.Snapshot().enabled);
}

}  // namespace
}  // namespace orvane::selfupdate
