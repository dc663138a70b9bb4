// Missing-file marking after a library scan: the library's files the scan did
// not see become "missing", and "missing" files it saw again become
// "scanned". Nothing is ever deleted, so a file that comes back keeps its
// links, jobs and evidence.
//
// The seen ids go into a temporary table of the transaction's connection,
// 500 rows to a statement; restoring, collecting and marking are one
// set-based statement each.
#include "graph/libraries/libraries.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr std::string_view kSkipEmptyLibraryID = "empty_library_id";
constexpr std::string_view kSkipNoSeenFiles = "no_seen_files";
constexpr std::string_view kSkipMarkThreshold = "mark_threshold";
constexpr std::string_view kSkipEmptyScope = "empty_scope";

// Creates (when absent) and empties the two prune tables.
Error resetPruneTempTables(const base::Context& ctx, sql::Tx& tx) {
  static constexpr std::string_view kStatements[] = {
      "CREATE TEMP TABLE IF NOT EXISTS prune_seen_files (id TEXT PRIMARY KEY)",
      "CREATE TEMP TABLE IF NOT EXISTS prune_missing_files (id TEXT PRIMARY KEY)",
      "DELETE FROM temp.prune_seen_files",
      "DELETE FROM temp.prune_missing_files",
  };
  for (std::string_view stmt : kStatements) {
    auto res = tx.Exec(ctx, stmt);
    if (!res) {
      return base::wrapf(res.error(), "prepare prune temp table: {}", res.error().message());
    }
  }
  return Error();
}

// Runs one statement and answers the rows it changed.
base::Result<int64_t> pruneExecCount(const base::Context& ctx, sql::Tx& tx, std::string_view stmt,
                                     const sql::Args& args) {
  auto res = tx.Exec(ctx, stmt, args);
  if (!res) return res.error();
  return res->rowsAffected;
}

base::Result<int64_t> countRows(const base::Context& ctx, sql::Executor& ex, std::string_view stmt,
                                const sql::Args& args) {
  int64_t n = 0;
  Error err = ex.QueryRow(ctx, stmt, args, [&](const sql::Row& row) {
    n = row.Int(0);
    return Error();
  });
  if (err) return err;
  return n;
}

constexpr std::size_t kSeenRowsPerInsert = 500;

// The insert of n seen ids, one row each.
std::string seenInsert(std::size_t n) {
  std::string stmt = "INSERT OR IGNORE INTO temp.prune_seen_files(id) VALUES(?)";
  for (std::size_t i = 1; i < n; ++i) stmt += ",(?)";
  return stmt;
}

// Begins the transaction with the prune tables reset and filled with the
// seen ids.
base::Result<sql::Tx> beginPrune(const base::Context& ctx, sql::Pool& db,
                                 const std::vector<std::string>& seen) {
  auto tx = db.Begin(ctx);
  if (!tx) return tx.error();
  if (Error err = resetPruneTempTables(ctx, *tx)) return err;
  for (std::size_t start = 0; start < seen.size(); start += kSeenRowsPerInsert) {
    const std::size_t end = std::min(seen.size(), start + kSeenRowsPerInsert);
    const sql::Args ids(seen.begin() + static_cast<std::ptrdiff_t>(start),
                        seen.begin() + static_cast<std::ptrdiff_t>(end));
    auto res = tx->Exec(ctx, seenInsert(end - start), ids);
    if (!res) return res.error();
  }
  return std::move(*tx);
}

constexpr std::string_view kMarkMissing =
    "\n\t\tUPDATE files\n\t\t   SET scan_status='missing'\n"
    "\t\t WHERE id IN (SELECT id FROM temp.prune_missing_files)\n"
    "\t\t   AND scan_status<>'missing'";

// The folder-scope condition over files.uri with its arguments: every uri
// that begins with a folder uri ending in "/", else the folder uri itself
// and every uri below it.
struct Scope {
  std::string condition;
  sql::Args args;
};

Scope folderScope(const std::string& uri) {
  if (uri.back() == '/') return {"substr(uri,1,length(?))=?", {uri, uri}};
  return {"uri=? OR substr(uri,1,length(?)+1)=?||'/'", {uri, uri, uri}};
}

sql::Args withLibrary(const std::string& libraryId, const sql::Args& rest) {
  sql::Args out{libraryId};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

base::Result<MarkMissingFilesResult> Libraries::MarkMissingFiles(
    const base::Context& ctx, std::string_view libraryId, const std::vector<std::string>& seenIds) {
  MarkMissingFilesResult out;
  out.libraryId = std::string(base::TrimSpace(libraryId));
  const std::vector<std::string> seen = uniqueNonEmptyStrings(seenIds);
  out.seenFiles = static_cast<int64_t>(seen.size());
  if (out.libraryId.empty()) {
    out.skipped = true;
    out.skipReason = kSkipEmptyLibraryID;
    return out;
  }

  WriterHold hold = store_.HoldWriter();
  auto total =
      countRows(ctx, store_.DB(), "SELECT COUNT(*) FROM files WHERE library_id=?", {out.libraryId});
  if (!total) return total.error();
  out.totalFiles = *total;
  if (seen.empty()) {
    // A scan that saw nothing tells nothing about which files are gone.
    out.skipped = true;
    out.skipReason = kSkipNoSeenFiles;
    return out;
  }

  auto tx = beginPrune(ctx, store_.DB(), seen);
  if (!tx) return tx.error();
  auto restored = pruneExecCount(ctx, *tx,
                                 "\n\t\tUPDATE files\n\t\t   SET scan_status='scanned'\n"
                                 "\t\t WHERE library_id=?\n\t\t   AND scan_status='missing'\n"
                                 "\t\t   AND EXISTS (SELECT 1 FROM temp.prune_seen_files seen "
                                 "WHERE seen.id=files.id)",
                                 {out.libraryId});
  if (!restored) return restored.error();
  out.markedScanned = *restored;

  auto collected = pruneExecCount(ctx, *tx,
                                  "\n\t\tINSERT INTO temp.prune_missing_files(id)\n"
                                  "\t\tSELECT f.id\n\t\t  FROM files f\n\t\t WHERE f.library_id=?\n"
                                  "\t\t   AND NOT EXISTS (SELECT 1 FROM temp.prune_seen_files seen "
                                  "WHERE seen.id=f.id)",
                                  {out.libraryId});
  if (!collected) return collected.error();
  auto missing = countRows(ctx, *tx, "SELECT COUNT(*) FROM temp.prune_missing_files", {});
  if (!missing) return missing.error();
  out.missingFiles = *missing;

  if (out.missingFiles > 0) {
    // When half of the library or more went unseen, the scan more likely
    // lost its storage than the files: leave them as they are.
    if (out.totalFiles <= 0 || 2 * out.missingFiles < out.totalFiles) {
      auto marked = pruneExecCount(ctx, *tx, kMarkMissing, {});
      if (!marked) return marked.error();
      out.markedMissing = *marked;
    } else {
      out.skipped = true;
      out.skipReason = kSkipMarkThreshold;
    }
  }
  // The restoration is committed also when the marking was skipped.
  if (Error err = tx->Commit()) return err;
  return out;
}

base::Result<MarkMissingFilesResult> Libraries::MarkMissingFilesUnderURI(
    const base::Context& ctx, std::string_view libraryId, std::string_view folderUri,
    const std::vector<std::string>& seenIds) {
  MarkMissingFilesResult out;
  out.libraryId = std::string(base::TrimSpace(libraryId));
  const std::string uri(base::TrimSpace(folderUri));
  const std::vector<std::string> seen = uniqueNonEmptyStrings(seenIds);
  out.seenFiles = static_cast<int64_t>(seen.size());
  if (out.libraryId.empty() || uri.empty()) {
    out.skipped = true;
    out.skipReason = kSkipEmptyScope;
    return out;
  }

  const Scope scope = folderScope(uri);
  const sql::Args scoped = withLibrary(out.libraryId, scope.args);

  WriterHold hold = store_.HoldWriter();
  auto total = countRows(
      ctx, store_.DB(),
      "SELECT COUNT(*) FROM files WHERE library_id=? AND (" + scope.condition + ")", scoped);
  if (!total) return total.error();
  out.totalFiles = *total;
  if (seen.empty()) {
    // An unmounted share lists as an empty folder: a folder scan that saw no
    // file at all must not mark the whole folder missing.
    out.skipped = true;
    out.skipReason = kSkipNoSeenFiles;
    return out;
  }

  auto tx = beginPrune(ctx, store_.DB(), seen);
  if (!tx) return tx.error();
  auto restored = pruneExecCount(
      ctx, *tx,
      "\n\t\tUPDATE files SET scan_status='scanned'\n\t\t WHERE library_id=? AND (" +
          scope.condition +
          ")\n\t\t   AND scan_status='missing'\n"
          "\t\t   AND EXISTS (SELECT 1 FROM temp.prune_seen_files seen WHERE seen.id=files.id)",
      scoped);
  if (!restored) return restored.error();
  out.markedScanned = *restored;

  auto collected =
      pruneExecCount(ctx, *tx,
                     "\n\t\tINSERT INTO temp.prune_missing_files(id)\n\t\tSELECT id FROM files\n"
                     "\t\t WHERE library_id=? AND (" +
                         scope.condition +
                         ")\n\t\t   AND NOT EXISTS (SELECT 1 FROM temp.prune_seen_files seen "
                         "WHERE seen.id=files.id)",
                     scoped);
  if (!collected) return collected.error();
  auto missing = countRows(ctx, *tx, "SELECT COUNT(*) FROM temp.prune_missing_files", {});
  if (!missing) return missing.error();
  out.missingFiles = *missing;

  auto marked = pruneExecCount(ctx, *tx, kMarkMissing, {});
  if (!marked) return marked.error();
  out.markedMissing = *marked;
  if (Error err = tx->Commit()) return err;
  return out;
}

}  // namespace orvane::graph
