// The online job record; see online_job.h.
#include "server/enrich/online_job.h"

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/merge.h"
#include "enrich/pipeline_helpers.h"
#include "graph/catalog/catalog.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/enrich/job_input.h"
#include "server/enrich/provider_cache.h"
#include "server/enrich/tv_batches.h"

namespace orvane::server::pipeline {

// Decides a job's stage and coverage, writes and checks its queue payload, and rebuilds a job from
// the catalogue. The payload holds no more than a version and the stage's key and label, so the
// entity, input and flags are read afresh when a job is rebuilt. In that rebuild a failed entity
// read is returned as an error, while failed identifier, file or artwork reads just leave the job
// with less.
const base::Error kErrInvalidOnlineEnrichPayload =
    base::Error::Sentinel("invalid online enrich payload");

namespace {

// The payload version written; older stored ones that still decode.
constexpr int64_t kOnlinePayloadVersion = 2;

base::Error invalidPayload(std::string_view why) {
  return base::wrapf(kErrInvalidOnlineEnrichPayload, "{}: {}",
                     kErrInvalidOnlineEnrichPayload.message(), why);
}

}  // namespace

// The order of the tests matters. A track gets its own stage even without an identity, and a
// missing identity outranks missing artwork or description. With an identity and artwork but no
// useful description the answer is "bios". Credits, force and localFound have no influence.
std::pair<std::string, std::string> onlineJobStage(const OnlineEnrichJob& job) {
  if (job.entity.type == "music.track") return {"track_identity", "Track identity"};
  if (!enrich::entityHasUsefulIdentity(job.entity.type, job.input.externalIds)) {
    return {"fallback_identity", "Online fallback identity"};
  }
  if (job.hasArt && job.hasDescription) return {"extras", "Online extras"};
  if (job.hasArt) return {"bios", "Bios and reviews"};
  if (job.hasDescription) return {"artwork", "Artwork"};
  return {"artwork_bios", "Artwork and bios"};
}

std::string encodeOnlineEnrichPayload(std::string_view stageKey, std::string_view stageLabel) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("version", kOnlinePayloadVersion);
  w.MemberOmitEmpty("stageKey", stageKey);
  w.MemberOmitEmpty("stageLabel", stageLabel);
  w.EndObject();
  return w.Take();
}

base::Error checkOnlineEnrichPayload(std::string_view payloadJSON) {
  auto parsed = base::ParseJson(payloadJSON);
  if (!parsed) return invalidPayload(parsed.error().message());
  // A JSON null skips the member reads and keeps this 0, so it is rejected below as unsupported
  // version 0.
  int64_t version = 0;
  if (!parsed->is_null()) {
    if (!parsed->is_object()) return invalidPayload("payload is not a JSON object");
    const base::JsonObject& obj = parsed->as_object();
    std::string stageKey, stageLabel;
    // All three members are read before the first error is reported. The stage strings are decoded
    // only to reject a malformed payload; their values are then dropped.
    for (base::Error err : {base::ReadMember(obj, "version", version),
                            base::ReadMember(obj, "stageKey", stageKey),
                            base::ReadMember(obj, "stageLabel", stageLabel)}) {
      if (err) return invalidPayload(err.message());
    }
  }
  if (version != 1 && version != 2) {
    return base::wrapf(kErrInvalidOnlineEnrichPayload, "{}: unsupported version {}",
                       kErrInvalidOnlineEnrichPayload.message(), version);
  }
  return base::Error();
}

OnlineEnqueue onlineEnqueueFor(const OnlineEnrichJob& job) {
  OnlineEnqueue out{.entityId = job.entity.id,
                    .stageKey = job.stageKey,
                    .stageLabel = job.stageLabel,
                    .force = job.force};
  // A job from the gate has no stage yet and gets one here, while a rebuilt job keeps its own.
  // This must come before the encoding so that the payload and the separate fields agree.
  if (out.stageKey.empty()) std::tie(out.stageKey, out.stageLabel) = onlineJobStage(job);
  out.payloadJSON = encodeOnlineEnrichPayload(out.stageKey, out.stageLabel);
  return out;
}

bool onlineCoverageComplete(const enrich::Result* result, const OnlineEnrichJob& job) {
  // An empty result stands in for null, so the checks below need no null branches; it is shared
  // between calls and only read.
  static const enrich::Result kNone;
  const enrich::Result& r = result != nullptr ? *result : kNone;
  const std::string& type = job.entity.type;
  const bool identity = enrich::entityHasUsefulIdentity(
      type, enrich::mergeExternalIDs(job.input.externalIds, r.externalIds));
  // A track is complete on identity alone, whatever its description, artwork or credits.
  if (type == "music.track") return identity;
  const bool description = job.hasDescription || enrich::hasUsefulDescription(r.overview);
  const bool artwork = job.hasArt || enrich::hasPrimaryImageArt(type, r);
  // Credits may come from the job, from the result, or be waived by type. A movie job lacking only
  // credits becomes complete once the result names one person.
  const bool credits =
      job.hasCredits || !r.people.empty() || !enrich::entityTypeNeedsCredits(type);
  return identity && description && artwork && credits;
}

OnlineJobs::OnlineJobs(Deps deps) : d_(std::move(deps)) {}

base::Result<std::optional<OnlineEnrichJob>> OnlineJobs::currentOnlineEnrichJob(
    const base::Context& ctx, std::string_view entityId, bool force) const {
  using Built = std::optional<OnlineEnrichJob>;
  if (d_.store == nullptr) return Built();
  graph::Store& store = *d_.store;
  auto read = store.reads().Entity(ctx, entityId);
  if (!read) return read.error();
  if (!*read) return Built();

  OnlineEnrichJob job;
  job.entity = std::move(**read);
  // Both e and in refer to parts of job, so the helpers below fill the job directly. Neither may
  // be used after job is moved out at the return.
  const core::Entity& e = job.entity;
  enrich::Input& in = job.input;
  in = enrich::Input{.entityId = e.id,
                     .modeId = entityEnrichMode(e),
                     .entityType = e.type,
                     .title = enrich::enrichmentInputTitle(e),
                     .year = enrich::attrInt(e.attrs, "year"),
                     .attrs = e.attrs};
  std::vector<core::ExternalID> ids;
  // If the read fails, the list stays empty and the build goes on.
  if (auto stored = store.catalog().ExternalIDsFor(ctx, e.id)) ids = std::move(*stored);
  in.externalIds = withTVParentExternalIDs(ctx, store, std::move(ids), e);
  // The file is optional: a failed read leaves the job without one.
  (void)addEntityFileToInput(ctx, store, in);
  addTrackFingerprintToInput(ctx, store, in);
  if (d_.injectAlbumTrackCount) d_.injectAlbumTrackCount(ctx, in);

  if (auto art = store.reads().ArtworkFor(ctx, e.id)) {
    job.hasArt = enrich::hasMaterializedPrimaryArtworkRows(e.type, *art);
  }
  job.hasDescription = enrich::hasUsefulDescription(e.description);
  job.hasCredits = enrich::entityHasCredits(e);

  auto baseline = std::make_shared<enrich::Result>();
  if (d_.cache != nullptr) {
    if (auto nfo = d_.cache->CachedProviderResult(ctx, e.id, "nfo")) {
      enrich::mergeResult(*baseline, *nfo);
    }
  }
  // A forced job leaves the stored values out of its baseline, which then holds the cached "nfo"
  // result at most.
  if (!force) enrich::mergeResult(*baseline, enrich::presentationResultFromEntity(e));
  job.baseline = std::move(baseline);

  // The outcome of an earlier local pass is not consulted: any one part is enough, so an entity
  // with nothing but credits counts as found.
  job.localFound = enrich::entityHasUsefulIdentity(e.type, in.externalIds) || job.hasArt ||
                   job.hasDescription || job.hasCredits;
  job.reg = d_.registry ? d_.registry() : nullptr;
  job.force = force;
  // Needs the final identifiers and the artwork and description flags, so it has to follow the
  // steps that set them.
  std::tie(job.stageKey, job.stageLabel) = onlineJobStage(job);
  return Built(std::move(job));
}

base::Result<std::optional<OnlineEnrichJob>> OnlineJobs::currentOnlineEnrichJobFromPayload(
    const base::Context& ctx, std::string_view entityId, std::string_view payloadJSON,
    bool force) const {
  // The payload is a validity check only. A job queued as "artwork" comes back as "extras" if its
  // artwork and description have been stored since and it has an identity.
  if (base::Error err = checkOnlineEnrichPayload(payloadJSON)) return err;
  return currentOnlineEnrichJob(ctx, entityId, force);
}

bool OnlineJobs::onlineEnrichJobEntityExists(const base::Context& ctx,
                                             const OnlineEnrichJob& job) const {
  if (d_.store == nullptr) return false;
  const std::string_view id = base::TrimSpace(job.entity.id);
  if (id.empty()) return false;
  auto read = d_.store->reads().Entity(ctx, id);
  // A failed read gives the same answer as a missing entity, and so does an entity whose type has
  // changed since the job was built.
  if (!read || !*read) return false;
  return (*read)->type == job.entity.type;
}

void OnlineJobs::refreshOnlineEnrichJobExternalIDs(const base::Context& ctx,
                                                   OnlineEnrichJob& job) const {
  if (d_.store == nullptr) return;
  auto stored = d_.store->catalog().ExternalIDsFor(ctx, job.entity.id);
  if (!stored) return;
  // Only the identifiers change; the job's stage, flags and baseline stay as they were built.
  job.input.externalIds = enrich::mergeExternalIDs(job.input.externalIds, *stored);
}

void OnlineJobs::recordStaleOnlineEnrichJob(int64_t worker, std::string_view phase,
                                            const OnlineEnrichJob& job) const {
  if (!d_.recordDiagEvent) return;
  base::JsonObject f;
  f["entity"] = job.entity.id;
  f["type"] = job.entity.type;
  f["mode"] = job.input.modeId;
  f["title"] = job.input.title;
  f["force"] = job.force;
  f["status"] = "online_stale_entity";
  f["pipeline"] = "online";
  f["worker"] = worker;
  f["phase"] = std::string(phase);
  d_.recordDiagEvent("enrich_entity", false, std::move(f));
}

}  // namespace orvane::server::pipeline
