// The catalogue read benchmarks' shared setup.
#include "catalog_routes.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/context.h"
#include "core/household.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;

// Turns a member function into a Handler. The object is captured by reference, so it must outlive
// the router holding the handler; in CatalogRoutes both are members of the same object.
template <typename Family>
server::http::Handler on(Family& family,
                   void (Family::*method)(server::http::ResponseWriter&, server::http::Request&)) {
  return
      [&family, method](server::http::ResponseWriter& w, server::http::Request& r) { (family.*method)(w, r); };
}

}  // namespace

// An unset or empty variable keeps the default scale. Text that atof cannot read becomes 0 and is
// passed on unchanged.
CatalogGenOptions CatalogReadOptions() {
  CatalogGenOptions options;
  if (const char* env = std::getenv("ORVANE_BENCH_SCALE"); env != nullptr && *env != '\0') {
    options.scale = std::atof(env);
  }
  return options;
}

// Never generates a catalogue: a missing source is an error for the caller to report. A target
// directory that already exists is accepted.
base::Result<std::string> CopyBenchCatalog(const CatalogGenOptions& options,
                                           const std::string& dir) {
  const std::string source = BenchCatalogPath(options);
  std::error_code ec;
  if (!fs::exists(source, ec)) return base::errorf("no cached catalogue at {}", source);
  fs::create_directories(dir, ec);
  if (ec) return base::errorf("create {}: {}", dir, ec.message());
  return CopyCachedCatalog(source, (fs::path(dir) / "library.db").string());
}

// Writes a user and its grants into the store, so it belongs on a working copy, not on the cached
// file. With libraries of modes music, movies and tv, the member gets view and play on the first
// two and nothing on the third, which gives member requests something to be filtered from.
base::Result<BenchMember> AddBenchMember(graph::Store& store) {
  const base::Context ctx = base::Context::Background();
  auto libs = store.libraries().ListLibraries(ctx);
  if (!libs) return libs.error();
  auto user = store.household().CreateUser(
      ctx, core::User{.displayName = "Bench Member", .role = "member"});
  if (!user) return user.error();
  BenchMember member{.userId = user->id};
  std::vector<core::LibraryGrant> grants;
  for (const core::Library& lib : *libs) {
    if (lib.modeId != "music" && lib.modeId != "movies") continue;
    grants.push_back(core::LibraryGrant{
        .userId = user->id, .libraryId = lib.id, .canView = true, .canPlay = true});
    member.libraryIds.push_back(lib.id);
  }
  if (auto granted = store.household().ReplaceLibraryGrants(ctx, user->id, std::move(grants));
      !granted) {
    return granted.error();
  }
  // The session is filled in memory and not saved through the store; callers attach it to a
  // request directly.
  member.session.id = "bench-member-session";
  member.session.userId = user->id;
  return member;
}

// Takes the middle entity of each type by integer division, so 1,001 albums give index 500. No
// database is read: the ids follow from the options, which must be the ones the served copy was
// made with.
CatalogSamples PickCatalogSamples(const CatalogGenOptions& options) {
  const CatalogShape shape = BenchCatalogShape(options);
  return CatalogSamples{
      .album = BenchEntityID(options, "music.album", shape.albums / 2),
      .track = BenchEntityID(options, "music.track", shape.tracks / 2),
      .film = BenchEntityID(options, "movies.movie", shape.films / 2),
      .episode = BenchEntityID(options, "tv.episode", shape.episodes / 2),
      .landmarks = BenchCatalogLandmarks(options),
      .albums = shape.albums,
  };
}

// The families keep pointers to store, access_, profiles_ and clock_, so the store must outlive
// this object and those members must be declared before their users. Starting a scan returns an
// error, and diagnostic events are dropped. Some handlers are wrapped in an access_ gate when
// registered; the list, genre-card and hydrate families are registered bare and receive access_
// through their dependencies.
CatalogRoutes::CatalogRoutes(graph::Store& store)
    : accessChanged_([] {}),
      access_(&store, accessChanged_),
      profiles_(&store),
      detail_({.store = &store, .access = &access_, .profiles = &profiles_, .now = {}}),
      list_({.store = &store,
             .access = &access_,
             .active = &profiles_,
             .now = [] { return base::Time::Now(); }}),
      genreCards_({.store = &store, .access = &access_, .now = {}}),
      hydrate_({.store = &store, .access = &access_}),
      clock_(server::scan::NewSystemScanClock()),
      scans_(std::make_unique<server::scan::ScanHub>()),
      scanRoutes_(
          {.store = &store,
           .scans = &scans_,
           .start = [](const std::string&, const std::string&,
                       const std::string&) { return base::errorf("the benchmark starts no scan"); },
           .work = std::make_shared<server::scan::UnavailableReEnrichmentWork>(),
           .recordDiagEvent = [](std::string_view, bool, base::JsonObject) {}}),
      importQueue_({.store = &store, .clock = clock_.get()}),
      unmatched_(
          {.store = &store, .recordDiagEvent = [](std::string_view, bool, base::JsonObject) {}}),
      reference_({.store = &store, .access = &access_, .musicBrainz = &musicBrainz_}) {
  (void)router_.Handle("GET /api/entities/{id}",
                       access_.gateEntityView(on(detail_, &server::routes::EntityDetailRoutes::getEntity)));
  (void)router_.Handle("GET /api/entities", on(list_, &server::routes::EntityListRoutes::listEntities));
  (void)router_.Handle("GET /api/music/genre-cards",
                       on(genreCards_, &server::routes::GenreCardRoutes::musicGenreCards));
  (void)router_.Handle("GET /api/hydrate", on(hydrate_, &server::routes::HydrateRoutes::hydrate));
  (void)router_.Handle("GET /api/hydrate/status",
                       on(hydrate_, &server::routes::HydrateRoutes::hydrateStatus));
  (void)router_.Handle("GET /api/scans",
                       access_.ownerOnly(on(scanRoutes_, &server::routes::ScanRoutes::scanStatus)));
  (void)router_.Handle(
      "GET /api/import-queue",
      access_.ownerOnly(on(importQueue_, &server::import::ImportQueueRoutes::importQueueStatus)));
  (void)router_.Handle("GET /api/unmatched",
                       access_.ownerOnly(on(unmatched_, &server::routes::UnmatchedRoutes::unmatchedAll)));
  (void)router_.Handle(
      "GET /api/artists/{name}/discography",
      access_.gateMember(on(reference_, &server::routes::ReferenceRoutes::artistDiscography)));
}

// Stops both families in the destructor body, while all the members they point to still exist.
CatalogRoutes::~CatalogRoutes() {
  hydrate_.Stop();
  reference_.Stop();
}

base::Result<std::unique_ptr<CatalogCopy>> CatalogCopy::Open(const CatalogGenOptions& options,
                                                             const std::string& dir) {
  auto copied = CopyBenchCatalog(options, dir);
  if (!copied) return copied.error();
  std::unique_ptr<CatalogCopy> c(new CatalogCopy());
  // Set before anything else can fail: on an early return below, c is destroyed and its destructor
  // removes this directory.
  c->dir_ = dir;
  c->path_ = *copied;
  auto opened = graph::Store::Open(c->path_);
  if (!opened) return base::errorf("open {}: {}", c->path_, opened.error().message());
  c->store_ = std::move(*opened);
  auto member = AddBenchMember(*c->store_);
  if (!member) return member.error();
  c->member_ = std::move(*member);
  c->store_->WarmReaders();
  // Built last, because the routes hold a reference to the opened store.
  c->routes_ = std::make_unique<CatalogRoutes>(*c->store_);
  return c;
}

// The order is the reverse of Open: routes first, as they use the store, then the store, then its
// files. The store may be null if Open failed early. The whole directory is deleted, so it must
// not hold anything else worth keeping. The error_code form keeps a failed removal from throwing
// out of a destructor.
CatalogCopy::~CatalogCopy() {
  routes_.reset();
  if (store_) (void)store_->Close();
  store_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace orvane::bench
