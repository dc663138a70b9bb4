// The provider registry: tiers, priorities and the first-answer walk.
#include "enrich/registry.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"

namespace orvane::enrich {

namespace {

// Local sources first: the sidecar reader alone, then the offline dataset
// and dump readers. Identifiers are compared exactly.
int providerTier(std::string_view id) {
  if (id == "nfo") return 0;
  if (id == "localmusic" || id == "imdbdatasets" || id == "imdb_datasets" ||
      id == "acousticbrainz") {
    return 1;
  }
  return 2;
}

}  // namespace

void Registry::Register(std::shared_ptr<const Provider> provider) {
  // Dropping null here lets Providers call ForMode on each entry without a check of its own.
  if (provider == nullptr) return;
  providers_.push_back(std::move(provider));
}

std::vector<std::shared_ptr<const Provider>> Registry::Providers(std::string_view mode) const {
  struct Ranked {
    int tier;
    std::shared_ptr<const Provider> provider;
  };
  std::vector<Ranked> kept;
  for (const auto& p : providers_) {
    // The tier is worked out once per provider and kept beside it, so the sort compares plain
    // numbers.
    if (p->ForMode(mode)) kept.push_back({providerTier(p->ID()), p});
  }
  // An unstable sort could swap providers of equal tier and lose their registration order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Ranked& a, const Ranked& b) { return a.tier < b.tier; });
  std::vector<std::shared_ptr<const Provider>> out;
  out.reserve(kept.size());
  for (auto& r : kept) out.push_back(std::move(r.provider));
  return out;
}

int64_t Registry::ProviderPriority(std::string_view mode, std::string_view providerId) const {
  const std::string_view want = base::TrimSpace(providerId);
  const auto list = Providers(mode);
  const auto n = static_cast<int64_t>(list.size());
  for (int64_t i = 0; i < n; ++i) {
    const std::string id = list[static_cast<std::size_t>(i)]->ID();
    // Counts down from the front: of three providers, index 0 gives 3 and index 2 gives 1. When
    // two share an identifier, the earlier one and so the higher rank is returned.
    if (base::EqualFold(base::TrimSpace(std::string_view(id)), want)) return n - i;
  }
  return 0;
}

base::Result<Outcome> Registry::Enrich(const base::Context& ctx, const Input& in) const {
  for (const auto& p : Providers(in.modeId)) {
    // Checked inside the loop, so a mode that no provider serves answers NotFound even when the
    // context is done.
    if (ctx.Done()) return ctx.Err();
    auto answer = p->Enrich(ctx, in);
    if (!answer) return answer;
    // Only the flag decides: an outcome that is found but carries no result also ends the walk.
    if (answer->found) return answer;
  }
  return NotFound();
}

}  // namespace orvane::enrich
