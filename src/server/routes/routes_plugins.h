// The plug-in routes: list, rescan, enable and disable plug-ins and serve
// the client assets of enabled ones; and the media modes that enabled
// plug-ins declare, kept registered in step with the plug-in set.
//
// Thread safety: every call is safe from any thread at once; the plug-in
// modes are guarded by pluginMu_.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server/http/http.h"
#include "server/kernel/services.h"

namespace orvane::modes {
class Registry;
}

namespace orvane::server::routes {

class PluginRoutes {
 public:
  // plugins is the Server's slot of the plug-in manager (empty until the
  // plug-in subsystem fills it) and registry the mode registry (borrowed,
  // may be null); both must outlive this object. recordDiagEvent receives
  // the "plugin_toggle" events (empty: none). reloadEnrich rebuilds the
  // enrichment registry with the providers of the enabled plug-ins (empty:
  // nothing is rebuilt).
  struct Services {
    const std::unique_ptr<PluginManager>* plugins = nullptr;
    modes::Registry* registry = nullptr;
    std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>
        recordDiagEvent{};
    std::function<void(const base::Context&)> reloadEnrich{};
  };
  explicit PluginRoutes(Services s)
      : Plugins(*s.plugins),
        Registry(s.registry),
        diag_(std::move(s.recordDiagEvent)),
        reloadEnrich_(std::move(s.reloadEnrich)) {}
  PluginRoutes(const PluginRoutes&) = delete;
  PluginRoutes& operator=(const PluginRoutes&) = delete;

  void listPlugins(http::ResponseWriter& w, http::Request& r);
  void rescanPlugins(http::ResponseWriter& w, http::Request& r);
  void enablePlugin(http::ResponseWriter& w, http::Request& r) { setPluginEnabled(w, r, true); }
  void disablePlugin(http::ResponseWriter& w, http::Request& r) { setPluginEnabled(w, r, false); }
  void servePluginAsset(http::ResponseWriter& w, http::Request& r);

  // Registers the modes of the enabled plug-ins in place of those registered
  // before; nothing happens without a plug-in manager or registry.
  void applyPluginModes();
  // A new discovery of the plug-ins, then their modes and the enrichment
  // registry: "plugins are not configured" without a manager, or the
  // discovery's error.
  base::Error reloadPlugins(const base::Context& ctx);

 private:
  void setPluginEnabled(http::ResponseWriter& w, http::Request& r, bool enabled);
  PluginHost* pluginHost() const;

  // Named as the Server's references, so that the handlers read the same.
  const std::unique_ptr<PluginManager>& Plugins;
  modes::Registry* const Registry;
  const std::function<void(std::string_view, bool, base::JsonObject)> diag_;
  const std::function<void(const base::Context&)> reloadEnrich_;

  std::mutex pluginMu_;
  std::vector<std::string> pluginModeIDs_;  // guarded by pluginMu_
};

}  // namespace orvane::server::routes
