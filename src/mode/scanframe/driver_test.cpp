/*
 * Runs the scan driver end to end against an in-memory provider and recording sinks, then checks
 * the imports, the failure marks and the progress reports. Harness supplies the storage, sink and
 * progress callbacks of a scan context, and spec builds a small mode that recognises "nes" files
 * and takes its import function from the test. Several tests repeat the same checks on the inline
 * and the pooled variant, so state touched by an import function there must tolerate concurrent
 * calls. Results are read after RunScan returns, when the pool's workers have been joined. The
 * last tests call FinishImport and ExtOf directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "mode/scanframe/fake_testing.h"
#include "mode/scanframe/scanframe.h"

namespace orvane::mode::scanframe {
namespace {

using ::testing::ElementsAre;
using testing::FailureSink;
using ::testing::IsEmpty;
using testing::MemProvider;
using testing::RecordingSink;

// The context made by scan() holds pointers to this object and its members, so the harness must
// outlive the scan and stay where it is.
struct Harness {
  MemProvider provider;
  FailureSink sink;
  std::vector<core::ScanProgress> progress;
  std::mutex mu;

  core::ScanContext scan(int folders = 1) {
    core::ScanContext s{
        .library = {.id = "lib1", .modeId = "games"},
        .storage = [this](std::string_view uri) -> base::Result<core::StorageProvider*> {
          // This one URI stands for a folder whose provider can't be resolved; other URIs get the
          // shared in-memory provider.
          if (uri == "mem://broken") return base::errorf("no provider for {}", uri);
          return static_cast<core::StorageProvider*>(&provider);
        },
        .sink = &sink};
    // Each folder is the same root, so asking for two would walk the same files twice.
    for (int i = 0; i < folders; ++i) s.library.folders.push_back({.uri = "mem://root"});
    s.progress = [this](const core::ScanProgress& p) {
      std::lock_guard lock(mu);
      progress.push_back(p);
    };
    return s;
  }

  // Renders each report as "phase found/processed/skipped", so "done 50/1/49" means 50 found, 1
  // imported and 49 failed. It reads progress without the lock and must be called only once the
  // scan has returned.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& p : progress) {
      out.push_back(p.phase + " " + std::to_string(p.found) + "/" + std::to_string(p.processed) +
                    "/" + std::to_string(p.skipped));
    }
    return out;
  }
};

ModeSpec spec(Variant variant, ImportFunc importFile) {
  return ModeSpec{.id = "games",
                  .detectedType = "rom",
                  .variant = variant,
                  .walker = WalkerKind::kMarker,
                  .recognize = [](const core::File& f) { return f.extension == "nes"; },
                  .importFile = std::move(importFile)};
}

TEST(RunScan, BuildsRecordsAndCountsOnlyRecognisedFiles) {
  for (Variant variant : {Variant::kInline, Variant::kPooled}) {
    SCOPED_TRACE(variant == Variant::kInline ? "inline" : "pooled");
    Harness h;
    // The upper-case suffix checks that the extension is lower-cased before the predicate compares
    // it with "nes"; the text file must not reach the import or the found count.
    h.provider.add("Game.NES", 40);
    h.provider.add("readme.txt");
    std::vector<core::File> imported;
    std::mutex mu;
    ModeSpec s = spec(variant, [&](const base::Context&, const ImportRequest& req) {
      std::lock_guard lock(mu);
      imported.push_back(req.file);
      EXPECT_EQ(req.rootPath, "mem://root");
      // Only pooled imports are given the shared artwork cache.
      EXPECT_EQ(req.artworkCache != nullptr, variant == Variant::kPooled);
      return base::Error();
    });
    ASSERT_FALSE(RunScan(base::Context::Background(), h.scan(), s));
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0], (core::File{.libraryId = "lib1",
                                       .uri = "mem://root/Game.NES",
                                       .path = "mem://root/Game.NES",
                                       .size = 40,
                                       .extension = "nes",
                                       .detectedType = "rom",
                                       .scanStatus = "scanned"}));
    EXPECT_THAT(h.phases(), ElementsAre("done 1/1/0"));
  }
}

TEST(RunScan, FailuresAreMarkedCountedAndReportedEveryFifty) {
  for (Variant variant : {Variant::kInline, Variant::kPooled}) {
    SCOPED_TRACE(variant == Variant::kInline ? "inline" : "pooled");
    Harness h;
    for (int i = 0; i < 50; ++i) h.provider.add("g" + std::to_string(i) + ".nes");
    // Unreadable paths count as skipped but never report progress; on the
    // pooled variant they race with the workers, so only inline has one.
    const bool locked = variant == Variant::kInline;
    if (locked) {
      h.provider.add("Locked/x.nes");
      // Listing this folder fails, so x.nes is never seen. The folder itself adds one to the
      // skipped count and one failure mark, which makes 51 of each on the inline variant.
      h.provider.failing.insert("mem://root/Locked");
    }
    ModeSpec s = spec(variant, [](const base::Context&, const ImportRequest&) {
      return base::errorf("bad rom");
    });
    ASSERT_FALSE(RunScan(base::Context::Background(), h.scan(), s));
    // 50 failed imports: one "import" report, at the 50th skipped file.
    ASSERT_EQ(h.progress.size(), 2u);
    EXPECT_EQ(h.progress[0].phase, "import");
    EXPECT_EQ(h.progress[0].processed, 0);
    EXPECT_EQ(h.progress[1].phase, "done");
    EXPECT_EQ(h.progress[1].skipped, locked ? 51 : 50);
    EXPECT_EQ(h.sink.failures.size(), locked ? 51u : 50u);
    EXPECT_THAT(h.sink.failures, ::testing::Contains("mem://root/g7.nes: bad rom"));
  }
}

// Successes and failures are counted apart: 50 files are settled, but the counters stop at 1 and
// 49. Neither reaches 50, so no "import" report appears.
TEST(RunScan, FortyNineFailuresAndOneSuccessReportOnlyDone) {
  Harness h;
  for (int i = 0; i < 50; ++i) h.provider.add("g" + std::to_string(i) + ".nes");
  ModeSpec s = spec(Variant::kInline, [](const base::Context&, const ImportRequest& req) {
    return req.file.uri.ends_with("/g0.nes") ? base::Error() : base::errorf("bad rom");
  });
  ASSERT_FALSE(RunScan(base::Context::Background(), h.scan(), s));
  EXPECT_THAT(h.phases(), ElementsAre("done 50/1/49"));
}

TEST(RunScan, NoFoldersAndStorageFailures) {
  Harness h;
  ModeSpec s = spec(Variant::kInline,
                    [](const base::Context&, const ImportRequest&) { return base::Error(); });
  // With no folders the loop body never runs, and the scan still ends with its "done" report.
  ASSERT_FALSE(RunScan(base::Context::Background(), h.scan(0), s));
  EXPECT_THAT(h.phases(), ElementsAre("done 0/0/0"));

  Harness two;
  two.provider.add("a.nes");
  core::ScanContext scan = two.scan(1);
  // The first folder is scanned normally before the second fails to resolve. The single import is
  // too few for an "import" report, and the error suppresses "done", so no progress is recorded.
  scan.library.folders.push_back({.uri = "mem://broken"});
  base::Error err = RunScan(base::Context::Background(), scan, s);
  EXPECT_EQ(err.message(), "no provider for mem://broken");
  EXPECT_THAT(two.phases(), IsEmpty());  // no "done"
}

TEST(RunScan, SinkWithoutFailureMarksStillGetsEveryFile) {
  MemProvider provider;
  provider.add("a.nes");
  provider.add("b.nes");
  // This sink doesn't implement the failure-marking interface. Both imports fail, yet the scan
  // must succeed and reach both files. The context also has no progress callback, so reports are
  // skipped.
  RecordingSink sink;
  core::ScanContext scan{.library = {.id = "lib1", .folders = {{.uri = "mem://root"}}},
                         .storage = [&](std::string_view) -> base::Result<core::StorageProvider*> {
                           return static_cast<core::StorageProvider*>(&provider);
                         },
                         .sink = &sink};
  ModeSpec s = spec(Variant::kPooled, [](const base::Context&, const ImportRequest& req) {
    (void)req.scan->sink->UpsertFile(req.file);
    return base::errorf("bad rom");
  });
  ASSERT_FALSE(RunScan(base::Context::Background(), scan, s));
  EXPECT_EQ(sink.files.size(), 2u);
}

TEST(RunScan, PooledDropsEmptyFilesOnlyWhenAsked) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    Harness h;
    // A zero-byte file is recognised either way; with the flag set it must be missing from both
    // the imports and the found count.
    h.provider.add("zero.nes", 0);
    std::atomic<int> imports = 0;
    ModeSpec s = spec(Variant::kPooled, [&](const base::Context&, const ImportRequest&) {
      ++imports;
      return base::Error();
    });
    s.dropEmptyFiles = drop;
    ASSERT_FALSE(RunScan(base::Context::Background(), h.scan(), s));
    EXPECT_EQ(imports.load(), drop ? 0 : 1);
    EXPECT_EQ(h.progress.back().found, drop ? 0 : 1);
  }
}

TEST(RunScan, PooledCancellationEndsAfterEveryWorker) {
  Harness h;
  for (int i = 0; i < 200; ++i) h.provider.add("g" + std::to_string(i) + ".nes");
  auto cancel = base::WithCancel(base::Context::Background());
  std::atomic<int> imports = 0;
  ModeSpec s = spec(Variant::kPooled, [&](const base::Context& ctx, const ImportRequest&) {
    // The counter is atomic because several workers import at once, and comparing with exactly 5
    // makes a single import cancel the scan. The imports before it get an empty error from
    // ctx.Err() and normally settle as successes; later ones return the cancellation error.
    if (++imports == 5) cancel.cancel();
    return ctx.Err();
  });
  base::Error err = RunScan(cancel.ctx, h.scan(), s);
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  EXPECT_LT(imports.load(), 200);
  EXPECT_TRUE(h.sink.failures.empty());  // errors after cancellation are dropped
  for (const auto& p : h.progress) EXPECT_NE(p.phase, "done");
}

// Takes "feed.xml" during the walk and logs each call in order. The log needs no lock because the
// collecting variant consumes and imports on the scanning thread.
class FeedCollector final : public Collector {
 public:
  explicit FeedCollector(std::vector<std::string>& log) : log_(log) {}
  bool Consume(const base::Context&, core::StorageProvider&, const std::string& uri,
               const std::string& name) override {
    if (name != "feed.xml") return false;
    log_.push_back("feed " + uri);
    return true;
  }
  base::Error Import(const base::Context&, const ImportRequest& req) override {
    log_.push_back("import " + req.file.uri);
    return {};
  }

 private:
  std::vector<std::string>& log_;
};

TEST(RunScan, CollectingImportsAfterTheFolderWalk) {
  Harness h;
  h.provider.add("Show/a.nes");
  h.provider.add("Show/feed.xml");
  std::vector<std::string> log;
  // The import function can be null here because this variant imports through the collector.
  ModeSpec s = spec(Variant::kCollecting, nullptr);
  // The predicate accepts "xml" on purpose: only Consume, which is asked first, keeps the feed
  // from being counted and imported as a media file.
  s.recognize = [](const core::File& f) { return f.extension == "nes" || f.extension == "xml"; };
  s.newCollector = [&](core::StorageProvider&, const std::string&) {
    return std::make_unique<FeedCollector>(log);
  };
  ASSERT_FALSE(RunScan(base::Context::Background(), h.scan(), s));
  // a.nes is added before the feed, yet the feed is logged first, which shows that imports wait
  // for the end of the walk.
  EXPECT_THAT(log, ElementsAre("feed mem://root/Show/feed.xml", "import mem://root/Show/a.nes"));
  EXPECT_THAT(h.phases(), ElementsAre("done 1/1/0"));
}

TEST(FinishImport, AnalysisThenEnrichmentOfEachEntity) {
  std::vector<std::string> calls;
  core::ScanContext scan{.library = {.modeId = "comics"}};
  scan.analyze = [&](const base::Context&, const core::ScanAnalysisRequest& r) {
    calls.push_back("analyze " + r.modeId + " " + r.reason + " " + r.fileId + " " +
                    std::to_string(r.entityIds.size()));
    return base::Error();
  };
  // No enrich callback is set yet, so this call makes an analysis request only, despite the ids
  // passed for enrichment.
  ASSERT_FALSE(FinishImport(base::Context::Background(), scan, "comics", "import", {}, "f1",
                            {"issue", "series"}, {"issue", "series"}));
  scan.enrich = [&](const base::Context&, const std::string& id) {
    calls.push_back("enrich " + id);
    return id == "issue" ? base::errorf("offline") : base::Error();
  };
  // The empty id is passed over, "issue" is requested and fails, and "series" is never tried. Over
  // both calls the log holds two analysis requests and one enrichment request.
  base::Error err = FinishImport(base::Context::Background(), scan, "comics", "import", {}, "f1",
                                 {"issue", "series"}, {"", "issue", "series"});
  EXPECT_EQ(err.message(), "offline");
  EXPECT_THAT(calls, ElementsAre("analyze comics import f1 2", "analyze comics import f1 2",
                                 "enrich issue"));
}

TEST(ExtOf, LastDotBeforeAnySlash) {
  EXPECT_EQ(ExtOf("Film.MKV"), "mkv");
  EXPECT_EQ(ExtOf("noext"), "");
  EXPECT_EQ(ExtOf("dir.d/file"), "");
  EXPECT_EQ(ExtOf("a.tar.GZ"), "gz");
}

}  // namespace
}  // namespace orvane::mode::scanframe
