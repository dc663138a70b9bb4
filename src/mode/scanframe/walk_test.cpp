/*
 * Drives Walk with both walker kinds and records what reaches its callbacks, mostly over an
 * in-memory provider and once over real files in a temporary folder. The walk helper fills a Seen
 * with the files handed on and the folders reported unreadable. Where the reason for passing over
 * a folder matters, a Recorder is put into the context and its lines are checked too. Most
 * expectations use ElementsAre, so they pin the order of the visit as well as its result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "core/scan_observer.h"
#include "mode/scanframe/fake_testing.h"
#include "mode/scanframe/scanframe.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"

namespace orvane::mode::scanframe {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MemProvider;

// One walk's results as plain strings, in callback order, so that a whole walk can be compared in
// a single expectation.
struct Seen {
  std::vector<std::string> files;       // "uri size"
  std::vector<std::string> unreadable;  // "uri: message"
};

// Runs Walk from depth 0 and appends to seen. The file callback returns an empty error, which lets
// the walk go on; a test that needs to stop the walk calls Walk directly.
base::Error walk(const base::Context& ctx, WalkerKind kind, core::StorageProvider& provider,
                 const std::string& root, Seen& seen) {
  FileFunc onFile = [&](const std::string& uri, const std::string&, int64_t size) {
    seen.files.push_back(uri + " " + std::to_string(size));
    return base::Error();
  };
  UnreadableFunc onUnreadable = [&](const std::string& uri, const base::Error& err) {
    seen.unreadable.push_back(uri + ": " + err.message());
  };
  return Walk(ctx, kind, provider, root, 0, onFile, onUnreadable);
}

// Keeps each observation as "kind reason uri". The separators stay even when the reason is empty,
// so such a line has two spaces in a row.
class Recorder final : public core::ScanObserver {
 public:
  void ObserveScan(const core::ScanObservation& o) override {
    seen.push_back(o.kind + " " + o.reason + " " + o.uri);
  }
  std::vector<std::string> seen;
};

TEST(IgnoreReason, HiddenAndSystemNames) {
  struct Case {
    std::string name;
    std::optional<std::string_view> want;
  };
  // The mixed-case names show that the system list is compared in lower case. "tmp" gives no
  // reason because the whole name must equal "@tmp", and ".IGNORE" is hidden by its leading dot,
  // not by its spelling.
  for (const Case& c : std::vector<Case>{{".ignore", "hidden"},
                                         {".IGNORE", "hidden"},
                                         {"@tmp", "system"},
                                         {"@eaDir", "system"},
                                         {"#recycle", "system"},
                                         {"#snapshot", "system"},
                                         {"$RECYCLE.BIN", "system"},
                                         {"System Volume Information", "system"},
                                         {"tmp", std::nullopt},
                                         {"Season 1", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IgnoreReason(c.name), c.want);
  }
}

TEST(MarkerWalker, IgnoreFileHidesItsFolderOnlyWhenItIsAFileNamedExactly) {
  MemProvider p;
  p.add("a.cbz");
  p.add(".ignore/inside.cbz");  // a folder named .ignore: hidden, no marker
  p.add("Shelf/.IGNORE");       // capitals: no marker, and hidden itself
  p.add("Shelf/b.cbz");
  p.add("Skipped/.ignore");
  p.add("Skipped/c.cbz");
  p.add("SYSTEM VOLUME INFORMATION/d.cbz");
  // A file, not a folder: the name rule applies to both, so it must not show up among the files.
  p.add("@tmp");
  Seen seen;
  ASSERT_FALSE(walk(base::Context::Background(), WalkerKind::kMarker, p, "mem://root", seen));
  EXPECT_THAT(seen.files, ElementsAre("mem://root/a.cbz 1", "mem://root/Shelf/b.cbz 1"));
  EXPECT_THAT(seen.unreadable, IsEmpty());

  // A marker directly in the starting folder hides the whole library. This counts as success with
  // no files and is not reported as unreadable.
  MemProvider rooted;
  rooted.add(".ignore");
  rooted.add("x.cbz");
  Seen none;
  ASSERT_FALSE(walk(base::Context::Background(), WalkerKind::kMarker, rooted, "mem://root", none));
  EXPECT_THAT(none.files, IsEmpty());
  EXPECT_THAT(none.unreadable, IsEmpty());
}

TEST(PatternWalker, IgnorePatternsApplyBelowTheirFolder) {
  MemProvider p;
  p.add("Show/.ignore", 12);
  // "Samples/" takes out the folder directly below Show, while "*.txt" also reaches notes.txt one
  // level further down, since the rules are passed on to subfolders.
  p.ignoreContent["mem://root/Show"] = "Samples/\n*.txt\n";
  p.add("Show/Samples/s.mkv");
  p.add("Show/Season 1/e1.mkv");
  p.add("Show/Season 1/notes.txt");
  p.add("Other/Samples/o.mkv");  // a sibling keeps the rules it inherited
  p.add("Empty/.ignore", 0);     // empty: the whole folder
  p.add("Empty/e.mkv");
  p.add("Comments/.ignore", 20);
  // Only a comment and a blank line, so no pattern is left. The expectation below shows that this
  // counts as a whole-folder marker, just like the empty file.
  p.ignoreContent["mem://root/Comments"] = "# nothing here\n\n";
  p.add("Comments/c.mkv");
  p.add("Zero.mkv", 0);  // a listing hands on empty files with size 0

  auto recorder = std::make_shared<Recorder>();
  // The observer has to be in the context before the walk begins, because Walk asks for it once
  // and keeps the answer for every folder.
  const base::Context ctx = core::WithScanObserver(base::Context::Background(), recorder);
  Seen seen;
  ASSERT_FALSE(walk(ctx, WalkerKind::kPattern, p, "mem://root", seen));
  EXPECT_THAT(seen.files, ElementsAre("mem://root/Show/Season 1/e1.mkv 1",
                                      "mem://root/Other/Samples/o.mkv 1", "mem://root/Zero.mkv 0"));
  EXPECT_THAT(recorder->seen, Contains("directory_ignored ignore_pattern mem://root/Show/Samples"));
  EXPECT_THAT(recorder->seen, Contains("directory_ignored ignore_marker mem://root/Empty"));
  EXPECT_THAT(recorder->seen, Contains("directory_ignored ignore_marker mem://root/Comments"));
}

TEST(Walkers, DepthLimitAndUnreadableFoldersAreReportedAndPassed) {
  for (WalkerKind kind : {WalkerKind::kMarker, WalkerKind::kPattern}) {
    SCOPED_TRACE(kind == WalkerKind::kMarker ? "marker" : "pattern");
    MemProvider p;
    std::string rel;
    // Builds "d1/d2/.../d24/". The root is depth 0, so d24 is at depth 24 and is still entered,
    // while d25 below it is over the limit.
    for (int depth = 1; depth <= 24; ++depth) rel += "d" + std::to_string(depth) + "/";
    p.add(rel + "at24.mkv");
    p.add(rel + "d25/at25.mkv");
    p.add("Locked/x.mkv");
    p.add("Open/y.mkv");
    // Listing this folder fails while the context is still live, so the walk reports it and goes
    // on to Open.
    p.failing.insert("mem://root/Locked");
    Seen seen;
    ASSERT_FALSE(walk(base::Context::Background(), kind, p, "mem://root", seen));
    EXPECT_THAT(seen.files,
                ElementsAre("mem://root/" + rel + "at24.mkv 1", "mem://root/Open/y.mkv 1"));
    // The reports come in visit order: the deep chain is followed to its end before Locked is
    // tried.
    EXPECT_THAT(seen.unreadable,
                ElementsAre("mem://root/" + rel + "d25: scan depth exceeds 24",
                            "mem://root/Locked: list mem://root/Locked: permission denied"));
  }
}

TEST(Walkers, CallbackErrorAndCancellationEndTheWalk) {
  MemProvider p;
  p.add("a.mkv");
  p.add("b.mkv");
  int calls = 0;
  const base::Error stop = base::Error::New("stop");
  FileFunc onFile = [&](const std::string&, const std::string&, int64_t) {
    ++calls;
    return stop;
  };
  // The empty last argument is allowed: the walker checks for an unreadable callback before
  // calling it. The callback's own error must come back unchanged, and the single call shows that
  // b.mkv was never offered.
  EXPECT_EQ(Walk(base::Context::Background(), WalkerKind::kPattern, p, "mem://root", 0, onFile, {}),
            stop);
  EXPECT_EQ(calls, 1);

  auto cancel = base::WithCancel(base::Context::Background());
  // Cancelled before the walk starts, so the first folder is not even listed. Cancellation is
  // returned as the walk's error and must not appear as an unreadable folder.
  cancel.cancel();
  Seen seen;
  EXPECT_TRUE(
      base::Is(walk(cancel.ctx, WalkerKind::kMarker, p, "mem://root", seen), base::kErrCanceled));
  EXPECT_THAT(seen.files, IsEmpty());
  EXPECT_THAT(seen.unreadable, IsEmpty());
}

TEST(PatternWalker, LocalViewPassesOverEmptyFilesAndLinks) {
  // The new ID in the name keeps runs that share the temporary directory apart.
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-walk-" + base::NewID());
  std::filesystem::create_directories(dir / "lib/Sub");
  // Each unnamed stream is closed at the end of its statement, so the content is on disk before
  // the walk looks at file sizes.
  std::ofstream(dir / "lib/Sub/film.mkv") << "x";
  std::ofstream(dir / "lib/empty.mkv");
  std::ofstream(dir / "outside.mkv") << "xx";
  // Both links lead out of the library, one to a file with content and one to a folder holding a
  // film. Neither target may be handed on.
  std::filesystem::create_symlink(dir / "outside.mkv", dir / "lib/link.mkv");
  std::filesystem::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere/far.mkv") << "x";
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "lib/linkdir");
  // The pattern is relative to the folder of the ".ignore" file, so it matches Sub/skip.txt and
  // leaves Sub/film.mkv alone.
  std::ofstream(dir / "lib/.ignore") << "Sub/*.txt\n";
  std::ofstream(dir / "lib/Sub/skip.txt") << "x";

  auto provider = storage::NewLocal(nullptr);
  Seen seen;
  ASSERT_FALSE(walk(base::Context::Background(), WalkerKind::kPattern, *provider,
                    storage::FileURI((dir / "lib").string()), seen));
  EXPECT_THAT(seen.files,
              ElementsAre(storage::FileURI((dir / "lib/Sub/film.mkv").string()) + " 1"));

  // The marker walker lists through the provider: empty files are handed on
  // with their size, links still are not.
  std::filesystem::remove(dir / "lib/.ignore");
  // The marker walker reads no patterns and would hand this file on. The ".ignore" file had to go
  // as well, since its mere presence would hide the whole library from this walker.
  std::filesystem::remove(dir / "lib/Sub/skip.txt");
  Seen listed;
  ASSERT_FALSE(walk(base::Context::Background(), WalkerKind::kMarker, *provider,
                    storage::FileURI((dir / "lib").string()), listed));
  EXPECT_THAT(listed.files,
              ElementsAre(storage::FileURI((dir / "lib/Sub/film.mkv").string()) + " 1",
                          storage::FileURI((dir / "lib/empty.mkv").string()) + " 0"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::mode::scanframe
