// The support-bundle route: one collection of support diagnostics at a
// time, bounded in time, handed over as a ZIP archive that no cache may
// keep.
//
// Thread safety: every call is safe from any thread at once; the
// collection state is guarded by its own mutex. A collection's background
// task is joined when this object is destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/owned_threads.h"
#include "base/time.h"
#include "server/http/http.h"
#include "server/kernel/services.h"

namespace orvane::graph {
class Store;
}
namespace orvane::modes {
class Registry;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server::routes {

// The support diagnostics of this build: the collection of the support
// diagnostics package, then its redacted archive.
class SupportDiagnosticsCollector final : public SupportDiagnostics {
 public:
  base::Result<SupportCollection> Collect(const base::Context& ctx, graph::Store* store,
                                          modes::Registry* registry,
                                          const storage::Resolver* resolver,
                                          const SupportBundleOptions& opts) override;
  base::Result<std::string> BuildZIP(const SupportCollection& c) override;
};

class SupportBundleRoutes {
 public:
  // store, registry and storage are borrowed, may be null and must outlive
  // this object; version is the server's version.
  struct Services {
    graph::Store* store = nullptr;
    modes::Registry* registry = nullptr;
    const storage::Resolver* storage = nullptr;
    std::string version;
  };
  explicit SupportBundleRoutes(Services s)
      : Store(s.store), Registry(s.registry), Storage(s.storage), Version(std::move(s.version)) {}
  SupportBundleRoutes(const SupportBundleRoutes&) = delete;
  SupportBundleRoutes& operator=(const SupportBundleRoutes&) = delete;

  // /api/support-bundle (POST only).
  void supportBundleDownload(http::ResponseWriter& w, http::Request& r);

  // Test seam: the collector (null: SupportDiagnosticsCollector) and its
  // time limit (0 or less means 45 s).
  void setSupportBundleCollectorForTest(std::shared_ptr<SupportDiagnostics> collector,
                                        base::Duration timeout);

 private:
  bool beginSupportBundle(base::Duration& timeout, std::shared_ptr<SupportDiagnostics>& collector);
  void finishSupportBundle();

  // Named as the Server's references, so that the handler reads the same.
  graph::Store* const Store;
  modes::Registry* const Registry;
  const storage::Resolver* const Storage;
  const std::string Version;

  struct SupportBundleState {
    std::mutex mu;
    bool active = false;                            // guarded by mu
    base::Duration timeout{};                       // guarded by mu
    std::shared_ptr<SupportDiagnostics> collector;  // guarded by mu; null: the default
  };
  SupportBundleState supportBundle_;
  base::OwnedThreads supportBundleTasks_;  // last member: joined first on destruction
};

}  // namespace orvane::server::routes
