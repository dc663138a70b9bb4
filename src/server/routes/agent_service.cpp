// The per-request agent service: its embedding settings, its engine, the
// caller's profile, player control and visibility, and the live hub's
// playback commands and players.
#include "server/routes/agent_service.h"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "graph/household/household.h"
#include "graph/reads/entity_reads.h"
#include "graph/search/search_index.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "httpclient/httpclient.h"
#include "modes/registry.h"
#include "semantic/embedder.h"
#include "semantic/engine.h"
#include "server/http/session_context.h"
#include "server/live/live_hub.h"
#include "server/routes/library_search.h"

namespace orvane::server::routes {

namespace {

// The embedder's outbound calls end after this long.
constexpr std::chrono::seconds kAgentEmbedTimeout{30};

constexpr std::string_view kAgentDefaultSource = "agent";
constexpr std::string_view kAgentNowPlayingTopic = "nowplaying";

// The trimmed setting, or the trimmed fallback when the setting cannot be
// read or is blank.
std::string agentSettingOr(graph::Store& store, const base::Context& ctx, std::string_view key,
                           std::string_view fallback) {
  if (auto setting = store.settings().GetSetting(ctx, key)) {
    std::string_view v = base::TrimSpace(*setting);
    if (!v.empty()) return std::string(v);
  }
  return std::string(base::TrimSpace(fallback));
}

// The index's groups as the agent service reads them.
std::vector<graph::SearchGroup> agentSearchGroups(std::vector<graph::LibrarySearchGroup> groups) {
  std::vector<graph::SearchGroup> out;
  out.reserve(groups.size());
  for (graph::LibrarySearchGroup& g : groups) {
    graph::SearchGroup group{
        .type = std::move(g.type), .modeId = std::move(g.modeId), .total = g.total};
    group.results.reserve(g.results.size());
    for (graph::LibrarySearchResult& r : g.results) {
      group.results.push_back({.id = std::move(r.id),
                               .type = std::move(r.type),
                               .canonicalName = std::move(r.canonicalName),
                               .sortName = std::move(r.sortName),
                               .modeId = std::move(r.modeId)});
    }
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace

// What one request's service points to; destroyed with it.
struct AgentRequest::Owned {
  std::unique_ptr<httpclient::Client> client;
  semantic::APIEmbedder embedder;
  std::unique_ptr<semantic::Engine> engine;
};

AgentRequest::AgentRequest() : owned(std::make_unique<Owned>()) {}
AgentRequest::~AgentRequest() = default;

std::vector<agentapi::Tool> AgentRequest::ListTools(const agentapi::ScopeSet& scopes) {
  return service.ListTools(scopes);
}

base::Result<base::JsonValue> AgentRequest::Call(const base::Context& ctx, std::string_view name,
                                                 const base::RawJson& arguments,
                                                 const agentapi::ScopeSet& scopes) {
  return service.Call(ctx, name, arguments, scopes);
}

AgentServices::AgentServices(Services s) : s_(std::move(s)) {}

std::unique_ptr<AgentRequest> AgentServices::agentService(
    const http::Request& r, const access::AccessPolicy* policy) const {
  auto out = std::make_unique<AgentRequest>();
  AgentRequest::Owned& owned = *out->owned;
  const base::Context& ctx = r.ctx;

  // The settings are read again for every request, so that a changed
  // endpoint counts from the next one; key and model only with an endpoint.
  semantic::Embedder* embedder = nullptr;
  if (s_.store != nullptr) {
    std::string endpoint =
        agentSettingOr(*s_.store, ctx, "embedding_endpoint", s_.embeddingEnv.endpoint);
    if (!endpoint.empty() && s_.makeClient) {
      owned.client = s_.makeClient(kAgentEmbedTimeout);
      owned.embedder.Endpoint = std::move(endpoint);
      owned.embedder.APIKey =
          agentSettingOr(*s_.store, ctx, "embedding_api_key", s_.embeddingEnv.apiKey);
      owned.embedder.Model =
          agentSettingOr(*s_.store, ctx, "embedding_model", s_.embeddingEnv.model);
      owned.embedder.Client = owned.client.get();
      embedder = &owned.embedder;
    }
  }
  owned.engine = std::make_unique<semantic::Engine>(s_.store, embedder);

  agentapi::Service& svc = out->service;
  svc.store = s_.store;
  svc.engine = owned.engine.get();
  svc.ProfileID = s_.active->activeProfileID(r);
  const bool all = policy != nullptr && policy->All;
  svc.AllowPlayerControl = all;
  svc.AllLibraries = all;
  svc.facetCache = &facets_;
  svc.PublishPlayback = [this](const base::Context&, const agentapi::PlaybackCommand& cmd) {
    // The decoded command cannot tell an absent list from an empty one;
    // both are published as no list.
    return publishPlaybackCommand(cmd.action, cmd.ids.empty() ? nullptr : &cmd.ids, cmd.cmd,
                                  cmd.source);
  };
  svc.PlayerCount = [hub = s_.hub]() -> int64_t {
    return hub == nullptr ? 0 : static_cast<int64_t>(hub->zones().count());
  };
  svc.ListPlayerItems =
      [this](const base::Context&) -> base::Result<std::vector<agentapi::Player>> {
    return agentPlayerItems();
  };
  // A limited caller sees what lives in its libraries; the allowed set is
  // copied so that the filter does not depend on the caller's policy. A
  // caller over every library gets no filter, which the service reads as
  // every id visible without asking the catalogue.
  if (policy != nullptr && !policy->All) {
    svc.VisibleIDs =
        [store = s_.store, allowed = policy->allowed](
            const base::Context& c,
            const std::vector<std::string>& ids) -> base::Result<std::set<std::string>> {
      if (store == nullptr) return base::Error::New("store unavailable");
      return store->household().VisibleEntityIDs(c, ids, allowed);
    };
  }
  svc.CatalogEntityTypes = [modes = s_.modes](const std::vector<std::string>& roles) {
    if (modes == nullptr) return std::vector<std::string>{};
    return modes->EntityTypesForCatalogRoles(roles);
  };
  if (s_.search != nullptr) {
    svc.NameSearch = [search = s_.search, store = s_.store,
                      scope = policy == nullptr ? graph::LibraryScope{}
                                                : access::libraryScopeOf(*policy)](
                         const base::Context& c, std::string_view q,
                         int64_t perTypeLimit) -> base::Result<std::vector<graph::SearchGroup>> {
      // The index answers at most kLibrarySearchMaxLimit a group; a larger
      // limit is the store's to answer, as without an index.
      if (perTypeLimit > kLibrarySearchMaxLimit && store != nullptr) {
        return store->reads().Search(c, q, perTypeLimit);
      }
      auto groups = search->librarySearch(c, q, perTypeLimit, scope);
      if (!groups) return groups.error();
      return agentSearchGroups(std::move(*groups));
    };
  }
  return out;
}

int64_t AgentServices::publishPlaybackCommand(std::string_view action,
                                              const std::vector<std::string>* ids,
                                              std::string_view cmd, std::string_view source) const {
  if (s_.hub == nullptr) return 0;
  // Counted before publishing: the answer says how many players there
  // were to hear it.
  const auto players = static_cast<int64_t>(s_.hub->zones().count());
  base::JsonObject data;
  data["type"] = "playback_command";
  data["action"] = action;
  if (ids != nullptr) {
    base::JsonArray list;
    for (const std::string& id : *ids) list.emplace_back(id);
    data["ids"] = std::move(list);
  } else {
    data["ids"] = nullptr;
  }
  data["cmd"] = cmd;
  std::string_view trimmed = base::TrimSpace(source);
  data["source"] = trimmed.empty() ? kAgentDefaultSource : trimmed;
  data["issuedAt"] = base::Time::Now().UTC().FormatRFC3339Nano();
  s_.hub->Publish(kAgentNowPlayingTopic, base::JsonValue(std::move(data)));
  return players;
}

std::vector<agentapi::Player> AgentServices::agentPlayerItems() const {
  std::vector<agentapi::Player> out;
  if (s_.hub == nullptr) return out;
  // The registry hands out copies, in its order (name without regard to
  // case, then id).
  for (live::Zone& z : s_.hub->zones().list()) {
    out.push_back({.id = std::move(z.id),
                   .name = std::move(z.name),
                   .capabilities = std::move(z.capabilities),
                   .nowPlaying = std::move(z.nowPlaying),
                   .connectedAt = z.connectedAt,
                   .updatedAt = z.updatedAt});
  }
  return out;
}

agentapi::ScopeSet requestScopes(const http::Request& r) {
  if (auto session = http::AuthenticatedSessionFrom(r.ctx)) {
    return agentapi::NewScopeSet(session->scope);
  }
  // Only the local console holds every scope; a request nobody identified
  // holds none.
  if (http::isConsole(r)) return agentapi::ScopeSet::All();
  return agentapi::ScopeSet();
}

std::vector<std::string> splitCSVLocal(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace orvane::server::routes
