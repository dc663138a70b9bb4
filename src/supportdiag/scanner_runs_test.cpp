/*
 * Tests the dry runs at two levels. The RunScanner tests pass a scripted mode, whose scan is a
 * lambda, straight to runScanner and check sampling, outcomes, count fallbacks and the hooks of
 * the scan context. The ScannerRunsTest fixture adds a real catalogue in a temporary directory, a
 * mode registry and local storage, and runs collectScannerRuns over whole libraries. There the
 * findings are compared as text lines in the order they were appended, since nothing sorts them on
 * the way.
 */
#include "supportdiag/scanner_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/scan_observer.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/table_dump.h"
#include "graph/testing/test_store.h"
#include "mode/comics/comics.h"
#include "modes/registry.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::supportdiag {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ScanFunc = std::function<base::Error(const base::Context&, const core::ScanContext&)>;

// A mode whose scan is the test's function.
class scriptedMode final : public core::ServerMode {
 public:
  // The id serves as the registry key too: a library whose modeId is "broken" finds the mode made
  // with "broken".
  scriptedMode(std::string id, ScanFunc scan) : id_(std::move(id)), scan_(std::move(scan)) {}

  std::vector<core::EntityTypeDef> EntityTypes() const override { return {}; }
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{};
  }
  std::string ID() const override { return id_; }
  std::vector<core::LibraryTypeDef> LibraryTypes() const override { return {}; }
  std::string Name() const override { return id_; }
  std::vector<core::NavSection> Nav() const override { return {}; }
  bool Recognize(const core::File&) const override { return true; }
  std::vector<core::RelationshipTypeDef> RelationshipTypes() const override { return {}; }
  // Lets exceptions of the test's function pass through, which is how the fault cases reach the
  // handlers in runScanner.
  base::Error Scan(const base::Context& ctx, const core::ScanContext& scan) override {
    return scan_(ctx, scan);
  }
  base::Result<std::vector<core::Collection>> SmartCollections(const base::Context&) override {
    return std::vector<core::Collection>{};
  }

 private:
  std::string id_;
  ScanFunc scan_;
};

// One shared context that no test ends; the cancellation test derives its own from it.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Emits n files named f0.dat, f1.dat, ... with URIs only.
void emitFiles(const core::ScanContext& scan, int n) {
  for (int i = 0; i < n; ++i) {
    auto id = scan.sink->UpsertFile({.uri = "mem://lib/f" + std::to_string(i) + ".dat"});
    // ASSERT_TRUE leaves only this helper, so after a failed insert the calling scan still goes on
    // to its return.
    ASSERT_TRUE(id);
  }
}

// A finding as one "severity code count library: message" line.
std::string line(const std::string& severity, const std::string& code, const std::string& message,
                 int64_t count, const std::string& libraryId) {
  return severity + " " + code + " " + std::to_string(count) + " " + libraryId + ": " + message;
}

// The findings as lines.
std::vector<std::string> findingLines(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) {
    out.push_back(line(f.severity, f.code, f.message, f.count, f.libraryId));
  }
  return out;
}

// Runs a scripted scan with an empty resolver, so the scan passed in must not count on finding a
// storage provider. The default of 0 samples selects the built-in limit of 200.
ScannerReport dryRun(ScanFunc scan, int64_t maxSamples = 0) {
  scriptedMode mode("scripted", std::move(scan));
  const storage::Resolver resolver = storage::NewResolver({});
  return runScanner(bg(), mode, resolver, maxSamples,
                    core::Library{.id = "lib-1", .name = "Shelf", .modeId = "scripted"});
}

TEST(RunScanner, ProgressKeepsTheFirstSamplesAndTheLatest) {
  struct Case {
    int64_t limit;
    int emitted;
    int64_t wantKept;  // the first wantKept - 1 records, then the last
  };
  // Limit 100 with 120 records keeps 1 to 99 and then 120. Exactly 100 records fit without
  // overwriting any, and limit 1 keeps just the latest. Limits 0 and -5 both become 200, so 250
  // records shrink to 200 while 3 stay 3.
  const std::vector<Case> cases = {
      {100, 120, 100}, {100, 100, 100}, {100, 7, 7}, {1, 3, 1}, {0, 250, 200}, {-5, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", emitted " << c.emitted);
    ScannerReport r = dryRun(
        [&](const base::Context&, const core::ScanContext& scan) {
          // Each record carries its own number in found, so the kept ones can be told apart.
          for (int i = 1; i <= c.emitted; ++i) {
            scan.progress({.libraryId = "lib-1", .phase = "walk", .found = i});
          }
          return base::Error();
        },
        c.limit);
    // Asserted rather than expected, because the lines below index into the list and read its last
    // element.
    ASSERT_EQ(static_cast<int64_t>(r.progress.size()), c.wantKept);
    // Stops one short of the end, since the last slot holds the latest record and not the next
    // number.
    for (int64_t i = 0; i + 1 < c.wantKept; ++i) EXPECT_EQ(r.progress[i].found, i + 1);
    EXPECT_EQ(r.progress.back().found, c.emitted);
  }
}

// The scan ends in four ways, and each time the two files emitted before the end must still be in
// the report.
TEST(RunScanner, OutcomesKeepWhatTheSinkCollected) {
  struct Case {
    std::string name;
    std::function<base::Error()> end;
    bool completed;
    std::string error;
  };
  // The thrown int is no std::exception and has no text, so it has to reach the catch-all handler
  // with its fixed message.
  const std::vector<Case> cases = {
      {"success", [] { return base::Error(); }, true, ""},
      {"error", [] { return base::Error::New("walk stopped: disk gone"); }, false,
       "walk stopped: disk gone"},
      {"fault", []() -> base::Error { throw std::runtime_error("index out of range"); }, false,
       "scanner panic: index out of range"},
      {"other fault", []() -> base::Error { throw 7; }, false, "scanner panic: unknown fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerReport r = dryRun([&](const base::Context&, const core::ScanContext& scan) {
      // Emits before ending, so a report built only on success would show 0 files and fail the
      // checks below.
      emitFiles(scan, 2);
      return c.end();
    });
    EXPECT_EQ(r.libraryId, "lib-1");
    EXPECT_EQ(r.libraryName, "Shelf");
    EXPECT_EQ(r.mode, "scripted");
    EXPECT_EQ(r.completed, c.completed);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.filesEmitted, 2);
    EXPECT_EQ(r.assignments.size(), 2u);
  }
}

// Zero discovered or recognized counts are replaced only when a later stage has a count. Three
// files seen and none emitted must therefore keep recognized at 0, as that is a real result.
TEST(RunScanner, FileCountsFallBackOnWhatWasEmitted) {
  struct Case {
    std::string name;
    int discovered, recognized, emitted;
    int64_t wantDiscovered, wantRecognized;
  };
  // Two emitted files without observations raise both other counts to 2. In the third case the
  // counts 4 and 1 are both above zero and stay as observed.
  const std::vector<Case> cases = {
      {"emitted without observations", 0, 0, 2, 2, 2},
      {"discovered but nothing emitted", 3, 0, 0, 3, 0},
      {"observed and emitted", 4, 1, 1, 4, 1},
      {"nothing", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerReport r = dryRun([&](const base::Context& ctx, const core::ScanContext& scan) {
      for (int i = 0; i < c.discovered; ++i) {
        const std::string uri = "mem://lib/seen" + std::to_string(i) + ".dat";
        core::ObserveScan(ctx, core::kScanFileDiscovered, "", uri, "", "", 1, "", {});
        // Recognized files are the first of the discovered ones, so with 4 and 1 only seen0 gets
        // both events.
        if (i < c.recognized) {
          core::ObserveScan(ctx, core::kScanFileRecognized, "", uri, "", "", 1, "", {});
        }
      }
      for (int i = 0; i < c.emitted; ++i) {
        // Emitted files are the ones seen first; their inventory merges.
        auto id = scan.sink->UpsertFile({.uri = "mem://lib/seen" + std::to_string(i) + ".dat"});
        if (!id) return id.error();
      }
      return base::Error();
    });
    EXPECT_EQ(r.filesEmitted, c.emitted);
    EXPECT_EQ(r.filesDiscovered, c.wantDiscovered);
    EXPECT_EQ(r.filesRecognized, c.wantRecognized);
  }
}

// The scripted scan checks the context from the inside, as a mode sees it, and the report is then
// checked for what the hooks counted.
TEST(RunScanner, ContextCountsRequestsAndUsesTheResolver) {
  auto local = storage::NewLocal(nullptr);
  const storage::Resolver resolver = storage::NewResolver({local.get()});
  const base::Time fixed = base::Time::FromUnix(1767225600, 5000000);
  scriptedMode mode(
      "scripted", [&](const base::Context& ctx, const core::ScanContext& scan) -> base::Error {
        EXPECT_TRUE(core::HasScanObserver(ctx));
        EXPECT_EQ(scan.library.id, "lib-1");
        // The storage hook must hand back the very provider registered in the resolver, not merely
        // some provider for the scheme.
        auto provider = scan.storage("file:///tmp");
        EXPECT_TRUE(provider && *provider == local.get());
        // Only the local provider is registered, so a lookup for another scheme has to fail.
        auto none = scan.storage("nfs://host/share");
        EXPECT_FALSE(none);
        // Calling an empty std::function throws, so the hooks are checked first and a missing one
        // is reported in plain words.
        if (!scan.folderStatus || !scan.enrich || !scan.metadata || !scan.analyze) {
          return base::Error::New("a hook is missing");
        }
        scan.folderStatus(ctx, "folder-1", "offline");
        // An error object converts to true when it holds an error, so EXPECT_FALSE means that the
        // request was accepted.
        EXPECT_FALSE(scan.RequestEnrichment(ctx, "e1"));
        // Two metadata requests against one analysis request: unequal numbers reveal counters that
        // were swapped.
        EXPECT_FALSE(scan.RequestMetadata(ctx, {}));
        EXPECT_FALSE(scan.RequestMetadata(ctx, {}));
        EXPECT_FALSE(scan.RequestAnalysis(ctx, {}));
        // Upper case with a dot here, and lower case without a dot below; both forms must end up
        // as plain lower-case keys.
        auto file = scan.sink->UpsertFile({.uri = "file:///m/a.CBZ", .extension = ".CBZ"});
        auto other = scan.sink->UpsertFile({.uri = "file:///m/b.pdf", .extension = "pdf"});
        if (!file || !other) return base::Error::New("upsert failed");
        // Observed but never emitted, so its extension must show up with a discovered count only.
        core::ObserveScan(ctx, core::kScanFileDiscovered, "", "file:///m/notes.TXT", "", "", 4, "",
                          {});
        return base::Error();
      });
  // The clock gives the fixed instant in another zone, so that the conversion to UTC in runScanner
  // has something to do.
  ScannerReport r = runScanner(bg(), mode, resolver, 0, core::Library{.id = "lib-1"},
                               [&] { return fixed.In(2 * 3600); });
  EXPECT_EQ(r.startedAt, fixed);  // shown in UTC
  EXPECT_EQ(r.metadataRequests, 2);
  EXPECT_EQ(r.analysisRequests, 1);
  EXPECT_TRUE(r.completed);
  // The two emitted files count as discovered and recognized although the scan never observed
  // them, since the sink enters an upserted file in its inventory. The rows are in byte order of
  // the extension.
  EXPECT_THAT(r.extensionCounts,
              ElementsAre(ExtensionCount{"cbz", 1, 1, 1}, ExtensionCount{"pdf", 1, 1, 1},
                          ExtensionCount{"txt", 1, 0, 0}));
}

// A catalogue with libraries, a registry and the local storage provider.
class ScannerRunsTest : public ::testing::Test {
 protected:
  // Every test gets its own directory with a fresh id in the name, so parallel runs do not share a
  // catalogue. The comics mode is registered for all; scripted modes are added by the tests that
  // need them.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-scanruns-" + base::NewID());
    std::filesystem::create_directories(dir_ / "lib");
    auto s = graph::OpenTestStore((dir_ / "catalogue.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    local_ = storage::NewLocal(nullptr);
    resolver_ = storage::NewResolver({local_.get()});
    registry_.Register(mode::comics::NewMode());
  }

  // The store goes first, so the database is closed before its files are removed. The error_code
  // form of remove_all reports a failure without throwing out of the teardown.
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Paths are relative to the lib folder, and missing parent folders are created on the way.
  void writeFile(const std::string& rel, const std::string& content = "data") {
    const std::filesystem::path p = dir_ / "lib" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Relative to the test directory and not to lib, so "lib" names the folder writeFile fills and
  // other names may not exist at all.
  std::string uriOf(const std::string& rel) const {
    return storage::FileURI((dir_ / rel).string());
  }

  // Returns the library as the store made it, with the id that rows and findings refer to. After a
  // failed creation the test goes on with an empty library.
  core::Library addLibrary(const std::string& name, const std::string& modeId,
                           const std::vector<std::string>& folders) {
    core::Library lib{.name = name, .modeId = modeId, .type = modeId};
    for (const std::string& f : folders) lib.folders.push_back({.uri = uriOf(f)});
    auto made = store_->libraries().CreateLibrary(bg(), lib);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : core::Library{};
  }

  // A catalogue row for a file of the library with that status.
  void addFileRow(const std::string& libraryId, const std::string& name,
                  const std::string& status) {
    // Inserted with plain SQL, past the scan code, so a test can choose any status. The paths
    // under /old do not match files on disk; the comparison is by number only.
    auto done = store_->DB().Exec(
        bg(), "INSERT INTO files (id, library_id, uri, path, scan_status) VALUES (?, ?, ?, ?, ?)",
        {base::NewID(), libraryId, "file:///old/" + name, "/old/" + name, status});
    ASSERT_TRUE(done) << done.error().message();
  }

  Dependencies deps() {
    return {.Store = store_.get(), .Registry = &registry_, .Storage = &resolver_};
  }

  std::filesystem::path dir_;
  std::unique_ptr<graph::Store> store_;
  // The resolver holds a plain pointer to this provider. Members are destroyed in reverse order,
  // so the resolver declared below goes first.
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  modes::Registry registry_;
};

// Runs the real comics mode over real files and checks the report, the findings and that the
// catalogue tables are unchanged.
TEST_F(ScannerRunsTest, DryRunReadsTheFoldersAndWritesNothing) {
  writeFile("Kept/Kept #1.cbz");
  writeFile("Kept/Kept #2.CBZ");
  writeFile("Kept/notes.txt");
  // The marker file makes the scan skip this folder, so the comic beside it must not be counted.
  // The hidden folder below is skipped because of its name.
  writeFile("Skipped/.ignore", "");
  writeFile("Skipped/Skipped #1.cbz");
  writeFile(".hidden/Hidden #1.cbz");
  // The second folder does not exist: its path cannot be read.
  const core::Library lib = addLibrary("Comics", "comics", {"lib", "absent"});
  // Of the three rows only "scanned" is accepted; "missing" and "error" are left out by the count
  // query.
  addFileRow(lib.id, "a.cbz", "scanned");
  addFileRow(lib.id, "b.cbz", "missing");
  addFileRow(lib.id, "c.cbz", "error");
  // Taken after the library and the rows were added, so any later difference can come only from
  // the run.
  const graph::testing::TableDump before = graph::testing::DumpTables(store_->DB(), bg());

  std::vector<Finding> findings;
  std::vector<ScannerReport> runs = collectScannerRuns(bg(), deps(), Options{}, findings);

  EXPECT_EQ(graph::testing::DumpTables(store_->DB(), bg()), before);
  ASSERT_EQ(runs.size(), 1u);
  const ScannerReport& r = runs[0];
  EXPECT_EQ(r.libraryId, lib.id);
  EXPECT_EQ(r.libraryName, "Comics");
  EXPECT_EQ(r.mode, "comics");
  EXPECT_TRUE(r.completed);
  EXPECT_TRUE(r.incomplete);
  EXPECT_EQ(r.error, "");
  // The two comics and notes.txt; files in the skipped folders are not seen.
  EXPECT_EQ(r.filesDiscovered, 3);
  EXPECT_EQ(r.filesRecognized, 2);
  EXPECT_EQ(r.filesEmitted, 2);
  EXPECT_EQ(r.databaseFiles, 1);
  // 2 emitted minus 1 accepted row.
  EXPECT_EQ(r.fileDelta, 1);
  // One request per comic; the hook only counts them.
  EXPECT_EQ(r.analysisRequests, 2);
  EXPECT_EQ(r.entitiesEmitted, 3);  // the series and its two issues
  EXPECT_EQ(r.relationshipsEmitted, 2);
  EXPECT_EQ(r.fileEntityLinksEmitted, 2);
  EXPECT_EQ(r.directoriesIgnored, 2);  // the marked and the hidden folder
  // Both library folders, Kept, and the marked folder before its marker.
  EXPECT_EQ(r.directoriesVisited, 4);
  // The .cbz and .CBZ files share one row, and the text file is discovered but neither recognized
  // nor emitted.
  EXPECT_THAT(r.extensionCounts,
              ElementsAre(ExtensionCount{"cbz", 2, 2, 2}, ExtensionCount{"txt", 1, 0, 0}));
  ASSERT_FALSE(r.failures.empty());
  // The number of failures is left open, but each has to point at the absent folder and give a
  // reason.
  for (const ScanFailure& f : r.failures) {
    EXPECT_THAT(f.path, ::testing::HasSubstr("absent"));
    EXPECT_FALSE(f.error.empty());
  }
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress.back().phase, "done");
  // Every emitted comic is assigned its issue, and the issue's series is
  // reachable from it.
  ASSERT_EQ(r.assignments.size(), 2u);
  for (const ScannerAssignment& a : r.assignments) {
    SCOPED_TRACE(a.path);
    EXPECT_THAT(a.path, ::testing::HasSubstr("/lib/Kept/Kept #"));
    bool issue = false;
    for (const ScannerAssignedEntity& e : a.entities)
      issue = issue || e.entityType == "comics.issue";
    EXPECT_TRUE(issue);
    bool series = false;
    // Accepts the series at either end of a relationship, so the check does not depend on its
    // direction.
    for (const ScannerAssignmentRelationship& rel : a.relationships) {
      series =
          series || rel.toEntityType == "comics.series" || rel.fromEntityType == "comics.series";
    }
    EXPECT_TRUE(series);
  }

  // Read from the report because the test does not fix how many failures the absent folder causes;
  // the finding must carry the same number.
  const auto failures = static_cast<int64_t>(r.failures.size());
  // An unreadable folder alone gives run_incomplete and no run_failed, as the scan itself returned
  // without error.
  EXPECT_THAT(
      findingLines(findings),
      ElementsAre(
          line("error", "scanner.run_incomplete",
               "The production scanner reported unreadable or incomplete paths.", failures, lib.id),
          line("warning", "scanner.database_file_delta",
               "A clean production discovery emits 2 files while the database has 1 accepted "
               "rows for this library.",
               1, lib.id)));
}

// Three libraries take three paths through the loop: no installed mode, a scan that fails, and a
// scan that emits fewer files than the catalogue holds.
TEST_F(ScannerRunsTest, LibrariesInOrderWithMissingModesFailuresAndDeltas) {
  registry_.Register(std::make_shared<scriptedMode>(
      "broken", [](const base::Context&, const core::ScanContext& scan) {
        // Marking a failure is an extra interface of the sink, so it is reached by a cast. If the
        // sink lacked it, nothing would be marked and the run_incomplete line expected below would
        // be missing.
        if (auto* marker = dynamic_cast<core::MarkScanFailureSink*>(scan.sink)) {
          marker->MarkScanFailure("/m/x", "read: denied");
        }
        return base::Error::New("scan stopped");
      }));
  registry_.Register(std::make_shared<scriptedMode>(
      "short", [](const base::Context&, const core::ScanContext& scan) {
        emitFiles(scan, 1);
        return base::Error();
      }));
  // Listed by name: Alpha, Beta, Gamma.
  const core::Library gamma = addLibrary("Gamma", "short", {"g"});
  // No mode is registered under this id. The libraries are created out of name order, so the
  // expected order must come from the listing.
  const core::Library alpha = addLibrary("Alpha", "plugin.gone", {"a"});
  const core::Library beta = addLibrary("Beta", "broken", {"b"});
  for (const char* name : {"1", "2", "3"}) addFileRow(gamma.id, name, "scanned");
  // "pending" is neither "missing" nor "error", so this row counts as accepted.
  addFileRow(beta.id, "b1", "pending");

  std::vector<Finding> findings;
  std::vector<ScannerReport> runs = collectScannerRuns(bg(), deps(), Options{}, findings);

  // Alpha has no report, only a finding, so the first run belongs to Beta.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].libraryId, beta.id);
  EXPECT_EQ(runs[0].databaseFiles, 1);
  // A failed scan is compared with the catalogue too: 0 emitted minus 1 row.
  EXPECT_EQ(runs[0].fileDelta, -1);
  EXPECT_EQ(runs[1].libraryId, gamma.id);
  EXPECT_EQ(runs[1].filesEmitted, 1);
  EXPECT_EQ(runs[1].databaseFiles, 3);
  EXPECT_EQ(runs[1].fileDelta, -2);
  // The findings stay in library order, and within Beta in the order failed, incomplete, delta.
  // The mode_missing count is a fixed 1, whereas the counts of the first two Beta findings are its
  // marked failures.
  EXPECT_THAT(
      findingLines(findings),
      ElementsAre(
          line("error", "scanner.mode_missing", "The configured library mode is not installed.", 1,
               alpha.id),
          line("error", "scanner.run_failed", "scan stopped", 1, beta.id),
          line("error", "scanner.run_incomplete",
               "The production scanner reported unreadable or incomplete paths.", 1, beta.id),
          line("warning", "scanner.database_file_delta",
               "A clean production discovery emits 0 files while the database has 1 accepted "
               "rows for this library.",
               -1, beta.id),
          line("warning", "scanner.database_file_delta",
               "A clean production discovery emits 1 files while the database has 3 accepted "
               "rows for this library.",
               -2, gamma.id)));
}

// The first scan ends the context but returns success, so its report counts as completed. The loop
// must notice the ended context before it starts the second library.
TEST_F(ScannerRunsTest, CancellationStopsBeforeTheNextLibrary) {
  auto canceled = base::WithCancel(bg());
  registry_.Register(std::make_shared<scriptedMode>(
      "stopper", [&](const base::Context&, const core::ScanContext&) {
        canceled.cancel();
        return base::Error();
      }));
  const core::Library first = addLibrary("A first", "stopper", {"a"});
  const core::Library second = addLibrary("B second", "comics", {"lib"});
  // Gives the second library something to find, so a scan that ran by mistake would not look
  // empty.
  writeFile("Kept/Kept #1.cbz");

  std::vector<Finding> findings;
  std::vector<ScannerReport> runs = collectScannerRuns(canceled.ctx, deps(), Options{}, findings);
  // Asserted because the next lines read the first element.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].libraryId, first.id);
  EXPECT_TRUE(runs[0].completed);
  // The count after the scan meets the ended context too.
  const std::string err = canceled.ctx.Err().message();
  // The failed count leaves databaseFiles at 0 and the scan emitted nothing, so no delta finding
  // appears. The canceled finding names the second library, the one that was not started.
  EXPECT_THAT(findingLines(findings),
              ElementsAre(line("warning", "scanner.database_count_failed", err, 0, first.id),
                          line("error", "scanner.canceled", err, 0, second.id)));

  // A context ended before the start fails the library list.
  findings.clear();
  // Here the loop is never reached: the listing itself fails, so the finding carries no library
  // id.
  EXPECT_THAT(collectScannerRuns(canceled.ctx, deps(), Options{}, findings), IsEmpty());
  EXPECT_THAT(findingLines(findings),
              ElementsAre(line("error", "scanner.libraries_failed", err, 0, "")));
}

// Leaves out the registry and then the storage resolver; either gap alone must stop everything
// with the same single finding.
TEST_F(ScannerRunsTest, MissingServicesRunNothing) {
  addLibrary("Comics", "comics", {"lib"});
  // The library and the file would give a report if the run went ahead.
  writeFile("Kept/Kept #1.cbz");
  std::vector<Finding> findings;
  for (Dependencies d : {Dependencies{.Store = store_.get(), .Storage = &resolver_},
                         Dependencies{.Store = store_.get(), .Registry = &registry_}}) {
    // The list is shared by both rounds and only ever appended to, so it has to be emptied before
    // each one.
    findings.clear();
    EXPECT_THAT(collectScannerRuns(bg(), d, Options{}, findings), IsEmpty());
    EXPECT_THAT(findingLines(findings),
                ElementsAre(line(
                    "error", "scanner.dependencies_missing",
                    "Scanner diagnostics require the installed mode registry and storage resolver.",
                    0, "")));
  }
}

}  // namespace
}  // namespace orvane::supportdiag
