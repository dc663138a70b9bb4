// The reference views over the reference cache (settings facet), the
// ownership lookups by outside identifier (browse facet), the entity reads
// and, for discographies, the MusicBrainz dataset.
#include "server/routes/routes_reference.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "graph/browse/browse_index.h"
#include "graph/catalog/catalog.h"
#include "graph/reads/entity_reads.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using access::AccessPolicy;
using access::libraryScopeOf;
using http::Request;
using http::ResponseWriter;
using maintenance::MusicBrainzLookup;
using maintenance::MusicBrainzReleaseGroup;

namespace {

// Ceiling for a requested limit. encyclopediaLimit clamps the parsed number to it, while a
// caller's default is returned as given.
constexpr int64_t kMaxReferenceLimit = 1000;
// Has no trailing slash, because the path appended to it starts with one.
constexpr std::string_view kMusicBrainzSite = "https://musicbrainz.org";
constexpr std::string_view kStoreUnavailable = "graph store unavailable";

// Returns true after it has written the 503, so a caller must return at once and must not
// dereference the store. The handlers call it after checking the seed, so a malformed seed answers
// 400 even without a store.
bool storeMissing(ResponseWriter& w, const graph::Store* store) {
  if (store != nullptr) return false;
  writeErr(w, 503, kStoreUnavailable);
  return true;
}

// prefix followed by one or more decimal digits, nothing else.
bool prefixedDigits(std::string_view id, std::string_view prefix) {
  // The size check is needed because all_of over an empty range is true: without it "tt" alone
  // would pass. "tt0111161" passes, while "tt12a" and "TT12" fail, as the prefix match respects
  // case.
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The attribute year as the franchise fallback reads it: an integer, or a
// floating-point number cut to one; otherwise 0.
int64_t attrYear(const base::JsonObject& attrs) {
  auto it = attrs.find("year");
  if (it == attrs.end()) return 0;
  const base::JsonValue& v = it->value();
  if (v.is_int64()) return v.get_int64();
  // An unsigned value above INT64_MAX cannot be held in the result and gives 0, which the items
  // treat as no year.
  if (v.is_uint64()) return v.get_uint64() <= INT64_MAX ? static_cast<int64_t>(v.get_uint64()) : 0;
  if (v.is_double()) {
    // Truncation goes toward zero, so 1999.7 becomes 1999. The bounds lie just inside the int64_t
    // range, about 9.22e18 either way, because casting a double outside that range is undefined.
    // NaN fails both comparisons and gives 0.
    const double d = std::trunc(v.get_double());
    return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

// A missing attribute and one that is not a string both give "", so callers have a single case to
// test. The text comes back untrimmed.
std::string attrText(const base::JsonObject& attrs, std::string_view key) {
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->value().is_string()) return "";
  const auto& s = it->value().get_string();
  return std::string(s.data(), s.size());
}

// Shared success answer of the views: status 200 and an object whose one member is "items". The
// body is built in full before anything is sent.
template <typename Item>
void writeItems(ResponseWriter& w, const std::vector<Item>& items) {
  base::JsonWriter jw;
  jw.BeginObject();
  jw.MemberArray("items", items);
  jw.EndObject();
  writeJSONText(w, 200, jw.str());
}

// Decodes each cached payload; the first that is not an item fails all.
template <typename Item>
base::Result<std::vector<Item>> decodePayloads(const std::vector<std::string>& payloads) {
  std::vector<Item> out;
  out.reserve(payloads.size());
  for (const std::string& payload : payloads) {
    // A fresh item for each payload, so that no value of the previous one can remain in a member
    // the next payload does not set.
    Item item;
    if (base::Error err = base::FromJSON(payload, item)) {
      // One undecodable row discards the items decoded before it, and the handlers turn the error
      // into a 500 rather than answer with a partial list.
      return base::wrap(err, "reference cache");
    }
    out.push_back(std::move(item));
  }
  return out;
}

base::Error notAnObject() { return base::Error::New("json: reference item is not an object"); }

}  // namespace

// Parses by hand so that signs, spaces and letters fall back to def instead of being partly
// accepted: "12a" gives def, "0012" gives 12 and "000" gives def.
int64_t encyclopediaLimit(const Request& r, int64_t def) {
  const std::string text = r.QueryValue("limit");
  if (text.empty()) return def;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return def;
    // Capping after each digit keeps n small, so a digit string of any length cannot overflow. For
    // "99999" n runs 9, 99, 999, 1001, 1001, and the final min returns 1000. The loop still goes
    // on to the end, so a late letter is noticed.
    n = std::min<int64_t>(n * 10 + (c - '0'), kMaxReferenceLimit + 1);
  }
  if (n <= 0) return def;
  return std::min(n, kMaxReferenceLimit);
}

// --- items ---

namespace {

// The members of a title item; role (of filmography items only) follows
// type.
void writeTitleItem(base::JsonWriter& w, const SimilarTitleItem& v, std::string_view role) {
  w.BeginObject();
  w.Member("imdbId", v.imdbId);
  w.Member("title", v.title);
  w.MemberOmitEmpty("year", v.year);
  w.Member("type", v.type);
  w.MemberOmitEmpty("role", role);
  w.MemberOmitEmpty("genres", v.genres);
  w.MemberOmitEmpty("rating", v.rating);
  w.Member("inLibrary", v.inLibrary);
  w.MemberOmitEmpty("entityId", v.entityId);
  w.EndObject();
}

// role is null for items that have none, and the member is then not read. The first failing member
// ends the chain through the err checks, so on an error out may be partly filled and should be
// dropped.
base::Error readTitleItem(const base::JsonValue& v, SimilarTitleItem& out, std::string* role) {
  const base::JsonObject* obj = v.if_object();
  if (obj == nullptr) return notAnObject();
  base::Error err = base::ReadMember(*obj, "imdbId", out.imdbId);
  if (!err) err = base::ReadMember(*obj, "title", out.title);
  if (!err) err = base::ReadMember(*obj, "year", out.year);
  if (!err) err = base::ReadMember(*obj, "type", out.type);
  if (!err && role != nullptr) err = base::ReadMember(*obj, "role", *role);
  if (!err) err = base::ReadMember(*obj, "genres", out.genres);
  if (!err) err = base::ReadMember(*obj, "rating", out.rating);
  if (!err) err = base::ReadMember(*obj, "inLibrary", out.inLibrary);
  if (!err) err = base::ReadMember(*obj, "entityId", out.entityId);
  return err;
}

}  // namespace

// The empty role is what keeps the member out of similar titles, since it is written through
// MemberOmitEmpty.
void WriteJSON(base::JsonWriter& w, const SimilarTitleItem& v) { writeTitleItem(w, v, ""); }

base::Error ReadJSON(const base::JsonValue& v, SimilarTitleItem& out) {
  return readTitleItem(v, out, nullptr);
}

void WriteJSON(base::JsonWriter& w, const FilmographyItem& v) { writeTitleItem(w, v, v.role); }

// The item is passed as its SimilarTitleItem base, so the shared members are filled by the same
// code, and the role goes through the pointer.
base::Error ReadJSON(const base::JsonValue& v, FilmographyItem& out) {
  return readTitleItem(v, out, &out.role);
}

void WriteJSON(base::JsonWriter& w, const MusicReferenceRelease& v) {
  w.BeginObject();
  w.Member("source", v.source);
  w.MemberOmitEmpty("url", v.url);
  w.MemberOmitEmpty("discogsId", v.discogsId);
  w.MemberOmitEmpty("discogsMasterId", v.discogsMasterId);
  w.MemberOmitEmpty("mbid", v.mbid);
  w.MemberOmitEmpty("releaseMbid", v.releaseMbid);
  w.Member("title", v.title);
  w.MemberOmitEmpty("artist", v.artist);
  w.MemberOmitEmpty("year", v.year);
  w.MemberOmitEmpty("country", v.country);
  w.MemberOmitEmpty("label", v.label);
  w.MemberOmitEmpty("catno", v.catno);
  w.MemberOmitEmpty("genres", v.genres);
  w.MemberOmitEmpty("styles", v.styles);
  w.MemberOmitEmpty("trackCount", v.trackCount);
  w.MemberOmitEmpty("primaryType", v.primaryType);
  w.Member("inLibrary", v.inLibrary);
  w.MemberOmitEmpty("entityId", v.entityId);
  w.EndObject();
}

// Reads back the member names that WriteJSON above writes. Discography payloads are encoded by the
// cache write and decoded here on a later request, so a member renamed on one side must be renamed
// on the other, and rows already cached keep the old name.
base::Error ReadJSON(const base::JsonValue& v, MusicReferenceRelease& out) {
  const base::JsonObject* obj = v.if_object();
  if (obj == nullptr) return notAnObject();
  base::Error err = base::ReadMember(*obj, "source", out.source);
  if (!err) err = base::ReadMember(*obj, "url", out.url);
  if (!err) err = base::ReadMember(*obj, "discogsId", out.discogsId);
  if (!err) err = base::ReadMember(*obj, "discogsMasterId", out.discogsMasterId);
  if (!err) err = base::ReadMember(*obj, "mbid", out.mbid);
  if (!err) err = base::ReadMember(*obj, "releaseMbid", out.releaseMbid);
  if (!err) err = base::ReadMember(*obj, "title", out.title);
  if (!err) err = base::ReadMember(*obj, "artist", out.artist);
  if (!err) err = base::ReadMember(*obj, "year", out.year);
  if (!err) err = base::ReadMember(*obj, "country", out.country);
  if (!err) err = base::ReadMember(*obj, "label", out.label);
  if (!err) err = base::ReadMember(*obj, "catno", out.catno);
  if (!err) err = base::ReadMember(*obj, "genres", out.genres);
  if (!err) err = base::ReadMember(*obj, "styles", out.styles);
  if (!err) err = base::ReadMember(*obj, "trackCount", out.trackCount);
  if (!err) err = base::ReadMember(*obj, "primaryType", out.primaryType);
  if (!err) err = base::ReadMember(*obj, "inLibrary", out.inLibrary);
  if (!err) err = base::ReadMember(*obj, "entityId", out.entityId);
  return err;
}

// The order is a priority: markMusicReferenceOwnership stops at the first key that is owned. With
// discogsId 5, no master and mbid "a" the result is (discogs.release, 5),
// (musicbrainz.release_group, a), (musicbrainz, a).
std::vector<std::pair<std::string, std::string>> musicReferenceKeys(
    const MusicReferenceRelease& release) {
  std::vector<std::pair<std::string, std::string>> keys;
  if (release.discogsId > 0)
    keys.emplace_back("discogs.release", std::to_string(release.discogsId));
  if (release.discogsMasterId > 0) {
    keys.emplace_back("discogs.master", std::to_string(release.discogsMasterId));
  }
  if (!release.mbid.empty()) {
    // The same identifier is tried under two provider names, the more specific one first, so an
    // album recorded under either is found.
    keys.emplace_back("musicbrainz.release_group", release.mbid);
    keys.emplace_back("musicbrainz", release.mbid);
  }
  if (!release.releaseMbid.empty()) keys.emplace_back("musicbrainz.release", release.releaseMbid);
  return keys;
}

// Ownership must be marked beforehand, since inLibrary decides which duplicate survives. For
// "Blue" not owned, "Red", then " blue" owned, the result is the owned " blue" in first place and
// "Red" second. Between two owned releases the earlier stays. Releases whose titles are blank
// share the empty key and collapse into one.
std::vector<MusicReferenceRelease> dedupDiscographyReleases(
    std::vector<MusicReferenceRelease> releases) {
  std::vector<MusicReferenceRelease> out;
  std::map<std::string, size_t, std::less<>> placeOf;
  for (MusicReferenceRelease& release : releases) {
    std::string key = base::ToLowerSimple(base::TrimSpace(release.title));
    auto it = placeOf.find(key);
    if (it == placeOf.end()) {
      // out.size() is taken before the push_back, so it is the index the release is about to get.
      // Indexes stay valid when the vector grows, which pointers to its elements would not.
      placeOf.emplace(std::move(key), out.size());
      out.push_back(std::move(release));
    } else if (release.inLibrary && !out[it->second].inLibrary) {
      out[it->second] = std::move(release);
    }
  }
  return out;
}

std::string imdbTitleIDFromAttrs(const base::JsonObject& attrs) {
  const std::string text = attrText(attrs, "imdbId");
  // id is a view into text, so the attribute's copy has to stay in a named variable until the
  // result is built.
  std::string_view id = base::TrimSpace(text);
  return prefixedDigits(id, "tt") ? std::string(id) : std::string();
}

// --- the routes ---

ReferenceRoutes::ReferenceRoutes(Services s)
    : store_(s.store),
      access_(*s.access),
      musicBrainz_(*s.musicBrainz),
      writeCtx_(base::WithCancel(base::Context::Background())) {}

ReferenceRoutes::~ReferenceRoutes() { Stop(); }

void ReferenceRoutes::Stop() {
  {
    // Closing and cancelling happen under the lock that startDiscographyCacheWrite holds while it
    // checks closed_ and counts itself. A write is therefore either counted before the wait below
    // or not started at all. The lock has to be released before waiting, because a finishing write
    // takes it to remove its key.
    std::lock_guard<std::mutex> lock(writesMu_);
    closed_ = true;
    writeCtx_.cancel();
  }
  writes_.Wait();
  writeThreads_.JoinAll();
}

// Keeps the order of the items. Entity ids are gathered first so that the policy is asked once for
// the whole list. With entity ids "", "a" (in known) and "b", only "b" is asked about.
template <typename Item>
base::Result<std::vector<Item>> ReferenceRoutes::scopeItems(const base::Context& ctx,
                                                            const AccessPolicy& policy,
                                                            std::vector<Item> items,
                                                            const std::set<std::string>* known) {
  if (policy.All) return items;
  const auto isKnown = [known](const std::string& id) {
    return known != nullptr && known->contains(id);
  };
  std::vector<std::string> ids;
  for (const Item& item : items) {
    if (!item.entityId.empty() && !isKnown(item.entityId)) ids.push_back(item.entityId);
  }
  // Nothing is left to decide: the items have no entity or are already known to be allowed, so the
  // policy lookup is skipped.
  if (ids.empty()) return items;
  auto keep = access_.policyKeepSet(ctx, &policy, ids);
  if (!keep) return keep.error();
  std::vector<Item> out;
  for (Item& item : items) {
    // The order of the tests matters: keep is consulted just for ids that were part of the lookup
    // above.
    if (item.entityId.empty() || isKnown(item.entityId) || (*keep)(item.entityId)) {
      out.push_back(std::move(item));
    }
  }
  return out;
}

// Looks up the whole list with one query, then marks in place, so order and length do not change.
// Scoping relies on this step having run, as it decides by entityId.
template <typename Item>
base::Error ReferenceRoutes::markIMDbOwnership(const base::Context& ctx, std::vector<Item>& items) {
  if (items.empty()) return base::Error();
  std::vector<std::string> ids;
  for (const Item& item : items) ids.push_back(item.imdbId);
  auto owned = store_->browse().OwnedEntityIDsByExternalIDs(ctx, "imdb", ids);
  if (!owned) return owned.error();
  for (Item& item : items) {
    // The result is searched by the trimmed identifier, although the ids were handed over as they
    // were cached, so spaces around a cached identifier do not hide a match.
    auto it = owned->find(std::string(base::TrimSpace(item.imdbId)));
    if (it == owned->end()) continue;
    item.inLibrary = true;
    item.entityId = it->second;
  }
  return base::Error();
}

// Reads, decodes and marks in that order. The limit goes to the cache read, and callers scope
// afterwards, so a caller limited to some libraries may receive fewer items than the limit even
// when more are cached.
template <typename Item>
base::Result<std::vector<Item>> ReferenceRoutes::cachedTitleItems(const base::Context& ctx,
                                                                  std::string_view scope,
                                                                  std::string_view key,
                                                                  int64_t limit) {
  auto payloads = store_->settings().ReferenceCacheItems(ctx, scope, key, limit);
  if (!payloads) return payloads.error();
  auto items = decodePayloads<Item>(*payloads);
  if (!items) return items.error();
  if (base::Error err = markIMDbOwnership(ctx, *items)) return err;
  return items;
}

bool ReferenceRoutes::requireVisibleExternalSeed(ResponseWriter& w, const Request& r,
                                                 const AccessPolicy& policy, std::string_view id) {
  if (policy.All) return true;
  // A single identifier is asked for, so a non-empty result holds its owner in the first entry,
  // which is what is used below. id must already be trimmed and checked.
  auto owned = store_->browse().OwnedEntityIDsByExternalIDs(r.ctx, "imdb", {std::string(id)});
  if (!owned) {
    writeErr(w, 500, owned.error());
    return false;
  }
  // A title or person nobody owns gets the same 403 as one that is owned but hidden, so the answer
  // does not tell the two apart.
  if (owned->empty()) {
    writeErr(w, 403, "access denied");
    return false;
  }
  auto visible = access_.visibleEntity(r.ctx, &policy, owned->begin()->second);
  if (!visible) {
    writeErr(w, 500, visible.error());
    return false;
  }
  if (!*visible) {
    writeErr(w, 403, "access denied");
    return false;
  }
  return true;
}

// The steps run from cheap to costly and stop at the first that answers: policy, seed format,
// store, visibility of the seed, cache read, scoping. The seed must be proven visible before its
// cached list is read, since unowned items pass scopeItems and would otherwise reach a caller with
// no right to the seed.
template <typename Item>
void ReferenceRoutes::imdbView(ResponseWriter& w, Request& r, std::string_view pathName,
                               std::string_view prefix, std::string_view badSeed,
                               std::string_view scope, int64_t defaultLimit) {
  auto policy = access_.requirePolicy(w, r);
  // requirePolicy is given the writer and answers the refusal itself, so nothing is written here.
  if (!policy) return;
  const std::string raw = r.PathValue(pathName);
  const std::string id(base::TrimSpace(raw));
  if (!prefixedDigits(id, prefix)) {
    writeErr(w, 400, badSeed);
    return;
  }
  if (storeMissing(w, store_)) return;
  if (!requireVisibleExternalSeed(w, r, *policy, id)) return;
  const int64_t limit = encyclopediaLimit(r, defaultLimit);
  auto items = cachedTitleItems<Item>(r.ctx, scope, id, limit);
  if (!items) {
    writeErr(w, 500, items.error());
    return;
  }
  auto scoped = scopeItems(r.ctx, *policy, std::move(*items));
  if (!scoped) {
    writeErr(w, 500, scoped.error());
    return;
  }
  writeItems(w, *scoped);
}

void ReferenceRoutes::personFilmography(ResponseWriter& w, Request& r) {
  imdbView<FilmographyItem>(w, r, "nconst", "nm", "invalid imdb person id", kScopePersonFilmography,
                            500);
}

// Differs from the filmography in the cache scope and the smaller default; an explicit limit can
// still raise it to the common ceiling.
void ReferenceRoutes::personKnownFor(ResponseWriter& w, Request& r) {
  imdbView<FilmographyItem>(w, r, "nconst", "nm", "invalid imdb person id", kScopePersonKnownFor,
                            12);
}

void ReferenceRoutes::titleSimilar(ResponseWriter& w, Request& r) {
  imdbView<SimilarTitleItem>(w, r, "tconst", "tt", "invalid imdb title id", kScopeTitleSimilar,
                             500);
}

void ReferenceRoutes::movieCollectionFranchiseTitles(ResponseWriter& w, Request& r) {
  const std::string raw = r.PathValue("id");
  const std::string id(base::TrimSpace(raw));
  if (id.empty()) {
    writeErr(w, 400, "missing entity id");
    return;
  }
  if (storeMissing(w, store_)) return;
  auto entity = store_->reads().Entity(r.ctx, id);
  if (!entity) {
    writeErr(w, 500, entity.error());
    return;
  }
  // The read has two layers: a failed read was handled above, and here a successful read found no
  // entity.
  if (!*entity) {
    writeErr(w, 404, "not found");
    return;
  }
  if ((*entity)->type != "movies.collection") {
    writeErr(w, 400, "entity is not a movie collection");
    return;
  }
  auto films = store_->reads().Related(r.ctx, id, "movies.in_collection", false);
  if (!films) {
    writeErr(w, 500, films.error());
    return;
  }
  const int64_t limit = encyclopediaLimit(r);
  auto cached = cachedTitleItems<SimilarTitleItem>(r.ctx, kScopeCollectionFranchise, id, limit);
  if (!cached) {
    writeErr(w, 500, cached.error());
    return;
  }
  // Cached titles win outright and are not merged with the collection's own films. The fallback
  // below runs when the cache holds nothing for this collection.
  if (!cached->empty()) {
    writeItems(w, *cached);
    return;
  }
  // The collection's own films that carry an IMDb identifier.
  std::vector<SimilarTitleItem> items;
  for (const core::Entity& film : *films) {
    // Counts films already accepted, so those skipped for want of an identifier do not use up the
    // limit.
    if (static_cast<int64_t>(items.size()) >= limit) break;
    std::string imdbId = imdbTitleIDFromAttrs(film.attrs);
    // The film's own attribute comes first and saves a catalogue lookup per film. Otherwise the
    // first external identifier whose provider is "imdb", in any letter case, is used as stored. A
    // failed lookup counts as no identifier and drops this film instead of failing the view.
    if (imdbId.empty()) {
      auto ids = store_->catalog().ExternalIDsFor(r.ctx, film.id);
      if (ids) {
        for (const core::ExternalID& x : *ids) {
          if (base::EqualFold(x.provider, "imdb")) {
            imdbId = x.externalId;
            break;
          }
        }
      }
    }
    if (imdbId.empty()) continue;
    SimilarTitleItem item;
    item.imdbId = std::move(imdbId);
    const std::string title = attrText(film.attrs, "title");
    std::string_view t = base::TrimSpace(title);
    // A blank or missing title attribute falls back to the entity's canonical name. t is a view
    // into title, which is why title is a named variable.
    item.title = std::string(t.empty() ? base::TrimSpace(film.canonicalName) : t);
    item.year = attrYear(film.attrs);
    constexpr std::string_view kMoviesPrefix = "movies.";
    // Strips the domain so that the type reads like the cached ones: "movies.film" would become
    // "film", and a type without the prefix stays whole.
    item.type =
        film.type.starts_with(kMoviesPrefix) ? film.type.substr(kMoviesPrefix.size()) : film.type;
    // The films come from the catalogue itself, so they are marked directly without an ownership
    // lookup.
    item.inLibrary = true;
    item.entityId = film.id;
    items.push_back(std::move(item));
  }
  writeItems(w, items);
}

// --- artists and labels ---

base::Result<std::vector<std::string>> ReferenceRoutes::namedEntityIDs(const base::Context& ctx,
                                                                       std::string_view type,
                                                                       std::string_view name) {
  // No match is an empty list and not an error; callers rely on that difference.
  auto found = store_->reads().EntitiesNamed(ctx, {std::string(type)}, name);
  if (!found) return found.error();
  std::vector<std::string> ids;
  ids.reserve(found->size());
  for (const core::Entity& e : *found) ids.push_back(e.id);
  return ids;
}

bool ReferenceRoutes::requireVisibleNamedSeed(ResponseWriter& w, const Request& r,
                                              const AccessPolicy& policy, std::string_view type,
                                              std::string_view name,
                                              std::optional<std::vector<std::string>>* named) {
  // Returns before *named is set, so the optional stays empty. That means "not looked up", unlike
  // an engaged but empty list, which means that no entity carries the name.
  if (policy.All) return true;
  auto ids = namedEntityIDs(r.ctx, type, name);
  if (!ids) {
    writeErr(w, 500, ids.error());
    return false;
  }
  // Copied before the ids are moved into the filter. The copy holds all entities of the name,
  // including those this caller may not see, because the later caching decision concerns the
  // catalogue and not the caller.
  if (named != nullptr) *named = *ids;
  auto visible = access_.filterEntityIDs(r.ctx, &policy, std::move(*ids));
  if (!visible) {
    writeErr(w, 500, visible.error());
    return false;
  }
  if (visible->empty()) {
    writeErr(w, 403, "access denied");
    return false;
  }
  return true;
}

// The releases come back without an ownership lookup; callers run markMusicReferenceOwnership
// next.
base::Result<std::vector<MusicReferenceRelease>> ReferenceRoutes::cachedMusicReferenceItems(
    const base::Context& ctx, std::string_view scope, std::string_view key, int64_t limit) {
  auto payloads = store_->settings().ReferenceCacheItems(ctx, scope, key, limit);
  if (!payloads) return payloads.error();
  return decodePayloads<MusicReferenceRelease>(*payloads);
}

// Groups the keys by provider so that there is one query per provider, at most five, whatever the
// number of releases. A release owned solely under "musicbrainz" is missed at its earlier keys and
// matched at that one.
base::Error ReferenceRoutes::markMusicReferenceOwnership(
    const base::Context& ctx, std::vector<MusicReferenceRelease>& releases,
    const std::vector<std::string>& libraries, std::set<std::string>* inLibraries) {
  if (releases.empty()) return base::Error();
  // The keys of each release, made once: the lookups and the marking both
  // walk them.
  std::vector<std::vector<std::pair<std::string, std::string>>> keys;
  keys.reserve(releases.size());
  std::map<std::string, std::vector<std::string>, std::less<>> idsByProvider;
  for (const MusicReferenceRelease& release : releases) {
    keys.push_back(musicReferenceKeys(release));
    // Iterates the element just stored in keys, whose index equals that of its release; the
    // marking loop depends on this alignment.
    for (const auto& [provider, id] : keys.back()) idsByProvider[provider].push_back(id);
  }
  std::map<std::string, std::map<std::string, std::string>, std::less<>> ownedByProvider;
  for (const auto& [provider, ids] : idsByProvider) {
    auto owned =
        store_->browse().OwnedAlbumEntityIDsByExternalIDs(ctx, provider, ids, libraries, inLibraries);
    if (!owned) return owned.error();
    if (!owned->empty()) ownedByProvider.emplace(provider, std::move(*owned));
  }
  if (ownedByProvider.empty()) return base::Error();
  for (size_t i = 0; i < releases.size(); ++i) {
    for (const auto& [provider, id] : keys[i]) {
      auto found = ownedByProvider.find(provider);
      if (found == ownedByProvider.end()) continue;
      auto it = found->second.find(std::string(base::TrimSpace(id)));
      if (it == found->second.end()) continue;
      releases[i].inLibrary = true;
      releases[i].entityId = it->second;
      // The first owned key wins. Going on would let a lower-priority identifier overwrite
      // entityId with another album.
      break;
    }
  }
  return base::Error();
}

std::vector<MusicReferenceRelease> ReferenceRoutes::buildArtistDiscographyFromLocalMB(
    const base::Context& ctx, const std::string& name,
    std::vector<MusicReferenceRelease>* toCache,
    const std::optional<std::vector<std::string>>& named) {
  auto* dataset = dynamic_cast<MusicBrainzLookup*>(musicBrainz_.get());
  // dynamic_cast of a null pointer yields null, so an empty slot and a dataset of another kind
  // take the same way out.
  if (dataset == nullptr || !dataset->Ready()) return {};
  std::vector<MusicReferenceRelease> releases;
  for (MusicBrainzReleaseGroup& group : dataset->ArtistReleaseGroups(ctx, name)) {
    if (base::TrimSpace(group.title).empty()) continue;
    MusicReferenceRelease release;
    release.source = "musicbrainz";
    release.mbid = std::move(group.mbid);
    release.title = std::move(group.title);
    release.artist = std::move(group.artist);
    release.primaryType = std::move(group.primaryType);
    release.genres = std::move(group.genres);
    release.year = group.firstYear;
    // Tests release.mbid and not group.mbid, which has been moved from above.
    if (!release.mbid.empty()) {
      release.url = std::string(kMusicBrainzSite) + "/release-group/" + release.mbid;
    }
    if (group.release) {
      release.releaseMbid = std::move(group.release->mbid);
      release.country = std::move(group.release->country);
      release.label = std::move(group.release->label);
      release.catno = std::move(group.release->catNo);
      release.trackCount = group.release->trackCount;
      // The chosen release's year stands in when the group has none, so that the item is not
      // sorted among the undated.
      if (release.year == 0) release.year = group.release->year;
    }
    releases.push_back(std::move(release));
  }
  // An empty result is not cached, so a later request asks the dataset again.
  if (releases.empty()) return releases;

  // Cached only under a name the catalogue's artists carry.
  if (named) {
    // The copy is taken before ownership is marked, so the cached rows do not freeze a library
    // state that can change; marking happens anew on each request.
    if (!named->empty()) *toCache = releases;
    return releases;
  }
  auto artists = namedEntityIDs(ctx, "music.artist", name);
  // A failed lookup merely leaves the list uncached; the caller still gets its releases.
  if (artists && !artists->empty()) *toCache = releases;
  return releases;
}

void ReferenceRoutes::startDiscographyCacheWrite(const std::string& name,
                                                 std::vector<MusicReferenceRelease> releases) {
  std::string key = std::string(kScopeArtistDiscography);
  // Appends a real zero byte as separator between scope and name; it does not end the string.
  key += '\0';
  key += name;
  std::lock_guard<std::mutex> lock(writesMu_);
  // closed_ is tested first, so nothing is inserted after Stop. A failed insert means a write for
  // this name is under way, and this one is dropped.
  if (closed_ || !refCacheWrites_.insert(key).second) return;
  writes_.Add(1);
  // The rows are encoded on the write's thread, not the request's.
  auto run = [this, key, name, releases = std::move(releases), ctx = writeCtx_.ctx] {
    std::vector<graph::ReferenceCacheItem> rows;
    rows.reserve(releases.size());
    for (size_t i = 0; i < releases.size(); ++i) {
      // Releases without an mbid are keyed by position, so the third release (i = 2) gets "2" and
      // does not clash with others that lack one.
      rows.push_back(graph::ReferenceCacheItem{
          .key = releases[i].mbid.empty() ? std::to_string(i) : releases[i].mbid,
          .payload = base::ToJSON(releases[i])});
    }
    base::Error err =
        store_->settings().ReplaceReferenceCacheItems(ctx, kScopeArtistDiscography, name, rows);
    // There is no caller left to tell, so a failure is just logged.
    if (err) base::Logf("artist discography cache write ({}): {}", name, err.message());
    {
      // The key is erased before Done, so once the wait returns no finished write still blocks a
      // new one for the same name.
      std::lock_guard<std::mutex> done(writesMu_);
      refCacheWrites_.erase(key);
    }
    writes_.Done();
  };
  try {
    writeThreads_.Spawn(std::move(run));
  } catch (const std::system_error& e) {
    base::Logf("artist discography cache write ({}): {}", name, e.what());
    // The mutex is still held from above, so it must not be locked again here. Both steps undo the
    // registration: a key left behind would block later writes for the name, and a missing Done
    // would make Stop wait forever.
    refCacheWrites_.erase(key);
    writes_.Done();
  }
}

void ReferenceRoutes::artistDiscography(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  const std::string raw = r.PathValue("name");
  const std::string name(base::TrimSpace(raw));
  if (name.empty()) {
    writeErr(w, 400, "missing artist name");
    return;
  }
  if (storeMissing(w, store_)) return;
  // The artists of the name, when the seed check read them.
  std::optional<std::vector<std::string>> named;
  if (!requireVisibleNamedSeed(w, r, *policy, "music.artist", name, &named)) return;
  const int64_t limit = encyclopediaLimit(r);
  auto releases = cachedMusicReferenceItems(r.ctx, kScopeArtistDiscography, name, limit);
  if (!releases) {
    writeErr(w, 500, releases.error());
    return;
  }
  // A list built from the dataset is cached once the answer is written, so
  // that the write's commit does not land amid this request's reads.
  std::vector<MusicReferenceRelease> toCache;
  // The destructor runs on whichever path the handler returns by, after the answer has been
  // written. It is declared after name and toCache and so is destroyed before them, which keeps
  // its references valid. When the list came from the cache toCache is empty and nothing is
  // started.
  struct CacheWhenDone {
    ReferenceRoutes* routes;
    const std::string& name;
    std::vector<MusicReferenceRelease>& releases;
    ~CacheWhenDone() {
      if (!releases.empty()) routes->startDiscographyCacheWrite(name, std::move(releases));
    }
  } cacheWhenDone{this, name, toCache};
  if (releases->empty()) {
    *releases = buildArtistDiscographyFromLocalMB(r.ctx, name, &toCache, named);
  }
  // A limited caller's owned albums with a file of their own or a track's
  // in an allowed library are seen by the same statement, so that only
  // the others take the library scope's walk.
  const std::vector<std::string> libraries =
      policy->All ? std::vector<std::string>{} : libraryScopeOf(*policy).libraryIds;
  std::set<std::string> inLibraries;
  // Must come before the deduplication, which prefers owned releases, and before scopeItems, which
  // judges by entityId.
  if (base::Error err = markMusicReferenceOwnership(r.ctx, *releases, libraries, &inLibraries)) {
    writeErr(w, 500, err);
    return;
  }
  std::vector<MusicReferenceRelease> list = dedupDiscographyReleases(std::move(*releases));
  // Newest first, undated last; then by title without regard to case, and
  // for the same title by source.
  struct Keyed {
    std::string title;
    MusicReferenceRelease release;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  for (MusicReferenceRelease& release : list) {
    // Braced initialisers are evaluated left to right, so the title is read before the release is
    // moved.
    keyed.push_back(Keyed{base::ToLowerSimple(release.title), std::move(release)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.release.year != b.release.year) {
      // The years differ here, so at most one is 0, and the dated release comes first. Years 1999,
      // 0 and 2005 end up as 2005, 1999, 0.
      if (a.release.year == 0 || b.release.year == 0) return b.release.year == 0;
      return a.release.year > b.release.year;
    }
    if (a.title != b.title) return a.title < b.title;
    return a.release.source < b.release.source;
  });
  // Cut after sorting, so the limit keeps the newest releases. Scoping follows the cut, so a
  // limited caller may get fewer.
  if (static_cast<int64_t>(keyed.size()) > limit) keyed.resize(static_cast<size_t>(limit));
  // The elements were moved from; clearing discards them before the list is refilled in sorted
  // order.
  list.clear();
  for (Keyed& k : keyed) list.push_back(std::move(k.release));
  auto scoped = scopeItems(r.ctx, *policy, std::move(list), &inLibraries);
  if (!scoped) {
    writeErr(w, 500, scoped.error());
    return;
  }
  writeItems(w, *scoped);
}

void ReferenceRoutes::labelRoster(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  const std::string raw = r.PathValue("name");
  const std::string name(base::TrimSpace(raw));
  if (name.empty()) {
    writeErr(w, 400, "missing label name");
    return;
  }
  if (storeMissing(w, store_)) return;
  // The names of the seed are not requested, since nothing is cached from here.
  if (!requireVisibleNamedSeed(w, r, *policy, "music.label", name)) return;
  const int64_t limit = encyclopediaLimit(r);
  auto releases = cachedMusicReferenceItems(r.ctx, kScopeLabelRoster, name, limit);
  if (!releases) {
    writeErr(w, 500, releases.error());
    return;
  }
  if (base::Error err = markMusicReferenceOwnership(r.ctx, *releases)) {
    writeErr(w, 500, err);
    return;
  }
  // No set of known entities is passed, so for a limited caller the marked entities all go through
  // the policy lookup. Unlike the discography, the roster is neither deduplicated nor sorted, and
  // an empty cache gives an empty list.
  auto scoped = scopeItems(r.ctx, *policy, std::move(*releases));
  if (!scoped) {
    writeErr(w, 500, scoped.error());
    return;
  }
  writeItems(w, *scoped);
}

}  // namespace orvane::server::routes
