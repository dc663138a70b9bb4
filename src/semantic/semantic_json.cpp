/*
 * Writes the ranking records as JSON and reads the question side (Probe, RankSpec, Query) back.
 * Nested records go through the overloads here: a Query writes its Probe and RankSpec, a Response
 * its Results, a Result its VectorEvidence. A reader first makes sure the value is an object, then
 * reads the members straight into the caller's record. The member names of a writer and its reader
 * must stay the same, or a query no longer survives the round trip.
 */
#include "semantic/semantic.h"

#include "base/json_reader.h"

namespace orvane::semantic {

using base::MemberReader;

// What is left out equals the defaults of a fresh Probe, so reading the text into one restores it:
// weight 0 is dropped and comes back as 0.
void WriteJSON(base::JsonWriter& w, const Probe& v) {
  w.BeginObject();
  w.MemberOmitEmpty("kind", v.kind);
  w.MemberOmitEmpty("text", v.text);
  w.MemberOmitEmpty("seedId", v.seedId);
  w.MemberOmitEmpty("space", v.space);
  w.MemberOmitEmpty("model", v.model);
  w.MemberOmitEmpty("weight", v.weight);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const RankSpec& v) {
  w.BeginObject();
  w.MemberOmitEmpty("intent", v.intent);
  w.MemberOmitEmpty("similarity", v.similarity);
  w.MemberOmitEmpty("popularity", v.popularity);
  w.MemberOmitEmpty("context", v.context);
  w.MemberOmitEmpty("novelty", v.novelty);
  w.MemberOmitEmpty("continuityWeight", v.continuityWeight);
  w.MemberOmitEmpty("preference", v.preference);
  w.MemberOmitEmpty("diversify", v.diversify);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const Query& v) {
  w.BeginObject();
  w.MemberOmitEmpty("entityType", v.entityType);
  w.MemberOmitEmpty("modeId", v.modeId);
  w.MemberOmitEmpty("where", v.where);
  w.MemberOmitEmpty("candidateIds", v.candidateIds);
  w.MemberOmitEmpty("boostIds", v.boostIds);
  w.MemberOmitEmpty("avoidIds", v.avoidIds);
  w.MemberOmitEmpty("profileId", v.profileId);
  // The kind alone decides: with an empty kind the probe is dropped, even if text or seedId is
  // set.
  if (!v.probe.kind.empty()) w.Member("probe", v.probe);
  w.MemberOmitEmpty("probes", v.probes);
  // Written even when all its own members are left out: a default Query gives {"rank":{}}.
  w.Member("rank", v.rank);
  w.MemberOmitEmpty("limit", v.limit);
  w.EndObject();
}

// Member instead of MemberOmitEmpty keeps zeros: a similarity of 0 stays in the text here, while a
// Result leaves its own out.
void WriteJSON(base::JsonWriter& w, const VectorEvidence& v) {
  w.BeginObject();
  w.Member("space", v.space);
  w.Member("model", v.model);
  w.Member("similarity", v.similarity);
  w.Member("weight", v.weight);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const Result& v) {
  w.BeginObject();
  w.Member("entity", v.entity);
  w.Member("id", v.id);
  w.Member("score", v.score);
  w.MemberOmitEmpty("similarity", v.similarity);
  w.MemberOmitEmpty("popularity", v.popularity);
  w.MemberOmitEmpty("contextFit", v.contextFit);
  w.MemberOmitEmpty("novelty", v.novelty);
  w.MemberOmitEmpty("continuity", v.continuity);
  w.MemberOmitEmpty("feedback", v.feedback);
  w.MemberOmitEmpty("vectorCoverage", v.vectorCoverage);
  w.Member("basis", v.basis);
  w.MemberOmitEmpty("explanation", v.explanation);
  if (!v.features.empty()) {
    w.Key("features");
    w.Value(base::JsonValue(v.features));
  }
  w.MemberOmitEmpty("evidence", v.evidence);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const Response& v) {
  w.BeginObject();
  w.MemberArray("results", v.results);
  w.Member("basis", v.basis);
  w.EndObject();
}

// An unknown kind is no error here; the string is taken as it stands.
base::Error ReadJSON(const base::JsonValue& v, Probe& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::JsonNotAnObject("probe");
  return MemberReader(*obj)
      .Read("kind", out.kind)
      .Read("text", out.text)
      .Read("seedId", out.seedId)
      .Read("space", out.space)
      .Read("model", out.model)
      .Read("weight", out.weight)
      .err();
}

base::Error ReadJSON(const base::JsonValue& v, RankSpec& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::JsonNotAnObject("rank spec");
  return MemberReader(*obj)
      .Read("intent", out.intent)
      .Read("similarity", out.similarity)
      .Read("popularity", out.popularity)
      .Read("context", out.context)
      .Read("novelty", out.novelty)
      .Read("continuityWeight", out.continuityWeight)
      .Read("preference", out.preference)
      .Read("diversify", out.diversify)
      .err();
}

// Since members go straight into out, it may be partly filled when an error comes back. Ranges are
// not checked here: a negative limit passes.
base::Error ReadJSON(const base::JsonValue& v, Query& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::JsonNotAnObject("query");
  return MemberReader(*obj)
      .Read("entityType", out.entityType)
      .Read("modeId", out.modeId)
      .List("where", out.where)
      .Read("candidateIds", out.candidateIds)
      .Read("boostIds", out.boostIds)
      .Read("avoidIds", out.avoidIds)
      .Read("profileId", out.profileId)
      .Record("probe", out.probe)
      .List("probes", out.probes)
      .Record("rank", out.rank)
      .Read("limit", out.limit)
      .err();
}

}  // namespace orvane::semantic
