// JSON forms of the agent tools' records.
#include "agentapi/records.h"

#include "base/base64.h"

namespace orvane::agentapi {

using base::Error;
using base::JsonObject;
using base::JsonValue;
using base::ReadMember;
using base::ReadMemberList;
using base::ReadMemberRecord;

namespace {

// The object of a record, or the decoder's error naming the record.
const JsonObject* recordsObject(const JsonValue& v, std::string_view record, Error& err) {
  // A null record is not an error: the result is nullptr with err left empty. Readers return err
  // whenever they get nullptr, so null reads as success and leaves the target as it was, while any
  // other non-object reads as a failure.
  if (v.is_null()) return nullptr;
  if (!v.is_object()) {
    err = base::errorf("json: {} is not an object", record);
    return nullptr;
  }
  return &v.get_object();
}

// A list of graph steps; the step decoder lives here, not beside the step.
Error recordsReadSteps(const JsonObject& o, std::string_view key,
                       std::vector<core::GraphStep>& out) {
  auto it = o.find(key);
  // A missing or null list leaves out untouched, so steps already in it stay. An empty list, by
  // contrast, replaces them with none.
  if (it == o.end() || it->value().is_null()) return Error();
  if (!it->value().is_array()) return base::errorf("json: member {} is not a list", key);
  // Steps are gathered here and moved to out only after the last one has been read, so a bad third
  // step does not leave out holding the first two.
  std::vector<core::GraphStep> steps;
  for (const auto& item : it->value().get_array()) {
    core::GraphStep step;
    // The key is added to the step's error, so the message says which member held the bad step.
    if (auto err = ReadJSON(item, step)) return base::wrap(err, key);
    steps.push_back(std::move(step));
  }
  out = std::move(steps);
  return Error();
}

// The first error of a list of member reads.
Error recordsFirst(std::initializer_list<Error> errs) {
  // The caller's braced list is evaluated in full, left to right, before this runs. Members after
  // a failed one are therefore still read, and a record may be partly filled when an error comes
  // back. If both "q" and "limit" are bad in a search request, the error for "q" is reported, as
  // it is listed first.
  for (const auto& e : errs) {
    if (e) return e;
  }
  return Error();
}

// A plan's named id sets, every list written also when empty.
void recordsWriteSets(base::JsonWriter& w,
                      const std::map<std::string, std::vector<std::string>>& sets) {
  w.Key("sets");
  w.BeginObject();
  // A std::map is walked in key order, so the same sets always give the same text, whatever order
  // the plan named them in.
  for (const auto& [id, ids] : sets) w.MemberArray(id, ids);
  w.EndObject();
}

// A plan's traversal paths by traversal id.
void recordsWritePaths(base::JsonWriter& w,
                       const std::map<std::string, std::vector<core::GraphPath>>& paths) {
  w.Key("paths");
  w.BeginObject();
  // A traversal that found nothing keeps its id here with an empty list, so it can be told from
  // one that is not in the map.
  for (const auto& [id, list] : paths) w.MemberArray(id, list);
  w.EndObject();
}

}  // namespace

// --- writers ---

void WriteJSON(base::JsonWriter& w, const PlaybackCommand& v) {
  // Uses the same four member names as the PlaybackCommand reader below. Rename one in both
  // places, or a written command no longer reads back whole.
  w.BeginObject();
  w.Member("action", v.action);
  w.MemberOmitEmpty("ids", v.ids);
  w.MemberOmitEmpty("cmd", v.cmd);
  w.MemberOmitEmpty("source", v.source);
  w.EndObject();
}

// The two timestamps are written in every case, while capabilities and nowPlaying appear only when
// there is something in them.
void WriteJSON(base::JsonWriter& w, const Player& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.MemberOmitEmpty("capabilities", v.capabilities);
  w.MemberOmitEmpty("nowPlaying", v.nowPlaying);
  w.Member("connectedAt", v.connectedAt);
  w.Member("updatedAt", v.updatedAt);
  w.EndObject();
}

// Must keep the member names of its reader, since a plan carries these records both as input and
// inside its result.
void WriteJSON(base::JsonWriter& w, const WeightedSpace& v) {
  w.BeginObject();
  w.Member("space", v.space);
  w.MemberOmitEmpty("model", v.model);
  w.MemberOmitEmpty("weight", v.weight);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const PlanSelector& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.MemberOmitEmpty("ids", v.ids);
  w.MemberOmitEmpty("query", v.query);
  w.MemberOmitEmpty("mode", v.mode);
  w.MemberOmitEmpty("entityTypes", v.entityTypes);
  w.MemberOmitEmpty("limit", v.limit);
  w.EndObject();
}

// steps is written even when empty, so a traversal b from a without steps or limit becomes
// {"id":"b","from":"a","steps":[]}.
void WriteJSON(base::JsonWriter& w, const PlanTraversal& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("from", v.from);
  w.MemberArray("steps", v.steps);
  w.MemberOmitEmpty("limit", v.limit);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const PlanSimilarity& v) {
  w.BeginObject();
  w.MemberOmitEmpty("candidateSource", v.candidateSource);
  w.MemberOmitEmpty("seedSource", v.seedSource);
  w.MemberOmitEmpty("avoidSources", v.avoidSources);
  w.MemberOmitEmpty("text", v.text);
  w.MemberOmitEmpty("textSpaces", v.textSpaces);
  w.MemberOmitEmpty("seedSpaces", v.seedSpaces);
  w.MemberOmitEmpty("mode", v.mode);
  w.MemberOmitEmpty("entityType", v.entityType);
  w.MemberOmitEmpty("filters", v.filters);
  // The rank is left out only if every field compared equals a default RankSpec. One changed
  // weight is enough to write the record, and a rank explicitly set to the defaults looks the same
  // as one never set.
  if (v.rank != semantic::RankSpec{}) w.Member("rank", v.rank);
  w.MemberOmitEmpty("limit", v.limit);
  w.MemberOmitEmpty("excludeSeeds", v.excludeSeeds);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const QueryPlan& v) {
  w.BeginObject();
  w.Member("version", v.version);
  w.MemberOmitEmpty("selectors", v.selectors);
  w.MemberOmitEmpty("traversals", v.traversals);
  // similarity may be absent, so it is tested before it is dereferenced. A plan without it simply
  // has no such member.
  if (v.similarity) w.Member("similarity", *v.similarity);
  // The field has a trailing underscore because return is a C++ keyword; the JSON name has none.
  w.MemberOmitEmpty("return", v.return_);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const QueryPlanResult& v) {
  w.BeginObject();
  w.Member("plan", v.plan);
  recordsWriteSets(w, v.sets);
  // Paths appear here only if the plan produced some, while sets are written in every case.
  // AskAnswer below differs: it writes paths even when empty, as {}.
  if (!v.paths.empty()) recordsWritePaths(w, v.paths);
  w.Member("results", v.results);
  w.Member("return", v.return_);
  w.EndObject();
}

// A reader of this answer finds basis, results, sets and paths in every case, so none of them
// needs a test for presence.
void WriteJSON(base::JsonWriter& w, const AskAnswer& v) {
  w.BeginObject();
  w.Member("plan", v.plan);
  w.Member("basis", v.basis);
  w.MemberArray("results", v.results);
  recordsWriteSets(w, v.sets);
  recordsWritePaths(w, v.paths);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SearchAnswer& v) {
  w.BeginObject();
  // The answer has two shapes that share no member. Filter mode gives a flat list with its count;
  // otherwise the query is echoed beside the groups. A client can tell them apart by the presence
  // of "items" or "groups".
  if (v.filterMode) {
    w.MemberArray("items", v.items);
    // size() is unsigned, hence the cast to the signed integer written. The count covers the items
    // in this answer, not all that matched.
    w.Member("count", static_cast<int64_t>(v.items.size()));
  } else {
    w.Member("query", v.query);
    w.MemberArray("groups", v.groups);
  }
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const FacetBucket& v) {
  w.BeginObject();
  w.Member("value", v.value);
  w.Member("count", v.count);
  w.EndObject();
}

// With no buckets the list is still written as [], so a client can loop over it without a check.
void WriteJSON(base::JsonWriter& w, const FacetAnswer& v) {
  w.BeginObject();
  w.Member("facet", v.facet);
  w.MemberArray("buckets", v.buckets);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const VectorSpace& v) {
  w.BeginObject();
  w.Member("space", v.space);
  w.Member("model", v.model);
  w.Member("version", v.version);
  w.Member("dim", v.dim);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const FeaturesAnswer& v) {
  w.BeginObject();
  w.Member("id", v.id);
  // This flag is taken from the answer as it stands and not worked out here, unlike the vector and
  // waveform flags below. Whoever fills the record has to set it in keeping with the other parts.
  w.Member("available", v.available);
  w.Member("features", v.features);
  w.Key("vector");
  w.BeginObject();
  // Derived from the list written next, so the two cannot disagree.
  w.Member("available", !v.spaces.empty());
  w.MemberArray("spaces", v.spaces);
  w.EndObject();
  w.Key("waveform");
  w.BeginObject();
  // Without a waveform the object holds this flag alone, {"available":false}; the other members
  // are left out rather than written as zeros.
  w.Member("available", v.waveform.has_value());
  if (v.waveform) {
    const auto& p = *v.waveform;
    w.Member("resolution", p.resolution);
    w.Member("channels", p.channels);
    w.Member("sampleCount", p.sampleCount);
    w.Member("durationMs", p.durationMs);
    w.Member("format", p.format);
    w.Member("analyzerVersion", p.analyzerVersion);
    // Peaks are raw bytes, which a JSON string cannot carry as they are. Base64 makes four
    // characters of every three bytes.
    w.Member("data", base::EncodeBase64(p.blob));
  }
  w.EndObject();
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const EntityAnswer& v) {
  w.BeginObject();
  w.Member("entity", v.entity);
  // An optional that is set but empty is written as [], and one that is unset gives no member.
  // That keeps "asked for, none found" apart from "not asked for", for the artwork below as well.
  if (v.relationships) w.MemberArray("relationships", *v.relationships);
  if (v.artwork) w.MemberArray("artwork", *v.artwork);
  // Features depend on a flag of their own instead of an optional, so filling v.features without
  // setting withFeatures writes nothing.
  if (v.withFeatures) w.Member("features", v.features);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const PlaylistAnswer& v) {
  w.BeginObject();
  w.MemberArray("ids", v.ids);
  w.Member("playlistId", v.playlistId);
  w.Member("basis", v.basis);
  // Taken from ids at the time of writing, so the count always matches the list above.
  w.Member("count", static_cast<int64_t>(v.ids.size()));
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const FeedbackAnswer& v) {
  w.BeginObject();
  // A constant: this record describes only feedback that was accepted, and a refusal has to be
  // reported in some other way.
  w.Member("ok", true);
  w.Member("id", v.id);
  w.Member("profileId", v.profileId);
  w.Member("value", v.value);
  w.Member("direction", v.direction);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const PlaybackAnswer& v) {
  w.BeginObject();
  w.Member("ok", true);
  w.Member("players", v.players);
  w.Member("delivered", v.delivered);
  w.EndObject();
}

// players is a field of its own and is not computed from items, so the code that fills the record
// must keep the two in step.
void WriteJSON(base::JsonWriter& w, const PlayersAnswer& v) {
  w.BeginObject();
  w.Member("players", v.players);
  w.MemberArray("items", v.items);
  w.EndObject();
}

// --- readers ---

Error ReadJSON(const JsonValue& v, SearchRequest& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "SearchRequest", err);
  // One return serves two cases: err is empty for a null request, which then keeps the values it
  // had, and set for anything else that is not an object. The readers below all begin this way.
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "q", out.q), ReadMember(*o, "mode", out.mode),
                       ReadMember(*o, "type", out.type), ReadMemberList(*o, "filters", out.filters),
                       ReadMember(*o, "orderBy", out.orderBy), ReadMember(*o, "limit", out.limit)});
}

// Decoding does not settle which of text, seedId, ids or probes leads the search. All are read if
// present, and the choice is left to the code that uses the request.
Error ReadJSON(const JsonValue& v, SemanticRequest& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "SemanticRequest", err);
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "text", out.text), ReadMember(*o, "seedId", out.seedId),
                       ReadMember(*o, "ids", out.ids), ReadMember(*o, "avoidIds", out.avoidIds),
                       ReadMember(*o, "boostIds", out.boostIds),
                       ReadMember(*o, "profileId", out.profileId), ReadMember(*o, "mode", out.mode),
                       ReadMember(*o, "type", out.type), ReadMemberList(*o, "filters", out.filters),
                       ReadMember(*o, "k", out.k), ReadMember(*o, "intent", out.intent),
                       ReadMember(*o, "continuityWeight", out.continuityWeight),
                       ReadMember(*o, "space", out.space), ReadMemberList(*o, "probes", out.probes),
                       ReadMember(*o, "preference", out.preference),
                       ReadMemberRecord(*o, "rank", out.rank)});
}

Error ReadJSON(const JsonValue& v, SimilarRequest& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "SimilarRequest", err);
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "seedId", out.seedId), ReadMember(*o, "by", out.by),
                       ReadMember(*o, "sameMode", out.sameMode), ReadMember(*o, "k", out.k),
                       ReadMember(*o, "avoidIds", out.avoidIds),
                       ReadMember(*o, "boostIds", out.boostIds),
                       ReadMember(*o, "profileId", out.profileId),
                       ReadMember(*o, "continuityWeight", out.continuityWeight)});
}

// Decodes a single step for recordsReadSteps. An empty object is a valid step, as in "steps":[{}].
Error ReadJSON(const JsonValue& v, core::GraphStep& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "GraphStep", err);
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "relationshipTypes", out.relationshipTypes),
                       ReadMember(*o, "direction", out.direction),
                       ReadMember(*o, "entityTypes", out.entityTypes),
                       ReadMember(*o, "catalogRoles", out.catalogRoles),
                       ReadMember(*o, "minConfidence", out.minConfidence)});
}

// Steps go through recordsReadSteps and not ReadMemberList, as they do in PlanTraversal, so both
// report a bad step in the same way.
Error ReadJSON(const JsonValue& v, core::GraphTraversal& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "GraphTraversal", err);
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "startIds", out.startIds),
                       recordsReadSteps(*o, "steps", out.steps),
                       ReadMember(*o, "limit", out.limit)});
}

Error ReadJSON(const JsonValue& v, FacetRequest& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "FacetRequest", err);
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "mode", out.mode), ReadMember(*o, "facet", out.facet),
                       ReadMemberList(*o, "filters", out.filters),
                       ReadMember(*o, "limit", out.limit)});
}

Error ReadJSON(const JsonValue& v, EntityRequest& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "EntityRequest", err);
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "id", out.id), ReadMember(*o, "include", out.include)});
}

Error ReadJSON(const JsonValue& v, FeaturesRequest& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "FeaturesRequest", err);
  if (!o) return err;
  // With one member there is no list of errors to search, so the result of the read is returned
  // directly.
  return ReadMember(*o, "id", out.id);
}

// length and limit are read into separate fields and not reconciled here, so the code that builds
// the playlist has to decide between them when both are sent.
Error ReadJSON(const JsonValue& v, BuildPlaylistRequest& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "BuildPlaylistRequest", err);
  if (!o) return err;
  return recordsFirst(
      {ReadMember(*o, "intent", out.intent), ReadMemberList(*o, "filters", out.filters),
       ReadMember(*o, "probe", out.probe), ReadMemberRecord(*o, "rank", out.rank),
       ReadMember(*o, "length", out.length), ReadMember(*o, "limit", out.limit),
       ReadMember(*o, "ids", out.ids), ReadMember(*o, "avoidIds", out.avoidIds),
       ReadMember(*o, "boostIds", out.boostIds), ReadMember(*o, "profileId", out.profileId)});
}

// id and entityId are kept apart, as are value, direction and thumb. The decoder neither prefers
// one nor reports a conflict, so a request that sends only an id and a thumb decodes without
// complaint.
Error ReadJSON(const JsonValue& v, FeedbackRequest& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "FeedbackRequest", err);
  if (!o) return err;
  return recordsFirst(
      {ReadMember(*o, "id", out.id), ReadMember(*o, "entityId", out.entityId),
       ReadMember(*o, "value", out.value), ReadMember(*o, "direction", out.direction),
       ReadMember(*o, "thumb", out.thumb), ReadMember(*o, "profileId", out.profileId),
       ReadMember(*o, "source", out.source)});
}

Error ReadJSON(const JsonValue& v, PlaybackCommand& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "PlaybackCommand", err);
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "action", out.action), ReadMember(*o, "ids", out.ids),
                       ReadMember(*o, "cmd", out.cmd), ReadMember(*o, "source", out.source)});
}

Error ReadJSON(const JsonValue& v, WeightedSpace& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "WeightedSpace", err);
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "space", out.space), ReadMember(*o, "model", out.model),
                       ReadMember(*o, "weight", out.weight)});
}

Error ReadJSON(const JsonValue& v, PlanSelector& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "PlanSelector", err);
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "id", out.id), ReadMember(*o, "ids", out.ids),
                       ReadMember(*o, "query", out.query), ReadMember(*o, "mode", out.mode),
                       ReadMember(*o, "entityTypes", out.entityTypes),
                       ReadMember(*o, "limit", out.limit)});
}

// from holds the id of a selector or of another traversal, as when b starts from a and c from b.
// Whether that id exists in the plan is not checked while decoding.
Error ReadJSON(const JsonValue& v, PlanTraversal& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "PlanTraversal", err);
  if (!o) return err;
  return recordsFirst({ReadMember(*o, "id", out.id), ReadMember(*o, "from", out.from),
                       recordsReadSteps(*o, "steps", out.steps),
                       ReadMember(*o, "limit", out.limit)});
}

// The source members carry ids of other parts of the plan rather than entity ids, and they are
// read as plain names without being looked up.
Error ReadJSON(const JsonValue& v, PlanSimilarity& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "PlanSimilarity", err);
  if (!o) return err;
  return recordsFirst(
      {ReadMember(*o, "candidateSource", out.candidateSource),
       ReadMember(*o, "seedSource", out.seedSource),
       ReadMember(*o, "avoidSources", out.avoidSources), ReadMember(*o, "text", out.text),
       ReadMemberList(*o, "textSpaces", out.textSpaces),
       ReadMemberList(*o, "seedSpaces", out.seedSpaces), ReadMember(*o, "mode", out.mode),
       ReadMember(*o, "entityType", out.entityType), ReadMemberList(*o, "filters", out.filters),
       ReadMemberRecord(*o, "rank", out.rank), ReadMember(*o, "limit", out.limit),
       ReadMember(*o, "excludeSeeds", out.excludeSeeds)});
}

// Each part is decoded on its own, and references between parts are not compared here. With
// several bad members the error reported is the first in the order listed: version, selectors,
// traversals, similarity, return.
Error ReadJSON(const JsonValue& v, QueryPlan& out) {
  Error err;
  const JsonObject* o = recordsObject(v, "QueryPlan", err);
  if (!o) return err;
  return recordsFirst(
      {ReadMember(*o, "version", out.version), ReadMemberList(*o, "selectors", out.selectors),
       ReadMemberList(*o, "traversals", out.traversals),
       ReadMemberRecord(*o, "similarity", out.similarity), ReadMember(*o, "return", out.return_)});
}

}  // namespace orvane::agentapi
