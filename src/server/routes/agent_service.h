// The agent tool service of one HTTP request, bound to its caller: the
// caller's active profile, whether it may drive players, which entities it
// may see, the live hub for player commands, and a ranking engine (with the
// text embedder when an embedding endpoint is configured) made for that
// request. The agent routes and the MCP routes take their services here.
//
// The embedding endpoint, key and model are read from the catalogue's
// settings ("embedding_endpoint", "embedding_api_key", "embedding_model")
// at every request, each falling back to the value the program found in
// its environment; without an endpoint the engine has no embedder.
//
// Thread safety: AgentServices holds only borrowed, self-guarding services
// and is safe from any thread; an AgentRequest belongs to one request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentapi/facet_cache.h"
#include "agentapi/service.h"
#include "base/time.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}
namespace orvane::httpclient {
class Client;
}
namespace orvane::modes {
class Registry;
}
namespace orvane::server::live {
class Hub;
}

namespace orvane::server::routes {

class LibrarySearch;

// The embedding values the program found in its environment; a setting
// that is not blank wins over each.
struct EmbeddingEnv {
  std::string endpoint;
  std::string apiKey;
  std::string model;
};

// One request's service with what it borrows (the engine, the embedder and
// its client), which live exactly as long as it. Calls go to service.
class AgentRequest final : public agentapi::AgentToolService {
 public:
  AgentRequest();
  ~AgentRequest() override;
  AgentRequest(const AgentRequest&) = delete;
  AgentRequest& operator=(const AgentRequest&) = delete;

  std::vector<agentapi::Tool> ListTools(const agentapi::ScopeSet& scopes) override;
  base::Result<base::JsonValue> Call(const base::Context& ctx, std::string_view name,
                                     const base::RawJson& arguments,
                                     const agentapi::ScopeSet& scopes) override;

  agentapi::Service service;

  // What the service borrows; filled by AgentServices.
  struct Owned;
  std::unique_ptr<Owned> owned;
};

class AgentServices {
 public:
  // Every pointer but store, access and active may be null: without a hub
  // no command is published and no player listed; without search the name
  // search reads the store's names. All must outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    const modes::Registry* modes = nullptr;
    const access::AccessControl* access = nullptr;
    const access::ActiveProfiles* active = nullptr;
    live::Hub* hub = nullptr;
    LibrarySearch* search = nullptr;
    EmbeddingEnv embeddingEnv{};
    // The guarded outbound client with the given overall time-out; empty:
    // no embedder is made.
    std::function<std::unique_ptr<httpclient::Client>(base::Duration)> makeClient{};
  };
  explicit AgentServices(Services s);
  AgentServices(const AgentServices&) = delete;
  AgentServices& operator=(const AgentServices&) = delete;

  // The service for the caller of r under policy (null: no player control
  // and every entity visible).
  std::unique_ptr<AgentRequest> agentService(const http::Request& r,
                                             const access::AccessPolicy* policy) const;

  // Publishes {"type":"playback_command", action, ids, cmd, source,
  // issuedAt} on the hub's "nowplaying" topic; answers the number of
  // registered playback zones counted before (0 without a hub).
  int64_t publishPlaybackCommand(std::string_view action, const std::vector<std::string>* ids,
                                 std::string_view cmd, std::string_view source) const;
  // The registered zones as players, in the registry's order; none without
  // a hub.
  std::vector<agentapi::Player> agentPlayerItems() const;

 private:
  Services s_;
  // Facet counts shared by the services of this server.
  mutable agentapi::FacetCache facets_;
};

// The agent scopes of the caller: the session's scope words, or All() for
// the local console; a request without a session that is not the console
// gets the empty set.
agentapi::ScopeSet requestScopes(const http::Request& r);

// The comma-separated pieces of text, trimmed, blanks dropped, in order.
std::vector<std::string> splitCSVLocal(std::string_view text);

}  // namespace orvane::server::routes
