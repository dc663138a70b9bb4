/*
 * Builds a provider that sends an entity out as JSON and reads the answer back. Enrich writes the
 * input, runs the given call and passes any output to parseWASMProviderResult, which reads it as
 * an envelope if wasmEnvelope accepts it and as a bare result otherwise. Both ways go through
 * keepModuleResultSafe before resultHasData is asked, so dropped artwork cannot make an answer
 * count as found.
 */
#include "server/plugins/wasm_provider.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "server/plugins/provider_fields.h"

namespace orvane::server::plugins {

namespace {

class WASMProvider final : public enrich::Provider {
 public:
  WASMProvider(std::string id, WASMEnrichCall call) : id_(std::move(id)), call_(std::move(call)) {}

  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override {
    auto output = call_(ctx, wasmEnrichInput(in));
    if (!output) return output.error();
    // No output means nothing was found. It has to be caught before parsing, because empty text is
    // not valid JSON and would become an error.
    if (output->empty()) return enrich::Outcome{};
    auto answer = parseWASMProviderResult(*output);
    if (!answer) return answer.error();
    return enrich::Outcome{.result = std::move(answer->result), .found = answer->found};
  }
  bool ForMode(std::string_view) const override { return true; }
  std::string ID() const override { return id_; }

 private:
  const std::string id_;
  const WASMEnrichCall call_;
};

bool wasmWebURL(std::string_view path) {
  return base::HasPrefixFold(path, "http://") || base::HasPrefixFold(path, "https://");
}

void wasmKeepWebArt(std::vector<enrich::Art>& art) {
  // Trimming serves only the comparison; a kept path retains its spaces.
  std::erase_if(art, [](const enrich::Art& a) { return !wasmWebURL(base::TrimSpace(a.path)); });
}

// The envelope's members, when the output is one.
struct WASMEnvelope {
  std::optional<bool> found;
  std::optional<base::JsonValue> result;  // present, possibly null
  std::string error;
};

// Returning nullopt is no error: the caller then reads the same value as a bare result. This
// happens for a "found" that is not a boolean or an "error" that cannot be read as text.
std::optional<WASMEnvelope> wasmEnvelope(const base::JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  const base::JsonObject o = base::FoldMemberNames(v.get_object(), {"found", "result", "error"});
  WASMEnvelope env;
  if (auto it = o.find("found"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_bool()) return std::nullopt;
    env.found = it->value().get_bool();
  }
  // A null is stored too, so {"result":null} is an envelope while {} is not.
  if (auto it = o.find("result"); it != o.end()) env.result = it->value();
  if (base::Error err = base::ReadMember(o, "error", env.error)) return std::nullopt;
  if (!env.found && !env.result && base::TrimSpace(env.error).empty()) return std::nullopt;
  return env;
}

}  // namespace

std::shared_ptr<const enrich::Provider> newWASMProvider(const Plugin& plugin, WASMEnrichCall call) {
  return std::make_shared<WASMProvider>("plugin." + plugin.manifest.id, std::move(call));
}

std::string wasmEnrichInput(const enrich::Input& in) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("EntityID", in.entityId);
  w.Member("ModeID", in.modeId);
  w.Member("EntityType", in.entityType);
  w.Member("Title", in.title);
  w.Member("Year", in.year);
  w.Member("FilePath", in.filePath);
  w.Member("DirPath", in.dirPath);
  w.Key("Attrs");
  if (in.attrs.empty()) {
    w.Null();
  } else {
    w.Write(in.attrs);
  }
  w.Member("ExternalIDs", in.externalIds);  // null when empty
  w.EndObject();
  return w.Take();
}

base::Result<WASMProviderAnswer> parseWASMProviderResult(std::string_view output) {
  auto parsed = base::ParseJson(output);
  if (!parsed) return parsed.error();
  WASMProviderAnswer answer;
  if (auto env = wasmEnvelope(*parsed)) {
    // The error wins over "found" and "result", and its text is passed on untrimmed.
    if (!base::TrimSpace(env->error).empty()) return base::Error::New(env->error);
    if (env->result && !env->result->is_null()) {
      if (base::Error err = enrich::ReadJSON(*env->result, answer.result)) return err;
    }
    keepModuleResultSafe(answer.result);
    // An explicit false stands even when the result holds data, and an explicit true even when it
    // is empty.
    answer.found = env->found ? *env->found : resultHasData(&answer.result);
    return answer;
  }
  if (base::Error err = enrich::ReadJSON(*parsed, answer.result)) return err;
  keepModuleResultSafe(answer.result);
  answer.found = resultHasData(&answer.result);
  return answer;
}

void keepModuleResultSafe(enrich::Result& r) {
  wasmKeepWebArt(r.artworkPaths);
  for (auto& rel : r.related) wasmKeepWebArt(rel.artworkPaths);
  for (auto& ep : r.tvEpisodes) wasmKeepWebArt(ep.artworkPaths);
  r.identityLockSource.clear();
}

}  // namespace orvane::server::plugins
