// The ranking engine's search: the candidate pool, the probes' vectors, the
// vector and the metadata ranking and the side data every result is
// blended from (features, thumbs, continuity with the seed).
#include "semantic/engine.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/float32_blob.h"
#include "base/text.h"
#include "core/vocabulary.h"
#include "graph/collections/collections.h"
#include "graph/evidence/evidence.h"
#include "graph/playstate/taste_vectors.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "graph/vectors/vectors.h"
#include "semantic/ranking.h"

namespace orvane::semantic {

namespace {

using base::Error;

// An explicit candidate list is read whole, up to this many ids.
constexpr size_t kEngineMaxCandidateIDs = 2000;
// The profile's thumbs read per search.
constexpr int64_t kEngineMaxThumbs = 1000;
// Neighbourhood of a rated entity: cosines above this count, fully at 1.
constexpr double kEngineNeighbourFloor = 0.72;

// Kinds are compared trimmed and in lower case, so a probe of kind " TEXT " is a text probe.
std::string engineKind(const Probe& p) { return base::ToLowerSimple(base::TrimSpace(p.kind)); }
bool engineBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The probes of a query: its list, else its single probe when that has a
// kind.
std::vector<Probe> engineProbes(const Query& q) {
  // A filled list hides the single probe here; the two are never merged. The single probe still
  // counts elsewhere: its text in metadataRanking and its seed as the continuity reference.
  if (!q.probes.empty()) return q.probes;
  if (!engineBlank(q.probe.kind)) return {q.probe};
  return {};
}

// A probe with its vector.
struct ResolvedProbe {
  std::string space;
  std::string model;
  // Stays empty for text probes, since an embedding brings a model name but no version.
  std::string modelVersion;
  // Set for near_id probes alone; vectorRanking gathers these ids to keep the seeds out of the
  // results.
  std::string seedId;
  std::vector<float> vector;
  double weight = 0;
};

// What an entity collected from the probes that found it.
struct EngineAggregate {
  core::Entity entity;
  double sum = 0;        // of weight x cosine
  // Divided by the weight of all resolved probes it gives the coverage: found by one of two probes
  // of weight 1, an entity has 1 / 2 = 0.5.
  double weightSum = 0;  // of the weights of the probes that found it
  std::vector<VectorEvidence> evidence;
};

// A taste vector's floats when its blob is whole floats of its recorded
// dimension; nullopt when it is of another dimension. Errors: a blob that
// is not whole floats.
base::Result<std::optional<std::vector<float>>> engineTasteFloats(const core::TasteVector& tv) {
  auto v = base::DecodeFloat32Vector(tv.vectorBlob);
  if (!v) return v.error();
  // An empty vector is dropped even when the recorded dimension is 0, so a returned vector has at
  // least one float.
  if (static_cast<int64_t>(v->size()) != tv.dim || v->empty()) {
    return std::optional<std::vector<float>>();
  }
  return std::optional<std::vector<float>>(std::move(*v));
}

// Sums in double to keep precision over long vectors. The result is 0 for an empty or all-zero
// vector, which a caller must rule out before dividing by it.
double engineNorm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double{x} * double{x};
  return std::sqrt(sum);
}

// One search: the query, the engine's parts and what the steps share.
class EngineRun {
 public:
  // Keeps references to the options, the context and the query, so all three must outlive the run.
  // Search meets this by building the run and calling it in one expression.
  EngineRun(graph::Store& store, Embedder* embedder, const EngineOptions& options,
            const base::Context& ctx, const Query& query)
      : store_(store), embedder_(embedder), options_(options), ctx_(ctx), query_(query) {}

  // The steps build on each other: excludedIDs reads probes_, candidatePool reads excluded_, and
  // both rankings read pool_ and feedbackValues_. Moving a step ahead of what it reads would make
  // it work on empty members without an error.
  base::Result<Response> run() {
    limit_ = effectiveLimit(query_.limit, options_.DefaultLimit);
    // Twenty candidates per wanted result, but at least 200: a limit of 25 gives 500, a limit of 5
    // gives 200 rather than 100.
    const int64_t poolSize = std::max<int64_t>(200, 20 * limit_);
    probes_ = engineProbes(query_);
    excluded_ = excludedIDs();
    auto pool = candidatePool(poolSize);
    if (!pool) return pool.error();
    pool_ = std::move(*pool);
    feedbackValues_ = feedbackValues();
    if (canUseVectors()) {
      auto ranked = vectorRanking();
      if (!ranked) return ranked.error();
      // An empty optional means that the vectors led to no result, and the metadata ranking takes
      // over. It can still use pool_, because vectorRanking copies the ids from it and moves
      // nothing out.
      if (*ranked) return std::move(**ranked);
    }
    return metadataRanking();
  }

 private:
  // The ids that may not be ranked: the avoid list and the seeds of near_id probes. Seeds are
  // trimmed so that they equal the stored ids they are compared with.
  std::set<std::string> excludedIDs() const {
    std::set<std::string> out;
    for (const std::string& id : uniqueIDs(query_.avoidIds)) out.insert(id);
    for (const Probe& p : probes_) {
      if (engineKind(p) == kProbeNearID && !engineBlank(p.seedId)) {
        out.emplace(base::TrimSpace(p.seedId));
      }
    }
    return out;
  }

  base::Result<std::vector<core::Entity>> candidatePool(int64_t poolSize) {
    std::vector<core::Entity> out;
    // Explicit candidates replace the collection query. The type and mode filters are applied here
    // by hand, while the query's where clause and poolSize play no part.
    if (!query_.candidateIds.empty()) {
      std::vector<std::string> ids;
      for (std::string& id : uniqueIDs(query_.candidateIds)) {
        // The cap counts the ids kept, so excluded ids do not use up places.
        if (ids.size() >= kEngineMaxCandidateIDs) break;
        if (!excluded_.contains(id)) ids.push_back(std::move(id));
      }
      auto entities = store_.reads().EntitiesByIDs(ctx_, ids);
      if (!entities) return entities.error();
      for (core::Entity& e : *entities) {
        if (!query_.entityType.empty() && e.type != query_.entityType) continue;
        if (!query_.modeId.empty() && e.modeId != query_.modeId) continue;
        out.push_back(std::move(e));
      }
      return out;
    }
    core::CollectionQuery cq;
    cq.entityType = query_.entityType;
    cq.modeId = query_.modeId;
    cq.where = query_.where;
    cq.orderBy = "known_for";
    cq.limit = poolSize;
    auto entities = store_.collections().RunCollection(ctx_, cq);
    if (!entities) return entities.error();
    for (core::Entity& e : *entities) {
      // Exclusion comes after the query's limit, so the pool can hold fewer than poolSize entities
      // even when more would match.
      if (!excluded_.contains(e.id)) out.push_back(std::move(e));
    }
    return out;
  }

  // A cheap look at the probes before anything is embedded or read. True is no promise: a text
  // probe passes here without an embedder and then resolves to nothing, which leads back to the
  // metadata ranking.
  bool canUseVectors() const {
    for (const Probe& p : probes_) {
      const std::string kind = engineKind(p);
      if (kind == kProbeTaste) return true;
      if (kind == kProbeNearID && !engineBlank(p.seedId)) return true;
      if (kind == kProbeText && !engineBlank(p.text)) return true;
    }
    return query_.rank.preference > 0;
  }

  // --- probes ---

  // The probe's vector, nullopt when it resolves to none. Errors end the
  // search.
  base::Result<std::optional<ResolvedProbe>> resolve(const Probe& p) {
    using Maybe = std::optional<ResolvedProbe>;
    // A weight of zero or less counts as 1, so a probe cannot be switched off or turned negative
    // through its weight.
    const double weight = p.weight > 0 ? p.weight : 1;
    const std::string space = firstNonEmpty({p.space, options_.DefaultSpace});
    const std::string kind = engineKind(p);
    if (kind == kProbeText) {
      if (embedder_ == nullptr || engineBlank(p.text)) return Maybe();
      auto emb = embedder_->EmbedText(ctx_, p.text, space);
      if (!emb) return emb.error();
      if (emb->vector.empty()) return Maybe();
      std::string model = firstNonEmpty({p.model, emb->model});
      // Stored vectors are searched by model, so a vector whose model has no name has nothing to
      // be compared with.
      if (model.empty()) return Maybe();
      return Maybe(ResolvedProbe{.space = space,
                                 .model = std::move(model),
                                 .vector = std::move(emb->vector),
                                 .weight = weight});
    }
    if (kind == kProbeTaste) {
      // The probe's own space and model are passed on, empty or not, without the default space.
      // The resolved probe then takes its names from the taste vector found, so the neighbour
      // search runs in the space that vector belongs to.
      auto tv = tasteVector(p.space, p.model);
      if (!tv) return tv.error();
      if (!*tv) return Maybe();
      auto floats = engineTasteFloats(**tv);
      if (!floats) return floats.error();
      if (!*floats) return Maybe();
      return Maybe(ResolvedProbe{.space = (*tv)->space,
                                 .model = (*tv)->model,
                                 .modelVersion = (*tv)->modelVersion,
                                 .vector = std::move(**floats),
                                 .weight = weight});
    }
    if (kind == kProbeNearID) {
      const std::string seed(base::TrimSpace(p.seedId));
      if (seed.empty()) return Maybe();
      const std::string ownSpace(base::TrimSpace(p.space));
      // The fallback to the audio vector is for probes that name neither space nor model. Once
      // either is named, a missing vector means that the probe resolves to nothing.
      const bool unnamed = ownSpace.empty() && engineBlank(p.model);
      const std::string lookupSpace = unnamed ? options_.DefaultSpace : ownSpace;
      graph::SubjectVectorRead found =
          store_.vectors().VectorForSubjectSpace(ctx_, "entity", seed, lookupSpace, p.model, "");
      if (found.err) return found.err;
      // Second try, for seeds without a vector in the default space: their audio vector of the
      // default model.
      if (found.vector.empty() && unnamed) {
        found = store_.vectors().VectorForSubjectSpace(ctx_, "entity", seed, "audio",
                                                       options_.DefaultModel, "");
        if (found.err) return found.err;
      }
      if (found.vector.empty()) return Maybe();
      // Without a space of its own the probe takes the one that belongs to the model found: a
      // vector of local-audio-dsp is searched in "audio", even though the first lookup asked for
      // the default space.
      return Maybe(ResolvedProbe{.space = ownSpace.empty() ? spaceForModel(found.model) : ownSpace,
                                 .model = std::move(found.model),
                                 .modelVersion = std::move(found.modelVersion),
                                 .seedId = seed,
                                 .vector = std::move(found.vector),
                                 .weight = weight});
    }
    // An unknown kind is skipped like a probe without a vector; it does not fail the search.
    return Maybe();
  }

  // The profile's taste vector of the space and model, made current first.
  base::Result<std::optional<core::TasteVector>> tasteVector(std::string_view space,
                                                             std::string_view model) {
    graph::TasteVectors& tv = store_.tasteVectors();
    // Must come before the read below, which would otherwise return a vector that no longer
    // matches the profile's signals. A failure here ends the search, also when the vector is
    // wanted just for the preference.
    if (Error err = tv.EnsureTasteVectorsCurrent(ctx_, query_.profileId)) return err;
    return tv.TasteVector(ctx_, query_.profileId, space, model);
  }

  base::Result<std::vector<ResolvedProbe>> resolveProbes() {
    std::vector<ResolvedProbe> out;
    for (const Probe& p : probes_) {
      auto r = resolve(p);
      if (!r) return r.error();
      if (*r) out.push_back(std::move(**r));
    }
    // The preference adds the profile's taste to probes that already resolved. It borrows the
    // space and model of the first of them, so with none resolved it adds nothing, and its value
    // becomes the weight of the added probe.
    if (query_.rank.preference > 0 && !out.empty()) {
      auto tv = tasteVector(out.front().space, out.front().model);
      if (!tv) return tv.error();
      if (*tv) {
        // A broken preference vector is left out, not an error.
        auto floats = engineTasteFloats(**tv);
        if (floats && *floats) {
          out.push_back(ResolvedProbe{.space = (*tv)->space,
                                      .model = (*tv)->model,
                                      .modelVersion = (*tv)->modelVersion,
                                      .vector = std::move(**floats),
                                      .weight = query_.rank.preference});
        }
      }
    }
    return out;
  }

  // --- rankings ---

  base::Result<std::optional<Response>> vectorRanking() {
    auto resolved = resolveProbes();
    if (!resolved) return resolved.error();
    if (resolved->empty()) return std::optional<Response>();
    std::set<std::string> seeds;
    double total = 0;
    for (const ResolvedProbe& p : *resolved) {
      if (!p.seedId.empty()) seeds.insert(p.seedId);
      // Counts every resolved probe, including those that will match nothing, so a miss lowers an
      // entity's similarity and coverage.
      total += p.weight;
    }
    if (total <= 0) return std::optional<Response>();

    // Neighbours asked for per probe: a limit of 10 gives 200, a limit of 50 gives 400, and a
    // limit of 100 is held at 500.
    const int64_t k = std::clamp<int64_t>(8 * limit_, 200, 500);
    std::vector<std::string> poolIds;
    poolIds.reserve(pool_.size());
    for (const core::Entity& e : pool_) poolIds.push_back(e.id);

    std::map<std::string, EngineAggregate> aggregates;
    std::vector<std::string> order;  // ids in the order first found
    for (const ResolvedProbe& p : *resolved) {
      auto matches = store_.vectors().VectorKNN(ctx_, "entity", p.space, p.model, p.modelVersion,
                                                p.vector, poolIds, k);
      if (!matches) return matches.error();
      for (graph::VectorMatch& m : *matches) {
        // An empty pool restricts nothing; avoided ids still stay out.
        if (seeds.contains(m.subjectId) || excluded_.contains(m.subjectId)) continue;
        // The first match of an id creates its aggregate and hands over the entity. Later probes
        // that find the same id add to the sums and the evidence alone.
        auto [it, added] = aggregates.try_emplace(m.subjectId);
        EngineAggregate& agg = it->second;
        if (added) {
          agg.entity = std::move(m.entity);
          order.push_back(m.subjectId);
        }
        agg.sum += p.weight * m.similarity;
        agg.weightSum += p.weight;
        // Evidence holds the cosine moved to the range 0 to 1: a cosine of 1 becomes 1, 0 becomes
        // 0.5 and -1 becomes 0.
        agg.evidence.push_back(
            VectorEvidence{.space = p.space,
                           .model = p.model,
                           .similarity = std::clamp(0.5 * (m.similarity + 1), 0.0, 1.0),
                           .weight = p.weight});
      }
    }
    if (aggregates.empty()) return std::optional<Response>();

    // Closeness to rated entities is measured in the model of the first probe, even when several
    // models were searched.
    const SideData side = sideData(order, resolved->front().model);
    Response out;
    // The response's basis follows the number of probes resolved, not the number that found
    // something. A single result always says vector; its evidence tells how many probes found it.
    out.basis = resolved->size() == 1 ? kBasisVector : kBasisMultiVector;
    // Walks the ids as they were found, not in the map's alphabetical order, so results enter the
    // sort in the order of the neighbour search.
    for (const std::string& id : order) {
      EngineAggregate& agg = aggregates.at(id);
      Result r;
      r.id = id;
      r.entity = std::move(agg.entity);
      r.basis = kBasisVector;
      // Divides by the weight of all probes, so a probe that missed the entity counts like a
      // cosine of 0. A cosine of 0.8 from one of two equal probes gives 0.8 / 2 = 0.4, then (0.4 +
      // 1) / 2 = 0.7.
      r.similarity = std::clamp((agg.sum / total + 1) / 2, 0.0, 1.0);
      r.vectorCoverage = agg.weightSum / total;
      r.evidence = std::move(agg.evidence);
      finish(r, side);
      out.results.push_back(std::move(r));
    }
    // Cutting first keeps the feature read below down to the results that are returned.
    out.results = cut(std::move(out.results));
    attachFeatures(out.results);
    return std::optional<Response>(std::move(out));
  }

  base::Result<Response> metadataRanking() {
    std::vector<std::string> texts;
    // The single probe's text is used even when the query also has a list; the list's texts follow
    // it, joined by spaces.
    if (engineKind(query_.probe) == kProbeText && !engineBlank(query_.probe.text)) {
      texts.push_back(query_.probe.text);
    }
    for (const Probe& p : query_.probes) {
      if (engineKind(p) == kProbeText && !engineBlank(p.text)) texts.push_back(p.text);
    }
    std::string text;
    for (const std::string& t : texts) text += (text.empty() ? "" : " ") + t;

    std::vector<std::string> ids;
    ids.reserve(pool_.size());
    for (const core::Entity& e : pool_) ids.push_back(e.id);
    const SideData side = sideData(ids, options_.DefaultModel);
    Response out;
    out.basis = kBasisMetadata;
    for (core::Entity& e : pool_) {
      Result r;
      r.id = e.id;
      // The text score must be taken before the next line moves the entity into the result. The
      // loop empties pool_ this way, so it can serve one metadata ranking per run.
      r.similarity = metadataTextScore(text, e);
      r.entity = std::move(e);
      r.basis = kBasisMetadata;
      finish(r, side);
      out.results.push_back(std::move(r));
    }
    out.results = cut(std::move(out.results));
    attachFeatures(out.results);
    return out;
  }

  // Sorted, spread when asked, cut to the limit.
  std::vector<Result> cut(std::vector<Result> results) const {
    sortResults(results);
    // Works on the sorted list, so the order of scores decides which results are met first when
    // spreading.
    if (query_.rank.diversify) results = diversify(std::move(results), limit_);
    if (results.size() > static_cast<size_t>(limit_)) results.resize(static_cast<size_t>(limit_));
    return results;
  }

  // --- side data ---

  struct SideData {
    std::map<std::string, base::JsonObject> features;
    // Holds no zeros: an id without an entry keeps the default feedback of its components.
    std::map<std::string, double> feedback;
    base::JsonObject reference;  // the seed's features
    // Stays 0 unless the seed's features were found. The blend uses this value and not the
    // query's, so a missing reference does not pull every score down.
    double continuityWeight = 0;
  };

  // Whether the scores read the ranked ids' features: a context fit that
  // reads them, or continuity with a seed. Otherwise only the results kept
  // after the cut need theirs (attachFeatures).
  bool scoresReadFeatures() const {
    // Continuity looks at the single probe's seed, whatever the kind of that probe. Seeds in the
    // probe list are not considered.
    return contextFitReadsFeatures(query_.rank.intent) ||
           (query_.rank.continuityWeight > 0 && !engineBlank(query_.probe.seedId));
  }

  // The features of the kept results, read once for all of them, when the
  // scores did not need them.
  void attachFeatures(std::vector<Result>& results) const {
    // When the scores read features, finish has already put them on the results, and a second read
    // would be wasted.
    if (scoresReadFeatures() || results.empty()) return;
    std::vector<std::string> ids;
    ids.reserve(results.size());
    for (const Result& r : results) ids.push_back(r.id);
    auto f = store_.reads().AudioFeatureAttrs(ctx_, ids);
    if (!f) return;
    for (Result& r : results) {
      if (auto it = f->find(r.id); it != f->end()) r.features = std::move(it->second);
    }
  }

  // The side data of the ranked ids, each read once for all of them: their
  // features (when the scores read them) with the continuity reference's,
  // and their feedback scores.
  SideData sideData(const std::vector<std::string>& ids, std::string_view model) {
    SideData side;
    // Comes before the early return, because feedback enters the score whether or not features are
    // read.
    side.feedback = feedbackScores(ids, model);
    if (!scoresReadFeatures()) return side;
    const std::string refSeed(base::TrimSpace(query_.probe.seedId));
    const bool wantReference = query_.rank.continuityWeight > 0 && !refSeed.empty();
    std::vector<std::string> featureIds = ids;
    // The seed is usually excluded from the ranked ids, so its features have to be asked for by
    // name. Adding it to the same list saves a second read.
    if (wantReference) featureIds.push_back(refSeed);
    if (auto f = store_.reads().AudioFeatureAttrs(ctx_, featureIds)) {
      side.features = std::move(*f);
      if (wantReference) {
        auto it = side.features.find(refSeed);
        // A seed without features leaves continuityWeight at 0, which switches continuity off for
        // the whole search.
        if (it != side.features.end() && !it->second.empty()) {
          side.reference = it->second;
          side.continuityWeight = query_.rank.continuityWeight;
        }
      }
    }
    return side;
  }

  // The components and the score of a result.
  void finish(Result& r, const SideData& side) const {
    if (auto it = side.features.find(r.id); it != side.features.end()) r.features = it->second;
    const base::JsonObject& attrs = r.entity.attrs;
    Components c;
    c.similarity = r.similarity;
    c.popularity = std::clamp(memberNumber(attrs, "popularity"), 0.0, 1.0);
    // An unplayed entity has novelty 1, one played three times 1 / 4 = 0.25. A negative count is
    // treated as 0, which keeps the divisor at 1 or more.
    c.novelty = 1 / (std::max(0.0, memberNumber(attrs, "playCount")) + 1);
    c.contextFit = contextFit(query_.rank.intent, r.features, attrs);
    if (side.continuityWeight > 0) c.continuity = continuityScore(side.reference, r.features);
    if (auto it = side.feedback.find(r.id); it != side.feedback.end()) c.feedback = it->second;
    r.popularity = c.popularity;
    r.novelty = c.novelty;
    r.contextFit = c.contextFit;
    r.continuity = c.continuity;
    r.feedback = c.feedback;
    r.score = blendScore(query_.rank, side.continuityWeight, c);
  }

  // The profile's thumbs, then this query's boosts (1) and avoids (-1).
  std::map<std::string, double> feedbackValues() const {
    // Later writes win. A thumb down on a boosted id becomes 1, and an id in both lists ends at
    // -1.
    std::map<std::string, double> out;
    const std::string profile = firstNonEmpty({query_.profileId, "default"});
    // A failed read of the thumbs is passed over, and the boosts and avoids still apply.
    if (auto thumbs = store_.evidence().ProfileThumbs(ctx_, profile, kEngineMaxThumbs)) {
      for (const graph::ProfileThumb& t : *thumbs) out[t.entityId] = t.value;
    }
    for (const std::string& id : uniqueIDs(query_.boostIds)) out[id] = 1;
    for (const std::string& id : uniqueIDs(query_.avoidIds)) out[id] = -1;
    return out;
  }

  // Each ranked id's own feedback, lifted by its closeness to liked
  // entities and lowered by its closeness to disliked ones (through the
  // newest vectors of the model).
  std::map<std::string, double> feedbackScores(const std::vector<std::string>& ids,
                                               std::string_view model) const {
    std::map<std::string, double> out;
    if (ids.empty() || feedbackValues_.empty()) return out;
    std::vector<std::string> rated;
    for (const auto& [id, value] : feedbackValues_) {
      if (value != 0) rated.push_back(id);
    }
    std::vector<std::string> wanted = ids;
    wanted.insert(wanted.end(), rated.begin(), rated.end());
    std::map<std::string, std::vector<float>> vectors;
    // If this read fails, the map stays empty and each id falls back to its own feedback.
    if (auto v = store_.vectors().LatestVectorsOfSubjects(
            ctx_, "entity", firstNonEmpty({model, options_.DefaultModel}), wanted)) {
      vectors = std::move(*v);
    }
    // The rated entities with a vector, each vector's norm taken once.
    struct RatedVector {
      // These pointers lead into the vectors map, which must not change while ratedVectors is in
      // use.
      const std::string* id;
      const std::vector<float>* vector;
      double norm;
      double value;
    };
    std::vector<RatedVector> ratedVectors;
    for (const std::string& id : rated) {
      auto v = vectors.find(id);
      if (v == vectors.end()) continue;
      ratedVectors.push_back(
          {&v->first, &v->second, engineNorm(v->second), feedbackValues_.at(id)});
    }
    for (const std::string& id : ids) {
      auto own = feedbackValues_.find(id);
      const double direct = own == feedbackValues_.end() ? 0 : std::clamp(own->second, -1.0, 1.0);
      auto vec = vectors.find(id);
      if (vec == vectors.end()) {
        if (direct != 0) out[id] = direct;
        continue;
      }
      const double norm = engineNorm(vec->second);
      double liked = 0, disliked = 0;
      for (const RatedVector& other : ratedVectors) {
        // An entity is not its own neighbour: with cosine 1 to itself its rating would count a
        // second time. Vectors of different lengths have no common cosine and are skipped.
        if (*other.id == id || other.vector->size() != vec->second.size()) continue;
        if (norm == 0 || other.norm == 0) continue;
        double dot = 0;
        for (size_t i = 0; i < vec->second.size(); ++i) {
          dot += double{vec->second[i]} * double{(*other.vector)[i]};
        }
        const double c = dot / (norm * other.norm);
        // Maps the cosines from the floor up to 1 onto 0 to 1: 0.93 gives (0.93 - 0.72) / 0.28 =
        // 0.75, and 0.72 or less gives 0.
        const double m =
            c > kEngineNeighbourFloor
                ? std::clamp((c - kEngineNeighbourFloor) / (1 - kEngineNeighbourFloor), 0.0, 1.0)
                : 0;
        // The closest liked and the closest disliked entity count alone. Many distant neighbours
        // do not add up to a strong signal.
        if (other.value > 0) liked = std::max(liked, m);
        if (other.value < 0) disliked = std::max(disliked, m);
      }
      // Dislike weighs more than like. An unrated entity right beside a liked one gets 0.35,
      // beside a disliked one -0.75, and one with a thumb up beside a disliked one keeps 1 - 0.75
      // = 0.25.
      const double score = std::clamp(0.35 * liked + direct - 0.75 * disliked, -1.0, 1.0);
      if (score != 0) out[id] = score;
    }
    return out;
  }

  graph::Store& store_;
  Embedder* embedder_;
  const EngineOptions& options_;
  const base::Context& ctx_;
  const Query& query_;

  int64_t limit_ = 0;
  std::vector<Probe> probes_;
  std::set<std::string> excluded_;
  std::vector<core::Entity> pool_;
  std::map<std::string, double> feedbackValues_;
};

}  // namespace

Engine::Engine(graph::Store* store, Embedder* embedder, EngineOptions options)
    : store_(store), embedder_(embedder), options_(std::move(options)) {}

base::Result<Response> Engine::Search(const base::Context& ctx, const Query& query) {
  // Has to come before the store is dereferenced below. The caller gets a successful, empty
  // response here, not an error.
  if (store_ == nullptr) return Response{.results = {}, .basis = std::string(kBasisUnavailable)};
  return EngineRun(*store_, embedder_, options_, ctx, query).run();
}

}  // namespace orvane::semantic
