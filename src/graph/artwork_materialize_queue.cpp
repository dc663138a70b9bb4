// The sync rule of the artwork materialisation queue: every writer of an
// artwork row runs it right after the write, inside its own transaction or
// lock, so that a local picture that is not yet in the artwork cache has a
// pending job and a materialised one has its job completed.
#include "base/text.h"
#include "graph/queues.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

// The statement form of the local-source rule over artwork a: a known local
// source word, or a source location (source_uri when set, else uri) that is
// a file or SMB URI or a bare path.
constexpr char kLocalSource[] =
    "(lower(trim(COALESCE(a.source, ''))) IN ('sidecar', 'sidecar-primary', 'local', "
    "'embedded', 'nfo', 'plex', 'roon', 'user', 'manual') "
    "OR substr(lower(trim(CASE WHEN a.source_uri IS NOT NULL AND a.source_uri <> '' "
    "THEN a.source_uri ELSE a.uri END)), 1, 7) = 'file://' "
    "OR substr(lower(trim(CASE WHEN a.source_uri IS NOT NULL AND a.source_uri <> '' "
    "THEN a.source_uri ELSE a.uri END)), 1, 6) = 'smb://' "
    "OR (trim(CASE WHEN a.source_uri IS NOT NULL AND a.source_uri <> '' "
    "THEN a.source_uri ELSE COALESCE(a.uri, '') END) <> '' "
    "AND instr(CASE WHEN a.source_uri IS NOT NULL AND a.source_uri <> '' "
    "THEN a.source_uri ELSE COALESCE(a.uri, '') END, '://') = 0))";

const std::string& syncInsertSQL() {
  static const std::string stmt = std::string(
                                      "INSERT INTO artwork_materialize_queue(id, artwork_id, "
                                      "status, attempts, last_error, created_at, updated_at, "
                                      "locked_at) "
                                      "SELECT a.id, a.id, 'pending', 0, NULL, ?1, ?1, NULL "
                                      "FROM artwork a WHERE a.id = ?2 AND a.materialized = 0 "
                                      "AND ") +
                                  kLocalSource +
                                  " ON CONFLICT(artwork_id) DO UPDATE SET "
                                  "status = CASE WHEN status IN ('pending', 'running') "
                                  "THEN status ELSE 'pending' END, "
                                  "attempts = CASE WHEN status IN ('pending', 'running') "
                                  "THEN attempts ELSE 0 END, "
                                  "last_error = CASE WHEN status IN ('pending', 'running') "
                                  "THEN last_error ELSE NULL END, "
                                  "updated_at = CASE WHEN status IN ('pending', 'running') "
                                  "THEN updated_at ELSE excluded.updated_at END, "
                                  "locked_at = CASE WHEN status = 'running' "
                                  "THEN locked_at ELSE NULL END";
  return stmt;
}

}  // namespace

base::Error syncArtworkMaterializeQueue(sql::Executor& db, std::string_view artworkId,
                                        std::string_view now) {
  const std::string id(base::TrimSpace(artworkId));
  if (id.empty()) return base::Error();
  // The rule runs as part of its caller's write, which decides about
  // cancellation; a half-done sync must not follow from the caller's context.
  const base::Context ctx = base::Context::Background();
  auto done = db.Exec(ctx,
                      "UPDATE artwork_materialize_queue SET status = 'completed', "
                      "locked_at = NULL, last_error = NULL, updated_at = ? "
                      "WHERE artwork_id = ? AND EXISTS(SELECT 1 FROM artwork "
                      "WHERE id = ? AND materialized = 1)",
                      {now, id, id});
  if (!done) return done.error();
  auto ins = db.Exec(ctx, syncInsertSQL(), {now, id});
  return ins ? base::Error() : ins.error();
}

}  // namespace orvane::graph
