// The scan state of each library: the start and the end of every library
// scan, the paths a partial scan could not read, and the schedule of the
// retries after partial scans (a delay that doubles per attempt up to a cap).
// The writes take the writer lock plainly and run without an explicit
// transaction; the reads take no lock and see the last committed state.
#include "graph/libraries/libraries.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Writes an array with one object per failure. The path is always written, an empty error is left
// out. No failures give "[]", the same text ClearLibraryScanPartialState stores.
std::string encodeFailures(const std::vector<ScanPathFailure>& failures) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& f : failures) {
    w.BeginObject();
    w.Member("path", f.path);
    w.MemberOmitEmpty("error", f.error);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

// Trims both texts, drops entries without a path even if they carry an error, removes repeats and
// sorts. The same set of failures therefore gives the same stored JSON whatever order the scan met
// them in. One path with two different errors stays as two entries.
std::vector<ScanPathFailure> Libraries::normalizeScanPathFailures(
    const std::vector<ScanPathFailure>& failures) {
  std::vector<ScanPathFailure> out;
  std::set<std::string> seen;
  for (const auto& f : failures) {
    ScanPathFailure clean{std::string(base::TrimSpace(f.path)),
                          std::string(base::TrimSpace(f.error))};
    if (clean.path.empty()) continue;
    // The zero byte keeps the two parts apart. Joined directly, path "ab" with error "c" and path
    // "a" with error "bc" would both give "abc", and the second would be dropped as a repeat.
    std::string key = clean.path;
    key.push_back('\0');
    key += clean.error;
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(clean));
  }
  std::sort(out.begin(), out.end(), [](const ScanPathFailure& a, const ScanPathFailure& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.error < b.error;
  });
  return out;
}

// The first attempt waits the base delay and each later one twice as long, up to the cap. With a
// base of 1 minute and a cap of 10, attempts 1 to 5 wait 1, 2, 4, 8 and 10 minutes. An attempt of
// 1 or less gives the base.
base::Duration Libraries::partialScanRetryDelay(int64_t attempt, base::Duration baseDelay,
                                                base::Duration maxDelay) {
  const base::Duration base = baseDelay.count() < 0 ? base::Duration(0) : baseDelay;
  // A cap that is zero, negative or below the base is replaced by the base, which makes the delay
  // the same for each attempt.
  const base::Duration cap = (maxDelay.count() <= 0 || maxDelay < base) ? base : maxDelay;
  base::Duration delay = base;
  // Stopping once the cap is reached (or when there is nothing to double)
  // keeps the loop short and the doubling free of overflow.
  for (int64_t i = 1; i < attempt; ++i) {
    if (delay >= cap || delay.count() == 0) break;
    // Compares with half the cap before doubling: at 8 minutes with a cap of 10, 8 > 5, so the
    // delay goes straight to 10 and never passes through 16.
    if (delay > cap / 2) {
      delay = cap;
      break;
    }
    delay *= 2;
  }
  return std::min(delay, cap);
}

// Starts the library's row or resets it for a new scan. The failed paths, retry count and next
// retry time are not touched on an existing row, so the count carries over from one retry to the
// next. While the status is "running", PendingPartialScanRetries does not list the library.
base::Error Libraries::BeginLibraryScan(const base::Context& ctx, std::string_view libraryId) {
  WriterHold hold = store_.HoldWriter();
  // Read after the lock is taken, so time spent waiting for it does not make the stamp too early.
  const std::string stamp = base::FormatSecondsTime(now());
  return execError(store_.DB().Exec(
      ctx,
      "INSERT INTO "
      "library_scan_state(library_id,status,requested_at,started_at,finished_at,last_error)\n"
      "\t\tVALUES(?,?,?,?,NULL,NULL)\n"
      "\t\tON CONFLICT(library_id) DO UPDATE SET status='running', "
      "requested_at=excluded.requested_at,\n"
      "\t\t\tstarted_at=excluded.started_at, finished_at=NULL, last_error=NULL",
      {libraryId, "running", stamp, stamp}));
}

// An empty status means "done". On an existing row the requested and started times stay as
// BeginLibraryScan set them; the stamps for those two columns serve only when there is no row yet.
// The retry columns are left alone, and ClearLibraryScanPartialState is what resets them.
base::Error Libraries::FinishLibraryScan(const base::Context& ctx, std::string_view libraryId,
                                         std::string_view status, std::string_view lastError) {
  const std::string stored = status.empty() ? std::string("done") : std::string(status);
  // A blank message is stored as NULL; any other is kept as given, untrimmed.
  const sql::Arg errArg =
      base::TrimSpace(lastError).empty() ? sql::Arg() : sql::Arg(std::string(lastError));
  WriterHold hold = store_.HoldWriter();
  const std::string stamp = base::FormatSecondsTime(now());
  return execError(store_.DB().Exec(
      ctx,
      "INSERT INTO "
      "library_scan_state(library_id,status,requested_at,started_at,finished_at,last_error)\n"
      "\t\tVALUES(?,?,?,?,?,?)\n"
      "\t\tON CONFLICT(library_id) DO UPDATE SET status=excluded.status, "
      "finished_at=excluded.finished_at,\n"
      "\t\t\tlast_error=excluded.last_error",
      {libraryId, stored, stamp, stamp, stamp, errArg}));
}

// Ends a scan as "partial" and plans the next retry. Failures are reported in the result's err
// field, next to the attempt and retry time, so a caller has to check err before relying on the
// other two: they are already filled in when the final write fails.
ScanPartialResult Libraries::FinishLibraryScanPartial(const base::Context& ctx,
                                                      std::string_view libraryId,
                                                      const std::vector<ScanPathFailure>& failures,
                                                      int64_t attemptLimit,
                                                      base::Duration baseDelay,
                                                      base::Duration maxDelay) {
  ScanPartialResult out;
  out.libraryId = std::string(base::TrimSpace(libraryId));
  if (out.libraryId.empty()) {
    out.err = Error::New("library id required");
    return out;
  }
  const std::vector<ScanPathFailure> clean = normalizeScanPathFailures(failures);
  const std::string json = encodeFailures(clean);

  // The count is read and the new one written under one hold of the lock,
  // so two partial ends of one library never compute the same attempt.
  WriterHold hold = store_.HoldWriter();
  int64_t stored = 0;
  Error err =
      store_.DB().QueryRow(ctx, "SELECT retry_count FROM library_scan_state WHERE library_id=?",
                           {out.libraryId}, [&](const sql::Row& row) {
                             stored = row.Int(0);
                             return Error();
                           });
  // No row is not a failure here: the stored count stays 0 and this end becomes attempt 1.
  if (err && !base::Is(err, sql::kErrNoRows)) {
    out.err = err;
    return out;
  }

  const base::Time t = now();
  out.attempt = stored;
  // A limit of zero or less means no limit. With a limit of 3, stored counts 0, 1 and 2 give
  // attempts 1, 2 and 3, each with a retry time. The next partial end keeps attempt 3 and stores a
  // NULL retry time, which takes the library out of PendingPartialScanRetries.
  if (attemptLimit <= 0 || stored < attemptLimit) {
    out.attempt = stored + 1;
    out.retryAt = t.Add(partialScanRetryDelay(out.attempt, baseDelay, maxDelay));
  }
  const std::string stamp = base::FormatSecondsTime(t);
  const sql::Arg retryArg =
      out.retryAt ? sql::Arg(base::FormatSecondsTime(*out.retryAt)) : sql::Arg();
  out.err = execError(store_.DB().Exec(
      ctx,
      "INSERT INTO library_scan_state(library_id,status,requested_at,started_at,finished_at,"
      "last_error,failed_paths_json,retry_count,next_retry_at)\n"
      "\t\tVALUES(?,'partial',?,?,?,?,?,?,?)\n"
      "\t\tON CONFLICT(library_id) DO UPDATE SET status='partial', "
      "finished_at=excluded.finished_at,\n"
      "\t\t\tlast_error=excluded.last_error, failed_paths_json=excluded.failed_paths_json,\n"
      "\t\t\tretry_count=excluded.retry_count, next_retry_at=excluded.next_retry_at",
      {out.libraryId, stamp, stamp, stamp,
       fmt::format("scan partial: {} failed or unreadable path(s)", clean.size()), json,
       out.attempt, retryArg}));
  return out;
}

// Resets the retry bookkeeping but leaves status and last error as they are. The NULL retry time
// alone ends the pending retry, even if the status is still "partial". A blank id does nothing,
// and a library without a row gets none.
base::Error Libraries::ClearLibraryScanPartialState(const base::Context& ctx,
                                                    std::string_view libraryId) {
  const std::string_view id = base::TrimSpace(libraryId);
  if (id.empty()) return Error();
  WriterHold hold = store_.HoldWriter();
  return execError(
      store_.DB().Exec(ctx,
                       "UPDATE library_scan_state\n"
                       "\t\tSET failed_paths_json='[]', retry_count=0, next_retry_at=NULL "
                       "WHERE library_id=?",
                       {id}));
}

// Lists planned retries by time, equal times by library id. The query does not compare with the
// clock, so retries still in the future are included and the caller has to look at the time of
// each.
base::Result<std::vector<LibraryScanRetry>> Libraries::PendingPartialScanRetries(
    const base::Context& ctx) {
  std::vector<LibraryScanRetry> out;
  Error err = store_.DB().Query(ctx,
                                "SELECT library_id,retry_count,next_retry_at\n"
                                "\t\tFROM library_scan_state\n"
                                "\t\tWHERE status='partial' AND next_retry_at IS NOT NULL\n"
                                "\t\tORDER BY next_retry_at,library_id",
                                {}, [&](const sql::Row& row) {
                                  auto at = base::ParseRFC3339(row.TextView(2));
                                  // One retry time that can't be parsed fails the whole read
                                  // instead of dropping that library.
                                  if (!at) return at.error();
                                  out.push_back({row.Text(0), row.Int(1), *at});
                                  return Error();
                                });
  if (err) return err;
  return out;
}

// Lists libraries whose last scan did not end cleanly, oldest request first. "partial" counts
// whether or not a retry is planned, so a library past its attempt limit is still included. Any
// status outside this list, such as "done", leaves the library out.
base::Result<std::vector<std::string>> Libraries::InterruptedScanLibraryIDs(
    const base::Context& ctx) {
  std::vector<std::string> out;
  Error err =
      store_.DB().Query(ctx,
                        "SELECT library_id FROM library_scan_state\n"
                        "\t\tWHERE status IN ('running','requested','canceled','partial','error') "
                        "ORDER BY requested_at, library_id",
                        {}, [&](const sql::Row& row) {
                          out.push_back(row.Text(0));
                          return Error();
                        });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph
