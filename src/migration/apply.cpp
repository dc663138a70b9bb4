#include "migration/apply.h"

#include "graph/store.h"

namespace orvane::migration {

void WriteJSON(base::JsonWriter& w, const ApplyResult& r) {
  w.BeginObject();
  w.Key("runId");
  w.String(r.runId);
  w.Key("alreadyApplied");
  w.Bool(r.alreadyApplied);
  w.Key("facts");
  w.Int(r.facts);
  w.Key("userState");
  w.Int(r.userState);
  w.Key("collections");
  w.Int(r.collections);
  w.Key("conflicts");
  w.Int(r.conflicts);
  w.EndObject();
}

std::string SourceName(std::string_view sourceType, std::string_view instanceId) {
  std::string out = "migration:";
  out.append(sourceType);
  out.push_back(':');
  out.append(instanceId);
  return out;
}

base::Result<ApplyResult> Apply(const base::Context&, graph::Store&, std::string_view,
                                const Manifest&, const ApplyOptions&) {
  return base::Error::New("migration: apply is not built yet");
}

}  // namespace orvane::migration
