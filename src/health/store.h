// The report store: every report the kit makes, kept in a private folder as
// a bounded history, the latest report and a bounded queue of reports that
// wait for upload.
//
//   <root>/latest.json     the most recently recorded report
//   <root>/history/        the last historyLimit recorded reports
//   <root>/pending/        up to pendingLimit recorded reports not yet sent
//   <root>/events.jsonl    the reporter's log (never touched here)
//
// A report file is named after its generation time in UTC and the first 8
// bytes of the SHA-256 digest of its encoding
// ("20260731T124558.413000000Z-0123456789abcdef.json") and holds the
// encoding (MarshalReport) and one line feed, so that one report always maps
// to one name. Folders are owner-only (0700), report files too (0600);
// every file is replaced whole through a temporary file (".health-tmp-...")
// that is flushed to disk and renamed over it. A symbolic link or a special
// file where a folder or a report belongs is refused, never followed.
//
// A stored report that no longer decodes is renamed "<name>.corrupt" and
// left out of every answer from then on, so that one damaged file neither
// hides the rest nor fails every later run. Nothing here logs.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "health/report.h"
#include "health/runner.h"

namespace orvane::health {

inline constexpr int kDefaultHistoryLimit = 30;
inline constexpr int kDefaultPendingLimit = 10;

// The identity of failures that come from a file that does not exist: a
// store without a latest report answers Latest with it (test with Is).
extern const base::Error kErrNotExist;

// The name a report is stored under, from its generation time and its
// encoding (without the line feed).
std::string ReportFileName(const Report& report, std::string_view encoding);

// A report in the upload queue and the file name it is queued under.
struct QueuedReport {
  std::string name;
  Report report;
};

// Safe from any thread: one lock serialises every read and write of the
// folders, so a reader never sees a half-trimmed folder and two recorders
// never race on latest.json. Holds no open files between calls.
class Store final : public ReportRecorder {
 public:
  // Writes the report to history, latest.json and the queue, in this
  // order, then trims history and the queue to their limits (the oldest go
  // first; a trimmed queue entry is never sent). Fails with MarshalReport's
  // error (nothing written), "health: write report history: ...", "health:
  // write latest report: ...", "health: enqueue report: ...", "health: trim
  // report history: ..." or "health: trim pending reports: ...": the first
  // failure ends the step and what was written before it stays.
  base::Error Record(const Report& report) override;

  // The report in latest.json. No latest report, or one that no longer
  // decodes (then set aside), fails with an error of identity kErrNotExist.
  base::Result<Report> Latest();
  // Every history report, oldest first (by modification time, ties by
  // name).
  base::Result<std::vector<Report>> History();
  // Every queued report, oldest first.
  base::Result<std::vector<Report>> Pending();
  // The queue as Pending orders it, each report with its file name.
  base::Result<std::vector<QueuedReport>> Queue();

  // Removes the report from the queue; a report that is not queued is no
  // error. Fails with MarshalReport's error, "health: remove uploaded
  // report: ..." or "health: sync pending queue: ...".
  base::Error MarkUploaded(const Report& report);
  // Removes the queue file named name (as Queue gives it), with the errors
  // of MarkUploaded; a name that is not a plain report file name fails with
  // "health: invalid queued report name".
  base::Error RemoveQueued(std::string_view name);

  const std::string& root() const { return root_; }
  const std::string& historyDir() const { return historyDir_; }
  const std::string& pendingDir() const { return pendingDir_; }
  int historyLimit() const { return historyLimit_; }
  int pendingLimit() const { return pendingLimit_; }

 private:
  friend base::Result<std::unique_ptr<Store>> NewStore(std::string_view root, int historyLimit,
                                                       int pendingLimit);
  Store() = default;

  // Callers hold mu_.
  base::Result<std::vector<QueuedReport>> readAllLocked(const std::string& dir);
  base::Error removePendingLocked(const std::string& name);

  std::string root_;
  std::string historyDir_;
  std::string pendingDir_;
  int historyLimit_ = kDefaultHistoryLimit;
  int pendingLimit_ = kDefaultPendingLimit;
  std::mutex mu_;  // held for every read and write of the folders
};

// Opens (and makes) the store at root, cleaned lexically; a limit of 0 is
// its default. Makes root, history and pending owner-only folders, sets
// latest.json and every report file in history and pending to 0600 without
// reading them, then trims history and the queue to their limits. Fails
// with "health: store root is empty" (a root blank after trimming), "health:
// store limits must not be negative", "health: create private directory:
// ...", "health: inspect private directory: ...", "health: private
// directory is not a real directory", "health: set private directory mode:
// ...", "health: inspect report file: ...", "health: report file is not a
// regular file", "health: set report file mode: ...", "health: trim report
// history: ..." or "health: trim pending reports: ...".
base::Result<std::unique_ptr<Store>> NewStore(std::string_view root, int historyLimit,
                                              int pendingLimit);

}  // namespace orvane::health
