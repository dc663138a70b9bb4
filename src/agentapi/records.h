// The agent tools' argument records and answers, with their JSON forms.
// Decoders take a JSON object; a member missing or null keeps the record's
// value, a member of the wrong JSON type fails with an error naming it
// ("json: member k is not an integer"), members not listed are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/vocabulary.h"
#include "graph/reads/reads.h"
#include "semantic/semantic.h"

namespace orvane::agentapi {

// --- arguments ---

struct SearchRequest {
  std::string q{};
  std::string mode{};
  std::string type{};
  std::vector<core::QueryClause> filters{};
  std::string orderBy{};
  int64_t limit = 0;
};

struct SemanticRequest {
  std::string text{};
  std::string seedId{};
  std::vector<std::string> ids{};
  std::vector<std::string> avoidIds{};
  std::vector<std::string> boostIds{};
  std::string profileId{};
  std::string mode{};
  std::string type{};
  std::vector<core::QueryClause> filters{};
  int64_t k = 0;
  std::string intent{};
  double continuityWeight = 0;
  std::string space{};
  std::vector<semantic::Probe> probes{};
  double preference = 0;
  semantic::RankSpec rank{};
};

struct SimilarRequest {
  std::string seedId{};
  std::string by{};
  bool sameMode = false;
  int64_t k = 0;
  std::vector<std::string> avoidIds{};
  std::vector<std::string> boostIds{};
  std::string profileId{};
  double continuityWeight = 0;
};

struct FacetRequest {
  std::string mode{};
  std::string facet{};
  std::vector<core::QueryClause> filters{};
  int64_t limit = 0;
};

struct EntityRequest {
  std::string id{};
  std::vector<std::string> include{};
};

struct FeaturesRequest {
  std::string id{};
};

struct BuildPlaylistRequest {
  std::string intent{};
  std::vector<core::QueryClause> filters{};
  std::string probe{};
  semantic::RankSpec rank{};
  std::string length{};
  int64_t limit = 0;
  std::vector<std::string> ids{};
  std::vector<std::string> avoidIds{};
  std::vector<std::string> boostIds{};
  std::string profileId{};
};

struct FeedbackRequest {
  std::string id{};
  std::string entityId{};
  double value = 0;
  std::string direction{};
  std::string thumb{};
  std::string profileId{};
  std::string source{};
};

// A command for the connected playback clients. JSON: action, ids, cmd,
// source (the last three left out when empty).
struct PlaybackCommand {
  std::string action{};  // "play_now", "enqueue", "transport", "start_radio"
  std::vector<std::string> ids{};
  std::string cmd{};
  std::string source{};

  friend bool operator==(const PlaybackCommand&, const PlaybackCommand&) = default;
};

// A connected playback client. JSON: id, name, capabilities and nowPlaying
// (left out when empty), connectedAt, updatedAt.
struct Player {
  std::string id{};
  std::string name{};
  std::vector<std::string> capabilities{};
  base::JsonObject nowPlaying{};
  base::Time connectedAt{};
  base::Time updatedAt{};
};

// --- query plans ---

// A vector space a plan's probes use. JSON: space, model and weight (the
// last two left out when empty or 0).
struct WeightedSpace {
  std::string space{};
  std::string model{};
  double weight = 0;
};

// A named starting set: ids, a library search, or both.
struct PlanSelector {
  std::string id{};
  std::vector<std::string> ids{};
  std::string query{};
  std::string mode{};
  std::vector<std::string> entityTypes{};
  int64_t limit = 0;
};

// A named set reached from another by graph steps.
struct PlanTraversal {
  std::string id{};
  std::string from{};
  std::vector<core::GraphStep> steps{};
  int64_t limit = 0;
};

// The ranking step of a plan over its named sets.
struct PlanSimilarity {
  std::string candidateSource{};
  std::string seedSource{};
  std::vector<std::string> avoidSources{};
  std::string text{};
  std::vector<WeightedSpace> textSpaces{};
  std::vector<WeightedSpace> seedSpaces{};
  std::string mode{};
  std::string entityType{};
  std::vector<core::QueryClause> filters{};
  semantic::RankSpec rank{};
  int64_t limit = 0;
  bool excludeSeeds = false;
};

// JSON: version, selectors, traversals, similarity, return (each but
// version left out when empty).
struct QueryPlan {
  int64_t version = 0;
  std::vector<PlanSelector> selectors{};
  std::vector<PlanTraversal> traversals{};
  std::optional<PlanSimilarity> similarity{};
  std::string return_{};  // JSON "return"
};

// JSON: plan, sets (every id, its list also when empty), paths (left out
// when empty), results, return.
struct QueryPlanResult {
  QueryPlan plan{};
  std::map<std::string, std::vector<std::string>> sets{};
  std::map<std::string, std::vector<core::GraphPath>> paths{};
  semantic::Response results{};
  std::string return_{};
};

// --- answers ---

// A natural-language request's answer: the plan as run, the ranking's
// basis, its results (each with its explanation) and the plan's named sets
// and paths. JSON: plan, basis, results (a list, also when empty), sets and
// paths (objects, also when empty).
struct AskAnswer {
  QueryPlan plan{};
  std::string basis{};
  std::vector<semantic::Result> results{};
  std::map<std::string, std::vector<std::string>> sets{};
  std::map<std::string, std::vector<core::GraphPath>> paths{};
};

// search_library: the name search's groups (search mode) or the filtered
// entities (filter mode). JSON: query and groups, or items and count.
struct SearchAnswer {
  bool filterMode = false;
  std::string query{};
  std::vector<graph::SearchGroup> groups{};
  std::vector<core::Entity> items{};
};

struct FacetBucket {
  std::string value{};
  int64_t count = 0;

  friend bool operator==(const FacetBucket&, const FacetBucket&) = default;
};

// JSON: facet, buckets (a list, also when empty).
struct FacetAnswer {
  std::string facet{};
  std::vector<FacetBucket> buckets{};
};

// One stored vector space of an entity. JSON: space, model, version, dim.
struct VectorSpace {
  std::string space{};
  std::string model{};
  std::string version{};
  int64_t dim = 0;
};

// JSON: id, available, features (null when none), vector {available,
// spaces}, waveform {available, and when available resolution, channels,
// sampleCount, durationMs, format, analyzerVersion, data (Base64)}.
struct FeaturesAnswer {
  std::string id{};
  bool available = false;
  std::optional<base::JsonObject> features{};
  std::vector<VectorSpace> spaces{};
  std::optional<core::WaveformPeaks> waveform{};
};

// JSON: entity, and when asked relationships, artwork, features.
struct EntityAnswer {
  core::Entity entity{};
  std::optional<std::vector<core::EntityRelation>> relationships{};
  std::optional<std::vector<core::Artwork>> artwork{};
  bool withFeatures = false;
  std::optional<FeaturesAnswer> features{};  // empty when the read failed
};

// JSON: ids, playlistId, basis, count.
struct PlaylistAnswer {
  std::vector<std::string> ids{};
  std::string playlistId{};
  std::string basis{};
};

// JSON: ok (true), id, profileId, value, direction.
struct FeedbackAnswer {
  std::string id{};
  std::string profileId{};
  int64_t value = 0;
  std::string direction{};
};

// JSON: ok (true), players, delivered.
struct PlaybackAnswer {
  int64_t players = 0;
  bool delivered = false;
};

// JSON: players, items (a list, also when empty).
struct PlayersAnswer {
  int64_t players = 0;
  std::vector<Player> items{};
};

void WriteJSON(base::JsonWriter& w, const PlaybackCommand& v);
void WriteJSON(base::JsonWriter& w, const Player& v);
void WriteJSON(base::JsonWriter& w, const WeightedSpace& v);
void WriteJSON(base::JsonWriter& w, const PlanSelector& v);
void WriteJSON(base::JsonWriter& w, const PlanTraversal& v);
void WriteJSON(base::JsonWriter& w, const PlanSimilarity& v);
void WriteJSON(base::JsonWriter& w, const QueryPlan& v);
void WriteJSON(base::JsonWriter& w, const QueryPlanResult& v);
void WriteJSON(base::JsonWriter& w, const AskAnswer& v);
void WriteJSON(base::JsonWriter& w, const SearchAnswer& v);
void WriteJSON(base::JsonWriter& w, const FacetBucket& v);
void WriteJSON(base::JsonWriter& w, const FacetAnswer& v);
void WriteJSON(base::JsonWriter& w, const VectorSpace& v);
void WriteJSON(base::JsonWriter& w, const FeaturesAnswer& v);
void WriteJSON(base::JsonWriter& w, const EntityAnswer& v);
void WriteJSON(base::JsonWriter& w, const PlaylistAnswer& v);
void WriteJSON(base::JsonWriter& w, const FeedbackAnswer& v);
void WriteJSON(base::JsonWriter& w, const PlaybackAnswer& v);
void WriteJSON(base::JsonWriter& w, const PlayersAnswer& v);

base::Error ReadJSON(const base::JsonValue& v, SearchRequest& out);
base::Error ReadJSON(const base::JsonValue& v, SemanticRequest& out);
base::Error ReadJSON(const base::JsonValue& v, SimilarRequest& out);
base::Error ReadJSON(const base::JsonValue& v, core::GraphStep& out);
base::Error ReadJSON(const base::JsonValue& v, core::GraphTraversal& out);
base::Error ReadJSON(const base::JsonValue& v, FacetRequest& out);
base::Error ReadJSON(const base::JsonValue& v, EntityRequest& out);
base::Error ReadJSON(const base::JsonValue& v, FeaturesRequest& out);
base::Error ReadJSON(const base::JsonValue& v, BuildPlaylistRequest& out);
base::Error ReadJSON(const base::JsonValue& v, FeedbackRequest& out);
base::Error ReadJSON(const base::JsonValue& v, PlaybackCommand& out);
base::Error ReadJSON(const base::JsonValue& v, WeightedSpace& out);
base::Error ReadJSON(const base::JsonValue& v, PlanSelector& out);
base::Error ReadJSON(const base::JsonValue& v, PlanTraversal& out);
base::Error ReadJSON(const base::JsonValue& v, PlanSimilarity& out);
base::Error ReadJSON(const base::JsonValue& v, QueryPlan& out);

}  // namespace orvane::agentapi
