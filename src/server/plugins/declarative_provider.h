// The plug-in metadata providers: ProviderFor turns a "provider" plug-in
// into an enrichment provider "plugin.<id>". A declarative provider needs
// no code: for each entity it expands one URL template, fetches it (with
// the "network" permission only, through the guarded client, paced by the
// bucket "plugin.<id>"), reads the answer as JSON or as HTML and fills the
// overview, year, rating, genres, labels, studios, links and attributes
// from the field selectors of its rules file.
//
// A provider is immutable once built and may be called from several
// workers at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"
#include "server/plugins/manifest.h"
#include "server/plugins/provider_fields.h"
#include "server/plugins/wasm_host.h"

namespace orvane::server::plugins {

// The most bytes of an answer a provider reads.
inline constexpr int64_t kMaxProviderResponseBytes = 3145728;

// The time-out of one call of a module provider's "Enrich".
inline constexpr std::chrono::milliseconds kWASMEnrichTimeout{15000};

// The provider of a "provider" plug-in. For one with entry.wasm: the
// module provider (wasm_provider.h) running its module (read once, here;
// loadWASMModule's errors) through runners, or "webassembly plug-ins are
// not available in this build" without runners. Else the declarative
// provider of its rules file ("provider rules path is not confined",
// "provider rules path escapes plugin directory", readSmallFile's and the
// reader's errors, "provider rules urlTemplate is required"). client is
// the one every request goes through; null: a guarded client of its own
// (12 s).
base::Result<std::shared_ptr<const enrich::Provider>> ProviderFor(
    const Plugin& plugin, std::shared_ptr<httpclient::Client> client = nullptr,
    WASMRunners* runners = nullptr);

// The URL of a template for an input: "{{title}}", "{{year}}",
// "{{modeId}}", "{{entityType}}" and "{{attrs.<name>}}" (also with one
// blank inside each pair of braces), every value but the year escaped as a
// query component, in one left-to-right pass; other text as written.
std::string expandURLTemplate(std::string_view tmpl, const enrich::Input& in);
// The title, meta tags and JSON-LD objects of a page.
ProviderHTML parseProviderHTML(std::string_view body);
// The URL without its query string, for logging.
std::string redactedURL(std::string_view url);

}  // namespace orvane::server::plugins
