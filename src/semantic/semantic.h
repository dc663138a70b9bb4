// The ranking engine's question and answer: where a query vector comes from
// (Probe), how results are blended (RankSpec), what is ranked (Query), and
// the ranked entities with the basis of their ranking (Result, Response).
// Plain records with their JSON forms; the engine itself is engine.h, and
// agent tools reach it through the Searcher interface below.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "core/vocabulary.h"

namespace orvane::semantic {

// Probe kinds, compared trimmed and without regard to case.
inline constexpr std::string_view kProbeText = "text";
inline constexpr std::string_view kProbeNearID = "near_id";
inline constexpr std::string_view kProbeTaste = "taste";

// Result and response bases.
inline constexpr std::string_view kBasisVector = "vector";
inline constexpr std::string_view kBasisMultiVector = "multi_vector";
inline constexpr std::string_view kBasisMetadata = "metadata";
inline constexpr std::string_view kBasisUnavailable = "unavailable";

// One source of a query vector. JSON: kind, text, seedId, space, model,
// weight (each left out when empty or 0).
struct Probe {
  std::string kind{};    // "text", "near_id" or "taste"; others yield nothing
  std::string text{};    // of a text probe
  std::string seedId{};  // of a near_id probe
  std::string space{};
  std::string model{};
  double weight = 0;  // 0 or less counts as 1

  friend bool operator==(const Probe&, const Probe&) = default;
};

// How results are blended. JSON: intent, similarity, popularity, context,
// novelty, continuityWeight, preference, diversify (each left out when
// empty, 0 or false).
struct RankSpec {
  std::string intent{};  // "sex", "romantic_evening", "top", "known_for", ...
  // Blend weights; all four 0 selects the intent's defaults.
  double similarity = 0;
  double popularity = 0;
  double context = 0;
  double novelty = 0;
  double continuityWeight = 0;  // 0 or less: no continuity with the seed
  double preference = 0;        // above 0: the profile's taste joins the probes
  bool diversify = false;       // spread results over artists

  friend bool operator==(const RankSpec&, const RankSpec&) = default;
};

// What to rank. JSON: entityType, modeId, where, candidateIds, boostIds,
// avoidIds, profileId, probe, probes, rank, limit (each left out when
// empty; probe when its kind is empty).
struct Query {
  std::string entityType{};  // exact; empty: any
  std::string modeId{};      // exact; empty: any
  // The candidate filter of the collection query; not applied to an
  // explicit candidate list.
  std::vector<core::QueryClause> where{};
  std::vector<std::string> candidateIds{};  // when not empty, the whole pool
  std::vector<std::string> boostIds{};      // liked for this query
  std::vector<std::string> avoidIds{};      // disliked, and never candidates
  std::string profileId{};                  // feedback: empty means "default"
  Probe probe{};                            // used only when probes is empty
  std::vector<Probe> probes{};
  RankSpec rank{};
  int64_t limit = 0;  // 0 or less: the engine's default

  friend bool operator==(const Query&, const Query&) = default;
};

// One probe that found a result. JSON: space, model, similarity, weight.
struct VectorEvidence {
  std::string space{};
  std::string model{};
  double similarity = 0;  // 0..1
  double weight = 0;

  friend bool operator==(const VectorEvidence&, const VectorEvidence&) = default;
};

// One ranked entity. JSON: entity, id, score (always), similarity,
// popularity, contextFit, novelty, continuity, feedback, vectorCoverage
// (each left out when 0), basis (always), explanation, features, evidence
// (each left out when empty).
struct Result {
  core::Entity entity{};
  std::string id{};
  double score = 0;  // 0..1
  double similarity = 0;
  double popularity = 0;
  double contextFit = 0;
  double novelty = 0;
  double continuity = 0;
  double feedback = 0;
  double vectorCoverage = 0;
  std::string basis{};  // "vector" or "metadata"
  std::string explanation{};
  base::JsonObject features{};  // the entity's audio feature attributes
  std::vector<VectorEvidence> evidence{};

  friend bool operator==(const Result&, const Result&) = default;
};

// The ranking. JSON: results (a list, also when empty), basis.
struct Response {
  std::vector<Result> results{};
  std::string basis{};  // "vector", "multi_vector", "metadata" or "unavailable"

  friend bool operator==(const Response&, const Response&) = default;
};

void WriteJSON(base::JsonWriter& w, const Probe& v);
void WriteJSON(base::JsonWriter& w, const RankSpec& v);
void WriteJSON(base::JsonWriter& w, const Query& v);
void WriteJSON(base::JsonWriter& w, const VectorEvidence& v);
void WriteJSON(base::JsonWriter& w, const Result& v);
void WriteJSON(base::JsonWriter& w, const Response& v);
// Errors: "json: <record> is not an object", or a member of the wrong type.
base::Error ReadJSON(const base::JsonValue& v, Probe& out);
base::Error ReadJSON(const base::JsonValue& v, RankSpec& out);
base::Error ReadJSON(const base::JsonValue& v, Query& out);

// What ranks: the engine, or a stand-in of a test.
class Searcher {
 public:
  virtual ~Searcher() = default;
  // The ranking of query. Errors: the store's or the embedder's.
  virtual base::Result<Response> Search(const base::Context& ctx, const Query& query) = 0;
};

// A vector for a text, and the model that made it.
struct Embedding {
  std::vector<float> vector{};
  std::string model{};
};

// A text embedder (the engine's text probes).
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The vector of text in the space; an empty vector when none was made.
  virtual base::Result<Embedding> EmbedText(const base::Context& ctx, std::string_view text,
                                            std::string_view space) = 0;
};

}  // namespace orvane::semantic
