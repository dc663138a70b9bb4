// The metadata maintenance routes (see routes_metadata_maintenance.h).
#include "server/routes/routes_metadata_maintenance.h"

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "server/enrich/presentation_rebuild.h"
#include "server/http/reply.h"
#include "server/maintenance/metadata_maintenance.h"

namespace orvane::server::routes {

using maintenance::kIgnoreAgeBackfillLimit;
using maintenance::MetadataMaintenancePass;
using maintenance::MetadataMaintenanceView;
using pipeline::kErrMetadataMaintenanceRunning;

namespace {
namespace mmr_detail {

using http::Request;
using http::ResponseWriter;
using maintenance::MetadataMaintenanceRun;

constexpr std::string_view kUnavailable = "metadata maintenance unavailable";

// The ignoreAge flag of the body: false for an empty body or JSON null;
// the decoder's error for text that is not JSON, a value that is no object
// or a flag that is no boolean. Other members are ignored.
base::Result<bool> ignoreAgeOf(std::string_view body) {
  if (body.size() > kMetadataMaintenanceBodyLimit) {
    body = body.substr(0, kMetadataMaintenanceBodyLimit);
  }
  if (base::TrimSpace(body).empty()) return false;
  auto parsed = base::ParseJsonPrefix(body);
  if (!parsed && parsed.error().Is(base::kErrJsonIncomplete)) {
    return base::Error::New("unexpected EOF");
  }
  if (!parsed) return base::errorf("invalid JSON: {}", parsed.error().message());
  if (parsed->is_null()) return false;
  if (!parsed->is_object()) return base::Error::New("json: body must be an object");
  const auto& o = parsed->as_object();
  auto it = o.find("ignoreAge");
  if (it == o.end() || it->value().is_null()) return false;
  if (!it->value().is_bool())
    return base::Error::New("json: member \"ignoreAge\" must be a boolean");
  return it->value().as_bool();
}

// The answer of a started pass.
struct ranPass {
  const MetadataMaintenanceRun& run;
  const MetadataMaintenanceView& status;
};
void WriteJSON(base::JsonWriter& w, const ranPass& p) {
  w.BeginObject();
  w.Member("run", p.run);
  w.Member("status", p.status);
  w.EndObject();
}

}  // namespace mmr_detail
}  // namespace

void MetadataMaintenanceRoutes::getMetadataMaintenance(ResponseWriter& w, Request& r) {
  if (maintenance_ == nullptr) {
    writeErr(w, 500, mmr_detail::kUnavailable);
    return;
  }
  writeJSON(w, 200, maintenance_->metadataMaintenanceView(r.ctx, maintenance_->now()));
}

void MetadataMaintenanceRoutes::runMetadataMaintenance(ResponseWriter& w, Request& r) {
  if (maintenance_ == nullptr) {
    writeErr(w, 500, mmr_detail::kUnavailable);
    return;
  }
  auto ignoreAge = mmr_detail::ignoreAgeOf(r.Body(kMetadataMaintenanceBodyLimit));
  if (!ignoreAge) {
    writeErr(w, 400, ignoreAge.error());
    return;
  }
  // With age ignored, every other incomplete entity follows the pass's
  // batch, queued while the pass still counts as running.
  MetadataMaintenancePass pass = maintenance_->runMetadataMaintenanceAt(
      r.ctx, "manual", *ignoreAge, base::Time(), *ignoreAge ? kIgnoreAgeBackfillLimit : 0);
  if (pass.err) {
    writeErr(w, pass.err.Is(kErrMetadataMaintenanceRunning) ? 409 : 500, pass.err);
    return;
  }
  const MetadataMaintenanceView status =
      maintenance_->metadataMaintenanceView(r.ctx, maintenance_->now());
  writeJSON(w, 202, mmr_detail::ranPass{pass.run, status});
}

}  // namespace orvane::server::routes
