/*
 * Exercises the index mostly through provider lookups on small dumps written to a scratch folder,
 * with the danceability value showing which version of a row was read. Index counters and the side
 * file's place are then checked to tell a build from an adopted file. Dumps are changed, made too
 * long or replaced by other file kinds to reach the rebuild, skip and refusal paths. Line
 * splitting into identifiers is tested directly, without a dump. The long-line test also replaces
 * the log sink, which it must put back before its local variables end.
 */
#include "musicproviders/acousticbrainz_index.h"

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "musicproviders/acousticbrainz.h"
#include "musicproviders/acousticbrainz_test_support.h"

namespace orvane::musicproviders {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace acousticbrainz_index {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::setModified;
using testing::trackWithRecording;
using testing::writeFile;

// Doubled braces are literal ones to fmt, so row("rec-1", 0.5) gives
// {"mbid":"rec-1","danceability":{"probability":0.5}}. The number is printed in its shortest form,
// so its digits decide the line's length.
std::string row(std::string_view id, double danceability) {
  return fmt::format(R"({{"mbid":"{}","danceability":{{"probability":{}}}}})", id, danceability);
}

// The danceability the provider finds for id; -1 when not found.
double danceabilityOf(const enrich::Provider& provider, std::string_view id) {
  // The result -2 marks a recording that was found without a danceability of type double, which
  // keeps it apart from -1. A failed lookup also gives -1, but fails the test first. The tests use
  // 0.5, 0.25, 0.75 and 0.125, which are exact in binary, so EXPECT_EQ on doubles holds.
  auto got = provider.Enrich(base::Context::Background(), trackWithRecording(std::string(id)));
  EXPECT_TRUE(got) << got.error().message();
  if (!got || !got->found) return -1;
  const auto* v = got->result->attrs.if_contains("danceability");
  return v != nullptr && v->is_double() ? v->get_double() : -2;
}

TEST(AcousticBrainzLineKeys, NamesTheRowOrItsWrappedRows) {
  // In the first case "mbid" wins, so the object member "a" is no key. In the third, "rec-5" is
  // dropped because its value is text. In the fourth the names fail for upper case, a leading
  // space and being empty. In the fifth both identifiers are blank and no member holds an object.
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"mbid":" ABC-1 ","a":{"x":1}})", {"abc-1"}},
      {R"(  {"recording_mbid":"r2"}  )", {"r2"}},
      {R"({"rec-3":{"mbid":"rec-3"},"rec-4":{},"rec-5":"text"})", {"rec-3", "rec-4"}},
      {R"({"REC-6":{"mbid":"rec-6"}," rec-7":{},"":{}})", {}},
      {R"({"mbid":"",  "id":"  "})", {}},
      {R"(["rec-8"])", {}},
      {R"({"mbid":"rec-9")", {}},
      {"rec-10", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(AcousticBrainzIndex::lineKeys(c.line), c.want);
  }
}

TEST(AcousticBrainzDumpKinds, OnlyARegularFileIsRead) {
  ScratchDir dir;
  const fs::path fifo = dir.path() / "dump.fifo";
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would wait without
  // end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "dump.d";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"a FIFO without a writer", fifo.string(),
       "acousticbrainz: " + fifo.string() + " is not a regular file (a named pipe)"},
      {"a folder", folder.string(),
       "acousticbrainz: " + folder.string() + " is not a regular file (a folder)"},
      {"a device", "/dev/null", "acousticbrainz: /dev/null is not a regular file (a device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = NewAcousticBrainzProvider(c.path, (dir.path() / "cache").string());
    // Run apart, so that a lookup stuck on the FIFO fails the case instead
    // of hanging the suite.
    auto got = std::async(std::launch::async, [&] {
      return provider->Enrich(base::Context::Background(), trackWithRecording("abc-1"));
    });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = got.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Nothing was indexed for any of them.
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
  // openDump refuses the path before Line gets to openSideFile, the step that creates the cache
  // folder and the side file.
  EXPECT_FALSE(fs::exists(fifo.string() + ".orvane-index.db"));
}

TEST(AcousticBrainzDumpChanges, AChangedDumpIsIndexedAgain) {
  // Each change keeps the line layout, so only the index's key can tell
  // the new dump from the old one.
  struct Case {
    const char* name;
    std::string after;   // the dump's new text
    int64_t modifiedAt;  // its new modification time
  } cases[] = {
      // Same time, another size: a longer probability text.
      {"the size changed", row("rec-1", 0.75) + "\n" + row("rec-2", 0.125) + "\n", 1'000'000},
      // Same size, another time.
      {"the modification time changed", row("rec-1", 0.75) + "\n" + row("rec-2", 0.5) + "\n",
       1'000'100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path dump = dir.path() / "dump.jsonl";
    // The second case keeps the size by trading digits: 0.5 to 0.75 adds a byte and 0.25 to 0.5
    // takes one away. In the first case both values grow by a digit, so the dump is 2 bytes
    // longer.
    writeFile(dump, row("rec-1", 0.5) + "\n" + row("rec-2", 0.25) + "\n");
    // A fixed time is needed because the first case must show the same one after the rewrite; the
    // clock would give another.
    setModified(dump, 1'000'000);
    auto provider =
        std::make_shared<AcousticBrainzProvider>(acousticBrainzProvider{.dumpPath = dump.string()});
    EXPECT_EQ(danceabilityOf(*provider, "rec-1"), 0.5);
    EXPECT_EQ(danceabilityOf(*provider, "rec-2"), 0.25);

    writeFile(dump, c.after);
    setModified(dump, c.modifiedAt);
    EXPECT_EQ(danceabilityOf(*provider, "rec-1"), 0.75);
    // The case table holds no expected value for rec-2, so it is read off the new text: 0.125
    // occurs in the first case alone.
    const double rec2 = c.after.find("0.125") != std::string::npos ? 0.125 : 0.5;
    EXPECT_EQ(danceabilityOf(*provider, "rec-2"), rec2);
    // One build for each state of the dump; the second lookup of a pair finds the state unchanged
    // and builds nothing.
    EXPECT_EQ(provider->index()->builds(), 2);
  }
}

TEST(AcousticBrainzSideFile, LivesBesideTheDumpAndServesTheNextProvider) {
  ScratchDir dir;
  const fs::path dump = dir.path() / "dump.jsonl";
  writeFile(dump, row("rec-1", 0.5) + "\n");
  auto first = std::make_shared<AcousticBrainzProvider>(
      acousticBrainzProvider{.dumpPath = dump.string(), .cacheDir = (dir.path() / "c").string()});
  EXPECT_EQ(danceabilityOf(*first, "rec-1"), 0.5);
  EXPECT_EQ(first->index()->sideFilePath(), dump.string() + ".orvane-index.db");
  EXPECT_TRUE(fs::exists(dump.string() + ".orvane-index.db"));
  // The cache folder is created only when the dump's own folder is not writable, so being given
  // one is not enough.
  EXPECT_FALSE(fs::exists(dir.path() / "c"));

  // A provider of a later registry build adopts the side file.
  auto second =
      std::make_shared<AcousticBrainzProvider>(acousticBrainzProvider{.dumpPath = dump.string()});
  EXPECT_EQ(danceabilityOf(*second, "rec-1"), 0.5);
  // The new object starts with nothing in memory and finds the dump's size and time in the side
  // file's dump_index row, so it adopts the file without a build.
  EXPECT_EQ(second->index()->builds(), 0);
  EXPECT_EQ(first->index()->builds(), 1);

  // A dump changed while no provider looked is indexed again by the next.
  writeFile(dump, row("rec-1", 0.25) + "\n");
  // Set explicitly, so that the new state does not depend on how finely the file system records
  // times.
  setModified(dump, 2'000'000);
  auto third =
      std::make_shared<AcousticBrainzProvider>(acousticBrainzProvider{.dumpPath = dump.string()});
  EXPECT_EQ(danceabilityOf(*third, "rec-1"), 0.25);
  EXPECT_EQ(third->index()->builds(), 1);
}

TEST(AcousticBrainzSideFile, GoesToTheCacheFolderWhenTheDumpsFolderIsNotWritable) {
  ScratchDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const fs::path dump = data / "dump.jsonl";
  writeFile(dump, row("rec-1", 0.5) + "\n");
  // Comes after the dump is written, since the test itself could not create the file in the folder
  // afterwards.
  testing::UnwritableDir readOnly(data);
  if (!readOnly.ok()) GTEST_SKIP() << "cannot make a folder unwritable here";

  const fs::path cache = dir.path() / "cache";
  auto provider = std::make_shared<AcousticBrainzProvider>(
      acousticBrainzProvider{.dumpPath = dump.string(), .cacheDir = cache.string()});
  EXPECT_EQ(danceabilityOf(*provider, "rec-1"), 0.5);
  const fs::path side = provider->index()->sideFilePath();
  EXPECT_EQ(side.parent_path(), cache);
  EXPECT_TRUE(side.filename().string().starts_with("acousticbrainz-")) << side;
  EXPECT_TRUE(fs::exists(side));

  auto nowhere = NewAcousticBrainzProvider(dump.string());
  auto got = nowhere->Enrich(base::Context::Background(), trackWithRecording("rec-1"));
  ASSERT_FALSE(got);
  // The message holds the absolute, normalised dump path, so this comparison relies on the scratch
  // path having that form already.
  EXPECT_EQ(got.error().message(), "acousticbrainz index: the folder of " + dump.string() +
                                       " is not writable and no cache folder is set");
}

TEST(AcousticBrainzSideFile, AnUnusableSideFileIsMadeAgain) {
  ScratchDir dir;
  const fs::path dump = dir.path() / "dump.jsonl";
  writeFile(dump, row("rec-1", 0.5) + "\n");
  // Bytes without SQLite's file header: opening fails as not a database, and openSideFile then
  // deletes the file and creates it anew. The single build below shows that nothing was adopted
  // from it.
  writeFile(dump.string() + ".orvane-index.db", std::string(8192, 'x'));
  auto provider =
      std::make_shared<AcousticBrainzProvider>(acousticBrainzProvider{.dumpPath = dump.string()});
  EXPECT_EQ(danceabilityOf(*provider, "rec-1"), 0.5);
  EXPECT_EQ(provider->index()->builds(), 1);
}

TEST(AcousticBrainzLongLines, ALineOverTheBoundIsSkippedAndLogged) {
  ScratchDir dir;
  const fs::path dump = dir.path() / "dump.jsonl";
  const std::string longRow = R"({"mbid":"long-1","pad":")" + std::string(200, 'p') +
                              R"(","danceability":{"probability":0.5}})";
  // The long line first, last (without its line end) and between two rows.
  writeFile(dump, longRow + "\n" + row("short-1", 0.25) + "\n" + longRow + "\n" +
                      row("short-2", 0.75) + "\n" + longRow);
  std::vector<std::string> logged;
  std::mutex mu;
  // Installed before the first lookup, because the build that logs the skipped lines runs inside
  // it.
  base::SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  auto provider = std::make_shared<AcousticBrainzProvider>(
      acousticBrainzProvider{.dumpPath = dump.string(), .maxLineBytes = 128});
  EXPECT_EQ(danceabilityOf(*provider, "short-1"), 0.25);
  EXPECT_EQ(danceabilityOf(*provider, "short-2"), 0.75);
  EXPECT_EQ(danceabilityOf(*provider, "long-1"), -1);
  // The sink refers to the local mu and logged, so it must be gone before they are. The checks
  // since it was set use EXPECT, which does not leave the function early.
  base::SetLogSinkForTest(nullptr);

  const acousticBrainzIndexStats stats = provider->index()->lastBuild();
  // Long lines still count as lines: 2 indexed and 3 too long make 5. The last of them has no "\n"
  // and goes through the step after the read loop.
  EXPECT_EQ(stats.lines, 5);
  EXPECT_EQ(stats.indexed, 2);
  EXPECT_EQ(stats.tooLong, 3);
  // The 2 stands for the two line ends before it. The long row has 261 bytes and the short one 54,
  // so the second long line starts at byte 317.
  const int64_t second = static_cast<int64_t>(longRow.size() + row("short-1", 0.25).size() + 2);
  const std::string want = "acousticbrainz index: " + dump.string() + ": skip the line at byte " +
                           std::to_string(second) + ": longer than 128 bytes";
  std::lock_guard lock(mu);
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
    return l.find(want) != std::string::npos;
  })) << want;
}

TEST(AcousticBrainzLongLines, LinesAcrossReadPiecesAreFound) {
  // About 2,000 lines of varied length, several megabytes: lines cross the
  // pieces the dump is read in at every offset.
  ScratchDir dir;
  const fs::path dump = dir.path() / "dump.jsonl";
  std::string text;
  const int kRows = 2000;
  for (int i = 0; i < kRows; ++i) {
    text += R"({"mbid":"rec-)" + std::to_string(i) + R"(","pad":")" +
            std::string(static_cast<std::size_t>(500 + (i * 7919) % 2500), 'p') +
            R"(","danceability":{"probability":)" + std::to_string(i % 4 == 0 ? 0.5 : 0.25) +
            "}}\n";
  }
  writeFile(dump, text);
  auto provider =
      std::make_shared<AcousticBrainzProvider>(acousticBrainzProvider{.dumpPath = dump.string()});
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    // ASSERT stops at the first wrong row, where a shifted offset would otherwise repeat the
    // failure for the rows after it.
    ASSERT_EQ(danceabilityOf(*provider, "rec-" + std::to_string(i)), i % 4 == 0 ? 0.5 : 0.25);
  }
  EXPECT_EQ(provider->index()->lastBuild().indexed, kRows);
}

TEST(AcousticBrainzConcurrency, ManyLookupsAtOnceBuildTheIndexOnce) {
  ScratchDir dir;
  const fs::path dump = dir.path() / "dump.jsonl";
  std::string text;
  for (int i = 0; i < 500; ++i) text += row("rec-" + std::to_string(i), 0.5) + "\n";
  writeFile(dump, text);
  auto provider =
      std::make_shared<AcousticBrainzProvider>(acousticBrainzProvider{.dumpPath = dump.string()});
  std::vector<std::thread> threads;
  std::vector<int> found(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes rows t, t + 8, t + 16 and so on, so no row is looked up twice. Threads 0 to
      // 3 get 63 rows and 4 to 7 get 62, together 500.
      for (int i = t; i < 500; i += 8) {
        // Each thread writes its own element of found, so no lock is needed; the joins below come
        // before the sum reads them.
        if (danceabilityOf(*provider, "rec-" + std::to_string(i)) == 0.5) ++found[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (int n : found) total += n;
  EXPECT_EQ(total, 500);
  // Threads that waited for the exclusive lock during the build find indexed_ already matching and
  // go straight to reading their line.
  EXPECT_EQ(provider->index()->builds(), 1);
}

}  // namespace acousticbrainz_index
}  // namespace
}  // namespace orvane::musicproviders
