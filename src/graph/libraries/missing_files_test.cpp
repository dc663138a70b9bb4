// Missing-file marking on a real catalogue: the whole-library threshold, the
// restoration of files seen again, the folder scope and the guard against
// folder scans that saw nothing; no row is ever deleted.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/browse_index_test_fixture.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// Each test writes file rows directly, runs one of the two marking calls through mark or
// markUnder, then compares the returned counts with the stored statuses. Both wrappers default to
// "lib1".
class MissingFilesTest : public BrowseIndexFixture {
 protected:
  void fileAt(const std::string& id, const std::string& uri, const std::string& status = "scanned",
              const std::string& library = "lib1") {
    exec("INSERT INTO files(id,library_id,uri,path,scan_status) VALUES(?,?,?,?,?)",
         {id, library, uri, uri, status});
  }
  // Files f0..f<n-1> in lib1 under file:///m.
  std::vector<std::string> files(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back("f" + std::to_string(i));
      fileAt(ids.back(), "file:///m/" + ids.back());
    }
    return ids;
  }
  std::string status(const std::string& id) {
    return one("SELECT scan_status FROM files WHERE id=?", {id});
  }
  // Counts over all libraries, not just "lib1", so rows placed in another library are included.
  int64_t countStatus(const std::string& st) {
    return std::stoll(one("SELECT COUNT(*) FROM files WHERE scan_status=?", {st}));
  }
  // A call that fails is recorded and yields an empty result. Tests that expect a failure call the
  // store directly instead.
  MarkMissingFilesResult mark(const std::vector<std::string>& seen,
                              const std::string& lib = "lib1") {
    auto res = store().libraries().MarkMissingFiles(ctx(), lib, seen);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : MarkMissingFilesResult{};
  }
  MarkMissingFilesResult markUnder(const std::string& uri, const std::vector<std::string>& seen,
                                   const std::string& lib = "lib1") {
    auto res = store().libraries().MarkMissingFilesUnderURI(ctx(), lib, uri, seen);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : MarkMissingFilesResult{};
  }
};

// Marking needs twice the missing count to stay below the total. With 4 of 10 unseen, 8 < 10 and
// the files are marked; with 5, 10 < 10 fails and nothing is. Files that were already missing
// count towards the threshold, but not towards the number newly marked.
TEST_F(MissingFilesTest, WholeLibraryThreshold) {
  struct Case {
    const char* name;
    int unseen;
    int alreadyMissingUnseen;  // of the unseen, how many were already missing
    int64_t wantMissing, wantMarked;
    const char* wantSkip;
  };
  const Case cases[] = {
      {"4 of 10 unseen: marked", 4, 0, 4, 4, ""},
      {"5 of 10 unseen: threshold", 5, 0, 5, 0, "mark_threshold"},
      {"3 missing + 2 unseen: threshold", 5, 3, 5, 0, "mark_threshold"},
      {"2 missing + 2 unseen: only new ones counted", 4, 2, 4, 2, ""},
      {"all seen", 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case creates f0 to f9 again, so the rows of the one before have to go first.
    exec("DELETE FROM files");
    std::vector<std::string> ids = files(10);
    // Takes ids from the front, where the unseen files are, because the seen list below starts
    // only after them.
    for (int i = 0; i < c.alreadyMissingUnseen; ++i) {
      exec("UPDATE files SET scan_status='missing' WHERE id=?", {ids[i]});
    }
    // A seen file that was missing is restored whatever the threshold says.
    exec("UPDATE files SET scan_status='missing' WHERE id='f9'");
    // With 4 unseen the scan saw f4 to f9. No case leaves out more than 5, so f9 is seen in each
    // and is the one file restored.
    std::vector<std::string> seen(ids.begin() + c.unseen, ids.end());

    auto res = mark(seen);
    EXPECT_EQ(res.libraryId, "lib1");
    EXPECT_EQ(res.seenFiles, 10 - c.unseen);
    EXPECT_EQ(res.totalFiles, 10);
    EXPECT_EQ(res.missingFiles, c.wantMissing);
    EXPECT_EQ(res.markedMissing, c.wantMarked);
    EXPECT_EQ(res.markedScanned, 1);
    EXPECT_EQ(res.skipped, std::string(c.wantSkip) != "");
    EXPECT_EQ(res.skipReason, c.wantSkip);
    EXPECT_EQ(status("f9"), "scanned");
    // After a marking every unseen file is missing, old and new alike: 2 + 2 = 4 rows in the
    // fourth case. When the threshold stops it, only those missing before remain: 3 in the third
    // case.
    const int64_t wantMissingRows = c.wantMarked > 0 ? c.unseen : c.alreadyMissingUnseen;
    EXPECT_EQ(countStatus("missing"), wantMissingRows);
  }
}

TEST_F(MissingFilesTest, SkipsWithoutScope) {
  files(3);
  struct Case {
    const char* name;
    std::string lib;
    std::vector<std::string> seen;
    const char* wantSkip;
    int64_t wantTotal, wantSeen;
  };
  // A blank library returns before any count, so its total stays 0 although one seen id is
  // reported. Without seen ids the total is still counted. Ids are trimmed, so a list of blanks is
  // the same as an empty one.
  const Case cases[] = {
      {"blank library", "  ", {"f0"}, "empty_library_id", 0, 1},
      {"no seen ids", "lib1", {}, "no_seen_files", 3, 0},
      {"only blank ids", "lib1", {"", "  "}, "no_seen_files", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = mark(c.seen, c.lib);
    EXPECT_TRUE(res.skipped);
    EXPECT_EQ(res.skipReason, c.wantSkip);
    EXPECT_EQ(res.totalFiles, c.wantTotal);
    EXPECT_EQ(res.seenFiles, c.wantSeen);
    EXPECT_EQ(countStatus("scanned"), 3);
  }

  // The folder call has one reason for both gaps: a blank library and a blank URI each give
  // "empty_scope", while the whole-library call says "empty_library_id".
  for (const auto& [lib, uri] :
       std::vector<std::pair<std::string, std::string>>{{"", "file:///m"}, {"lib1", "  "}}) {
    SCOPED_TRACE(lib + "|" + uri);
    auto res = markUnder(uri, {"f0"}, lib);
    EXPECT_TRUE(res.skipped);
    EXPECT_EQ(res.skipReason, "empty_scope");
  }
  EXPECT_EQ(countStatus("scanned"), 3);
}

TEST_F(MissingFilesTest, ForeignAndUnknownSeenIdsHaveNoEffect) {
  files(4);
  fileAt("other", "file:///o/x", "missing", "lib2");
  // " f2 " is trimmed and merges with "f2", leaving five distinct ids. "ghost" matches no row, yet
  // still counts as seen.
  auto res = mark({"f0", "f1", "f2", " f2 ", "other", "ghost"});
  EXPECT_EQ(res.seenFiles, 5);
  EXPECT_EQ(res.missingFiles, 1);
  EXPECT_EQ(res.markedMissing, 1);
  EXPECT_EQ(res.markedScanned, 0);
  EXPECT_EQ(status("f3"), "missing");
  // This file was seen and is missing, but restoring is limited to the scanned library.
  EXPECT_EQ(status("other"), "missing");

  // The same marking again counts nothing new.
  res = mark({"f0", "f1", "f2"});
  // f3 is still among the unseen files, but only rows not yet missing are changed, so the second
  // count is 0.
  EXPECT_EQ(res.missingFiles, 1);
  EXPECT_EQ(res.markedMissing, 0);
}

TEST_F(MissingFilesTest, FolderScope) {
  fileAt("self", "file:///m/show");
  fileAt("below", "file:///m/show/s1/e1.mkv");
  fileAt("deep", "file:///m/show/s2/e1.mkv");
  fileAt("sibling", "file:///m/shows/e1.mkv");
  fileAt("upper", "file:///m/Show/e1.mkv");
  fileAt("otherlib", "file:///m/show/x.mkv", "scanned", "lib2");
  fileAt("back", "file:///m/show/s1/e2.mkv", "missing");

  struct Case {
    const char* uri;
    std::map<std::string, std::string> want;
    int64_t total;
  };
  const Case cases[] = {
      {"file:///m/show",
       {{"self", "missing"},
        {"below", "scanned"},
        {"deep", "missing"},
        {"sibling", "scanned"},
        {"upper", "scanned"},
        {"otherlib", "scanned"},
        {"back", "scanned"}},
       4},
      {"file:///m/show/",
       {{"self", "scanned"},
        {"below", "scanned"},
        {"deep", "missing"},
        {"sibling", "scanned"},
        {"upper", "scanned"},
        {"otherlib", "scanned"},
        {"back", "scanned"}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // Puts back the statuses the case before has changed; only "back" starts out missing.
    exec("UPDATE files SET scan_status='scanned'");
    exec("UPDATE files SET scan_status='missing' WHERE id='back'");
    auto res = markUnder(c.uri, {"below", "back"});
    EXPECT_EQ(res.totalFiles, c.total);
    EXPECT_EQ(res.markedScanned, 1);
    // Two files of the scope, below and back, were seen, so 4 - 2 = 2 are missing in the first
    // case and 3 - 2 = 1 in the second.
    EXPECT_EQ(res.missingFiles, c.total - 2);
    EXPECT_EQ(res.markedMissing, c.total - 2);
    EXPECT_FALSE(res.skipped);
    for (const auto& [id, st] : c.want) {
      SCOPED_TRACE(id);
      EXPECT_EQ(status(id), st);
    }
  }
}

TEST_F(MissingFilesTest, FolderHasNoThresholdButNeedsASeenFile) {
  files(10);
  // One file seen out of ten: a folder scan has no threshold.
  auto res = markUnder("file:///m", {"f0"});
  EXPECT_FALSE(res.skipped);
  EXPECT_EQ(res.markedMissing, 9);

  // A folder scan that saw nothing (an unmounted share lists empty) marks
  // nothing, and restores nothing either.
  exec("UPDATE files SET scan_status='scanned' WHERE id<>'f1'");
  res = markUnder("file:///m", {});
  EXPECT_TRUE(res.skipped);
  EXPECT_EQ(res.skipReason, "no_seen_files");
  EXPECT_EQ(res.totalFiles, 10);
  // f1 is the one file left missing: the skipped call neither marked the other nine nor restored
  // this one.
  EXPECT_EQ(countStatus("missing"), 1);
}

// The first call marks f4 and f5, as 2 of 6 is below half. The folder call adds f1 to f3, and the
// last call sees all six and restores them, with every link still in place.
TEST_F(MissingFilesTest, NeverDeletesRows) {
  std::vector<std::string> ids = files(6);
  entity("e1", "music.track", "T");
  for (const auto& id : ids) link(id, "e1");
  (void)mark({"f0", "f1", "f2", "f3"});
  (void)markUnder("file:///m", {"f0"});
  (void)mark({"f0", "f1", "f2", "f3", "f4", "f5"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM files"), "6");
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_entities"), "6");
  EXPECT_EQ(countStatus("scanned"), 6);
}

TEST_F(MissingFilesTest, FailureRollsBackTheRestoration) {
  files(4);
  exec("UPDATE files SET scan_status='missing' WHERE id='f0'");
  // The marking statement fails after the restoration already ran.
  exec(
      "CREATE TRIGGER refuse_missing BEFORE UPDATE OF scan_status ON files "
      "WHEN NEW.scan_status='missing' BEGIN SELECT RAISE(ABORT,'refused'); END");
  // One unseen file of four passes the threshold, so both calls get as far as the marking. The
  // rollback returns the rows to their starting state, so the second round needs no reset.
  for (bool wholeLibrary : {true, false}) {
    SCOPED_TRACE(wholeLibrary);
    auto res = wholeLibrary
                   ? store().libraries().MarkMissingFiles(ctx(), "lib1", {"f0", "f1", "f2"})
                   : store().libraries().MarkMissingFilesUnderURI(ctx(), "lib1", "file:///m",
                                                                  {"f0", "f1", "f2"});
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message().find("refused"), std::string::npos);
    // The restoration of f0 had already run in the same transaction and is undone with it.
    EXPECT_EQ(status("f0"), "missing");
    EXPECT_EQ(status("f3"), "scanned");
  }
  // The lock was released: a plain write gets through.
  exec("DROP TRIGGER refuse_missing");
  EXPECT_EQ(mark({"f0", "f1", "f2"}).markedScanned, 1);
}

}  // namespace
}  // namespace orvane::graph
