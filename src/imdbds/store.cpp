/*
 * Fills a SQLite index from gzip-compressed dump files without unpacking them to disk. Refresh
 * picks a source for each file, then hands index_.Build a callback that runs batchInsert on one
 * file after another. The bytes pass through a GunzipReader and a LineReader to the file's ingest
 * function, which stores rows through a prepared insert. An error at any stage is passed back up
 * the chain and stops the reading. Opening, status and closing are left to index_.
 */
#include "imdbds/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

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
// Rows per transaction: 12000 stored rows commit at 5000 and 10000, and the last 2000 with the
// commit that follows the stream.
constexpr int64_t kBatchRows = 5000;

dumpingest::IndexSpec indexSpec() {
  dumpingest::IndexSpec spec;
  spec.logPrefix = "imdbds: ";
  spec.currentSchema = std::string(kSchemaVersion);
  return spec;
}

// Where one file comes from: a local path, else the origin through client
// (null: the file is not read at all).
struct Source {
  std::string path;
  httpclient::Client* client = nullptr;
  std::string origin;
};

// stat follows symbolic links, so a link to a regular file counts. A folder or a path that cannot
// be examined reads as absent, and Refresh moves on to the next source.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the gzip file at path through gz.
base::Error readLocal(const base::Context& ctx, const std::string& path, base::GunzipReader& gz) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errorf("open {}: {}", path, std::strerror(errno));
  std::vector<char> buf(size_t{1} << 20);
  base::Error err;
  for (;;) {
    // Looked at before each read, so a cancelled build stops after at most one more buffer of 1
    // MiB.
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::errorf("read {}: {}", path, std::strerror(errno));
      break;
    }
    // The end of the file leaves err empty even when the gzip data is cut short; the caller learns
    // that from gz.Close().
    if (n == 0) break;
    if ((err = gz.Write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  ::close(fd);
  return err;
}

// Reads one file, from the folder or the origin, and hands its data lines,
// split into fields, to row.
base::Error stream(const base::Context& ctx, const Source& src, std::string_view file,
                   const LineReader::RowFn& row) {
  // Declared before gz, whose callback holds a reference to it.
  LineReader lines(ctx, file, row);
  base::GunzipReader gz([&](std::string_view text) { return lines.Write(text); });
  if (!src.path.empty()) {
    if (base::Error err = readLocal(ctx, src.path, gz)) {
      return base::wrapf(err, "{}: {}", file, err.message());
    }
    // The decompressor is closed before the line reader it feeds, so lines is told of the end only
    // once the text is known to be complete.
    if (base::Error err = gz.Close()) return base::wrapf(err, "{}: {}", file, err.message());
    if (base::Error err = lines.Close()) return base::wrapf(err, "{}: {}", file, err.message());
    return base::Error();
  }
  // Not null here: the build callback skips a source that has neither path nor client.
  httpclient::Client& client = *src.client;
  const std::string& origin = src.origin;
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
  // Goes before the test of res because refused already names the file, which the next line would
  // put in front once more.
  if (refused) return refused;
  if (!res) return base::wrapf(res.error(), "{}: {}", file, res.error().message());
  if (base::Error err = gz.Close()) return base::wrapf(err, "{}: {}", file, err.message());
  if (base::Error err = lines.Close()) return base::wrapf(err, "{}: {}", file, err.message());
  return base::Error();
}

// Streams one file into the build database through its ingest function,
// committing every kBatchRows stored rows.
base::Error batchInsert(const base::Context& ctx, sq::Conn& db, const Source& src,
                        const DumpFile& dump) {
  auto stmt = sq::Stmt::Prepare(db, dump.insertSQL);
  if (!stmt) return stmt.error();
  if (auto begun = db.Exec(ctx, "BEGIN"); !begun) return begun.error();
  int64_t count = 0;
  base::Error batchErr;
  // The ingest function calls this once per row and gets no result back, so a failure is kept in
  // batchErr for the row callback below to return.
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
    // At 4999 rows this returns; at 5000 the batch is committed and a new one begun, so the next
    // row finds an open transaction.
    if (++count % kBatchRows != 0) return;
    if (auto done = db.Exec(ctx, "COMMIT"); !done) {
      batchErr = done.error();
    } else if (auto begun = db.Exec(ctx, "BEGIN"); !begun) {
      batchErr = begun.error();
    }
  };
  base::Error err = stream(ctx, src, dump.name, [&](Fields fields) {
    dump.ingest(fields, insert);
    return batchErr;
  });
  if (err) {
    // The background context lets the rollback run even when ctx was cancelled. A failed BEGIN
    // after a good COMMIT leaves no transaction, hence the question first.
    if (db.InTransaction()) (void)db.Exec(base::Context::Background(), "ROLLBACK");
    // A batch that could not be stored stopped the stream: its error, not
    // the stream's wrapping of it.
    return batchErr ? batchErr : err;
  }
  // Stores the last, partly filled batch.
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

// The constructor is private, out of reach of std::make_unique.
std::unique_ptr<Store> Store::Open(std::string path, StoreOptions opts) {
  return std::unique_ptr<Store>(new Store(std::move(path), std::move(opts)));
}

base::Error Store::Close() { return index_.Close(); }

bool Store::Ready() { return index_.Ready(); }

dumpingest::Status Store::Status() { return index_.GetStatus(); }

std::string dumpFilesText() {
  std::string out = std::string(kRequiredFile) + " (required)";
  for (const DumpFile& dump : kDumpFiles) {
    if (dump.name != kRequiredFile) out += ", " + std::string(dump.name);
  }
  return out;
}

base::Error Store::Refresh(const base::Context& ctx) {
  std::string origin = opts_.origin;
  while (origin.ends_with("/")) origin.pop_back();
  // The sources hold plain pointers to this client, so it has to stay alive until Build returns.
  std::shared_ptr<httpclient::Client> client;
  if (opts_.download) {
    // Checked only when downloads are allowed; a folder-only refresh ignores the origin.
    if (base::Error err = CheckOrigin(origin)) return err;
    client = opts_.client;
    if (!client) client = std::make_shared<httpclient::Client>(downloadClientOptions());
  }

  // Each file's source, chosen before the build starts.
  std::vector<Source> sources;
  // A local file wins over a download. An optional file with neither still gets an entry, which
  // keeps sources[i] paired with kDumpFiles[i].
  for (const DumpFile& dump : kDumpFiles) {
    Source src;
    const std::string local =
        opts_.dumpDir.empty() ? std::string() : opts_.dumpDir + "/" + std::string(dump.name);
    if (!local.empty() && isRegularFile(local)) {
      src.path = local;
    } else if (client) {
      src.client = client.get();
      src.origin = origin;
    } else if (dump.name == kRequiredFile) {
      return base::Error::Wrapped(
          dumpingest::kErrNoDumpFiles,
          fmt::format("imdb: no {} in {}; the IMDb dataset files read from there: {}",
                      kRequiredFile, opts_.dumpDir.empty() ? "(no folder)" : opts_.dumpDir,
                      dumpFilesText()));
    }
    sources.push_back(std::move(src));
  }

  dumpingest::BuildSpec spec;
  spec.createTablesSQL = std::string(kCreateTablesSQL);
  spec.createIndexesSQL = std::string(kCreateIndexesSQL);
  for (std::string_view table : kCountedTables) spec.countedTables.emplace_back(table);
  spec.mainTable = "titles";
  spec.force = opts_.force;
  spec.ingest = [&](const base::Context& bctx, sq::Conn& db) {
    for (size_t i = 0; i < std::size(kDumpFiles); ++i) {
      const DumpFile& dump = kDumpFiles[i];
      // Only optional files get here, since a missing required one has already ended Refresh.
      if (sources[i].path.empty() && sources[i].client == nullptr) {
        base::Logf("imdbds: {} not in {} — its table stays empty", dump.name, opts_.dumpDir);
        continue;
      }
      if (!sources[i].path.empty()) base::Logf("imdbds: reading {}", sources[i].path);
      // A stream error reads "title.ratings: title.ratings.tsv.gz: http 404", a database error
      // just "title.basics: disk gone".
      if (base::Error err = batchInsert(bctx, db, sources[i], dump)) {
        return base::wrapf(err, "{}: {}", dump.errorPrefix, err.message());
      }
    }
    return base::Error();
  };
  return index_.Build(ctx, spec);
}

}  // namespace orvane::imdbds
