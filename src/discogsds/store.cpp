/*
 * Turns a complete set of four dump files into an installed SQLite index and puts a store object
 * in front of it. Both refresh paths end in buildFromFiles, which hands RefIndex a spec made of
 * the schema SQL and a callback that fills the tables. They differ in where the set comes from:
 * the origin with a local fallback, or the dump folder alone. Errors travel up as values, so the
 * line that reports a built index is logged only after Build succeeds.
 */
#include "discogsds/store.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "discogsds/dumps.h"
#include "discogsds/ingest.h"
#include "discogsds/schema.h"
#include "dumpingest/origin.h"

namespace orvane::discogsds {

dumpingest::IndexSpec discogsIndexSpec() {
  dumpingest::IndexSpec spec;
  spec.logPrefix = "discogsds: ";
  spec.currentSchema = std::string(kSchemaVersion);
  // buildFromFiles writes this key through extraMeta, so the two spellings must stay alike.
  spec.extraMetaKeys = {"source_version"};
  return spec;
}

base::Error CheckOrigin(std::string_view origin) {
  return dumpingest::CheckDumpOrigin("discogsds: dump origin", origin);
}

base::Error buildFromFiles(const base::Context& ctx, dumpingest::RefIndex& index,
                           std::string_view date, const std::map<std::string, std::string>& files,
                           const IngestOptions& opts, bool force) {
  const auto start = std::chrono::steady_clock::now();
  dumpingest::BuildSpec spec;
  spec.createTablesSQL = std::string(kCreateTablesSQL);
  spec.createIndexesSQL = std::string(kCreateIndexesSQL);
  spec.extraMeta = {{"source_version", std::string(date)}};
  for (std::string_view table : kCountedTables) spec.countedTables.emplace_back(table);
  spec.mainTable = "releases";
  spec.force = force;
  // The callback refers to this call's parameters and must not outlive it.
  spec.ingest = [&](const base::Context& bctx, base::sqlite::Conn& db) {
    for (const DumpKind& kind : kDumpKinds) {
      auto file = files.find(std::string(kind.name));
      if (file == files.end()) return base::errorf("{}: no dump file", kind.name);
      if (base::Error err = ingestXML(bctx, db, file->second, kind, opts)) {
        // The kind goes in front and the cause stays wrapped, so base::Is still finds
        // kErrTokenTooLong beneath "releases: ...".
        return base::wrapf(err, "{}: {}", kind.name, err.message());
      }
    }
    return base::Error();
  };
  if (base::Error err = index.Build(ctx, spec)) return err;
  const auto took =
      std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  base::Logf("discogsds: index built from dump {} in {}", date, base::FormatDuration(took));
  return base::Error();
}

Store::Store(std::string indexPath, std::string dumpDir, StoreOptions opts)
    : opts_(std::move(opts)),
      dumpDir_(std::move(dumpDir)),
      index_(std::move(indexPath), discogsIndexSpec()) {}

// A destructor can't return the error, so it is dropped here; callers who want it call Close
// first.
Store::~Store() { (void)Close(); }

std::unique_ptr<Store> Store::Open(std::string indexPath, std::string dumpDir, StoreOptions opts) {
  return std::unique_ptr<Store>(
      new Store(std::move(indexPath), std::move(dumpDir), std::move(opts)));
}

base::Error Store::Close() { return index_.Close(); }

bool Store::Ready() { return index_.Ready(); }

dumpingest::Status Store::Status() { return index_.GetStatus(); }

base::Error Store::Refresh(const base::Context& ctx) {
  if (base::Error err = CheckOrigin(opts_.origin)) return err;
  // Remote holds a bare pointer, so this local shared_ptr keeps the client alive until refreshSet
  // returns.
  std::shared_ptr<httpclient::Client> client = opts_.client;
  if (!client) client = std::make_shared<httpclient::Client>(downloadClientOptions());
  const Remote remote{rootAddress(opts_.origin), client.get()};
  auto set = refreshSet(ctx, remote, dumpDir_, currentYearUTC());
  if (!set) return set.error();
  // After a failed download the set can be an older local one, so the date recorded comes from the
  // set itself.
  return buildFromFiles(ctx, index_, set->date, set->files,
                        IngestOptions{.workers = opts_.workers}, opts_.force);
}

base::Error Store::RefreshFromLocal(const base::Context& ctx) {
  auto set = newestLocalSet(dumpDir_);
  if (!set) {
    return base::Error::Wrapped(
        dumpingest::kErrNoDumpFiles,
        fmt::format(
            "discogs: no complete local dump set in {}; the Discogs dump files read from there: "
            "discogs_<yyyymmdd>_artists.xml.gz, discogs_<yyyymmdd>_labels.xml.gz, "
            "discogs_<yyyymmdd>_masters.xml.gz and discogs_<yyyymmdd>_releases.xml.gz, all four "
            "of one date",
            dumpDir_));
  }
  return buildFromFiles(ctx, index_, set->date, set->files,
                        IngestOptions{.workers = opts_.workers}, opts_.force);
}

}  // namespace orvane::discogsds
