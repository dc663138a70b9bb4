// The daily-mix and play-history routes.
#include "server/routes/routes_mixes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "graph/playstate/daily_mixes.h"
#include "graph/playstate/play_events.h"
#include "graph/store.h"
#include "semantic/engine.h"
#include "server/http/reply.h"
#include "server/routes/routes_playstate.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::string_view kStoreUnavailable = "store unavailable";

// Keeps, in each mix, what the limited policy lets the caller see, and
// drops the personal titles; a mix without a visible track is left out.
base::Error scopeMixes(const access::AccessControl& access, const base::Context& ctx,
                       const access::AccessPolicy& policy, std::vector<graph::DailyMix>& mixes) {
  std::vector<graph::DailyMix> kept;
  for (graph::DailyMix& mix : mixes) {
    // One lookup over every id the mix names: its tracks, seeds (the
    // tracks' seeds are among them) and artwork.
    std::vector<std::string> ids = mix.seedIds;
    for (const auto& t : mix.items) ids.push_back(t.entity.id);
    ids.insert(ids.end(), mix.artworkEntityIds.begin(), mix.artworkEntityIds.end());
    auto keep = access.policyKeepSet(ctx, &policy, ids);
    // Mixes handled earlier have already been moved out of the list, so after an error the caller
    // must not use it; listMixes answers 500 and drops it.
    if (!keep) return keep.error();
    const auto hidden = [&](const std::string& id) { return !(*keep)(id); };
    std::erase_if(mix.items, [&](const graph::MixTrack& t) { return hidden(t.entity.id); });
    // A visible track stays even when the seed that led to it is hidden; only the seed's id is
    // blanked, so the answer does not reveal it.
    for (auto& t : mix.items) {
      if (!t.seedId.empty() && hidden(t.seedId)) t.seedId.clear();
    }
    std::erase_if(mix.seedIds, hidden);
    std::erase_if(mix.artworkEntityIds, hidden);
    if (!mix.artworkEntityId.empty() && hidden(mix.artworkEntityId)) mix.artworkEntityId.clear();
    // Tested after the filtering: a mix with one visible track out of 25 stays with that one, a
    // mix with none is dropped, and the rest keep their order.
    if (mix.items.empty()) continue;
    // Done for each mix that is kept, even if nothing in it was hidden.
    mix.title = "Daily Mix";
    mix.theme.clear();
    mix.basis = "library-scope";
    kept.push_back(std::move(mix));
  }
  mixes = std::move(kept);
  return base::Error();
}

}  // namespace

base::Result<std::vector<graph::MixNeighbor>> SemanticMixNeighborProvider::MixNeighbors(
    const base::Context& ctx, std::string_view anchorId, int64_t limit) {
  std::vector<graph::MixNeighbor> out;
  // Having no engine is not an error: the caller gets an empty list and can still build its mixes.
  if (engine_ == nullptr) return out;
  semantic::Query q;
  q.entityType = "music.track";
  q.probe = {.kind = std::string(semantic::kProbeNearID),
             .seedId = std::string(anchorId),
             .space = "audio"};
  // The four weights add up to 1.00, with similarity holding three quarters of it.
  q.rank = {
      .similarity = 0.75, .popularity = 0.05, .context = 0.05, .novelty = 0.15, .diversify = true};
  q.limit = limit;
  auto ranked = engine_->Search(ctx, q);
  if (!ranked) return ranked.error();
  out.reserve(ranked->results.size());
  // The results belong to this call, so their strings and entities are moved out; the engine's
  // order is kept.
  for (semantic::Result& r : ranked->results) {
    out.push_back({.entity = std::move(r.entity),
                   .subjectId = std::move(r.id),
                   .score = r.score,
                   .similarity = r.similarity,
                   .basis = std::move(r.basis)});
  }
  return out;
}

// An empty result means the answer has already been written, so the handler must return without
// writing another. The policy is asked before the store is checked, so a refused caller gets its
// refusal and not the 503.
std::optional<access::AccessPolicy> MixRoutes::admit(ResponseWriter& w, const Request& r) const {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return std::nullopt;
  if (store_ == nullptr) {
    writeErr(w, 503, kStoreUnavailable);
    return std::nullopt;
  }
  return policy;
}

void MixRoutes::listMixes(ResponseWriter& w, Request& r) {
  auto policy = admit(w, r);
  if (!policy) return;
  // Text that is not all digits falls back to the default: "count=abc" or "count=-3" gives 6,
  // "limit=" gives 25, while "count=12" gives 12.
  const int64_t count = listQueryNumber(r.QueryValue("count"), kDefaultMixCount);
  const int64_t limit = listQueryNumber(r.QueryValue("limit"), kDefaultMixTrackLimit);
  // The neighbours come from a ranking engine made for this request (it
  // keeps nothing between requests), without a text embedder.
  semantic::Engine engine(store_, nullptr);
  SemanticMixNeighborProvider neighbors(&engine);
  // The build is not told the policy, so its result may name entities the caller may not see and
  // must pass scopeMixes before it is written. Nothing is refilled afterwards: with a limit of 25
  // and 10 hidden tracks, a mix comes back with 15.
  auto mixes = store_->dailyMixes().DailyMixesForProfile(r.ctx, active_.activeProfileID(r),
                                                         base::Time(), base::Duration::zero(),
                                                         count, limit, 0, &neighbors);
  if (!mixes) {
    writeErr(w, 500, mixes.error());
    return;
  }
  if (!policy->All) {
    if (base::Error err = scopeMixes(access_, r.ctx, *policy, *mixes)) {
      writeErr(w, 500, err);
      return;
    }
  }
  // If the scoping dropped every mix, this still answers 200, with an empty array.
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("mixes", *mixes);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void MixRoutes::mixHistory(ResponseWriter& w, Request& r) {
  auto policy = admit(w, r);
  if (!policy) return;
  const int64_t limit = listQueryNumber(r.QueryValue("limit"), kDefaultMixHistoryLimit);
  // The limit is applied before hidden items are dropped, so a limited caller can get fewer rows
  // than asked for: 50 rows with 20 hidden leave 30.
  auto chart = store_->playEvents().PlayHistoryChartForProfile(
      r.ctx, active_.activeProfileID(r), base::Time(), r.QueryValue("window"), limit);
  if (!chart) {
    writeErr(w, 400, chart.error());
    return;
  }
  // Unlike listMixes, this does not test policy->All first; the helper is handed the policy
  // itself, and the lambda tells it which id to judge each row by. On an error the chart is not
  // written.
  if (base::Error err =
          dropHiddenItems(access_, r.ctx, *policy, chart->items,
                          [](const graph::PlayChartItem& i) { return i.entity.id; })) {
    writeErr(w, 500, err);
    return;
  }
  writeJSON(w, 200, *chart);
}

}  // namespace orvane::server::routes
