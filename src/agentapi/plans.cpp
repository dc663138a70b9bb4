// Query plans (named selectors, traversals and one similarity step, tested
// against fixed limits before anything runs) and graph traversal.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "agentapi/internal.h"
#include "agentapi/service.h"
#include "base/format.h"
#include "base/text.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"

namespace orvane::agentapi {

using base::Error;

namespace {

// Limits that validateQueryPlan applies before the store or the engine is touched; kPlanMaxProbes
// is used again while probes are built. The messages for the similarity limit and the probe count
// spell out 200 and 12, so they must change with these constants.
constexpr std::size_t kPlanMaxSelectors = 8;
constexpr std::size_t kPlanMaxTraversals = 4;
constexpr std::size_t kPlanMaxSelectorIDs = 50;
constexpr std::size_t kPlanMaxEntityTypes = 24;
constexpr std::size_t kPlanMaxTextBytes = kMaxRequestTextBytes;
constexpr int64_t kPlanMaxSelectorLimit = 50;
constexpr std::size_t kPlanMaxAvoidSources = 8;
constexpr std::size_t kPlanMaxFilters = 24;
constexpr int64_t kPlanMaxSimilarityLimit = 200;
constexpr std::size_t kPlanMaxProbes = 12;
constexpr std::size_t kPlanMaxModelBytes = 100;

bool plansAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool plansAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A letter, then up to 39 letters, digits, underscores or hyphens.
bool plansValidID(std::string_view id) {
  if (id.empty() || id.size() > 40 || !plansAsciiLetter(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) {
    return plansAsciiLetter(c) || plansAsciiDigit(c) || c == '_' || c == '-';
  });
}

// 1 to 40 of lower-case letters, digits, "-", "." and "_", after trimming.
bool plansValidSpace(std::string_view space) {
  // Trims this function's own view: " audio " passes, while the plan's string keeps its blanks.
  space = base::TrimSpace(space);
  if (space.empty() || space.size() > 40) return false;
  return std::all_of(space.begin(), space.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || plansAsciiDigit(c) || c == '-' || c == '.' || c == '_';
  });
}

// NaN is refused too, since both comparisons are false for it.
bool plansWeightInRange(double w) { return w >= 0 && w <= 10; }

// The similarity step's request: probes from its text and seed spaces,
// avoided ids from its avoid sets, its candidate set and its rank.
SemanticRequest plansSemanticRequest(const PlanSimilarity& sim,
                                     const std::map<std::string, std::vector<std::string>>& sets) {
  // Looks a set up without adding to the map. An empty or unknown id gives the static empty list,
  // so the returned reference stays valid after the call.
  auto members = [&](const std::string& id) -> const std::vector<std::string>& {
    static const std::vector<std::string> none;
    auto it = sets.find(id);
    return it == sets.end() ? none : it->second;
  };
  SemanticRequest req;
  std::vector<WeightedSpace> textSpaces = sim.textSpaces;
  if (textSpaces.empty() && !base::TrimSpace(sim.text).empty()) {
    textSpaces.push_back({.space = "semantic", .weight = 1});
  }
  for (const auto& s : textSpaces) {
    req.probes.push_back(semantic::Probe{.kind = std::string(semantic::kProbeText),
                                         .text = sim.text,
                                         .space = s.space,
                                         .model = s.model,
                                         .weight = s.weight});
  }
  std::vector<WeightedSpace> seedSpaces = sim.seedSpaces;
  if (seedSpaces.empty() && !sim.seedSource.empty()) {
    seedSpaces.push_back({.space = "semantic", .weight = 1});
    seedSpaces.push_back({.space = "audio", .weight = 0.5});
  }
  if (!sim.seedSource.empty()) {
    for (const auto& seed : members(sim.seedSource)) {
      for (const auto& s : seedSpaces) {
        // Probes are filled seed by seed. Eight seeds in two spaces would need 16, so the first
        // six seeds use up the 12. With one text probe already in the list, five seeds get both
        // spaces and the sixth just the first. The break leaves the inner loop; later seeds find
        // the list full and add nothing.
        if (req.probes.size() >= kPlanMaxProbes) break;
        req.probes.push_back(semantic::Probe{.kind = std::string(semantic::kProbeNearID),
                                             .seedId = seed,
                                             .space = s.space,
                                             .model = s.model,
                                             .weight = s.weight});
      }
    }
  }
  std::vector<std::string> avoid;
  for (const auto& source : sim.avoidSources) {
    const auto& m = members(source);
    avoid.insert(avoid.end(), m.begin(), m.end());
  }
  if (sim.excludeSeeds && !sim.seedSource.empty()) {
    const auto& m = members(sim.seedSource);
    avoid.insert(avoid.end(), m.begin(), m.end());
  }
  req.avoidIds = uniqueTrimmedIDs(avoid);
  if (!sim.candidateSource.empty()) req.ids = members(sim.candidateSource);
  req.mode = sim.mode;
  req.type = sim.entityType;
  req.filters = sim.filters;
  req.k = sim.limit;
  // SemanticSearch reads these three both on their own and inside rank. Both copies hold the same
  // values, so its override rules change nothing for a plan.
  req.intent = sim.rank.intent;
  req.continuityWeight = sim.rank.continuityWeight;
  req.preference = sim.rank.preference;
  req.rank = sim.rank;
  return req;
}

}  // namespace

// The first occurrence of an id keeps its place: " artist ", "artist", "", "gone" becomes
// "artist", "gone".
std::vector<std::string> uniqueTrimmedIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id = std::string(base::TrimSpace(raw));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Reads nothing from the store and returns the first problem found, or an empty Error.
// ExecuteQueryPlan relies on what it proves: ids are unique, and the sources that steps name have
// been defined.
Error validateQueryPlan(const QueryPlan& plan) {
  if (plan.version != 0 && plan.version != 1) {
    return base::errorf("unsupported query plan version {}", plan.version);
  }
  if (plan.selectors.size() > kPlanMaxSelectors || plan.traversals.size() > kPlanMaxTraversals) {
    return Error::New("query plan exceeds selector or traversal limits");
  }
  // Ids accepted so far. Selectors and traversals share this set because their results share one
  // map, where a repeated id would overwrite an earlier result.
  std::set<std::string> known;
  for (const auto& s : plan.selectors) {
    if (!plansValidID(s.id) || known.count(s.id) > 0) {
      return base::errorf("invalid or duplicate selector id {}", base::Quote(s.id));
    }
    if (s.ids.empty() && base::TrimSpace(s.query).empty()) {
      return base::errorf("selector {} requires ids or query", s.id);
    }
    if (s.ids.size() > kPlanMaxSelectorIDs || s.entityTypes.size() > kPlanMaxEntityTypes ||
        s.query.size() > kPlanMaxTextBytes) {
      return base::errorf("selector {} exceeds input limits", s.id);
    }
    if (s.limit < 0 || s.limit > kPlanMaxSelectorLimit) {
      return base::errorf("selector {} limit must be 0..{}", s.id, kPlanMaxSelectorLimit);
    }
    known.insert(s.id);
  }
  for (const auto& t : plan.traversals) {
    if (!plansValidID(t.id) || known.count(t.id) > 0) {
      return base::errorf("invalid or duplicate traversal id {}", base::Quote(t.id));
    }
    // The traversal's own id is added after this test, so it can start from a selector or an
    // earlier traversal, but not from itself or a later one. That rules out cycles and lets the
    // plan run in one pass.
    if (known.count(t.from) == 0) {
      return base::errorf("traversal {} references unknown source {}", t.id, base::Quote(t.from));
    }
    if (t.steps.empty() || t.steps.size() > 3) {
      return base::errorf("traversal {} requires 1..3 steps", t.id);
    }
    known.insert(t.id);
  }
  if (plan.similarity) {
    const auto& sim = *plan.similarity;
    if (sim.avoidSources.size() > kPlanMaxAvoidSources || sim.filters.size() > kPlanMaxFilters ||
        sim.text.size() > kPlanMaxTextBytes) {
      return Error::New("similarity exceeds input limits");
    }
    if (sim.limit < 0 || sim.limit > kPlanMaxSimilarityLimit) {
      return Error::New("similarity limit must be 0..200");
    }
    std::vector<std::string> sources = {sim.candidateSource, sim.seedSource};
    sources.insert(sources.end(), sim.avoidSources.begin(), sim.avoidSources.end());
    // An empty name means the source is not used. It can't clash with a set, since plansValidID
    // refuses empty ids.
    for (const auto& source : sources) {
      if (!source.empty() && known.count(source) == 0) {
        return base::errorf("similarity references unknown source {}", base::Quote(source));
      }
    }
    // Counts the named spaces: 7 for text plus 6 for seeds is 13 and refused. Seeds multiply their
    // spaces later, where plansSemanticRequest cuts the list at the same limit.
    if (sim.textSpaces.size() + sim.seedSpaces.size() > kPlanMaxProbes) {
      return Error::New("similarity exceeds 12 vector probes");
    }
    for (const auto* spaces : {&sim.textSpaces, &sim.seedSpaces}) {
      for (const auto& s : *spaces) {
        if (!plansValidSpace(s.space) || s.model.size() > kPlanMaxModelBytes ||
            !plansWeightInRange(s.weight)) {
          return base::errorf("invalid vector space or weight {}", base::Quote(s.space));
        }
      }
    }
    const auto& r = sim.rank;
    for (double w :
         {r.similarity, r.popularity, r.context, r.novelty, r.continuityWeight, r.preference}) {
      if (!plansWeightInRange(w)) return Error::New("rank weights must be between 0 and 10");
    }
  }
  if (!plan.return_.empty() && plan.return_ != "results" && known.count(plan.return_) == 0) {
    return base::errorf("return references unknown source {}", base::Quote(plan.return_));
  }
  return Error();
}

// Runs selectors, then traversals, then the similarity step, with later stages reading the id sets
// that earlier ones put in out.sets. The first error ends the run without a partial result.
base::Result<QueryPlanResult> Service::ExecuteQueryPlan(const base::Context& ctx,
                                                        const QueryPlan& plan) {
  if (!store || !engine) return Error::New("agent query service unavailable");
  if (auto err = validateQueryPlan(plan)) return err;
  QueryPlanResult out;
  out.plan = plan;
  if (out.plan.version == 0) out.plan.version = 1;

  for (const auto& s : plan.selectors) {
    auto fail = [&](const Error& err) {
      return base::wrapf(err, "selector {}: {}", s.id, err.message());
    };
    int64_t limit = s.limit <= 0 ? 10 : std::min(s.limit, kPlanMaxSelectorLimit);
    std::vector<std::string> types;
    for (const auto& t : s.entityTypes) types.emplace_back(base::TrimSpace(t));
    auto typeOK = [&](std::string_view type) {
      return types.empty() || std::find(types.begin(), types.end(), type) != types.end();
    };
    std::vector<std::string> ids = s.ids;
    std::string query = std::string(base::TrimSpace(s.query));
    // Name hits go behind the ids the plan lists, so listed ids come first when the limit bites.
    // The search limit counts per type, the selector's counts the whole set: with limit 2, two
    // hits of each of several types may come back, and the tests here drop the unwanted ones.
    if (!query.empty()) {
      auto groups = nameSearch(ctx, query, limit);
      if (!groups) return fail(groups.error());
      for (const auto& g : *groups) {
        for (const auto& r : g.results) {
          if ((s.mode.empty() || r.modeId == s.mode) && typeOK(r.type)) ids.push_back(r.id);
        }
      }
    }
    auto visible = filterInputIDs(ctx, uniqueTrimmedIDs(ids));
    if (!visible) return fail(visible.error());
    // One read for the whole set, in the order of its ids.
    auto entities = store->reads().EntitiesByIDs(ctx, *visible);
    if (!entities) return fail(entities.error());
    std::vector<std::string> kept;
    for (const auto& e : *entities) {
      // The limit counts entities that pass, so one of the wrong mode or type takes no place. The
      // tests run again because ids listed in the plan have not been through them.
      if (static_cast<int64_t>(kept.size()) >= limit) break;
      if ((s.mode.empty() || e.modeId == s.mode) && typeOK(e.type)) kept.push_back(e.id);
    }
    out.sets[s.id] = std::move(kept);
  }

  for (const auto& t : plan.traversals) {
    auto paths = TraverseGraph(ctx, out.sets[t.from], t.steps, t.limit);
    if (!paths) {
      return base::wrapf(paths.error(), "traversal {}: {}", t.id, paths.error().message());
    }
    // Several paths may end at one entity. The set holds it once, in order of first arrival, while
    // out.paths keeps the paths; the ends are copied before the paths are moved away.
    std::vector<std::string> ends;
    std::unordered_set<std::string> seen;
    for (const auto& p : *paths) {
      if (seen.insert(p.entity.id).second) ends.push_back(p.entity.id);
    }
    out.sets[t.id] = std::move(ends);
    out.paths[t.id] = std::move(*paths);
  }
  out.results.basis = "graph";
  if (plan.similarity) {
    // Going through SemanticSearch puts the sets through the checks a direct request gets. Its
    // answer replaces the "graph" basis set above.
    SemanticRequest req = plansSemanticRequest(*plan.similarity, out.sets);
    req.profileId = ProfileID;
    auto ranked = SemanticSearch(ctx, req);
    if (!ranked) return ranked.error();
    out.results = std::move(*ranked);
  }
  out.return_ = std::string(base::TrimSpace(plan.return_));
  // With no name given, the last stage is the answer: the similarity results, else the last
  // traversal. A plan of selectors alone leaves this empty.
  if (out.return_.empty()) {
    if (plan.similarity) {
      out.return_ = "results";
    } else if (!plan.traversals.empty()) {
      out.return_ = plan.traversals.back().id;
    }
  }
  return out;
}

// Turns catalog roles into entity types, walks from the visible start ids, then removes paths that
// touch a hidden entity.
base::Result<std::vector<core::GraphPath>> Service::TraverseGraph(
    const base::Context& ctx, const std::vector<std::string>& startIds,
    const std::vector<core::GraphStep>& steps, int64_t limit) {
  if (!store) return Error::New("store unavailable");
  std::vector<core::GraphStep> rewritten = steps;
  if (CatalogEntityTypes) {
    for (auto& step : rewritten) {
      if (step.catalogRoles.empty()) continue;
      std::vector<std::string> types;
      for (auto& t : CatalogEntityTypes(step.catalogRoles)) {
        // The step's own types narrow what the roles give: album and single against a step listing
        // single leaves single.
        if (step.entityTypes.empty() || std::find(step.entityTypes.begin(), step.entityTypes.end(),
                                                  t) != step.entityTypes.end()) {
          types.push_back(std::move(t));
        }
      }
      // An empty entityTypes stands for no restriction, so passing it on would widen the walk to
      // types the roles exclude.
      if (types.empty()) return std::vector<core::GraphPath>();
      step.entityTypes = std::move(types);
      // The types now carry the restriction. Without the callback, roles stay in the steps handed
      // to the store.
      step.catalogRoles.clear();
    }
  }
  auto starts = filterInputIDs(ctx, uniqueTrimmedIDs(startIds));
  if (!starts) return starts.error();
  auto paths = store->reads().Traverse(ctx, *starts, rewritten, limit);
  if (!paths) return paths.error();
  if (!VisibleIDs || paths->empty()) return paths;
  std::vector<std::string> ids;
  for (const auto& p : *paths) {
    ids.insert(ids.end(), p.entityIds.begin(), p.entityIds.end());
    ids.push_back(p.entity.id);
  }
  auto visible = visibleIDs(ctx, uniqueTrimmedIDs(ids));
  if (!visible) return visible.error();
  // A path lists the entities along it, so a visible end is not enough: one hidden id would show
  // in the answer. The limit was applied before this, so fewer paths may remain.
  std::erase_if(*paths, [&](const core::GraphPath& p) {
    if (visible->count(p.entity.id) == 0) return true;
    return std::any_of(p.entityIds.begin(), p.entityIds.end(),
                       [&](const std::string& id) { return visible->count(id) == 0; });
  });
  return paths;
}

}  // namespace orvane::agentapi
