// The ordered set of enrichment providers. Local sources come first: the
// sidecar reader, then the offline datasets, then every other provider in
// the order it was registered.
//
// Thread safety: no lock. A registry is filled by one task before it is
// published and only read afterwards, when any number of tasks may call
// the const operations at once. The server swaps whole registries under its
// own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "enrich/provider.h"

namespace orvane::enrich {

class Registry {
 public:
  // Appends provider to the list; a null one is ignored. Identifiers are not
  // checked (two providers may share one).
  void Register(std::shared_ptr<const Provider> provider);

  // The providers serving mode (passed to ForMode untrimmed), as a new list
  // sorted stably by tier: "nfo" first; "localmusic", "imdbdatasets",
  // "imdb_datasets" and "acousticbrainz" next; every other identifier last
  // (identifiers compared exactly). Equal tiers keep registration order.
  std::vector<std::shared_ptr<const Provider>> Providers(std::string_view mode) const;

  // The rank of the first provider of Providers(mode) whose trimmed ID
  // equals the trimmed providerId ignoring case: n for the first of n, 1 for
  // the last; 0 when none serves the mode under that identifier.
  int64_t ProviderPriority(std::string_view mode, std::string_view providerId) const;

  // Asks the providers of in.modeId in order: returns the first found
  // outcome, or the first error (unchanged; later providers are not asked),
  // or ctx's error when it is done before a call; nothing when none finds.
  // A result given beside found == false is dropped. Never merges.
  base::Result<Outcome> Enrich(const base::Context& ctx, const Input& in) const;

 private:
  std::vector<std::shared_ptr<const Provider>> providers_;
};

}  // namespace orvane::enrich
