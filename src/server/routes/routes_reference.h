// The reference views: what exists beyond the owner's library, with what the
// library owns marked. A person's filmography and best-known titles, titles
// similar to a title, the films of a collection's franchise, an artist's
// discography and a record label's roster. The lists come from the
// catalogue's reference cache (table reference_cache, by scope and key);
// each item the library owns is marked "inLibrary" and linked to its entity
// ("entityId"), and callers limited to some libraries get only the items
// they may see (items the library does not own stay: they are reference
// data). The franchise view falls back to the collection's own films; the
// discography, when nothing is cached for the artist, is built from the
// local MusicBrainz dataset and cached in the background, but only for a
// name that a music.artist of the catalogue carries, so requests cannot
// fill the cache with arbitrary keys.
//
// Members see the views of people and titles only when the seed is owned
// and lies in a library they may see, and of artists and labels only when a
// visible entity of that type carries the name; the owner may ask about any.
//
// Errors answer {"error": message}: 400 for a malformed seed, 403 "access
// denied", 404 "not found" (franchise), 503 "graph store unavailable"
// without a catalogue, 500 with the cause for a read, decoding or lookup
// failure. A missing dataset or a failed dataset lookup or cache write only
// leaves the answer empty or uncached.
//
// Thread safety: every handler may run on many threads at once. The
// in-flight set of cache writes is guarded by writesMu_; the writes run on
// their own threads, counted, and Stop cancels and waits for them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "base/sync.h"
#include "graph/reads/reads.h"
#include "server/access/access_policy.h"
#include "server/http/http.h"
#include "server/kernel/services.h"
#include "server/maintenance/datasets.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The scopes of the reference cache the views read.
inline constexpr std::string_view kScopePersonFilmography = "imdb.person.filmography";
inline constexpr std::string_view kScopePersonKnownFor = "imdb.person.known_for";
inline constexpr std::string_view kScopeTitleSimilar = "imdb.title.similar";
inline constexpr std::string_view kScopeCollectionFranchise = "imdb.collection.franchise";
inline constexpr std::string_view kScopeArtistDiscography = "music.artist.discography";
inline constexpr std::string_view kScopeLabelRoster = "music.label.roster";

// The limit of the reference views and the attribute browse: the first
// "limit" value when it is made of decimal digits only and not 0, at most
// 1000; anything else (absent, empty, a sign, a space, a letter) gives def.
int64_t encyclopediaLimit(const http::Request& r, int64_t def = 500);

// A title similar to a title, or a film of a franchise.
struct SimilarTitleItem {
  std::string imdbId;
  std::string title;
  int64_t year = 0;  // left out when 0
  std::string type;
  std::vector<std::string> genres;  // left out when empty
  double rating = 0;                // left out when 0
  bool inLibrary = false;
  std::string entityId;  // left out when empty

  friend bool operator==(const SimilarTitleItem&, const SimilarTitleItem&) = default;
};
void WriteJSON(base::JsonWriter& w, const SimilarTitleItem& v);
base::Error ReadJSON(const base::JsonValue& v, SimilarTitleItem& out);

// A title of a person's filmography: a similar-title item with the
// person's role (written after type, left out when empty).
struct FilmographyItem : SimilarTitleItem {
  std::string role;

  friend bool operator==(const FilmographyItem&, const FilmographyItem&) = default;
};
void WriteJSON(base::JsonWriter& w, const FilmographyItem& v);
base::Error ReadJSON(const base::JsonValue& v, FilmographyItem& out);

// A release of a discography or a roster; every member but source, title
// and inLibrary is left out when empty or 0.
struct MusicReferenceRelease {
  std::string source;  // "musicbrainz" for releases built from the dataset
  std::string url;
  int64_t discogsId = 0;
  int64_t discogsMasterId = 0;
  std::string mbid;         // release group
  std::string releaseMbid;  // the chosen release of the group
  std::string title;
  std::string artist;
  int64_t year = 0;
  std::string country;
  std::string label;
  std::string catno;
  std::vector<std::string> genres;
  std::vector<std::string> styles;
  int64_t trackCount = 0;
  std::string primaryType;
  bool inLibrary = false;
  std::string entityId;  // the owned album

  friend bool operator==(const MusicReferenceRelease&, const MusicReferenceRelease&) = default;
};
void WriteJSON(base::JsonWriter& w, const MusicReferenceRelease& v);
base::Error ReadJSON(const base::JsonValue& v, MusicReferenceRelease& out);

// The ownership keys of a release in the order they are tried:
// "discogs.release", "discogs.master", "musicbrainz.release_group",
// "musicbrainz", "musicbrainz.release" (provider, identifier), each only
// when its identifier is set.
std::vector<std::pair<std::string, std::string>> musicReferenceKeys(
    const MusicReferenceRelease& release);
// One release per title (lower-cased, trimmed), in first-seen order; a
// later owned release takes the place of an earlier one that is not.
std::vector<MusicReferenceRelease> dedupDiscographyReleases(
    std::vector<MusicReferenceRelease> releases);
// The trimmed attribute imdbId when it is "tt" and digits, else "".
std::string imdbTitleIDFromAttrs(const base::JsonObject& attrs);

class ReferenceRoutes {
 public:
  // store is borrowed and may be null (every view then answers 503);
  // access is the Server's; musicBrainz is the Server's MusicBrainz dataset
  // slot, read on every discography request (empty, or a dataset that is
  // not a MusicBrainzLookup, means no dataset). All three outlive this
  // object.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    const std::unique_ptr<DatasetStore>* musicBrainz = nullptr;
  };
  explicit ReferenceRoutes(Services s);
  // Stops first.
  ~ReferenceRoutes();
  ReferenceRoutes(const ReferenceRoutes&) = delete;
  ReferenceRoutes& operator=(const ReferenceRoutes&) = delete;

  // GET /api/people/{nconst}/filmography?limit= (default 500).
  void personFilmography(http::ResponseWriter& w, http::Request& r);
  // GET /api/people/{nconst}/known-for?limit= (default 12).
  void personKnownFor(http::ResponseWriter& w, http::Request& r);
  // GET /api/titles/{tconst}/similar?limit= (default 500).
  void titleSimilar(http::ResponseWriter& w, http::Request& r);
  // GET /api/entities/{id}/franchise-titles?limit= (behind the entity-view
  // gate): the cached franchise, else the collection's films that carry an
  // IMDb identifier, by sort name. 400 "entity is not a movie collection".
  void movieCollectionFranchiseTitles(http::ResponseWriter& w, http::Request& r);
  // GET /api/artists/{name}/discography?limit=: newest first, one release
  // per title.
  void artistDiscography(http::ResponseWriter& w, http::Request& r);
  // GET /api/labels/{name}/roster?limit=: in the cache's order.
  void labelRoster(http::ResponseWriter& w, http::Request& r);

  // Cancels the context of the cache writes, waits for running ones and
  // joins their threads; no write starts afterwards. Safe to call again.
  void Stop();
  // Test seam: waits for the cache writes under way without stopping.
  void waitForCacheWritesForTest() { writes_.Wait(); }

 private:
  // The person and similar-title views: seed pattern prefix "nm" or "tt".
  template <typename Item>
  void imdbView(http::ResponseWriter& w, http::Request& r, std::string_view pathName,
                std::string_view prefix, std::string_view badSeed, std::string_view scope,
                int64_t defaultLimit);
  // Passes for every caller with all-library access; otherwise the owned
  // entity carrying the IMDb identifier must be visible. False after
  // answering 403 or 500.
  bool requireVisibleExternalSeed(http::ResponseWriter& w, const http::Request& r,
                                  const access::AccessPolicy& policy, std::string_view id);
  // The catalogue entities of the type whose canonical or sort name is name
  // (ASCII letter case ignored).
  base::Result<std::vector<std::string>> namedEntityIDs(const base::Context& ctx,
                                                        std::string_view type,
                                                        std::string_view name);
  // Passes for every caller with all-library access; otherwise a visible
  // entity of the type must carry the name, and the ids of those that carry
  // it go to *named when given. False after answering.
  bool requireVisibleNamedSeed(http::ResponseWriter& w, const http::Request& r,
                               const access::AccessPolicy& policy, std::string_view type,
                               std::string_view name,
                               std::optional<std::vector<std::string>>* named = nullptr);
  // The cached releases of scope and key, decoded.
  base::Result<std::vector<MusicReferenceRelease>> cachedMusicReferenceItems(
      const base::Context& ctx, std::string_view scope, std::string_view key, int64_t limit);
  // Release groups of the dataset as releases (not marked); when a
  // music.artist carries the name (named, when it holds them, else looked
  // up), a copy of them goes to *toCache, for the caller to cache once it
  // has answered.
  std::vector<MusicReferenceRelease> buildArtistDiscographyFromLocalMB(
      const base::Context& ctx, const std::string& name,
      std::vector<MusicReferenceRelease>* toCache,
      const std::optional<std::vector<std::string>>& named = std::nullopt);
  // Marks the owned releases; with libraries, the marked entities whose own
  // live file or a track's lies in one of them go to *inLibraries.
  base::Error markMusicReferenceOwnership(const base::Context& ctx,
                                          std::vector<MusicReferenceRelease>& releases,
                                          const std::vector<std::string>& libraries = {},
                                          std::set<std::string>* inLibraries = nullptr);
  // Starts the background write of the releases (encoded there) unless one
  // for the name runs.
  void startDiscographyCacheWrite(const std::string& name,
                                  std::vector<MusicReferenceRelease> releases);
  // Items of callers limited to some libraries: those without an entity and
  // those whose entity the caller may see. The entities of known, when
  // given, are already known to live in an allowed library.
  template <typename Item>
  base::Result<std::vector<Item>> scopeItems(const base::Context& ctx,
                                             const access::AccessPolicy& policy,
                                             std::vector<Item> items,
                                             const std::set<std::string>* known = nullptr);
  // Film items marked with the owned entity of their IMDb identifier.
  template <typename Item>
  base::Error markIMDbOwnership(const base::Context& ctx, std::vector<Item>& items);
  template <typename Item>
  base::Result<std::vector<Item>> cachedTitleItems(const base::Context& ctx, std::string_view scope,
                                                   std::string_view key, int64_t limit);

  graph::Store* const store_;
  const access::AccessControl& access_;
  const std::unique_ptr<DatasetStore>& musicBrainz_;

  std::mutex writesMu_;
  // "music.artist.discography", a zero byte and the name, for every cache
  // write under way; guarded by writesMu_.
  std::set<std::string> refCacheWrites_;
  bool closed_ = false;  // guarded by writesMu_
  // The context of the cache writes, cancelled by Stop.
  const base::CancelableContext writeCtx_;
  base::WaitGroup writes_;
  base::OwnedThreads writeThreads_;  // the writes' threads, joined by Stop
};

}  // namespace orvane::server::routes
