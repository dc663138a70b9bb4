// The artwork materialisation queue: one job per artwork row whose picture
// has a local source and is not yet in the artwork cache. The sync rule,
// run by every writer of an artwork row right after the write, keeps the
// job in step with the row; the import lane claims, fails, retries and
// defers jobs; the engine replay and the local backfill run at the start of
// the import workers.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "graph/artwork/artworks.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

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

// The insert half of the sync rule for the rows a.id matches (bound after
// the queue time ?1).
std::string syncInsertSQLFor(std::string_view idMatch) {
  // The idMatch text goes straight into the statement, so it must be an SQL fragment with
  // placeholders, not an id. On conflict each CASE reads the status from before the update: a
  // pending or running job keeps its attempts, error and time, while a completed or failed one
  // starts again at pending with 0 attempts. So a failed job with 4 attempts becomes pending with
  // 0. Only a running job keeps its lock, and created_at is not touched for an existing job.
  return std::string(
             "INSERT INTO artwork_materialize_queue(id, artwork_id, "
             "status, attempts, last_error, created_at, updated_at, "
             "locked_at) "
             "SELECT a.id, a.id, 'pending', 0, NULL, ?1, ?1, NULL "
             "FROM artwork a WHERE a.id ") +
         std::string(idMatch) + " AND a.materialized = 0 AND " + kLocalSource +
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
}

// Builds the one-row form once, on first use, and hands out a reference that stays valid for the
// rest of the program.
const std::string& syncInsertSQL() {
  static const std::string stmt = syncInsertSQLFor("= ?2");
  return stmt;
}

// The source location of artwork a as the statements see it, trimmed of
// spaces.
constexpr char kSourceLocation[] =
    "trim(CASE WHEN a.source_uri IS NOT NULL AND a.source_uri <> '' "
    "THEN a.source_uri ELSE COALESCE(a.uri, '') END)";

// Key of the meta row that holds the last engine version whose replay was committed.
constexpr std::string_view kEngineMarker = "artwork_materialize_engine_version";

// The sixteen artwork columns of a claimed job or an artwork read, over a.
constexpr char kArtworkColumns[] =
    "a.id, a.entity_id, a.kind, a.uri, COALESCE(a.source, ''), COALESCE(a.source_uri, ''), "
    "COALESCE(a.perceptual_hash, ''), COALESCE(a.width, 0), COALESCE(a.height, 0), "
    "COALESCE(a.has_transparency, 0), a.materialized, COALESCE(a.caption, ''), "
    "COALESCE(a.date, ''), COALESCE(a.author, ''), COALESCE(a.license, ''), "
    "COALESCE(a.source_label, '')";

// Turns an empty error text into a default argument, so that last_error is not given an empty
// string.
sql::Arg errTextArg(const base::Error& cause) {
  std::string text = queueErrString(cause);
  if (text.empty()) return sql::Arg();
  return sql::Arg(std::move(text));
}

// Works out the updated_at value that postpones a job. The claim takes only pending jobs whose
// updated_at is not later than now, so the column doubles as the due time: at 12:00:00 with a
// delay of five minutes the job can be claimed from 12:05:00. A negative delay counts as zero.
std::string dueAfter(const base::Time& now, base::Duration delay) {
  if (delay < base::Duration::zero()) delay = base::Duration::zero();
  return base::FormatNineTime(now.Add(delay));
}

// Trims every kind of white space (the record form of the rule).
std::string_view trimAll(std::string_view s) {
  // The cast matters: isspace has undefined behaviour for a negative char, which bytes above 127
  // can be.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // The result points into the caller's text and is valid only as long as that text is.
  return s;
}
// Rejects temporary strings at compile time, since the returned view would outlive them.
template <base::TemporaryString S>
std::string_view trimAll(S&& s) = delete;

// Works byte by byte, which is enough for the ASCII source words and URI schemes it is compared
// with.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The text refers to the artwork table as a, so a statement that embeds it must use that alias.
std::string_view artworkLocalSourceSQL() { return kLocalSource; }

// Reads by position, starting at column first, so its order must match kArtworkColumns exactly; a
// column added to one has to be added at the same place in the other. The claim passes 2 because
// the job id and the attempts come before the artwork columns.
core::Artwork readArtworkColumns(const sql::Row& r, int first) {
  core::Artwork a;
  a.id = r.Text(first + 0);
  a.entityId = r.Text(first + 1);
  a.kind = r.Text(first + 2);
  a.uri = r.Text(first + 3);
  a.source = r.Text(first + 4);
  a.sourceUri = r.Text(first + 5);
  a.perceptualHash = r.Text(first + 6);
  a.width = r.Int(first + 7);
  a.height = r.Int(first + 8);
  a.hasTransparency = r.Int(first + 9) != 0;
  a.materialized = r.Int(first + 10) != 0;
  a.caption = r.Text(first + 11);
  a.date = r.Text(first + 12);
  a.author = r.Text(first + 13);
  a.license = r.Text(first + 14);
  a.sourceLabel = r.Text(first + 15);
  return a;
}

std::string_view artworkColumnsSQL() { return kArtworkColumns; }

bool ArtworkUsesLocalSource(const core::Artwork& artwork) {
  static constexpr std::string_view kLocalWords[] = {
      "sidecar", "sidecar-primary", "local", "embedded", "nfo", "plex", "roon", "user", "manual"};
  const std::string source = lower(trimAll(artwork.source));
  if (std::find(std::begin(kLocalWords), std::end(kLocalWords), source) != std::end(kLocalWords)) {
    return true;
  }
  std::string_view location = trimAll(artwork.sourceUri);
  // The source location wins because uri may already be a cache address once the picture has been
  // materialised.
  if (location.empty()) location = trimAll(artwork.uri);
  // Without this exit an empty location would pass the last test, as it contains no "://".
  if (location.empty()) return false;
  const std::string low = lower(location);
  if (low.starts_with("file://") || low.starts_with("smb://")) return true;
  return location.find("://") == std::string_view::npos;
}

// Brings one job into line with its artwork row in two steps: complete the job if the row is
// materialised, else insert or renew it if the row is local. The two conditions on materialized
// exclude each other, so at most one step changes anything. Neither acts on an unmaterialised
// remote row, so a job it already has stays as it is; the claim tests the source again and passes
// over it. Run it after the artwork write and on the same executor, so that it sees the new
// values.
base::Error syncArtworkMaterializeQueue(sql::Executor& db, std::string_view artworkId,
                                        std::string_view now) {
  const std::string id(base::TrimSpace(artworkId));
  if (id.empty()) return base::Error();
  // The rule runs as part of its caller's write, which decides about
  // cancellation; a half-done sync must not follow from the caller's context.
  const base::Context ctx = base::Context::Background();
  // Completes the job only when the artwork row itself says it is materialised. No job for the row
  // means no rows updated, which is not an error.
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

// Applies the same two steps to a whole list with one pair of statements. Unlike the single form
// it uses the ids as given, without trimming them or dropping blanks.
base::Error syncArtworkMaterializeQueueFor(sql::Executor& db,
                                           const std::vector<std::string>& artworkIds,
                                           std::string_view now) {
  if (artworkIds.empty()) return base::Error();
  const base::Context ctx = base::Context::Background();
  // One variable is bound per id, plus one for the time, so the list length has to stay within
  // SQLite's limit on variables.
  const std::string in = "IN (" + placeholders(static_cast<int>(artworkIds.size())) + ")";
  // The time must come first. SQLite numbers a plain ? one above the highest number so far, so
  // after ?1 three ids become ?2 to ?4. Both statements below name ?1 before the list and can
  // share these arguments.
  sql::Args args{std::string(now)};
  args.insert(args.end(), artworkIds.begin(), artworkIds.end());
  auto done = db.Exec(ctx,
                      "UPDATE artwork_materialize_queue SET status = 'completed', "
                      "locked_at = NULL, last_error = NULL, updated_at = ?1 "
                      "WHERE artwork_id " +
                          in +
                          " AND EXISTS(SELECT 1 FROM artwork "
                          "WHERE id = artwork_materialize_queue.artwork_id AND materialized = 1)",
                      args);
  if (!done) return done.error();
  auto ins = db.Exec(ctx, syncInsertSQLFor(in), args);
  return ins ? base::Error() : ins.error();
}

// --- Backfill and engine replay ---

base::Result<int64_t> Artworks::EnqueueUnmaterializedLocalArtwork(const base::Context& ctx) {
  // Fills gaps only: a local row with no job gets one, and a completed job whose row is not
  // materialised is reopened. Pending, running and failed jobs are filtered out by NOT EXISTS, so
  // a failed job stays failed here, unlike under the sync rule. The WHERE on the conflict branch
  // repeats the limit to completed jobs.
  static const std::string stmt =
      std::string(
          "INSERT INTO artwork_materialize_queue(id, artwork_id, status, attempts, last_error, "
          "created_at, updated_at, locked_at) "
          "SELECT a.id, a.id, 'pending', 0, NULL, ?1, ?1, NULL FROM artwork a "
          "WHERE a.materialized = 0 AND ") +
      kLocalSource +
      " AND NOT EXISTS(SELECT 1 FROM artwork_materialize_queue q WHERE q.artwork_id = a.id "
      "AND q.status <> 'completed') "
      "ON CONFLICT(artwork_id) DO UPDATE SET status = 'pending', attempts = 0, "
      "last_error = NULL, updated_at = excluded.updated_at, locked_at = NULL "
      "WHERE artwork_materialize_queue.status = 'completed'";
  WriterHold hold = store_.HoldWriter();
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  auto res = store_.DB().Exec(ctx, stmt, {now});
  if (!res) return res.error();
  // Counts the inserted and the reopened jobs together.
  return res->rowsAffected;
}

// Resets the jobs of unmaterialised local artwork once for each higher engine version. With "3"
// stored, version 3 returns 0 at once, while version 4 resets the jobs and stores "4".
base::Result<int64_t> Artworks::RequeueArtworkMaterializationForEngine(const base::Context& ctx,
                                                                       int64_t version) {
  if (version <= 0) return int64_t{0};
  // Touches existing jobs only, in whatever state they are, including failed and running ones; it
  // creates none for rows that lack a job.
  static const std::string reset =
      std::string(
          "UPDATE artwork_materialize_queue SET status = 'pending', attempts = 0, "
          "last_error = NULL, locked_at = NULL, updated_at = ?1 "
          "WHERE artwork_id IN (SELECT a.id FROM artwork a WHERE a.materialized = 0 AND ") +
      kLocalSource + ")";

  WriterHold hold = store_.HoldWriter();
  // The reset and the new marker share one transaction. Otherwise a stop between them could record
  // a version whose replay never took place, or repeat a replay already done.
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  // Ends the transaction and returns the first error; an error from the rollback itself is dropped
  // so that it can't hide the cause.
  auto fail = [&](base::Error err) -> base::Result<int64_t> {
    (void)tx->Rollback();
    return err;
  };
  std::optional<std::string> stored;
  base::Error err = tx->QueryRow(ctx, "SELECT value FROM meta WHERE key = ?",
                                 {std::string(kEngineMarker)}, [&](const sql::Row& r) {
                                   stored = r.Text(0);
                                   return base::Error();
                                 });
  // A missing marker is the normal first run and leads to a replay.
  if (err && !base::Is(err, sql::kErrNoRows)) return fail(err);
  if (stored) {
    std::string_view text = base::TrimSpace(*stored);
    int64_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text must be a number for the marker to count. A value such as "3x" stops the
    // parse early and is treated like no marker, so the replay runs and overwrites it.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() &&
        parsed >= version) {
      (void)tx->Rollback();
      return int64_t{0};
    }
  }
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  auto res = tx->Exec(ctx, reset, {now});
  if (!res) return fail(res.error());
  auto mark = tx->Exec(ctx, "INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)",
                       {std::string(kEngineMarker), std::to_string(version)});
  if (!mark) return fail(mark.error());
  if (base::Error c = tx->Commit()) return c;
  // The number is returned only after the commit, so it never reports jobs whose reset was undone.
  return res->rowsAffected;
}

// --- Claim and the lane's outcomes ---

base::Result<std::optional<ArtworkMaterializeJob>> Artworks::ClaimArtworkMaterializeJob(
    const base::Context& ctx) {
  // The early check and the claim share this statement, so they agree on what can be claimed. The
  // join and the tests on a skip jobs whose artwork is gone, already materialised or no longer
  // local. The earliest due job comes first, with created_at and then artwork_id breaking ties.
  // INDEXED BY makes SQLite refuse the statement if that index is missing or unusable, so a change
  // to the index must be matched here.
  static const std::string pick =
      std::string("SELECT q.id, q.attempts, ") + kArtworkColumns +
      " FROM artwork_materialize_queue q INDEXED BY idx_artwork_materialize_queue_claim "
      "JOIN artwork a ON a.id = q.artwork_id "
      "WHERE q.status = 'pending' AND q.updated_at <= ? AND a.materialized = 0 AND " +
      kLocalSource + " ORDER BY q.updated_at, q.created_at, q.artwork_id LIMIT 1";

  // An idle lane asks often: a check on the read pool first, so that an
  // empty queue costs no writer-lock take. A job queued after the check
  // is claimed at the next wake.
  {
    const std::string at = base::FormatNineTime(store_.fileQueues().queueNow());
    // Only whether a row exists matters here; its values are ignored and read afresh under the
    // writer hold.
    base::Error seen = store_.ReadDB().QueryRow(ctx, pick, {at}, [](const sql::Row&) {
      return base::Error();
    });
    if (base::Is(seen, sql::kErrNoRows)) return std::optional<ArtworkMaterializeJob>();
    if (seen) return seen;
  }
  // The pick is repeated with the writer held, because another lane may have taken the job since
  // the check. Finding nothing this time is again an ordinary empty result.
  WriterHold hold = store_.HoldWriter();
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  ArtworkMaterializeJob job;
  base::Error err = store_.DB().QueryRow(ctx, pick, {now}, [&](const sql::Row& r) {
    job.id = r.Text(0);
    job.attempts = r.Int(1);
    job.artwork = readArtworkColumns(r, 2);
    return base::Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<ArtworkMaterializeJob>();
  if (err) return err;

  const std::string claimedAt = base::FormatNineTime(store_.fileQueues().queueNow());
  // Taking a job counts as an attempt straight away, so a run that ends without reporting back has
  // still used one. The status test keeps a job that is no longer pending from being claimed
  // twice.
  auto res = store_.DB().Exec(ctx,
                              "UPDATE artwork_materialize_queue SET status = 'running', "
                              "attempts = attempts + 1, locked_at = ?1, updated_at = ?1 "
                              "WHERE id = ?2 AND status = 'pending'",
                              {claimedAt, job.id});
  if (!res) return res.error();
  // The row was pending a moment ago under the same hold, so any count but one means that
  // assumption was broken, and it is reported as an error.
  if (res->rowsAffected != 1) {
    return base::errorf("claim artwork materialization job {}: updated {} rows", job.id,
                        res->rowsAffected);
  }
  // The record was read before the update, so it is brought level with the table: a first claim
  // reads 0 and returns 1.
  job.attempts += 1;
  return std::optional<ArtworkMaterializeJob>(std::move(job));
}

// Ends a running job as failed and keeps its attempts. If the picture was materialised in the
// meantime, or the job is no longer running, no row matches and the call still succeeds, so a late
// failure can't overwrite a completed job. A failed job is not claimed again until the sync rule
// or an engine replay returns it to pending.
base::Error Artworks::FailArtworkMaterializeJob(const base::Context& ctx, std::string_view jobId,
                                                const base::Error& cause) {
  const std::string id(base::TrimSpace(jobId));
  if (id.empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  auto res =
      store_.DB().Exec(ctx,
                       "UPDATE artwork_materialize_queue SET status = 'failed', locked_at = NULL, "
                       "last_error = ?, updated_at = ? WHERE id = ? AND status = 'running' "
                       "AND EXISTS(SELECT 1 FROM artwork a WHERE a.id = "
                       "artwork_materialize_queue.artwork_id AND a.materialized = 0)",
                       {errTextArg(cause), now, id});
  return res ? base::Error() : res.error();
}

// Puts a running job back in the queue with its error and a later due time. The attempts stay, so
// a job on its first attempt is on its second at the next claim. A job that is no longer running
// is left alone.
base::Error Artworks::RetryArtworkMaterializeJobAfter(const base::Context& ctx,
                                                      std::string_view jobId,
                                                      const base::Error& cause,
                                                      base::Duration delay) {
  const std::string id(base::TrimSpace(jobId));
  if (id.empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  auto res = store_.DB().Exec(ctx,
                              "UPDATE artwork_materialize_queue SET status = 'pending', "
                              "locked_at = NULL, last_error = ?, updated_at = ? "
                              "WHERE id = ? AND status = 'running'",
                              {errTextArg(cause), dueAfter(store_.fileQueues().queueNow(), delay), id});
  return res ? base::Error() : res.error();
}

// Postpones a running job and gives back the attempt its claim used: 0 becomes 1 on the claim and
// 0 again here. MAX keeps the count from going below zero. last_error is left as it was, since no
// new failure is being recorded.
base::Error Artworks::DeferArtworkMaterializeJobWithoutAttempt(const base::Context& ctx,
                                                               std::string_view jobId,
                                                               base::Duration delay) {
  const std::string id(base::TrimSpace(jobId));
  if (id.empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  auto res = store_.DB().Exec(ctx,
                              "UPDATE artwork_materialize_queue SET status = 'pending', "
                              "attempts = MAX(attempts - 1, 0), locked_at = NULL, updated_at = ? "
                              "WHERE id = ? AND status = 'running'",
                              {dueAfter(store_.fileQueues().queueNow(), delay), id});
  return res ? base::Error() : res.error();
}

// Moves the due time of each pending job whose source is the given folder or lies below it;
// running jobs are not touched. The new time replaces the old one even if that was later.
base::Result<int64_t> Artworks::DeferPendingArtworkMaterializeJobsForRoot(const base::Context& ctx,
                                                                          std::string_view rootUri,
                                                                          base::Duration delay) {
  std::string_view root = base::TrimSpace(rootUri);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // A root made up of slashes only ends up empty here, so "/" postpones nothing.
  if (root.empty()) return int64_t{0};
  // The prefix test compares the leading bytes instead of LIKE, so "%" and
  // "_" in a folder name match only themselves.
  static const std::string stmt =
      std::string(
          "UPDATE artwork_materialize_queue SET updated_at = ?1 WHERE status = 'pending' "
          "AND artwork_id IN (SELECT a.id FROM artwork a WHERE ") +
      kSourceLocation + " = ?2 OR substr(" + kSourceLocation + ", 1, length(?2) + 1) = ?2 || '/')";
  WriterHold hold = store_.HoldWriter();
  // A negative delay moves the jobs back in time as asked.
  const std::string due = base::FormatNineTime(store_.fileQueues().queueNow().Add(delay));
  // The slash after the prefix marks a folder boundary: for the root "/media/film" the source
  // "/media/film/a.jpg" matches, but "/media/films/a.jpg" does not.
  auto res = store_.DB().Exec(ctx, stmt, {due, std::string(root)});
  if (!res) return res.error();
  return res->rowsAffected;
}

// --- Lookups for the lane ---

base::Result<Artworks::ArtworkRoot> Artworks::ArtworkLibraryRoot(const base::Context& ctx,
                                                                 std::string_view uri) {
  const std::string target(base::TrimSpace(uri));
  // Returned with its empty rootUri when the address is blank or no folder contains it, so a
  // caller has to check for that.
  ArtworkRoot best;
  if (target.empty()) return best;
  base::Error err = store_.readDB().Query(
      ctx, "SELECT library_id, uri FROM library_folders", {}, [&](const sql::Row& r) {
        std::string folder = r.Text(1);
        while (!folder.empty() && folder.back() == '/') {
          folder.pop_back();
        }
        // Returning no error here just moves on to the next folder; an empty folder would
        // otherwise count as a prefix of every path starting with a slash.
        if (folder.empty()) return base::Error();
        const bool inside =
            target == folder || (target.size() > folder.size() && target.starts_with(folder) &&
                                 target[folder.size()] == '/');
        // Folders can be nested, so the longest match wins whatever order the rows come in: for
        // "/media/film/a.jpg", "/media/film" (11 characters) beats "/media" (6). Lengths are
        // compared after trailing slashes are removed.
        if (inside && folder.size() > best.rootUri.size()) {
          best.libraryId = r.Text(0);
          best.rootUri = std::move(folder);
        }
        return base::Error();
      });
  if (err) return err;
  return best;
}

// Tells whether an entity still has a picture of one of these kinds waiting or in work. Failed and
// completed jobs don't count, so a picture that could not be read does not keep the answer true.
base::Result<bool> Artworks::LocalVisualArtworkPending(const base::Context& ctx,
                                                       std::string_view entityId) {
  bool found = false;
  // SELECT EXISTS yields one row with 0 or 1 even when nothing matches, so there is no case for a
  // missing row.
  base::Error err = store_.readDB().QueryRow(
      ctx,
      "SELECT EXISTS(SELECT 1 FROM artwork_materialize_queue q JOIN artwork a "
      "ON a.id = q.artwork_id WHERE a.entity_id = ? AND q.status IN ('pending', 'running') "
      "AND a.kind IN ('poster', 'cover', 'photo', 'thumbnail'))",
      {std::string(entityId)}, [&](const sql::Row& r) {
        found = r.Int(0) != 0;
        return base::Error();
      });
  if (err) return err;
  return found;
}

}  // namespace orvane::graph
