// The server's side of plug-ins: their management routes, the client
// assets of enabled plug-ins, the media modes they declare and the evidence
// that processor plug-ins observe.
#include "server/routes/routes_plugins.h"

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "modes/registry.h"
#include "server/http/events.h"
#include "server/http/reply.h"
#include "server/routes/route_table.h"

namespace orvane::server {

using http::Request;
using http::ResponseWriter;
using routes::PluginRoutes;

// The slot is read afresh on each call, since the manager may be filled in after construction. An
// empty slot and a manager of another type both give null here, so callers test the result before
// use.
PluginHost* PluginRoutes::pluginHost() const { return dynamic_cast<PluginHost*>(Plugins.get()); }

void PluginRoutes::applyPluginModes() {
  PluginHost* host = pluginHost();
  if (host == nullptr || Registry == nullptr) return;
  // The lock spans the whole swap, so that two toggles at once cannot mix their unregister and
  // register steps and lose ids from pluginModeIDs_.
  std::lock_guard<std::mutex> lock(pluginMu_);
  for (const auto& id : pluginModeIDs_) Registry->Unregister(id);
  pluginModeIDs_.clear();
  for (const auto& mode : host->ActiveModes()) {
    if (!mode) continue;
    std::string id = mode->ID();
    // The ids of the last pass are already gone, so a hit here is a mode registered elsewhere or
    // by an earlier plug-in of this loop. The skipped id is not recorded; otherwise the next pass
    // would unregister a mode that this class did not add.
    if (Registry->Get(id)) {
      base::Logf("plugins: mode {} from plugin skipped: id already registered", id);
      continue;
    }
    Registry->Register(mode);
    pluginModeIDs_.push_back(id);
    base::Logf("plugins: registered mode {}", id);
  }
}

base::Error PluginRoutes::reloadPlugins(const base::Context& ctx) {
  PluginHost* host = pluginHost();
  if (host == nullptr) return base::Error::New("plugins are not configured");
  // A failed discovery returns before the swap, leaving the registered modes and the enrichment
  // registry as they were.
  if (auto err = host->Rescan(ctx)) return err;
  applyPluginModes();
  if (reloadEnrich_) reloadEnrich_(ctx);
  return {};
}

void PluginRoutes::listPlugins(ResponseWriter& w, Request&) {
  base::JsonWriter j;
  j.BeginObject();
  PluginHost* host = pluginHost();
  if (host == nullptr) {
    j.MemberArray("plugins", std::vector<PluginView>{});
    j.MemberArray("activeClientPlugins", std::vector<ClientPlugin>{});
  } else {
    j.MemberArray("plugins", host->Views());
    auto clients = host->ActiveClientPlugins();
    // Without a value the member is written as null, which a client can tell from the empty array
    // sent when there is no host.
    if (clients) {
      j.MemberArray("activeClientPlugins", *clients);
    } else {
      j.Key("activeClientPlugins");
      j.Null();
    }
  }
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void PluginRoutes::rescanPlugins(ResponseWriter& w, Request& r) {
  if (auto err = reloadPlugins(r.ctx)) {
    writeErr(w, 500, err);
    return;
  }
  listPlugins(w, r);
}

void PluginRoutes::setPluginEnabled(ResponseWriter& w, Request& r, bool enabled) {
  PluginHost* host = pluginHost();
  if (host == nullptr) {
    writeErr(w, 500, "plugins are not configured");
    return;
  }
  const std::string rawId = r.PathValue("id");
  std::string id(base::TrimSpace(rawId));
  if (auto err = host->SetEnabled(r.ctx, id, enabled)) {
    writeErr(w, 400, err);
    return;
  }
  // The modes are read from the host's active set, so this must follow SetEnabled. The list is
  // written last and therefore shows the state after the change.
  applyPluginModes();
  if (reloadEnrich_) reloadEnrich_(r.ctx);
  base::JsonObject fields;
  fields["plugin"] = id;
  fields["enabled"] = enabled;
  if (diag_) diag_("plugin_toggle", false, std::move(fields));
  listPlugins(w, r);
}

void PluginRoutes::servePluginAsset(ResponseWriter& w, Request& r) {
  PluginHost* host = pluginHost();
  if (host == nullptr) {
    writePlainError(w, 404, "404 page not found");
    return;
  }
  host->ServeAsset(w, r, r.PathValue("id"), r.PathValue("asset"));
}

}  // namespace orvane::server
