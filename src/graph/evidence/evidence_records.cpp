// The single evidence writes (stored responses, provenance, observations,
// lyrics, enrichment verdicts), the row rules they share with the evidence
// batch, and the column helpers every evidence write uses.
#include <cassert>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "graph/evidence/evidence.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// True for empty text and for text of white space alone. Code that must keep such text as given
// tests empty() instead.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The given id trimmed, else a new one.
std::string idOrNew(std::string_view id) {
  std::string_view trimmed = base::TrimSpace(id);
  return trimmed.empty() ? newID() : std::string(trimmed);
}

// A missing time is stored as NULL, and a present one as text in the same format as the other
// times written here.
sql::Arg optionalTime(const std::optional<base::Time>& t) {
  if (!t) return sql::Arg();
  return sql::Arg(base::FormatNineTime(*t));
}

}  // namespace

// Turns blank text into NULL, so a reader finds one form of "not given". Other text is stored as
// it stands, not trimmed: " a " keeps its spaces.
sql::Arg nullString(std::string_view text) {
  if (blank(text)) return sql::Arg();
  return sql::Arg(text);
}

// Zero counts as not given and becomes NULL. Use nullableFloatPtr for a value where a real zero
// must be told apart from a missing one.
sql::Arg nullableFloat(double v) {
  if (v == 0) return sql::Arg();
  return sql::Arg(v);
}

// Only a missing value becomes NULL. A present zero is stored as zero.
sql::Arg nullableFloatPtr(const std::optional<double>& v) {
  if (!v) return sql::Arg();
  return sql::Arg(*v);
}

// Gives NULL for an empty value and an error for text that does not parse. The parsed form serves
// only as a check: what is stored is the given text without its outer white space, not a rewritten
// version of it.
base::Result<sql::Arg> jsonDB(const base::RawJson& value) {
  if (value.empty()) return sql::Arg();
  std::string_view text = base::TrimSpace(value.text);
  // Stored text must read back as JSON: a value that does not parse is
  // refused here rather than found broken by a reader later.
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.error();
  return sql::Arg(text);
}

// Returns the first text that is not blank, trimmed: for " " and " a " it gives "a". If all are
// blank the result is empty.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Inserts many rows with few statements. The args hold the values row after row, in the column
// order of head; head stops before VALUES, and tail follows the tuples, for instance with a
// conflict rule. Without args it runs nothing and succeeds. Rows may be spread over several
// statements, so a failure can come after earlier rows went in, and a caller that needs all or
// nothing must run this inside a transaction.
base::Error insertRowsTx(const base::Context& ctx, sql::Executor& tx, std::string_view head,
                         std::size_t columns, std::string_view tail, sql::Args args) {
  // A power of two, so that halving it passes through 16, 8, 4, 2 and 1 and any row count can be
  // made up. It also bounds the values bound at once: with 18 columns a full statement binds 576.
  constexpr std::size_t kMaxRows = 32;
  // Checked only in builds with assertions. Callers must pass whole rows, because the division
  // below rounds down and would leave out a partial last row.
  assert(columns > 0 && args.size() % columns == 0);
  std::string tuple = "(";
  for (std::size_t c = 0; c < columns; ++c) tuple += c == 0 ? "?" : ",?";
  tuple += ")";
  std::size_t left = args.size() / columns;
  auto next = args.begin();
  while (left > 0) {
    // Takes the largest power of two that fits the rows left: 45 rows go as 32, 8, 4 and 1. For a
    // given head, column count and tail this yields at most six different texts, which lets
    // prepared statements be reused.
    std::size_t rows = kMaxRows;
    while (rows > left) rows /= 2;
    std::string statement(head);
    statement += " VALUES";
    for (std::size_t r = 0; r < rows; ++r) {
      if (r > 0) statement += ",";
      statement += tuple;
    }
    statement += tail;
    const auto end = next + static_cast<std::ptrdiff_t>(rows * columns);
    // Moves the values out of args, which is a copy owned by this function. next then steps past
    // them, so no moved value is read again.
    sql::Args chunk(std::make_move_iterator(next), std::make_move_iterator(end));
    next = end;
    left -= rows;
    if (auto res = tx.Exec(ctx, statement, chunk); !res) return res.error();
  }
  return Error();
}

// Writes one provenance row and returns its id together with the error, if any. The id is set even
// when the insert fails, so callers must look at err before they use it. There is no conflict
// rule, so a row that clashes with a stored one is an error and not an update.
EvidenceWrite insertEvidenceBatchProvenance(const base::Context& ctx, sql::Executor& tx,
                                            const ProvenanceRecord& r) {
  const base::Time createdAt = r.createdAt.IsZero() ? now() : r.createdAt;
  // Emptiness, not blankness: a source of spaces is the caller's own name.
  const std::string source = r.source.empty() ? "unknown" : r.source;
  const std::string kind = r.sourceKind.empty() ? "unknown" : r.sourceKind;
  // The id is settled before the insert, which lets it be returned without reading the row back.
  EvidenceWrite out{idOrNew(r.id), Error()};
  auto res = tx.Exec(
      ctx,
      "INSERT INTO provenance(id,source,source_kind,payload_id,file_id,url,"
      "external_id,analyzer,analyzer_version,created_at,confidence,license_note) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
      {out.id, source, kind, nullString(r.payloadId), nullString(r.fileId), nullString(r.url),
       nullString(r.externalId), nullString(r.analyzer), nullString(r.analyzerVersion),
       base::FormatNineTime(createdAt), nullableFloat(r.confidence), nullString(r.licenseNote)});
  if (!res) out.err = res.error();
  return out;
}

namespace {

// Stops before VALUES so that the single insert and the insert of many rows can share it, each
// adding its own tuples.
constexpr std::string_view kObservationInsert =
    "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,num_value,"
    "text_value,json_value,unit,confidence,weight,source,provenance_id,analyzer_version,"
    "valid_from,valid_until,created_at)";
// Must agree with the column list above, with the row array in appendObservationRow and with the
// placeholders in insertEvidenceBatchObservation. A new column means changing all of them.
constexpr std::size_t kObservationColumns = 18;
// An observation is identified by subject, namespace, key, source and analyzer version. A repeat
// overwrites the other columns, but id is not among those set, so the stored row keeps its first
// id and the new one is dropped.
constexpr std::string_view kObservationUpsert =
    " ON CONFLICT(subject_type,subject_id,namespace,key,source,analyzer_version) DO UPDATE SET "
    "value_type=excluded.value_type,num_value=excluded.num_value,"
    "text_value=excluded.text_value,json_value=excluded.json_value,unit=excluded.unit,"
    "confidence=excluded.confidence,weight=excluded.weight,"
    "provenance_id=excluded.provenance_id,valid_from=excluded.valid_from,"
    "valid_until=excluded.valid_until,created_at=excluded.created_at";

// Appends the observation's row, as kObservationInsert names the columns.
Error appendObservationRow(const core::Observation& o, sql::Args& args) {
  const base::Time createdAt = o.createdAt.IsZero() ? now() : o.createdAt;
  const std::string source = o.source.empty() ? "unknown" : o.source;
  // Checked before anything is appended, so on an error args holds only whole rows from earlier
  // calls.
  auto json = jsonDB(o.jsonValue);
  if (!json) return json.error();
  // The order must follow the column list. The analyzer version is bound as given, not through
  // nullString, because it is part of the conflict key: SQLite treats NULLs in a unique index as
  // different, so a NULL there would let each repeat add a new row. The source gets a default for
  // an empty value and is likewise not NULL.
  sql::Arg row[] = {idOrNew(o.id),
                    o.subjectType,
                    o.subjectId,
                    o.namespace_,
                    o.key,
                    nullString(o.valueType),
                    nullableFloatPtr(o.numValue),
                    nullString(o.textValue),
                    std::move(*json),
                    nullString(o.unit),
                    nullableFloat(o.confidence),
                    nullableFloat(o.weight),
                    source,
                    nullString(o.provenanceId),
                    o.analyzerVersion,
                    optionalTime(o.validFrom),
                    optionalTime(o.validUntil),
                    base::FormatNineTime(createdAt)};
  // Stops the build if a value is added to or dropped from the row without the column count
  // following.
  static_assert(std::size(row) == kObservationColumns);
  args.insert(args.end(), std::make_move_iterator(std::begin(row)),
              std::make_move_iterator(std::end(row)));
  return Error();
}

}  // namespace

// Stores one observation and returns the id of the row that now holds it. After a conflict that is
// the id of the older row, not the one given in the observation, which is why it is read back
// through RETURNING.
base::Result<std::string> insertEvidenceBatchObservation(const base::Context& ctx,
                                                         sql::Executor& tx,
                                                         const core::Observation& o) {
  sql::Args args;
  if (Error err = appendObservationRow(o, args)) return err;
  std::string id;
  Error err =
      tx.QueryRow(ctx,
                  std::string(kObservationInsert) + " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)" +
                      std::string(kObservationUpsert) + " RETURNING id",
                  args, [&](const sql::Row& row) {
                    id = row.Text(0);
                    return Error();
                  });
  if (err) return err;
  return id;
}

// Stores the observations in the given order under the same conflict rule as the single insert, so
// the last of several with the same key wins. It reports no ids. All rows are built before the
// first statement runs, so a value that is not JSON fails the call before it has written anything.
Error insertEvidenceBatchObservations(const base::Context& ctx, sql::Executor& tx,
                                      const std::vector<core::Observation>& observations) {
  sql::Args args;
  args.reserve(observations.size() * kObservationColumns);
  for (const core::Observation& o : observations) {
    if (Error err = appendObservationRow(o, args)) return err;
  }
  return insertRowsTx(ctx, tx, kObservationInsert, kObservationColumns, kObservationUpsert,
                      std::move(args));
}

// Writes one lyric row. Lines that do not parse are refused before an id is chosen, so that error
// comes with an empty id, while a failed insert returns the chosen id along with its error.
EvidenceWrite insertEvidenceBatchLyric(const base::Context& ctx, sql::Executor& tx,
                                       const core::Lyric& l) {
  auto lines = jsonDB(l.linesJson);
  if (!lines) return {"", lines.error()};
  EvidenceWrite out{idOrNew(l.id), Error()};
  // A blank provider means that the lyric came from within the file itself, stored as "embedded".
  // Any other name is stored trimmed, unlike the text columns that pass through nullString.
  const std::string provider =
      blank(l.provider) ? "embedded" : std::string(base::TrimSpace(l.provider));
  auto res =
      tx.Exec(ctx,
              "INSERT INTO lyrics(id,entity_id,file_id,recording_mbid,provider,lang,"
              "is_synced,offset_ms,plain_text,lrc_text,lines_json,hash,provenance_id) "
              "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
              {out.id, nullString(l.entityId), nullString(l.fileId), nullString(l.recordingMbid),
               provider, nullString(l.lang), l.isSynced, l.offsetMs, nullString(l.plainText),
               nullString(l.lrcText), *lines, nullString(l.hash), nullString(l.provenanceId)});
  if (!res) out.err = res.error();
  return out;
}

// Picks the best lyric of an entity, or an empty optional if it has none with text. Lyrics with
// LRC text come first, then synced ones, so an unsynced lyric with LRC text beats a synced one
// with plain text only. Provider and id settle ties, which keeps the choice the same from call to
// call.
base::Result<std::optional<core::Lyric>> readEntityLyric(const base::Context& ctx,
                                                         sql::Executor& db,
                                                         std::string_view entityId) {
  // COALESCE turns the NULLs that nullString stored back into empty text. Rows where both texts
  // are blank are left out, so they can never hide a lyric that has text.
  static const std::string q =
      "SELECT id, COALESCE(file_id,''), provider, is_synced, COALESCE(offset_ms,0), "
      "COALESCE(plain_text,''), COALESCE(lrc_text,'') FROM lyrics WHERE entity_id=?1 "
      "AND (TRIM(COALESCE(plain_text,''))<>'' OR TRIM(COALESCE(lrc_text,''))<>'') "
      "ORDER BY TRIM(COALESCE(lrc_text,''))<>'' DESC, is_synced DESC, provider, id LIMIT 1";
  std::optional<core::Lyric> out;
  Error err = db.Query(ctx, q, {entityId}, [&](const sql::Row& row) {
    core::Lyric l;
    l.id = row.Text(0);
    // The caller's id is used, since the query matches on it and does not select it. Columns
    // outside the query, such as language, lines and hash, keep their defaults in the result.
    l.entityId = std::string(entityId);
    l.fileId = row.Text(1);
    l.provider = row.Text(2);
    l.isSynced = row.Int(3) != 0;
    l.offsetMs = row.Int(4);
    l.plainText = row.Text(5);
    l.lrcText = row.Text(6);
    out = std::move(l);
    return Error();
  });
  if (err) return err;
  return out;
}

// Stores a response under its source and request key. A second response with the same pair
// replaces the first in place, so the table holds the latest one and the row keeps its id.
base::Result<std::string> putRawPayloadTx(const base::Context& ctx, sql::Executor& tx,
                                          const core::RawPayload& p) {
  const std::string source = blank(p.source) ? "unknown" : p.source;
  // A blank key falls back to the redacted URL and then to the source, which is never blank at
  // this point. Responses of one source that have neither key nor URL therefore share a single
  // row.
  const std::string requestKey =
      blank(p.requestKey) ? firstNonEmpty({p.urlRedacted, source}) : p.requestKey;
  const std::string method = blank(p.method) ? "GET" : p.method;
  const base::Time fetchedAt = p.fetchedAt.IsZero() ? now() : p.fetchedAt;
  // A given size is kept. Only a zero with a body present is filled in, and then with the length
  // of the compressed body: a body of 120 bytes gives 120.
  const int64_t bytes =
      p.bytes == 0 && !p.bodyZstd.empty() ? static_cast<int64_t>(p.bodyZstd.size()) : p.bytes;
  const sql::Arg body = p.bodyZstd.empty() ? sql::Arg() : sql::Arg(sql::Blob{p.bodyZstd});
  std::string id;
  // The new id passed first is used only if the row is new. After a conflict RETURNING gives the
  // id of the row already there, which is the one other records may refer to.
  Error err = tx.QueryRow(
      ctx,
      "INSERT INTO raw_payloads(id,source,request_key,url_redacted,method,status,fetched_at,"
      "expires_at,etag,last_modified,content_type,content_encoding,sha256,bytes,body_blob_ref,"
      "body_zstd,parser_version,error,robots_status) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(source,request_key) DO UPDATE SET "
      "url_redacted=excluded.url_redacted,method=excluded.method,status=excluded.status,"
      "fetched_at=excluded.fetched_at,expires_at=excluded.expires_at,etag=excluded.etag,"
      "last_modified=excluded.last_modified,content_type=excluded.content_type,"
      "content_encoding=excluded.content_encoding,sha256=excluded.sha256,bytes=excluded.bytes,"
      "body_blob_ref=excluded.body_blob_ref,body_zstd=excluded.body_zstd,"
      "parser_version=excluded.parser_version,error=excluded.error,"
      "robots_status=excluded.robots_status "
      "RETURNING id",
      {newID(), source, requestKey, nullString(p.urlRedacted), method, p.status,
       base::FormatNineTime(fetchedAt), optionalTime(p.expiresAt), nullString(p.etag),
       nullString(p.lastModified), nullString(p.contentType), nullString(p.contentEncoding),
       nullString(p.sha256), bytes, nullString(p.bodyBlobRef), body, nullString(p.parserVersion),
       nullString(p.error), nullString(p.robotsStatus)},
      [&](const sql::Row& row) {
        id = row.Text(0);
        return Error();
      });
  if (err) return err;
  return id;
}

// Holds the writer for the whole write and runs directly on the store's database. Code that
// already works in a transaction can call putRawPayloadTx with its own executor.
base::Result<std::string> Evidence::PutRawPayload(const base::Context& ctx,
                                                  const core::RawPayload& p) {
  WriterHold hold = store_.HoldWriter();
  return putRawPayloadTx(ctx, store_.DB(), p);
}

EvidenceWrite Evidence::AddProvenance(const base::Context& ctx, const ProvenanceRecord& record) {
  WriterHold hold = store_.HoldWriter();
  return insertEvidenceBatchProvenance(ctx, store_.DB(), record);
}

// Takes the writer itself and then passes the hold on. A caller that already has one uses
// addObservationLocked.
base::Result<std::string> Evidence::AddObservation(const base::Context& ctx,
                                                   const core::Observation& obs) {
  WriterHold hold = store_.HoldWriter();
  return addObservationLocked(hold, ctx, obs);
}

// The hold is not used in the body. Asking for it makes the caller show that it has the writer, so
// this cannot be called by accident without one.
base::Result<std::string> Evidence::addObservationLocked(const WriterHold& /*hold*/,
                                                         const base::Context& ctx,
                                                         const core::Observation& obs) {
  return insertEvidenceBatchObservation(ctx, store_.DB(), obs);
}

EvidenceWrite Evidence::AddLyric(const base::Context& ctx, const core::Lyric& lyric) {
  WriterHold hold = store_.HoldWriter();
  return insertEvidenceBatchLyric(ctx, store_.DB(), lyric);
}

// Takes the writer for a single verdict. The Tx form below takes no hold of its own and leaves
// that to its caller.
base::Error Evidence::MarkEntityEnriched(const base::Context& ctx, std::string_view entityId,
                                         std::string_view source, std::string_view status,
                                         std::string_view lastError) {
  WriterHold hold = store_.HoldWriter();
  return markEntityEnrichedTx(ctx, store_.DB(), entityId, source, status, lastError);
}

// Keeps one row for each entity and source. The first verdict sets attempts to 1, and each later
// one adds 1 to the stored number whatever its status. The error is overwritten each time, so
// after two failures and a success the row has 3 attempts and, if the last error was blank, NULL
// in last_error.
base::Error Evidence::markEntityEnrichedTx(const base::Context& ctx, sql::Executor& tx,
                                           std::string_view entityId, std::string_view source,
                                           std::string_view status, std::string_view lastError) {
  auto res = tx.Exec(
      ctx,
      "INSERT INTO entity_enrich(entity_id,source,fetched_at,status,attempts,last_error) "
      "VALUES(?,?,?,?,1,?) ON CONFLICT(entity_id,source) DO UPDATE SET "
      "fetched_at=excluded.fetched_at,status=excluded.status,attempts=attempts+1,"
      "last_error=excluded.last_error",
      {entityId, source, base::FormatNineTime(now()), status, nullString(lastError)});
  return res ? Error() : res.error();
}

}  // namespace orvane::graph
