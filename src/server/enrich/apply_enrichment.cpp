/*
 * Turns one merged result into a run of small writes on the caller's unit, each sent through the
 * ScanWriter. A failure that applyUnitEnded recognises stops the run and goes back to the caller;
 * in the helpers here other failures are dropped, some with a log line, and the next step follows.
 * The entity is read again after album identification, and that one copy feeds both the title
 * guard and the closing film reconciliation. The type checks and edge writes use the entity as it
 * was passed in. Identifiers go in before the recording spread and the film reconciliation.
 */
#include "server/enrich/apply_enrichment.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/tracklist.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "server/enrich/album_identify.h"
#include "server/enrich/genre_edges.h"
#include "server/enrich/movie_identity.h"
#include "server/enrich/related_edges.h"

namespace orvane::server::pipeline {

namespace {

using base::Error;
namespace sql = base::sqlite;

// Compared with the whole type, so another movies type such as movies.genre gets neither the title
// guard nor the film reconciliation.
constexpr std::string_view kMovieType = "movies.movie";

// Match review and identity lock, on the unit's transaction; each write's
// failure is ignored.
Error applyReviewAndLock(const base::Context& ctx, graph::ScanWriter& w, graph::Store& store,
                         const enrich::Result& result, const core::Entity& entity) {
  // Identifiers win over a review reason: with both present, review is false and an old flag is
  // cleared. With neither, an old flag stays untouched.
  const bool hasIds = !result.externalIds.empty();
  const bool review = !result.needsReview.empty() && !hasIds;
  const bool lock = !result.identityLockSource.empty() && hasIds;
  if (!review && !hasIds && !lock) return Error();
  Error err = w.RunInTask(
      ctx, std::vector<std::string>{}, [&](sql::Tx& tx, graph::CatalogWriter&) -> Error {
        Error first;
        if (review) {
          first = store.catalog().markEntityMatchReviewTx(ctx, tx, entity.id, result.needsReview);
        } else if (hasIds) {
          first = store.catalog().clearEntityMatchReviewTx(ctx, tx, entity.id);
        }
        // An ordinary failure of the flag write falls through, so the lock is still tried.
        if (first && applyUnitEnded(ctx, first)) return first;
        if (lock) {
          Error locked =
              store.catalog().lockEntityIdentityTx(ctx, tx, entity.id, result.identityLockSource);
          if (locked && applyUnitEnded(ctx, locked)) return locked;
        }
        // Success is returned even after a dropped failure, so RunInTask gets an error from the
        // callback only when the unit has ended.
        return Error();
      });
  return err ? applyUnitError(ctx, err) : Error();
}

// The stored entity read on the unit's transaction, else the one given.
base::Result<core::Entity> currentEntity(const base::Context& ctx, graph::ScanWriter& w,
                                         const core::Entity& entity) {
  // Starts as the caller's copy, which stays the answer when the row is missing or the read fails
  // without ending the unit.
  core::Entity current = entity;
  Error err = w.RunInTask(ctx, std::vector<std::string>{},
                          [&](sql::Tx& tx, graph::CatalogWriter&) -> Error {
                            auto stored = graph::EntityReads::entityTx(ctx, tx, entity.id);
                            if (!stored)
                              return applyUnitEnded(ctx, stored.error()) ? stored.error() : Error();
                            // The read can succeed and still find no entity, so the inner optional
                            // needs its own test.
                            if (*stored) current = std::move(**stored);
                            return Error();
                          });
  if (err) return applyUnitError(ctx, err);
  return current;
}

// The title guard's answer for one identifier of a film; nullopt when the
// check failed (logged).
base::Result<std::optional<bool>> guardAnswer(const base::Context& ctx, graph::ScanWriter& w,
                                              const core::Entity& current,
                                              const core::ExternalID& id) {
  // Empty differs from false: the caller skips the identifier in both cases but records a conflict
  // only for false.
  std::optional<bool> answer;
  Error err = w.RunInTask(
      ctx, std::vector<std::string>{}, [&](sql::Tx& tx, graph::CatalogWriter&) -> Error {
        auto ok = movieIdentityClaimCompatibleTx(ctx, tx, current, id);
        if (!ok) {
          if (applyUnitEnded(ctx, ok.error())) return ok.error();
          base::Logf("movie identity claim check {}: {}", current.id, ok.error().message());
          return Error();
        }
        answer = *ok;
        return Error();
      });
  if (err) return applyUnitError(ctx, err);
  return answer;
}

// Adds the identifiers in the result's order, each with its own call, so one that is refused or
// fails does not hold back the rest.
Error applyIdentifiers(const base::Context& ctx, graph::ScanWriter& w, const enrich::Result& result,
                       const core::Entity& entity, const core::Entity& current,
                       const ApplyDeps& deps) {
  for (const core::ExternalID& given : result.externalIds) {
    if (entity.type == kMovieType && movieIdentityGuarded(given.provider)) {
      auto answer = guardAnswer(ctx, w, current, given);
      if (!answer) return answer.error();
      // Without an answer the identifier is left out, since its fit with the film's title is
      // unknown.
      if (!answer->has_value()) continue;
      if (!**answer) {
        base::JsonObject fields;
        fields["entity"] = entity.id;
        fields["type"] = entity.type;
        // The event carries the cleaned forms: " IMDb " with " tt0001\t" is reported as imdb and
        // tt0001.
        fields["provider"] = enrich::normalizeProviderID(given.provider);
        fields["external_id"] = std::string(base::TrimSpace(given.externalId));
        fields["source"] = "title_guard";
        recordApplyEvent(deps.recordDiagEvent, "entity_identity_conflict", std::move(fields));
        continue;
      }
    }
    // The copy takes this entity's id, whatever owner the given identifier names; the result
    // itself stays unchanged.
    core::ExternalID id = given;
    id.entityId = entity.id;
    if (Error err = addExternalIDInUnit(ctx, w, id); err && applyUnitEnded(ctx, err)) {
      return applyUnitError(ctx, err);
    }
  }
  return Error();
}

// Picks the recording from the result rather than from the stored identifiers, so the hook is
// asked even when adding that identifier failed or it was there before.
Error propagateRecording(const base::Context& ctx, graph::ScanWriter& w,
                         const enrich::Result& result, const core::Entity& entity,
                         const ApplyDeps& deps) {
  if (entity.type != "music.track" || !deps.propagateRecordingIdentity) return Error();
  const core::ExternalID* recording = nullptr;
  for (const core::ExternalID& id : result.externalIds) {
    // Blank values are passed over, not treated as the end of the search: of "  ", rec-1 and
    // rec-2, rec-1 is taken.
    if (enrich::normalizeProviderID(id.provider) == "musicbrainz.recording" &&
        !base::TrimSpace(id.externalId).empty()) {
      recording = &id;
      break;
    }
  }
  if (recording == nullptr) return Error();
  // The tracks that received it are refreshed in the browse index.
  std::vector<std::string> received;
  Error err = w.RunInTask(ctx, received, [&](sql::Tx& tx, graph::CatalogWriter&) -> Error {
    auto got = deps.propagateRecordingIdentity(ctx, tx, entity.id, recording->externalId);
    if (!got) {
      if (applyUnitEnded(ctx, got.error())) return got.error();
      base::Logf("music fingerprint identity propagation {}: {}", entity.id, got.error().message());
      return Error();
    }
    received = std::move(*got);
    return Error();
  });
  if (err) return applyUnitError(ctx, err);
  // Recorded only once the task has returned without error, and only if at least one track was
  // reached.
  if (!received.empty()) {
    base::JsonObject fields;
    fields["source_track"] = entity.id;
    fields["recording_mbid"] = recording->externalId;
    fields["tracks"] = static_cast<int64_t>(received.size());
    recordApplyEvent(deps.recordDiagEvent, "music_fingerprint_identity_propagated",
                     std::move(fields));
  }
  return Error();
}

// Gives a bare label name the shape of a related entity, so labels take the same
// addEnrichedRelatedTx path as the result's own related entities.
enrich::RelatedEntity labelRelated(const std::string& label) {
  enrich::RelatedEntity r;
  r.name = label;
  r.entityType = "music.label";
  r.relType = "music.released_by";
  r.source = "enrich";
  return r;
}

}  // namespace

std::vector<std::string> attrTextList(const base::JsonObject& attrs, std::string_view key) {
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->value().is_array()) return {};
  std::vector<std::string> out;
  for (const base::JsonValue& v : it->value().get_array()) {
    // A member that is not text is skipped without spoiling the list: ["Chill",3,"Rainy Day"]
    // gives Chill and Rainy Day, unchanged. Cleaning is left to the caller.
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

// Each step may return early. Nothing already written is undone here, so on an error the caller
// must let its unit roll back.
Error applyEnrichmentTx(const base::Context& ctx, graph::ScanWriter& w,
                        const enrich::Result& result, const core::Entity& entity,
                        const ApplyDeps& deps) {
  if (deps.store == nullptr) return Error();
  // Tested before the first write, so a context that has already ended leaves no trace.
  if (Error err = ctx.Err()) return err;
  graph::Store& store = *deps.store;

  if (Error err = applyReviewAndLock(ctx, w, store, result, entity)) return err;

  // The mode comes from the entity's type, not its modeId, so an entity with an empty modeId is
  // still cleaned by the right rules.
  const std::vector<std::string> genreNames =
      genres::cleanGenreNames(result.genres, core::modeFromType(entity.type), deps.genreTaxonomy);

  base::JsonObject patch = result.attrs;
  // The mood, occasion and place steps work on this copy without the tracklist; the album step
  // therefore reads result.attrs instead.
  patch.erase(enrich::kTracklistAttr);

  if (entity.type == "music.album") {
    const std::vector<enrich::MBTracklistEntry> tracklist =
        enrich::tracklistFromAttrs(result.attrs);
    if (!tracklist.empty()) {
      AlbumIdentifyDeps album{.store = deps.store,
                              .tracksForAlbum = deps.tracksForAlbum,
                              .recordDiagEvent = deps.recordDiagEvent,
                              .wakeImportWorkers = deps.wakeImportWorkers};
      if (Error err = applyAlbumTrackIdentificationTx(ctx, w, tracklist, entity, album)) return err;
    }
  }

  // Either sign is enough, so a music.track with an empty modeId counts. The hook is called for an
  // empty result too.
  if ((entity.modeId == "music" || entity.type.starts_with("music.")) &&
      deps.invalidateMetadataFinalization) {
    deps.invalidateMetadataFinalization();
  }

  // Read after the album step, so the guard and the reconciliation see what this unit has stored
  // so far.
  auto current = currentEntity(ctx, w, entity);
  if (!current) return current.error();

  if (Error err = applyIdentifiers(ctx, w, result, entity, *current, deps)) return err;
  if (Error err = propagateRecording(ctx, w, result, entity, deps)) return err;

  for (const std::string& genre : genreNames) {
    if (Error err = addGenreEdgeTx(ctx, w, genre, entity, deps.genreTaxonomy)) return err;
  }
  // Names that clean to the same text give one edge: "Rainy Day" and "rainy day" both end as
  // rainy_day.
  for (const std::string& mood : genres::cleanControlledNames(attrTextList(patch, "mood"))) {
    if (Error err = addMoodOccasionEdgeTx(ctx, w, mood, "mood", entity)) return err;
  }
  for (const std::string& occasion :
       genres::cleanControlledNames(attrTextList(patch, "occasion"))) {
    if (Error err = addMoodOccasionEdgeTx(ctx, w, occasion, "occasion", entity)) return err;
  }

  // A film's labels are ignored, as the relation built by labelRelated is a music one.
  if (core::modeFromType(entity.type) == "music") {
    for (const std::string& label : result.labels) {
      if (Error err = addEnrichedRelatedTx(ctx, w, store, entity, labelRelated(label),
                                           deps.prepareArtwork)) {
        return err;
      }
    }
  }
  for (const enrich::Credit& credit : result.people) {
    // A credit without a relation for this entity is skipped; a film's "Director of Photography"
    // is one.
    std::optional<enrich::RelatedEntity> related = creditRelated(credit, entity);
    if (!related) continue;
    if (Error err = addEnrichedRelatedTx(ctx, w, store, entity, *related, deps.prepareArtwork)) {
      return err;
    }
  }
  for (const enrich::RelatedEntity& related : result.related) {
    if (Error err = addEnrichedRelatedTx(ctx, w, store, entity, related, deps.prepareArtwork)) {
      return err;
    }
  }
  if (Error err = addPlaceEdgesTx(ctx, w, patch, entity)) return err;

  // Runs after applyIdentifiers, so an identifier added by this same call can already bring two
  // films together.
  if (entity.type == kMovieType) {
    if (Error err =
            reconcileCompatibleMovieExternalIdentitiesTx(ctx, w, *current, deps.recordDiagEvent)) {
      return err;
    }
  }
  // Reports a context that ended during the last steps, so the unit is not taken as complete.
  return ctx.Err();
}

}  // namespace orvane::server::pipeline
