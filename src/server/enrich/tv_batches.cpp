/*
 * Turns provider answers about a TV season into stored state for the season and its episodes, so
 * one request can serve them all. applyTVEpisodeBatchesFromParent is the entry: a season's own
 * result is stored directly, while a show's result has the providers asked about its unanswered
 * seasons. Requests come first; the outcome is then written in one RunEnrichWrite unit per season.
 * Within a unit, attribute patches go through the ScanWriter at once, while identifiers and
 * verdicts collect in a TVBatchWrites that writeBatch applies last. The batch status attributes
 * carry the outcome from one pass to the next.
 */
#include "server/enrich/tv_batches.h"

#include <map>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/merge.h"
#include "enrich/pacing.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/provider_helpers.h"
#include "graph/catalog/catalog.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/evidence/evidence.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "server/enrich/provider_evidence.h"
#include "server/enrich/related_artwork.h"

namespace orvane::server::pipeline {

namespace {

// The source of the verdicts the batches write.
constexpr std::string_view kBatchVerdictSource = "registry";

// The first entity the edges of kind lead to from id; nothing when none or
// the read failed.
std::optional<core::Entity> firstRelated(const base::Context& ctx, graph::Store& store,
                                         std::string_view id, std::string_view kind) {
  // With true the edge is followed upwards, from episode to season or season to show; the
  // AllRelated calls below pass false to walk the same kinds downwards.
  auto related = store.reads().Related(ctx, id, kind, true);
  if (!related || related->empty()) return std::nullopt;
  return std::move(related->front());
}

// An attribute patch of entity through the writer: its type, names and
// mode, no description, so that the store finds it again and keeps the rest.
// Answers the upserted identifier.
base::Result<std::string> patchEntity(graph::ScanWriter& w, const core::Entity& entity,
                                      base::JsonObject attrs) {
  core::Entity patch{.id = entity.id,
                     .type = entity.type,
                     .canonicalName = entity.canonicalName,
                     .sortName = entity.sortName,
                     .modeId = entity.modeId};
  patch.attrs = std::move(attrs);
  return w.UpsertEntity(patch);
}

std::string statusOr(std::string_view status, std::string_view fallback) {
  std::string value(base::TrimSpace(status));
  return value.empty() ? std::string(fallback) : value;
}

// A text attribute that is not blank, trimmed; else empty.
std::string textAttr(const core::Entity& e, std::string_view key) {
  return enrich::stringAttr(e.attrs, key);
}

// The identifiers (addExternalIDTx: their claims on the same transaction),
// the verdicts and the job completions of a unit.
base::Error writeBatchTx(const base::Context& ctx, graph::Store& store, base::sqlite::Tx& tx,
                         graph::CatalogWriter& cw, const TVBatchWrites& writes) {
  // The first error ends the function, so jobs are completed only after every identifier and
  // verdict has gone in.
  for (const core::ExternalID& id : writes.ids) {
    if (base::Error err = addExternalIDTx(ctx, tx, cw, id)) return err;
  }
  // The verdicts decide whose jobs are completed: an entity judged "not_found" has its jobs
  // completed just like one judged "ok", and an entity without a verdict keeps its jobs.
  std::vector<std::string> entities;
  entities.reserve(writes.verdicts.size());
  for (const TVBatchWrites::Verdict& v : writes.verdicts) {
    if (base::Error err = store.evidence().markEntityEnrichedTx(ctx, tx, v.entityId,
                                                                kBatchVerdictSource, v.status, "")) {
      return err;
    }
    entities.push_back(v.entityId);
  }
  return store.enrichQueues().completeEnrichJobsForEntitiesTx(ctx, tx, entities).err;
}

// writeBatchTx as the unit's last task; the entities whose identifiers
// changed are marked for the browse refresh.
base::Error writeBatch(const base::Context& ctx, graph::Store& store, graph::ScanWriter& w,
                       const TVBatchWrites& writes) {
  // An entity appears once per identifier, so an episode with three identifiers is listed three
  // times. Entities with a verdict but no identifier are not listed.
  std::vector<std::string> changed;
  for (const core::ExternalID& id : writes.ids) changed.push_back(id.entityId);
  return w.RunInTask(ctx, changed, [&](base::sqlite::Tx& tx, graph::CatalogWriter& cw) {
    return writeBatchTx(ctx, store, tx, cw, writes);
  });
}

}  // namespace

// Narrows a show's identifiers to those a season request can use. A "tmdb" identifier is rewritten
// to "tmdb.tv", "imdb" passes unchanged and other providers are dropped. The entityId stays that
// of the show, and duplicates are not removed: "tmdb" and "tmdb.tv" with the same value give two
// equal providers in the output.
std::vector<core::ExternalID> tvShowExternalIDs(const std::vector<core::ExternalID>& ids) {
  std::vector<core::ExternalID> out;
  for (const core::ExternalID& id : ids) {
    const std::string kind = enrich::normalizeProviderID(id.provider);
    if (kind == "imdb") {
      out.push_back(id);
    } else if (kind == "tmdb" || kind == "tmdb.tv") {
      core::ExternalID copy = id;
      copy.provider = "tmdb.tv";
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Tells whether batch work on a season or episode is settled. "empty" does not count, and
// "parent_not_found" counts for seasons alone. Other entity types are never satisfied.
bool tvBatchSatisfied(const core::Entity& entity) {
  if (entity.type == "tv.season") {
    const std::string s = enrich::stringAttr(entity.attrs, "tvSeasonBatchStatus");
    return s == "ok" || s == "not_found" || s == "parent_not_found";
  }
  if (entity.type == "tv.episode") {
    const std::string s = enrich::stringAttr(entity.attrs, "tvEpisodeBatchStatus");
    return s == "ok" || s == "not_found";
  }
  return false;
}

// Stricter than tvBatchSatisfied: a season marked "parent_not_found" is satisfied but not
// answered, so a later run of its show still asks for it. The same goes for "empty" and for a
// season with no status.
bool tvBatchAnswered(const core::Entity& entity) {
  std::string_view key;
  if (entity.type == "tv.season") key = "tvSeasonBatchStatus";
  if (entity.type == "tv.episode") key = "tvEpisodeBatchStatus";
  // Types other than season and episode leave the key empty and count as unanswered.
  if (key.empty()) return false;
  const std::string s = enrich::stringAttr(entity.attrs, key);
  return s == "ok" || s == "not_found";
}

// Adds the show's usable identifiers to those of a season or episode. A missing edge or a failed
// read on the way up is not an error: the given identifiers come back as they were.
std::vector<core::ExternalID> withTVParentExternalIDs(const base::Context& ctx,
                                                      graph::Store& store,
                                                      std::vector<core::ExternalID> ids,
                                                      const core::Entity& entity) {
  std::optional<core::Entity> show;
  if (entity.type == "tv.season") {
    show = firstRelated(ctx, store, entity.id, "tv.in_show");
  } else if (entity.type == "tv.episode") {
    // An episode has no direct edge to its show here, so two steps are needed: episode to season,
    // then season to show.
    if (auto season = firstRelated(ctx, store, entity.id, "tv.in_season")) {
      show = firstRelated(ctx, store, season->id, "tv.in_show");
    }
  }
  if (!show) return ids;
  auto stored = store.catalog().ExternalIDsFor(ctx, show->id);
  if (!stored) return ids;
  return enrich::mergeExternalIDs(ids, tvShowExternalIDs(*stored));
}

// Patches the status attribute alone; verdict and job completion are up to the caller. The status
// is trimmed and a blank one becomes "not_found", which tvBatchAnswered takes as final.
base::Result<std::string> markTVSeasonBatchStatus(graph::ScanWriter& w, std::string_view status,
                                                  const core::Entity& season) {
  base::JsonObject attrs;
  attrs["tvSeasonBatchStatus"] = statusOr(status, "not_found");
  attrs["tvEpisodeBatchSource"] = "enrich";
  return patchEntity(w, season, std::move(attrs));
}

// Merges the show's stored identifiers with those of the result just obtained, then narrows them
// with tvShowExternalIDs. The result may be null, and a failed read leaves just the result's
// identifiers.
std::vector<core::ExternalID> tvShowBatchExternalIDs(const base::Context& ctx, graph::Store& store,
                                                     const enrich::Result* result,
                                                     const core::Entity& show) {
  std::vector<core::ExternalID> ids;
  if (auto stored = store.catalog().ExternalIDsFor(ctx, show.id)) ids = std::move(*stored);
  if (result != nullptr) ids = enrich::mergeExternalIDs(ids, result->externalIds);
  return tvShowExternalIDs(ids);
}

// Stores one matched episode. The patch is written at once, while identifiers and the "ok" verdict
// are appended to writes, and only after the patch succeeded, so a failed patch leaves no verdict
// behind.
base::Error applyTVEpisodeSummary(graph::ScanWriter& w, std::string_view seasonId,
                                  const core::Entity& episode, const enrich::TVEpisode& batch,
                                  TVBatchWrites& writes) {
  // The batch's number wins when positive, then the episode's own, else 0. A batch episode of 0
  // with an own value of 3 gives 3; 0 with -1 gives 0.
  auto numberOr = [&](int64_t given, std::string_view key) -> int64_t {
    if (given > 0) return given;
    const int64_t own = enrich::attrInt(episode.attrs, key);
    return own > 0 ? own : 0;
  };
  base::JsonObject attrs;
  attrs["season"] = numberOr(batch.season, "season");
  attrs["episode"] = numberOr(batch.episode, "episode");
  attrs["tvEpisodeBatchStatus"] = "ok";
  attrs["tvEpisodeBatchSource"] = "enrich";
  attrs["tvEpisodeBatchParentId"] = std::string(seasonId);
  // A year the episode already has is kept; the air date fills it only when a positive year can be
  // read from it.
  if (enrich::attrInt(episode.attrs, "year") == 0) {
    if (const int64_t year = enrich::parseMBYear(batch.airDate); year > 0) attrs["year"] = year;
  }
  if (auto patched = patchEntity(w, episode, std::move(attrs)); !patched) return patched.error();
  // Taken by value because the batch is const: the copy is readdressed to this episode before it
  // is queued, whatever entity the provider's record named.
  for (core::ExternalID id : batch.externalIds) {
    id.entityId = episode.id;
    writes.ids.push_back(std::move(id));
  }
  writes.verdicts.push_back({episode.id, "ok"});
  return base::Error();
}

// The counterpart of applyTVEpisodeSummary for an episode the batch does not list. It records
// status, source and parent season, but leaves numbers and year alone and queues no identifiers.
base::Error markTVEpisodeBatchStatus(graph::ScanWriter& w, std::string_view seasonId,
                                     std::string_view status, const core::Entity& episode,
                                     TVBatchWrites& writes) {
  base::JsonObject attrs;
  attrs["tvEpisodeBatchStatus"] = statusOr(status, "not_found");
  attrs["tvEpisodeBatchSource"] = "enrich";
  attrs["tvEpisodeBatchParentId"] = std::string(seasonId);
  if (auto patched = patchEntity(w, episode, std::move(attrs)); !patched) return patched.error();
  writes.verdicts.push_back({episode.id, "not_found"});
  return base::Error();
}

// Spreads a season's batch over its episodes and returns the identifiers of those it dealt with,
// matched or not. It adds verdicts for episodes only; a verdict for the season is the caller's
// business. A wrong type or a result without a batch writes nothing and is not an error.
base::Result<std::vector<std::string>> applyTVSeasonEpisodeBatch(
    graph::ScanWriter& w, const enrich::Result& result, const core::Entity& season,
    const std::vector<core::Entity>& episodes, TVBatchWrites& writes) {
  std::vector<std::string> handled;
  if (season.type != "tv.season" || !enrich::resultHasEpisodeBatch(&result)) return handled;
  const std::map<int64_t, const enrich::TVEpisode*> batch = enrich::episodeBatchIndex(result);
  // A batch without usable entries marks the season "empty" and leaves its episodes untouched.
  // Since tvBatchAnswered does not accept "empty", the show's next run asks again.
  if (batch.empty()) {
    auto marked = markTVSeasonBatchStatus(w, "empty", season);
    if (!marked) return marked.error();
    return handled;
  }
  if (auto marked = markTVSeasonBatchStatus(w, "ok", season); !marked) return marked.error();
  for (const core::Entity& ep : episodes) {
    if (ep.type != "tv.episode") continue;
    // Matching goes by episode number alone. With a batch of 1 and 2 and stored episodes 1, 2 and
    // 3, the first two get their summaries and the third is marked "not_found". Two stored
    // episodes with the same number both receive the same entry.
    auto it = batch.find(enrich::attrInt(ep.attrs, "episode"));
    base::Error err = it != batch.end()
                          ? applyTVEpisodeSummary(w, season.id, ep, *it->second, writes)
                          : markTVEpisodeBatchStatus(w, season.id, "not_found", ep, writes);
    // One failed episode gives up the whole call, so the caller returns the error from its write
    // unit before reaching writeBatch.
    if (err) return err;
    handled.push_back(ep.id);
  }
  return handled;
}

// --- the batches ---

TVEpisodeBatches::TVEpisodeBatches(Deps deps) : d_(std::move(deps)) {}

// Reports nothing back: failures are logged and the affected season is passed over. A missing
// store, service, registry or result, or a paced call, makes it do nothing.
void TVEpisodeBatches::applyTVEpisodeBatchesFromParent(const base::Context& ctx,
                                                       const enrich::Result* result,
                                                       const enrich::Registry* registry,
                                                       bool paced,
                                                       const core::Entity& entity) const {
  if (d_.store == nullptr || d_.service == nullptr || registry == nullptr || result == nullptr ||
      paced) {
    return;
  }
  if (entity.type == "tv.season") {
    if (!enrich::resultHasEpisodeBatch(result)) return;
    // The season's own result already holds the batch, so no provider is asked. Errors are not
    // logged once the context is done, as they may merely reflect the cancellation.
    if (base::Error err = applySeasonResult(ctx, *result, entity); err && !ctx.Done()) {
      base::Logf("tv batch season {}: {}", entity.id, err);
    }
    return;
  }
  if (entity.type != "tv.show") return;
  auto seasons = d_.store->reads().AllRelated(ctx, entity.id, "tv.in_show", false);
  if (!seasons) {
    base::Logf("tv batch seasons {}: {}", entity.id, seasons.error());
    return;
  }
  // Worked out once, since all seasons of the show share these identifiers.
  const std::vector<core::ExternalID> showIds =
      tvShowBatchExternalIDs(ctx, *d_.store, result, entity);
  for (const core::Entity& season : *seasons) {
    // Checked before each season: every season has its own write unit, so stopping here does not
    // touch the seasons handled earlier.
    if (ctx.Done()) return;
    // A season a batch already answered (its own run, say) ends its batch
    // work: it is not asked again.
    if (season.type != "tv.season" || tvBatchAnswered(season)) continue;
    seasonOfShow(ctx, showIds, *registry, entity, season);
  }
}

// Runs one season from request to write. The providers are asked before any write unit opens, so
// waiting for a slow service does not hold up the writer.
void TVEpisodeBatches::seasonOfShow(const base::Context& ctx,
                                    const std::vector<core::ExternalID>& showIds,
                                    const enrich::Registry& registry, const core::Entity& show,
                                    const core::Entity& season) const {
  // The episodes are read once, before any provider: the projections and
  // the distribution both use them.
  auto episodes = d_.store->reads().AllRelated(ctx, season.id, "tv.in_season", false);
  // Without the episode list a request would be wasted, so the season is left unmarked and
  // unasked.
  if (!episodes) {
    base::Logf("tv batch episodes {}: {}", season.id, episodes.error());
    return;
  }
  const SeasonBatch batch =
      enrichTVSeasonEpisodeBatch(ctx, showIds, registry, show, season, *episodes);
  if (batch.cancelled || ctx.Done()) return;
  base::Error err;
  // An answer from any provider outweighs another's network failure. Without one, "not_found" is
  // written only if some provider was asked and no network provider failed: a miss from one and an
  // outage at another leave the season unmarked, and so does having no batch provider at all.
  if (batch.found) {
    err = writeFoundSeason(ctx, season, batch, *episodes);
  } else if (batch.asked && !batch.networkFailed) {
    err = writeNotFoundSeason(ctx, season);
  }
  // A failed unit leaves the season unmarked: a later pass tries again.
  if (err && !ctx.Done()) base::Logf("tv batch season {}: {}", season.id, err);
}

// Asks the batch-capable providers in registry order and collects their answers without writing
// anything. The flags in the returned SeasonBatch tell the caller which of writing, marking as
// missing or leaving alone applies.
TVEpisodeBatches::SeasonBatch TVEpisodeBatches::enrichTVSeasonEpisodeBatch(
    const base::Context& ctx, const std::vector<core::ExternalID>& showIds,
    const enrich::Registry& registry, const core::Entity& show, const core::Entity& season,
    const std::vector<core::Entity>& episodes) const {
  SeasonBatch out;
  enrich::Input base{.entityId = season.id,
                     .modeId = "tv",
                     .entityType = "tv.season",
                     .title = core::firstNonEmptyString({textAttr(season, "title"),
                                                         season.canonicalName}),
                     .attrs = season.attrs};
  const int64_t seasonYear = enrich::attrInt(season.attrs, "year");
  const int64_t showYear = enrich::attrInt(show.attrs, "year");
  // The season's year comes first, then the show's: 0 and 2011 give 2011. Anything not positive
  // ends as 0.
  base.year = seasonYear > 0 ? seasonYear : (showYear > 0 ? showYear : 0);
  // Supplies the show's name for providers when the season does not carry it; a name already there
  // is kept.
  if (textAttr(season, "show").empty()) {
    base.attrs["show"] = core::firstNonEmptyString({textAttr(show, "title"), show.canonicalName});
  }
  // Tests for the key, not its value, so a stored season number is passed on unchanged.
  if (!season.attrs.contains("season")) base.attrs["season"] = 0;
  std::vector<core::ExternalID> seasonIds;
  // A failed read is tolerated: the request then goes out with the show's identifiers alone.
  if (auto stored = d_.store->catalog().ExternalIDsFor(ctx, season.id)) {
    seasonIds = std::move(*stored);
  }
  base.externalIds = enrich::mergeExternalIDs(seasonIds, showIds);

  for (const auto& sp : registry.Providers("tv")) {
    if (!sp) continue;
    const enrich::Provider& p = *sp;
    const auto* batchCap = enrich::CapabilityOf<enrich::TVEpisodeBatchProvider>(p);
    // Providers without the batch capability are skipped before asked is set, so they cannot turn
    // into a "not_found".
    if (batchCap == nullptr) continue;
    const bool network = enrich::isNetworkProvider(p.ID());
    // Cancellation discards the whole season, answers already found included: seasonOfShow returns
    // before writing when this flag is set.
    if (ctx.Done()) {
      out.cancelled = true;
      return out;
    }
    // Each provider gets a fresh copy of the base input enlarged by what earlier ones found. If
    // the first contributes an identifier, the second can look the season up by it.
    enrich::Input in = base;
    in.externalIds = enrich::mergeExternalIDs(base.externalIds, out.combined.externalIds);
    in.attrs = enrich::mergeAttrMaps(base.attrs, out.combined.attrs);

    // The request waits for the provider's bucket like any online request.
    auto record = std::make_shared<PaceRecord>();
    base::Context callCtx = ctx;
    // Only network providers wait for a rate limit; others are called with the plain context.
    if (network && d_.limiters != nullptr) {
      callCtx = enrich::WithRequestPacer(ctx, d_.limiters->pacerFor(&p, record));
    }
    auto answered = batchCap->EnrichTVEpisodeBatch(callCtx, in);
    // Must come before asked is set and the answer is judged: a wait that was cancelled says
    // nothing about whether the service knows the season.
    if (record->waitCanceled.load() || ctx.Done()) {
      out.cancelled = true;
      return out;
    }
    out.asked = true;
    // An unreachable service's empty answer is no miss: the season stays
    // unmarked, as after a failed request.
    if (!answered || (!(answered->found && answered->result) &&
                      callOutage(record.get(), base::Error()).unreachable)) {
      // Only a network provider's failure holds back the "not_found" mark; the loop goes on, as a
      // later provider may still answer.
      if (network) out.networkFailed = true;
      continue;
    }
    // A genuine miss: asked stays true while found is not set here, which is what permits the
    // "not_found" mark.
    if (!answered->found || !answered->result) continue;
    // The answer keeps the provider's own result and the exact input it was asked with, so that
    // evidence is recorded per provider, apart from the merged result.
    SeasonBatch::Answer a{.providerId = p.ID(), .result = std::move(*answered->result), .in = in};
    if (auto own = buildProviderProjection(ctx, d_.projection, p, &a.result, in)) {
      a.projections.push_back(std::move(*own));
    }
    // Uses the episodes read by seasonOfShow, the same list that writeFoundSeason later matches
    // against the batch.
    for (ProviderProjection& e :
         buildTVEpisodeBatchProjectionsFor(ctx, d_.projection, p, &a.result, episodes)) {
      a.projections.push_back(std::move(e));
    }
    // Merged after the projections are built; the next provider's input draws on this combined
    // result.
    enrich::mergeResult(out.combined, a.result);
    out.found = true;
    out.answers.push_back(std::move(a));
  }
  return out;
}

// Writes a found season in one unit, in this order: artwork, evidence and projections, the
// combined result, the episode batch, then identifiers, verdicts and job completions. An error at
// any of the checked steps skips the rest, so no job is completed for a season that was only
// partly applied.
base::Error TVEpisodeBatches::writeFoundSeason(const base::Context& ctx,
                                               const core::Entity& season,
                                               const SeasonBatch& batch,
                                               const std::vector<core::Entity>& episodes) const {
  graph::Store& store = *d_.store;
  const RelatedArtwork related(d_.artwork, ctx, &batch.combined);
  const PrepareArtworkFunc prepared = related.func();
  std::vector<std::string> changed;
  base::Error err = d_.service->RunEnrichWrite(
      ctx, [&](const base::Context& c, graph::ScanWriter& w) -> base::Error {
        // The list lives outside the lambda because it is needed after the unit; clearing it first
        // keeps identifiers from piling up should the lambda run again.
        changed.clear();
        changed.push_back(season.id);
        for (const SeasonBatch::Answer& a : batch.answers) {
          for (const ProviderProjection& pr : a.projections) {
            for (const core::Artwork& art : pr.artwork) {
              if (base::Error e = w.AddArtwork(art)) return e;
            }
          }
        }
        base::Error e = w.RunInTask(c, changed, [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
          // Evidence is best effort and its outcome is ignored, whereas a projection that cannot
          // be applied ends the unit. The entities the projections touched join the season in
          // changed.
          for (const SeasonBatch::Answer& a : batch.answers) {
            (void)persistProviderEvidenceTx(c, tx, a.providerId, &a.result, a.in);
            auto applied = applyProviderProjectionsTx(c, tx, d_.projection.artwork, a.projections);
            if (!applied) return applied.error();
            changed.insert(changed.end(), applied->begin(), applied->end());
          }
          return base::Error();
        });
        if (e) return e;
        // The callback is optional. It receives the merged result, not the single answers, and
        // runs before the batch statuses are written.
        if (d_.applyResult) {
          if (base::Error ae = d_.applyResult(c, w, batch.combined, season, prepared)) return ae;
        }
        TVBatchWrites writes;
        auto handled = applyTVSeasonEpisodeBatch(w, batch.combined, season, episodes, writes);
        if (!handled) return handled.error();
        // Adds the season to the episode verdicts, so its own queued jobs are completed too. With
        // two matched episodes and one missing, writes holds four verdicts: "ok", "ok",
        // "not_found" and the season's "ok".
        writes.verdicts.push_back({season.id, "ok"});
        return writeBatch(c, store, w, writes);
      });
  if (err) return err;
  // Follow-up work runs after the unit has succeeded and outside it, over the projections of all
  // answers in one list.
  std::vector<ProviderProjection> all;
  for (const SeasonBatch::Answer& a : batch.answers) {
    all.insert(all.end(), a.projections.begin(), a.projections.end());
  }
  afterProviderProjections(ctx, d_.projection, all, changed);
  return base::Error();
}

// Settles a season no provider knows. Its episodes get neither status nor verdict, so their own
// jobs remain open.
base::Error TVEpisodeBatches::writeNotFoundSeason(const base::Context& ctx,
                                                  const core::Entity& season) const {
  graph::Store& store = *d_.store;
  return d_.service->RunEnrichWrite(ctx, [&](const base::Context& c, graph::ScanWriter& w) {
    auto marked = markTVSeasonBatchStatus(w, "not_found", season);
    if (!marked) return marked.error();
    const TVBatchWrites writes{.verdicts = {{season.id, "not_found"}}};
    return writeBatch(c, store, w, writes);
  });
}

// Stores the batch a season's own run brought along. Unlike writeFoundSeason it adds no verdict
// for the season, so only the episodes' jobs are completed here.
base::Error TVEpisodeBatches::applySeasonResult(const base::Context& ctx,
                                                const enrich::Result& result,
                                                const core::Entity& season) const {
  auto episodes = d_.store->reads().AllRelated(ctx, season.id, "tv.in_season", false);
  // Logged here and answered as success, so the caller does not log the same failure again;
  // nothing is written.
  if (!episodes) {
    base::Logf("tv batch episodes {}: {}", season.id, episodes.error());
    return base::Error();
  }
  graph::Store& store = *d_.store;
  return d_.service->RunEnrichWrite(ctx, [&](const base::Context& c, graph::ScanWriter& w) {
    TVBatchWrites writes;
    auto handled = applyTVSeasonEpisodeBatch(w, result, season, *episodes, writes);
    if (!handled) return handled.error();
    return writeBatch(c, store, w, writes);
  });
}

}  // namespace orvane::server::pipeline
