// The station list and station queue routes.
#include "server/routes/routes_stations.h"

#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/home/station_pool.h"
#include "server/home/station_table.h"
#include "server/http/reply.h"
#include "server/routes/content_flags.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

// Named after the file: the unity build compiles its neighbours with it.
constexpr std::string_view kStationsNoStore = "store unavailable";
// Taken from the pool's own constants, so a queue read straight from the catalogue has the same
// upper bound as a pooled one.
constexpr int64_t kStationTracks = static_cast<int64_t>(home::StationPool::kQueueTracks);
constexpr int64_t kStationAlbums = static_cast<int64_t>(home::StationPool::kRunAlbums);

// A request's own random engine.
std::mt19937_64 requestRandom() {
  std::random_device seed;
  // random_device yields 32 bits a call, so two draws are joined into a 64-bit seed. The engine
  // belongs to one request and needs no lock.
  return std::mt19937_64((static_cast<uint64_t>(seed()) << 32) ^ seed());
}

// The station's queue from the catalogue's own reads, for a pool not built
// yet.
base::Result<home::StationQueue> queueFromReads(const base::Context& ctx, graph::Store& store,
                                                const home::StationDef& def) {
  graph::EntityReads& reads = store.reads();
  home::StationQueue q{.name = std::string(def.name), .tracks = {}};
  // Starts as an empty success, so a station that no case handles would give an empty queue rather
  // than an error.
  base::Result<std::vector<core::Entity>> tracks = std::vector<core::Entity>{};
  switch (def.station) {
    case home::Station::kLibrary:
      tracks = reads.RandomPlayableTracks(ctx, kStationTracks);
      break;
    case home::Station::kDeepCuts:
      tracks = reads.DeepCutTracks(ctx, kStationTracks);
      break;
    case home::Station::kTimeTravel: {
      auto decade = reads.RandomLibraryDecade(ctx);
      if (!decade) return decade.error();
      // No usable decade is not an error: the queue goes back without tracks, under the station's
      // plain name.
      if (*decade <= 0) return q;
      q.name = home::TimeTravelQueueName(*decade);
      // For 1990 the bounds passed are 1990 and 2000, and the queue is named "Time Travel —
      // 1990s".
      tracks = reads.TracksFromEra(ctx, *decade, *decade + 10, kStationTracks);
      break;
    }
    case home::Station::kRandomAlbum:
      tracks = reads.RandomAlbumRun(ctx, kStationAlbums, kStationTracks);
      break;
    case home::Station::kStyle: {
      auto genre = reads.RandomTopGenre(ctx);
      if (!genre) return genre.error();
      if (genre->empty()) return q;
      q.name = home::StyleQueueName(*genre);
      tracks = reads.TracksInGenre(ctx, *genre, kStationTracks);
      break;
    }
  }
  if (!tracks) return tracks.error();
  q.tracks = std::move(*tracks);
  return q;
}

}  // namespace

// An empty result means the answer has already been written, so the caller must return at once.
// Access is asked before the store is checked, so a refused caller learns nothing about the
// store's state.
std::optional<access::AccessPolicy> StationRoutes::admit(ResponseWriter& w,
                                                         const Request& r) const {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return std::nullopt;
  if (store_ == nullptr) {
    writeErr(w, 503, kStationsNoStore);
    return std::nullopt;
  }
  return policy;
}

void StationRoutes::listStations(ResponseWriter& w, Request& r) {
  auto policy = admit(w, r);
  if (!policy) return;
  std::mt19937_64 rng = requestRandom();
  // The whole text is built in memory and sent at the end, so an error halfway through the loop
  // can still answer 500 without a partial list before it.
  base::JsonWriter j;
  j.BeginObject();
  j.Key("stations");
  j.BeginArray();
  for (const home::StationDef& def : home::kStations) {
    std::string hero;
    if (pool_ != nullptr) hero = pool_->Hero(def.id, rng).value_or("");
    if (!hero.empty() && !policy->All) {
      auto visible = access_.visibleEntity(r.ctx, &*policy, hero);
      if (!visible) {
        writeErr(w, 500, visible.error());
        return;
      }
      // The hero is dropped, not drawn again; the station itself stays listed.
      if (!*visible) hero.clear();
    }
    j.BeginObject();
    home::WriteStationMembers(j, def);
    j.MemberOmitEmpty("heroEntityId", hero);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void StationRoutes::stationQueue(ResponseWriter& w, Request& r) {
  auto policy = admit(w, r);
  if (!policy) return;
  const std::string raw = r.PathValue("id");
  const std::string id(base::TrimSpace(raw));
  // The trimmed id is looked up and also quoted in the refusal: " x " answers unknown station "x".
  const home::StationDef* def = home::FindStation(id);
  if (def == nullptr) {
    writeErr(w, 404, "unknown station " + base::Quote(id));
    return;
  }
  std::mt19937_64 rng = requestRandom();
  // Stays empty only while the pool has nothing built. A pooled queue without tracks is still an
  // answer and does not fall back to the reads.
  std::optional<home::StationQueue> queue;
  if (pool_ != nullptr) {
    auto drawn = pool_->Queue(r.ctx, def->id, rng);
    if (!drawn) {
      writeErr(w, 500, drawn.error());
      return;
    }
    queue = std::move(*drawn);
  }
  if (!queue) {
    auto read = queueFromReads(r.ctx, *store_, *def);
    if (!read) {
      writeErr(w, 500, read.error());
      return;
    }
    queue = std::move(*read);
  }
  // Narrowing comes after the draw and nothing is topped up, so a limited caller may get a shorter
  // queue, or none.
  if (!policy->All) {
    auto kept = access_.filterEntities(r.ctx, &*policy, std::move(queue->tracks));
    if (!kept) {
      writeErr(w, 500, kept.error());
      return;
    }
    queue->tracks = std::move(*kept);
  }
  // Done after the narrowing, so only tracks that will be sent are looked up.
  decorateEntitiesAudio(r.ctx, store_, queue->tracks);
  base::JsonWriter j;
  j.BeginObject();
  j.Member("station", *def);
  j.Member("name", queue->name);
  j.Member("kind", def->kind);
  j.MemberArray("tracks", queue->tracks);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::routes
