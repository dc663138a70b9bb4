/*
 * Works in three passes: one task reads the album's tracks with their features and held
 * identities, a loop in memory pairs them with the tracklist, and writing starts only once the
 * album as a whole is accepted. Along the way, an error for which applyUnitEnded is true stops the
 * operation, while other failures count as missing data. The event and the wake-up of the workers
 * come last, after the writes.
 */
#include "server/enrich/album_identify.h"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/provider_helpers.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues/file_queues.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"

namespace orvane::server::pipeline {

namespace {

using base::Error;
namespace sql = base::sqlite;

// Also the provider given to an entry that names none, so such an identifier still gets a page
// from trackIdentifierURL.
constexpr std::string_view kRecordingProvider = "musicbrainz.recording";

// A local track as the identification reads it.
struct localTrack {
  core::Entity entity;
  bool identified = false;  // it holds a track identity already
};

struct trackMatch {
  std::string trackId;
  std::string provider;
  std::string value;
};

// The local duration in seconds of a track's features; 0 when unknown.
double durationSeconds(const std::map<std::string, base::JsonObject>& features,
                       const std::string& trackId) {
  auto it = features.find(trackId);
  if (it == features.end()) return 0;
  auto d = it->second.find("duration_sec");
  if (d == it->second.end() || !d->value().is_number()) return 0;
  const double seconds = d->value().to_number<double>();
  // NaN, infinite, zero and negative values all become 0, which makes trackMatchesEntry compare
  // titles instead.
  return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

}  // namespace

int64_t trackPositionAttr(const base::JsonObject& attrs, std::string_view key) {
  auto it = attrs.find(key);
  if (it == attrs.end()) return 0;
  const base::JsonValue& v = it->value();
  if (v.is_string()) {
    const std::string_view s = v.get_string();
    // Eighteen digits reach at most 999999999999999999, below the int64_t maximum of about
    // 9.22e18, so the loop cannot overflow.
    if (s.empty() || s.size() > 18) return 0;
    int64_t n = 0;
    for (char c : s) {
      // One other character voids the whole text: "05" gives 5, but "5 " and "-2" give 0.
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return enrich::attrInt(attrs, key);
}

std::string trackIdentifierURL(std::string_view provider, std::string_view value) {
  if (provider == kRecordingProvider)
    return std::string(kMusicBrainzRecordingPage) + std::string(value);
  if (provider == "deezer.track") return std::string(kDeezerTrackPage) + std::string(value);
  return "";
}

bool trackMatchesEntry(const enrich::MBTracklistEntry& entry, std::string_view localTitle,
                       double localSeconds) {
  if (entry.lengthMs <= 0 || localSeconds <= 0) {
    return enrich::titleScore(enrich::normalizeTitle(localTitle), entry.title, "") > 0;
  }
  const double reference = static_cast<double>(entry.lengthMs) / 1000.0;
  // The bound is inclusive: 200000 ms is 200.0 s, so 207.0 s passes and 207.5 s does not. Titles
  // are not consulted here, so they can neither save nor spoil a match.
  return std::fabs(localSeconds - reference) <= kTrackDurationTolerance;
}

Error applyAlbumTrackIdentificationTx(const base::Context& ctx, graph::ScanWriter& w,
                                      const std::vector<enrich::MBTracklistEntry>& tracklist,
                                      const core::Entity& album, const AlbumIdentifyDeps& deps) {
  if (deps.store == nullptr || !deps.tracksForAlbum || tracklist.empty()) return Error();

  // The album's tracks, whether each is identified, and their features,
  // all read on the unit's transaction.
  std::vector<localTrack> tracks;
  std::map<std::string, base::JsonObject> features;
  // The task returns no error when listing fails for a reason other than the unit's end; this flag
  // tells that apart from a successful listing.
  bool listed = false;
  Error read =
      w.RunInTask(ctx, std::vector<std::string>{}, [&](sql::Tx& tx, graph::CatalogWriter&) {
        tracks.clear();
        features.clear();
        auto listedTracks = deps.tracksForAlbum(ctx, tx, album.id);
        if (!listedTracks) {
          return applyUnitEnded(ctx, listedTracks.error()) ? listedTracks.error() : Error();
        }
        listed = true;
        std::vector<std::string> ids;
        for (core::Entity& t : *listedTracks) {
          // The id must be copied before the next line moves the entity away.
          ids.push_back(t.id);
          tracks.push_back({std::move(t), false});
        }
        // Features are optional: if reading them fails while the unit goes on, the map stays empty
        // and titles decide.
        if (auto f = graph::EntityReads::audioFeatureAttrsTx(ctx, tx, ids)) {
          features = std::move(*f);
        } else if (applyUnitEnded(ctx, f.error())) {
          return f.error();
        }
        for (localTrack& t : tracks) {
          auto held = graph::Catalog::externalIDsForTx(ctx, tx, t.entity.id);
          if (!held) {
            if (applyUnitEnded(ctx, held.error())) return held.error();
            continue;  // counts as no identity
          }
          t.identified = enrich::hasTrackIdentity(*held);
        }
        return Error();
      });
  if (read) return applyUnitError(ctx, read);
  if (!listed || tracks.empty()) return Error();

  std::map<std::pair<int64_t, int64_t>, const enrich::MBTracklistEntry*> byPosition;
  // The map points into tracklist, which outlives it. A later entry at the same disc and position
  // replaces the earlier one.
  for (const enrich::MBTracklistEntry& e : tracklist) byPosition[{e.disc, e.pos}] = &e;

  int64_t already = 0;
  std::vector<trackMatch> matches;
  for (const localTrack& t : tracks) {
    if (t.identified) {
      // An identified track counts towards acceptance but is never matched, so it is neither
      // written nor queued below.
      ++already;
      continue;
    }
    int64_t disc = trackPositionAttr(t.entity.attrs, "disc");
    // A missing or unreadable disc counts as disc 1. The track number has no such default: it
    // stays 0 and finds only an entry listed at position 0.
    if (disc <= 0) disc = 1;
    const int64_t pos = trackPositionAttr(t.entity.attrs, "trackNo");
    auto found = byPosition.find({disc, pos});
    if (found == byPosition.end()) continue;
    const enrich::MBTracklistEntry& entry = *found->second;
    if (!trackMatchesEntry(entry, t.entity.canonicalName, durationSeconds(features, t.entity.id))) {
      continue;
    }
    // A match does not use up the entry, so two local tracks at one position both receive its
    // identifier.
    matches.push_back({t.entity.id,
                       entry.provider.empty() ? std::string(kRecordingProvider) : entry.provider,
                       entry.recMbid});
  }

  const int64_t total = static_cast<int64_t>(tracks.size());
  const int64_t matched = static_cast<int64_t>(matches.size());
  // The 60 % rule in whole numbers: 2 identified and 4 matched of 10 give 60 >= 60 and pass, 2 and
  // 3 give 50 and fail. Without a new match the album is rejected even if all its tracks are
  // identified.
  const bool accepted = matched > 0 && (already + matched) * 10 >= total * 6;
  if (accepted) {
    std::vector<std::string> queued;
    for (const trackMatch& m : matches) {
      core::ExternalID id;
      id.entityId = m.trackId;
      id.provider = m.provider;
      id.externalId = m.value;
      id.url = trackIdentifierURL(m.provider, m.value);
      // A failure that does not end the unit is passed over, and the track is queued all the same.
      if (Error err = addExternalIDInUnit(ctx, w, id); err && applyUnitEnded(ctx, err)) {
        return applyUnitError(ctx, err);
      }
      queued.push_back(m.trackId);
    }
    const std::string now = base::FormatNineTime(deps.store->fileQueues().queueNow());
    Error enqueued =
        w.RunInTask(ctx, std::vector<std::string>{}, [&](sql::Tx& tx, graph::CatalogWriter&) {
          Error err = graph::EnrichQueues::enqueueEnrichJobsTx(ctx, tx, queued, /*force=*/false,
                                                               /*respectWindow=*/false, now);
          return err && applyUnitEnded(ctx, err) ? err : Error();
        });
    if (enqueued) return applyUnitError(ctx, enqueued);
  }

  base::JsonObject fields;
  fields["album"] = album.id;
  fields["title"] = album.canonicalName;
  fields["tracks"] = total;
  fields["matched"] = matched;
  fields["already"] = already;
  fields["status"] = accepted ? "ok" : "rejected";
  recordApplyEvent(deps.recordDiagEvent, "album_identify", std::move(fields));
  if (accepted && deps.wakeImportWorkers) deps.wakeImportWorkers();
  return Error();
}

}  // namespace orvane::server::pipeline
