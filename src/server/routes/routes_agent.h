// The agent routes: the agent tools over plain HTTP with JSON bodies, for
// the web client and for programs that do not speak MCP. Each handler asks
// the access policy itself (500 with its message, 403 "access denied"),
// reads its parameters, builds the caller's agent service for this one
// request (AgentServices::agentService) and answers one operation's result
// as a JSON object.
//
// Bodies: at most 1 MiB is read (64 KiB for the playback command) and only
// the first JSON value is decoded, so a body cut at its limit fails to
// decode; a body that does not decode answers 400 with the decoder's
// message. Every error of the service answers 400 with its message. The
// semantic, similar, playlist and query bodies are ranked for the caller's
// active profile, whatever their profileId says.
//
// Only the two player routes look at the caller's agent scopes: both need
// access to every library (403 "access denied") and, for a caller with a
// scope set, the "playback" scope (403 "missing playback scope").
//
// Thread safety: holds only borrowed services; every handler is safe from
// any thread at once.
#pragma once

#include <cstddef>
#include <optional>

#include "server/access/access_policy.h"
#include "server/http/http.h"
#include "server/routes/agent_service.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The most of a body the agent routes read.
inline constexpr std::size_t kAgentBodyLimit = 1 << 20;
inline constexpr std::size_t kAgentPlaybackBodyLimit = 1 << 16;
// The limits of the search and facet routes when the query gives none.
inline constexpr int64_t kAgentSearchDefaultLimit = 20;
inline constexpr int64_t kAgentFacetDefaultLimit = 50;

class AgentRoutes {
 public:
  // Every pointer but store must be set; all must outlive this object.
  struct Services {
    const AgentServices* agents = nullptr;
    graph::Store* store = nullptr;  // the stored audio features; null: 503
    const access::AccessControl* access = nullptr;
  };
  explicit AgentRoutes(Services s) : agents_(*s.agents), store_(s.store), access_(*s.access) {}
  AgentRoutes(const AgentRoutes&) = delete;
  AgentRoutes& operator=(const AgentRoutes&) = delete;

  // POST /api/query: a semantic query ranked as a semantic request made
  // from its text and seed probe, candidates, avoided and boosted ids,
  // mode, type, clauses, limit and intent (nothing else of it is passed
  // on). 200 {results, basis}.
  void postQuery(http::ResponseWriter& w, http::Request& r);
  // POST /api/query-plan and POST /api/agent/plan: runs a query plan.
  // 200 {plan, sets, paths, results, return}.
  void postQueryPlan(http::ResponseWriter& w, http::Request& r);
  // POST /api/ask: the first non-blank of q and request, trimmed (else 400
  // "q required"). 200 {plan, basis, results, sets, paths}.
  void postAsk(http::ResponseWriter& w, http::Request& r);
  // GET /api/agent/search?q=&mode=&type=&orderBy=&limit= (default 20):
  // 200 {items, count} when listing, {query, groups} when searching.
  void agentSearch(http::ResponseWriter& w, http::Request& r);
  // POST /api/agent/semantic: 200 {results, basis}.
  void agentSemantic(http::ResponseWriter& w, http::Request& r);
  // POST /api/agent/similar: 200 {results, basis}.
  void agentSimilar(http::ResponseWriter& w, http::Request& r);
  // GET /api/agent/facets?mode=&facet=&limit= (default 50): 200 {facet,
  // buckets}.
  void agentFacets(http::ResponseWriter& w, http::Request& r);
  // GET /api/agent/entity/{id}?include=: 403 "access denied" for an entity
  // the caller may not see; a limited caller never gets relationships.
  // 200 {entity, and the included relationships, artwork, features}.
  void agentEntity(http::ResponseWriter& w, http::Request& r);
  // GET /api/agent/features/{id}?summary=: with summary exactly "audio"
  // the stored audio features {id, available, features}, else the full
  // features answer. 403 "access denied" as the entity route.
  void agentFeatures(http::ResponseWriter& w, http::Request& r);
  // POST /api/agent/playlist: 200 {ids, playlistId, basis, count}.
  void agentPlaylist(http::ResponseWriter& w, http::Request& r);
  // POST /api/agent/playback: publishes a playback command; 403 for a
  // command naming an id the caller may not see, 500 when that check
  // fails. 200 {ok, players, delivered}.
  void agentPlayback(http::ResponseWriter& w, http::Request& r);
  // GET /api/agent/players: 200 {players, items}.
  void agentPlayers(http::ResponseWriter& w, http::Request& r);

 private:
  // requirePolicy, then the first JSON value of at most limit bytes of the
  // body decoded as a Body (400 with the decoder's message), then run(the
  // caller's service, the body).
  template <typename Body, typename Run>
  void withBody(http::ResponseWriter& w, http::Request& r, std::size_t limit, Run run) const;
  // requirePolicy and the player routes' checks; nullopt after answering.
  std::optional<access::AccessPolicy> admitPlayer(http::ResponseWriter& w,
                                                  const http::Request& r) const;

  const AgentServices& agents_;
  graph::Store* const store_;
  const access::AccessControl& access_;
};

}  // namespace orvane::server::routes
