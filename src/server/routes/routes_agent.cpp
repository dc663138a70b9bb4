// The agent routes over plain HTTP.
#include "server/routes/routes_agent.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/routes/routes_playstate.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

// Decodes the first JSON value of at most limit bytes of the body into
// out; a body cut at the limit ends inside its value and fails.
template <typename T>
base::Error decodeAgentBody(Request& r, std::size_t limit, T& out) {
  // Parsing a prefix lets text after the first value pass: a body of {"seedId":"t1"} followed by
  // other words decodes as the object alone.
  auto parsed = base::ParseJsonPrefix(r.Body(limit));
  if (!parsed) return parsed.error();
  // Text that is not JSON has failed above; JSON of the wrong shape fails here. The overload is
  // found by the type of out when the template is instantiated, so the one for AgentAskBody may
  // stand below.
  return ReadJSON(*parsed, out);
}

// Answers the operation's result (200) or its error (400).
template <typename T>
void writeAgentResult(ResponseWriter& w, const base::Result<T>& result) {
  // An unknown id and a missing argument get the same status here. A handler that needs another
  // one has to answer before it calls this.
  if (!result) {
    writeErr(w, 400, result.error());
    return;
  }
  writeJSON(w, 200, *result);
}

// The stored audio features of one entity, as the features route answers
// them with summary=audio.
struct AgentAudioSummary {
  std::string id;
  // Empty when the store has no entry for the id, which is an answer and not an error.
  std::optional<base::JsonObject> features;
};

// available is derived from features, so the two cannot disagree: without features the answer
// reads "available":false,"features":null.
void WriteJSON(base::JsonWriter& w, const AgentAudioSummary& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("available", v.features.has_value());
  w.Member("features", v.features);
  w.EndObject();
}

// The ask body: both members text.
struct AgentAskBody {
  std::string q;
  std::string request;
};

// A JSON null succeeds and leaves out as it was, so a body of null reaches postAsk as two empty
// texts and ends in "q required", not in a decoding error.
base::Error ReadJSON(const base::JsonValue& v, AgentAskBody& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Error::New("json: ask body is not an object");
  const auto& o = v.get_object();
  // The first member that fails ends the read. out may then be partly filled, but withBody does
  // not hand it on.
  if (base::Error err = base::ReadMember(o, "q", out.q)) return err;
  return base::ReadMember(o, "request", out.request);
}

}  // namespace

// Access is decided before the body is read, so a denied caller gets 403 even with a broken body.
// Nothing is written after run, so run has to write the answer itself on every path.
template <typename Body, typename Run>
void AgentRoutes::withBody(ResponseWriter& w, Request& r, std::size_t limit, Run run) const {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  Body body;
  if (base::Error err = decodeAgentBody(r, limit, body)) {
    writeErr(w, 400, err);
    return;
  }
  // What agentService returns is a temporary of this statement, and policy lives in this frame.
  // Both last until run returns, so run must not keep the service reference any longer.
  run(agents_.agentService(r, &*policy)->service, body);
}

void AgentRoutes::postQuery(ResponseWriter& w, Request& r) {
  withBody<semantic::Query>(w, r, kAgentBodyLimit, [&](agentapi::Service& svc, semantic::Query& q) {
    // Moving empties q, which is this call's own decoded body and is not read again. The
    // designated initializers must follow the order in which SemanticRequest declares its members.
    agentapi::SemanticRequest req{.text = std::move(q.probe.text),
                                  .seedId = std::move(q.probe.seedId),
                                  .ids = std::move(q.candidateIds),
                                  .avoidIds = std::move(q.avoidIds),
                                  .boostIds = std::move(q.boostIds),
                                  .profileId = svc.ProfileID,
                                  .mode = std::move(q.modeId),
                                  .type = std::move(q.entityType),
                                  .filters = std::move(q.where),
                                  .k = q.limit,
                                  .intent = std::move(q.rank.intent)};
    writeAgentResult(w, svc.SemanticSearch(r.ctx, req));
  });
}

void AgentRoutes::postQueryPlan(ResponseWriter& w, Request& r) {
  withBody<agentapi::QueryPlan>(w, r, kAgentBodyLimit,
                                [&](agentapi::Service& svc, const agentapi::QueryPlan& plan) {
                                  // The plan is passed on unchanged; no profile is written into it
                                  // here, unlike in the semantic handlers.
                                  writeAgentResult(w, svc.ExecuteQueryPlan(r.ctx, plan));
                                });
}

void AgentRoutes::postAsk(ResponseWriter& w, Request& r) {
  withBody<AgentAskBody>(w, r, kAgentBodyLimit,
                         [&](agentapi::Service& svc, const AgentAskBody& body) {
                           // A q of blanks with a request of "  tracks like t1 " gives "tracks
                           // like t1". Blank and missing texts both come out empty, so one check
                           // below covers them.
                           const std::string text = agentapi::firstNonEmpty({body.q, body.request});
                           if (text.empty()) {
                             writeErr(w, 400, "q required");
                             return;
                           }
                           writeAgentResult(w, svc.Ask(r.ctx, text));
                         });
}

void AgentRoutes::agentSearch(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  // A limit that is not plain digits counts as none: 5x, -5 and 5.0 all give 20. No upper bound is
  // applied here; the service clamps, so 9999 lists at most 200.
  agentapi::SearchRequest req{
      .q = r.QueryValue("q"),
      .mode = r.QueryValue("mode"),
      .type = r.QueryValue("type"),
      .orderBy = r.QueryValue("orderBy"),
      .limit = listQueryNumber(r.QueryValue("limit"), kAgentSearchDefaultLimit)};
  // The service was given a pointer to policy, so both locals have to live until the answer is
  // written.
  auto svc = agents_.agentService(r, &*policy);
  writeAgentResult(w, svc->service.SearchLibrary(r.ctx, req));
}

void AgentRoutes::agentSemantic(ResponseWriter& w, Request& r) {
  withBody<agentapi::SemanticRequest>(w, r, kAgentBodyLimit,
                                      [&](agentapi::Service& svc, agentapi::SemanticRequest& req) {
                                        // Set after decoding, so it replaces whatever the body
                                        // carried; set any earlier, the body's value would win.
                                        req.profileId = svc.ProfileID;
                                        writeAgentResult(w, svc.SemanticSearch(r.ctx, req));
                                      });
}

void AgentRoutes::agentSimilar(ResponseWriter& w, Request& r) {
  withBody<agentapi::SimilarRequest>(w, r, kAgentBodyLimit,
                                     [&](agentapi::Service& svc, agentapi::SimilarRequest& req) {
                                       // The same overwrite as in agentSemantic, needed in each
                                       // handler whose request type carries a profileId of its
                                       // own.
                                       req.profileId = svc.ProfileID;
                                       writeAgentResult(w, svc.FindSimilar(r.ctx, req));
                                     });
}

void AgentRoutes::agentFacets(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  // facet is not checked here: when it is missing the service fails with "facet required", which
  // becomes a 400.
  agentapi::FacetRequest req{
      .mode = r.QueryValue("mode"),
      .facet = r.QueryValue("facet"),
      .limit = listQueryNumber(r.QueryValue("limit"), kAgentFacetDefaultLimit)};
  auto svc = agents_.agentService(r, &*policy);
  writeAgentResult(w, svc->service.FacetBrowse(r.ctx, req));
}

void AgentRoutes::agentEntity(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  // Takes the place of requirePolicy: it refuses the entity as well as the caller and still yields
  // the policy that the service needs.
  auto policy = access_.requireEntityAccess(w, r, id);
  if (!policy) return;
  std::vector<std::string> include = splitCSVLocal(r.QueryValue("include"));
  // Members never receive the relationship list.
  if (!policy->All) {
    // The comparison ignores case, so Relationships goes too. The name is removed before the call,
    // so the service is never asked for the list.
    std::erase_if(include,
                  [](const std::string& e) { return base::EqualFold(e, "relationships"); });
  }
  auto svc = agents_.agentService(r, &*policy);
  writeAgentResult(w, svc->service.GetEntity(r.ctx, id, include));
}

void AgentRoutes::agentFeatures(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  auto policy = access_.requireEntityAccess(w, r, id);
  if (!policy) return;
  if (r.QueryValue("summary") == "audio") {
    // Checked in this branch alone, as the full answer below goes through the agent service and
    // does not use store_.
    if (store_ == nullptr) {
      writeErr(w, 503, "store unavailable");
      return;
    }
    // The read takes a list and answers a map. With one id asked for, begin() is that id's entry,
    // found without knowing the trimmed key.
    auto stored = store_->reads().AudioFeatureAttrs(r.ctx, {id});
    if (!stored) {
      writeErr(w, 400, stored.error());
      return;
    }
    AgentAudioSummary answer{.id = id, .features = std::nullopt};
    // The reads key the map by the trimmed id; a stored entry is never
    // empty, so any entry means features are there.
    if (!stored->empty()) answer.features = std::move(stored->begin()->second);
    writeJSON(w, 200, answer);
    return;
  }
  auto svc = agents_.agentService(r, &*policy);
  writeAgentResult(w, svc->service.Features(r.ctx, id));
}

void AgentRoutes::agentPlaylist(ResponseWriter& w, Request& r) {
  withBody<agentapi::BuildPlaylistRequest>(
      w, r, kAgentBodyLimit, [&](agentapi::Service& svc, agentapi::BuildPlaylistRequest& req) {
        req.profileId = svc.ProfileID;
        writeAgentResult(w, svc.BuildPlaylist(r.ctx, req));
      });
}

std::optional<access::AccessPolicy> AgentRoutes::admitPlayer(ResponseWriter& w,
                                                             const Request& r) const {
  // Each refusal is written before nullopt is returned, so the callers just return. The order
  // shows in the answers: a member without the scope gets "access denied", not "missing playback
  // scope".
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return std::nullopt;
  if (!policy->All) {
    writeErr(w, 403, "access denied");
    return std::nullopt;
  }
  // A caller without a scope set (the local console) holds every scope.
  if (!requestScopes(r).Has(agentapi::kScopePlayback)) {
    writeErr(w, 403, "missing playback scope");
    return std::nullopt;
  }
  return policy;
}

void AgentRoutes::agentPlayback(ResponseWriter& w, Request& r) {
  auto policy = admitPlayer(w, r);
  if (!policy) return;
  // withBody would ask requirePolicy alone. The stricter admitPlayer has to come before the body
  // is read, so its steps are repeated here with the smaller limit.
  agentapi::PlaybackCommand cmd;
  if (base::Error err = decodeAgentBody(r, kAgentPlaybackBodyLimit, cmd)) {
    writeErr(w, 400, err);
    return;
  }
  auto visible = access_.filterEntityIDs(r.ctx, &*policy, cmd.ids);
  if (!visible) {
    writeErr(w, 500, visible.error());
    return;
  }
  // One hidden id refuses the whole command; it is not played without that id. Three ids with two
  // visible give 403, while a transport command without ids compares 0 with 0 and passes.
  if (visible->size() != cmd.ids.size()) {
    writeErr(w, 403, "access denied");
    return;
  }
  auto svc = agents_.agentService(r, &*policy);
  writeAgentResult(w, svc->service.Playback(r.ctx, cmd));
}

void AgentRoutes::agentPlayers(ResponseWriter& w, Request& r) {
  auto policy = admitPlayer(w, r);
  if (!policy) return;
  // Listing the players asks for the same rights as commanding them.
  auto svc = agents_.agentService(r, &*policy);
  writeAgentResult(w, svc->service.ListPlayers(r.ctx));
}

}  // namespace orvane::server::routes
