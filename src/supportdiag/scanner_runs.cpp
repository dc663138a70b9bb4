/*
 * Runs the libraries' modes against a diagnostic sink and turns the outcomes into reports and
 * findings. collectScannerRuns checks the services, lists the libraries and, one library at a
 * time, calls runScanner, counts the accepted catalogue rows and compares the two numbers.
 * runScanner builds the scan context, lets the mode fill a sink and a progress sampler, and moves
 * what they gathered into the report once the scan has ended, whether it succeeded, failed or
 * threw. Findings are only appended here; sorting them is left to the caller.
 */
#include "supportdiag/scanner_runs.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "core/scan_observer.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "storage/resolver.h"
#include "supportdiag/diagnostic_sink.h"

namespace orvane::supportdiag {

namespace {

// The progress records of one run: the first limit - 1 and the latest.
class scannerProgressSamples {
 public:
  explicit scannerProgressSamples(int64_t limit) : limit_(limit) {}

  // With a limit of 3, the records 1 to 5 leave 1, 2 and 5: once the list is full, each new record
  // overwrites the last slot. The lock is needed because a mode may report progress from its own
  // workers.
  void add(const core::ScanProgress& p) {
    std::lock_guard lock(mu_);
    if (static_cast<int64_t>(samples_.size()) < limit_) {
      samples_.push_back(p);
    } else {
      // back() needs a non-empty list, which holds because limit_ is at least 1 and the first
      // record is therefore pushed.
      samples_.back() = p;
    }
  }

  // Empties the sampler, so it is called once, after the scan has returned.
  std::vector<core::ScanProgress> take() {
    std::lock_guard lock(mu_);
    return std::move(samples_);
  }

 private:
  const int64_t limit_;  // at least 1
  std::mutex mu_;
  std::vector<core::ScanProgress> samples_;  // guarded by mu_
};

// The extension field of an emitted file as a count key: one leading dot
// dropped, lower case.
std::string scannerEmittedExtension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return base::ToLowerSimple(ext);
}

// Merges two sources by extension: emitted comes from the sink's files, discovered and recognized
// from its inventory. An extension found in only one of them still gets a row, with zeros for the
// other. The map keeps the keys in byte order, which gives the report its sorted list.
std::vector<ExtensionCount> scannerExtensionCounts(const diagnosticSink::Snapshot& s) {
  std::map<std::string, ExtensionCount> byExt;
  auto entry = [&byExt](std::string ext) -> ExtensionCount& {
    // The lookup copies ext as the key and must come before the move on the next line, which
    // leaves ext without its text.
    ExtensionCount& c = byExt[ext];
    c.extension = std::move(ext);
    return c;
  };
  for (const core::File& f : s.files) ++entry(scannerEmittedExtension(f.extension)).emitted;
  for (const InventoryEntry& e : s.inventory) {
    if (e.kind != "file") continue;
    ExtensionCount& c = entry(e.extension);
    ++c.discovered;
    if (e.recognized) ++c.recognized;
  }
  std::vector<ExtensionCount> out;
  out.reserve(byExt.size());
  for (auto& [ext, c] : byExt) out.push_back(std::move(c));
  return out;
}

// The library's files whose status is neither "missing" nor "error".
base::Result<int64_t> scannerDatabaseFiles(const base::Context& ctx, graph::Store& store,
                                           const std::string& libraryId) {
  // COUNT(*) yields exactly one row even for a library without files, so the callback sets n on
  // success. A NULL status would not be counted, as NOT IN is not true for NULL.
  int64_t n = 0;
  base::Error err = store.ReadDB().QueryRow(ctx,
                                            "SELECT COUNT(*) FROM files WHERE library_id = ? "
                                            "AND scan_status NOT IN ('missing', 'error')",
                                            {libraryId}, [&n](const base::sqlite::Row& row) {
                                              n = row.Int(0);
                                              return base::Error();
                                            });
  if (err) return err;
  return n;
}

Finding scannerFinding(std::string severity, std::string code, std::string message, int64_t count,
                       std::string libraryId) {
  return Finding{.severity = std::move(severity),
                 .code = std::move(code),
                 .message = std::move(message),
                 .count = count,
                 .libraryId = std::move(libraryId)};
}

}  // namespace

// A returned error or a thrown exception still produces a full report: completed stays false,
// error holds the text, and the counts show what was gathered up to that point.
ScannerReport runScanner(const base::Context& ctx, core::ServerMode& mode,
                         const storage::Resolver& resolver, int64_t maxSamples,
                         const core::Library& library, const std::function<base::Time()>& now) {
  ScannerReport report;
  report.libraryId = library.id;
  report.libraryName = library.name;
  report.mode = mode.ID();
  report.startedAt = (now ? now() : base::Time::Now()).UTC();
  // The duration uses the steady clock, so neither a change of the system time nor a fixed now
  // function affects it.
  const auto started = std::chrono::steady_clock::now();

  // Shared ownership lets the hooks and the observer hold the sink and the sampler themselves.
  // scan.sink is a plain pointer, which this local variable keeps valid during the scan.
  auto sink = std::make_shared<diagnosticSink>(library.id);
  auto samples = std::make_shared<scannerProgressSamples>(maxSamples < 1 ? kDefaultScannerSamples
                                                                         : maxSamples);

  core::ScanContext scan;
  scan.library = library;
  // Captures the caller's resolver by reference, so this hook must not be used after runScanner
  // returns.
  scan.storage = [&resolver](std::string_view uri) { return resolver.Get(uri); };
  scan.sink = sink.get();
  scan.progress = [samples](const core::ScanProgress& p) { samples->add(p); };
  scan.folderStatus = [](const base::Context&, const std::string&, const core::Availability&) {};
  // Returns no error, so the mode goes on as if the request had been accepted.
  scan.metadata = [sink](const base::Context&, const core::ScanAnalysisRequest&) {
    sink->countMetadataRequest();
    return base::Error();
  };
  scan.analyze = [sink](const base::Context&, const core::ScanAnalysisRequest&) {
    sink->countAnalysisRequest();
    return base::Error();
  };
  scan.enrich = [](const base::Context&, const std::string&) { return base::Error(); };
  // Observations travel through the context, so the mode must be given observed and not ctx;
  // otherwise the sink gets emitted records but no discovery events.
  const base::Context observed = core::WithScanObserver(ctx, sink);

  // Keeps the fault of one mode from ending the whole collection. Only exceptions that leave Scan
  // on this thread are caught; one that escapes a std::thread of the mode ends the process.
  try {
    base::Error err = mode.Scan(observed, scan);
    if (err) {
      report.error = err.message();
    } else {
      report.completed = true;
    }
  } catch (const std::exception& e) {
    report.error = fmt::format("scanner panic: {}", e.what());
  } catch (...) {
    report.error = "scanner panic: unknown fault";
  }

  report.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  diagnosticSink::Snapshot s = sink->snapshot();
  report.incomplete = s.incomplete;
  report.filesEmitted = static_cast<int64_t>(s.files.size());
  report.entitiesEmitted = s.entities;
  report.relationshipsEmitted = s.relationships;
  report.fileEntityLinksEmitted = s.links;
  report.metadataRequests = s.metadataRequests;
  report.analysisRequests = s.analysisRequests;
  report.filesDiscovered = s.filesDiscovered;
  report.filesRecognized = s.filesRecognized;
  report.directoriesVisited = s.directoriesVisited;
  report.directoriesIgnored = s.directoriesIgnored;
  // Must run before the inventory is moved out of the snapshot below, since it reads the files and
  // the inventory.
  report.extensionCounts = scannerExtensionCounts(s);
  report.failures = std::move(s.failures);
  report.inventory = std::move(s.inventory);
  report.assignments = std::move(s.assignments);
  report.progress = samples->take();
  // A mode whose walk reports nothing still counts what it emitted.
  if (report.filesRecognized == 0 && report.filesEmitted > 0) {
    report.filesRecognized = report.filesEmitted;
  }
  // Comes after the recognized fallback because it builds on its result: 2 emitted files without
  // observations first give 2 recognized, then 2 discovered. In the reverse order discovered would
  // stay 0.
  if (report.filesDiscovered == 0 && report.filesRecognized > 0) {
    report.filesDiscovered = report.filesRecognized;
  }
  return report;
}

std::vector<ScannerReport> collectScannerRuns(const base::Context& ctx, const Dependencies& deps,
                                              const Options& opts, std::vector<Finding>& findings) {
  std::vector<ScannerReport> runs;
  if (deps.Registry == nullptr || deps.Storage == nullptr) {
    findings.push_back(scannerFinding(
        "error", "scanner.dependencies_missing",
        "Scanner diagnostics require the installed mode registry and storage resolver.", 0, ""));
    return runs;
  }
  if (deps.Store == nullptr) {
    findings.push_back(
        scannerFinding("error", "scanner.libraries_failed", "no catalogue store", 0, ""));
    return runs;
  }
  auto libraries = deps.Store->libraries().ListLibraries(ctx);
  if (!libraries) {
    findings.push_back(
        scannerFinding("error", "scanner.libraries_failed", libraries.error().message(), 0, ""));
    return runs;
  }
  for (const core::Library& library : *libraries) {
    // Checked before each library, so a library already scanned keeps its report. The finding
    // names the first library left out; those after it get no finding.
    if (ctx.Done()) {
      findings.push_back(
          scannerFinding("error", "scanner.canceled", ctx.Err().message(), 0, library.id));
      break;
    }
    // The shared pointer keeps the mode alive for the length of the run.
    std::shared_ptr<core::ServerMode> mode = deps.Registry->Get(library.modeId);
    if (!mode) {
      findings.push_back(scannerFinding("error", "scanner.mode_missing",
                                        "The configured library mode is not installed.", 1,
                                        library.id));
      continue;
    }
    ScannerReport report =
        runScanner(ctx, *mode, *deps.Storage, opts.MaxSamples, library, opts.Now);
    // A failed count costs only a warning; the report of the run is kept.
    if (auto counted = scannerDatabaseFiles(ctx, *deps.Store, library.id)) {
      report.databaseFiles = *counted;
    } else {
      findings.push_back(scannerFinding("warning", "scanner.database_count_failed",
                                        counted.error().message(), 0, library.id));
    }
    // Positive when the scan emits more files than the catalogue accepts, negative when it emits
    // fewer.
    report.fileDelta = report.filesEmitted - report.databaseFiles;
    // Read before the report is moved into runs at the end of the loop.
    const auto failures = static_cast<int64_t>(report.failures.size());
    if (!report.error.empty()) {
      findings.push_back(
          scannerFinding("error", "scanner.run_failed", report.error, failures, library.id));
    }
    // Independent of the error above: a scan that failed and also marked unreadable paths yields
    // both findings, with the same count.
    if (report.incomplete) {
      findings.push_back(scannerFinding(
          "error", "scanner.run_incomplete",
          "The production scanner reported unreadable or incomplete paths.", failures, library.id));
    }
    if (report.fileDelta != 0) {
      findings.push_back(scannerFinding(
          "warning", "scanner.database_file_delta",
          fmt::format("A clean production discovery emits {} files while the database has {} "
                      "accepted rows for this library.",
                      report.filesEmitted, report.databaseFiles),
          report.fileDelta, library.id));
    }
    runs.push_back(std::move(report));
  }
  return runs;
}

}  // namespace orvane::supportdiag
