// The store's own bookkeeping: the owner's settings (table settings; an
// empty value means unset), the reference-item cache per scope and key
// (reference_cache), one receipt per scheduled task
// (scheduled_task_receipts), the database optimisation and the search for
// music tracks analysed by an older analyser version.
//
// Secret settings (the keys IsSecretSettingKey names: the owner's service
// keys and tokens, the invitation signing key, the broker secret) are sealed
// with the store's bound sealer as they are written and opened as they are
// read, so readers and writers see plain values while the table holds only
// sealed text; a stored value without the sealed form (written before the
// sealer, or with none bound) reads as it is. Their writes use secure
// deletion, so a replaced value's bytes are overwritten in the file.
//
// Thread safety: every operation is safe from any thread. Settings and the
// reference cache write in one transaction under the writer lock, as plain
// background writers; callers must not hold it. The receipt upsert and the
// optimisation are single statements that run without the lock and rely on
// SQLite's busy wait. The settings reads use the read pool; the other reads
// the writer pool; none takes the lock.
//
// Errors: SQL errors are returned unchanged; blank keys, scopes and task
// names write nothing and answer no error; a sealed secret setting that does
// not open under the bound key fails its read with secrets' kErrCannotOpen
// (wrapped "settings: <key>: ..."), never with a garbled value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/reads/reads.h"

namespace orvane::graph {

class Store;

// Whether the setting key holds a secret that is sealed at rest.
bool IsSecretSettingKey(std::string_view key);

// The error of setSettingsTx given a secret setting: its secure deletion
// needs a connection of its own, so it cannot join another transaction.
extern const base::Error kErrSecretSettingInTx;

class Settings {
 public:
  explicit Settings(Store& store) : store_(store) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Settings: an empty value means unset. GetSetting answers "" for a key
  // without row. SetSettings writes every entry in one transaction under the
  // writer lock (keys trimmed, blank keys skipped, empty values deleted).
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key);
  base::Result<std::map<std::string, std::string>> GetSettings(const base::Context& ctx);
  // Every setting as GetSettings reads them, except that a sealed secret
  // setting that does not open under the bound key (secrets'
  // kErrCannotOpen) is left out of values and named in unopened
  // (ascending) instead of failing the read. Other errors as GetSettings.
  struct OpenedSettings {
    std::map<std::string, std::string> values;
    std::vector<std::string> unopened;
  };
  base::Result<OpenedSettings> GetSettingsSkippingUnopened(const base::Context& ctx);
  base::Error SetSetting(const base::Context& ctx, std::string_view key, std::string_view value);
  base::Error SetSettings(const base::Context& ctx,
                          const std::map<std::string, std::string>& values);
  // The writes of SetSettings on the caller's transaction (the caller holds
  // the writer lock; nothing is committed here), so that settings stand or
  // fall with the other writes of that transaction. Secret settings are
  // refused with kErrSecretSettingInTx and nothing is written.
  base::Error setSettingsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                            const std::map<std::string, std::string>& values);
  // Seals every secret setting that still holds a plain value, rewriting
  // the rows on one connection with secure deletion, then truncates the
  // write-ahead log (Store::TruncateWAL) so the plain text is gone from the
  // file and its log. Meant for start-up, right after the sealer is bound;
  // safe to run again (a later run retries what failed). Fails without a
  // bound sealer ("settings: no secret sealer bound"), with the read or
  // write error, or with the truncation's error wrapped as
  // "settings: truncate wal: ..." (the values are sealed by then).
  base::Error SealPlainSecretSettings(const base::Context& ctx);
  // The cached payloads of scope and key in position order (limit 1..1000,
  // else 500; writer pool); blank payloads skipped.
  base::Result<std::vector<std::string>> ReferenceCacheItems(const base::Context& ctx,
                                                             std::string_view scope,
                                                             std::string_view cacheKey,
                                                             int64_t limit);
  // Replaces the whole list of scope and key in one transaction; a failure
  // keeps the previous list.
  base::Error ReplaceReferenceCacheItems(const base::Context& ctx, std::string_view scope,
                                         std::string_view cacheKey,
                                         const std::vector<ReferenceCacheItem>& items);
  // Every receipt by task name (writer pool).
  base::Result<std::map<std::string, ScheduledTaskReceipt>> ScheduledTaskReceipts(
      const base::Context& ctx);
  // Upserts the task's receipt in one statement without the writer lock
  // (SQLite's busy wait orders it); a blank task name writes nothing.
  base::Error PutScheduledTaskReceipt(const base::Context& ctx,
                                      const ScheduledTaskReceipt& receipt);
  // "PRAGMA optimize" and a passive WAL checkpoint, under the writer lock
  // (the analysis it may run writes).
  base::Error OptimizeDatabase(const base::Context& ctx);
  // Queues analysis again for music track files analysed only by another
  // analyser version (limit 1..5000, else 500); answers the requests queued.
  // The queueing goes through the file queues, which take the writer lock
  // per chunk.
  base::Result<int64_t> EnqueueStaleAudioAnalysisJobs(const base::Context& ctx,
                                                      std::string_view analyzerVersion,
                                                      int64_t limit);

 private:
  // Settings rows as stored: trimmed keys without blanks, secret values
  // sealed; secret tells whether any key is a secret one.
  struct StoredRows {
    std::vector<std::pair<std::string, std::string>> rows;
    bool secret = false;
  };
  base::Result<StoredRows> storedRows(const std::map<std::string, std::string>& values) const;
  static base::Error writeRows(const base::Context& ctx, base::sqlite::Executor& db,
                               const StoredRows& rows);

  Store& store_;
};

}  // namespace orvane::graph
