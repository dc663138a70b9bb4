// The provider of a plug-in whose module does the work: each Enrich hands
// the entity to the module's export "Enrich" as JSON and reads back either
// a bare result or an envelope {"found", "result", "error"} (member names
// matched without regard to letter case, unknown ones ignored).
//
// What a module answers is outside input: only http and https artwork is
// kept (also inside related entities and episodes), and an identity lock
// source is ignored, so a module cannot lock an entity's identity or make
// the server read local files as artwork.
//
// A provider is immutable once built and may be called from several
// workers at once; each call runs the module afresh.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "enrich/provider.h"
#include "server/plugins/manifest.h"

namespace orvane::server::plugins {

// Runs the module's "Enrich" on one input document: the output bytes
// (possibly empty) or the call's error.
using WASMEnrichCall =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view input)>;

// The provider "plugin.<id>" of plugin, serving every mode, calling call.
std::shared_ptr<const enrich::Provider> newWASMProvider(const Plugin& plugin, WASMEnrichCall call);

// The input document of an Enrich call: "EntityID", "ModeID", "EntityType",
// "Title", "Year", "FilePath", "DirPath", "Attrs" (null when empty) and
// "ExternalIDs" (null when empty).
std::string wasmEnrichInput(const enrich::Input& in);

// A module's answer: the result and whether it counts as found (the
// envelope's "found" when given, else resultHasData), or the envelope's
// "error" text, or the JSON reader's error.
struct WASMProviderAnswer {
  enrich::Result result{};
  bool found = false;
};
base::Result<WASMProviderAnswer> parseWASMProviderResult(std::string_view output);

// Drops every artwork whose path is not an http or https URL, in the
// result, its related entities and its episodes, and the identity lock
// source.
void keepModuleResultSafe(enrich::Result& r);

}  // namespace orvane::server::plugins
