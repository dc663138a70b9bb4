// The per-provider enrichment ledger (enrich_provider_state): one row per
// entity and provider with the input hash and provider version it last ran
// with, the outcome, the due time of the next run and the stored result;
// plus the reads of stored provider results from the evidence tables.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues/file_queues.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

std::string providerKey(std::string_view provider) {
  return base::ToLowerSimple(base::TrimSpace(provider));
}

sql::Arg nullWhenBlank(std::string_view text, bool trim) {
  if (base::TrimSpace(text).empty()) return sql::Arg();
  return sql::Arg(trim ? base::TrimSpace(text) : text);
}

// RFC 3339 with any fraction; nullopt when it does not parse.
std::optional<base::Time> parseTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

base::Result<std::optional<StoredProviderResult>> readPayload(const base::Context& ctx,
                                                              sql::Executor& db,
                                                              std::string_view query,
                                                              const sql::Args& args, bool withId) {
  StoredProviderResult out;
  base::Error err = db.QueryRow(ctx, query, args, [&](const sql::Row& r) {
    int i = 0;
    if (withId) out.payloadId = r.Text(i++);
    out.body = r.BlobBytes(i++);
    out.parserVersion = r.Text(i++);
    out.fetchedAt = parseTime(r.Text(i)).value_or(base::Time());
    return base::Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<StoredProviderResult>();
  if (err) return err;
  return std::optional<StoredProviderResult>(std::move(out));
}

}  // namespace

ProviderEnrichState readProviderEnrichStateColumns(const sql::Row& r, int first) {
  ProviderEnrichState st;
  st.entityId = r.Text(first);
  st.provider = r.Text(first + 1);
  st.inputHash = r.Text(first + 2);
  st.providerVersion = r.Text(first + 3);
  st.status = r.Text(first + 4);
  st.capabilities = r.Text(first + 5);
  st.resultPayloadId = r.Text(first + 6);
  st.attemptedAt = parseTime(r.Text(first + 7)).value_or(base::Time());
  if (!r.IsNull(first + 8)) st.nextAttemptAt = parseTime(r.Text(first + 8));
  st.attempts = r.Int(first + 9);
  st.lastError = r.Text(first + 10);
  return st;
}

base::Result<int64_t> EnrichQueues::DueProviderEnrichErrorCount(
    const base::Context& ctx, base::Time at, const std::vector<std::string>& providers) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& p : providers) {
    std::string k = providerKey(p);
    if (k.empty() || !seen.insert(k).second) continue;
    keys.push_back(std::move(k));
  }
  if (keys.empty()) return int64_t{0};
  if (at.IsZero()) at = store_.fileQueues().queueNow();
  sql::Args args{base::FormatNineTime(at.UTC())};
  args.insert(args.end(), keys.begin(), keys.end());
  int64_t count = 0;
  base::Error err = store_.readDB().QueryRow(
      ctx,
      fmt::format("SELECT COUNT(*) FROM enrich_provider_state WHERE status = 'error' "
                  "AND next_attempt_at IS NOT NULL "
                  "AND julianday(next_attempt_at) <= julianday(?) AND provider IN ({})",
                  placeholders(static_cast<int>(keys.size()))),
      args, [&](const sql::Row& r) {
        count = r.Int(0);
        return base::Error();
      });
  if (err) return err;
  return count;
}

base::Result<std::optional<graph::ProviderEnrichState>> EnrichQueues::providerEnrichStateTx(
    const base::Context& ctx, sql::Executor& db, std::string_view entityId,
    std::string_view provider) {
  graph::ProviderEnrichState st;
  base::Error err =
      db.QueryRow(ctx,
                  "SELECT entity_id, provider, input_hash, provider_version, status, capabilities, "
                  "result_payload_id, attempted_at, next_attempt_at, attempts, last_error "
                  "FROM enrich_provider_state WHERE entity_id = ? AND provider = ?",
                  {base::TrimSpace(entityId), providerKey(provider)}, [&](const sql::Row& r) {
                    st = readProviderEnrichStateColumns(r, 0);
                    return base::Error();
                  });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<graph::ProviderEnrichState>();
  if (err) return err;
  return std::optional<graph::ProviderEnrichState>(std::move(st));
}

base::Result<std::optional<graph::ProviderEnrichState>> EnrichQueues::ProviderEnrichState(
    const base::Context& ctx, std::string_view entityId, std::string_view provider) {
  return providerEnrichStateTx(ctx, store_.readDB(), entityId, provider);
}

base::Error EnrichQueues::putProviderEnrichStateTx(const base::Context& ctx, sql::Executor& tx,
                                                   graph::ProviderEnrichState st, base::Time now) {
  st.entityId = std::string(base::TrimSpace(st.entityId));
  st.provider = providerKey(st.provider);
  st.inputHash = std::string(base::TrimSpace(st.inputHash));
  st.providerVersion = std::string(base::TrimSpace(st.providerVersion));
  st.status = std::string(base::TrimSpace(st.status));
  if (st.entityId.empty() || st.provider.empty() || st.inputHash.empty() ||
      st.providerVersion.empty() || st.status.empty()) {
    return base::Error();
  }
  if (st.attemptedAt.IsZero()) st.attemptedAt = now;
  if (st.attempts < 0) st.attempts = 0;
  sql::Arg next;
  if (st.nextAttemptAt) next = sql::Arg(base::FormatNineTime(st.nextAttemptAt->UTC()));

  auto res = tx.Exec(
      ctx,
      "INSERT INTO enrich_provider_state(entity_id, provider, input_hash, provider_version, "
      "status, capabilities, result_payload_id, attempted_at, next_attempt_at, attempts, "
      "last_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(entity_id, provider) DO UPDATE SET input_hash = excluded.input_hash, "
      "provider_version = excluded.provider_version, status = excluded.status, "
      "capabilities = excluded.capabilities, result_payload_id = excluded.result_payload_id, "
      "attempted_at = excluded.attempted_at, next_attempt_at = excluded.next_attempt_at, "
      "attempts = excluded.attempts, last_error = excluded.last_error",
      {st.entityId, st.provider, st.inputHash, st.providerVersion, st.status, st.capabilities,
       nullWhenBlank(st.resultPayloadId, true), base::FormatNineTime(st.attemptedAt.UTC()),
       std::move(next), st.attempts, nullWhenBlank(st.lastError, false)});
  return res ? base::Error() : res.error();
}

base::Error EnrichQueues::PutProviderEnrichState(const base::Context& ctx,
                                                 graph::ProviderEnrichState st) {
  const base::Time now = store_.fileQueues().queueNow();
  WriterHold hold = store_.HoldWriter();
  return putProviderEnrichStateTx(ctx, store_.DB(), std::move(st), now);
}

base::Result<std::optional<StoredProviderResult>> EnrichQueues::providerResultPayloadTx(
    const base::Context& ctx, sql::Executor& db, std::string_view payloadId) {
  return readPayload(ctx, db,
                     "SELECT body_zstd, COALESCE(parser_version, ''), fetched_at "
                     "FROM raw_payloads WHERE id = ? AND method = 'ENRICH'",
                     {base::TrimSpace(payloadId)}, false);
}

base::Result<std::optional<StoredProviderResult>> EnrichQueues::ProviderResultPayload(
    const base::Context& ctx, std::string_view payloadId) {
  return providerResultPayloadTx(ctx, store_.readDB(), payloadId);
}

base::Result<std::optional<StoredProviderResult>> EnrichQueues::latestProviderResultPayloadTx(
    const base::Context& ctx, sql::Executor& db, std::string_view entityId,
    std::string_view provider) {
  const std::string key = providerKey(provider);
  return readPayload(ctx, db,
                     "SELECT rp.id, rp.body_zstd, COALESCE(rp.parser_version, ''), rp.fetched_at "
                     "FROM observations o JOIN provenance pv ON pv.id = o.provenance_id "
                     "JOIN raw_payloads rp ON rp.id = pv.payload_id "
                     "WHERE o.subject_type = 'entity' AND o.subject_id = ? "
                     "AND o.namespace = 'enrichment' AND o.key = ? AND o.source = ? "
                     "AND pv.source_kind = 'provider_result' AND rp.method = 'ENRICH' "
                     "ORDER BY o.created_at DESC LIMIT 1",
                     {base::TrimSpace(entityId), key + ".result", key}, true);
}

base::Result<std::optional<StoredProviderResult>> EnrichQueues::LatestProviderResultPayload(
    const base::Context& ctx, std::string_view entityId, std::string_view provider) {
  return latestProviderResultPayloadTx(ctx, store_.readDB(), entityId, provider);
}

base::Result<ProviderMisses> EnrichQueues::forgetProviderMissesTx(
    const base::Context& ctx, sql::Executor& tx, const std::vector<std::string>& providers,
    int64_t limit, std::string_view now) {
  if (limit < 1) limit = 500;
  ProviderMisses out;
  if (providers.empty()) return out;
  std::string in;
  sql::Args args;
  for (const std::string& p : providers) {
    in += in.empty() ? "?" : ",?";
    args.emplace_back(providerKey(p));
  }
  args.emplace_back(limit);
  // No order: the status prefix of the retry index finds the misses, and
  // the caller asks again until a call forgets fewer than its limit.
  std::vector<std::pair<std::string, std::string>> rows;
  base::Error err = tx.Query(ctx,
                             "SELECT entity_id, provider FROM enrich_provider_state "
                             "WHERE status = 'not_found' AND provider IN (" +
                                 in + ") LIMIT ?",
                             args, [&](const sql::Row& r) {
                               rows.emplace_back(r.Text(0), r.Text(1));
                               return base::Error();
                             });
  if (err) return err;
  std::set<std::string> seen;
  for (const auto& [entity, provider] : rows) {
    auto res =
        tx.Exec(ctx, "DELETE FROM enrich_provider_state WHERE entity_id = ? AND provider = ?",
                {entity, provider});
    if (!res) return res.error();
    if (seen.insert(entity).second) out.entities.push_back(entity);
  }
  // A completed job runs again, not forced: the queue's own enqueue keeps
  // a completed job completed unless forced, and forcing would skip every
  // other provider's cache too.
  for (const std::string& entity : out.entities) {
    auto res = tx.Exec(ctx,
                       "UPDATE enrich_queue SET status = 'pending', force = 0, respect_window = 0, "
                       "rerun_requested = 0, attempts = 0, last_error = NULL, locked_at = NULL, "
                       "updated_at = ? WHERE entity_id = ? AND status = 'completed'",
                       {std::string(now), entity});
    if (!res) return res.error();
  }
  if (base::Error qerr = enqueueEnrichJobsTx(ctx, tx, out.entities, /*force=*/false,
                                             /*respectWindow=*/false, now)) {
    return qerr;
  }
  out.rows = static_cast<int64_t>(rows.size());
  return out;
}

namespace {

std::string referenceIndexKey(std::string_view name) {
  return "dataset_index:" + std::string(name);
}

}  // namespace

base::Result<std::string> EnrichQueues::SeenReferenceIndex(const base::Context& ctx,
                                                           std::string_view name) {
  std::string seen;
  base::Error err = store_.readDB().QueryRow(ctx, "SELECT value FROM meta WHERE key = ?",
                                             {referenceIndexKey(name)}, [&](const sql::Row& r) {
                                               seen = r.Text(0);
                                               return base::Error();
                                             });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return seen;
}

base::Error EnrichQueues::setSeenReferenceIndexTx(const base::Context& ctx, sql::Executor& tx,
                                                  std::string_view name, std::string_view buildId) {
  auto res = tx.Exec(ctx, "INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)",
                     {referenceIndexKey(name), std::string(buildId)});
  return res ? base::Error() : res.error();
}

}  // namespace orvane::graph
