// The definitions of the services' shared declarations: their errors and
// JSON forms, the deep-check marker and the support diagnostics that are
// not there.
#include "server/kernel/services.h"

#include <memory>

namespace orvane::server {

const base::Error kErrNotAvailable = base::Error::Sentinel("not available in this build");

const base::Error kErrHealthReportBusy = base::Error::Sentinel("health report is already running");

void WriteJSON(base::JsonWriter& w, const HealthReportRunResult& v) {
  w.BeginObject();
  w.Member("report", v.report);
  w.Member("uploaded", v.uploaded);
  w.Member("pending", v.pending);
  w.EndObject();
}

namespace {

const char kDeepChecksKey = 0;

}  // namespace

base::Context WithDeepChecks(const base::Context& ctx, bool deep) {
  return base::WithValue(ctx, &kDeepChecksKey, std::make_shared<bool>(deep));
}

bool DeepChecks(const base::Context& ctx) {
  auto v = ctx.Value<bool>(&kDeepChecksKey);
  return v && *v;
}

void WriteJSON(base::JsonWriter& w, const ClientPlugin& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.Member("version", v.version);
  w.Member("type", v.type);
  w.MemberOmitEmpty("js", v.js);
  w.MemberOmitEmpty("css", v.css);
  w.MemberOmitEmpty("assetsBase", v.assetsBase);
  w.MemberOmitEmpty("modes", v.modes);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const PluginView& v) {
  w.BeginObject();
  w.Member("manifest", v.manifest);
  w.Member("enabled", v.enabled);
  w.Member("status", v.status);
  w.MemberOmitEmpty("error", v.error);
  if (v.client) w.Member("client", *v.client);
  w.EndObject();
}

}  // namespace orvane::server
