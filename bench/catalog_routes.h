// What the catalogue read benchmarks share, in process and over HTTP: a
// working copy of the benchmark catalogue (catalog_gen.h), a household
// member with a grant to some of its libraries, the entities each case
// reads, and the real read handlers (entity detail, entity list, snapshot,
// artist discography) behind their real gates in a Router, as the route
// table binds them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/session.h"
#include "base/error.h"
#include "catalog_gen.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/http.h"
#include "server/import/import_queue.h"
#include "server/routes/routes_entity_detail.h"
#include "server/routes/routes_entity_list.h"
#include "server/routes/routes_genre_cards.h"
#include "server/routes/routes_hydrate.h"
#include "server/routes/routes_reference.h"
#include "server/routes/routes_scans.h"
#include "server/routes/routes_unmatched.h"
#include "server/scan/scan_hub.h"
#include "server/scan/scan_retry.h"

namespace orvane::graph {
class Store;
}

namespace orvane::bench {

// The options of the catalogue the benchmarks read: the full size unless
// ORVANE_BENCH_SCALE names another scale; the cache folder BenchCacheDir().
CatalogGenOptions CatalogReadOptions();

// Copies the cached catalogue of options (which must exist) to dir/library.db,
// replacing what is there, and answers that path. The cached file is only
// read, so later runs find it as it was.
base::Result<std::string> CopyBenchCatalog(const CatalogGenOptions& options,
                                           const std::string& dir);

// The benchmarks' household member: "Bench Member", with view and play
// grants to the Music and Films libraries but not to Series.
struct BenchMember {
  std::string userId;
  std::vector<std::string> libraryIds{};  // granted
  auth::Session session{};                // what a request of the member carries
};
// Creates the member in store (a copy: this writes).
base::Result<BenchMember> AddBenchMember(graph::Store& store);

// The entities of the read cases, from the middle of each kind.
struct CatalogSamples {
  std::string album, track, film, episode;
  CatalogLandmarks landmarks;
  int64_t albums = 0;  // music.album entities in the catalogue
};
CatalogSamples PickCatalogSamples(const CatalogGenOptions& options);

// The real handlers over store, each behind the gate the route table puts
// in front of it:
//   GET /api/entities/{id}  entity view gate, EntityDetailRoutes::getEntity
//   GET /api/entities       EntityListRoutes::listEntities
//   GET /api/music/genre-cards
//                           GenreCardRoutes::musicGenreCards
//   GET /api/hydrate        HydrateRoutes::hydrate
//   GET /api/hydrate/status HydrateRoutes::hydrateStatus
//   GET /api/scans          ScanRoutes::scanStatus (owner only; an idle scan hub)
//   GET /api/import-queue   ImportQueueRoutes::importQueueStatus (owner only)
//   GET /api/unmatched      UnmatchedRoutes::unmatchedAll (owner only)
//   GET /api/artists/{name}/discography
//                           member gate, ReferenceRoutes::artistDiscography
//                           (over the MusicBrainz dataset SetMusicBrainz gives)
// The caller's identity comes from the request context (WithConsole or
// WithSession), as the authentication middleware leaves it.
class CatalogRoutes {
 public:
  explicit CatalogRoutes(graph::Store& store);
  // Stops the snapshot builds and the discography cache writes.
  ~CatalogRoutes();
  CatalogRoutes(const CatalogRoutes&) = delete;
  CatalogRoutes& operator=(const CatalogRoutes&) = delete;

  const server::http::Router& router() const { return router_; }

  // Puts the MusicBrainz dataset into the slot the discography reads, as
  // the Server fills its own at start; only while no request runs.
  void SetMusicBrainz(std::unique_ptr<server::DatasetStore> dataset) {
    musicBrainz_ = std::move(dataset);
  }
  // Waits for the discography cache writes under way.
  void WaitForReferenceCacheWrites() { reference_.waitForCacheWritesForTest(); }

 private:
  const std::function<void()> accessChanged_;
  // Declared before reference_, which borrows it.
  std::unique_ptr<server::DatasetStore> musicBrainz_;
  server::access::AccessControl access_;
  server::access::ActiveProfiles profiles_;
  server::routes::EntityDetailRoutes detail_;
  server::routes::EntityListRoutes list_;
  server::routes::GenreCardRoutes genreCards_;
  server::routes::HydrateRoutes hydrate_;
  std::unique_ptr<server::scan::ScanClock> clock_;
  std::unique_ptr<server::scan::ScanHub> scans_;
  server::routes::ScanRoutes scanRoutes_;
  server::import::ImportQueueRoutes importQueue_;
  server::routes::UnmatchedRoutes unmatched_;
  server::routes::ReferenceRoutes reference_;
  server::http::Router router_;
};

// A working copy of the catalogue (CopyBenchCatalog into dir), open, with
// the benchmark member added and the read routes over it. Destruction
// stops the routes, closes the store and removes dir.
class CatalogCopy {
 public:
  static base::Result<std::unique_ptr<CatalogCopy>> Open(const CatalogGenOptions& options,
                                                         const std::string& dir);
  ~CatalogCopy();
  CatalogCopy(const CatalogCopy&) = delete;
  CatalogCopy& operator=(const CatalogCopy&) = delete;

  graph::Store& store() { return *store_; }
  const CatalogRoutes& routes() const { return *routes_; }
  CatalogRoutes& routes() { return *routes_; }
  const BenchMember& member() const { return member_; }
  const std::string& path() const { return path_; }

 private:
  CatalogCopy() = default;

  std::string dir_;
  std::string path_;
  std::unique_ptr<graph::Store> store_;
  BenchMember member_;
  std::unique_ptr<CatalogRoutes> routes_;
};

}  // namespace orvane::bench
