#include "imdbds/store.h"

#include <utility>

#include "base/gzip.h"
#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "dumpingest/origin.h"
#include "imdbds/ingest.h"
#include "imdbds/schema.h"

namespace orvane::imdbds {

namespace sq = base::sqlite;

namespace {

constexpr std::string_view kUserAgent = "Orvane/1.0 (personal media server; weekly refresh)";
constexpr int64_t kBatchRows = 5000;

dumpingest::IndexSpec indexSpec() {
  dumpingest::IndexSpec spec;
  spec.logPrefix = "imdbds: ";
  spec.currentSchema = std::string(kSchemaVersion);
  return spec;
}

// Downloads one file and hands its data lines, split into fields, to row.
base::Error stream(const base::Context& ctx, httpclient::Client& client, const std::string& origin,
                   std::string_view file, const LineReader::RowFn& row) {
  LineReader lines(ctx, file, row);
  base::GunzipReader gz([&](std::string_view text) { return lines.Write(text); });
  httpclient::Request req;
  req.url = origin + "/" + std::string(file);
  req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  base::Error refused;
  auto check = [&](const httpclient::ResponseHead& head) {
    if (head.status != 200) refused = base::errorf("{}: http {}", file, head.status);
    return refused;
  };
  auto res = client.Do(
      ctx, req, [&](std::string_view chunk) { return gz.Write(chunk); }, check);
  if (refused) return refused;
  if (!res) return base::wrapf(res.error(), "{}: {}", file, res.error().message());
  if (base::Error err = gz.Close()) return base::wrapf(err, "{}: {}", file, err.message());
  if (base::Error err = lines.Close()) return base::wrapf(err, "{}: {}", file, err.message());
  return base::Error();
}

// Streams one file into the build database through its ingest function,
// committing every kBatchRows stored rows.
base::Error batchInsert(const base::Context& ctx, sq::Conn& db, httpclient::Client& client,
                        const std::string& origin, const DumpFile& dump) {
  auto stmt = sq::Stmt::Prepare(db, dump.insertSQL);
  if (!stmt) return stmt.error();
  if (auto begun = db.Exec(ctx, "BEGIN"); !begun) return begun.error();
  int64_t count = 0;
  base::Error batchErr;
  InsertFn insert = [&](std::span<const Value> values) {
    if (batchErr) return;  // no row after a batch that could not be stored
    int i = 1;
    for (const Value& v : values) {
      switch (v.kind) {
        case Value::Kind::Text:
          stmt->BindText(i, v.text);
          break;
        case Value::Kind::Int:
          stmt->BindInt(i, v.i);
          break;
        case Value::Kind::Real:
          stmt->BindDouble(i, v.d);
          break;
      }
      ++i;
    }
    // OR IGNORE absorbs the constraint conflicts, so a failure here is the
    // database's own (disk full, I/O): it ends the build.
    if (auto done = stmt->Exec(); !done) {
      batchErr = done.error();
      return;
    }
    if (++count % kBatchRows != 0) return;
    if (auto done = db.Exec(ctx, "COMMIT"); !done) {
      batchErr = done.error();
    } else if (auto begun = db.Exec(ctx, "BEGIN"); !begun) {
      batchErr = begun.error();
    }
  };
  base::Error err = stream(ctx, client, origin, dump.name, [&](Fields fields) {
    dump.ingest(fields, insert);
    return batchErr;
  });
  if (err) {
    if (db.InTransaction()) (void)db.Exec(base::Context::Background(), "ROLLBACK");
    // A batch that could not be stored stopped the stream: its error, not
    // the stream's wrapping of it.
    return batchErr ? batchErr : err;
  }
  if (auto done = db.Exec(ctx, "COMMIT"); !done) return done.error();
  base::Logf("imdbds: {} — ingested {} rows", dump.name, count);
  return base::Error();
}

}  // namespace

httpclient::Options downloadClientOptions() {
  return dumpingest::DownloadClientOptions(std::chrono::minutes(30), std::string(kUserAgent));
}

base::Error CheckOrigin(std::string_view origin) {
  return dumpingest::CheckDumpOrigin("imdbds: dataset origin", origin);
}

Store::Store(std::string path, StoreOptions opts)
    : opts_(std::move(opts)), index_(std::move(path), indexSpec()) {}

Store::~Store() { (void)Close(); }

std::unique_ptr<Store> Store::Open(std::string path, StoreOptions opts) {
  return std::unique_ptr<Store>(new Store(std::move(path), std::move(opts)));
}

base::Error Store::Close() { return index_.Close(); }

bool Store::Ready() { return index_.Ready(); }

dumpingest::Status Store::Status() { return index_.GetStatus(); }

base::Error Store::Refresh(const base::Context& ctx) {
  std::string origin = opts_.origin;
  while (origin.ends_with("/")) origin.pop_back();
  if (base::Error err = CheckOrigin(origin)) return err;
  std::shared_ptr<httpclient::Client> client = opts_.client;
  if (!client) client = std::make_shared<httpclient::Client>(downloadClientOptions());

  dumpingest::BuildSpec spec;
  spec.createTablesSQL = std::string(kCreateTablesSQL);
  spec.createIndexesSQL = std::string(kCreateIndexesSQL);
  for (std::string_view table : kCountedTables) spec.countedTables.emplace_back(table);
  spec.ingest = [&](const base::Context& bctx, sq::Conn& db) {
    for (const DumpFile& dump : kDumpFiles) {
      if (base::Error err = batchInsert(bctx, db, *client, origin, dump)) {
        return base::wrapf(err, "{}: {}", dump.errorPrefix, err.message());
      }
    }
    return base::Error();
  };
  return index_.Build(ctx, spec);
}

}  // namespace orvane::imdbds
