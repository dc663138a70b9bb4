// The read tools: library search and filtering, semantic search, similar
// items, facet counts, one entity with its neighbourhood, and an entity's
// stored features.
#include <algorithm>
#include <unordered_set>

#include "agentapi/internal.h"
#include "agentapi/service.h"
#include "base/crypto.h"
#include "base/text.h"
#include "graph/collections/collections.h"
#include "graph/evidence/file_probes.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "graph/vectors/vectors.h"

namespace orvane::agentapi {

using base::Error;

namespace {

// The lower-cased text a filter-mode search looks into.
std::string readsHaystack(const core::Entity& e) {
  // Attributes are searched as JSON text, so a needle can match an attribute's name as well as its
  // value. Lower-casing covers ASCII letters, and the needle must be lowered the same way.
  return base::AsciiLower(e.canonicalName + " " + e.sortName + " " + base::ToJSON(e.attrs));
}

}  // namespace

// Returns a view of the start of the argument, not a copy, so the caller's text must outlive it.
// SemanticSearch relies on its being a prefix.
std::string_view cutRequestText(std::string_view text) {
  return base::TruncateUtf8(text, kMaxRequestTextBytes);
}

// The NameSearch callback takes precedence and works without a store. Hits are not filtered for
// visibility here; SearchLibrary and ExecuteQueryPlan do that themselves.
base::Result<std::vector<graph::SearchGroup>> Service::nameSearch(const base::Context& ctx,
                                                                  std::string_view q,
                                                                  int64_t perTypeLimit) {
  if (NameSearch) return NameSearch(ctx, q, perTypeLimit);
  if (!store) return Error::New("store unavailable");
  return store->reads().Search(ctx, q, perTypeLimit);
}

// Repeats are not counted against the limit. The set is built just for lists that are too long as
// they stand; a shorter list can't have too many distinct ids.
Error checkInputIDs(const std::vector<std::string>& ids) {
  if (ids.size() <= kMaxInputIDs) return Error();
  std::unordered_set<std::string_view> unique(ids.begin(), ids.end());
  if (unique.size() > kMaxInputIDs) return base::errorf("at most {} ids", kMaxInputIDs);
  return Error();
}

base::Result<SearchAnswer> Service::SearchLibrary(const base::Context& ctx,
                                                  const SearchRequest& req) {
  if (!store) return Error::New("store unavailable");
  int64_t limit = req.limit <= 0 ? 20 : std::min<int64_t>(req.limit, 200);
  std::string_view rawQ = cutRequestText(req.q);
  std::string q = std::string(base::TrimSpace(rawQ));
  SearchAnswer out;
  // A blank query, a filter or a type leads to a collection read, with the query text as a plain
  // substring test. Otherwise the name search answers, in groups.
  if (q.empty() || !req.filters.empty() || !req.type.empty()) {
    out.filterMode = true;
    core::CollectionQuery query{.entityType = req.type,
                                .modeId = req.mode,
                                .where = req.filters,
                                .orderBy = req.orderBy,
                                .limit = limit};
    auto entities = store->collections().RunCollection(ctx, query);
    if (!entities) return entities.error();
    if (!q.empty()) {
      std::string needle = base::AsciiLower(q);
      std::erase_if(*entities, [&](const core::Entity& e) {
        return readsHaystack(e).find(needle) == std::string::npos;
      });
    }
    auto visible = filterEntities(ctx, std::move(*entities));
    if (!visible) return visible.error();
    out.items = std::move(*visible);
    return out;
  }
  out.query = std::string(rawQ);
  auto groups = nameSearch(ctx, rawQ, limit);
  if (!groups) return groups.error();
  std::vector<std::string> ids;
  for (const auto& g : *groups) {
    for (const auto& r : g.results) ids.push_back(r.id);
  }
  // Visibility is asked once for the hits of all groups together.
  auto visible = visibleIDs(ctx, ids);
  if (!visible) return visible.error();
  for (auto& g : *groups) {
    std::erase_if(g.results,
                  [&](const graph::SearchResult& r) { return visible->count(r.id) == 0; });
    if (g.results.empty()) continue;
    // The total is counted again after hiding, so it does not give away hidden matches: five hits
    // with two hidden report 3. Groups left empty are dropped.
    g.total = static_cast<int64_t>(g.results.size());
    out.groups.push_back(std::move(g));
  }
  return out;
}

// Checks the ids the caller hands in, builds one engine query from them, and filters the engine's
// answer. Plans with a similarity step come through here as well as direct requests.
base::Result<semantic::Response> Service::SemanticSearch(const base::Context& ctx,
                                                         const SemanticRequest& req) {
  if (!engine) return Error::New("agent query service unavailable");
  if (auto err = checkInputIDs(req.ids)) return err;
  std::string seed = std::string(base::TrimSpace(req.seedId));
  // Every seed the caller names must be one it may see.
  std::vector<std::string> seeds;
  if (!seed.empty()) seeds.push_back(seed);
  for (const auto& p : req.probes) {
    std::string_view kind = base::TrimSpace(p.kind);
    if (base::EqualFold(kind, semantic::kProbeNearID) && !base::TrimSpace(p.seedId).empty()) {
      seeds.push_back(p.seedId);
    }
  }
  if (!seeds.empty()) {
    auto visible = visibleIDs(ctx, seeds);
    if (!visible) return visible.error();
    // One seed outside the visible set fails the whole request, with an error that does not say
    // whether the entity exists.
    for (const auto& s : seeds) {
      if (visible->count(s) == 0) return Error::New("entity not found");
    }
  }
  semantic::Query query{.entityType = req.type, .modeId = req.mode, .where = req.filters};
  query.candidateIds = req.ids;
  query.avoidIds = req.avoidIds;
  query.boostIds = req.boostIds;
  // The lists are passed by pointer because they are rewritten in place. Unlike seeds, they are
  // handled by keepVisibleInputs, so they must already be in the query.
  if (auto err =
          keepVisibleInputs(*this, ctx, {&query.candidateIds, &query.avoidIds, &query.boostIds})) {
    return err;
  }
  query.profileId = req.profileId;
  // A seed takes precedence over text. This fills the single probe; the request's list of probes
  // is passed on beside it.
  if (!seed.empty()) {
    query.probe = semantic::Probe{
        .kind = std::string(semantic::kProbeNearID), .seedId = seed, .space = req.space};
  } else if (std::string_view text = cutRequestText(req.text); !base::TrimSpace(text).empty()) {
    query.probe = semantic::Probe{.kind = std::string(semantic::kProbeText),
                                  .text = std::string(text),
                                  .space = firstNonEmpty({req.space, "audio"})};
  }
  query.probes = req.probes;
  // Works because the cut text is a prefix: resizing to its length shortens the string in place.
  for (auto& p : query.probes) p.text.resize(cutRequestText(p.text).size());
  query.rank = req.rank;
  // The request's own fields win over those inside rank. For the two weights 0 means not given, so
  // a request can't use 0 to switch off a weight set in rank: 0 with a rank value of 0.5 stays
  // 0.5.
  query.rank.intent = firstNonEmpty({req.intent, req.rank.intent});
  if (req.continuityWeight != 0) query.rank.continuityWeight = req.continuityWeight;
  if (req.preference != 0) query.rank.preference = req.preference;
  query.rank.diversify = true;
  // 200 is kept, while 201 becomes 25 rather than 200. Zero or less is passed on as 0.
  query.limit = req.k <= 0 ? 0 : (req.k > 200 ? 25 : req.k);
  auto response = engine->Search(ctx, query);
  if (!response) return response.error();
  // So far the ids handed in have been checked; hits the engine found by itself are filtered here.
  return filterSemantic(ctx, std::move(*response));
}

base::Result<semantic::Response> Service::FindSimilar(const base::Context& ctx,
                                                      const SimilarRequest& req) {
  std::string seedId = std::string(base::TrimSpace(req.seedId));
  if (seedId.empty()) return Error::New("seedId required");
  if (!store || !engine) return Error::New("agent query service unavailable");
  auto seed = store->reads().Entity(ctx, seedId);
  if (!seed) return seed.error();
  if (!*seed) return Error::New("seed entity not found");
  auto visible = visibleIDs(ctx, {seedId});
  if (!visible) return visible.error();
  // Same text as for a missing seed, so a hidden entity can't be told from one that does not
  // exist.
  if (visible->count(seedId) == 0) return Error::New("seed entity not found");
  semantic::Query query{.boostIds = req.boostIds, .avoidIds = req.avoidIds};
  if (auto err = keepVisibleInputs(*this, ctx, {&query.avoidIds, &query.boostIds})) return err;
  if (req.sameMode) query.modeId = (*seed)->modeId;
  query.limit = req.k <= 0 ? 20 : std::min<int64_t>(req.k, 100);
  // "metadata" compares by text made of the seed's name and attributes; other values compare by
  // the seed's stored id. In both branches the four rank weights add up to 1, for instance 0.8 +
  // 0.05 + 0.05 + 0.1.
  if (base::EqualFold(base::TrimSpace(req.by), "metadata")) {
    query.probe =
        semantic::Probe{.kind = std::string(semantic::kProbeText),
                        .text = (*seed)->canonicalName + " " + base::ToJSON((*seed)->attrs),
                        .seedId = seedId,
                        .space = "audio"};
    query.rank = semantic::RankSpec{
        .similarity = 0.8, .popularity = 0.1, .context = 0, .novelty = 0.1, .diversify = true};
  } else {
    query.probe = semantic::Probe{.kind = std::string(semantic::kProbeNearID), .seedId = seedId};
    query.rank = semantic::RankSpec{
        .similarity = 0.8, .popularity = 0.05, .context = 0.05, .novelty = 0.1, .diversify = true};
  }
  // Set after the branches, since both assign a whole RankSpec and would overwrite it.
  query.rank.continuityWeight = req.continuityWeight;
  query.profileId = req.profileId;
  auto response = engine->Search(ctx, query);
  if (!response) return response.error();
  return filterSemantic(ctx, std::move(*response));
}

base::Result<FacetAnswer> Service::FacetBrowse(const base::Context& ctx, const FacetRequest& req) {
  std::string facet = base::AsciiLower(base::TrimSpace(req.facet));
  if (facet.empty()) return Error::New("facet required");
  if (!store) return Error::New("store unavailable");
  int64_t limit = req.limit <= 0 ? 50 : std::min<int64_t>(req.limit, 5000);
  core::CollectionQuery query{.modeId = req.mode, .where = req.filters};
  FacetAnswer out{.facet = facet};
  // Without a visibility callback the grouped count covers the whole
  // filtered set at once; with one, the set's ids are read once, asked
  // about once, and only the visible ones are counted.
  // Read before anything is counted, so that a write meanwhile makes the
  // kept answer stale.
  const uint64_t generation = store->WriteGeneration();
  // Unset means there is no callback and the whole set is counted. An empty list means that
  // nothing is visible; the two must stay apart, so FacetCounts gets a null pointer for the first.
  std::optional<std::vector<std::string>> visibleIds;
  if (VisibleIDs) {
    auto ids = store->collections().CollectionIDs(ctx, query);
    if (!ids) return ids.error();
    auto visible = filterInputIDs(ctx, *ids);
    if (!visible) return visible.error();
    visibleIds = std::move(*visible);
  }
  // The key names the counted set: the query and, under a visibility
  // callback, the digest of the visible ids.
  std::string key;
  if (facetCache) {
    // The separators keep the parts apart: without them, facet "year1" with limit 50 and "year"
    // with limit 150 would share a key. They are char values because a "\0" literal would append
    // nothing.
    key = base::ToJSON(query) + '\0' + facet + '\0' + std::to_string(limit);
    if (visibleIds) key += '\0' + base::HexLower(base::Sha256(base::ToJSON(*visibleIds)));
    if (auto kept = facetCache->Get(key, generation)) {
      out.buckets = std::move(*kept);
      return out;
    }
  }
  auto counts = store->collections().FacetCounts(ctx, query, facet,
                                                 visibleIds ? &*visibleIds : nullptr, limit);
  if (!counts) return counts.error();
  out.buckets.reserve(counts->size());
  for (auto& c : *counts) out.buckets.push_back({std::move(c.value), c.count});
  if (facetCache) facetCache->Put(key, generation, out.buckets);
  return out;
}

base::Result<EntityAnswer> Service::GetEntity(const base::Context& ctx, std::string_view id,
                                              const std::vector<std::string>& include) {
  std::string entityId = std::string(base::TrimSpace(id));
  if (entityId.empty()) return Error::New("id required");
  if (!store) return Error::New("store unavailable");
  auto entity = store->reads().Entity(ctx, entityId);
  if (!entity) return entity.error();
  if (!*entity) return Error::New("entity not found");
  if (auto err = requireVisibleID(ctx, entityId)) return err;
  EntityAnswer out{.entity = std::move(**entity)};
  // Words are matched without regard to case or outer blanks, and unknown ones are ignored. A
  // repeated word is not read again, since its part is already marked as present.
  for (const auto& word : include) {
    std::string w = base::AsciiLower(base::TrimSpace(word));
    if (w == "relationships" && !out.relationships) {
      auto rels = store->reads().RelatedDetails(ctx, entityId);
      if (!rels) return rels.error();
      // Must come before the loops below, which dereference r.entity.
      std::erase_if(*rels, [](const core::EntityRelation& r) { return !r.entity; });
      std::vector<std::string> ids;
      for (const auto& r : *rels) ids.push_back(r.entity->id);
      auto visible = visibleIDs(ctx, ids);
      if (!visible) return visible.error();
      std::erase_if(
          *rels, [&](const core::EntityRelation& r) { return visible->count(r.entity->id) == 0; });
      out.relationships = std::move(*rels);
    } else if (w == "artwork" && !out.artwork) {
      auto art = store->reads().ArtworkFor(ctx, entityId);
      if (!art) return art.error();
      out.artwork = std::move(*art);
    } else if (w == "features" && !out.withFeatures) {
      // Marked before the read, so the answer shows that features were asked for even if the read
      // fails. Such a failure is not passed on, unlike one for relationships or artwork.
      out.withFeatures = true;
      auto features = Features(ctx, entityId);
      if (features) out.features = std::move(*features);
    }
  }
  return out;
}

base::Result<FeaturesAnswer> Service::Features(const base::Context& ctx, std::string_view id) {
  std::string entityId = std::string(base::TrimSpace(id));
  if (entityId.empty()) return Error::New("id required");
  if (!store) return Error::New("store unavailable");
  if (auto err = requireVisibleID(ctx, entityId)) return err;
  FeaturesAnswer out{.id = entityId};
  auto attrs = store->reads().AudioFeatureAttrs(ctx, {entityId});
  if (!attrs) return attrs.error();
  // An empty attribute set is treated as no features, which keeps it from making the answer count
  // as available.
  if (auto it = attrs->find(entityId); it != attrs->end() && !it->second.empty()) {
    out.features = std::move(it->second);
  }
  // A failed vector read lists no vectors rather than failing the answer.
  auto vectors = store->vectors().FeatureVectorsForSubject(ctx, "entity", entityId);
  if (!vectors.err) {
    for (const auto& v : vectors.vectors) {
      out.spaces.push_back(
          VectorSpace{.space = v.space, .model = v.model, .version = v.modelVersion, .dim = v.dim});
    }
  }
  // Unlike the vector read above, a failure here ends the call; an entity that has no waveform is
  // not a failure and leaves the field unset.
  auto waveform = store->fileProbes().WaveformPeaksForEntity(ctx, entityId);
  if (!waveform) return waveform.error();
  if (waveform->found) out.waveform = std::move(waveform->peaks);
  out.available = out.features.has_value() || !out.spaces.empty() || out.waveform.has_value();
  return out;
}

}  // namespace orvane::agentapi
