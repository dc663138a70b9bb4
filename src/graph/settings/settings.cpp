// The store's own bookkeeping: the owner's settings (an empty value means
// unset), the reference-item cache per scope and key, one receipt per
// scheduled task, the database optimisation, the search for tracks analysed
// by an older analyser version, and the entities a library still has files
// for.
//
// Settings and the reference cache write in one transaction under the
// writer lock. The receipt upsert and the optimisation are single
// statements that run without the lock and rely on SQLite's busy wait.
// Secret settings are sealed here, below every reader and writer, so that no
// caller can forget it.
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "core/mode.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/reads/reads.h"
#include "graph/reads/entity_reads_sql.h"
#include "graph/settings/settings.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "secrets/sealer.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

// --- settings ---

namespace {

// The settings that hold secrets: the keys and tokens of outside services
// the owner enters, and the secrets the server makes itself.
constexpr std::array<std::string_view, 12> kSecretSettingKeys = {
    "tmdb_api_key",       "acoustid_api_key",
    "igdb_client_secret", "lastfm_api_key",
    "discogs_token",      "fanarttv_api_key",
    "setlistfm_api_key",  "llm_api_key",
    "embedding_api_key",  "access.invitation_signing_key",
    "broker_secret",      "health_broker_credentials",
};

// The plain value of a stored secret setting: sealed text is opened, any
// other text (written before sealing, or without a sealer) is as stored.
base::Result<std::string> openStored(const secrets::Sealer* sealer, std::string_view key,
                                     std::string value) {
  if (sealer == nullptr || !IsSecretSettingKey(key) || !sealer->IsSealed(value)) return value;
  auto opened = sealer->Open(value);
  if (!opened) {
    return base::wrapf(opened.error(), "settings: {}: {}", key, opened.error().message());
  }
  return std::move(*opened);
}

}  // namespace

const base::Error kErrSecretSettingInTx =
    base::Error::Sentinel("settings: secret settings are written in a transaction of their own");

bool IsSecretSettingKey(std::string_view key) {
  for (std::string_view k : kSecretSettingKeys) {
    if (k == key) return true;
  }
  return false;
}

base::Result<std::string> Settings::GetSetting(const base::Context& ctx, std::string_view key) {
  std::string value;
  Error err = store_.readDB().QueryRow(ctx, "SELECT value FROM settings WHERE key=?", {key},
                                       [&](const sql::Row& row) {
                                         value = row.Text(0);
                                         return Error();
                                       });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return openStored(store_.secretSealer(), key, std::move(value));
}

base::Result<std::map<std::string, std::string>> Settings::GetSettings(const base::Context& ctx) {
  auto read = GetSettingsSkippingUnopened(ctx);
  if (!read) return read.error();
  if (!read->unopened.empty()) {
    return base::wrapf(secrets::kErrCannotOpen, "settings: {}: {}", read->unopened.front(),
                       secrets::kErrCannotOpen.message());
  }
  return std::move(read->values);
}

base::Result<Settings::OpenedSettings> Settings::GetSettingsSkippingUnopened(
    const base::Context& ctx) {
  OpenedSettings out;
  std::map<std::string, std::string> stored;
  Error err =
      store_.readDB().Query(ctx, "SELECT key,value FROM settings", {}, [&](const sql::Row& row) {
        stored[row.Text(0)] = row.Text(1);
        return Error();
      });
  if (err) return err;
  const secrets::Sealer* sealer = store_.secretSealer();
  for (auto& [key, value] : stored) {
    auto opened = openStored(sealer, key, std::move(value));
    if (opened) {
      out.values.emplace(key, std::move(*opened));
    } else if (opened.error().Is(secrets::kErrCannotOpen)) {
      out.unopened.push_back(key);
    } else {
      return opened.error();
    }
  }
  return out;
}

base::Error Settings::SetSetting(const base::Context& ctx, std::string_view key,
                                 std::string_view value) {
  std::map<std::string, std::string> one;
  one.emplace(key, value);
  return SetSettings(ctx, one);
}

base::Result<Settings::StoredRows> Settings::storedRows(
    const std::map<std::string, std::string>& values) const {
  const secrets::Sealer* sealer = store_.secretSealer();
  // The rows as stored: trimmed keys, secret values sealed before any
  // statement runs, so a failed seal writes nothing.
  StoredRows out;
  for (const auto& [rawKey, value] : values) {
    std::string_view key = base::TrimSpace(rawKey);
    if (key.empty()) continue;
    const bool isSecret = IsSecretSettingKey(key);
    out.secret = out.secret || isSecret;
    if (isSecret && sealer != nullptr && !value.empty()) {
      auto sealed = sealer->Seal(value);
      if (!sealed) {
        return base::wrapf(sealed.error(), "settings: {}: {}", key, sealed.error().message());
      }
      out.rows.emplace_back(std::string(key), std::move(*sealed));
    } else {
      out.rows.emplace_back(std::string(key), value);
    }
  }
  return out;
}

Error Settings::writeRows(const base::Context& ctx, sql::Executor& db, const StoredRows& rows) {
  const std::string stamp = base::FormatNineTime(now());
  for (const auto& [key, value] : rows.rows) {
    // The value is kept as given: only the empty text means unset.
    auto res = value.empty() ? db.Exec(ctx, "DELETE FROM settings WHERE key=?", {key})
                             : db.Exec(ctx,
                                       "INSERT INTO settings(key,value,updated_at) VALUES(?,?,?) "
                                       "ON CONFLICT(key) DO UPDATE SET value=excluded.value, "
                                       "updated_at=excluded.updated_at",
                                       {key, value, stamp});
    if (!res) return res.error();
  }
  return Error();
}

base::Error Settings::SetSettings(const base::Context& ctx,
                                  const std::map<std::string, std::string>& values) {
  if (values.empty()) return Error();
  auto rows = storedRows(values);
  if (!rows) return rows.error();
  auto write = [&](sql::Executor& db) { return writeRows(ctx, db, *rows); };
  // A replaced or removed secret must not stay behind in the page's free
  // space; ordinary settings keep the cheaper plain transaction.
  if (rows->secret) return store_.RunSecureDeleteWrite(ctx, write);
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  if (Error err = write(*tx)) return err;  // the transaction rolls back as it ends
  return tx->Commit();
}

base::Error Settings::setSettingsTx(const base::Context& ctx, sql::Executor& tx,
                                    const std::map<std::string, std::string>& values) {
  if (values.empty()) return Error();
  auto rows = storedRows(values);
  if (!rows) return rows.error();
  if (rows->secret) return kErrSecretSettingInTx;
  return writeRows(ctx, tx, *rows);
}

base::Error Settings::SealPlainSecretSettings(const base::Context& ctx) {
  const secrets::Sealer* sealer = store_.secretSealer();
  if (sealer == nullptr) return Error::New("settings: no secret sealer bound");
  sql::Args keys(kSecretSettingKeys.begin(), kSecretSettingKeys.end());
  std::vector<std::pair<std::string, std::string>> plain;  // key, stored value
  const std::string q = "SELECT key,value FROM settings WHERE key IN (" +
                        placeholders(static_cast<int>(kSecretSettingKeys.size())) + ")";
  Error err = store_.DB().Query(ctx, q, keys, [&](const sql::Row& row) {
    std::string value = row.Text(1);
    if (!value.empty() && !sealer->IsSealed(value)) plain.emplace_back(row.Text(0), value);
    return Error();
  });
  if (err) return base::wrap(err, "settings: read secret settings");
  if (!plain.empty()) {
    std::vector<std::string> sealed;
    for (const auto& [key, value] : plain) {
      auto s = sealer->Seal(value);
      if (!s) return base::wrapf(s.error(), "settings: {}: {}", key, s.error().message());
      sealed.push_back(std::move(*s));
    }
    const std::string stamp = base::FormatNineTime(now());
    err = store_.RunSecureDeleteWrite(ctx, [&](sql::Executor& db) -> Error {
      for (size_t i = 0; i < plain.size(); ++i) {
        // Only the value read: a writer that changed it since sealed its own.
        auto res = db.Exec(ctx, "UPDATE settings SET value=?, updated_at=? WHERE key=? AND value=?",
                           {sealed[i], stamp, plain[i].first, plain[i].second});
        if (!res) return res.error();
      }
      return Error();
    });
    if (err) return base::wrap(err, "settings: seal secret settings");
  }
  // Even with nothing left to seal, an earlier start may have sealed but
  // failed to truncate, and the plain text would still sit in the log.
  return base::wrap(store_.TruncateWAL(ctx), "settings: truncate wal");
}

// --- reference cache ---

base::Result<std::vector<std::string>> Settings::ReferenceCacheItems(const base::Context& ctx,
                                                                     std::string_view scope,
                                                                     std::string_view cacheKey,
                                                                     int64_t limit) {
  std::vector<std::string> out;
  scope = base::TrimSpace(scope);
  cacheKey = base::TrimSpace(cacheKey);
  if (scope.empty() || cacheKey.empty()) return out;
  if (limit < 1 || limit > 1000) limit = 500;
  Error err = store_.DB().Query(ctx,
                                "SELECT payload FROM reference_cache WHERE scope=? AND cache_key=? "
                                "ORDER BY position, item_key LIMIT ?",
                                {scope, cacheKey, limit}, [&](const sql::Row& row) {
                                  std::string payload = row.Text(0);
                                  if (!base::TrimSpace(payload).empty())
                                    out.push_back(std::move(payload));
                                  return Error();
                                });
  if (err) return err;
  return out;
}

base::Error Settings::ReplaceReferenceCacheItems(const base::Context& ctx, std::string_view scope,
                                                 std::string_view cacheKey,
                                                 const std::vector<ReferenceCacheItem>& items) {
  scope = base::TrimSpace(scope);
  cacheKey = base::TrimSpace(cacheKey);
  if (scope.empty() || cacheKey.empty()) return Error();
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  auto del =
      tx->Exec(ctx, "DELETE FROM reference_cache WHERE scope=? AND cache_key=?", {scope, cacheKey});
  if (!del) return del.error();
  const std::string stamp = base::FormatSecondsTime(now());
  for (size_t i = 0; i < items.size(); ++i) {
    std::string_view payload = base::TrimSpace(items[i].payload);
    // A skipped item keeps its index unused, so positions may have gaps.
    if (payload.empty()) continue;
    std::string key(base::TrimSpace(items[i].key));
    if (key.empty()) key = std::to_string(i);
    auto res = tx->Exec(ctx,
                        "INSERT INTO reference_cache(scope,cache_key,item_key,position,payload,"
                        "updated_at) VALUES(?,?,?,?,?,?)",
                        {scope, cacheKey, key, static_cast<int64_t>(i), payload, stamp});
    if (!res) return res.error();
  }
  return tx->Commit();
}

// --- scheduled-task receipts ---

base::Result<std::map<std::string, ScheduledTaskReceipt>> Settings::ScheduledTaskReceipts(
    const base::Context& ctx) {
  std::map<std::string, ScheduledTaskReceipt> out;
  auto parse = [](std::string_view text) {
    auto t = base::ParseRFC3339(text);
    return t ? *t : base::Time();
  };
  Error err = store_.DB().Query(ctx,
                                "SELECT task_name, started_at, completed_at, duration_ms, outcome, "
                                "message FROM scheduled_task_receipts ORDER BY task_name",
                                {}, [&](const sql::Row& row) {
                                  ScheduledTaskReceipt r;
                                  r.taskName = row.Text(0);
                                  r.startedAt = parse(row.TextView(1));
                                  r.completedAt = parse(row.TextView(2));
                                  r.duration = std::chrono::milliseconds(row.Int(3));
                                  r.outcome = row.Text(4);
                                  r.message = row.Text(5);
                                  out[r.taskName] = std::move(r);
                                  return Error();
                                });
  if (err) return err;
  return out;
}

base::Error Settings::PutScheduledTaskReceipt(const base::Context& ctx,
                                              const ScheduledTaskReceipt& receipt) {
  if (!store_.HasWriterPool() || base::TrimSpace(receipt.taskName).empty()) return Error();
  const int64_t durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(receipt.duration).count();
  // Under the writer lock like every write: a commit from outside it lands
  // inside another writer's transaction between its first read and its
  // first write, which then fails as busy without waiting.
  WriterRelease release = store_.lockInteractiveWriter();
  auto res = store_.DB().Exec(
      ctx,
      "INSERT INTO scheduled_task_receipts(task_name,started_at,completed_at,"
      "duration_ms,outcome,message) VALUES(?,?,?,?,?,?) "
      "ON CONFLICT(task_name) DO UPDATE SET started_at=excluded.started_at, "
      "completed_at=excluded.completed_at, duration_ms=excluded.duration_ms, "
      "outcome=excluded.outcome, message=excluded.message",
      {receipt.taskName, base::FormatTrimmedTime(receipt.startedAt),
       base::FormatTrimmedTime(receipt.completedAt), durationMs, receipt.outcome, receipt.message});
  return res ? Error() : res.error();
}

// --- maintenance ---

base::Error Settings::OptimizeDatabase(const base::Context& ctx) {
  // PRAGMA optimize may run ANALYZE, which writes: without the writer lock
  // its commit makes another writer's open transaction fail as busy.
  WriterHold hold = store_.HoldWriter();
  auto res = store_.DB().Exec(ctx, "PRAGMA optimize");
  if (!res) return res.error();
  // The checkpoint answers one row (busy flag, log pages, pages moved) that
  // nobody needs.
  return store_.DB().QueryRow(ctx, "PRAGMA wal_checkpoint(PASSIVE)", {},
                              [](const sql::Row&) { return Error(); });
}

base::Result<int64_t> Settings::EnqueueStaleAudioAnalysisJobs(const base::Context& ctx,
                                                              std::string_view analyzerVersion,
                                                              int64_t limit) {
  analyzerVersion = base::TrimSpace(analyzerVersion);
  if (analyzerVersion.empty()) return int64_t{0};
  if (limit < 1 || limit > 5000) limit = 500;
  static const std::string q = std::string("SELECT DISTINCT ") + std::string(kFileRowColumns) +
                               " FROM files f "
                               "JOIN libraries l ON l.id=f.library_id AND l.mode_id='music' "
                               "JOIN file_entities fe ON fe.file_id=f.id "
                               "JOIN entities e ON e.id=fe.entity_id AND e.type='music.track' "
                               "WHERE f.scan_status<>'error' "
                               "AND EXISTS(SELECT 1 FROM observations o WHERE "
                               "o.subject_type='entity' AND o.subject_id=e.id AND "
                               "o.namespace='local.audio' AND COALESCE(o.analyzer_version,'')<>?) "
                               "AND NOT EXISTS(SELECT 1 FROM observations o WHERE "
                               "o.subject_type='entity' AND o.subject_id=e.id AND "
                               "o.namespace='local.audio' AND o.analyzer_version=?) "
                               "AND NOT EXISTS(SELECT 1 FROM analysis_queue q WHERE "
                               "q.file_id=f.id AND q.status IN ('pending','running')) "
                               "ORDER BY f.id LIMIT ?";
  std::vector<core::ScanAnalysisRequest> requests;
  Error err = store_.DB().Query(ctx, q, {analyzerVersion, analyzerVersion, limit},
                                [&](const sql::Row& row) {
                                  core::ScanAnalysisRequest req;
                                  req.file = scanFileRow(row);
                                  req.modeId = "music";
                                  req.reason = "analyzer_version_upgrade";
                                  req.fileId = req.file.id;
                                  requests.push_back(std::move(req));
                                  return Error();
                                });
  if (err) return err;
  // The result set is closed; queueing takes the writer lock per chunk.
  if (Error qerr = store_.fileQueues().enqueueFileQueueJobs(ctx, kAnalysisQueueTable, requests)) {
    return qerr;
  }
  return static_cast<int64_t>(requests.size());
}

}  // namespace orvane::graph
