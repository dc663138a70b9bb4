// Opening the catalogue store: the writer pool, the facets, the migration,
// the read-only pool and its warming. The store's close is store.cpp.
#include "graph/store.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "graph/queues/file_queues.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/catalog/catalog.h"
#include "graph/artwork/artworks.h"
#include "graph/libraries/libraries.h"
#include "graph/browse/browse_index.h"
#include "graph/reads/entity_reads.h"
#include "graph/reports/reports.h"
#include "graph/settings/settings.h"
#include "graph/scan/scan_writers.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/file_probes.h"
#include "graph/household/household.h"
#include "graph/playstate/play_events.h"
#include "graph/playstate/playstate.h"
#include "graph/playstate/daily_mixes.h"
#include "graph/playstate/taste_vectors.h"
#include "graph/collections/collections.h"
#include "graph/secrets/secrets.h"
#include "graph/search/search_index.h"
#include "graph/music/music.h"
#include "graph/vectors/vectors.h"
#include "graph/genres/genre_pages.h"
#include "graph/migration/migration_apply.h"
#include "graph/migration/migration_staging.h"
#include "graph/query_counter.h"
#include "graph/wal_checkpointer.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

// busy_timeout comes first so the pragmas after it already wait on a
// locked file instead of failing.
//
// Every writer connection has a page cache of its own, so the pool's share
// of memory is kPoolLimit times cache_size once the caches fill, as they do
// over an import of a large library: 16 MiB each (64 MiB in all) keeps the
// hot index pages of an import, and the operating system's file cache
// serves the rest. No memory map: a map follows the growing file by
// unmapping and faulting it in again, which cost an import more than the
// reads it saves, and each connection would map the file apart, every page
// it touched counting again in the process's resident memory. No automatic
// checkpoint: it would run inside the commit that crossed its mark, with
// that writer holding the writer lock through the checkpoint's syncs; the
// store's checkpointer (wal_checkpointer.h) copies the log instead, on its
// own connection and thread. Temporary data (statement journals, sorts, the
// transient tables of set statements) stays in memory: a statement journal
// in a temporary file was written and rewritten for every statement of a
// long write transaction, many times the bytes the catalogue itself grew by.
const std::vector<std::string>& writerPragmas() {
  static const std::vector<std::string> pragmas = {
      "PRAGMA busy_timeout=30000",   "PRAGMA journal_mode=WAL",   "PRAGMA foreign_keys=ON",
      "PRAGMA synchronous=NORMAL",   "PRAGMA mmap_size=0",        "PRAGMA cache_size=-16384",
      "PRAGMA wal_autocheckpoint=0", "PRAGMA temp_store=MEMORY",
  };
  return pragmas;
}

// The checkpointer's connection: it only checkpoints; the busy timeout
// bounds how long the close's truncation waits for readers of older pages
// (a restart under the writer lock never waits).
const std::vector<std::string>& checkpointerPragmas() {
  static const std::vector<std::string> pragmas = {"PRAGMA busy_timeout=1000"};
  return pragmas;
}

const std::vector<std::string>& readerPragmas() {
  static const std::vector<std::string> pragmas = {"PRAGMA busy_timeout=30000",
                                                   "PRAGMA query_only=1"};
  return pragmas;
}

// The SQL functions of every store connection.
std::vector<sql::TextFunction> storeFunctions() {
  return {{std::string(kSearchLowerFunction),
           [](std::string_view text) { return textnorm::SearchFold(text); }}};
}

constexpr int kPoolLimit = 4;
// Read-only connections: requests read at once on every I/O thread, and
// more while handlers that run long are handed off; WAL readers never wait
// for one another. Each holds its own parsed copy of the schema (some
// 3 MiB) and a page cache, so once a burst is over only kReaderIdleLimit
// stay open, and only those are opened ahead at start.
constexpr int kReaderPoolLimit = 16;
constexpr int kReaderIdleLimit = 8;

// The path part of a SQLite URI file name: every byte outside the unreserved
// set and "/" is percent-escaped, so "?", "#" and "%" in a file name stay
// part of the name.
std::string escapeURIPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

base::Result<std::unique_ptr<sql::Pool>> openReadOnlyPool(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return base::Error::New(ec.message());
  sql::PoolOptions opts;
  opts.conn.filename = "file://" + escapeURIPath(abs.lexically_normal().string()) + "?mode=ro";
  opts.conn.uri = true;
  opts.conn.readOnly = true;
  opts.conn.pragmas = readerPragmas();
  opts.conn.functions = storeFunctions();
  opts.conn.ftsPrefixCountsFunction = std::string(kSearchPrefixCountsFunction);
  opts.maxOpen = kReaderPoolLimit;
  opts.maxIdle = kReaderIdleLimit;
  opts.onStatement = incrementQueryCount;
  auto pool = sql::Pool::Create(std::move(opts));
  if (base::Error err = pool->Ping(base::Context::Background())) {
    (void)pool->Close();
    return err;
  }
  return pool;
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::Error::New("graph.Open: empty database path");
  const bool memory = path == ":memory:";

  sql::PoolOptions opts;
  opts.conn.filename = std::string(path);
  opts.conn.uri = path.starts_with("file:");
  opts.conn.pragmas = writerPragmas();
  opts.conn.functions = storeFunctions();
  opts.conn.ftsPrefixCountsFunction = std::string(kSearchPrefixCountsFunction);
  // All users of ":memory:" must share its one connection: the database
  // lives as long as that connection.
  opts.maxOpen = memory ? 1 : kPoolLimit;
  opts.maxIdle = memory ? 1 : kPoolLimit;
  opts.onStatement = incrementQueryCount;

  std::unique_ptr<Store> s(new Store());
  opts.conn.onCommit = [generation = s->writeGeneration_] {
    generation->fetch_add(1, std::memory_order_acq_rel);
  };
  // Every write's storage fault shows in the store's health.
  opts.conn.onFailure = [health = s->storageHealth_](const base::Error& err) {
    health->NoteWriteFailure(err);
  };
  // A database in memory has no log to checkpoint.
  const bool file = !memory && path.find("mode=memory") == std::string_view::npos;
  if (file) {
    WalCheckpointerOptions co;
    co.conn.filename = opts.conn.filename;
    co.conn.uri = opts.conn.uri;
    co.conn.pragmas = checkpointerPragmas();
    co.holdWriter = [store = s.get()] { return store->HoldWriter(); };
    s->checkpointer_ = std::make_shared<WalCheckpointer>(std::move(co));
    opts.conn.onWalCommit = [checkpointer = s->checkpointer_,
                             health = s->storageHealth_](int pages) {
      health->NoteWritten();
      checkpointer->Committed(pages);
    };
  }
  s->fileQueues_ = std::make_unique<FileQueues>(*s);
  s->enrichQueues_ = std::make_unique<EnrichQueues>(*s);
  // The queue statistics show the online queue by stage.
  s->fileQueues_->SetOnlineQueueProgress([queues = s->enrichQueues_.get()](
                                             const base::Context& ctx) {
    return queues->OnlineEnrichQueueProgress(ctx);
  });
  s->catalog_ = std::make_unique<Catalog>(*s);
  s->artworks_ = std::make_unique<Artworks>(*s);
  s->libraries_ = std::make_unique<Libraries>(*s);
  s->browse_ = std::make_unique<BrowseIndex>(*s);
  s->reads_ = std::make_unique<EntityReads>(*s);
  s->reports_ = std::make_unique<Reports>(*s);
  s->settings_ = std::make_unique<Settings>(*s);
  s->scanWriters_ = std::make_unique<ScanWriters>(*s);
  s->evidence_ = std::make_unique<Evidence>(*s);
  s->fileProbes_ = std::make_unique<FileProbes>(*s);
  s->household_ = std::make_unique<Household>(*s);
  s->playState_ = std::make_unique<PlayState>(*s);
  s->playEvents_ = std::make_unique<PlayEvents>(*s);
  s->tasteVectors_ = std::make_unique<TasteVectors>(*s);
  s->dailyMixes_ = std::make_unique<DailyMixes>(*s);
  s->collections_ = std::make_unique<Collections>(*s);
  s->secrets_ = std::make_unique<Secrets>(*s);
  s->search_ = std::make_unique<SearchIndex>(*s);
  s->music_ = std::make_unique<Music>(*s);
  s->vectors_ = std::make_unique<Vectors>(*s);
  s->genrePages_ = std::make_unique<GenrePages>(*s);
  s->migrationStaging_ = std::make_unique<MigrationStaging>(*s);
  s->migrationApply_ = std::make_unique<MigrationApply>(*s);
  s->db_ = sql::Pool::Create(std::move(opts));
  auto bg = base::WithCancel(base::Context::Background());
  s->backgroundCtx_ = bg.ctx;
  s->backgroundCancel_ = bg.cancel;

  if (base::Error err = s->migrate()) {
    s->backgroundCancel_();
    if (s->checkpointer_) {
      s->checkpointer_->Stop();
      s->checkpointer_.reset();  // nothing to truncate in a file that failed to migrate
    }
    (void)s->db_->Close();
    return base::wrap(err, "migrate");
  }

  if (file) {
    // Without the read-only pool, reads simply use the writer pool.
    if (auto ro = openReadOnlyPool(path)) s->rodb_ = std::move(*ro);
  }

  s->browse_->startHydrateIndexBackfill();
  return s;
}

Store::Store() = default;
Store::~Store() { (void)Close(); }

void Store::WarmReaders() {
  if (!rodb_) return;
  (void)startBackgroundTask([pool = rodb_.get()](const base::Context& ctx) {
    std::vector<sql::PooledConn> held;
    while (!ctx.Done() && static_cast<int>(held.size()) < kReaderIdleLimit) {
      auto conn = pool->Acquire(ctx);
      if (!conn) return;  // the first statement that needs one reports it
      (void)conn->Query(ctx, "SELECT 1 FROM sqlite_master LIMIT 1", {},
                        [](const sql::Row&) { return base::Error(); });
      held.push_back(std::move(*conn));
    }
  });
}

}  // namespace orvane::graph
