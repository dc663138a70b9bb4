// The agent tool service: the fixed table of tools, the scopes that gate
// them, the Service every agent operation runs on, the dispatcher Call that
// decodes a tool's JSON arguments and runs its operation, and the
// visibility filters through which every operation passes entity ids, so
// that a caller never learns of an entity outside the libraries it may see.
//
// Thread safety: a Service holds no state of its own between calls;
// concurrent calls on one Service are safe as far as the store, the engine
// and the callbacks are. Callbacks run on the calling thread.
//
// Errors carry no status code; the HTTP and MCP layers map them. Messages:
// "unknown tool %q", "missing %s scope", "entity not found", the JSON
// decoder's, and each operation's own (below).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentapi/facet_cache.h"
#include "agentapi/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "semantic/semantic.h"

namespace orvane::graph {
class Store;
}

namespace orvane::agentapi {

// The two scope words of the tool table.
inline constexpr std::string_view kScopeRead = "read";
inline constexpr std::string_view kScopePlayback = "playback";

// The most ids a candidate or input id list may name (counted unique).
inline constexpr std::size_t kMaxInputIDs = 2000;

// One row of the tool table. JSON: name, description, scope.
struct Tool {
  std::string name{};
  std::string description{};
  std::string scope{};

  friend bool operator==(const Tool&, const Tool&) = default;
};
void WriteJSON(base::JsonWriter& w, const Tool& v);

// The twelve tools in their listed order.
const std::vector<Tool>& ToolTable();

// The scopes a caller was granted. A set that was never given (All())
// grants every scope; a given set grants exactly its words, so an empty one
// grants none. A default-constructed set is an empty given set.
class ScopeSet {
 public:
  ScopeSet() = default;
  ScopeSet(std::initializer_list<std::string> words);
  explicit ScopeSet(const std::set<std::string>& words);
  // No set at all: every scope.
  static ScopeSet All();

  // Whether scope, lower-cased, is granted.
  bool Has(std::string_view scope) const;
  // False for All().
  bool present() const { return present_; }
  // The words of a given set, lower-cased; empty for All().
  const std::set<std::string>& words() const { return words_; }

  friend bool operator==(const ScopeSet&, const ScopeSet&) = default;

 private:
  bool present_ = true;
  std::set<std::string> words_{};
};

// The set of the text's blank-separated words, lower-cased; a blank text
// gives an empty set (which grants nothing).
ScopeSet NewScopeSet(std::string_view text);

// The first text that is not blank, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// What an MCP server serves: the tools a caller may use, and one call.
class AgentToolService {
 public:
  virtual ~AgentToolService() = default;
  virtual std::vector<Tool> ListTools(const ScopeSet& scopes) = 0;
  // The tool's answer as a JSON value (an object, or traverse_graph's
  // list), or its error.
  virtual base::Result<base::JsonValue> Call(const base::Context& ctx, std::string_view name,
                                             const base::RawJson& arguments,
                                             const ScopeSet& scopes) = 0;
};

// The record an agent operation runs on: made per HTTP request, or once
// for a run of the standard-input server. The store and the engine are
// borrowed and must outlive the service.
class Service final : public AgentToolService {
 public:
  graph::Store* store = nullptr;
  semantic::Searcher* engine = nullptr;
  // The listening profile the caller acts for; empty when it has none.
  std::string ProfileID{};
  // Whether the caller may see and drive players.
  bool AllowPlayerControl = false;
  // Publishes a command to the clients; answers the number of connected
  // players.
  std::function<int64_t(const base::Context&, const PlaybackCommand&)> PublishPlayback{};
  std::function<int64_t()> PlayerCount{};
  std::function<base::Result<std::vector<Player>>(const base::Context&)> ListPlayerItems{};
  // Which of the ids the caller may see; absent: every id.
  std::function<base::Result<std::set<std::string>>(const base::Context&,
                                                    const std::vector<std::string>&)>
      VisibleIDs{};
  // The entity type ids whose catalogue role is one of the roles.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> CatalogEntityTypes{};
  // Whether the caller's access covers every library (the owner, the local
  // console, the standard-input server): only then are playlists saved and
  // feedback written for a profile other than the caller's own.
  bool AllLibraries = false;
  // Keeps facet counts between calls while the catalogue is unchanged; may
  // be null. Borrowed; must outlive the service.
  FacetCache* facetCache = nullptr;
  // Answers a name search: the entities whose canonical or sort name
  // contains q, grouped by type, at most perTypeLimit per group (the
  // contract of the store's Search). Absent: the store's Search. The server
  // sets it to its kept-current search index.
  std::function<base::Result<std::vector<graph::SearchGroup>>(
      const base::Context&, std::string_view q, int64_t perTypeLimit)>
      NameSearch{};

  // The table rows the caller may use: without player control no
  // "playback" and "list_players"; with a given scope set only the rows
  // whose scope it grants.
  std::vector<Tool> ListTools(const ScopeSet& scopes) override;
  // Runs one tool on its raw JSON arguments (empty or "null" read as {}).
  base::Result<base::JsonValue> Call(const base::Context& ctx, std::string_view name,
                                     const base::RawJson& arguments,
                                     const ScopeSet& scopes) override;

  // --- read tools (reads.cpp) ---

  base::Result<SearchAnswer> SearchLibrary(const base::Context& ctx, const SearchRequest& req);
  // Errors: "entity not found" for an invisible seed, "at most 2000 ids".
  base::Result<semantic::Response> SemanticSearch(const base::Context& ctx,
                                                  const SemanticRequest& req);
  // Errors: "seedId required", "seed entity not found".
  base::Result<semantic::Response> FindSimilar(const base::Context& ctx, const SimilarRequest& req);
  // Counts over the whole filtered, visible set. Errors: "facet required".
  base::Result<FacetAnswer> FacetBrowse(const base::Context& ctx, const FacetRequest& req);
  // Errors: "id required", "entity not found".
  base::Result<EntityAnswer> GetEntity(const base::Context& ctx, std::string_view id,
                                       const std::vector<std::string>& include);
  // Errors: "id required", "entity not found".
  base::Result<FeaturesAnswer> Features(const base::Context& ctx, std::string_view id);

  // --- plans and traversal (plans.cpp) ---

  // Errors: "agent query service unavailable", validateQueryPlan's,
  // "selector %s: %w", "traversal %s: %w", the ranking's.
  base::Result<QueryPlanResult> ExecuteQueryPlan(const base::Context& ctx, const QueryPlan& plan);
  // The visible paths of the store's traversal from the visible start ids.
  base::Result<std::vector<core::GraphPath>> TraverseGraph(
      const base::Context& ctx, const std::vector<std::string>& startIds,
      const std::vector<core::GraphStep>& steps, int64_t limit);

  // --- natural-language requests (ask.cpp) ---

  // Answers one free-text request: the kind of media from its keywords, a
  // reference entity named after "like", "similar to" or "in the vein of",
  // a query plan ranking by the text and by similarity to the reference,
  // and an explanation in every result. Only the first 2000 bytes of the
  // request count. Errors: "request required", the name search's and the
  // store's, ExecuteQueryPlan's.
  base::Result<AskAnswer> Ask(const base::Context& ctx, std::string_view request);

  // --- playlists, feedback, playback, players (writes.cpp) ---

  // Ranks music tracks for the intent and, with AllLibraries, saves them as
  // the system playlist "Agent: <intent>" (replacing the items of an
  // earlier one of that name); otherwise playlistId is empty.
  base::Result<PlaylistAnswer> BuildPlaylist(const base::Context& ctx,
                                             const BuildPlaylistRequest& req);
  // Stores a thumb for an entity under the caller's profile (another one
  // only with AllLibraries) and refreshes the profile's taste vectors.
  // Errors: "entityId required", "store unavailable", "entity not found",
  // "feedback value must be thumbs up or down", "feedback for another
  // profile requires access to every library".
  base::Result<FeedbackAnswer> RecordFeedback(const base::Context& ctx, const FeedbackRequest& req);
  // Errors: "player control is owner-only", "unsupported playback action",
  // "entity not found".
  base::Result<PlaybackAnswer> Playback(const base::Context& ctx, const PlaybackCommand& cmd);
  // Errors: "player list is owner-only", the callback's.
  base::Result<PlayersAnswer> ListPlayers(const base::Context& ctx);

  // --- visibility filters (tools.cpp) ---

  // The VisibleIDs answer; without the callback every given id.
  base::Result<std::set<std::string>> visibleIDs(const base::Context& ctx,
                                                 const std::vector<std::string>& ids);
  // The entities whose id is visible, in their order.
  base::Result<std::vector<core::Entity>> filterEntities(const base::Context& ctx,
                                                         std::vector<core::Entity> entities);
  // The results whose id is visible, in their order, the basis kept.
  base::Result<semantic::Response> filterSemantic(const base::Context& ctx,
                                                  semantic::Response response);
  // The visible ids of the list in their order (repeats and blanks stay).
  base::Result<std::vector<std::string>> filterInputIDs(const base::Context& ctx,
                                                        const std::vector<std::string>& ids);
  // Fails with "entity not found" unless the id is visible.
  base::Error requireVisibleID(const base::Context& ctx, std::string_view id);

 private:
  // The name search every operation uses: NameSearch when set, else the
  // store's Search ("store unavailable" without a store).
  base::Result<std::vector<graph::SearchGroup>> nameSearch(const base::Context& ctx,
                                                           std::string_view q,
                                                           int64_t perTypeLimit);
};

// The first rule of a plan that it breaks, or no error.
base::Error validateQueryPlan(const QueryPlan& plan);

}  // namespace orvane::agentapi
