// The answer-time content flags, play counts and audio features.
#include "server/routes/content_flags.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "graph/browse/browse_index.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"

namespace orvane::server::routes {

namespace {

// These names are the keys clients read in the answer's attrs. The catalogue may already hold a
// value under playCount, which setAudio replaces only when it has a positive count.
constexpr std::string_view kHasLibraryContent = "hasLibraryContent";
constexpr std::string_view kLibraryTrackCount = "libraryTrackCount";
constexpr std::string_view kPlayCount = "playCount";
constexpr std::string_view kAudioFeatures = "audioFeatures";

// The store's readers key their answers by the trimmed identifier.
std::string key(const core::Entity& e) { return std::string(base::TrimSpace(e.id)); }

// Entities without an id are skipped, so the result can be shorter than the input. Answers
// therefore have to be looked up by key(), not by position.
std::vector<std::string> entityIDs(const std::vector<core::Entity>& entities) {
  std::vector<std::string> ids;
  ids.reserve(entities.size());
  for (const auto& e : entities) {
    if (!e.id.empty()) ids.push_back(e.id);
  }
  return ids;
}

// Sets both attributes in any case: a count of 0 is written as false and 0, not left out.
void setContent(core::Entity& e, int64_t count) {
  e.attrs[kHasLibraryContent] = count > 0;
  e.attrs[kLibraryTrackCount] = count;
}

void setAudio(core::Entity& e, const std::map<std::string, int64_t>& plays,
              const std::map<std::string, base::JsonObject>& features) {
  const std::string id = key(e);
  // A missing or zero count writes nothing, so a stored playCount of 7 stays 7 when no play was
  // read.
  if (auto it = plays.find(id); it != plays.end() && it->second > 0) {
    e.attrs[kPlayCount] = it->second;
  }
  if (auto it = features.find(id); it != features.end() && !it->second.empty()) {
    e.attrs[kAudioFeatures] = it->second;
  }
}

// Play counts and audio features of ids; a failed read gives no figures.
struct AudioFigures {
  std::map<std::string, int64_t> plays;
  std::map<std::string, base::JsonObject> features;
};

// The two reads are independent: when the first fails the second is still made. A failed read
// leaves its map empty, which setAudio treats like an entity without figures.
AudioFigures readAudioFigures(const base::Context& ctx, graph::Store& store,
                              const std::vector<std::string>& ids) {
  AudioFigures out;
  if (auto plays = store.browse().EntityPlayCounts(ctx, ids)) out.plays = std::move(*plays);
  if (auto features = store.reads().AudioFeatureAttrs(ctx, ids)) {
    out.features = std::move(*features);
  }
  return out;
}

constexpr std::string_view kDurationSec = "durationSec";
constexpr std::string_view kTrackType = "music.track";

// Accepts both spellings of the attribute. Its presence is what counts, whatever the value, so a
// stored 0 also keeps the probed length out.
bool hasDuration(const core::Entity& e) {
  return e.attrs.contains(kDurationSec) || e.attrs.contains("duration_sec");
}

// A track without a stored length takes its files' probed one, so that an
// album's answer carries the lengths its track list and header show. A
// failed read leaves the tracks as they are.
void setProbedTrackDurations(const base::Context& ctx, graph::Store& store,
                             graph::EntityDetail& detail) {
  // Points into the detail itself. The pointers stay valid because neither list is resized before
  // the lengths are written through them.
  std::vector<core::Entity*> tracks;
  if (detail.entity.type == kTrackType && !hasDuration(detail.entity)) tracks.push_back(&detail.entity);
  for (auto* list : {&detail.outgoing, &detail.incoming}) {
    for (auto& e : *list) {
      if (e.type == kTrackType && !hasDuration(e)) tracks.push_back(&e);
    }
  }
  // Spares the read for a detail in which no track lacks a length.
  if (tracks.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(tracks.size());
  for (const auto* e : tracks) ids.push_back(e->id);
  auto durations = store.reads().ProbedDurationsSec(ctx, ids);
  if (!durations) return;
  for (auto* e : tracks) {
    // A track the answer does not name stays without a length, rather than getting 0.
    if (auto it = durations->find(key(*e)); it != durations->end()) e->attrs[kDurationSec] = it->second;
  }
}

}  // namespace

void decorateEntityContent(const base::Context& ctx, graph::Store* store, core::Entity& entity) {
  if (store == nullptr) return;
  auto count = store->browse().EntityLibraryTrackCount(ctx, entity.id, entity.type);
  // Returns before the audio reads, so an entity without a count costs one read.
  if (!count) return;
  setContent(entity, *count);
  const AudioFigures figures = readAudioFigures(ctx, *store, {entity.id});
  setAudio(entity, figures.plays, figures.features);
}

// Looks the count up under the lock, counts without it, and stores the result under the lock
// again. A slow count thus does not hold up requests for other entities.
base::Result<int64_t> EntityContentCounts::count(const base::Context& ctx, graph::Store& store,
                                                  const core::Entity& entity) {
  // The NUL keeps type and id apart: without it "ab" with "c" and "a" with "bc" would share a key.
  // The type belongs in the key because the count depends on it.
  const std::string k = entity.type + '\0' + entity.id;
  // Read before counting, so that a write during the count leaves it stale.
  auto revision = store.browse().ContentRevision(ctx);
  if (!revision) return store.browse().EntityLibraryTrackCount(ctx, entity.id, entity.type);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Compares for difference, not order. The initial -1 makes the first request with another
    // revision adopt that one.
    if (revision_ != *revision) {
      kept_.clear();
      revision_ = *revision;
    }
    auto it = kept_.find(k);
    if (it != kept_.end()) return it->second;
  }
  auto counted = store.browse().EntityLibraryTrackCount(ctx, entity.id, entity.type);
  if (!counted) return counted;
  std::lock_guard<std::mutex> lock(mu_);
  // Another request may have moved revision_ on meanwhile: a count begun at 7 is not kept once
  // revision_ is 8, though its caller still gets it. If a write came during the count but no
  // request has noticed, the entry goes in under 7 and is cleared when the next request reads 8.
  if (revision_ == *revision) {
    // Empties the whole map instead of choosing an entry to drop; the new count is then the first
    // one kept.
    if (kept_.size() >= kMaxEntities) kept_.clear();
    kept_[k] = *counted;
  }
  return counted;
}

void decorateEntityDetailContent(const base::Context& ctx, graph::Store* store,
                                 graph::EntityDetail& detail, EntityContentCounts* counts) {
  if (store == nullptr) return;
  core::Entity& entity = detail.entity;
  // Unlike in decorateEntityContent, a failed count does not end the call: the neighbours still
  // get their audio figures.
  auto count = counts != nullptr
                   ? counts->count(ctx, *store, entity)
                   : store->browse().EntityLibraryTrackCount(ctx, entity.id, entity.type);
  std::vector<std::string> ids;
  // Without a count the entity is left out of the reads, as its figures would not be used.
  if (count) ids.push_back(entity.id);
  for (const auto* list : {&detail.outgoing, &detail.incoming}) {
    for (const auto& e : *list) {
      if (!e.id.empty()) ids.push_back(e.id);
    }
  }
  if (ids.empty()) return;
  const AudioFigures figures = readAudioFigures(ctx, *store, ids);
  if (count) {
    setContent(entity, *count);
    setAudio(entity, figures.plays, figures.features);
  }
  for (auto* list : {&detail.outgoing, &detail.incoming}) {
    // Neighbours get no content flags, since no count was read for them.
    for (auto& e : *list) setAudio(e, figures.plays, figures.features);
  }
  setProbedTrackDurations(ctx, *store, detail);
}

void decorateEntitiesContent(const base::Context& ctx, graph::Store* store,
                             std::vector<core::Entity>& entities) {
  if (store == nullptr || entities.empty()) return;
  const std::vector<std::string> ids = entityIDs(entities);
  auto counts = store->browse().LibraryTrackCounts(ctx, ids);
  // Comes before the first change to the list, so it is left either untouched or with flags on
  // every entity.
  if (!counts) return;
  const AudioFigures figures = readAudioFigures(ctx, *store, ids);
  for (auto& e : entities) {
    auto it = counts->find(key(e));
    // An id the answer does not name counts as 0. That includes an entity with an empty id, which
    // was not asked about at all.
    setContent(e, it == counts->end() ? 0 : it->second);
    setAudio(e, figures.plays, figures.features);
  }
}

void decorateEntitiesAudio(const base::Context& ctx, graph::Store* store,
                           std::vector<core::Entity>& entities) {
  if (store == nullptr || entities.empty()) return;
  const AudioFigures figures = readAudioFigures(ctx, *store, entityIDs(entities));
  for (auto& e : entities) setAudio(e, figures.plays, figures.features);
}

}  // namespace orvane::server::routes
