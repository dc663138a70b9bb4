// The support-bundle download: one collection at a time, bounded in time,
// handed over as a ZIP archive that no cache may keep.
#include "server/routes/support_bundle.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"
#include "supportdiag/bundle.h"
#include "supportdiag/collect.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr auto kDefaultSupportBundleTimeout = std::chrono::seconds(45);

// What the background task hands to the request: room for one result, so
// the task never blocks when the request has stopped waiting.
struct ResultBox {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;                     // guarded by mu
  bool ctxDone = false;                   // guarded by mu
  std::string archive;                    // guarded by mu
  std::optional<base::Time> generatedAt;  // guarded by mu
  base::Error err;                        // guarded by mu
};

// The catalogue's main database file, "" when it cannot be found.
std::string supportBundleDatabasePath(const base::Context& ctx, graph::Store* store) {
  if (store == nullptr) return "";
  std::string path;
  auto err =
      store->ReadDB().Query(ctx, "PRAGMA database_list", {}, [&path](const base::sqlite::Row& row) {
        if (row.Text(1) == "main") path = row.Text(2);
        return base::Error();
      });
  return err ? std::string() : path;
}

std::string bundleFileName(base::Time t) {
  auto c = t.UTC().ToCivil();
  return fmt::format("orvane-support-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z.zip", c.year, c.month,
                     c.day, c.hour, c.minute, c.second);
}

void setNoStore(ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
}

void writeBundleFailure(ResponseWriter& w, const base::Error& err) {
  if (err.Is(base::kErrDeadlineExceeded)) {
    writeErr(w, 504, "support bundle generation timed out");
  } else {
    writeErr(w, 500, "could not generate support bundle");
  }
}

}  // namespace

base::Result<SupportCollection> SupportDiagnosticsCollector::Collect(
    const base::Context& ctx, graph::Store* store, modes::Registry* registry,
    const storage::Resolver* resolver, const SupportBundleOptions& opts) {
  supportdiag::Options o;
  o.DatabasePath = opts.DatabasePath;
  o.Version = opts.Version;
  o.DatabaseDetail = opts.DatabaseDetail;
  o.RunScanner = opts.RunScanner;
  o.DetailedMusicEvidence = opts.DetailedMusicEvidence;
  o.ReconciliationPreview = opts.ReconciliationPreview;
  o.FullIntegrityCheck = opts.FullIntegrityCheck;
  o.MaxSamples = opts.MaxSamples;
  o.SessionLogDir = opts.SessionLogDir;
  if (opts.Now) o.Now = [t = *opts.Now] { return t; };
  auto collected =
      supportdiag::Collect(ctx, supportdiag::Dependencies{store, registry, resolver}, o);
  if (!collected) return collected.error();
  SupportCollection c;
  c.generatedAt = collected->report.generatedAt;
  c.collection = std::make_shared<const supportdiag::Collection>(std::move(*collected));
  return c;
}

base::Result<std::string> SupportDiagnosticsCollector::BuildZIP(const SupportCollection& c) {
  if (!c.collection) return base::Error::New("support diagnostics: no collection to archive");
  return supportdiag::BuildSupportZIP(*c.collection);
}

bool SupportBundleRoutes::beginSupportBundle(base::Duration& timeout,
                                             std::shared_ptr<SupportDiagnostics>& collector) {
  std::lock_guard<std::mutex> lock(supportBundle_.mu);
  if (supportBundle_.active) return false;
  supportBundle_.active = true;
  timeout = supportBundle_.timeout > base::Duration::zero()
                ? supportBundle_.timeout
                : std::chrono::duration_cast<base::Duration>(kDefaultSupportBundleTimeout);
  collector = supportBundle_.collector ? supportBundle_.collector
                                       : std::make_shared<SupportDiagnosticsCollector>();
  return true;
}

void SupportBundleRoutes::finishSupportBundle() {
  std::lock_guard<std::mutex> lock(supportBundle_.mu);
  supportBundle_.active = false;
}

void SupportBundleRoutes::setSupportBundleCollectorForTest(
    std::shared_ptr<SupportDiagnostics> collector, base::Duration timeout) {
  std::lock_guard<std::mutex> lock(supportBundle_.mu);
  supportBundle_.collector = std::move(collector);
  supportBundle_.timeout = timeout;
}

void SupportBundleRoutes::supportBundleDownload(ResponseWriter& w, Request& r) {
  setNoStore(w);
  if (r.method != "POST") {
    w.header().Set("Allow", "POST");
    writeErr(w, 405, "method not allowed");
    return;
  }
  if (!isConsole(r)) {
    writeErr(w, 403, "forbidden");
    return;
  }
  base::Duration timeout{};
  std::shared_ptr<SupportDiagnostics> collector;
  if (!beginSupportBundle(timeout, collector)) {
    writeErr(w, 409, "support bundle generation is already in progress");
    return;
  }

  base::CancelableContext bounded = base::WithTimeout(r.ctx, timeout);
  auto box = std::make_shared<ResultBox>();
  auto stopWatch = bounded.ctx.AfterFunc([box] {
    std::lock_guard<std::mutex> lock(box->mu);
    box->ctxDone = true;
    box->cv.notify_all();
  });

  supportBundleTasks_.Spawn([this, box, collector, ctx = bounded.ctx] {
    SupportBundleOptions opts;
    opts.DatabasePath = supportBundleDatabasePath(ctx, Store);
    opts.Version = Version;
    std::string archive;
    std::optional<base::Time> generatedAt;
    base::Error err;
    auto collection = collector->Collect(ctx, Store, Registry, Storage, opts);
    if (!collection) {
      err = collection.error();
    } else if (ctx.Done()) {
      err = ctx.Err();
    } else {
      generatedAt = collection->generatedAt;
      auto zip = collector->BuildZIP(*collection);
      if (zip) {
        archive = std::move(*zip);
      } else {
        err = zip.error();
      }
    }
    {
      std::lock_guard<std::mutex> lock(box->mu);
      box->ready = true;
      box->archive = std::move(archive);
      box->generatedAt = generatedAt;
      box->err = err;
      box->cv.notify_all();
    }
    // The flag stays set until the collector has returned, even when the
    // request was answered long before.
    finishSupportBundle();
  });

  std::unique_lock<std::mutex> lock(box->mu);
  box->cv.wait(lock, [&] { return box->ready || box->ctxDone; });
  if (!box->ready) {
    base::Error err = bounded.ctx.Err();
    lock.unlock();
    stopWatch();
    bounded.cancel();
    writeBundleFailure(w, err);
    return;
  }
  std::string archive = std::move(box->archive);
  base::Error err = box->err;
  std::optional<base::Time> generatedAt = box->generatedAt;
  lock.unlock();
  stopWatch();
  bounded.cancel();
  if (err) {
    writeBundleFailure(w, err);
    return;
  }
  std::string name = bundleFileName(generatedAt.value_or(base::Time::Now()));
  w.header().Set("Content-Type", "application/zip");
  w.header().Set("Content-Disposition", "attachment; filename=" + base::Quote(name));
  w.header().Set("Content-Length", std::to_string(archive.size()));
  w.WriteHeader(200);
  (void)w.Write(archive);  // a client that went away gets nothing more
}

}  // namespace orvane::server::routes
