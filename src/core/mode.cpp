// The scan context's request operations and the work order's JSON form.
#include "core/mode.h"

#include <utility>

#include "core/internal/json_read.h"

namespace orvane::core {

using internal::MemberReader;

namespace {

// The request is taken by value, so filling in the mode id changes only this copy and never the
// caller's.
base::Error requestWork(const ScanAnalyzeFunc& hook, const Library& library,
                        const base::Context& ctx, ScanAnalysisRequest req) {
  // Must come before the call, since calling an empty std::function throws. A default Error means
  // success.
  if (!hook) return base::Error();
  // An id already set is kept: in a "music" library, a request for "podcasts" still goes out as
  // "podcasts".
  if (req.modeId.empty()) req.modeId = library.modeId;
  return hook(ctx, req);
}

}  // namespace

base::Error ScanContext::RequestMetadata(const base::Context& ctx, ScanAnalysisRequest req) const {
  return requestWork(metadata, library, ctx, std::move(req));
}

base::Error ScanContext::RequestAnalysis(const base::Context& ctx, ScanAnalysisRequest req) const {
  return requestWork(analyze, library, ctx, std::move(req));
}

base::Error ScanContext::RequestEnrichment(const base::Context& ctx,
                                           const std::string& entityId) const {
  if (!enrich || entityId.empty()) return base::Error();
  return enrich(ctx, entityId);
}

// modeId, file and fileId are written even when empty; the other members are left out when they
// hold nothing.
void WriteJSON(base::JsonWriter& w, const ScanAnalysisRequest& v) {
  w.BeginObject();
  w.Member("modeId", v.modeId);
  w.MemberOmitEmpty("reason", v.reason);
  w.MemberOmitEmpty("pipelineVersion", v.pipelineVersion);
  w.MemberOmitEmpty("computeContentHash", v.computeContentHash);
  w.MemberOmitEmpty("computeContentFingerprint", v.computeContentFingerprint);
  w.Member("file", v.file);
  w.Member("fileId", v.fileId);
  w.MemberOmitEmpty("entityIds", v.entityIds);
  w.MemberOmitEmpty("artwork", v.artwork);
  w.MemberOmitEmpty("mediaTags", v.mediaTags);
  w.MemberOmitEmpty("observations", v.observations);
  w.MemberOmitEmpty("lyrics", v.lyrics);
  w.MemberOmitEmpty("identityClaims", v.identityClaims);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, ScanAnalysisRequest& out) {
  const auto* obj = v.if_object();
  // Anything but an object is refused before out is touched.
  if (!obj) return internal::NotAnObject("scan analysis request");
  // The keys must stay the same as in WriteJSON. A new field needs a line in both functions, or
  // its value is lost when a stored order is read back.
  return MemberReader(*obj)
      .Read("modeId", out.modeId)
      .Read("reason", out.reason)
      .Read("pipelineVersion", out.pipelineVersion)
      .Read("computeContentHash", out.computeContentHash)
      .Read("computeContentFingerprint", out.computeContentFingerprint)
      .Record("file", out.file)
      .Read("fileId", out.fileId)
      .Read("entityIds", out.entityIds)
      .List("artwork", out.artwork)
      .List("mediaTags", out.mediaTags)
      .List("observations", out.observations)
      .List("lyrics", out.lyrics)
      .List("identityClaims", out.identityClaims)
      .err();
}

}  // namespace orvane::core
