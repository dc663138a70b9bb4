// The contract of every enrichment provider: the question (Input), the
// answer (Result and its item records), the Provider interface and its
// optional capabilities. A provider offers a capability by also deriving
// from its interface; callers find it with CapabilityOf (a dynamic_cast), and
// a provider without it behaves as that capability's absence says.
//
// Thread safety: providers keep no state between calls and must accept
// concurrent calls of every operation from any thread; the records are
// plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "enrich/external_links.h"

namespace orvane::enrich {

// The question about one catalogue entity. Built by the enrichment pipeline;
// providers only read it. No JSON form.
struct Input {
  std::string entityId{};
  std::string modeId{};      // "music", "movies", "tv", ... or a plug-in mode
  std::string entityType{};  // mode dot kind: "music.album", "tv.episode"
  std::string title{};
  int64_t year = 0;        // 0: the entity has none
  std::string filePath{};  // one media file of the entity; empty when none
  std::string dirPath{};   // that file's folder; empty when none
  // The entity's free attributes and the pipeline's lookup hints
  // ("chromaprint", "trackCount", ...).
  base::JsonObject attrs{};
  // Identifiers already held (for episodes and seasons also the show's).
  std::vector<core::ExternalID> externalIds{};
};

// One person credit. JSON members: "Name", "Role", "Character", "Source".
struct Credit {
  std::string name{};
  std::string role{};
  std::string character{};  // empty when none
  std::string source{};     // the provider that gave it

  friend bool operator==(const Credit&, const Credit&) = default;
};

// One text of an entity. JSON: "kind", "text", "source", "url", "author"
// (all but "text" left out when empty).
struct TextBlock {
  std::string kind{};  // "bio", "review", "overview", "history", "fact"
  std::string text{};
  std::string source{};
  std::string url{};
  std::string author{};

  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

// One artwork candidate. JSON members: "Kind", "Path", "Caption", "Date",
// "Author", "License", "SourceLabel".
struct Art {
  core::ArtworkKind kind{};
  std::string path{};  // an absolute URL or a local path
  std::string caption{};
  std::string date{};
  std::string author{};
  std::string license{};
  std::string sourceLabel{};  // "IMDb", "Grand Comics Database"

  friend bool operator==(const Art&, const Art&) = default;
};

// Another entity and the edge to it. JSON members: "Name", "EntityType",
// "RelType", "Role", "Source", "Reverse", "Attrs", "ExternalIDs",
// "ArtworkPaths".
struct RelatedEntity {
  std::string name{};
  std::string entityType{};
  std::string relType{};  // mode dot verb: "movies.acted_in"
  std::string role{};
  std::string source{};
  bool reverse = false;  // the edge runs from the related entity to this one
  base::JsonObject attrs{};
  std::vector<core::ExternalID> externalIds{};
  std::vector<Art> artworkPaths{};

  friend bool operator==(const RelatedEntity&, const RelatedEntity&) = default;
};

// One episode of a season batch. JSON members: "Season", "Episode",
// "Title", "Overview", "AirDate", "Runtime", "Rating", "Attrs",
// "ArtworkPaths", "ExternalIDs".
struct TVEpisode {
  int64_t season = 0;
  int64_t episode = 0;
  std::string title{};
  std::string overview{};
  std::string airDate{};
  int64_t runtime = 0;  // minutes; 0 when not given
  double rating = 0;
  base::JsonObject attrs{};
  std::vector<Art> artworkPaths{};
  std::vector<core::ExternalID> externalIds{};

  friend bool operator==(const TVEpisode&, const TVEpisode&) = default;
};

// A provider's answer. JSON: every member but rawPayloads, named as the
// field with its first letter in upper case ("Overview", "ArtworkPaths",
// "ExternalIDs", "TVEpisodes", ...), none left out; an empty list or
// attribute map is written as null.
struct Result {
  std::string overview{};
  std::vector<std::string> genres{};
  std::vector<std::string> studios{};
  std::vector<Credit> people{};
  std::vector<std::string> labels{};
  std::vector<std::string> aliases{};
  std::vector<TextBlock> texts{};
  std::vector<ExternalLink> externalLinks{};
  std::vector<RelatedEntity> related{};
  int64_t year = 0;   // 0: not given
  double rating = 0;  // the provider's scale; 0: not given
  std::vector<Art> artworkPaths{};
  std::vector<core::ExternalID> externalIds{};
  // Non-empty with identifiers: the entity's identity is locked under it.
  std::string identityLockSource{};
  // Non-empty without identifiers: the reason for a manual match review.
  std::string needsReview{};
  std::vector<TVEpisode> tvEpisodes{};
  base::JsonObject attrs{};
  std::vector<core::Observation> observations{};
  std::vector<core::Lyric> lyrics{};
  std::vector<core::RawPayload> rawPayloads{};  // never written to JSON

  friend bool operator==(const Result&, const Result&) = default;
};

void WriteJSON(base::JsonWriter& w, const Credit& v);
void WriteJSON(base::JsonWriter& w, const TextBlock& v);
void WriteJSON(base::JsonWriter& w, const Art& v);
void WriteJSON(base::JsonWriter& w, const RelatedEntity& v);
void WriteJSON(base::JsonWriter& w, const TVEpisode& v);
void WriteJSON(base::JsonWriter& w, const Result& v);

// The inverses of the writers: each member read when present (a missing
// member or null leaves the field as it is), member names matched without
// regard to letter case (an exact match preferred); a member of the wrong
// type fails naming it. Result's raw payloads are never read.
base::Error ReadJSON(const base::JsonValue& v, Credit& out);
base::Error ReadJSON(const base::JsonValue& v, TextBlock& out);
base::Error ReadJSON(const base::JsonValue& v, ExternalLink& out);
base::Error ReadJSON(const base::JsonValue& v, Art& out);
base::Error ReadJSON(const base::JsonValue& v, RelatedEntity& out);
base::Error ReadJSON(const base::JsonValue& v, TVEpisode& out);
base::Error ReadJSON(const base::JsonValue& v, Result& out);

// What Enrich answers when it does not fail. Only found counts: a result
// beside found == false is ignored by every caller, and a provider that
// reports found also gives a result.
struct Outcome {
  std::optional<Result> result{};
  bool found = false;
};

// The found outcome of r.
Outcome Found(Result r);
// Nothing: not applicable, no match or not configured.
inline Outcome NotFound() { return Outcome{}; }

// A metadata source asked about one entity at a time.
class Provider {
 public:
  virtual ~Provider() = default;
  // Looks the entity up: an Outcome (found or nothing) or an error, the
  // provider's own text, after which callers may retry later.
  virtual base::Result<Outcome> Enrich(const base::Context& ctx, const Input& in) const = 0;
  // Whether the provider serves entities of the mode ("music", "movies", ...).
  virtual bool ForMode(std::string_view mode) const = 0;
  // The stable identifier: a short lower-case word ("nfo", "tmdb"); plug-in
  // providers answer "plugin." and the plug-in's manifest identifier.
  virtual std::string ID() const = 0;
};

// Capability: a lookup by the identifiers the entity already holds, without
// searching; answers like Enrich.
class ExactMetadataProvider {
 public:
  virtual ~ExactMetadataProvider() = default;
  virtual base::Result<Outcome> EnrichExact(const base::Context& ctx, const Input& in) const = 0;
};

// Capability: the episodes of one season at once, in Result::tvEpisodes; the
// input's attributes "show" and "season" name the show and the season.
class TVEpisodeBatchProvider {
 public:
  virtual ~TVEpisodeBatchProvider() = default;
  virtual base::Result<Outcome> EnrichTVEpisodeBatch(const base::Context& ctx,
                                                     const Input& in) const = 0;
};

// The pacing a provider declares: calls of every provider sharing the key
// (trimmed, lower-cased) are spaced by at least spacing. It counts only with
// a non-empty key and a positive spacing.
struct CallSpacing {
  std::string key{};
  std::chrono::nanoseconds spacing{0};
};

// Capability: the provider's own pacing bucket.
class RateLimitedProvider {
 public:
  virtual ~RateLimitedProvider() = default;
  virtual CallSpacing RateLimit() const = 0;
};

// Capability: false skips the provider for that input before any request.
class InputFilter {
 public:
  virtual ~InputFilter() = default;
  virtual bool WantsInput(const Input& in) const = 0;
};

// Capability: the version of the provider's output, part of the cache key.
class VersionedProvider {
 public:
  virtual ~VersionedProvider() = default;
  virtual std::string ProviderVersion() const = 0;
};

// Capability: a fingerprint of the local inputs the provider reads besides
// the Input (sidecar files, ...); a change makes cached outcomes stale.
class InputRevisionProvider {
 public:
  virtual ~InputRevisionProvider() = default;
  virtual std::string ProviderInputRevision(const Input& in) const = 0;
};

// The capability C of provider, or null when the provider does not offer it.
template <typename C>
const C* CapabilityOf(const Provider& provider) {
  return dynamic_cast<const C*>(&provider);
}

}  // namespace orvane::enrich
